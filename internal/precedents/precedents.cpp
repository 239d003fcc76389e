/*
 * Turns state-log JSON files into goal and decision items held in a semantic index, and answers
 * similarity queries over them. A log is checked and reduced to Facts, add_items gives each text a
 * stable id and JSON metadata, and query parses that metadata back into hits, which the tool
 * returns as JSON. Both add and query pass through rebuild_if_lost first, which refills the index
 * from the logs directory when it does not load. Added items need a save to reach disk;
 * index_state_log and a rebuild do that themselves.
 */
#include "internal/precedents/precedents.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/semindex.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::precedents {

using nlohmann::json;

namespace {

constexpr int kToolDefaultK = 5;

// A missing or null field passes as an empty list, and a null `out` makes this a type check only.
// Strings are appended as they are met, so ["a", 1] returns false with "a" already in `out`; the
// caller drops its Facts in that case.
bool string_list(const json& obj, std::string_view key, std::vector<std::string>* out) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    if (out) out->push_back(e.get<std::string>());
  }
  return true;
}

// Checks types and keeps nothing. With `integers` set, {"Bash":3} passes and {"Bash":"x"} fails;
// otherwise each value must be a string. Missing and null pass here too.
bool map_of(const json& obj, std::string_view key, bool integers) {
  const json* v = ruvak::json::find_field(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [k, e] : v->items()) {
    if (integers ? !e.is_number_integer() : !e.is_string()) return false;
  }
  return true;
}

}  // namespace

std::optional<Facts> read_state_log_file(const std::string& p) {
  auto text = fs::read_config_file(p, fs::kMaxStateBytes);
  if (!text.ok() || text->empty()) return std::nullopt;
  auto v = ruvak::json::parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  Facts f;
  // Read only for its type. Like open_issues, files and tools it adds nothing to the Facts, but a
  // wrong type in one of them rejects the whole file.
  int64_t turns = 0;
  if (!ruvak::json::read_field(*v, "goal", f.goal).ok() || !string_list(*v, "decisions", &f.decisions) ||
      !string_list(*v, "open_issues", nullptr) || !map_of(*v, "files", false) || !map_of(*v, "tools", true) ||
      !ruvak::json::read_field(*v, "turn_count", turns).ok()) {
    return std::nullopt;
  }
  return f;
}

