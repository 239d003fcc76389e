/*
 * Plays prepared replies back through the model interface. The Reply factories only fill in
 * fields, and generate() interprets them: it picks a reply while holding the mutex, then releases
 * it before waiting, computing or yielding. The script, counters and recorded requests share that
 * mutex, so a test can push replies or read the records while a call is pending. Each counted call
 * wakes wait_for_calls() before its answer is produced.
 */
#include "tests/support/model/scripted_model.hpp"

#include "base/strings.hpp"

namespace ruvak::testmodel {

genai::FunctionCall call(std::string name, nlohmann::json args, std::string id) {
  genai::FunctionCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

Reply Reply::text(std::string text) {
  Reply r;
  r.content = genai::Content::model_text(std::move(text));
  return r;
}

Reply Reply::calls(std::vector<genai::FunctionCall> calls) {
  genai::Content c;
  c.role = std::string(genai::kRoleModel);
  for (auto& fc : calls) {
    genai::Part p;
    p.function_call = std::move(fc);
    c.parts.push_back(std::move(p));
  }
  return of(std::move(c));
}

// A content without a role becomes the model's, while a role already set is kept.
Reply Reply::of(genai::Content content) {
  Reply r;
  if (content.role.empty()) content.role = std::string(genai::kRoleModel);
  r.content = std::move(content);
  return r;
}

// The pieces are joined before they are moved into the reply, since the final answer needs the
// whole text: {"a", "b"} gives content "ab" and keeps both chunks for streamed calls.
Reply Reply::stream(std::vector<std::string> chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  Reply r = text(std::move(all));
  r.chunks = std::move(chunks);
  return r;
}

Reply Reply::fail(Error err) {
  Reply r;
  r.error = std::move(err);
  return r;
}

Reply Reply::reported_error(std::string code, std::string message) {
  Reply r;
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.hang_forever = true;
  return r;
}

Reply Reply::compute(std::function<Result<genai::LLMResponse>(const genai::LLMRequest&)> fn) {
  Reply r;
  r.fn = std::move(fn);
  return r;
}

// Callable only on an rvalue, so it chains onto a factory's result. The total is derived: 3 prompt
// and 1 candidate tokens give 4.
Reply Reply::with_usage(int32_t prompt, int32_t candidates) && {
  genai::UsageMetadata u;
  u.prompt_token_count = prompt;
  u.candidates_token_count = candidates;
  u.total_token_count = prompt + candidates;
  usage = u;
  return std::move(*this);
}

// The elements are moved one by one, because the script arrives as a vector but is kept as a deque
// that gives up replies from the front.
ScriptedModel::ScriptedModel(std::vector<Reply> script, std::string name)
    : name_(std::move(name)), script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())) {}

std::shared_ptr<ScriptedModel> ScriptedModel::make(std::vector<Reply> script, std::string name) {
  return std::make_shared<ScriptedModel>(std::move(script), std::move(name));
}

void ScriptedModel::push(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  script_.push_back(std::move(r));
}

void ScriptedModel::set_fallback(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  fallback_ = std::move(r);
}

void ScriptedModel::set_responder(std::function<Reply(const genai::LLMRequest&, size_t)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  responder_ = std::move(fn);
}

void ScriptedModel::set_recording(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  recording_ = on;
}

std::vector<genai::LLMRequest> ScriptedModel::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<bool> ScriptedModel::stream_flags() const {
  std::lock_guard<std::mutex> l(mu_);
  return stream_flags_;
}

size_t ScriptedModel::calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

size_t ScriptedModel::remaining() const {
  std::lock_guard<std::mutex> l(mu_);
  return script_.size();
}

bool ScriptedModel::wait_for_calls(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return calls_ >= n; });
}

// Matcher and reply are set under one lock, so generate() can dereference aside_ whenever a
// matcher is present. The matcher runs with the mutex held and must not call back into this model,
// or it would deadlock.
void ScriptedModel::answer_aside(std::function<bool(const genai::LLMRequest&)> match, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  aside_match_ = std::move(match);
  aside_ = std::move(r);
}

