/*
 * Runs the file and shell tools the way a model call does: a tool is looked up by name, given JSON
 * arguments, and the text in its JSON result is compared. The fixture makes a temporary directory
 * for each test and puts it in the invocation's context as the session working directory, so
 * relative paths land there. A failed operation is expected as text inside an ok result, while a
 * call that lacks a required argument makes the run itself fail. A test that needs another context
 * replaces inv_.ctx before its first call.
 */
#include "internal/tools/tools.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/cwd.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tools {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;

class ToolsTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps a test body from running without a directory of its own.
  void SetUp() override {
    auto d = fs::make_temp_dir("tools-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    tools_ = make_tools();
    // The call's context carries the session working directory.
    inv_.ctx = with_cwd(Context(), dir_);
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // Throws when no tool has the name, so a misspelled name fails the test instead of dereferencing
  // null. The reference is good while tools_ holds the tool.
  runtime::Tool& tool(std::string_view name) {
    for (auto& t : tools_) {
      if (t->name() == name) return *t;
    }
    throw std::runtime_error("no tool " + std::string(name));
  }
  // The tool context is built anew from inv_ on each call, which is why a test can swap inv_.ctx
  // and have the next call see it.
  Result<json> call(std::string_view name, const json& args) {
    runtime::ToolContext tc(inv_, "call-1");
    return tool(name).run(tc, args);
  }

  std::string dir_;
  std::vector<std::shared_ptr<runtime::Tool>> tools_;
  runtime::InvocationContext inv_;
};

TEST_F(ToolsTest, GroupOrderAndSchemas) {
  std::vector<std::string> names;
  for (auto& t : tools_) names.push_back(t->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Bash", "Read", "Write", "Edit", "MultiEdit", "Grep", "Glob", "revert", "mime"}));

  auto bash = tool("Bash").declaration();
  ASSERT_TRUE(bash && bash->parameters);
  EXPECT_EQ(bash->parameters->required, (std::vector<std::string>{"command"}));
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // description is free to change.
  EXPECT_EQ(bash->parameters->properties.at("command").description.rfind("required,the exact shell command", 0), 0u);
  EXPECT_EQ(bash->parameters->properties.at("timeout").description, "timeout in seconds, default 120");
  EXPECT_EQ(tool("Bash").description().rfind("Run a shell command via /bin/sh -c.", 0), 0u);

  auto edit = tool("Edit").declaration();
  ASSERT_TRUE(edit && edit->parameters);
  EXPECT_EQ(edit->parameters->required, (std::vector<std::string>{"file_path", "old_string", "new_string"}));
  auto multi = tool("MultiEdit").declaration();
  ASSERT_TRUE(multi && multi->parameters);
  // A reference into the declaration, so `multi` has to stay alive while it is used.
  const auto& files = multi->parameters->properties.at("files");
  ASSERT_TRUE(files.items);
  EXPECT_EQ(files.items->required, (std::vector<std::string>{"file_path", "edits"}));
  EXPECT_EQ(files.items->properties.at("edits").items->required,
            (std::vector<std::string>{"old_string", "new_string"}));

  // Every tool's records (built at the tool's first need): the required
  // arguments, and the one result field.
  struct Records {
    const char* name;
    std::vector<std::string> required;
    const char* result;
  } records[] = {
      {"Bash", {"command"}, "output"},
      {"Read", {"file_path"}, "content"},
      {"Write", {"file_path", "content"}, "result"},
      {"Edit", {"file_path", "old_string", "new_string"}, "result"},
      {"MultiEdit", {"files"}, "result"},
      {"Grep", {"pattern"}, "matches"},
      {"Glob", {"pattern"}, "files"},
      {"revert", {"file_path"}, "result"},
      {"mime", {"file_path"}, "result"},
  };
  // Catches a tool that was added to the group without a row in this table.
  ASSERT_EQ(std::size(records), tools_.size());
  for (const auto& r : records) {
    auto d = tool(r.name).declaration();
    ASSERT_TRUE(d && d->parameters && d->response) << r.name;
    EXPECT_EQ(d->name, r.name);
    EXPECT_EQ(d->description, tool(r.name).description()) << r.name;
    EXPECT_EQ(d->parameters->required, r.required) << r.name;
    EXPECT_EQ(d->response->property_ordering, std::vector<std::string>{r.result}) << r.name;
    EXPECT_FALSE(tool(r.name).is_long_running()) << r.name;
  }
}

TEST_F(ToolsTest, BashThroughTheTool) {
  auto r = call("Bash", {{"command", "echo hi"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (json{{"output", "hi"}}));

  // The session working directory is where the command runs.
  auto pwd = call("Bash", {{"command", "pwd -P"}, {"timeout", 10}});
  ASSERT_TRUE(pwd.ok());
  // The temporary directory may be reached through a symbolic link. pwd -P prints the resolved
  // path, so the expected one is resolved too.
  char real[4096];
  ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
  EXPECT_EQ((*pwd)["output"], real);

  auto blocked = call("Bash", {{"command", "rm -rf /"}});
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ((*blocked)["output"], "Error: command blocked by safety floor (\"rm -rf /\")");

  // The misspelled key leaves "command" missing. That is an error of the run, unlike the blocked
  // command above, which is an ok result with text.
  auto bad = call("Bash", {{"cmd", "echo hi"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid arguments: missing required field \"command\"");
}

TEST_F(ToolsTest, CancellingTheTurnStopsTheCommand) {
  auto [ctx, cancel] = with_cancel(with_cwd(Context(), dir_));
  inv_.ctx = ctx;
  // The pause gives the shell time to print "started" before the cancel; the 60-second sleep makes
  // sure the command is still running then.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = call("Bash", {{"command", "echo started; sleep 60; echo finished"}});
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread ends the process.
  t.join();
  ASSERT_TRUE(r.ok());
  // Output printed before the cancel is kept, and the ending signal is reported on a line after
  // it.
  EXPECT_EQ((*r)["output"], "started\nError: signal: terminated");
}

// The steps build on each other: each works on the file as the one before left it. The notes
// directory does not exist at first, so Write has to create it.
TEST_F(ToolsTest, FileToolsThroughTheTools) {
  std::string abs = dir_ + "/notes/a.txt";
  auto w = call("Write", {{"file_path", "notes/a.txt"}, {"content", "one\ntwo\n"}});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)["result"], "wrote " + abs + " (8 bytes; snapshot saved - call revert to undo)");

  // Without end_line the read goes on to the end of the file. Line numbers count from the file's
  // start, not from start_line.
  auto r = call("Read", {{"file_path", "notes/a.txt"}, {"start_line", 2}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["content"], "   2\ttwo\n");

  auto e = call("Edit", {{"file_path", "notes/a.txt"}, {"old_string", "two"}, {"new_string", "2"}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)["result"], "edited " + abs + " (1 replacement(s); snapshot saved - call revert to undo)");
  EXPECT_EQ(*fs::read_file(abs), "one\n2\n");

  auto m = call("MultiEdit",
                {{"files", json::array({{{"file_path", "notes/a.txt"},
                                         {"edits", json::array({{{"old_string", "one"}, {"new_string", "1"}}})}}})}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["result"],
            "MultiEdit applied 1 replacement(s) across 1 file(s); snapshots saved - call revert per file to undo.");
  EXPECT_EQ(*fs::read_file(abs), "1\n2\n");

  // Undoes the MultiEdit alone, giving back "one\n2\n", which is 4 + 2 = 6 bytes.
  auto v = call("revert", {{"file_path", "notes/a.txt"}});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["result"], "reverted " + abs + " (6 bytes restored)");
  EXPECT_EQ(*fs::read_file(abs), "one\n2\n");

  // Three changes were made, yet one revert uses up the snapshot: there is no deeper history to
  // step back through. The absolute path names the same file as the relative one.
  auto again = call("revert", {{"file_path", abs}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["result"], "Error: no snapshot for " + abs);

  auto missing = call("Read", {{"file_path", "nope.txt"}});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)["content"],
            "Error reading " + dir_ + "/nope.txt: open " + dir_ + "/nope.txt: no such file or directory");
}

TEST_F(ToolsTest, PathsWithANulByteAreRefused) {
  // The length is given because a plain C string would end at the NUL: 5 bytes, the NUL and 9 more
  // make 15.
  std::string nul_path = std::string("a.txt\0/../b.txt", 15);
  struct Case {
    std::string tool;
    json args;
  } cases[] = {
      {"Write", {{"file_path", nul_path}, {"content", "x"}}},
      {"Read", {{"file_path", nul_path}}},
      {"Edit", {{"file_path", nul_path}, {"old_string", "x"}, {"new_string", "y"}}},
      {"MultiEdit", {{"files", json::array({{{"file_path", nul_path}, {"edits", json::array()}}})}}},
      {"revert", {{"file_path", nul_path}}},
  };
  // a.txt is the file a system call would reach, as it stops reading the path at the NUL. Its
  // content is checked at the end.
  ASSERT_TRUE(fs::write_file(dir_ + "/a.txt", "x").ok());
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    // Accepts the refusal as result text or as an error of the run.
    std::string text = r.ok() ? r->dump() : r.error().message();
    EXPECT_NE(text.find("NUL byte"), std::string::npos) << c.tool << ": " << text;
  }
  EXPECT_EQ(*fs::read_file(dir_ + "/a.txt"), "x");
}

TEST_F(ToolsTest, WithoutASessionDirectoryPathsStayAsWritten) {
  inv_.ctx = Context();
  EXPECT_EQ(cwd_for_context(nullptr), "");
  runtime::ToolContext tc(inv_, "");
  EXPECT_EQ(cwd_for_context(&tc), "");
  std::string abs = dir_ + "/x.txt";
  auto w = call("Write", {{"file_path", abs}, {"content", ""}});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)["result"], "wrote " + abs + " (0 bytes; snapshot saved - call revert to undo)");
}

}  // namespace
}  // namespace ruvak::tools
