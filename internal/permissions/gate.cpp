// The permission gate, its approval cache and the terminal asker.
#include "internal/permissions/gate.hpp"

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/permissions/persist.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/mcp_origin.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::permissions {

using nlohmann::json;

// ---- Approval cache ----

bool SessionApprovalCache::has(const std::string& session, const std::string& key) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = calls_.find(session);
  return it != calls_.end() && it->second.count(key) > 0;
}

void SessionApprovalCache::add(const std::string& session, const std::string& key) {
  if (session.empty()) return;
  std::unique_lock<std::shared_mutex> l(mu_);
  calls_[session].insert(key);
}

bool SessionApprovalCache::has_tool(const std::string& session, const std::string& tool) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = tools_.find(session);
  return it != tools_.end() && it->second.count(tool) > 0;
}

void SessionApprovalCache::add_tool(const std::string& session, const std::string& tool) {
  if (session.empty()) return;
  std::unique_lock<std::shared_mutex> l(mu_);
  tools_[session].insert(tool);
}

void SessionApprovalCache::forget(const std::string& session) {
  if (session.empty()) return;
  std::unique_lock<std::shared_mutex> l(mu_);
  calls_.erase(session);
  tools_.erase(session);
}

std::string call_key(const std::string& tool, const std::string& args_text) {
  std::string k = tool;
  k.push_back('\0');
  k += args_text;
  return k;
}

// ---- Terminal asker ----

StdinAsker::StdinAsker() : in_(&std::cin), out_(&std::cerr) {}
StdinAsker::StdinAsker(std::istream& in, std::ostream& out) : in_(&in), out_(&out) {}

AskOutcome parse_stdin_answer(std::string_view line) {
  std::string a = str::to_lower(str::trim_space(line));
  if (a.empty() || a == "o" || a == "y" || a == "yes" || a == "once") return AskOutcome::AllowOnce;
  if (a == "s" || a == "session" || a == "tool") return AskOutcome::AllowToolSession;
  if (a == "p" || a == "project") return AskOutcome::AllowProject;
  if (a == "a" || a == "all" || a == "always") return AskOutcome::AllowAlways;
  return AskOutcome::Deny;
}

AskOutcome StdinAsker::ask(runtime::ToolContext&, const std::string& tool, const std::string& args_json,
                           const std::string& reason) {
  std::lock_guard<std::mutex> l(mu_);
  *out_ << fmt::format(
      "\n[PERMISSION] {}: {}\n  Reason: {}\n  [o] allow once (default, press Enter), [s] allow all {} this session, "
      "[p] allow in project, [a] allow always, [d] deny: ",
      str::visible(tool), str::visible(args_json), str::visible(reason), str::visible(tool));
  out_->flush();
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  // End of input or a read error is no answer (a last line without a line
  // feed still counts).
  if (!std::getline(*in_, line)) return AskOutcome::Deny;
  if (line.size() > kMaxLine) return AskOutcome::Deny;
  return parse_stdin_answer(line);
}

// ---- Tool names ----

ToolIdentity identity_of(const runtime::Tool& tool) {
  ToolIdentity id;
  id.name = tool.name();
  if (auto origin = runtime::mcp_origin_of(tool)) {
    id.servers = std::move(origin->servers);
    id.server_tool = origin->tool.empty() ? id.name : std::move(origin->tool);
    // A server's tool stays one whatever its server is called.
    if (id.servers.empty()) id.servers.emplace_back();
  }
  return id;
}

