/*
 * Tests the task graph through its file, its operations and its tools. Most tests use a fixture
 * that gives each of them a new directory and one graph file, so what a call stored can be read
 * back as text or by another operation. The first tests cover format, claim order, dependencies
 * and broken input; later ones share the file between processes and go through the tool interface.
 * The last two interrupt or starve the rewrite and check that the old or the new graph survives
 * whole.
 */
#include "internal/tasks/tasks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/llm/convert.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/killed_at.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::tasks {
namespace {

using nlohmann::json;

// Every operation on g_ is handed path_ or another explicit path, so the default path given to its
// constructor is not used by the tests.
class TaskGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("tasks-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    path_ = dir_ + "/graph.json";
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // Reports a failure and returns an empty id, so the calling test goes on. The streamed message
  // is evaluated only when the expectation fails, so error() is not asked of a good result.
  std::string create(const std::string& desc, std::optional<std::vector<std::string>> deps = std::nullopt,
                     const std::string& prio = "") {
    auto id = g_.create_at(path_, desc, std::move(deps), prio);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // Answers with the description because ids are random and a test cannot know them beforehand. An
  // error also gives "(none)", but the expectation has failed by then.
  std::string claim(const std::string& agent = "a") {
    auto t = g_.claim_next_at(path_, agent);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() && *t ? (*t)->description : "(none)";
  }

  std::string dir_, path_;
  Graph g_{".agent_tasks.json", nullptr};
};

TEST_F(TaskGraph, MissingFileIsEmptyAndStaysMissing) {
  EXPECT_EQ(*g_.list_at(path_), "(no tasks)");
  EXPECT_EQ(claim(), "(none)");
  EXPECT_EQ(*g_.update_at(path_, "abc", "done", ""), "Error: unknown task abc");
  // None of the three calls above passes create to with_graph, so the missing file must not have
  // been made.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(TaskGraph, FileFormatAndListing) {
  std::string a = create("fix <the> & bug", std::vector<std::string>{}, "");
  std::string b = create("write tests", std::nullopt, "high");
  // rnd::hex(4) yields two hex digits for each of its 4 bytes, 8 in all.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second task wins although the first is older, because high ranks before medium.
  ASSERT_EQ(claim("agent-7"), "write tests");
  ASSERT_TRUE(g_.update_at(path_, b, "done", "all green").ok());

  std::string want = "[\n  {\n    \"id\": \"" + a +
                     "\",\n    \"description\": \"fix \\u003cthe\\u003e \\u0026 bug\",\n"
                     "    \"status\": \"pending\",\n    \"priority\": \"medium\",\n    \"depends_on\": []\n  },\n"
                     "  {\n    \"id\": \"" +
                     b +
                     "\",\n    \"description\": \"write tests\",\n    \"status\": \"done\",\n"
                     "    \"priority\": \"high\",\n    \"depends_on\": null,\n    \"claimed_by\": \"agent-7\",\n"
                     "    \"result\": \"all green\"\n  }\n]";
  EXPECT_EQ(*fs::read_file(path_), want);
  // The listing shows the description unescaped again. "medium" is padded to 7 characters and
  // "pending" to 12.
  EXPECT_EQ(*g_.list_at(path_), "  [" + a + "] [medium ] [pending     ] fix <the> & bug\n  [" + b +
                                    "] [high   ] [done        ] write tests\n");
  // The mask drops the file type bits. The value holds under a umask such as 022, which takes
  // nothing away from 0644.
  EXPECT_EQ(fs::file_mode(path_).value_or(0) & 0777, 0644u);
}

// In creation order the ranks are 2, 2, 1, 0, 0. Each claim takes the lowest rank left and, on a
// tie, the older task, so "low first" comes out before "urgent".
TEST_F(TaskGraph, ClaimOrderFollowsPriorityThenCreation) {
  create("low first", std::nullopt, "low");
  create("urgent", std::nullopt, "urgent");  // unknown priorities rank with low
  create("medium", std::nullopt, "");
  create("high one", std::nullopt, "high");
  create("high two", std::nullopt, "high");
  EXPECT_EQ(claim(), "high one");
  EXPECT_EQ(claim(), "high two");
  EXPECT_EQ(claim(), "medium");
  EXPECT_EQ(claim(), "low first");
  EXPECT_EQ(claim(), "urgent");
  EXPECT_EQ(claim(), "(none)");
  EXPECT_NE(fs::read_file(path_)->find("\"priority\": \"urgent\""), std::string::npos);
}

TEST_F(TaskGraph, DependenciesGateClaims) {
  std::string a = create("a");
  std::string f = create("fails");
  create("after a", std::vector<std::string>{a}, "high");
  create("after failed", std::vector<std::string>{f}, "high");
  create("after unknown", std::vector<std::string>{"ffffffff"}, "high");
  EXPECT_EQ(claim(), "a");
  EXPECT_EQ(claim(), "fails");
  EXPECT_EQ(claim(), "(none)") << "in-progress dependencies keep their dependents waiting";
  ASSERT_EQ(*g_.update_at(path_, f, "failed", ""), "task " + f + " → failed");
  // A failed dependency is finished but not done, so its dependent stays blocked.
  EXPECT_EQ(claim(), "(none)");
  ASSERT_TRUE(g_.update_at(path_, a, "done", "").ok());
  EXPECT_EQ(claim(), "after a");
  // Two tasks are still pending here, one waiting for the failed task and one for an id that does
  // not exist.
  EXPECT_EQ(claim(), "(none)");
  // A task set back to pending can be claimed again.
  ASSERT_TRUE(g_.update_at(path_, f, "pending", "").ok());
  EXPECT_EQ(claim(), "fails");
}

TEST_F(TaskGraph, UpdateKeepsResultWhenGivenNone) {
  std::string a = create("a");
  ASSERT_TRUE(g_.update_at(path_, a, "in_progress", "half").ok());
  ASSERT_TRUE(g_.update_at(path_, a, "", "").ok());  // any status, the empty one too
  auto text = *fs::read_file(path_);
  EXPECT_NE(text.find("\"status\": \"\""), std::string::npos);
  EXPECT_NE(text.find("\"result\": \"half\""), std::string::npos);
}

TEST_F(TaskGraph, BrokenFileFailsEveryOperationAndStaysUntouched) {
  // The three texts fail at different stages: the first does not parse, the second is an object
  // where an array is expected, and the third is an array whose task has a number for its id.
  for (const std::string bad : {"{not json", "{\"id\":\"x\"}", "[{\"id\": 5}]"}) {
    ASSERT_TRUE(fs::write_file(path_, bad).ok());
    EXPECT_FALSE(g_.list_at(path_).ok()) << bad;
    EXPECT_FALSE(g_.claim_next_at(path_, "a").ok()) << bad;
    // create_at is the call that could do harm here: if it took the broken file for an empty
    // graph, it would overwrite it with a single task.
    EXPECT_FALSE(g_.create_at(path_, "x", std::nullopt, "").ok()) << bad;
    EXPECT_FALSE(g_.update_at(path_, "x", "done", "").ok()) << bad;
    EXPECT_EQ(*fs::read_file(path_), bad);
  }
}

TEST(CoerceDependsOn, Forms) {
  using V = std::optional<std::vector<std::string>>;
  // Strings are split at blanks, tabs, newlines and commas, and empty pieces are dropped, so
  // "c3,," ends in c3 alone. A string of separators gives nullopt but [] gives an empty list; both
  // leave a task ready, yet the file shows null for one and [] for the other.
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"\"a1, b2\"", V({"a1", "b2"})},
      {"\"a1\\tb2\\n c3,,\"", V({"a1", "b2", "c3"})},
      {"\"  , \"", std::nullopt},
      {"[]", V(std::vector<std::string>{})},
      {"[\" x \", null, \"\", 12, true]", V({"x", "12", "true"})},
      {"[null]", V(std::vector<std::string>{})},
      {"12", std::nullopt},
      {"false", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_depends_on(c.in), c.want) << c.in;
}

// Several processes working on one graph lose no task and claim none twice.
TEST_F(TaskGraph, ProcessesShareOneFileWithoutLostUpdates) {
  constexpr int kProcs = 6, kEach = 20;
  // Runs `body` in kProcs child processes at once; the sum of their exit
  // statuses (-1000 for a child that did not exit normally).
  auto run_children = [&](auto body) {
    // All children are started before the first is waited for, so that they compete for the file.
    // An exit status carries only 8 bits, so a body must return 0 to 255; even a child that
    // claimed all 120 tasks stays below that.
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t pid = fork();
      // _exit ends the child without unwinding into the test framework, so TearDown and the exit
      // handlers run in the parent alone and the directory stays while other children use it.
      if (pid == 0) _exit(body(p));
      EXPECT_GT(pid, 0);
      if (pid > 0) pids.push_back(pid);
    }
    int total = 0;
    for (pid_t pid : pids) {
      int st = 0;
      if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
        total -= 1000;
        continue;
      }
      total += WEXITSTATUS(st);
    }
    return total;
  };
  int created = run_children([&](int p) {
    // After fork each child has its own memory and its own mutexes, so only the file lock keeps
    // the processes apart.
    Graph g(".agent_tasks.json", nullptr);
    int n = 0;
    for (int i = 0; i < kEach; ++i) n += g.create_at(path_, "p" + std::to_string(p), std::nullopt, "").ok();
    return n;
  });
  EXPECT_EQ(created, kProcs * kEach);
  auto listed = *g_.list_at(path_);
  // The listing has one line for each task, so a create lost to another process's rewrite would
  // lower the count below 6 * 20 = 120.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), kProcs * kEach);

  // Each child exits with the number of tasks it claimed (a failed claim
  // counts 100, which the total would show).
  int claimed = run_children([&](int p) {
    Graph g(".agent_tasks.json", nullptr);
    int n = 0;
    for (;;) {
      auto t = g.claim_next_at(path_, "proc" + std::to_string(p));
      if (!t.ok()) return 100;
      // All tasks were made without dependencies, so an empty answer means that none is pending
      // and the child can stop.
      if (!*t) return n;
      ++n;
    }
  });
  // A task claimed by two children would push the sum above 120, and one left out would lower it.
  EXPECT_EQ(claimed, kProcs * kEach) << "each task claimed exactly once";
  auto arr = json::parse(*fs::read_file(path_));
  for (const auto& t : arr) EXPECT_EQ(t["status"], "in_progress");
}

