/*
 * Checks the plan store against real files in a temporary directory made for each test, both by
 * direct calls with a path and through its tools. Besides the returned text, the tests compare the
 * bytes left on disk, since a refused or failed call must leave the file unchanged. The last test
 * also switches the working directory of the whole process and has to put it back.
 */
#include "internal/todo/todo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::todo {
namespace {

using nlohmann::json;

class TodoPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("todo-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    path_ = dir_ + "/plan.json";
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string dir_, path_;
  // The tests pass `s_` a path on each call, so its default path and empty path function play no
  // part.
  Store s_{".agent_todo.json", nullptr};
};

TEST_F(TodoPlan, WriteReadUpdate) {
  EXPECT_EQ(*s_.read_at(path_), "(no plan)");
  EXPECT_FALSE(fs::exists(path_)) << "reading creates no file";
  EXPECT_EQ(*s_.write_at(path_, {"plan <it>", "do it", "check it"}),
            "Plan written:\n  [0] plan <it>\n  [1] do it\n  [2] check it\n");
  EXPECT_EQ(*fs::read_file(path_),
            "[\n  {\n    \"id\": 0,\n    \"task\": \"plan \\u003cit\\u003e\",\n    \"status\": \"pending\"\n  },\n"
            "  {\n    \"id\": 1,\n    \"task\": \"do it\",\n    \"status\": \"pending\"\n  },\n"
            "  {\n    \"id\": 2,\n    \"task\": \"check it\",\n    \"status\": \"pending\"\n  }\n]");
  EXPECT_EQ(*s_.update_at(path_, 1, "in_progress"), "Task 1 marked in_progress");
  // A status outside the usual four is stored as given. At 17 characters it also overruns the
  // 12-column padding, which the next read shows uncut.
  EXPECT_EQ(*s_.update_at(path_, 2, "blocked-on-review"), "Task 2 marked blocked-on-review");
  EXPECT_EQ(*s_.read_at(path_),
            "  [0] [pending     ] plan <it>\n  [1] [in_progress ] do it\n  [2] [blocked-on-review] check it\n");
  // A new plan replaces the old one whole.
  EXPECT_EQ(*s_.write_at(path_, {}), "Plan written:\n");
  // The file held three steps a moment ago, so this also shows that the old bytes were cut off,
  // not just overwritten at the front.
  EXPECT_EQ(*fs::read_file(path_), "[]");
  EXPECT_EQ(*s_.read_at(path_), "(no plan)");
}

TEST_F(TodoPlan, OutOfRangeChangesNothing) {
  EXPECT_EQ(*s_.update_at(path_, 0, "done"), "Error: index 0 out of range") << "a missing plan has no index";
  ASSERT_TRUE(s_.write_at(path_, {"a", "b", "c"}).ok());
  const std::string before = *fs::read_file(path_);
  // 3 is one past the last step and -1 lies below the first. 1 << 40 has only zeros in its low 32
  // bits, so an index narrowed to 32 bits would wrongly hit step 0.
  for (int64_t i : {int64_t{3}, int64_t{-1}, int64_t{1} << 40})
    EXPECT_EQ(*s_.update_at(path_, i, "done"), fmt::format("Error: index {} out of range", i));
  EXPECT_EQ(*fs::read_file(path_), before);
}

TEST_F(TodoPlan, BrokenFileFailsUntilRewritten) {
  ASSERT_TRUE(fs::write_file(path_, "{oops").ok());
  // Reading and updating both parse the file first and fail there, so neither touches it; writing
  // never loads the old plan, which is why it recovers.
  EXPECT_FALSE(s_.read_at(path_).ok());
  EXPECT_FALSE(s_.update_at(path_, 0, "done").ok());
  EXPECT_EQ(*fs::read_file(path_), "{oops");
  EXPECT_TRUE(s_.write_at(path_, {"fresh"}).ok());
  EXPECT_EQ(*s_.read_at(path_), "  [0] [pending     ] fresh\n");
}

TEST_F(TodoPlan, ToolsPickTheSessionFile) {
  Store s(dir_ + "/default.json", [&](std::string_view user, std::string_view session) {
    return dir_ + "/agent_todo_" + std::string(user) + "_" + std::string(session) + ".json";
  });
  auto tools = s.tools();
  ASSERT_TRUE(tools.ok());
  std::vector<std::string> names;
  for (auto& t : *tools) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"todo_write", "todo_read", "todo_update"}));

  // `none` keeps no session, which sends its calls to the store's default path.
  runtime::InvocationContext s1, s2, none;
  s1.session = std::make_shared<runtime::Session>("app", "u", "one", json::object());
  s2.session = std::make_shared<runtime::Session>("app", "u", "two", json::object());
  runtime::ToolContext t1(s1, ""), t2(s2, ""), t0(none, "");
  // The inner {"a"} becomes a JSON array of one string, as a single value cannot form a key and
  // value pair.
  EXPECT_EQ((*(*tools)[0]->run(t1, json{{"tasks", {"a"}}}))["result"], "Plan written:\n  [0] a\n");
  EXPECT_EQ((*(*tools)[1]->run(t2, json::object()))["plan"], "(no plan)") << "another session has its own plan";
  EXPECT_EQ((*(*tools)[2]->run(t1, json{{"index", 0}, {"status", "done"}}))["result"], "Task 0 marked done");
  EXPECT_TRUE(fs::exists(dir_ + "/agent_todo_u_one.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/agent_todo_u_two.json"));
  // Even an empty plan is written out as a file, so the file's existence tells which path was
  // picked.
  ASSERT_TRUE((*tools)[0]->run(t0, json{{"tasks", json::array()}}).ok());
  EXPECT_TRUE(fs::exists(dir_ + "/default.json")) << "no user and no session: the default file";

  // Failures reach the model as text.
  Store broken(dir_ + "/no/such/dir.json", nullptr);
  auto bt = broken.tools();
  // The parent directory does not exist, so the save fails, yet the run itself is ok and carries
  // the failure in `result`.
  auto r = (*bt)[0]->run(t0, json{{"tasks", {"x"}}});
  ASSERT_TRUE(r.ok());
  // Searching backward from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ((*r)["result"].get<std::string>().rfind("Error: ", 0), 0u);
}

