/*
 * Runs a tree of agents: each turn builds a model request from the session history, streams
 * partial answers through the emit function, executes the requested tool calls and emits their
 * results. LlmAgent::run loops over model_turn, which reports in a Step how the turn ended:
 * stopped by the consumer, cut off, handed over, complete, or due another round. Plugins and the
 * agent's callbacks can replace or fail the model and tool steps. Nothing here adds events to the
 * session, so a later turn sees earlier answers and tool results only if history() returns them by
 * then.
 */
#include "platform/runtime/agent.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/strings.hpp"

namespace ruvak::runtime {

Agent::Agent(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

// Follows parent_ up to the agent that has none. Transfers start their search here, which makes
// siblings and ancestors reachable too.
Agent* Agent::root() {
  Agent* a = this;
  while (a->parent_) a = a->parent_;
  return a;
}

// Depth-first, with the agent itself before its sub-agents, and the first match wins. Names are
// checked for duplicates only among siblings, so with sub-agents [a, x], where a also has a child
// x, find("x") returns a's child. Gives nullptr when nothing matches.
Agent* Agent::find(std::string_view name) {
  if (name_ == name) return this;
  for (const auto& s : sub_agents_) {
    if (Agent* f = s->find(name)) return f;
  }
  return nullptr;
}

// Checks the whole list before changing anything, so a rejected list leaves this agent and the
// candidates as they were.
Status Agent::set_sub_agents(std::vector<AgentPtr> subs) {
  std::set<std::string> names;
  for (const auto& s : subs) {
    if (!s) return Error(fmt::format("agent {}: absent sub-agent", str::quote(name_)), ErrorKind::Invalid);
    if (s.get() == this) {
      return Error(fmt::format("agent {}: cannot be its own sub-agent", str::quote(name_)), ErrorKind::Invalid);
    }
    if (s->parent_) {
      return Error(fmt::format("agent {}: sub-agent {} already belongs to agent {}", str::quote(name_),
                               str::quote(s->name()), str::quote(s->parent_->name())),
                   ErrorKind::Invalid);
    }
    // Also catches the same agent listed twice: no parent_ is set until this loop has ended, so
    // the check above would not notice it.
    if (!names.insert(s->name()).second) {
      return Error(fmt::format("agent {}: two sub-agents named {}", str::quote(name_), str::quote(s->name())),
                   ErrorKind::Invalid);
    }
  }
  // The back link that root() follows; sub_agents_ holds the owning pointers in the other
  // direction.
  for (const auto& s : subs) s->parent_ = this;
  sub_agents_ = std::move(subs);
  return ok_status();
}

// The base class is initialized first, so name and description are copied out before cfg is moved
// from.
LlmAgent::LlmAgent(LlmAgentConfig cfg) : Agent(cfg.name, cfg.description), cfg_(std::move(cfg)) {}

Result<std::shared_ptr<LlmAgent>> make_llm_agent(LlmAgentConfig cfg) {
  if (cfg.name.empty()) return Error("agent name required", ErrorKind::Invalid);
  // run() emits its truncation note under this author, so an agent of that name could not be told
  // apart from it.
  if (cfg.name == kUserAuthor) {
    return Error(fmt::format("agent name {} is reserved", str::quote(cfg.name)), ErrorKind::Invalid);
  }
  if (!cfg.model) return Error(fmt::format("agent {}: model required", str::quote(cfg.name)), ErrorKind::Invalid);
  for (const auto& t : cfg.tools) {
    if (!t) return Error(fmt::format("agent {}: absent tool", str::quote(cfg.name)), ErrorKind::Invalid);
  }
  for (const auto& t : cfg.toolsets) {
    if (!t) return Error(fmt::format("agent {}: absent toolset", str::quote(cfg.name)), ErrorKind::Invalid);
  }
  // Sub-agents are linked only once the agent exists, because their parent_ must point to it. They
  // are taken out of the config here and put back from the accepted list below, which keeps cfg_
  // and sub_agents() in agreement.
  auto subs = std::move(cfg.sub_agents);
  cfg.sub_agents.clear();
  std::shared_ptr<LlmAgent> a(new LlmAgent(std::move(cfg)));
  RUVAK_TRY(a->set_sub_agents(subs));
  a->cfg_.sub_agents = a->sub_agents();
  return a;
}

namespace {

// The outcome of one tool call.
struct CallOutcome {
  nlohmann::json response;  // the function response map
  EventActions actions;
};

// The context may carry no plugin list. The static empty vector gives callers a reference that
// stays valid, so they can loop without a null check.
const std::vector<PluginPtr>& plugins_of(const InvocationContext& ictx) {
  static const std::vector<PluginPtr> none;
  return ictx.plugins ? *ictx.plugins : none;
}

std::string unexpected(const std::string& what) { return fmt::format("unexpected failure: {}", what); }

// Runs the before-tool chain: plugins, then the agent's own list.
Replacement<nlohmann::json> before_tool(const InvocationContext& ictx, const LlmAgentConfig& cfg, ToolContext& tc,
                                        Tool& tool, const nlohmann::json& args) {
  // The rule of all five chains here: an error or a value ends the chain and is returned at once,
  // while an empty optional passes on to the next entry. Plugins therefore take precedence over
  // the agent's own callbacks, and unset callbacks are skipped.
  for (const auto& p : plugins_of(ictx)) {
    if (!p->before_tool) continue;
    auto r = p->before_tool(tc, tool, args);
    if (!r.ok() || r->has_value()) return r;
  }
  for (const auto& cb : cfg.before_tool_callbacks) {
    if (!cb) continue;
    auto r = cb(tc, tool, args);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<nlohmann::json>();
}

// Called when the before-tool chain or the tool failed or threw. A value turns the failure into a
// result; an error takes the place of the original one.
Replacement<nlohmann::json> on_tool_error(const InvocationContext& ictx, const LlmAgentConfig& cfg, ToolContext& tc,
                                          Tool& tool, const nlohmann::json& args, const Error& err) {
  for (const auto& p : plugins_of(ictx)) {
    if (!p->on_tool_error) continue;
    auto r = p->on_tool_error(tc, tool, args, err);
    if (!r.ok() || r->has_value()) return r;
  }
  for (const auto& cb : cfg.on_tool_error_callbacks) {
    if (!cb) continue;
    auto r = cb(tc, tool, args, err);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<nlohmann::json>();
}

// Runs for failed calls and replaced results as well. run_call passes exactly one of result and
// err as non-null.
Replacement<nlohmann::json> after_tool(const InvocationContext& ictx, const LlmAgentConfig& cfg, ToolContext& tc,
                                       Tool& tool, const nlohmann::json& args, const nlohmann::json* result,
                                       const Error* err) {
  for (const auto& p : plugins_of(ictx)) {
    if (!p->after_tool) continue;
    auto r = p->after_tool(tc, tool, args, result, err);
    if (!r.ok() || r->has_value()) return r;
  }
  for (const auto& cb : cfg.after_tool_callbacks) {
    if (!cb) continue;
    auto r = cb(tc, tool, args, result, err);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<nlohmann::json>();
}

// One tool call with its callbacks. Never throws.
CallOutcome run_call(InvocationContext& ictx, const LlmAgentConfig& cfg, const genai::LLMRequest& req,
                     const genai::FunctionCall& call) {
  CallOutcome out;
  ToolPtr tool = tool_from_request(req, call.name);
  // A name the request doesn't know still gets a tool object, so the call passes through the same
  // callbacks and yields a response like any other.
  if (!tool) tool = std::make_shared<MissingTool>(call.name);
  ToolContext tc(ictx, call.id);
  // Callbacks and tools get an empty object when the model sent no arguments.
  const nlohmann::json args = call.args.is_null() ? nlohmann::json::object() : call.args;
  std::optional<nlohmann::json> result;
  std::optional<Error> err;
  try {
    auto b = before_tool(ictx, cfg, tc, *tool, args);
    if (!b.ok()) {
      err = std::move(b).error();
    } else if (b->has_value()) {
      // A replacement from the chain means the tool itself is not run, but after_tool below still
      // sees the value.
      result = std::move(**b);
    } else {
      auto r = tool->run(tc, args);
      if (r.ok()) {
        result = std::move(*r);
      } else {
        err = std::move(r).error();
      }
    }
  } catch (const std::exception& e) {
    err = Error(unexpected(e.what()));
  } catch (...) {
    err = Error(unexpected("unknown exception"));
  }
  // A separate try block, so that a tool that threw above still reaches the error and after-tool
  // callbacks.
  try {
    if (err) {
      auto r = on_tool_error(ictx, cfg, tc, *tool, args, *err);
      if (!r.ok()) {
        err = std::move(r).error();
      } else if (r->has_value()) {
        result = std::move(**r);
        err.reset();
      }
    }
    auto a = after_tool(ictx, cfg, tc, *tool, args, result ? &*result : nullptr, err ? &*err : nullptr);
    if (!a.ok()) {
      err = std::move(a).error();
      // Error and result exclude each other; whichever the callback supplied clears the other one.
      result.reset();
    } else if (a->has_value()) {
      result = std::move(**a);
      err.reset();
    }
  } catch (const std::exception& e) {
    err = Error(unexpected(e.what()));
    result.reset();
  } catch (...) {
    err = Error(unexpected("unknown exception"));
    result.reset();
  }
  // The response is always a JSON object: a failure "x" becomes {"error": "x"}, an object passes
  // unchanged, a plain 5 becomes {"result": 5}, and null becomes {}. A failed call is thus an
  // answer the model can react to, not the end of the run.
  if (err) {
    out.response = {{"error", err->message()}};
  } else if (result && result->is_object()) {
    out.response = std::move(*result);
  } else if (result && !result->is_null()) {
    out.response = {{"result", std::move(*result)}};
  } else {
    out.response = nlohmann::json::object();
  }
  // Taken on failure too, so actions recorded before an error still count.
  out.actions = tc.actions();
  return out;
}

// Threads for tool calls, kept for reuse: starting a thread costs far more
// than waking a parked one. A call goes to an idle worker, or to a new one
// when none is idle, so calls never wait for each other (a tool may itself
// run an agent whose tool calls need workers). Workers live until the process
// ends; the destructor stops and joins them.
class WorkerCache {
 public:
  static WorkerCache& shared() {
    static WorkerCache cache;
    return cache;
  }

  ~WorkerCache() {
    {
      // The flag is set under the mutex so that a worker between testing its wait condition and
      // going to sleep cannot miss the wake-up.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs `fn` on a worker. False when no worker could be started; `fn` has
  // not run then.
  bool post(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    uint64_t id = ++next_id_;
    // A notified worker counts as idle until it wakes, and its task stays queued until then, so
    // the queue length is the number of idle workers already spoken for. With one idle worker and
    // two quick posts, the first sees 1 > 0 and wakes it; the second sees 1 > 1, which is false,
    // and starts a thread.
    bool have_idle = idle_ > tasks_.size();
    tasks_.push_back({id, std::move(fn)});
    if (have_idle) {
      cv_.notify_one();
      return true;
    }
    try {
      // The new thread blocks on mu_ until post() returns, then takes whichever task is at the
      // front, not necessarily this one.
      threads_.emplace_back([this] { loop(); });
      return true;
    } catch (const std::system_error&) {
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->id == id) {
          tasks_.erase(it);
          return false;
        }
      }
      return true;  // an existing worker took it meanwhile
    }
  }

 private:
  struct Task {
    uint64_t id;
    std::function<void()> fn;
  };

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
      --idle_;
      // Reached with an empty queue only when stop_ is set; tasks still queued at shutdown are run
      // first.
      if (tasks_.empty()) return;  // stopping
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      t.fn();
      // Destroys the captures while the lock is released, so their destructors neither hold up
      // other workers nor run under mu_.
      t.fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  // Workers inside the wait, including those notified but not yet awake; guarded by mu_.
  size_t idle_ = 0;
  // Gives each task an id by which post() can find it again when no thread could be started.
  uint64_t next_id_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Runs the calls in parallel (the first on this thread) and returns their
// outcomes in call order once all have finished.
std::vector<CallOutcome> run_calls(InvocationContext& ictx, const LlmAgentConfig& cfg, const genai::LLMRequest& req,
                                   const std::vector<const genai::FunctionCall*>& calls) {
  // One slot per call, sized up front, so threads write to separate elements and the order of
  // completion doesn't matter.
  std::vector<CallOutcome> outs(calls.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Counted before posting, because the worker may finish and decrement before post() even
      // returns.
      ++pending;
    }
    // Captures this function's locals by reference, which is why it must not return before every
    // posted call has finished. The calls share ictx, cfg and req across threads, so callbacks and
    // tools can run concurrently; each call has its own ToolContext.
    bool posted = WorkerCache::shared().post([&, i] {
      CallOutcome o = run_call(ictx, cfg, req, *calls[i]);
      std::lock_guard<std::mutex> l(mu);
      outs[i] = std::move(o);
      // Notified with the lock held: otherwise the waiter could see zero, return and destroy cv
      // before the notification.
      if (--pending == 0) cv.notify_all();
    });
    if (!posted) {
      // With no worker available the call runs here instead, slower but with the same outcome. No
      // notification is needed, as this thread is the one that waits.
      outs[i] = run_call(ictx, cfg, req, *calls[i]);
      std::lock_guard<std::mutex> l(mu);
      --pending;
    }
  }
  if (!calls.empty()) outs[0] = run_call(ictx, cfg, req, *calls[0]);
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return pending == 0; });
  return outs;
}

Replacement<genai::LLMResponse> before_model(const InvocationContext& ictx, const LlmAgentConfig& cfg,
                                             CallbackContext& cb, genai::LLMRequest& req) {
  for (const auto& p : plugins_of(ictx)) {
    if (!p->before_model) continue;
    auto r = p->before_model(cb, req);
    if (!r.ok() || r->has_value()) return r;
  }
  for (const auto& f : cfg.before_model_callbacks) {
    if (!f) continue;
    auto r = f(cb, req);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<genai::LLMResponse>();
}

// Gets either a response or an error, with the other pointer null. It runs for partial responses
// too, so a callback may be called many times in one turn.
Replacement<genai::LLMResponse> after_model(const InvocationContext& ictx, const LlmAgentConfig& cfg,
                                            CallbackContext& cb, const genai::LLMResponse* resp, const Error* err) {
  for (const auto& p : plugins_of(ictx)) {
    if (!p->after_model) continue;
    auto r = p->after_model(cb, resp, err);
    if (!r.ok() || r->has_value()) return r;
  }
  for (const auto& f : cfg.after_model_callbacks) {
    if (!f) continue;
    auto r = f(cb, resp, err);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<genai::LLMResponse>();
}

Event response_event(const InvocationContext& ictx, const std::string& author, const genai::LLMResponse& r) {
  Event e = Event::make(ictx.invocation_id, author);
  e.content = r.content;
  // Content without a role is attributed to the model.
  if (e.content && e.content->role.empty()) e.content->role = std::string(genai::kRoleModel);
  e.partial = r.partial;
  e.turn_complete = r.turn_complete;
  e.finish_reason = r.finish_reason;
  e.error_code = r.error_code;
  e.error_message = r.error_message;
  e.usage_metadata = r.usage_metadata;
  return e;
}

}  // namespace

// One turn's report from model_turn to run(), created anew for each turn. run() looks at stopped
// first, then truncation_note, transfer and done, so a hand-over takes effect even when done is
// set.
struct LlmAgent::Step {
  bool may_retry_truncated = true;  // in: a truncated answer may be asked for again
  bool stopped = false;             // the consumer stopped reading
  bool done = false;                // the agent's answer is complete
  std::string transfer;             // hand over to this agent
  std::string truncation_note;      // ask the model again with this note
};

namespace {

// What the model is told when its answer hit the output limit and it is
// asked once more.
std::string truncation_note(const std::string& detail) {
  std::string note =
      "[note from the agent runtime, not from the user] Your previous answer was cut off because it reached the "
      "output token limit";
  // The detail is the response's error message: "limit 100" gives "... output token limit (limit
  // 100). Nothing of ...".
  if (!detail.empty()) note += " (" + detail + ")";
  note +=
      ". Nothing of a tool call in it was run. Answer again, and keep each answer shorter: split large outputs "
      "(such as long file contents in a tool call) into several smaller steps.";
  return note;
}

}  // namespace

Status LlmAgent::model_turn(InvocationContext& ictx, const EmitFn& emit, Step& step) {
  // 1. The request, from a copy of the history.
  genai::LLMRequest req;
  req.model = cfg_.model->name();
  if (ictx.session) req.contents = ictx.session->history();
  if (!cfg_.instruction.empty()) {
    genai::Content sys;
    sys.parts.push_back(genai::Part::from_text(cfg_.instruction));
    req.config.system_instruction = std::move(sys);
  }
  {
    // No call exists yet, hence the empty call id.
    ToolContext tc(ictx, "");
    for (const auto& t : cfg_.tools) RUVAK_TRY(t->process_request(tc, req));
    for (const auto& ts : cfg_.toolsets) {
      auto tools = ts->tools(tc);
      if (!tools.ok()) return Error::wrap(fmt::format("toolset {}", str::quote(ts->name())), tools.error());
      for (const auto& t : *tools) {
        // A toolset may return empty entries, unlike cfg_.tools, which make_llm_agent has checked.
        // The toolset's own process_request comes last and sees the request with its tools already
        // applied.
        if (t) RUVAK_TRY(t->process_request(tc, req));
      }
      RUVAK_TRY(ts->process_request(tc, req));
    }
  }

  // 2. Before-model callbacks.
  CallbackContext cb(ictx);
  std::optional<genai::LLMResponse> final_resp;
  auto pre = before_model(ictx, cfg_, cb, req);
  if (!pre.ok()) return std::move(pre).error();
  if (pre->has_value()) {
    // A replacement here skips the model and the after-model callbacks, but goes through the same
    // final steps as a real answer, tool calls included.
    final_resp = std::move(**pre);
    final_resp->partial = false;
  } else {
    // 3. The model, with the after-model callbacks on every response.
    std::optional<Error> emit_err;
    bool stream = ictx.run_config.streaming_mode == StreamingMode::SSE;
    // The callback can only answer go on or stop, so the reason for stopping is kept in emit_err
    // or step.stopped. Both are checked before st, whose value after an early stop says nothing
    // about why it happened.
    Status st = cfg_.model->generate(ictx.ctx, req, stream, [&](const genai::LLMResponse& r) -> bool {
      auto post = after_model(ictx, cfg_, cb, &r, nullptr);
      if (!post.ok()) {
        emit_err = std::move(post).error();
        return false;
      }
      const genai::LLMResponse& use = post->has_value() ? **post : r;
      if (!use.partial) {
        // Held back rather than emitted, since the final event also needs the callbacks' actions
        // and the truncation check. A later complete response replaces an earlier one.
        final_resp = use;
        return true;
      }
      auto go = emit(response_event(ictx, name(), use));
      if (!go.ok()) {
        emit_err = std::move(go).error();
        return false;
      }
      if (!*go) {
        step.stopped = true;
        return false;
      }
      return true;
    });
    if (emit_err) return *emit_err;
    if (step.stopped) return ok_status();
    if (!st.ok()) {
      // The callbacks may turn the model's failure into an answer. Without one the error ends the
      // run, even if a complete response had already arrived.
      auto post = after_model(ictx, cfg_, cb, nullptr, &st.error());
      if (!post.ok()) return std::move(post).error();
      if (!post->has_value()) return st.error();
      final_resp = std::move(**post);
    }
    if (!final_resp) {
      // The model ended without an answer; the run cannot go on.
      if (auto e = ictx.ctx.err()) return *e;
      return Error(fmt::format("model {} returned no response", str::quote(cfg_.model->name())));
    }
  }

  // 4. The final response. An answer cut off at the output limit is asked
  // for once more with a note; only when that fails too does its error reach
  // the consumer.
  Event ev = response_event(ictx, name(), *final_resp);
  ev.partial = false;
  ev.actions = cb.actions();
  // The first cut-off in a run is shown without its error, and its tool calls are removed, because
  // they will not be run and would stay unanswered in the event. At a second cut-off this branch
  // is skipped and the error fields are kept.
  if (ev.finish_reason == genai::kFinishMaxTokens && step.may_retry_truncated) {
    step.truncation_note = truncation_note(ev.error_message);
    ev.error_code.clear();
    ev.error_message.clear();
    if (ev.content) {
      auto& parts = ev.content->parts;
      std::erase_if(parts, [](const genai::Part& p) { return p.function_call.has_value(); });
    }
  }
  // ev is moved into emit below, so pointers into its content would not survive.
  std::optional<genai::Content> calls_owner = ev.content;  // the calls point into this copy
  bool failed = !ev.error_code.empty() || !ev.error_message.empty() || !step.truncation_note.empty();
  std::string transfer = ev.actions.transfer_to_agent;
  {
    // Sent before the tools run, so the consumer sees the calls ahead of their results.
    auto go = emit(std::move(ev));
    if (!go.ok()) return std::move(go).error();
    if (!*go) {
      step.stopped = true;
      return ok_status();
    }
  }
  std::vector<const genai::FunctionCall*> calls;
  // A failed or cut-off answer runs no tools; it takes the path below as if it had no calls.
  if (calls_owner && !failed) calls = calls_owner->function_calls();
  if (calls.empty()) {
    step.done = true;
    step.transfer = transfer;
    return ok_status();
  }

  // 5. The tool calls, in parallel; their results in call order.
  std::vector<CallOutcome> outs = run_calls(ictx, cfg_, req, calls);
  Event res = Event::make(ictx.invocation_id, name());
  genai::Content c;
  c.role = std::string(genai::kRoleUser);
  for (size_t i = 0; i < calls.size(); ++i) {
    // Name and id are copied from the call so that the model can match each result to its request.
    c.parts.push_back(genai::Part::from_function_response(calls[i]->name, std::move(outs[i].response), calls[i]->id));
    res.actions.merge(outs[i].actions);
  }
  res.content = std::move(c);
  // Read before res is moved into emit. With skip_summarization the tool results stand as the
  // answer and the model is not asked again.
  bool end_turn = res.actions.skip_summarization;
  std::string tool_transfer = res.actions.transfer_to_agent;
  auto go = emit(std::move(res));
  if (!go.ok()) return std::move(go).error();
  if (!*go) {
    step.stopped = true;
    return ok_status();
  }
  // A transfer requested by a tool overrides one set by the model callbacks.
  if (!tool_transfer.empty()) transfer = tool_transfer;
  step.transfer = transfer;
  step.done = end_turn;
  return ok_status();
}

Status LlmAgent::run(InvocationContext& ictx, const EmitFn& emit) {
  // Spans the whole run and is never reset, so only one cut-off answer is retried, however many
  // turns follow.
  bool retried_truncated = false;
  for (;;) {
    if (auto e = ictx.ctx.err()) return *e;
    Step step;
    step.may_retry_truncated = !retried_truncated;
    RUVAK_TRY(model_turn(ictx, emit, step));
    if (step.stopped) return ok_status();
    if (!step.truncation_note.empty()) {
      retried_truncated = true;
      Event note = Event::make(ictx.invocation_id, std::string(kUserAuthor));
      note.content = genai::Content::user_text(step.truncation_note);
      // Emitted like any other event, so that it can be part of the history the next request is
      // built from.
      auto go = emit(std::move(note));
      if (!go.ok()) return std::move(go).error();
      if (!*go) return ok_status();
      continue;
    }
    // A transfer to the agent itself is ignored; done then decides whether the loop goes on.
    if (!step.transfer.empty() && step.transfer != name()) {
      Agent* target = root()->find(step.transfer);
      if (!target) {
        return Error(
            fmt::format("agent {}: transfer to unknown agent {}", str::quote(name()), str::quote(step.transfer)));
      }
      // The target gets a copy of the context, leaving the caller's agent field alone. Its status
      // becomes this run's status, and control does not come back to this loop.
      InvocationContext next = ictx;
      next.agent = target;
      return target->run(next, emit);
    }
    if (step.done) return ok_status();
  }
}

}  // namespace ruvak::runtime
