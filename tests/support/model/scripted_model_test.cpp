/*
 * Checks the scripted model through genai::collect, which gathers partials and the final response,
 * and through generate() directly where the yielded pieces must be counted. The cases cover script
 * order and fallback, replies given aside, streaming, cancellation, and computed or reported
 * results. Most build a fresh model and depend on the order of calls, because each counted call
 * takes the next reply and raises the index. The last case tests the request helpers without a
 * model.
 */
#include "tests/support/model/scripted_model.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ruvak::testmodel {
namespace {

using namespace std::chrono_literals;

genai::LLMRequest request(std::string text) {
  genai::LLMRequest r;
  r.contents.push_back(genai::Content::user_text(std::move(text)));
  return r;
}

TEST(ScriptedModel, AnswersInScriptOrderAndRecordsRequests) {
  auto m = ScriptedModel::make(
      {Reply::text("one").with_usage(3, 1), Reply::calls({call("Read", {{"path", "a"}}, "c1")})}, "test-model");
  EXPECT_EQ(m->name(), "test-model");
  auto a = genai::collect(*m, Context(), request("q1"), false);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->final_response);
  EXPECT_EQ(a->final_response->content->text(), "one");
  EXPECT_TRUE(a->final_response->turn_complete);
  // The total is the sum of the two counts given to with_usage, 3 + 1.
  EXPECT_EQ(a->final_response->usage_metadata->total_token_count, 4);
  auto b = genai::collect(*m, Context(), request("q2"), true);
  ASSERT_TRUE(b.ok());
  auto calls = b->final_response->content->function_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->id, "c1");
  EXPECT_EQ(calls[0]->args["path"], "a");
  EXPECT_EQ(m->calls(), 2u);
  auto reqs = m->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(last_user_text(reqs[1]), "q2");
  EXPECT_EQ(m->stream_flags(), (std::vector<bool>{false, true}));

  // The script held two replies, so this third call finds none. It fails but still counts, which
  // is why the message says call 3.
  auto c = genai::collect(*m, Context(), request("q3"), false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "scripted model \"test-model\": no reply scripted for call 3");
  m->set_fallback(Reply::text("again"));
  EXPECT_EQ(genai::collect(*m, Context(), request("q4"), false)->final_response->content->text(), "again");
  // Asked twice to show that the fallback is not used up, unlike a script entry.
  EXPECT_EQ(genai::collect(*m, Context(), request("q5"), false)->final_response->content->text(), "again");
}

TEST(ScriptedModel, AnswersMatchingRequestsAsideFromTheScript) {
  auto m = ScriptedModel::make({Reply::text("one"), Reply::text("two")});
  // The matcher looks only at the request's text, so the two "background" calls below can fall
  // between scripted ones without shifting them.
  m->answer_aside([](const genai::LLMRequest& req) { return last_user_text(req) == "background"; },
                  Reply::text("aside"));
  auto text = [&](std::string q) {
    return genai::collect(*m, Context(), request(std::move(q)), false)->final_response->content->text();
  };
  EXPECT_EQ(text("q1"), "one");
  EXPECT_EQ(text("background"), "aside");
  EXPECT_EQ(text("background"), "aside");
  EXPECT_EQ(text("q2"), "two");
  // Four requests were made, but the two answered aside are neither counted nor recorded, so "q2"
  // is the second record.
  EXPECT_EQ(m->calls(), 2u);
  auto reqs = m->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(last_user_text(reqs[1]), "q2");
}

