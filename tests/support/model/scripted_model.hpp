// A scripted model for tests: it answers each call with the next reply of
// its script and records every request it got.
//
//   auto m = testmodel::ScriptedModel::make({
//       testmodel::Reply::calls({testmodel::call("Read", {{"path", "a.txt"}}, "c1"),
//                                testmodel::call("Read", {{"path", "b.txt"}}, "c2")}),
//       testmodel::Reply::text("done").with_usage(10, 2),
//   });
//   ... build an agent with model m and run it ...
//   EXPECT_EQ(m->calls(), 2u);
//   auto reqs = m->requests();   // what the runtime sent, in call order
//
// Reply kinds:
//   Reply::text("hi")                   final answer "hi"
//   Reply::calls({call(...), ...})      final answer holding function calls
//   Reply::of(content)                  final answer with any content
//   Reply::stream({"a", "b"})           streamed calls: partials "a", "b", then
//                                       a final "ab"; unstreamed calls: final "ab"
//   Reply::fail(err)                    the call fails with err
//   Reply::reported_error(code, msg)    a final response carrying an error code
//   Reply::hang()                       waits until the call's context ends and
//                                       fails with its error
//   Reply::compute(fn)                  fn(request) makes the answer
// Modifiers: .after(delay) waits first (cut short when the context ends),
// .with_usage(prompt, candidates), .then_fail(err) (after the streamed pieces).
//
// Replies are taken in order; when the script runs out, the fallback reply
// answers (set_fallback), else the call fails with
// "scripted model \"<name>\": no reply scripted for call <n>". A responder
// (set_responder) instead picks the reply for each call from the request,
// which suits runs whose calls arrive in no fixed order (parallel sub-agents).
//
// Safe for concurrent calls. Requests are recorded when the call arrives,
// before any delay, so a test can wait for a call (wait_for_calls) while its
// answer is still pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::testmodel {

// A function call for a scripted reply.
genai::FunctionCall call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string id = {});

struct Reply {
  std::vector<std::string> chunks;  // streamed pieces (partials of streamed calls)
  std::optional<genai::Content> content;
  std::optional<genai::UsageMetadata> usage;
  std::optional<Error> error;  // fail the call (after the pieces)
  std::string error_code, error_message;
  Duration delay{0};
  bool hang_forever = false;
  std::function<Result<genai::LLMResponse>(const genai::LLMRequest&)> fn;

  static Reply text(std::string text);
  static Reply calls(std::vector<genai::FunctionCall> calls);
  static Reply of(genai::Content content);
  static Reply stream(std::vector<std::string> chunks);
  static Reply fail(Error err);
  static Reply reported_error(std::string code, std::string message);
  static Reply hang();
  static Reply compute(std::function<Result<genai::LLMResponse>(const genai::LLMRequest&)> fn);

  Reply after(Duration d) && {
    delay = d;
    return std::move(*this);
  }
  Reply with_usage(int32_t prompt, int32_t candidates) &&;
  Reply then_fail(Error err) && {
    error = std::move(err);
    return std::move(*this);
  }
};

class ScriptedModel final : public genai::Model {
 public:
  explicit ScriptedModel(std::vector<Reply> script = {}, std::string name = "scripted-model");
  static std::shared_ptr<ScriptedModel> make(std::vector<Reply> script = {}, std::string name = "scripted-model");

  // Appends to the script.
  void push(Reply r);
  // Answers every call after the script ran out.
  void set_fallback(Reply r);
  // Picks the reply of every call (index counts from 0); the script is not used.
  void set_responder(std::function<Reply(const genai::LLMRequest& req, size_t index)> fn);

  // Requests for which `match` holds are answered with `r` outside the
  // script: they take no scripted reply and are neither counted nor recorded
  // (for work the program does in the background, such as keeping a state
  // log, that a test does not follow).
  void answer_aside(std::function<bool(const genai::LLMRequest&)> match, Reply r);

  // Whether requests are kept (default on). Off, requests() stays empty but
  // calls() still counts; for benchmarks and long runs.
  void set_recording(bool on);

  // Copies of the requests received, in arrival order.
  std::vector<genai::LLMRequest> requests() const;
  // The stream flag of each call, in arrival order.
  std::vector<bool> stream_flags() const;
  size_t calls() const;
  // Script replies not used yet.
  size_t remaining() const;
  // Waits until at least `n` calls arrived; false when `timeout` passed first.
  bool wait_for_calls(size_t n, Duration timeout) const;

  std::string name() const override { return name_; }
  Status generate(const Context& ctx, const genai::LLMRequest& req, bool stream, const genai::YieldFn& yield) override;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::optional<Reply> fallback_;
  std::function<Reply(const genai::LLMRequest&, size_t)> responder_;
  std::function<bool(const genai::LLMRequest&)> aside_match_;
  std::optional<Reply> aside_;
  bool recording_ = true;
  size_t calls_ = 0;
  std::vector<genai::LLMRequest> requests_;
  std::vector<bool> stream_flags_;
};

// Helpers for assertions on recorded requests.
// The text of the last content of role "user" that holds text ("" when none).
std::string last_user_text(const genai::LLMRequest& req);
// The text parts of the system instruction joined ("" when none).
std::string system_text(const genai::LLMRequest& req);
// The names of the declared functions, in order.
std::vector<std::string> declared_tools(const genai::LLMRequest& req);
// The function responses in the request's contents, in order.
std::vector<genai::FunctionResponse> function_responses(const genai::LLMRequest& req);

}  // namespace ruvak::testmodel
