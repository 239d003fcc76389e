/*
 * Checks the shared registry rules with small tables and, where files matter, a temporary
 * directory for each test. The tables pair an input with its exact result, so a change to a
 * fallback, an order or an error text shows up as one failing row. The JSON tests compare the
 * dumped text, which pins the field order as well as the values.
 */
#include "internal/registries/registries.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace ruvak::registries {
namespace {

// Covers the fallback to skills, the expansion of "both", the precedence of `kinds` over `kind`,
// and dropped duplicates.
TEST(Registry, EffectiveKindsCanonicalAndPrimary) {
  struct Case {
    std::string kind;
    std::vector<std::string> kinds;
    std::vector<std::string> want;
    std::string canonical, primary;
  } cases[] = {
      {"", {}, {"skills"}, "skills", "skills"},
      {"both", {}, {"skills", "agents"}, "skills+agents", "both"},
      {"agents, skills", {}, {"agents", "skills"}, "agents+skills", "both"},
      {"skills+agents+mcp", {}, {"skills", "agents", "mcp"}, "skills+agents+mcp", "skills"},
      {"", {"both", "mcp"}, {"skills", "agents", "mcp"}, "skills+agents+mcp", "skills"},
      {"", {"Skills"}, {"skills"}, "skills", "skills"},
      {"mcp-servers", {}, {"skills"}, "skills", "skills"},
      {"agents", {" a2a ", "a2a"}, {"a2a"}, "a2a", "a2a"},
      {"  +,, commands  permissions", {}, {"commands", "permissions"}, "commands+permissions", "commands"},
  };
  // The three results are checked together because the canonical and primary kinds derive from the
  // effective ones.
  for (const auto& c : cases) {
    Registry r;
    r.kind = c.kind;
    r.kinds = c.kinds;
    EXPECT_EQ(r.effective_kinds(), c.want) << c.kind;
    EXPECT_EQ(r.canonical_kind(), c.canonical) << c.kind;
    EXPECT_EQ(r.primary_kind(), c.primary) << c.kind;
  }
  Registry r;
  r.kind = "skills+agents+mcp";
  EXPECT_TRUE(r.serves("mcp"));
  // Kinds are matched with case, here as in the "Skills" row above.
  EXPECT_FALSE(r.serves("MCP"));
}

// Creates a fresh directory before a test and removes it with its contents afterwards, so files
// from one test cannot affect another.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::make_temp_dir("registries"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDir, LoadRegistries) {
  // A missing file must succeed with an empty list; the cases below show that a file with
  // unsuitable content must not.
  auto none = load_registries(dir_ + "/absent.json");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(fs::write_file(dir_ + "/obj.json", "{}").ok());
  EXPECT_FALSE(load_registries(dir_ + "/obj.json").ok()) << "an object instead of an array does not decode";

  // The first entry has an unknown key and the second lacks a name; neither may stop the load.
  ASSERT_TRUE(fs::write_file(dir_ + "/r.json",
                             R"([{"id":"b","name":"B","url":"u2","kinds":["a2a"],"extra":1},
                                 {"id":"a","url":"u1","provider":"gitea","kind":"both","token":"t"}])")
                  .ok());
  auto regs = load_registries(dir_ + "/r.json");
  ASSERT_TRUE(regs.ok()) << regs.error().message();
  ASSERT_EQ(regs->size(), 2u);
  EXPECT_EQ((*regs)[0].id, "b");
  EXPECT_EQ((*regs)[1].token, "t");
  // Compares addresses: the result must point at the element inside the list, not at a copy.
  EXPECT_EQ(find_by_id(*regs, "a"), &(*regs)[1]);
  // Ids are neither case-folded nor trimmed.
  EXPECT_EQ(find_by_id(*regs, "A"), nullptr);
  EXPECT_EQ(find_by_id(*regs, " a"), nullptr);

  // A number where a string belongs fails the load instead of being converted.
  ASSERT_TRUE(fs::write_file(dir_ + "/bad.json", R"([{"id": 3}])").ok());
  EXPECT_FALSE(load_registries(dir_ + "/bad.json").ok());
}

