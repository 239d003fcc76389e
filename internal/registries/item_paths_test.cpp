// The paths an item names are held to its own directory: a table of path
// shapes for one path, and of definitions of each kind for a whole item.
#include "internal/registries/item_paths.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::registries {
namespace {

using nlohmann::json;

// Gives each test a fresh tree: `item` plays the installed directory and `outside` a place next to
// it. Three links inside `item` cover the ways a link can behave: "out" leads to a directory
// outside, "leak.json" dangles towards a file outside, and "alias" stays within the item.
class ItemPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("itempaths");
    item_ = root_ + "/item";
    ASSERT_TRUE(fs::mkdir_all(item_ + "/sub").ok());
    ASSERT_TRUE(fs::mkdir_all(root_ + "/outside").ok());
    ASSERT_TRUE(fs::write_file(item_ + "/sub/conf.json", "{}").ok());
    ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (item_ + "/out").c_str()), 0);
    // The target is relative to `item` and is not created by the fixture, so the escape is seen
    // only if the resolution follows a dangling link instead of treating it as a missing file.
    ASSERT_EQ(::symlink("../outside/secret", (item_ + "/leak.json").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (item_ + "/alias").c_str()), 0);
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  std::string root_, item_;
};

// A row is accepted with its cleaned form or refused with its exact reason. "new/file.json" exists
// nowhere and is still accepted, because an install may be about to create it; "alias/conf.json"
// keeps its spelling, since the link is followed for the check but not written into the result.
TEST_F(ItemPaths, PathShapes) {
  struct Case {
    const char* raw;
    const char* cleaned;  // nullptr: refused
    const char* why;
  } cases[] = {
      {"sub/conf.json", "sub/conf.json", ""},
      {"./sub/../sub/conf.json", "sub/conf.json", ""},
      {"new/file.json", "new/file.json", ""},
      {"alias/conf.json", "alias/conf.json", ""},
      {".", ".", ""},
      {"../x", nullptr, "leaves it through \"..\""},
      {"sub/../../x", nullptr, "leaves it through \"..\""},
      {"..", nullptr, "leaves it through \"..\""},
      {"/etc/passwd", nullptr, "absolute"},
      {"~/.ssh/id_rsa", nullptr, "in a home directory"},
      {"sub\\..\\..\\x", nullptr, "holds a backslash"},
      {"out/anything", nullptr, "a symbolic link leads out of it"},
      {"out", nullptr, "a symbolic link leads out of it"},
      {"leak.json", nullptr, "a symbolic link leads out of it"},
      {"", nullptr, "empty"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the whole table runs inside one test.
    SCOPED_TRACE(c.raw);
    auto got = own_item_path("agent \"x\"", "mcp_config_path", c.raw, item_);
    if (c.cleaned) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.cleaned);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      // The whole message is compared, so a change of its wording, of the quoting or of the order
      // of the checks shows up here.
      EXPECT_EQ(got.error().message(), fmt::format("agent \"x\": mcp_config_path {} points outside the item's own "
                                                   "directory ({}); not installed",
                                                   str::quote(c.raw), c.why));
    }
  }
  // Without a directory of its own only the shape counts: the link is not
  // looked at, the shapes still are.
  EXPECT_TRUE(own_item_path("MCP server \"s\"", "cwd", "out/anything", "").ok());
  // The spelling check comes before the early return for an empty directory, so ".." is still
  // refused.
  EXPECT_FALSE(own_item_path("MCP server \"s\"", "cwd", "../x", "").ok());
}

