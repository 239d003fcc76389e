/*
 * Runs an agent as a single tool call: it seeds a temporary in-memory session from the caller's
 * state, lets a runner drive the agent there, and watches the events through a callback. The
 * callback keeps the newest complete event or an error, and the result is built from what it kept
 * once the run is over. State changes made by the nested run are not copied back to the caller.
 */
#include "platform/runtime/agent_tool.hpp"

#include "base/strings.hpp"
#include "platform/runtime/runner.hpp"

namespace ruvak::runtime {

namespace {

// Built on first use and shared by declaration() and check_args(), so the arguments offered to the
// model and those enforced stay the same.
const genai::Schema& request_schema() {
  static const genai::Schema s = [] {
    auto r = record_schema({arg::string("request", "The request for the agent.")});
    return std::move(*r);
  }();
  return s;
}

class AgentTool final : public Tool {
 public:
  AgentTool(AgentPtr agent, AgentToolConfig cfg) : agent_(std::move(agent)), cfg_(cfg) {}

  std::string name() const override { return agent_->name(); }
  std::string description() const override { return agent_->description(); }

  std::optional<genai::FunctionDeclaration> declaration() const override {
    genai::FunctionDeclaration d;
    d.name = agent_->name();
    d.description = agent_->description();
    d.parameters = request_schema();
    return d;
  }

  Status check_args(const nlohmann::json& args) const override { return validate_args(request_schema(), args); }

  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override {
    // Comes first because at() and get_ref() below throw when the request is missing or is not a
    // string.
    RUVAK_TRY(check_args(args));
    const std::string& request = args.at("request").get_ref<const std::string&>();

    auto svc = make_in_memory_session_service();
    RunnerConfig rc;
    rc.app_name = agent_->name();
    rc.agent = agent_;
    rc.session_service = svc;
    auto runner = Runner::create(std::move(rc));
    if (!runner.ok()) return Error::wrap(fmt::format("agent tool {}", str::quote(name())), runner.error());

    nlohmann::json state = nlohmann::json::object();
    nlohmann::json parent = tc.state();
    for (auto it = parent.begin(); it != parent.end(); ++it) {
      // rfind at position 0 can match only at the start, so a key that has the prefix further in
      // is still copied.
      if (it.key().rfind(kReservedStatePrefix, 0) != 0) state[it.key()] = it.value();
    }
    auto session = svc->create(tc.context(), CreateSessionRequest{agent_->name(), tc.user_id(), "", std::move(state)});
    if (!session.ok()) return Error::wrap(fmt::format("agent tool {}", str::quote(name())), session.error());

    std::optional<Event> last;
    std::optional<Error> failed;
    RunConfig run_cfg;
    run_cfg.streaming_mode = StreamingMode::SSE;
    Status st = (*runner)->run(tc.context(), tc.user_id(), (*session)->id(), genai::Content::user_text(request),
                               run_cfg, [&](const Event& e) {
                                 if (!e.error_code.empty() || !e.error_message.empty()) {
                                   failed = Error(fmt::format("agent {} error (code {}): {}", str::quote(name()),
                                                              str::quote(e.error_code), e.error_message));
                                   return false;
                                 }
                                 // Each complete event with content overwrites the one before, so
                                 // text that came ahead of a tool call gives way to the later
                                 // answer.
                                 if (!e.partial && e.content) last = e;
                                 return true;
                               });
    if (!st.ok()) return Error::wrap(fmt::format("agent {}", str::quote(name())), st.error());
    if (failed) return *failed;
    // Set only after both failure checks, so a failed call leaves the caller's flag as it was.
    if (cfg_.skip_summarization) tc.actions().skip_summarization = true;
    std::string text;
    // Without a kept event the result is an empty string, not an error. Thought parts are dropped:
    // "a", a thought "b" and "c" give "ac".
    if (last) {
      for (const auto& p : last->content->parts) {
        if (p.is_text() && !p.thought) text += p.text;
      }
    }
    return nlohmann::json{{"result", text}};
  }

 private:
  AgentPtr agent_;
  AgentToolConfig cfg_;
};

}  // namespace

ToolPtr make_agent_tool(AgentPtr agent, AgentToolConfig cfg) {
  return std::make_shared<AgentTool>(std::move(agent), cfg);
}

}  // namespace ruvak::runtime