TEST_F(TaskGraph, ToolsUseTheSessionFileAndAnswerInText) {
  std::vector<std::pair<std::string, std::string>> asked;
  // Records whom each call asks for, which shows that the file is chosen from the context at run
  // time and not when the tools are made.
  Graph g(dir_ + "/default.json", [&](std::string_view user, std::string_view session) {
    asked.emplace_back(std::string(user), std::string(session));
    return dir_ + "/agent_tasks_" + std::string(user) + "_" + std::string(session) + ".json";
  });
  auto tools = g.tools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 4u);
  std::vector<std::string> names;
  for (auto& t : *tools) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"TaskCreate", "task_list", "task_next", "TaskUpdate"}));

  runtime::InvocationContext inv;
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", json::object());
  runtime::ToolContext tc(inv, "c1");
  // The string is split into the ids x and y. Neither exists, which is why task_next finds nothing
  // to claim below.
  auto made = (*tools)[0]->run(tc, json{{"description", "d"}, {"depends_on", "x y"}});
  ASSERT_TRUE(made.ok());
  std::string id = (*made)["id"];
  EXPECT_EQ(asked.back(), (std::pair<std::string, std::string>{"u", "s"}));
  auto next = (*tools)[2]->run(tc, json{{"agent_id", "me"}});
  EXPECT_EQ((*next)["task"], "(none)") << "its dependencies are unknown ids";
  auto upd = (*tools)[3]->run(tc, json{{"id", "nope"}, {"status", "done"}});
  EXPECT_EQ((*upd)["result"], "Error: unknown task nope");
  auto listed = (*tools)[1]->run(tc, json::object());
  EXPECT_NE((*listed)["tasks"].get<std::string>().find("[" + id + "]"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ + "/agent_tasks_u_s.json"));

  // A file that cannot be written reaches the model as text, not a tool error.
  Graph broken(dir_ + "/missing-dir/x.json", nullptr);
  auto bt = broken.tools();
  runtime::InvocationContext none;
  runtime::ToolContext tc2(none, "");
  auto r = (*bt)[0]->run(tc2, json{{"description", "d"}});
  ASSERT_TRUE(r.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ((*r)["id"].get<std::string>().rfind("Error: open ", 0), 0u) << (*r)["id"];
}