// A call without a session writes the plan file of the working directory:
// where that file is a hard link to a file elsewhere (a cloned repository's
// entry for a file of the user's), the plan is not written through it and
// the other file keeps its bytes; a file of its own is written in place.
TEST_F(TodoPlan, APlanFileOfTheProjectWithAnotherNameIsNotWrittenThrough) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/repo/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/user").ok());
  const std::string secret = dir_ + "/user/notes.txt", plan = dir_ + "/repo/.agent_todo.json";
  struct Case {
    const char* what;
    bool hard_link;  // the plan file another name of `secret`
    bool written;
  } cases[] = {
      {"a hard link to the user's file", true, false},
      {"a file of its own", false, true},
  };
  const auto old = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::write_file(secret, "KEEP ME\n").ok());
    (void)fs::remove_all(plan);
    if (c.hard_link) {
      // link() fails when the new name already exists, hence the removal of the plan before each
      // case.
      ASSERT_EQ(::link(secret.c_str(), plan.c_str()), 0);
    } else {
      // The file exists before the write, so this case covers rewriting an existing file, not only
      // creating one.
      ASSERT_TRUE(fs::write_file(plan, "[]").ok());
    }
    // The relative path below is resolved against this directory. It is restored right after the
    // call, before any assertion can leave the test early and strand later tests here.
    std::filesystem::current_path(dir_ + "/repo");
    auto r = s_.write_at(".agent_todo.json", {"step"});
    std::filesystem::current_path(old);
    EXPECT_EQ(*fs::read_file(secret), "KEEP ME\n") << "the user's file changed";
    if (c.written) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Read by its absolute path, since the working directory is already back to the old one.
      EXPECT_EQ(*s_.read_at(plan), "  [0] [pending     ] step\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("has other names (hard links)"), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace ruvak::todo