// Writes the same file twice with a chmod between, to separate the mode of a new file from the
// kept mode of an old one.
TEST_F(TempDir, AtomicWriteKeepsModeAndLeavesNoTemporaryFile) {
  const std::string p = dir_ + "/mcp_config.json";
  ASSERT_TRUE(atomic_write_file(p, "new").ok());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // No mode was passed, so this is the default of new_file_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(atomic_write_file(p, "second").ok());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The second call also defaulted to 0644, so 0600 proves that the existing mode won.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*fs::read_file(p), "second");
  // Missing parent directories are not created; the write fails.
  EXPECT_FALSE(atomic_write_file(dir_ + "/no/such/dir/x.json", "x").ok());
  // Runs after both the successful and the failed writes, so leftovers of either would be found.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-cfg-"), std::string::npos) << e.path();
}

// The first input starts with mixed line breaks, which must be skipped, and lists tags of several
// types.
TEST(Frontmatter, Cases) {
  auto ok = parse_frontmatter(
      "\n\r\n---\nname: x\ndescription: d\nmetadata:\n  author: me\n  tags: [a, 1, b, true, 'c']\n---\nbody");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->name, "x");
  EXPECT_EQ(ok->description, "d");
  EXPECT_EQ(ok->author, "me");
  // The plain 1 and true are dropped, while the quoted 'c' stays.
  EXPECT_EQ(ok->tags, (std::vector<std::string>{"a", "b", "c"}));

  // Closes with four dashes, which must count as the closing line.
  auto numeric = parse_frontmatter("---\nmetadata:\n  author: 42\ncommands: [c1]\npermissions: [p1]\n----\n");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->author, "") << "a numeric author is no author";
  EXPECT_EQ(numeric->commands, std::vector<std::string>{"c1"});
  EXPECT_EQ(numeric->permissions, std::vector<std::string>{"p1"});

  // These texts fail before any YAML is loaded, so their messages are compared in full.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"name: x\n---\n", "no YAML frontmatter (missing opening ---)"},
      {"--", "no YAML frontmatter (missing opening ---)"},
      {"---\nname: x\n", "unclosed frontmatter (missing closing ---)"},
  };
  for (const auto& b : bad) {
    auto r = parse_frontmatter(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().message(), b.want);
  }
  // A single scalar is not accepted as a list of one. Only the prefix is checked, which leaves the
  // rest of the wording free.
  auto single = parse_frontmatter("---\nname: x\ncommands: just-one\n---\n");
  ASSERT_FALSE(single.ok());
  EXPECT_TRUE(single.error().message().starts_with("invalid frontmatter YAML: ")) << single.error().message();
}

// Rows differ in what makes a path foreign: a manifest, a directory at some depth, or nothing.
// "mcp-servers" is a second directory name for mcp, so it is not foreign to that kind.
TEST(BrowseScope, Table) {
  struct Case {
    std::string path, kind;
    bool foreign;
  } cases[] = {
      {"skills/foo/agent.json", "agents", true},
      {"agents/foo/agent.json", "agents", false},
      {"tools/x/SKILL.md", "mcp", true},
      {"references/guide.md", "commands", true},
      {"README.md", "agents", false},
      {"mcp-servers/x/readme.md", "mcp", false},
      {"a/commands/b/x.md", "agents", true},
      {"/x.md", "agents", false},
      {"agents/x/permissions.json", "agents", true},
  };
  for (const auto& c : cases) EXPECT_EQ(belongs_to_foreign_kind(c.path, c.kind), c.foreign) << c.path << " " << c.kind;
}

TEST(ItemRecords, NamesAndFieldOrder) {
  // 64 characters is the longest valid name; the list of bad names below has one of 65.
  for (std::string good : {std::string("a"), std::string("a.b_c-d"), std::string("0x"), std::string(64, 'a')})
    EXPECT_TRUE(valid_item_name(good)) << good;
  for (std::string bad :
       std::vector<std::string>{"", "My Skill", ".x", "_x", "-x", "A", "a/b", "..", std::string(65, 'a')})
    EXPECT_FALSE(valid_item_name(bad)) << bad;

  // Sets only some fields, so the text also shows that empty ones such as group and tools are left
  // out.
  AgentInfo a;
  a.name = "n";
  a.dir_path = "d";
  a.tags = {"t"};
  a.format = "claude";
  a.model = "m";
  nlohmann::ordered_json j = a;
  EXPECT_EQ(j.dump(), R"({"name":"n","dir_path":"d","tags":["t"],"installed":false,"format":"claude","model":"m"})");
  // `installed` must appear even on the marker item, where it is false.
  SkillInfo s = truncated_skill();
  nlohmann::ordered_json k = s;
  EXPECT_EQ(k.dump(), R"({"name":"__truncated__","dir_path":"__truncated__","installed":false})");
}

}  // namespace
}  // namespace ruvak::registries