// The model is offered `depends_on` as a list of task-id strings (as the
// description says), while the tool still takes whatever the model sends and
// coerces it.
TEST_F(TaskGraph, DependsOnIsOfferedAsAListOfIdsAndAnyValueIsTaken) {
  Graph g(path_, nullptr);
  auto tools = g.tools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  auto& create_tool = (*tools)[0];
  auto decl = create_tool->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  const json params = llm::schema_to_json(&*decl->parameters);
  // Compares the whole schema of the field, so a leftover or an additional key would fail as well.
  EXPECT_EQ(params["properties"]["depends_on"], json::parse(R"({"type":"array","items":{"type":"string"}})"))
      << params.dump();
  EXPECT_EQ(params["required"], json::array({"description"})) << "depends_on stays optional";
  EXPECT_EQ(params["properties"]["priority"], json::parse(R"({"type":"string"})"));

  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "c1");
  struct Case {
    const char* name;
    json deps;
    std::optional<std::vector<std::string>> stored;
  };
  // The first three values carry a list, and an empty one is stored as []. A number or an object
  // is accepted but holds no ids, so the task is created with null.
  const std::vector<Case> cases = {
      {"list", json::array({"a1", "b2"}), std::vector<std::string>{"a1", "b2"}},
      {"empty list", json::array(), std::vector<std::string>{}},
      {"text", "a1, b2", std::vector<std::string>{"a1", "b2"}},
      {"number", 7, std::nullopt},
      {"object", json{{"id", "a1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a file, so the task just created is the only one in it.
    ASSERT_TRUE(fs::remove_all(path_).ok());
    auto made = create_tool->run(tc, json{{"description", c.name}, {"depends_on", c.deps}});
    ASSERT_TRUE(made.ok()) << made.error().message();
    const std::string id = (*made)["id"];
    ASSERT_EQ(id.rfind("Error", 0), std::string::npos) << id;
    auto stored = json::parse(*fs::read_file(path_));
    ASSERT_EQ(stored.size(), 1u);
    if (c.stored) {
      EXPECT_EQ(stored[0]["depends_on"], json(*c.stored));
    } else {
      EXPECT_TRUE(stored[0]["depends_on"].is_null()) << stored[0].dump();
    }
  }
}

// A graph of `n` pending tasks "t0000"... in the file's own format: large
// enough to be written in several pieces.
std::string task_file_of(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        "{}\n  {{\n    \"id\": \"t{:04d}\",\n    \"description\": \"step {} of the plan\",\n"
        "    \"status\": \"pending\",\n    \"priority\": \"medium\",\n    \"depends_on\": null\n  }}",
        i == 0 ? "" : ",", i, i);
  }
  return out + "\n]";
}

