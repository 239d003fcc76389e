/*
 * Turns the runtime's run, model and tool callbacks into bus events and measures how long model
 * and tool calls take. A before callback files a start time in tables shared by one set of
 * callbacks; the matching after callback takes it out and publishes the elapsed time. Both sides
 * must build the same key, or the duration comes out as zero and the start stays filed. With a
 * null bus the starts are still filed and removed, but nothing is published.
 */
#include "internal/eventcb/eventcb.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "internal/events/vocabulary.hpp"
#include "platform/genai/json_form.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::eventcb {

namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// Start times by key; safe for concurrent use.
class TimingTable {
 public:
  void file(const std::string& key) {
    // Read before the lock is taken, so that waiting for the mutex counts towards the call's time.
    // A second filing under the same key replaces the first.
    auto t = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(mu_);
    starts_[key] = t;
  }
  // The time since the filed start, which is removed; zero when none.
  Duration take(const std::string& key) {
    // Stays empty when nothing is filed, which keeps a missing start apart from any real time
    // point.
    std::optional<SteadyTime> start;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = starts_.find(key);
      if (it != starts_.end()) {
        start = it->second;
        // Removing the start makes it good for one take and keeps the table from growing with
        // finished calls.
        starts_.erase(it);
      }
    }
    if (!start) return Duration::zero();
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *start);
  }
  // Forgets a start without measuring it; an unknown key is ignored.
  void drop(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    starts_.erase(key);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, SteadyTime> starts_;
};

// Model and tool starts live in separate tables, so their keys cannot clash.
struct Tables {
  TimingTable tools;
  TimingTable models;
};

// For agent "lead" calling Read with path "a" the key is "lead||Read::map[path:a]". The arguments
// are part of it, so the before, after and error callbacks must see the same ones to meet in the
// table.
std::string scoped_tool_key(const runtime::CallbackContext& ctx, const std::string& tool, const json& args) {
  return ctx.agent_name() + "||" + tool_key(tool, args);
}

// The agent name keeps apart agents that share an invocation id. Successive model calls of one
// agent in a run reuse the key, each filing anew after the last start was taken.
std::string model_key(const runtime::CallbackContext& ctx) { return ctx.agent_name() + "||" + ctx.invocation_id(); }

// The keys every model and tool event carries.
void fill_ids(json& p, const runtime::CallbackContext& ctx) {
  p[events::kKeyUserID] = ctx.user_id();
  p[events::kKeySessionID] = ctx.session_id();
  // Taken from the context and not from the session; it is an empty string when none is set, so
  // the key is present either way.
  p[events::kKeyRootSessionID] = events::root_session_from_context(ctx.context());
  p[events::kKeyRunID] = ctx.invocation_id();
}

// The common part of the three tool events; after_tool and tool_error add their own keys to it.
json tool_payload(const runtime::ToolContext& ctx, runtime::Tool& tool, const json& args) {
  json p = json::object();
  p[events::kKeyAgent] = ctx.agent_name();
  p[events::kKeyTool] = tool.name();
  p[events::kKeyInput] = args;
  p[events::kKeyCallID] = ctx.function_call_id();
  fill_ids(p, ctx);
  return p;
}

json run_payload(const runtime::InvocationContext& ictx) {
  json p = json::object();
  p[events::kKeyAgent] = ictx.agent_name();
  p[events::kKeyUserID] = ictx.user_id();
  p[events::kKeySessionID] = ictx.session_id();
  p[events::kKeyRunID] = ictx.invocation_id;
  return p;
}

}  // namespace

std::string tool_key(const std::string& tool, const nlohmann::json& args) {
  return tool + "::" + ruvak::json::format_value(args);
}