TEST(ScriptedModel, StreamsPiecesOnlyWhenAskedAndCanFailAfterThem) {
  // The same stream is scripted twice, once for a streamed call and once for an unstreamed one, as
  // each call consumes its entry.
  auto m = ScriptedModel::make(
      {Reply::stream({"a", "b"}), Reply::stream({"a", "b"}), Reply::stream({"x"}).then_fail(Error("stream broke"))});
  auto streamed = genai::collect(*m, Context(), request("q"), true);
  ASSERT_TRUE(streamed.ok());
  ASSERT_EQ(streamed->partials.size(), 2u);
  EXPECT_TRUE(streamed->partials[0].partial);
  EXPECT_EQ(streamed->partials[1].content->text(), "b");
  EXPECT_EQ(streamed->final_response->content->text(), "ab");
  auto whole = genai::collect(*m, Context(), request("q"), false);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->partials.empty());
  EXPECT_EQ(whole->final_response->content->text(), "ab");
  int pieces = 0;
  Status st = m->generate(Context(), request("q"), true, [&](const genai::LLMResponse& r) {
    // A partial adds 1 and a final response would add 100, so the expected sum of 1 proves that
    // one piece arrived and no final answer came after it.
    pieces += r.partial ? 1 : 100;
    return true;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "stream broke");
  EXPECT_EQ(pieces, 1);
}

TEST(ScriptedModel, DelaysAndHangsEndWithTheContext) {
  // The delay is far longer than the test should take, so the second round passes quickly only if
  // cancelling cuts the wait short.
  auto m = ScriptedModel::make({Reply::hang(), Reply::text("late").after(60s)});
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = with_cancel(Context());
    std::thread t([&, cancel = cancel] {
      // The call count runs on across rounds, so round 0 waits for one call and round 1 for two.
      // Calls are counted before the hang or delay begins, which lets this thread cancel while the
      // answer is pending.
      EXPECT_TRUE(m->wait_for_calls(i + 1, 10s));
      cancel();
    });
    auto r = genai::collect(*m, ctx, request("q"), false);
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread terminates the program.
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  }
}

TEST(ScriptedModel, ComputedRepliesResponderAndReportedErrors) {
  auto m = ScriptedModel::make({Reply::compute([](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
                                  genai::LLMResponse r;
                                  r.content = genai::Content::model_text("echo " + last_user_text(req));
                                  return r;
                                }),
                                Reply::reported_error("503", "unavailable")});
  EXPECT_EQ(genai::collect(*m, Context(), request("hi"), false)->final_response->content->text(), "echo hi");
  auto rep = genai::collect(*m, Context(), request("hi"), false);
  // A reported error is not a failed call: the result is ok and the code sits in the final
  // response.
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->final_response->error_code, "503");
  EXPECT_EQ(rep->final_response->error_message, "unavailable");

  m->set_responder([](const genai::LLMRequest& req, size_t index) {
    return Reply::text(last_user_text(req) + "#" + std::to_string(index));
  });
  m->set_recording(false);
  // Two scripted calls came before, so the responder gets index 2 and builds "x#2".
  EXPECT_EQ(genai::collect(*m, Context(), request("x"), false)->final_response->content->text(), "x#2");
  EXPECT_EQ(m->calls(), 3u);
  // Recording was switched off before the third call, so the two earlier requests stay and only
  // the call count grows.
  EXPECT_EQ(m->requests().size(), 2u);
}

TEST(RequestHelpers, ReadSystemTextDeclarationsAndResults) {
  genai::LLMRequest r;
  r.config.system_instruction = genai::Content{"", {genai::Part::from_text("a"), genai::Part::from_text("b")}};
  genai::FunctionDeclaration d;
  d.name = "Read";
  r.config.tools.push_back(genai::Tool{{d}});
  r.contents.push_back(genai::Content::user_text("q"));
  // This content has the user role but no text, so last_user_text() has to step back past it to
  // find "q".
  genai::Content res;
  res.role = "user";
  res.parts.push_back(genai::Part::from_function_response("Read", {{"output", "x"}}, "c1"));
  r.contents.push_back(res);
  EXPECT_EQ(system_text(r), "ab");
  EXPECT_EQ(declared_tools(r), std::vector<std::string>{"Read"});
  ASSERT_EQ(function_responses(r).size(), 1u);
  EXPECT_EQ(function_responses(r)[0].id, "c1");
  EXPECT_EQ(last_user_text(r), "q");
}

}  // namespace
}  // namespace ruvak::testmodel
