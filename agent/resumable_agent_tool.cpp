/*
 * Runs an agent as a tool whose conversations outlive a single call. A call goes from argument
 * check to message building, then resolve_session reserves a session, the runner plays the turn,
 * and a guard hands the session back through release. The table handles_ records who owns each
 * session, when it was last used and whether a call is using it. mu_ guards that table but is not
 * held while the agent runs, so the in_use flag is what keeps a running session from being
 * resumed, swept or evicted.
 */
#include "agent/resumable_agent_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/runtime/agent_tool.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {

namespace {
// One key serves three places: declaration offers it, run reads it and build_sub_agent_content
// strips it. The description texts spell it out by hand, so a rename has to reach them too.
constexpr char kResumeKey[] = "resume_session";
}  // namespace

Result<runtime::ToolPtr> make_resumable_agent_tool(runtime::AgentPtr agent) {
  if (!agent) return Error("resumable sub-agent: agent required", ErrorKind::Invalid);
  // The runner and the tool share this one service, and rc.app_name equals app_name_. Otherwise
  // the runner could not find the sessions that resolve_session creates.
  auto svc = runtime::make_in_memory_session_service();
  runtime::RunnerConfig rc;
  rc.app_name = agent->name();
  rc.agent = agent;
  rc.session_service = svc;
  auto runner = runtime::Runner::create(std::move(rc));
  if (!runner.ok()) return runner.error();

  // The constructor is private, so std::make_shared cannot reach it; this friend function calls
  // new itself.
  auto t = std::shared_ptr<ResumableAgentTool>(new ResumableAgentTool());
  // The wrapper supplies only the name, description, declaration and long-running flag. Calls go
  // through runner_ instead.
  t->wrapper_ = runtime::make_agent_tool(agent, runtime::AgentToolConfig{.skip_summarization = false});
  t->agent_ = agent;
  t->runner_ = std::move(*runner);
  t->svc_ = std::move(svc);
  t->app_name_ = agent->name();
  return runtime::ToolPtr(std::move(t));
}

std::string ResumableAgentTool::name() const { return wrapper_->name(); }

bool ResumableAgentTool::is_long_running() const { return wrapper_->is_long_running(); }

std::string ResumableAgentTool::description() const {
  return wrapper_->description() +
         "\n\nThis sub-agent keeps its session: the result includes a `session` handle. "
         "Pass that handle back as `resume_session` on a later call to CONTINUE the same "
         "conversation (it remembers its prior context and work); omit it to start fresh.";
}

std::optional<genai::FunctionDeclaration> ResumableAgentTool::declaration() const {
  auto base = wrapper_->declaration();
  if (!base) return std::nullopt;
  genai::FunctionDeclaration d = *base;  // a copy; the wrapper's stays as it is
  genai::Schema params;
  if (d.parameters) {
    params = *d.parameters;
  } else {
    params.type = genai::Type::Object;
  }
  genai::Schema resume;
  resume.type = genai::Type::String;
  resume.description =
      "Optional. The `session` handle returned by a previous call to this sub-agent. Pass it to CONTINUE that "
      "conversation (the sub-agent keeps its prior context); omit it to start a fresh, independent session.";
  params.properties[kResumeKey] = std::move(resume);
  // The ordering is extended only if there is one. Starting one here would list this parameter and
  // leave out the others.
  if (!params.property_ordering.empty()) params.property_ordering.push_back(kResumeKey);
  d.parameters = std::move(params);
  d.description = description();
  return d;
}

Result<genai::Content> build_sub_agent_content(const std::string& tool_name, const nlohmann::json& args) {
  nlohmann::json rest = nlohmann::json::object();
  // Arguments that are no object leave rest empty and end in the same error as no arguments. A
  // lone {"depth":2} is enough to pass and is sent as JSON.
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it.key() != kResumeKey) rest[it.key()] = it.value();
    }
  }
  if (rest.empty()) return Error(fmt::format("sub-agent {}: missing 'request'", str::quote(tool_name)));
  std::string text;
  if (rest.size() == 1 && rest.contains("request") && rest["request"].is_string()) {
    text = rest["request"].get<std::string>();
  } else {
    text = ruvak::json::dump(rest);  // object keys are kept sorted
  }
  return genai::Content::user_text(std::move(text));
}

// Callers hold mu_, because set_clock replaces now_ under it. A clock function must therefore not
// call back into methods that lock mu_.
Clock::time_point ResumableAgentTool::now() const { return now_ ? now_() : Clock::now(); }

void ResumableAgentTool::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = std::move(now);
}

size_t ResumableAgentTool::sessions_held() const {
  std::lock_guard<std::mutex> l(mu_);
  return handles_.size();
}

// The returned id is already marked in use, so the caller owes one release for it. On an error
// nothing has been reserved.
Result<std::string> ResumableAgentTool::resolve_session(runtime::ToolContext& tc, const std::string& handle) {
  std::lock_guard<std::mutex> l(mu_);
  const auto t = now();
  // Sweeping before the lookup makes an expired handle count as unknown, so it leads to a fresh
  // session.
  sweep_locked(t);
  if (!handle.empty()) {
    auto it = handles_.find(handle);
    if (it != handles_.end()) {
      if (it->second.in_use) {
        return Error(fmt::format("sub-agent session {} is already running; wait for it to finish before resuming it",
                                 str::quote(handle)));
      }
      it->second.in_use = true;
      it->second.last_used = t;
      return handle;
    }
  }
  // A fresh conversation: no handle, or one that is no longer held.
  nlohmann::json state = nlohmann::json::object();
  nlohmann::json parent = tc.state();
  // The parent's state is copied once, at creation; a resumed session does not pick up later
  // changes. rfind with position 0 is a prefix test, which leaves out the reserved keys.
  for (auto it = parent.begin(); it != parent.end(); ++it) {
    if (it.key().rfind(runtime::kReservedStatePrefix, 0) != 0) state[it.key()] = it.value();
  }
  auto s = svc_->create(tc.context(), runtime::CreateSessionRequest{app_name_, tc.user_id(), "", std::move(state)});
  if (!s.ok()) {
    return Error::wrap(fmt::format("resumable sub-agent {}: create session", str::quote(name())), s.error());
  }
  const std::string id = (*s)->id();
  // The entry goes in as in use before the eviction below, so the new session cannot be the one
  // evicted.
  handles_[id] = SubSession{tc.user_id(), t, true};
  evict_locked();
  return id;
}

