/*
 * Post-processes a tool's JSON result once the tool has run, returning either a replacement or an
 * empty optional that leaves the result as it is. Edit tools take the diagnostics path and return
 * from there, past the size cap; Read goes through the repeat check first and then, like other
 * non-exempt tools, through the cap. Read digests and last seen diagnostics sit in one state
 * object, keyed by session and path under one mutex. The plugin's callback owns that object, while
 * the bus subscription holds it weakly and uses it to drop a session's entries.
 */
#include "agent/coding_efficiency_plugin.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

namespace {

using JsonReplacement = runtime::Replacement<nlohmann::json>;

// Results of these tools pass whole at whatever size, for the lead and for sub-agents alike.
constexpr std::array<std::string_view, 7> kShapeExempt = {
    "ask_user", "route_to_squad", "handoff_to_router", "ask_squad", "todo_write", "todo_read", "todo_update"};
// In the lead's callback these names are matched before the cap is considered, so even an
// oversized edit result is not cut.
constexpr std::array<std::string_view, 4> kEditTools = {"Edit", "Write", "revert", "MultiEdit"};

// The key under which Read answers with the file's lines.
constexpr std::string_view kReadResultKey = "content";

// Counts files whose server was running, not files asked, so a file without a server does not use
// up one of the three.
constexpr size_t kMaxChecked = 3;
// Limits the messages written out per file; the number in front of them still covers the whole
// set, as in "8 new (...; +2 more)".
constexpr size_t kMaxListed = 6;
// Files are asked one after another, so this wait can add up over the files of one MultiEdit.
constexpr std::chrono::milliseconds kDiagWait{1500};
constexpr std::chrono::milliseconds kDiagSettle{300};

bool one_of(std::string_view name, auto const& list) { return std::find(list.begin(), list.end(), name) != list.end(); }

// The key of the result's longest string value; "" when it has none.
std::string text_key(const nlohmann::json& result) {
  // With {"exit_code": 0, "note": "short", "output": 40,000 bytes} this picks "output". On equal
  // lengths the key met first stays, because the comparison is strict.
  std::string key;
  size_t best = 0;
  // Needed for an empty string value: 0 > 0 is false, so without the flag its key would be missed.
  bool found = false;
  if (!result.is_object()) return key;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!it->is_string()) continue;
    size_t n = it->get_ref<const std::string&>().size();
    if (!found || n > best) {
      key = it.key();
      best = n;
      found = true;
    }
  }
  return key;
}

// A case-sensitive prefix test after trimming: " Error: no match" and "Errors" both count,
// "error:" does not.
bool looks_like_error(std::string_view text) { return str::trim_space(text).starts_with("Error"); }

// Returns "" for a value that is not a string or is blank, which callers take as "no file". An
// absolute path is only trimmed, so two spellings of one file make two map keys.
std::string resolve_arg_path(const nlohmann::json& v, const std::string& wd) {
  if (!v.is_string()) return "";
  std::string p(str::trim_space(v.get<std::string>()));
  if (p.empty() || p.front() == '/' || wd.empty()) return p;
  return path::join({wd, p});
}

// A path outside the working directory is shortened to its last component, so such names can look
// alike in the output; the map keys still use the full path.
std::string display_rel(const std::string& p, const std::string& wd) {
  if (wd.empty()) return p;
  auto r = path::rel(wd, p);
  if (!r.ok() || r->starts_with("..")) return path::base(p);
  return *r;
}

// The first 16 bytes of the SHA-256, in hex.
std::string hash_string(std::string_view s) { return hash::sha256_hex(s).substr(0, 32); }

// The NUL closes the session part, so clearing "s1" cannot also match the keys of "s10".
std::string map_key(const std::string& session, const std::string& path) { return session + '\0' + path; }

// Replaces just the longest string in a copy of the result, so fields such as an exit code survive
// the cut. An empty optional means the result already fits.
std::optional<nlohmann::json> shape_result(const std::string& tool, const nlohmann::json& result) {
  const std::string key = text_key(result);
  if (key.empty()) return std::nullopt;
  const auto& text = result[key].get_ref<const std::string&>();
  if (text.size() <= kResultCap) return std::nullopt;
  nlohmann::json out = result;
  // For run_tests the split is 12,800 bytes of head and 19,200 of tail; for other tools it is
  // 22,400 and 9,600.
  out[key] = cap_text(text, kResultCap, tool == "run_tests" ? 0.4 : 0.7);
  return out;
}