// A directory that cannot be listed gives an empty list, not an error, so a rebuild then finds
// nothing to add.
std::vector<std::string> state_log_names(const std::string& logs_dir) {
  constexpr std::string_view kPrefix = "agent_statelog_", kSuffix = ".json";
  std::vector<std::string> out;
  if (auto names = fs::list_dir(logs_dir); names.ok()) {
    for (const auto& n : *names) {
      if (n.size() >= kPrefix.size() + kSuffix.size() && n.starts_with(kPrefix) && n.ends_with(kSuffix))
        out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Defined here because the header only forward-declares semindex::Store, and destroying the
// unique_ptr needs the complete type.
Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(embed::EmbedderPtr emb, const paths::Env& env) {
  auto s = semindex::Store::open(path::join({paths::index_dir(env), "precedents"}), std::move(emb));
  if (!s.ok()) return s.error();
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Store> st(new Store());
  st->s_ = std::move(*s);
  st->logs_dir_ = paths::logs_dir(env);
  return st;
}

Result<bool> Store::add_state_log_file(const Context& ctx, const std::string& logs_dir, const std::string& name) {
  constexpr std::string_view kPrefix = "agent_statelog_", kSuffix = ".json";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string p = path::join({logs_dir, name});
  // What stands between prefix and suffix: "agent_statelog_alice_s1.json" has 28 characters, so 28
  // - 15 - 5 = 8 are taken from position 15, giving "alice_s1".
  const std::string key = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto facts = read_state_log_file(p);
  if (!facts) return false;
  // The current time stands in when stat fails; otherwise the modification time replaces it.
  TimePoint at = now();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    at = TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  // Calls add_items and not add: add would enter rebuild_if_lost, which calls this method while
  // holding rebuild_mu_, and a std::mutex cannot be locked twice by one thread.
  RUVAK_TRY(add_items(ctx, key, *facts, at));
  return true;
}

// Every earlier precedent lived in the file that could not be read: the
// state logs hold them all, so they are added again before anything else.
Status Store::rebuild_if_lost(const Context& ctx) {
  // Held over the load check, the refill and the save, so two callers cannot rebuild at the same
  // time.
  std::lock_guard<std::mutex> g(rebuild_mu_);
  if (s_->load().ok()) return ok_status();
  const auto names = state_log_names(logs_dir_);
  int added = 0;
  for (const auto& name : names) {
    auto r = add_state_log_file(ctx, logs_dir_, name);
    // An error ends the rebuild before the save, whereas a file that is no state log only yields
    // false and is passed over.
    if (!r.ok()) return Error::wrap("precedents: rebuild from " + name, r.error());
    if (*r) ++added;
  }
  // With nothing recovered, no save is made here.
  if (added == 0) return ok_status();
  RUVAK_TRY(s_->save());
  log::printf("precedents: rebuilt from {} state log(s) in {}", added, logs_dir_);
  return ok_status();
}

std::vector<std::string> Store::take_reports() { return s_->take_reports(); }

Status Store::add(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at) {
  RUVAK_TRY(rebuild_if_lost(ctx));
  return add_items(ctx, session_key, facts, at);
}

Status Store::add_items(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at) {
  const std::string key(str::trim_space(session_key));
  if (key.empty()) return ok_status();
  const std::string stamp = format_rfc3339(at, false, true);
  std::vector<semindex::Item> items;
  // Blank texts are skipped but the index stays the position in the original list: {"a", "", "b"}
  // gives decisions 0 and 2. The id is built from key, kind and that index, so the same session
  // added again yields the same ids and replaces its items.
  auto item = [&](const std::string& kind, size_t index, std::string_view raw) {
    const std::string text(str::trim_space(raw));
    if (text.empty()) return;
    nlohmann::ordered_json meta{{"session_key", key}, {"kind", kind}, {"text", text}, {"timestamp", stamp}};
    items.push_back(
        semindex::Item{semindex::item_id({key, kind, std::to_string(index)}), text, ruvak::json::dump(meta)});
  };
  item("goal", 0, facts.goal);
  for (size_t i = 0; i < facts.decisions.size(); ++i) item("decision", i, facts.decisions[i]);
  if (items.empty()) return ok_status();
  return s_->upsert(ctx, items);
}

Status Store::index_state_log(const Context& ctx, const std::string& session_key, const Facts& facts, TimePoint at) {
  if (auto s = add(ctx, session_key, facts, at); !s.ok()) return s;
  return save();
}

Status Store::save() { return s_->save(); }

int64_t Store::len() { return s_->len(); }

Result<std::vector<Hit>> Store::query(const Context& ctx, const std::string& text, int k) {
  RUVAK_TRY(rebuild_if_lost(ctx));
  auto hits = s_->query(ctx, text, k);
  if (!hits.ok()) return hits.error();
  std::vector<Hit> out;
  for (const auto& h : *hits) {
    Hit hit;
    hit.score = h.score;
    auto m = ruvak::json::parse(h.meta);
    if (m.ok() && m->is_object()) {
      // Filled apart from the hit and moved in only when all four fields were read. A hit whose
      // metadata does not parse is still returned, with its score and an empty Meta, never a
      // half-filled one.
      Meta d;
      if (ruvak::json::read_field(*m, "session_key", d.session_key).ok() &&
          ruvak::json::read_field(*m, "kind", d.kind).ok() && ruvak::json::read_field(*m, "text", d.text).ok() &&
          ruvak::json::read_field(*m, "timestamp", d.timestamp).ok()) {
        hit.meta = std::move(d);
      }
    }
    out.push_back(std::move(hit));
  }
  return out;
}

std::shared_ptr<runtime::Tool> tool(std::shared_ptr<Store> store) {
  if (!store) return nullptr;
  namespace arg = runtime::arg;
  // The handler captures the shared_ptr by value, so the store lives as long as the tool does.
  auto t = runtime::make_function_tool(
      {.name = "recall_precedents",
       .description = "Recall goals and decisions from past sessions semantically similar to a query. Use it to check "
                      "how comparable problems were resolved before before deciding. Arguments: `query` (string, "
                      "required); `k` (int, optional, default 5).",
       .args = {arg::string("query", ""), arg::integer("k", "").opt()},
       .result = runtime::Fields{arg::record_list(
                                     "precedents", "",
                                     {arg::string("session_key", ""), arg::string("kind", ""), arg::string("text", ""),
                                      arg::string("timestamp", ""), arg::number("score", "")}),
                                 arg::string_list("warnings", "").opt()}},
      [store](runtime::ToolContext&, const json& args) -> Result<json> {
        const std::string q(str::trim_space(runtime::arg_string(args, "query")));
        if (q.empty()) return Error("query is required");
        // A missing or non-integer k becomes 0, and anything not positive then becomes 5. Passing
        // 0 on would select the store's own default of 10 instead.
        int k = args.contains("k") && args["k"].is_number_integer() ? args["k"].get<int>() : 0;
        if (k <= 0) k = kToolDefaultK;
        auto hits = store->query(Context::background(), q, k);
        // Taken after the query, since the query itself may load or rebuild the store, and before
        // the error check, so reports reach the caller either way: as "warnings" on success, or
        // with the first one wrapped around the error.
        auto warnings = store->take_reports();
        if (!hits.ok()) return warnings.empty() ? hits.error() : Error::wrap(warnings.front(), hits.error());
        json out = json::array();
        for (const auto& h : *hits) {
          out.push_back({{"session_key", h.meta.session_key},
                         {"kind", h.meta.kind},
                         {"text", h.meta.text},
                         {"timestamp", h.meta.timestamp},
                         {"score", semindex::json_score(h.score)}});
        }
        json answer{{"precedents", out}};
        if (!warnings.empty()) answer["warnings"] = std::move(warnings);
        return answer;
      });
  // Null when the tool could not be built, so callers must check the result.
  return t.ok() ? *t : nullptr;
}

}  // namespace ruvak::precedents
