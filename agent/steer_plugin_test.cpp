/*
 * The tests cover the two text helpers with hand-built contents, then both callbacks against a
 * real store. For the callbacks, a harness supplies an invocation whose context and own session id
 * are chosen separately, which shows which of the two sessions is used. The order of steps within
 * a callback test matters, because notes queued or drained in one step decide what the next one
 * sees.
 */
#include "agent/steer_plugin.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::agent {
namespace {

// Each text becomes a part of its own, in the given order, so a test can spread one message over
// several parts.
genai::Content content(std::string role, std::vector<std::string> texts) {
  genai::Content c;
  c.role = std::move(role);
  for (auto& t : texts) c.parts.push_back(genai::Part::from_text(std::move(t)));
  return c;
}

TEST(InjectSteering, AppendsToTheLastUserContentOrAddsOne) {
  const std::string prefix(kSteerPrefix);
  struct Case {
    const char* name;
    std::vector<genai::Content> contents;
    std::vector<std::string> notes;
    size_t want_contents;
    std::string want_last_text;  // text of the last part of the last content
  };
  // The cases cover each path: an early return without notes, a part added to a last user content
  // (2 contents stay 2), a new content after a model one (2 become 3), and a new content in an
  // empty request (0 become 1).
  std::vector<Case> cases = {
      {"no notes leave the request alone", {content("user", {"hi"})}, {}, 1, "hi"},
      {"two notes after tool results",
       {content("model", {"x"}), content("user", {"tool result"})},
       {"a", "b"},
       2,
       prefix + "a\nb"},
      {"last content from the model",
       {content("user", {"q"}), content("model", {"answer"})},
       {"stop"},
       3,
       prefix + "stop"},
      {"empty request", {}, {"n"}, 1, prefix + "n"},
  };
  for (auto& c : cases) {
    genai::LLMRequest req;
    req.contents = c.contents;
    inject_steering(req, c.notes);
    // This has to stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(req.contents.size(), c.want_contents) << c.name;
    EXPECT_EQ(req.contents.back().role, "user") << c.name;
    EXPECT_EQ(req.contents.back().parts.back().text, c.want_last_text) << c.name;
  }
  // The cases above compare with the constant itself and would not notice a change in its wording,
  // so the full text is pinned here, with the dash spelled as its UTF-8 bytes.
  EXPECT_EQ(prefix, "[The user sent the following while you were working \xE2\x80\x94 take it into account:]\n");
}

TEST(LastAssistantText, NewestNonBlankModelText) {
  EXPECT_EQ(last_assistant_text({}), "");
  EXPECT_EQ(last_assistant_text({content("user", {"only user"})}), "");
  // The newest model content joins to three spaces-and-line-feed characters and trims to nothing,
  // the user content is skipped by role, and "older " plus "text " gives "older text " before
  // trimming.
  EXPECT_EQ(last_assistant_text(
                {content("model", {"older ", "text "}), content("user", {"u"}), content("model", {"  ", "\n"})}),
            "older text");
  EXPECT_EQ(last_assistant_text({content("model", {"first"}), content("model", {" newest "})}), "newest");
}

// Drives the before-model callbacks directly, as the runtime would.
struct Harness {
  // Passing the context and the session id separately lets a test give the steering key and the
  // invocation's own session different values.
  Harness(Context ctx, std::string session) {
    inv.ctx = std::move(ctx);
    inv.session = std::make_shared<runtime::Session>("app", "u", std::move(session), nlohmann::json::object());
  }
  runtime::InvocationContext inv;
};

TEST(SteerPlugin, DrainsTheUserSessionIntoTheRequest) {
  auto store = std::make_shared<steer::Store>();
  auto plugin = steer_plugin("steer", store);
  ASSERT_EQ(plugin->name, "steer");

  // The steering-session key wins over the invocation's own session.
  store->enqueue("user-session", "use tabs");
  Harness h(steer::with_steer_session(Context::background(), "user-session"), "own-session");
  runtime::CallbackContext cc(h.inv);
  genai::LLMRequest req;
  req.contents.push_back(genai::Content::user_text("go"));
  auto r = plugin->before_model(cc, req);
  ASSERT_TRUE(r.ok());
  // An empty optional means the plugin only changed the request and the model is still to be
  // called.
  EXPECT_FALSE(r->has_value());
  ASSERT_EQ(req.contents.size(), 1u);
  ASSERT_EQ(req.contents[0].parts.size(), 2u);
  EXPECT_EQ(req.contents[0].parts[1].text, std::string(kSteerPrefix) + "use tabs");
  EXPECT_EQ(store->pending_len("user-session"), 0u);
  // Drained notes are no longer pending, but the store still hands them out once as consumed for
  // that session.
  EXPECT_EQ(store->take_consumed("user-session"), std::vector<std::string>{"use tabs"});
  // Delivered once: the next model call of the turn gets no note.
  genai::LLMRequest later;
  later.contents.push_back(genai::Content::user_text("tool result"));
  ASSERT_TRUE(plugin->before_model(cc, later).ok());
  ASSERT_EQ(later.contents.size(), 1u);
  EXPECT_EQ(later.contents[0].parts.size(), 1u);

  // Without the key the invocation's own session is drained.
  store->enqueue("own-session", "note");
  Harness plain(Context::background(), "own-session");
  runtime::CallbackContext cc2(plain.inv);
  // The request starts empty, so the note arrives as the first part of a new user content.
  genai::LLMRequest req2;
  ASSERT_TRUE(plugin->before_model(cc2, req2).ok());
  ASSERT_EQ(req2.contents.size(), 1u);
  EXPECT_EQ(req2.contents[0].parts[0].text, std::string(kSteerPrefix) + "note");
}

TEST(SubAgentSteerYield, AnswersInTheModelsPlaceWhileANoteWaits) {
  auto store = std::make_shared<steer::Store>();
  auto yield = sub_agent_steer_yield(store);
  Harness h(steer::with_steer_session(Context::background(), "s1"), "sub-session");
  runtime::CallbackContext cc(h.inv);

  genai::LLMRequest req;
  req.contents = {content("user", {"do it"}), content("model", {"step one done"}), content("user", {"result"})};
  // No note: the model is called.
  auto r = yield(cc, req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // A note for the user's session: the sub-agent stops, keeping its text.
  store->enqueue("s1", "change of plan");
  // The same request is used again, so the waiting note is the only difference from the call
  // before.
  r = yield(cc, req);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // This refers into r, so it must not be used after r is assigned again below.
  const auto& resp = **r;
  EXPECT_TRUE(resp.turn_complete);
  ASSERT_TRUE(resp.content);
  EXPECT_EQ(resp.content->role, "model");
  EXPECT_EQ(resp.content->text(), std::string(kSteerInterruption) + std::string(kSteerSalvageHeader) + "step one done");
  EXPECT_EQ(store->pending_len("s1"), 1u) << "the note stays queued for the lead";

  // Without earlier model text only the interruption is returned.
  genai::LLMRequest fresh;
  fresh.contents = {content("user", {"do it"})};
  // The note for "s1" is still queued because the yield drained nothing, so this call is
  // interrupted without a new enqueue.
  r = yield(cc, fresh);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->content->text(), std::string(kSteerInterruption));

  // A run without the steering-session key never yields, even when its own
  // session has notes.
  store->enqueue("sub-session", "not for sub-agents");
  Harness plain(Context::background(), "sub-session");
  runtime::CallbackContext cc2(plain.inv);
  r = yield(cc2, req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace ruvak::agent