// Idle time counts from the end of a call, since last_used is renewed here. An id that is no
// longer held is ignored.
void ResumableAgentTool::release(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return;
  it->second.in_use = false;
  it->second.last_used = now();
}

void ResumableAgentTool::sweep_locked(Clock::time_point t) {
  for (auto it = handles_.begin(); it != handles_.end();) {
    // The iterator moves on before the drop, because erasing a map entry invalidates iterators to
    // it. A session idle for exactly 30 minutes stays; one second more and it goes.
    auto cur = it++;
    if (!cur->second.in_use && cur->second.last_used < t - ttl_) drop_locked(cur->first, cur->second);
  }
}

// Drops idle sessions until the cap is met. With 34 entries, 33 of them idle, two go and 32
// remain. When last_used is equal, the lowest id goes first.
void ResumableAgentTool::evict_locked() {
  while (handles_.size() > cap_) {
    auto oldest = handles_.end();
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (it->second.in_use) continue;
      if (oldest == handles_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == handles_.end()) return;  // every session is running
    drop_locked(oldest->first, oldest->second);
  }
}

void ResumableAgentTool::drop_locked(const std::string& id, const SubSession& s) {
  const std::string key = id;  // `id` may refer into the entry erased below
  (void)svc_->remove(Context::background(), app_name_, s.user_id, key);
  // `s` refers into this entry as well, so its user_id has to be used before the erase.
  handles_.erase(key);
}

Status ResumableAgentTool::check_args(const nlohmann::json& args) const {
  // An empty kind means the arguments are acceptable; otherwise it names what arrived instead of
  // an object.
  std::string_view kind = args.is_object() ? "" : ruvak::json::kind_name(args);
  // Arguments written as text that is no JSON object arrive wrapped.
  if (auto raw = runtime::raw_arguments(args)) {
    auto parsed = ruvak::json::parse(*raw);
    kind = parsed.ok() ? ruvak::json::kind_name(*parsed) : "text that is not JSON";
    if (parsed.ok() && parsed->is_object()) kind = "";
  }
  if (!kind.empty()) {
    return Error(fmt::format("resumable sub-agent {} expects object arguments, got {}", str::quote(name()), kind),
                 ErrorKind::Invalid);
  }
  // The message is built only to see whether it can be, so a call without content fails before a
  // session is touched.
  auto content = build_sub_agent_content(name(), args);
  if (!content.ok()) return content.error();
  return ok_status();
}

Result<nlohmann::json> ResumableAgentTool::run(runtime::ToolContext& tc, const nlohmann::json& args) {
  RUVAK_TRY(check_args(args));
  std::string handle;
  // A handle that is not a string is ignored, and one of only blanks trims to empty. Both start a
  // fresh session.
  if (auto it = args.find(kResumeKey); it != args.end() && it->is_string()) {
    handle = std::string(str::trim_space(it->get_ref<const std::string&>()));
  }
  auto content = build_sub_agent_content(name(), args);
  if (!content.ok()) return content.error();
  auto session = resolve_session(tc, handle);
  if (!session.ok()) return session.error();
  const std::string id = *session;
  // Frees the session on each way out, exceptions included. Without it the session would stay in
  // use, refusing every resume and escaping both sweep and eviction. It holds a reference to id,
  // so id must be declared before it.
  struct Release {
    ResumableAgentTool* self;
    const std::string& id;
    ~Release() { self->release(id); }
  } release{this, id};

  runtime::RunConfig rc;
  rc.streaming_mode = runtime::StreamingMode::SSE;
  std::optional<genai::Content> last;
  std::optional<Error> failed;
  Status st = runner_->run(tc.context(), tc.user_id(), id, *content, rc, [&](const runtime::Event& e) {
    if (!e.error_code.empty() || !e.error_message.empty()) {
      failed = Error(fmt::format("resumable sub-agent {} error (code {}): {}", str::quote(name()),
                                 str::quote(e.error_code), e.error_message));
      return false;
    }
    // Streamed pieces are followed by the whole answer; only that counts.
    if (e.content && !e.partial) last = e.content;
    return true;
  });
  // An error reported by an event takes precedence over the status of the run, as it carries the
  // code and message.
  if (failed) return *failed;
  if (!st.ok()) return Error::wrap(fmt::format("resumable sub-agent {}", str::quote(name())), st.error());
  nlohmann::json out = {{"session", id}};
  // A run without a complete content event still succeeds, but returns the session alone.
  // Otherwise only the last such event counts, without its thoughts and non-text parts.
  if (last) {
    std::string text;
    for (const auto& p : last->parts) {
      if (p.is_text() && !p.thought && !p.text.empty()) text += p.text;
    }
    // The model reads a tool's answer by its "result"; the handle it needs
    // to resume travels there too.
    out["result"] = text + fmt::format("\n\n[session: {}]", id);
  }
  return out;
}

}  // namespace ruvak::agent