// The result of a change without its value.
template <typename T>
Status task_change_status(const Result<T>& r) {
  return r.ok() ? ok_status() : Status(r.error());
}

// The changes that rewrite the task file.
struct TaskFileChange {
  const char* name;
  std::function<Status(Graph&, const std::string&)> run;
  bool deterministic;  // the same new content each time
};

// Creating is marked as not deterministic because each new task gets a random id, so two runs
// never agree on the expected text.
const std::vector<TaskFileChange>& task_file_changes() {
  static const std::vector<TaskFileChange> changes = {
      {"update",
       [](Graph& g, const std::string& p) { return task_change_status(g.update_at(p, "t0000", "done", "all green")); },
       true},
      {"claim", [](Graph& g, const std::string& p) { return task_change_status(g.claim_next_at(p, "agent-1")); }, true},
      {"create",
       [](Graph& g, const std::string& p) {
         return task_change_status(g.create_at(p, "one more", std::nullopt, "high"));
       },
       false},
  };
  return changes;
}

// A change killed at any step of its rewrite leaves the file torn on disk;
// the next operation on the graph sees the whole old or the whole new graph
// and no copy stays behind.
TEST_F(TaskGraph, ChangeKilledAtEveryStepIsWholeForTheNextOperation) {
  const std::string old_text = task_file_of(800);
  for (const auto& c : task_file_changes()) {
    // The test compares a killed run with a reference run, which needs the same new content from
    // both.
    if (!c.deterministic) continue;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::write_file(path_, old_text).ok());
    const std::string old_list = *g_.list_at(path_);
    // Runs the change once undisturbed to learn the new listing that a killed run may also leave.
    ASSERT_TRUE(c.run(g_, path_).ok());
    const std::string new_list = *g_.list_at(path_);
    ASSERT_NE(old_list, new_list);
    int torn = 0;
    // Each round lets the child get one step further, from the same old file. The loop ends with
    // the first child that finishes before its kill step is reached, and that run must show the
    // new listing.
    for (int k = 1;; ++k) {
      ASSERT_TRUE(fs::write_file(path_, old_text).ok());
      auto end = test_support::run_killed_at(k, [&] { return c.run(g_, path_).ok(); });
      ASSERT_NE(end, test_support::ChildEnd::Failed) << "step " << k;
      if (end == test_support::ChildEnd::Succeeded) {
        EXPECT_EQ(*g_.list_at(path_), new_list);
        break;
      }
      // Read directly and before list_at, because list_at puts an interrupted file back in order
      // and would hide the tear.
      if (!json::accept(*fs::read_file(path_))) ++torn;
      auto seen = g_.list_at(path_);
      ASSERT_TRUE(seen.ok()) << "killed at step " << k << ": " << seen.error().message();
      EXPECT_TRUE(*seen == old_list || *seen == new_list) << "killed at step " << k;
      // Looked for only after list_at: the undo copy may be there after the kill, but the next
      // operation has to use it up.
      EXPECT_FALSE(fs::exists(dir_ + "/.graph.json.ruvak-undo")) << "killed at step " << k;
    }
    EXPECT_GE(torn, 1) << "no kill left the file torn: the test shows nothing";
  }
}