const std::vector<ToolKind>& tool_kinds() {
  static const auto* table = new std::vector<ToolKind>{
      {"FunctionTool", "platform/runtime/tool.cpp", ToolNaming::Own,
       "the program's own tools, remote A2A agents' tools (\"a2a_\" and the peer's name) among them"},
      {"DeferredFunctionTool", "platform/runtime/tool.cpp", ToolNaming::Own,
       "the program's own file and shell tools, whose argument records are built at their first use"},
      {"MissingTool", "platform/runtime/tool.hpp", ToolNaming::Own,
       "a tool the model named that its request does not offer (runs nothing)"},
      {"AgentTool", "platform/runtime/agent_tool.cpp", ToolNaming::Own, "a sub-agent, named after it"},
      {"ResumableAgentTool", "agent/resumable_agent_tool.hpp", ToolNaming::Own, "a resumable sub-agent"},
      {"ConcurrentAgentTool", "agent/concurrent_agent_tool.hpp", ToolNaming::Own,
       "the slot-limited wrapper around a sub-agent tool"},
      {"TaskCreateTool", "internal/tasks/tasks.cpp", ToolNaming::Own, "TaskCreate with its offered schema"},
      {"McpTool", "platform/runtime/mcp_toolset.cpp", ToolNaming::Server,
       "an MCP server's tool, by the name of the toolset that lists it"},
      {"MountedMcpTool", "agent/build_toolsets.cpp", ToolNaming::Server,
       "an MCP server's tool, by every name the agent mounted the server as"},
      {"ForwardingTool", "platform/runtime/skill.hpp", ToolNaming::Forwards,
       "a tool under another name (the soft-skill tools)"},
      {"GatedLoadTool", "internal/skills/skills.cpp", ToolNaming::Forwards, "load_skill with dependency checks"},
      {"ReadForAgentTool", "internal/skills/skills.cpp", ToolNaming::Forwards,
       "a skill or soft-skill tool that reads for the agent calling it"},
  };
  return *table;
}

// ---- The gate ----

namespace {

// The session-grant name of a server's tool: its servers and its name, each
// with its length (no tool of the program begins with a NUL).
std::string served_grant_key(const ToolIdentity& id) {
  std::string k("\0mcp", 4);
  for (const auto& s : id.servers) k += fmt::format("{}:{}", s.size(), s);
  k += fmt::format("{}:{}", id.server_tool.size(), id.server_tool);
  return k;
}

struct GateState {
  PluginConfig cfg;
  std::shared_ptr<SessionApprovalCache> cache;

  // One line of questions per session, served in arrival order; a line
  // that nobody waits in any more is dropped.
  std::mutex lines_mu;
  std::map<std::string, std::shared_ptr<FifoSemaphore>> lines;

  class QuestionTurn {
   public:
    QuestionTurn(GateState& g, const std::string& sid) : g_(g), sid_(sid) {
      std::lock_guard<std::mutex> l(g_.lines_mu);
      auto& line = g_.lines[sid_];
      if (!line) line = std::make_shared<FifoSemaphore>(1);
      line_ = line;
    }
    QuestionTurn(const QuestionTurn&) = delete;
    QuestionTurn& operator=(const QuestionTurn&) = delete;
    ~QuestionTurn() {
      if (held_) line_->release();
      std::lock_guard<std::mutex> l(g_.lines_mu);
      auto mine = std::move(line_);
      auto it = g_.lines.find(sid_);
      // Only the map and this turn hold it: nobody else waits in the line.
      if (it != g_.lines.end() && it->second == mine && mine.use_count() == 2) g_.lines.erase(it);
    }
    bool acquire(const Context& ctx) { return held_ = line_->acquire(ctx); }

   private:
    GateState& g_;
    const std::string sid_;
    std::shared_ptr<FifoSemaphore> line_;
    bool held_ = false;
  };

  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    if (!cfg.debug) return;
    // Tool names and reasons come from models and files: shown, never obeyed.
    std::string line = "[perms] " + str::visible(fmt::format(f, std::forward<Args>(args)...)) + "\n";
    std::fputs(line.c_str(), stderr);
  }

  void persist(const std::string& tool, const std::string& args_text, const std::string& cwd, bool project) {
    const char* what = project ? "project" : "global";
    if (project && cwd.empty()) {
      // Without a working directory a project rule would apply everywhere.
      std::fprintf(stderr, "permissions: persist %s rule: %s\n", what, "working directory unknown");
      return;
    }
    if (cfg.trust) {
      // Recorded first: a reload between the write and the record would
      // leave the new rule out.
      auto rec = cfg.trust->record_approval(cfg.user_config_path,
                                            build_approval_rule(tool, args_text, project ? cwd : std::string()));
      if (!rec.ok()) std::fprintf(stderr, "permissions: record approval: %s\n", rec.error().message().c_str());
    }
    auto st = persist_approval(cfg.user_config_path, tool, args_text, project ? cwd : std::string());
    if (!st.ok()) {
      std::fprintf(stderr, "permissions: persist %s rule: %s\n", what, st.error().message().c_str());
      return;
    }
    if (cfg.on_persist) cfg.on_persist();
  }