AgentCallbackSet agent_callbacks(std::shared_ptr<events::Bus> bus, bool include_model_request) {
  // The callbacks share ownership of the tables, which therefore live as long as any one of them
  // does.
  auto tables = std::make_shared<Tables>();
  AgentCallbackSet cbs;

  cbs.before_tool = [bus, tables](runtime::ToolContext& ctx, runtime::Tool& tool,
                                  const json& args) -> runtime::Replacement<json> {
    // Filed before the event goes out, so the time that bus handlers spend on before_tool is part
    // of the measured duration.
    tables->tools.file(scoped_tool_key(ctx, tool.name(), args));
    if (bus) bus->emit(events::kBeforeTool, tool_payload(ctx, tool, args));
    return std::nullopt;
  };

  cbs.after_tool = [bus, tables](runtime::ToolContext& ctx, runtime::Tool& tool, const json& args, const json* result,
                                 const Error*) -> runtime::Replacement<json> {
    // Taken before the bus check, so the start is removed even when nothing is published.
    Duration d = tables->tools.take(scoped_tool_key(ctx, tool.name(), args));
    if (!bus) return std::nullopt;
    json p = tool_payload(ctx, tool, args);
    // The output key is present even without a result, then holding JSON null.
    p[events::kKeyOutput] = result ? *result : json(nullptr);
    p[events::kKeyDuration] = events::duration_value(d);
    bus->emit(events::kAfterTool, std::move(p));
    return std::nullopt;
  };

  cbs.on_tool_error = [bus, tables](runtime::ToolContext& ctx, runtime::Tool& tool, const json& args,
                                    const Error& err) -> runtime::Replacement<json> {
    // With the start gone, the after_tool that follows a failure finds nothing and reports zero.
    tables->tools.drop(scoped_tool_key(ctx, tool.name(), args));
    if (!bus) return std::nullopt;
    json p = tool_payload(ctx, tool, args);
    p[events::kKeyError] = err.message();
    bus->emit(events::kToolError, std::move(p));
    return std::nullopt;
  };

  cbs.before_model = [bus, tables, include_model_request](
                         runtime::CallbackContext& ctx,
                         genai::LLMRequest& req) -> runtime::Replacement<genai::LLMResponse> {
    tables->models.file(model_key(ctx));
    if (!bus) return std::nullopt;
    json p = json::object();
    p[events::kKeyAgent] = ctx.agent_name();
    fill_ids(p, ctx);
    if (!req.model.empty()) p[events::kKeyModel] = req.model;
    if (include_model_request) p[events::kKeyRequest] = req;
    bus->emit(events::kBeforeModel, std::move(p));
    return std::nullopt;
  };

  cbs.after_model = [bus, tables](runtime::CallbackContext& ctx, const genai::LLMResponse* resp,
                                  const Error*) -> runtime::Replacement<genai::LLMResponse> {
    // This must come before the take: a partial response would otherwise use up the start and
    // leave the final one with a zero duration.
    if (resp && resp->partial) return std::nullopt;
    Duration d = tables->models.take(model_key(ctx));
    if (!bus) return std::nullopt;
    json p = json::object();
    p[events::kKeyAgent] = ctx.agent_name();
    p[events::kKeyResponse] = resp ? json(*resp) : json(nullptr);
    p[events::kKeyDuration] = events::duration_value(d);
    fill_ids(p, ctx);
    // The usage key is left out, not set to zeros, when the response has no usage figures.
    if (resp && resp->usage_metadata) {
      const auto& u = *resp->usage_metadata;
      p[events::kKeyUsage] = {{events::kKeyPromptTokens, static_cast<int64_t>(u.prompt_token_count)},
                              {events::kKeyCandidatesTokens, static_cast<int64_t>(u.candidates_token_count)},
                              {events::kKeyTotalTokens, static_cast<int64_t>(u.total_token_count)}};
    }
    bus->emit(events::kAfterModel, std::move(p));
    return std::nullopt;
  };
  return cbs;
}

Result<runtime::PluginPtr> plugin_with_options(std::shared_ptr<events::Bus> bus, std::string name, PluginOptions opts) {
  // The bus is copied here and not moved, because the two run callbacks below capture it too.
  auto cbs = agent_callbacks(bus, opts.include_model_request);
  auto p = std::make_shared<runtime::Plugin>();
  p->name = std::move(name);
  p->before_tool = std::move(cbs.before_tool);
  p->after_tool = std::move(cbs.after_tool);
  p->on_tool_error = std::move(cbs.on_tool_error);
  p->before_model = std::move(cbs.before_model);
  p->after_model = std::move(cbs.after_model);
  p->before_run = [bus](runtime::InvocationContext& ictx) -> runtime::Replacement<genai::Content> {
    if (bus) bus->emit(events::kRunStart, run_payload(ictx));
    return std::nullopt;
  };
  p->after_run = [bus](runtime::InvocationContext& ictx) {
    if (bus) bus->emit(events::kRunEnd, run_payload(ictx));
  };
  return p;
}

}  // namespace ruvak::eventcb
