/*
 * Checks the note store and the session id carried in a Context. The store tests follow notes from
 * enqueue through drain or the two take calls and look at what each call leaves behind, first in
 * one thread and then with a writer and two competing readers. The last test derives contexts from
 * one another and checks which session id each of them reports.
 */
#include "internal/steer/steer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace ruvak::steer {
namespace {

using Notes = std::vector<std::string>;

TEST(Steer, EnqueueTrimsAndIgnoresBlankNotesAndEmptySessions) {
  Store s;
  s.enqueue("s1", "  \t\n ");
  s.enqueue("", "note without a session");
  EXPECT_EQ(s.pending_len("s1"), 0u);
  // The note without a session must not have made an entry under the empty key.
  EXPECT_EQ(s.pending_len(""), 0u);
  EXPECT_EQ(s.take_pending(""), Notes{});

  s.enqueue("s1", "  use the staging db \n");
  EXPECT_EQ(s.pending_len("s1"), 1u);
  EXPECT_EQ(s.take_pending("s1"), Notes{"use the staging db"});
}

TEST(Steer, DrainMovesNotesToConsumedInOrder) {
  Store s;
  s.enqueue("s1", "a");
  s.enqueue("s1", "b");
  EXPECT_EQ(s.pending_len("s1"), 2u);
  EXPECT_EQ(s.drain("s1"), (Notes{"a", "b"}));
  EXPECT_EQ(s.pending_len("s1"), 0u);
  EXPECT_EQ(s.drain("s1"), Notes{}) << "a note is drained once";
  s.enqueue("s1", "c");
  // Only the new note comes out; a and b already sit in consumed, and c joins them there.
  EXPECT_EQ(s.drain("s1"), Notes{"c"});
  EXPECT_EQ(s.take_consumed("s1"), (Notes{"a", "b", "c"}));
  EXPECT_EQ(s.take_consumed("s1"), Notes{});
  EXPECT_EQ(s.take_pending("s1"), Notes{});
}

TEST(Steer, TakesEmptyOnlyTheirOwnList) {
  Store s;
  s.enqueue("s1", "a");
  EXPECT_EQ(s.take_pending("s1"), Notes{"a"});
  EXPECT_EQ(s.take_consumed("s1"), Notes{});

  // Now both lists hold a note at once, a in consumed and b in pending, so a take that emptied the
  // wrong list would show.
  s.enqueue("s1", "a");
  s.drain("s1");
  s.enqueue("s1", "b");
  EXPECT_EQ(s.take_pending("s1"), Notes{"b"});
  EXPECT_EQ(s.take_consumed("s1"), Notes{"a"}) << "consumed notes survive take_pending";
  EXPECT_EQ(s.pending_len("s1"), 0u);

  // After both lists were emptied the session starts afresh.
  s.enqueue("s1", "c");
  EXPECT_EQ(s.drain("s1"), Notes{"c"});
  EXPECT_EQ(s.take_consumed("s1"), Notes{"c"});
}

TEST(Steer, SessionsAreSeparate) {
  Store s;
  s.enqueue("s1", "one");
  s.enqueue("s2", "two");
  s.enqueue("s2", "three");
  EXPECT_EQ(s.drain("s1"), Notes{"one"});
  EXPECT_EQ(s.pending_len("s2"), 2u);
  // Nothing of s2 was drained yet, so its two notes are pending and the drain of s1 must not have
  // touched them.
  EXPECT_EQ(s.take_consumed("s2"), Notes{});
  EXPECT_EQ(s.take_pending("s2"), (Notes{"two", "three"}));
  EXPECT_EQ(s.take_consumed("s1"), Notes{"one"});
  EXPECT_EQ(s.drain("never"), Notes{});
  EXPECT_EQ(s.pending_len("never"), 0u);
}

TEST(Steer, EveryNoteIsDeliveredExactlyOnceUnderConcurrency) {
  auto s = std::make_shared<Store>();
  constexpr int kNotes = 2000;
  std::atomic<bool> done{false};
  // Each vector is filled by one thread and read only after the joins, so neither needs a lock.
  std::vector<std::string> got_a, got_b;
  std::thread writer([&] {
    for (int i = 0; i < kNotes; i++) s->enqueue("s", std::to_string(i));
    done = true;
  });
  std::thread drainer([&] {
    // The order of the two tests matters. The writer sets done after its last enqueue, so a true
    // done followed by a zero count means that nothing can still arrive. Asked the other way
    // round, notes could come in between the two reads and be left behind.
    while (!done || s->pending_len("s") > 0) {
      for (auto& n : s->drain("s")) got_a.push_back(n);
    }
  });
  std::thread taker([&] {
    while (!done || s->pending_len("s") > 0) {
      for (auto& n : s->take_pending("s")) got_b.push_back(n);
    }
  });
  writer.join();
  drainer.join();
  taker.join();
  // A multiset keeps duplicates, so a note delivered twice would show as a count of 2. With 2000
  // entries in all and each number found once, there is no room for a lost or stray note.
  std::multiset<std::string> all(got_a.begin(), got_a.end());
  all.insert(got_b.begin(), got_b.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kNotes));
  for (int i = 0; i < kNotes; i++) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
  // What drain delivered is exactly what is consumed, in order.
  EXPECT_EQ(s->take_consumed("s"), got_a);
}

}  // namespace
}  // namespace ruvak::steer

namespace ruvak::steer {
namespace {

TEST(SteerSession, CarriedThroughDerivedContexts) {
  Context bg;
  EXPECT_EQ(steer_session_id(bg), "");
  Context turn = with_steer_session(bg, "user-session");
  EXPECT_EQ(steer_session_id(turn), "user-session");
  // Cancellable children and unrelated values keep it; a nested store wins.
  auto [child, cancel] = with_cancel(turn);
  static const ContextKey<std::string> other{"other"};
  Context deeper = child.with_value(other, std::string("x"));
  EXPECT_EQ(steer_session_id(deeper), "user-session");
  EXPECT_EQ(steer_session_id(with_steer_session(deeper, "inner")), "inner");
  // An empty id stores nothing: the outer session stays, and a context
  // without one stays without.
  EXPECT_EQ(steer_session_id(with_steer_session(deeper, "")), "user-session");
  EXPECT_EQ(steer_session_id(with_steer_session(bg, "")), "");
  cancel();
  // Storing a session made new contexts; bg itself never gained one.
  EXPECT_EQ(steer_session_id(bg), "");
}

}  // namespace
}  // namespace ruvak::steer
