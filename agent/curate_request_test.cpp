/*
 * Checks request_curate_session and its two lookups against a temporary directory: refused ids,
 * the mark with its note, and a note that cannot be written.
 */
#include "agent/curate_request.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"

namespace ruvak::agent {
namespace {

// The three cases cover each id empty alone and both together.
TEST(CurateRequest, MissingIdsAreRefusedAndMarkNothing) {
  auto dir = fs::make_temp_dir("curate-req");
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string_view user, session;
  } cases[] = {{"", "s1"}, {"u1", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto r = request_curate_session(*dir + "/logs", c.user, c.session, "why");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "missing user_id/session_id");
    EXPECT_FALSE(curate_session_requested_by_ids(c.user, c.session));
  }
  // No logs directory was made, so the ids are checked before the disk is touched.
  EXPECT_FALSE(fs::exists(*dir + "/logs"));
  (void)fs::remove_all(*dir);
}

// The slash in "s/1" becomes an underscore in the key, so user "ann" gives "ann_s_1" in both the
// lookup and the file name. Marks last for the whole process, so the tests use ids of their own.
TEST(CurateRequest, MarksTheSessionAndWritesTheNote) {
  auto dir = fs::make_temp_dir("curate-req");
  ASSERT_TRUE(dir.ok());
  std::string logs = *dir + "/logs";
  EXPECT_FALSE(curate_session_requested_by_ids("ann", "s/1"));
  auto r = request_curate_session(logs, "ann", "s/1", "  keep the trick ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, kCurateRequestedText);
  EXPECT_TRUE(curate_session_requested_by_ids("ann", "s/1"));
  EXPECT_TRUE(curate_session_requested("ann_s_1"));
  EXPECT_FALSE(curate_session_requested_by_ids("ann", "s2"));
  auto note = fs::read_file(logs + "/agent_curate_ann_s_1.txt");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, "  keep the trick \n");  // the reason unchanged
  EXPECT_EQ(fs::file_mode(logs + "/agent_curate_ann_s_1.txt").value_or(0) & 0777, 0644u);

  ASSERT_TRUE(request_curate_session(logs, "bob", "s3", "").ok());
  EXPECT_EQ(fs::read_file(logs + "/agent_curate_bob_s3.txt").value_or(""), "manual curation request\n");
  (void)fs::remove_all(*dir);
}

TEST(CurateRequest, AFailedNoteIsReportedAndTheMarkStays) {
  auto dir = fs::make_temp_dir("curate-req");
  ASSERT_TRUE(dir.ok());
  std::string logs = *dir + "/logs";
  // A plain file where the directory should go makes the request fail after the mark is set.
  ASSERT_TRUE(fs::write_file(logs, "a file, not a directory").ok());
  auto r = request_curate_session(logs, "carl", "s4", "why");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(curate_session_requested_by_ids("carl", "s4"));
  (void)fs::remove_all(*dir);
}

}  // namespace
}  // namespace ruvak::agent
