/*
 * Runs the listings, the front matter parser and the agent writer against real files in a
 * temporary home. The fixture writes agents by configuration layer and skills by full directory
 * path, then takes the search directories from the same environment, so the precedence under test
 * is the one the path functions give. Expected results are tables compared row by row, which
 * checks order as well as content. The writer tests reuse the fixture and read the file back to
 * check key order, carried-over keys, mode and link handling.
 */
#include "internal/registrymeta/registrymeta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::registrymeta {
namespace {

using testsupport::Layer;

class ListingTest : public ::testing::Test {
 protected:
  std::string agent(Layer l, const std::string& dir, const std::string& text) {
    return home_.write(l, "registry/agents/" + dir + "/agent.json", text);
  }
  // Takes a base directory instead of a layer, because the local skills directory lies outside the
  // registry tree that agent() writes to.
  std::string skill(const std::string& base, const std::string& dir, const std::string& md) {
    return home_.write(path::join({base, dir, "SKILL.md"}), md);
  }
  std::vector<std::string> agent_dirs() { return paths::agents_registry_search_dirs(env_); }
  std::vector<std::string> skill_dirs() { return paths::skills_all_search_dirs(env_); }

  testsupport::TempHome home_;
  // Initialised from home_, so it must stay declared after it: members are built in declaration
  // order.
  paths::Env env_ = home_.env();
};

TEST_F(ListingTest, AgentsFollowLayerPrecedenceAndSortBuiltinsFirst) {
  agent(Layer::Local, "coder", R"({"name":"coder","description":"local one"})");
  agent(Layer::User, "coder", R"({"name":"coder","description":"user one"})");
  // The local copy lacks agent.json: the user copy shows.
  ASSERT_TRUE(fs::mkdir_all(home_.dir(Layer::Local) + "/registry/agents/writer").ok());
  // Without a name in the file, the entry must come out named after its directory, "writer".
  agent(Layer::User, "writer", R"({"description":"no name"})");
  // An undecodable local entry leaves its name to the system layer.
  agent(Layer::Local, "broken", R"({"tools": "not a list"})");
  agent(Layer::System, "broken", R"({"name":"broken","builtin":true})");
  agent(Layer::System, "Zeta", R"({"name":"Zeta"})");
  agent(Layer::System, "alpha", R"({"name":"alpha","builtin":true})");
  // A key the record does not know must not stop the entry from decoding.
  agent(Layer::User, "beta", R"({"name":"beta","unknown":1})");
  // A link to an agent directory is not an agent directory.
  ASSERT_EQ(::symlink((home_.dir(Layer::User) + "/registry/agents/beta").c_str(),
                      (home_.dir(Layer::User) + "/registry/agents/linked").c_str()),
            0);

  auto got = list_agents(agent_dirs(), env_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct Want {
    std::string name, source, description;
    bool builtin;
  };
  // Built-in agents lead, then the rest in byte order: "Zeta" comes before "beta" because
  // upper-case letters have lower byte values. For "coder" the local copy wins, while "broken" and
  // "writer" come from lower layers because their local directories never claimed the name.
  const std::vector<Want> want = {
      {"alpha", "system", "", true}, {"broken", "system", "", true},         {"Zeta", "system", "", false},
      {"beta", "user", "", false},   {"coder", "local", "local one", false}, {"writer", "user", "no name", false},
  };
  // Must be an ASSERT, since the loop indexes both lists. Following the link "linked" would give a
  // seventh row, a second "beta".
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const auto& a = (*got)[i];
    EXPECT_EQ(a.name(), want[i].name) << i;
    EXPECT_EQ(a.source, want[i].source) << want[i].name;
    EXPECT_EQ(a.entry.description, want[i].description) << want[i].name;
    EXPECT_EQ(a.is_builtin(), want[i].builtin) << want[i].name;
  }
  // An empty name is filled from the directory.
  EXPECT_EQ((*got)[5].entry.name, "writer");
  // Index 4 is "coder"; its directory must be the local one, where the winning file was read.
  EXPECT_EQ((*got)[4].dir, home_.dir(Layer::Local) + "/registry/agents/coder");
  EXPECT_EQ((*got)[4].instruction_path(), home_.dir(Layer::Local) + "/registry/agents/coder/instruction.md");
}

TEST_F(ListingTest, MissingAndUnlistableSearchDirectories) {
  struct Case {
    const char* name;
    bool plain_file;
    bool want_ok;
  };
  // The missing path ends in ENOENT and yields an empty list. The plain file does exist, so stat
  // succeeds and the attempt to list it is what fails the call.
  const Case cases[] = {{"missing", false, true}, {"plain file", true, false}};
  for (const auto& c : cases) {
    std::string d = home_.root() + "/probe-" + c.name;
    if (c.plain_file) home_.write(d, "x");
    auto agents = list_agents({d}, env_);
    auto skills = list_skills({d}, env_);
    EXPECT_EQ(agents.ok(), c.want_ok) << c.name;
    EXPECT_EQ(skills.ok(), c.want_ok) << c.name;
    // The lists may be looked into only when the call succeeded.
    if (c.want_ok) {
      EXPECT_TRUE(agents->empty());
      EXPECT_TRUE(skills->empty());
    }
  }
}

TEST_F(ListingTest, SkillsKeepSearchOrderAndReadTheirHeaders) {
  auto dirs = skill_dirs();
  // Relies on the local directory being first in the search order; the "local" source expected
  // below checks this.
  std::string local = dirs[0];                               // work/.agents/skills
  std::string user = home_.home() + "/registry/skills";      // home registry
  std::string system = home_.system() + "/registry/skills";  // system registry
  const std::string same_md = "---\nname: same\ndescription: from local\n---\nbody\n";
  skill(local, "same", same_md);
  skill(user, "same", "---\nname: same\ndescription: from user\n---\n");
  // Two directories whose headers give the same name are both listed.
  skill(local, "x-one", "---\nname: twin\n---\n");
  skill(user, "y-two", "---\nname: twin\n---\n");
  // The parser reports an error for this text, yet the skill must still be listed, under its
  // directory name.
  skill(user, "plain", "no header at all\n");
  // The numeric author is expected to come out empty and the numeric tag to be dropped, leaving
  // "a,b", without failing the whole header.
  skill(user, "meta", "---\nname: meta\nmetadata:\n  author: 42\n  tags: [a, 7, b]\n---\n");
  // No name in the header, so the directory name is used; the odd value of commands must not make
  // the header invalid.
  skill(system, "tagged", "---\nmetadata:\n  author: Ann\n  tags: [x]\ncommands: 5\n---\n");
  // No SKILL.md: skipped, and the lower layer's skill of that name shows.
  ASSERT_TRUE(fs::mkdir_all(user + "/hidden").ok());
  skill(system, "hidden", "---\ndescription: low\n---\n");

  auto got = list_skills(dirs, env_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct Want {
    std::string name, description, source, author, tags;
  };
  // The user layer's "same" is hidden by the local directory of that name.
  const std::vector<Want> expected = {
      {"same", "from local", "local", "", ""}, {"twin", "", "local", "", ""}, {"meta", "", "user", "", "a,b"},
      {"plain", "", "user", "", ""},           {"twin", "", "user", "", ""},  {"hidden", "low", "system", "", ""},
      {"tagged", "", "system", "Ann", "x"},
  };
  ASSERT_EQ(got->size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const auto& s = (*got)[i];
    std::string tags;
    // Joins the tags with commas so that a row can hold them as one string: a and b become "a,b".
    for (const auto& t : s.tags) tags += (tags.empty() ? "" : ",") + t;
    EXPECT_EQ(s.name, expected[i].name) << i;
    EXPECT_EQ(s.description, expected[i].description) << i;
    EXPECT_EQ(s.source, expected[i].source) << i;
    EXPECT_EQ(s.author, expected[i].author) << i;
    EXPECT_EQ(tags, expected[i].tags) << i;
    EXPECT_TRUE(s.linked_in.empty());
  }
  const auto& first = (*got)[0];
  EXPECT_EQ(first.path, local + "/same/SKILL.md");
  EXPECT_EQ(first.dir, local + "/same");
  EXPECT_EQ(first.size, static_cast<int64_t>(same_md.size()));
  // A zero time would mean that the stat of SKILL.md had failed.
  EXPECT_NE(first.mtime, TimePoint{});
}

TEST(Frontmatter, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* err;  // "" for success
    const char* want_name;
  };
  // Line ends before the opening dashes are skipped in any mix, but blanks are not. An empty
  // header is valid and gives an empty name, which list_skills then replaces with the directory
  // name.
  const Case cases[] = {
      {"plain", "---\nname: a\n---\nbody", "", "a"},
      {"leading line ends", "\r\n\n\r---\nname: b\n---\n", "", "b"},
      {"leading blanks", "  ---\nname: c\n---\n", "no YAML frontmatter (missing opening ---)", ""},
      {"too short", "--", "no YAML frontmatter (missing opening ---)", ""},
      {"unclosed", "---\nname: d\n", "unclosed frontmatter (missing closing ---)", ""},
      {"bad yaml", "---\nname: [unclosed\n---\n", "invalid frontmatter YAML: ", ""},
      {"other keys ignored", "---\nname: e\ncommands: 5\npermissions: {a: 1}\nextra: [1]\n---\n", "", "e"},
      {"empty header", "---\n---\n", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_frontmatter(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      // Matched by prefix, because the YAML row stops at the colon and the parser's own detail
      // follows it.
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->name, c.want_name) << c.name;
    }
  }
}

// Gives the writer tests a suite name of their own while keeping the temporary home and the
// helpers.
class WriteEntryTest : public ListingTest {};

TEST_F(WriteEntryTest, AbsentListsAreNullAndUnknownKeysSurvive) {
  std::string dir = home_.home() + "/registry/agents/coder";
  // Mixes a known key in another case ("Description") with two unknown ones; the first must be
  // replaced, the others kept.
  home_.write(dir + "/agent.json", R"({"name":"coder","future_key":{"a":[1,2]},"Description":"old","zz":true})");
  home_.write(dir + "/instruction.md", "keep me");
  ::chmod((dir + "/agent.json").c_str(), 0600);
  auto listed = list_agents({home_.home() + "/registry/agents"}, env_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // A copy, changed and written back: the read, edit and write cycle a caller would go through.
  auto e = (*listed)[0].entry;
  EXPECT_EQ(e.description, "old");
  e.description = "new";
  ASSERT_TRUE(write_agent_entry(dir, e).ok());

  auto text = home_.read(dir + "/agent.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The ordered type is needed here, as plain nlohmann::json sorts its keys and would hide the
  // order in the file.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Fourteen record keys, then the two unknown ones in their old order. Only one spelling of the
  // description is left, and optional fields that are unset, such as the instance limit, do not
  // appear.
  const std::vector<std::string> want_keys = {"name",           "model_ref",
                                              "description",    "instruction",
                                              "enabled",        "leader",
                                              "builtin",        "allow_file_attachments",
                                              "tools",          "skills",
                                              "softskills_dir", "mcp_config_path",
                                              "mcp_servers",    "permissions_config_path",
                                              "future_key",     "zz"};
  EXPECT_EQ(keys, want_keys);
  // A list that was never set is written as null, neither left out nor turned into an empty array.
  EXPECT_TRUE(j["tools"].is_null());
  EXPECT_TRUE(j["skills"].is_null());
  EXPECT_EQ(j["description"], "new");
  EXPECT_EQ(j["future_key"], nlohmann::ordered_json::parse(R"({"a":[1,2]})"));
  // Offset 0 is the opening brace, so the line break before the first key stands at offset 1.
  EXPECT_EQ(text.find("\n  \"name\": \"coder\""), 1u) << text;  // two-space indent
  // 0600 differs from the 0644 used for new files, so this shows that the old mode was kept.
  EXPECT_EQ(*fs::file_mode(dir + "/agent.json"), 0600u);
  EXPECT_EQ(home_.read(dir + "/instruction.md"), "keep me");
}

TEST_F(WriteEntryTest, CreatesTheDirectoryAndWritesThroughALink) {
  // Neither this directory nor its parents are created by the test, so the writer has to make
  // them.
  std::string dir = home_.root() + "/new/agents/fresh";
  configedit::AgentEntry e;
  e.name = "fresh";
  e.skills = std::vector<std::string>{"s1"};
  ASSERT_TRUE(write_agent_entry(dir, e).ok());
  auto j = nlohmann::json::parse(home_.read(dir + "/agent.json"));
  EXPECT_EQ(j["skills"], nlohmann::json::array({"s1"}));
  EXPECT_EQ(*fs::file_mode(dir + "/agent.json"), 0644u);

  // agent.json as a link: the file it names is replaced, the link stays.
  std::string target = home_.write(home_.root() + "/elsewhere/real.json", R"({"name":"linked","keep":1})");
  std::string ldir = home_.root() + "/linked-agent";
  ASSERT_TRUE(fs::mkdir_all(ldir).ok());
  ASSERT_EQ(::symlink(target.c_str(), (ldir + "/agent.json").c_str()), 0);
  e.name = "linked";
  ASSERT_TRUE(write_agent_entry(ldir, e).ok());
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // survived.
  ASSERT_EQ(::lstat((ldir + "/agent.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Read by the target's own path, which shows that the new content landed there. The "keep" key
  // shows that the old content was also read through the link before the rewrite.
  auto lj = nlohmann::json::parse(home_.read(target));
  EXPECT_EQ(lj["keep"], 1);
  EXPECT_EQ(lj["skills"], nlohmann::json::array({"s1"}));
}

}  // namespace
}  // namespace ruvak::registrymeta