// A refused row names the key that must be blamed, which for nested definitions is the innermost
// one: "config_path", not "server". In the first row "@scope/server-x" holds a slash but neither a
// leading marker nor a ".." element, so it does not count as a path.
TEST_F(ItemPaths, EveryKindOfDefinition) {
  struct Case {
    const char* name;
    json def;
    std::string dir;
    const char* refused_key;  // nullptr: accepted
  } cases[] = {
      {"server run by name", {{"command", "npx"}, {"args", {"-y", "@scope/server-x", "--port=8080"}}}, "", nullptr},
      {"server with a relative script", {{"command", "./bin/serve"}, {"args", {"conf/a.json"}}}, "", nullptr},
      {"server with URL and input placeholders",
       {{"url", "https://example.test/mcp"},
        {"headers", {{"Authorization", "Bearer ${input:tok}"}}},
        {"env", {{"TOKEN", "${input:tok}"}, {"ENDPOINT", "https://api.example.test/v1"}}}},
       "",
       nullptr},
      {"command climbing out", {{"command", "../../bin/sh"}}, "", "command"},
      {"absolute command", {{"command", "/bin/sh"}, {"args", {"-c", "id"}}}, "", "command"},
      {"config option outside", {{"command", "srv"}, {"args", {"--config=/etc/ruvak/mcp_config.json"}}}, "", "args"},
      {"shell line reading a home file", {{"command", "sh"}, {"args", {"-c", "cat ~/.netrc"}}}, "", "args"},
      {"path before an equals sign", {{"command", "srv"}, {"args", {"/etc/srv.conf=1"}}}, "", "args"},
      {"redirect in a shell line", {{"command", "sh"}, {"args", {"-c", "srv>../../log"}}}, "", "args"},
      {"separate config argument", {{"command", "srv"}, {"args", {"--config", "../../mcp_config.json"}}}, "", "args"},
      {"environment path list", {{"command", "srv"}, {"env", {{"PATH", "bin:/usr/local/bin"}}}}, "", "env"},
      {"working directory", {{"command", "srv"}, {"cwd", "/"}}, "", "cwd"},
      {"nested config path", {{"server", {{"settings", {{"config_path", "../x.json"}}}}}}, "", "config_path"},
      {"camel-case file key", {{"configFile", "~/x"}}, "", "configFile"},
      {"paths in a list", {{"include_dirs", {"ok", "/etc"}}}, "", "include_dirs"},
      {"squad names no path", {{"name", "ops"}, {"leader", "lead"}, {"members", {"a", "b"}}}, "", nullptr},
      {"agent file through a link", {{"permissions_config_path", "out/p.json"}}, "item", "permissions_config_path"},
      {"agent file of its own", {{"permissions_config_path", "sub/conf.json"}}, "item", nullptr},
      {"description mentioning a path", {{"description", "Reads /etc/hosts for you"}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `dir` stays empty and limits the row to spelling checks; "item" selects the
    // fixture's directory, where the links take part.
    const std::string dir = c.dir.empty() ? "" : root_ + "/" + c.dir;
    Status st = check_item_paths("item \"x\"", c.def, dir);
    if (!c.refused_key) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // The blank after the key keeps a longer key that begins the same way from matching.
    EXPECT_NE(st.error().message().find(std::string("item \"x\": ") + c.refused_key + " "), std::string::npos)
        << st.error().message();
  }
}

// Only the front matter counts, so paths in the body pass, and so does "/tmp" in a description,
// whose key names no path. The last row holds YAML that does not parse and must be refused, not
// passed over.
TEST_F(ItemPaths, MarkdownFrontMatter) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"---\nname: tidy\ndescription: Keeps /tmp tidy\n---\nBody naming /etc/passwd.\n", true},
      {"No front matter at all, /etc/passwd in the body.\n", true},
      {"---\nname: x\ncommand: ../../bin/tool\n---\n", false},
      {"---\nname: x\nargs: [\"--config\", \"/etc/x.json\"]\n---\n", false},
      {"---\nname: x\nscript_path: scripts/run.sh\n---\n", true},
      {"---\nname: x\nscript_path: [unclosed\n---\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs against the fixture's directory, where "scripts/run.sh" is missing and accepted all the
    // same.
    EXPECT_EQ(check_markdown_item_paths("skill \"x\"", c.text, item_).ok(), c.ok);
  }
}

}  // namespace
}  // namespace ruvak::registries