Status ScriptedModel::generate(const Context& ctx, const genai::LLMRequest& req, bool stream,
                               const genai::YieldFn& yield) {
  Reply reply;
  std::function<Reply(const genai::LLMRequest&, size_t)> responder;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (aside_match_ && aside_match_(req)) {
      // Copied, not moved, because the same reply serves each matching request. This branch leaves
      // calls_ and the records untouched.
      reply = *aside_;
    } else {
      // The index handed to a responder starts at 0, while the message below adds 1: the third
      // call has index 2 and is reported as call 3. A call that finds no reply has still been
      // counted.
      index = calls_++;
      if (recording_) {
        requests_.push_back(req);
        stream_flags_.push_back(stream);
      }
      cv_.notify_all();
      if (responder_) {
        // Only copied here and run after the lock is released, so a responder may itself use this
        // model's accessors. While one is set, the script keeps its replies.
        responder = responder_;
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if (fallback_) {
        reply = *fallback_;
      } else {
        return Error(fmt::format("scripted model {}: no reply scripted for call {}", str::quote(name_), index + 1));
      }
    }
  }
  if (responder) reply = responder(req, index);

  if (reply.hang_forever) {
    ctx.wait();
    return ctx.err().value_or(Error("scripted model: hang ended without cancellation"));
  }
  if (reply.delay > Duration::zero() && !ctx.sleep_for(reply.delay)) return *ctx.err();
  // Checked even without a delay, so a context that has already ended fails the call before
  // anything is yielded. The scripted reply has been used up by then.
  if (auto e = ctx.err()) return *e;

  // A computed reply is complete in itself: chunks, usage and error set on the same Reply are not
  // looked at.
  if (reply.fn) {
    auto r = reply.fn(req);
    if (!r.ok()) return std::move(r).error();
    yield(*r);
    return ok_status();
  }
  if (stream) {
    for (const auto& piece : reply.chunks) {
      if (auto e = ctx.err()) return *e;
      genai::LLMResponse p;
      p.content = genai::Content::model_text(piece);
      p.partial = true;
      // A consumer that returns false ends the call with success, and neither the final response
      // nor a scripted error follows.
      if (!yield(p)) return ok_status();
    }
  }
  // Comes after the pieces, so a stream can break partway: the partials have been delivered, but
  // no final response is.
  if (reply.error) return *reply.error;
  genai::LLMResponse final_resp;
  final_resp.content = reply.content;
  final_resp.usage_metadata = reply.usage;
  final_resp.turn_complete = true;
  final_resp.error_code = reply.error_code;
  final_resp.error_message = reply.error_message;
  // A reply that reports an error code or message gets no finish reason, yet generate() still
  // returns success, since the error travels inside the response.
  if (reply.error_code.empty() && reply.error_message.empty())
    final_resp.finish_reason = std::string(genai::kFinishStop);
  yield(final_resp);
  return ok_status();
}

// Searches from the end and passes over user contents without text, such as one that holds only a
// function response.
std::string last_user_text(const genai::LLMRequest& req) {
  for (auto it = req.contents.rbegin(); it != req.contents.rend(); ++it) {
    if (it->role != genai::kRoleUser) continue;
    std::string t = it->text();
    if (!t.empty()) return t;
  }
  return "";
}

std::string system_text(const genai::LLMRequest& req) {
  if (!req.config.system_instruction) return "";
  return req.config.system_instruction->text();
}

std::vector<std::string> declared_tools(const genai::LLMRequest& req) {
  std::vector<std::string> out;
  for (const auto* d : req.function_declarations()) out.push_back(d->name);
  return out;
}

std::vector<genai::FunctionResponse> function_responses(const genai::LLMRequest& req) {
  std::vector<genai::FunctionResponse> out;
  for (const auto& c : req.contents) {
    for (const auto& p : c.parts) {
      if (p.function_response) out.push_back(*p.function_response);
    }
  }
  return out;
}

}  // namespace ruvak::testmodel