  // The arguments of a Bash call with the line that will run, when that
  // differs from the written one.
  std::optional<json> line_to_run(const std::string& name, const json& args) const {
    if (name != "Bash" || !cfg.bash_line_to_run || !args.is_object()) return std::nullopt;
    auto it = args.find("command");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string run = cfg.bash_line_to_run(it->get_ref<const std::string&>());
    if (run == it->get_ref<const std::string&>()) return std::nullopt;
    json out = args;
    out["command"] = std::move(run);
    return out;
  }

  runtime::Replacement<json> decide(runtime::ToolContext& tc, runtime::Tool& tool, const json& args) {
    const std::string name = tool.name();
    // A tool the request does not offer runs nothing: there is nothing to
    // permit, and the call fails as not found.
    if (dynamic_cast<const runtime::MissingTool*>(&tool)) return std::nullopt;
    const ToolIdentity id = identity_of(tool);
    const bool served = !id.servers.empty();
    // A server's tool is asked about, approved and written into rules under
    // its server's name; the session's grants are filed under the server
    // and the tool, so that they never pass another server's tool.
    const std::string shown = served ? mcp_tool_name(id.servers.front(), id.server_tool) : name;
    const std::string granted = served ? served_grant_key(id) : name;
    // Approvals, questions and lasting rules name the line that runs.
    const std::optional<json> run_args = served ? std::nullopt : line_to_run(name, args);
    const std::string written_text = flatten_args(args);
    const std::string args_text = run_args ? flatten_args(*run_args) : written_text;
    const std::string cwd = cfg.cwd_func(tc);
    const std::string key = call_key(granted, args_text);
    const std::string sid = cfg.session_func(tc);
    const std::string qsid = str::quote(sid);

    auto judge = [&](const Config& rules) {
      TreeWalks walks;  // the trees both checks look through, looked through once
      auto [decision, reason] = check_args(rules, id, args, cwd, &walks);
      if (run_args) {
        // Deny outranks ask, ask outranks allow.
        auto [run_decision, run_reason] = check_args(rules, id, *run_args, cwd, &walks);
        auto rank = [](Decision d) { return d == Decision::Deny ? 2 : d == Decision::Ask ? 1 : 0; };
        if (rank(run_decision) > rank(decision)) {
          decision = run_decision;
          reason = run_reason;
        }
      }
      return std::make_pair(decision, reason);
    };
    // The calling agent's own rules are judged with the source's; what they
    // deny is refused whatever the session granted (a grant may have been
    // given for another agent's call).
    const std::shared_ptr<const Config> own = cfg.agent_rules ? cfg.agent_rules(tc.agent_name()) : nullptr;
    auto with_own = [&own](const std::shared_ptr<const Config>& rules) {
      return own ? std::make_shared<const Config>(merge(*rules, {own.get()})) : rules;
    };
    if (own && !own->permissions.deny.empty()) {
      Config denies;
      denies.permissions.deny = own->permissions.deny;
      denies.permissions.has_deny = true;
      if (auto [d, why] = judge(denies); d == Decision::Deny) {
        trace("DENY sid={} tool={} reason={} (the agent's own rules)", qsid, shown, str::quote(why));
        return std::optional<json>(json{{"output", fmt::format("[DENIED] {}: {}", name, why)}});
      }
    }
    if (cache->has_tool(sid, granted)) {
      trace("tool-grant hit sid={} tool={}", qsid, shown);
      return std::nullopt;
    }
    if (cache->has(sid, key)) {
      trace("cache hit sid={} tool={}", qsid, shown);
      return std::nullopt;
    }
    auto snapshot = cfg.source->snapshot();
    auto [decision, reason] = judge(*with_own(snapshot));
    switch (decision) {
      case Decision::Allow:
        trace("rule ALLOW sid={} tool={} reason={}", qsid, shown, str::quote(reason));
        return std::nullopt;
      case Decision::Deny:
        trace("DENY sid={} tool={} reason={}", qsid, shown, str::quote(reason));
        return std::optional<json>(json{{"output", fmt::format("[DENIED] {}: {}", name, reason)}});
      case Decision::Ask: break;
    }

    // The questions of a session are put one at a time. One that waited for
    // its turn may have been settled by the answer to another (the tool
    // allowed for the session, this very call allowed once, a lasting rule
    // written): it is then decided without being shown.
    QuestionTurn turn(*this, sid);
    if (!turn.acquire(tc.context())) {
      trace("user DENY sid={} tool={} (ended while waiting to be asked)", qsid, shown);
      return std::optional<json>(json{{"output", fmt::format("[REJECTED BY USER] {}", name)}});
    }
    if (cache->has_tool(sid, granted)) {
      trace("tool-grant hit sid={} tool={} (granted while waiting)", qsid, shown);
      return std::nullopt;
    }
    if (cache->has(sid, key)) {
      trace("cache hit sid={} tool={} (granted while waiting)", qsid, shown);
      return std::nullopt;
    }
    if (auto now_rules = cfg.source->snapshot(); now_rules != snapshot) {
      std::tie(decision, reason) = judge(*with_own(now_rules));
      if (decision == Decision::Allow) {
        trace("rule ALLOW sid={} tool={} reason={} (written while waiting)", qsid, shown, str::quote(reason));
        return std::nullopt;
      }
      if (decision == Decision::Deny) {
        trace("DENY sid={} tool={} reason={}", qsid, shown, str::quote(reason));
        return std::optional<json>(json{{"output", fmt::format("[DENIED] {}: {}", name, reason)}});
      }
    }
    trace("ASK sid={} tool={} reason={}", qsid, shown, str::quote(reason));
    switch (cfg.asker->ask(tc, shown, args_text, question_reason(shown, reason))) {
      case AskOutcome::AllowOnce:
        cache->add(sid, key);
        trace("user ALLOW-ONCE sid={} tool={}", qsid, shown);
        return std::nullopt;
      case AskOutcome::AllowToolSession:
        cache->add_tool(sid, granted);
        trace("user ALLOW-TOOL-SESSION sid={} tool={}", qsid, shown);
        return std::nullopt;
      case AskOutcome::AllowProject:
        if (run_args) persist(shown, written_text, cwd, true);
        persist(shown, args_text, cwd, true);
        cache->add(sid, key);
        trace("user ALLOW-PROJECT sid={} tool={} cwd={}", qsid, shown, cwd);
        return std::nullopt;
      case AskOutcome::AllowAlways:
        if (run_args) persist(shown, written_text, cwd, false);
        persist(shown, args_text, cwd, false);
        cache->add(sid, key);
        trace("user ALLOW-ALWAYS sid={} tool={}", qsid, shown);
        return std::nullopt;
      case AskOutcome::Deny:
      default:
        trace("user DENY sid={} tool={}", qsid, shown);
        return std::optional<json>(json{{"output", fmt::format("[REJECTED BY USER] {}", name)}});
    }
  }
};

}  // namespace

