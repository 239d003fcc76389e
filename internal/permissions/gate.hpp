// The permission gate: a before-tool callback that stands before every tool
// call of a squad.
//
// For each call the gate lets through what the session already approved,
// otherwise decides it from the rules of its Source (check_args): an allowed
// call runs, a denied call is replaced by a refusal, and an ask decision is
// put to the Asker. Approvals are remembered per session ("allow once", "allow
// the tool for this session") or written as allow rules into the user's
// permission file ("allow in this project", "allow always").
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/permissions/reloader.hpp"
#include "internal/permissions/trust.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::events {
class Bus;
class Subscription;
}  // namespace ruvak::events

namespace ruvak::runtime {
class ToolContext;
}

namespace ruvak::permissions {

// The user's answer to a permission question.
enum class AskOutcome : int {
  Deny = 0,              // the call is refused
  AllowOnce = 1,         // the exact call is remembered for the session
  AllowToolSession = 2,  // every call of the tool passes for the rest of the session
  AllowProject = 3,      // a rule limited to the working directory is written
  AllowAlways = 4,       // a rule without directory limit is written
};

// Puts a permission question to the user. An asker that cannot get an answer
// returns Deny. Called on the thread of the tool call, which it blocks.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual AskOutcome ask(runtime::ToolContext& ctx, const std::string& tool, const std::string& args_json,
                         const std::string& reason) = 0;
};

// Forgets what a session approved.
class SessionCleaner {
 public:
  virtual ~SessionCleaner() = default;
  virtual void forget(const std::string& session) = 0;
};

// The asker used when none is given: a question on standard error, one line
// of standard input as the answer. Questions from parallel calls are asked
// one after another.
class StdinAsker final : public Asker {
 public:
  StdinAsker();  // standard input and standard error
  StdinAsker(std::istream& in, std::ostream& out);
  AskOutcome ask(runtime::ToolContext& ctx, const std::string& tool, const std::string& args_json,
                 const std::string& reason) override;

 private:
  std::istream* in_;
  std::ostream* out_;
  std::mutex mu_;
};

// The answer text of StdinAsker mapped to its outcome.
AskOutcome parse_stdin_answer(std::string_view line);

struct PluginConfig {
  std::string name;                      // the plugin's name
  std::shared_ptr<const Source> source;  // required
  std::shared_ptr<Asker> asker;          // StdinAsker when absent
  std::string user_config_path;          // where lasting approvals are written
  // The call's working directory; the process's when absent.
  std::function<std::string(runtime::ToolContext&)> cwd_func;
  // The session approvals are filed under; the tool context's when absent.
  std::function<std::string(runtime::ToolContext&)> session_func;
  // The command line a Bash call runs in place of the one the model wrote
  // (output filters may add arguments); absent: the written one. Both lines
  // are judged and the stricter decision stands.
  std::function<std::string(std::string_view)> bash_line_to_run;
  std::function<void()> on_persist;  // after a lasting approval was written
  // Told of the rules that approvals write into a project-local file, so
  // that they apply although the project is not trusted.
  std::shared_ptr<LayerTrust> trust;
  // The deny and ask rules that apply to one agent's calls beyond the
  // source's (the agent's own permission file); none for an agent without
  // such rules. They only add to the source's rules: a call they deny is
  // refused, one they ask about is asked whatever the source allows.
  std::function<std::shared_ptr<const Config>(std::string_view agent)> agent_rules;
  bool debug = false;  // "[perms] " trace lines on standard error
};

// Per-session approvals: exact calls and whole tools.
class SessionApprovalCache final : public SessionCleaner {
 public:
  bool has(const std::string& session, const std::string& key) const;
  void add(const std::string& session, const std::string& key);
  bool has_tool(const std::string& session, const std::string& tool) const;
  void add_tool(const std::string& session, const std::string& tool);
  void forget(const std::string& session) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<std::string>> calls_;
  std::map<std::string, std::set<std::string>> tools_;
};

struct Gate {
  runtime::PluginPtr plugin;             // the runtime plugin (before-tool only)
  runtime::BeforeToolCallback callback;  // the same callback, for agents that take callbacks
  std::shared_ptr<SessionApprovalCache> cleaner;
};

// "permissions: PluginConfig.Source is required" without a source.
Result<Gate> make_gate(PluginConfig cfg);

// The names the gate judges a tool under: its own, and for an MCP server's
// tool also "mcp__<server>__<tool>" for each name the server was mounted as.
// Approvals of a server's tool, and the questions about it, name it by its
// server, so that approving one server's tool never approves another's of
// the same name.
ToolIdentity identity_of(const runtime::Tool& tool);

// How the gate names each class of tool.
enum class ToolNaming {
  Own,       // by its own name alone: the program's own tools, sub-agents, remote agents
  Server,    // an MCP server's tool: also by its server (runtime::McpServed)
  Forwards,  // a tool shown under another name: named as the tool it runs (its McpServed forwards)
};
struct ToolKind {
  std::string_view cls;     // the class
  std::string_view source;  // the file that defines it
  ToolNaming naming;
  std::string_view what;  // the tools it makes
};
// Every class of tool in the program; a test reads the sources for
// classes not listed.
const std::vector<ToolKind>& tool_kinds();

// The exact-call key of the approval cache: tool name, NUL, flattened arguments.
std::string call_key(const std::string& tool, const std::string& args_text);

// Subscribes the cleaner to "session_end": a non-empty string "session_id" in
// the payload forgets that session's approvals. Off() the subscription when
// the gate goes away.
events::Subscription forget_on_session_end(events::Bus& bus, std::shared_ptr<SessionCleaner> cleaner);

}  // namespace ruvak::permissions
