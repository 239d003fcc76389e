/*
 * Turns runtime events into lines of the trace pane and mirrors the tool calls and finished model
 * calls of configured sub-agents in the chat. install() hangs the object on the frame's bus hook;
 * from there on_event() looks up the acting sub-agent and picks a branch by the event's name. Two
 * values last from event to event: the number of open sub-agent tool calls, which sets the indent,
 * and the number of model calls in the run. Events may come from several threads, so the first is
 * atomic and the second has a mutex.
 */
#include "cmd/tui/trace.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/curator_hook.hpp"
#include "agent/tool_outcome.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "cmd/tui/frame.hpp"
#include "cmd/tui/turns.hpp"
#include "internal/events/vocabulary.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

namespace {

constexpr char kMissing[] = "<nil>";

// A payload value as the trace prints it: strings bare, others as JSON.
std::string value_text(const nlohmann::json& payload, const char* key) {
  // The key is checked first because operator[] on a const JSON object must not be used with a
  // missing key.
  if (!payload.is_object() || !payload.contains(key)) return kMissing;
  const auto& v = payload[key];
  if (v.is_null()) return kMissing;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A missing duration prints as <nil> on the tool lines but as zero on the chat's model line, which
// the flag selects.
std::string duration_text(const nlohmann::json& payload, bool zero_when_missing) {
  if (auto d = events::duration_of(payload, events::kKeyDuration)) return format_duration(*d);
  return zero_when_missing ? format_duration(Duration(0)) : kMissing;
}

std::string model_name(const nlohmann::json& payload) {
  if (payload.is_object() && payload.contains(events::kKeyModel) && payload[events::kKeyModel].is_string()) {
    std::string m = payload[events::kKeyModel].get<std::string>();
    if (!m.empty()) return m;
  }
  return "model";
}

// A missing key or a value that is not an integer counts as 0, so 12.0 adds nothing.
int64_t count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::shared_ptr<Trace> Trace::install(Frame& frame) {
  auto t = std::make_shared<Trace>(frame);
  // The hook's copy of the pointer keeps the object alive. The object itself holds only a
  // reference to the frame, so the frame must outlive it.
  frame.hooks().bus_event = [t](std::string_view event, const nlohmann::json& payload) { t->on_event(event, payload); };
  return t;
}

std::string Trace::sub_agent_of(const nlohmann::json& payload) const {
  if (!payload.is_object()) return "";
  auto it = payload.find(events::kKeyAgent);
  if (it == payload.end() || !it->is_string()) return "";
  std::string name = it->get<std::string>();
  // The lookup ignores case and outer blanks, so " Coder" matches the entry "coder". The name is
  // returned as the payload wrote it.
  if (name.empty() || !frame_.sub_agent_set().count(str::to_lower(str::trim_space(name)))) return "";
  return name;
}

std::string Trace::indent(const std::string& sub_agent) const {
  if (sub_agent.empty()) return "";
  // A sub-agent's event can arrive with no tool call open; it still gets one level. Depth 2 gives
  // four blanks before the branch mark.
  int32_t n = std::max<int32_t>(depth_.load(), 1);
  std::string out;
  for (int32_t i = 0; i < n; i++) out += "  ";
  return out + "[gray]└[-] ";
}

void Trace::lower_depth() {
  // fetch_sub() returns the old value: from 1 it goes to 0, and from 0 the resulting -1 is set
  // back to 0. An end event without a start thus cannot push later lines out of step.
  if (depth_.fetch_sub(1) <= 0) depth_.store(0);
}

void Trace::chat_line(const std::string& text) { frame_.chat_printf("[yellow]│ {}[-]\n", text); }

void Trace::on_event(std::string_view event, const nlohmann::json& payload) {
  const std::string sub = sub_agent_of(payload);
  // An event whose name matches none of the branches is ignored.
  if (event == events::kBeforeTool) {
    // Raised before the indent is built, so the line of the first open call already has one level.
    if (!sub.empty()) depth_.fetch_add(1);
    std::string ind = indent(sub);
    nlohmann::json input =
        payload.is_object() && payload.contains(events::kKeyInput) ? payload[events::kKeyInput] : nlohmann::json();
    std::string tool = value_text(payload, events::kKeyTool);
    // Without a non-empty name the call is shown as an ordinary tool line.
    if (tool == "load_skill" && input.is_object() && input.contains("name") && input["name"].is_string() &&
        !input["name"].get<std::string>().empty()) {
      std::string skill = input["name"].get<std::string>();
      frame_.trace_printf("{}[magenta]★ skill[-] [::b]{}[::-]", ind, skill);
      if (!sub.empty()) chat_line(fmt::format("{} ★ skill [::b]{}[::-]", sub, skill));
      // The depth stays raised here too; the end event of load_skill lowers it.
      return;
    }
    frame_.trace_printf("{}[aqua]→ tool[-] {}", ind, tool);
    // Arguments may contain brackets, which would otherwise be read as markup.
    if (!sub.empty()) chat_line(fmt::format("{} [aqua]⚙ {}[-] {}", sub, tool, term::escape(short_args(input))));
  } else if (event == events::kAfterTool) {
    std::string tool = value_text(payload, events::kKeyTool), d = duration_text(payload, false);
    // A result that reports a failure (an error, a refusal, a block) is
    // never drawn as done.
    bool failed = payload.is_object() && payload.contains(events::kKeyOutput) &&
                  agent::tool_result_failed(payload[events::kKeyOutput]);
    // The colour opened here is closed by the [-] in each of the two lines that use the mark.
    std::string mark = failed ? fmt::format("[red]{}", agent::kFailedMark) : "[green]✓";
    frame_.trace_printf("{}{} tool[-] {}  [gray]({})[-]", indent(sub), mark, tool, d);
    if (!sub.empty()) {
      chat_line(fmt::format("{} {} {}[-]  [gray]({})[-]", sub, mark, tool, d));
      // Lowered only after the line is printed, so a call's start and end have the same indent.
      lower_depth();
    }
  } else if (event == events::kToolError) {
    std::string tool = value_text(payload, events::kKeyTool), err = value_text(payload, events::kKeyError);
    frame_.trace_printf("{}[red]{} tool[-] {}: {}", indent(sub), agent::kFailedMark, tool, err);
    if (!sub.empty()) {
      chat_line(fmt::format("{} [red]{} {}:[-] {}", sub, agent::kFailedMark, tool, err));
      // An error ends the call as well, so it gives back the level that the start took.
      lower_depth();
    }
  } else if (event == events::kBeforeModel) {
    int n;
    {
      std::lock_guard lk(calls_mu_);
      // The number is taken under the lock and printed after it is released; kRunStart resets it,
      // so each run begins at #1.
      n = ++model_calls_;
    }
    frame_.trace_printf("{}[blue]→ {}[-] [gray](#{})[-]", indent(sub), model_name(payload), n);
  } else if (event == events::kAfterModel) {
    int64_t prompt = 0, output = 0;
    const nlohmann::json* usage = nullptr;
    if (payload.is_object() && payload.contains(events::kKeyResponse)) {
      const auto& resp = payload[events::kKeyResponse];
      if (resp.is_object() && resp.contains("usage_metadata") && resp["usage_metadata"].is_object()) {
        usage = &resp["usage_metadata"];
      }
    }
    // Without usage data the counters stay as they are, and the chat line below shows 0/0 tok.
    if (usage) {
      prompt = count(*usage, "prompt_token_count");
      output = count(*usage, "candidates_token_count");
      int64_t cached = count(*usage, "cached_content_token_count"), creation = 0;
      if (auto it = usage->find("cache_tokens_details"); it != usage->end() && it->is_array()) {
        for (const auto& d : *it) {
          // Adds up the cache_creation entries only: two of them with 100 and 20 tokens give 120.
          if (d.is_object() && d.value("modality", "") == "cache_creation") creation += count(d, "token_count");
        }
      }
      frame_.add_tokens(prompt, cached, creation, output);
      // The redraw is handed to the UI loop, so it is skipped while that loop is not running.
      if (frame_.ui_running()) frame_.app().update_draw([this] { frame_.refresh_status(); });
    }
    frame_.trace_printf("{}[blue]✓ model[-]", indent(sub));
    if (!sub.empty()) {
      chat_line(fmt::format("{} [blue]▸ {}[-]  [gray]({}, {}/{} tok)[-]", sub, model_name(payload),
                            duration_text(payload, true), prompt, output));
    }
  } else if (event == events::kRunStart) {
    {
      std::lock_guard lk(calls_mu_);
      model_calls_ = 0;
    }
    frame_.trace_print("[yellow]run start[-]");
  } else if (event == events::kRunEnd) {
    frame_.trace_print("[yellow]run end[-]");
  } else if (event == events::kCurateNow) {
    frame_.trace_print("[yellow]curate now[-]");
  } else if (event == events::kCuratorStart || event == events::kCuratorEnd) {
    // Escaping comes last, so brackets in the finished line are printed as text.
    frame_.trace_printf("[yellow]{}[-]", term::escape(str::visible(agent::curator_event_line(event, payload))));
  } else if (event == events::kSessionStart) {
    frame_.trace_print("[yellow]session start[-]");
  } else if (event == events::kSessionEnd) {
    frame_.trace_print("[yellow]session end[-]");
  }
}

}  // namespace ruvak::tui