// mu_ guards both maps and is not recursive: clear_session, dedup and diag_delta each take it
// themselves, so none of them may be called with it held.
class CodingEfficiency {
 public:
  explicit CodingEfficiency(DiagnosticsSource diagnostics) : diagnostics_(std::move(diagnostics)) {}

  JsonReplacement after_tool(runtime::ToolContext& tc, runtime::Tool& tool, const nlohmann::json& args,
                             const nlohmann::json* result) {
    if (!result) return std::optional<nlohmann::json>();
    const std::string name = tool.name();
    const std::string session = tc.session_id();
    const std::string wd = tools::cwd_for_context(&tc);
    // Returns here whatever fuse decides, so neither the repeat check nor the cap sees an edit
    // result.
    if (one_of(name, kEditTools)) return fuse(tc.context(), session, wd, name, args, *result);
    std::optional<nlohmann::json> changed;
    if (name == "Read") changed = dedup(session, wd, args, *result);
    if (!one_of(name, kShapeExempt)) {
      // Works on the repeat note when there is one; the note is short, so the cap then leaves it
      // in place. The digest was taken from the full text before this cut.
      if (auto capped = shape_result(name, changed ? *changed : *result)) changed = std::move(capped);
    }
    return changed;
  }

  // Keys are sorted, so a session's entries lie next to each other: start at the first key not
  // below the prefix and erase until the prefix no longer matches.
  void clear_session(const std::string& session) {
    const std::string prefix = session + '\0';
    std::lock_guard<std::mutex> lock(mu_);
    auto drop = [&](auto& m) {
      for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix);) it = m.erase(it);
    };
    drop(read_hash_);
    drop(diag_prev_);
  }

 private:
  // The line range is not part of the key. A read of the same path that returns other bytes is
  // shown and replaces the stored digest; reads with equal bytes alternate between content and
  // note.
  std::optional<nlohmann::json> dedup(const std::string& session, const std::string& wd, const nlohmann::json& args,
                                      const nlohmann::json& result) {
    // Only what Read itself answered is a file's content: a call refused
    // before it ran (a rule, the user, a hook, the budget) answers under
    // "output", and nothing was read then.
    const auto found = result.is_object() ? result.find(kReadResultKey) : result.end();
    if (found == result.end() || !found->is_string()) return std::nullopt;
    const std::string key(kReadResultKey);
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty() || looks_like_error(text) || str::trim_space(text).starts_with("(empty")) return std::nullopt;
    const std::string p =
        resolve_arg_path(args.is_object() && args.contains("file_path") ? args["file_path"] : nullptr, wd);
    if (p.empty()) return std::nullopt;
    const std::string digest = hash_string(text);
    const std::string k = map_key(session, p);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = read_hash_.find(k);
      // First read, or changed bytes: remember the digest and let the content through.
      if (it == read_hash_.end() || it->second != digest) {
        read_hash_[k] = digest;
        return std::nullopt;
      }
      // The note tells the model to ask again if it truly needs the
      // content, so the read right after it shows the content.
      read_hash_.erase(it);
    }
    nlohmann::json out = result;
    out[key] = fmt::format(
        "(unchanged: you already read {} earlier this session and its bytes have not changed since \u2014 the version "
        "in your context is still current, so the re-read is skipped to save tokens. Ask again or Read an explicit "
        "line range if you truly need it re-shown.)",
        display_rel(p, wd));
    return out;
  }

  // Compares this check with the previous one for the same session and path, then stores the new
  // set. The first check finds an empty set, so it reports every diagnostic as new.
  std::string diag_delta(const std::string& session, const std::string& p, const std::string& wd,
                         const std::vector<lsp::Diagnostic>& items) {
    std::set<std::string> now;
    std::vector<std::string> fresh;
    size_t resolved = 0, unchanged = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& prev = diag_prev_[map_key(session, p)];
      for (const auto& d : items) {
        const std::string msg(str::trim_space(d.message));
        std::string id = fmt::format("{}:{}:{}", d.range.start.line, d.range.start.character, msg);
        now.insert(id);
        if (!prev.count(id)) fresh.push_back(fmt::format("L{} {}", d.range.start.line + 1, msg));
      }
      for (const auto& id : prev)
        if (!now.count(id)) ++resolved;
      for (const auto& id : now)
        if (prev.count(id)) ++unchanged;
      // Must follow both counts, which still need the old set. It is a copy because now is read
      // again after the lock is released.
      prev = now;
    }
    const std::string shown = display_rel(p, wd);
    if (now.empty()) {
      if (resolved == 0) return fmt::format("{} \u2014 diagnostics: clean", shown);
      return fmt::format("{} \u2014 diagnostics: clean ({} resolved)", shown, resolved);
    }
    std::string out = fmt::format("{} \u2014 diagnostics: {} new", shown, fresh.size());
    if (!fresh.empty()) {
      std::vector<std::string> listed(fresh.begin(), fresh.begin() + std::min(fresh.size(), kMaxListed));
      out += " (" + str::join(listed, "; ");
      if (fresh.size() > kMaxListed) out += fmt::format("; +{} more", fresh.size() - kMaxListed);
      out += ")";
    }
    out += fmt::format(", {} resolved, {} unchanged", resolved, unchanged);
    return out;
  }

  // Appends one line per checked file to the result's longest string. Gives up, leaving the result
  // alone, without a source, a text value, a usable path or a running server, or when the edit
  // itself reported an error.
  JsonReplacement fuse(const Context& ctx, const std::string& session, const std::string& wd, const std::string& tool,
                       const nlohmann::json& args, const nlohmann::json& result) {
    if (!diagnostics_) return std::optional<nlohmann::json>();
    const std::string key = text_key(result);
    if (key.empty()) return std::optional<nlohmann::json>();
    const auto& text = result[key].get_ref<const std::string&>();
    if (looks_like_error(text)) return std::optional<nlohmann::json>();

    std::vector<std::string> edited;
    if (tool == "MultiEdit") {
      auto files = args.is_object() ? args.find("files") : args.end();
      if (args.is_object() && files != args.end() && files->is_array()) {
        for (const auto& f : *files) {
          // Malformed entries are skipped singly, so the remaining files still get checked.
          if (!f.is_object() || !f.contains("file_path")) continue;
          std::string p = resolve_arg_path(f["file_path"], wd);
          if (!p.empty()) edited.push_back(std::move(p));
        }
      }
    } else if (args.is_object() && args.contains("file_path")) {
      std::string p = resolve_arg_path(args["file_path"], wd);
      if (!p.empty()) edited.push_back(std::move(p));
    }
    if (edited.empty()) return std::optional<nlohmann::json>();

    std::vector<std::string> lines;
    size_t checked = 0, not_checked = 0;
    for (const auto& p : edited) {
      if (checked >= kMaxChecked) {
        ++not_checked;
        continue;
      }
      // Called without holding mu_, so a slow server does not block other calls that need the
      // maps.
      auto got = diagnostics_(ctx, p, kDiagWait, kDiagSettle);
      if (!got.running) continue;
      ++checked;
      lines.push_back(diag_delta(session, p, wd, got.items));
    }
    if (checked == 0) return std::optional<nlohmann::json>();
    std::string added = text + "\n\n" + str::join(lines, "\n");
    if (not_checked > 0)
      added += fmt::format("\n(+{} more edited file(s) not checked \u2014 run lsp_diagnostics on them.)", not_checked);
    nlohmann::json out = result;
    out[key] = std::move(added);
    return std::optional<nlohmann::json>(std::move(out));
  }

  DiagnosticsSource diagnostics_;
  std::mutex mu_;
  std::map<std::string, std::string> read_hash_;
  std::map<std::string, std::set<std::string>> diag_prev_;
};

}  // namespace