Result<Gate> make_gate(PluginConfig cfg) {
  if (!cfg.source) return Error("permissions: PluginConfig.Source is required");
  if (!cfg.asker) cfg.asker = std::make_shared<StdinAsker>();
  if (!cfg.cwd_func) {
    cfg.cwd_func = [](runtime::ToolContext&) {
      auto wd = path::getwd();
      return wd.ok() ? *wd : std::string();
    };
  }
  if (!cfg.session_func) cfg.session_func = [](runtime::ToolContext& tc) { return tc.session_id(); };
  auto state = std::make_shared<GateState>();
  state->cache = std::make_shared<SessionApprovalCache>();
  state->cfg = std::move(cfg);

  Gate g;
  g.cleaner = state->cache;
  g.callback = [state](runtime::ToolContext& tc, runtime::Tool& tool, const json& args) {
    return state->decide(tc, tool, args);
  };
  auto plugin = std::make_shared<runtime::Plugin>();
  plugin->name = state->cfg.name;
  plugin->before_tool = g.callback;
  plugin->close = [] { return ok_status(); };
  g.plugin = std::move(plugin);
  return g;
}

events::Subscription forget_on_session_end(events::Bus& bus, std::shared_ptr<SessionCleaner> cleaner) {
  return bus.subscribe(events::kSessionEnd, [cleaner](std::string_view, const events::Payload& payload) {
    if (!payload.is_object()) return;
    auto it = payload.find("session_id");
    if (it == payload.end() || !it->is_string()) return;
    std::string sid = it->get<std::string>();
    if (!sid.empty()) cleaner->forget(sid);
  });
}

}  // namespace ruvak::permissions