// On a full disk every change fails with "no space left on device" and the
// file keeps its old content; once space is back the change goes through.
TEST_F(TaskGraph, ChangeOnAFullDiskKeepsTheOldContent) {
  // 1 << 20 is 1048576 bytes, ample for 300 tasks, so only fill makes the disk run out. Where no
  // such disk can be set up, the test is skipped and not failed.
  test_support::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  const std::string p = disk.dir() + "/graph.json";
  const std::string old_text = task_file_of(300);
  for (const auto& c : task_file_changes()) {
    SCOPED_TRACE(c.name);
    // Written before the disk is filled, so that only the change itself runs short of space.
    ASSERT_TRUE(fs::write_file(p, old_text).ok());
    ASSERT_TRUE(disk.fill());
    Status st = c.run(g_, p);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
    EXPECT_EQ(*fs::read_file(p), old_text);
    EXPECT_FALSE(fs::exists(disk.dir() + "/.graph.json.ruvak-undo"));
    disk.unfill();
    // The same change must succeed on the same file, which shows that the failed attempt left
    // nothing that blocks later ones.
    EXPECT_TRUE(c.run(g_, p).ok());
    EXPECT_NE(*fs::read_file(p), old_text);
  }
}

}  // namespace
}  // namespace ruvak::tasks