// Expects head_share between 0 and 1; above 1 the unsigned subtraction for the tail would wrap.
// For 100,000 bytes of 40-byte lines, limit 32,000 and share 0.7, the head keeps 22,399 bytes and
// the tail 9,560, so the marker reports 68,041 chars and 1,702 lines. The marker comes on top of
// the limit.
std::string cap_text(std::string_view text, size_t limit, double head_share) {
  if (text.size() <= limit) return std::string(text);
  const size_t head_budget = static_cast<size_t>(static_cast<double>(limit) * head_share);
  const size_t tail_budget = limit - head_budget;

  std::string_view head = text.substr(0, head_budget);
  size_t nl = head.rfind('\n');
  // A newline at position 0 is ignored, since cutting there would leave no head.
  if (nl != std::string_view::npos && nl != 0) head = head.substr(0, nl);

  std::string_view tail = text.substr(text.size() - std::min(tail_budget, text.size()));
  size_t first = tail.find('\n');
  // A newline that is the tail's last byte is ignored, since skipping past it would leave no tail.
  if (first != std::string_view::npos && first + 1 < tail.size()) tail = tail.substr(first + 1);

  auto newlines = [](std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')); };
  const int64_t cut_bytes =
      std::max<int64_t>(0, static_cast<int64_t>(text.size()) - static_cast<int64_t>(head.size() + tail.size()));
  const int64_t cut_lines = std::max<int64_t>(0, newlines(text) - newlines(head) - newlines(tail));
  return fmt::format(
      "{}\n\n\u2026[output truncated to fit context: ~{} chars / {} lines cut from the middle. This is a size guard, "
      "not the tool's real limit \u2014 narrow the request (an explicit line range, a more specific pattern, or a "
      "files-only search) to see the rest]\u2026\n\n{}",
      head, cut_bytes, cut_lines, tail);
}

// Keeps no state between calls, so one callback can serve many sub-agents.
runtime::AfterToolCallback sub_agent_shaper_callback() {
  return [](runtime::ToolContext&, runtime::Tool& tool, const nlohmann::json&, const nlohmann::json* result,
            const Error*) -> JsonReplacement {
    if (!result || one_of(tool.name(), kShapeExempt)) return std::optional<nlohmann::json>();
    return shape_result(tool.name(), *result);
  };
}

CodingEfficiencyPlugin coding_efficiency_plugin(std::string name, DiagnosticsSource diagnostics,
                                                std::shared_ptr<events::Bus> bus) {
  auto state = std::make_shared<CodingEfficiency>(std::move(diagnostics));
  auto p = std::make_shared<runtime::Plugin>();
  p->name = std::move(name);
  p->after_tool = [state](runtime::ToolContext& tc, runtime::Tool& tool, const nlohmann::json& args,
                          const nlohmann::json* result,
                          const Error*) -> JsonReplacement { return state->after_tool(tc, tool, args, result); };
  CodingEfficiencyPlugin out;
  out.plugin = p;
  // Gives callers something to call even when there is no bus.
  out.cleanup = [] {};
  if (bus) {
    // The weak pointer keeps the subscription from prolonging the state's life; once the plugin's
    // callback is gone, the event does nothing.
    std::weak_ptr<CodingEfficiency> weak = state;
    auto sub = bus->subscribe(events::kCompressionStart, [weak](std::string_view, const events::Payload& payload) {
      auto s = weak.lock();
      if (!s || !payload.is_object()) return;
      auto it = payload.find("session_id");
      if (it != payload.end() && it->is_string() && !it->get<std::string>().empty())
        s->clear_session(it->get<std::string>());
    });
    out.cleanup = [sub] { sub.off(); };
  }
  return out;
}

CodingEfficiencyPlugin coding_efficiency_plugin(std::string name, std::shared_ptr<lsp::Manager> lsp,
                                                std::shared_ptr<events::Bus> bus) {
  // Stays empty without a manager, which fuse reads as "no diagnostics"; repeat notes and the cap
  // still work.
  DiagnosticsSource source;
  if (lsp) {
    // The captured shared pointer keeps the manager alive as long as the plugin's state.
    source = [lsp](const Context& ctx, const std::string& path, std::chrono::milliseconds wait,
                   std::chrono::milliseconds settle) { return lsp->diagnostics_if_running(ctx, path, wait, settle); };
  }
  return coding_efficiency_plugin(std::move(name), std::move(source), std::move(bus));
}

}  // namespace ruvak::agent
