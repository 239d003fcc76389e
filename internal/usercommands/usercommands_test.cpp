/*
 * Checks validation as a table of commands, and the storage functions against a real file in a
 * temporary directory. The storage tests go through upsert, load and save in sequence, each step
 * building on the file the previous one left.
 */
#include "internal/usercommands/usercommands.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace ruvak::usercommands {
namespace {

TEST(UserCommands, Validate) {
  struct Case {
    Command in;
    std::string err;  // "" for success
    // Compared for failing rows as well, which pins down how far validate gets before it returns.
    Command want;     // the command after validation
  };
  // The rows cover trimming, reserved names in other cases, a name one character too long,
  // forbidden characters, a lone slash, and prompts whose endings must or must not be cut.
  const std::vector<Case> cases = {
      {{"/Deploy", "  ship it ", " <env> ", "run the deploy\n\n"},
       "",
       {"deploy", "ship it", "<env>", "run the deploy"}},
      {{"Help", "", "", "p"}, "name \"help\" is reserved by a built-in command", {"help", "", "", "p"}},
      {{" /GOAL ", "", "", "p"}, "name \"goal\" is reserved by a built-in command", {"goal", "", "", "p"}},
      {{std::string(41, 'a'), "", "", "p"},
       "name \"" + std::string(41, 'a') + "\" must be 1-40 chars of letters, digits, '-' or '_'",
       {std::string(41, 'a'), "", "", "p"}},
      {{"my cmd", "", "", "p"},
       "name \"my cmd\" must be 1-40 chars of letters, digits, '-' or '_'",
       {"my cmd", "", "", "p"}},
      {{"v1.2", "", "", "p"}, "name \"v1.2\" must be 1-40 chars of letters, digits, '-' or '_'", {"v1.2", "", "", "p"}},
      {{"/", "", "", "p"}, "name is required", {"", "", "", "p"}},
      {{"/ word", "", "", "p"},
       "name \" word\" must be 1-40 chars of letters, digits, '-' or '_'",
       {" word", "", "", "p"}},
      {{"x", "d", "", "\n\n"}, "prompt is required", {"x", "d", "", ""}},
      {{"x", "", "", "keep  "}, "", {"x", "", "", "keep  "}},
      {{"x", "", "", "crlf\r\n"}, "", {"x", "", "", "crlf\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.name);
    // A copy, because validate changes the command it is given.
    Command cmd = c.in;
    Status st = validate(cmd);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.err);
    EXPECT_EQ(cmd, c.want);
  }
}

// Gives each test its own directory and removes it afterwards, so no file carries over.
class UserCommandsFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::make_temp_dir("ruvak-ucmd-"); }
  void TearDown() override { (void)fs::remove_all(dir_); }
  // SetUp does not create "home", so the first write also proves that save makes the directory.
  std::string path() const { return dir_ + "/home/user_commands.json"; }
  std::string dir_;
};

TEST_F(UserCommandsFile, UpsertCreatesReplacesRenamesAndSorts) {
  auto first = upsert(path(), "", {"zeta", "", "", "z"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->created);
  // The exact bytes: "args" is left out when empty, the empty description is kept, and no line
  // break ends the file.
  EXPECT_EQ(*fs::read_file(path()),
            "{\n  \"commands\": [\n    {\n      \"name\": \"zeta\",\n      \"description\": \"\",\n      \"prompt\": "
            "\"z\"\n    }\n  ]\n}");
  ASSERT_TRUE(upsert(path(), "", {"alpha", "a", "<x>", "a"}).ok());
  auto replaced = upsert(path(), "", {"/ZETA", "new", "", "z2"});
  ASSERT_TRUE(replaced.ok());
  EXPECT_FALSE(replaced->created) << "the same name in another case replaces";
  ASSERT_EQ(replaced->commands.size(), 2u);
  EXPECT_EQ(replaced->commands[0].name, "alpha");
  EXPECT_EQ(replaced->commands[1], (Command{"zeta", "new", "", "z2"}));

  // A rename from "zeta" to "beta": the old entry goes, and since "beta" was not there before, it
  // counts as created.
  auto renamed = upsert(path(), "Zeta", {"beta", "", "", "b"});
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(renamed->created);
  std::vector<std::string> names;
  for (const auto& c : load(path())) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  // A previous name equal to the new one is a plain replacement and must not delete the entry
  // first.
  auto same = upsert(path(), "beta", {"beta", "", "", "b2"});
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->created);
  EXPECT_EQ(load(path()).size(), 2u);
}

TEST_F(UserCommandsFile, EmptyListAndUndecodableFile) {
  std::vector<Command> none;
  ASSERT_TRUE(save(path(), none).ok());
  EXPECT_EQ(*fs::read_file(path()), "{\n  \"commands\": []\n}");
  EXPECT_TRUE(load(dir_ + "/missing.json").empty());

  // Valid JSON, but with a number as the name, which is enough to reject the whole file.
  const std::string broken = R"({"commands": [{"name": 7}]})";
  ASSERT_TRUE(fs::write_file(path(), broken).ok());
  // load leaves the damaged file in place, so the upsert below still finds it and has to deal with
  // it.
  EXPECT_TRUE(load(path()).empty());
  log::Capture quiet;  // the process log is not standard error here
  ::testing::internal::CaptureStderr();
  auto r = upsert(path(), "", {"deploy", "", "", "p"});
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->kept_aside.empty());
  // Named, with what became of it.
  EXPECT_NE(told.find("user commands: " + path() + " could not be read"), std::string::npos) << told;
  EXPECT_NE(told.find("it was set aside as " + r->kept_aside + " and a new list begun"), std::string::npos) << told;
  EXPECT_EQ(*fs::read_file(r->kept_aside), broken) << "the old file is kept, not replaced";
  // Only "deploy" is left: nothing of the rejected list is carried into the new file.
  EXPECT_EQ(load(path()).size(), 1u);
}

}  // namespace
}  // namespace ruvak::usercommands
