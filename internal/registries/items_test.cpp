/*
 * Tests how skills and agents are browsed in a registry repository, fetched from it, installed
 * into local directories and edited there. The registry tests fill a test code host with files,
 * turn its address into a repository reference, and pass that to the browse, fetch and install
 * calls. They then compare the returned names and exact error texts, and look at the disk to see
 * what was or was not written. The remaining tests work on local directories alone: listing
 * installed skills, adding a skill to an agent, and wording the question asked before a same-named
 * skill is replaced.
 */
#include "internal/registries/items.hpp"
#include "internal/askuser/askuser.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::registries {
namespace {

using testsupport::CodeHost;
using testsupport::HostKind;

// GoogleTest builds a new fixture object for each test, so registry files and the temporary
// directory are never shared between tests. The host member exists before SetUp runs and outlives
// TearDown.
class Items : public ::testing::Test {
 protected:
  // The certificate file has to be in the environment before a test makes its first request. The
  // last argument, 1, replaces a value already set there.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1);
    dir_ = *fs::make_temp_dir("items");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link tests can leave
  // their links in place.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Turns a path inside the test repository into a reference; the default "" makes the repository
  // root the registry. The paths that later calls take and return are relative to that path. The
  // check is an EXPECT because ASSERT macros only compile in functions that return void.
  std::unique_ptr<RepoRef> ref(const std::string& path = "") {
    HostSettings s;
    s.github_web = "github.test";
    // API and raw-file requests both go to the one test host, so a file added with add_file serves
    // listing and download alike.
    s.github_api = s.github_raw = host_.host();
    auto r = parse_repo_ref(host_.url(path), "", s);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(dir_ + "/" + rel); }
  // Dereferences the result unchecked, so it is meant for files the test expects to exist.
  std::string read(const std::string& rel) { return *fs::read_file(dir_ + "/" + rel); }

  CodeHost host_{HostKind::GitHub};
  std::string dir_;
  Context ctx_ = Context::background();
};

TEST_F(Items, BrowseAndInstallSkills) {
  // The registry is "reg", so this skill is reported relative to it: group "a", and installed by
  // the path "a/one".
  host_.add_file("reg/a/one/SKILL.md",
                 "---\nname: one\ndescription: First\nmetadata:\n  author: ann\n  tags: [x]\n---\nbody");
  host_.add_file("reg/a/one/scripts/run.sh", "echo run");
  // Without front matter the skill is still listed: its name comes from the directory, "two", and
  // its description stays empty.
  host_.add_file("reg/two/SKILL.md", "no front matter here");
  host_.add_file("reg/renamed-dir/SKILL.md", "---\nname: real-name\ndescription: d\n---\n");
  // A SKILL.md directly at the registry root belongs to no skill directory. Four such files are
  // added in total, yet the list below has three entries.
  host_.add_file("reg/SKILL.md", "top level is not a skill");
  auto r = ref("reg");
  // The local copy sits under "real-name", while the registry directory is "renamed-dir". Only a
  // lookup by front-matter name can mark it installed.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/local/real-name").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/local/real-name/SKILL.md", "x").ok());

  auto list = browse_skills(ctx_, *r, "", dir_ + "/local");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "one");
  EXPECT_EQ((*list)[0].group, "a");
  EXPECT_EQ((*list)[0].description, "First");
  EXPECT_EQ((*list)[0].author, "ann");
  EXPECT_EQ((*list)[0].tags, std::vector<std::string>{"x"});
  EXPECT_FALSE((*list)[0].installed);
  EXPECT_EQ((*list)[1].name, "real-name");
  EXPECT_EQ((*list)[1].dir_path, "renamed-dir");
  EXPECT_TRUE((*list)[1].installed) << "installed under the front-matter name";
  EXPECT_EQ((*list)[2].name, "two");
  EXPECT_EQ((*list)[2].group, "");
  EXPECT_EQ((*list)[2].description, "");

  // The target directory does not exist yet, so the install has to create it. Files keep their
  // place below the skill: a/one/scripts/run.sh lands in skills/one/scripts/run.sh.
  auto name = install_skill(ctx_, *r, "", "a/one", dir_ + "/skills");
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "one");
  EXPECT_EQ(read("skills/one/scripts/run.sh"), "echo run");
  EXPECT_TRUE(exists("skills/one/SKILL.md"));

  // The text comes back exactly as stored, so a skill without front matter can be fetched too.
  auto md = fetch_skill_md(ctx_, *r, "", "two");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(*md, "no front matter here");
  auto missing = fetch_skill_md(ctx_, *r, "", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "HTTP 404 fetching SKILL.md");
}

TEST_F(Items, InstallRefusalsWriteNothing) {
  // There is no name in the front matter, so the directory name is the one checked, and its space
  // makes it invalid.
  host_.add_file("bad name/SKILL.md", "---\ndescription: d\n---\n");
  // Here the front matter does give a name, and that one is checked: the error quotes "My Skill",
  // not "shouty".
  host_.add_file("shouty/SKILL.md", "---\nname: My Skill\ndescription: d\n---\n");
  host_.add_file("empty/.keep/../x", "");
  // Skills the agents' skill reader would not load: refused whole.
  host_.add_file("extra/SKILL.md", "---\nname: extra\ndescription: d\nversion: 2\n---\nbody\n");
  // A second, harmless file beside the bad SKILL.md would reveal an install that writes files
  // before it has judged the whole skill.
  host_.add_file("extra/scripts/run.sh", "echo");
  host_.add_file("under_score/SKILL.md", "---\nname: under_score\ndescription: d\n---\n");
  // One byte past the limit of 1024 that the expected message names.
  host_.add_file("wordy/SKILL.md", "---\nname: wordy\ndescription: " + std::string(1025, 'w') + "\n---\n");
  host_.add_file("undescribed/SKILL.md", "---\nname: undescribed\n---\nbody\n");
  // A directory that has files but no SKILL.md gets a different error from "nothing-here", which
  // has no files at all.
  host_.add_file("no-skill-md/README.md", "just a readme");
  host_.add_file("one-text/SKILL.md", "---\nname: one-text\ndescription: d\ncommands: deploy\n---\n");
  auto r = ref();
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"extra", "skill \"extra\" cannot be loaded: SKILL.md: unknown front matter key \"version\"; not installed"},
      {"under_score",
       "skill \"under_score\" cannot be loaded: SKILL.md: skill name \"under_score\" may hold only a-z, 0-9 and -; "
       "not installed"},
      {"wordy", "skill \"wordy\" cannot be loaded: SKILL.md: description exceeds 1024 bytes; not installed"},
      {"undescribed",
       "skill \"undescribed\" cannot be loaded: SKILL.md: front matter lacks \"description\"; not installed"},
      {"no-skill-md", "skill \"no-skill-md\" has no SKILL.md; not installed"},
      {"one-text",
       "skill \"one-text\" cannot be loaded: SKILL.md: front matter \"commands\" must be a list of texts; not "
       "installed"},
      {"bad name", "skill name \"bad name\" is not valid"},
      {"shouty", "skill name \"My Skill\" is not valid"},
      {"nothing-here", "no files found in skill directory"},
      {"../escape", "path \"../escape\" leaves the registry: \"..\" is not allowed"},
      {"/etc", "path \"/etc\" is absolute: registry paths are relative to the registry"},
  };
  // The cases share one target directory, which no case may create, so the single check after the
  // loop covers them together.
  for (const auto& c : cases) {
    auto n = install_skill(ctx_, *r, "", c.dir, dir_ + "/skills");
    ASSERT_FALSE(n.ok()) << c.dir;
    EXPECT_EQ(n.error().message(), c.want);
  }
  EXPECT_FALSE(exists("skills")) << "nothing written before the name check";
}

// An item installed into the project: every file's path is checked before
// anything is made or written, so a link out of the project at any element
// of any file's path (an existing item directory of the repository's, its
// subdirectory a link, existing or dangling; the registry directory itself)
// refuses the install whole: no file written, no directory made, inside or
// out. Markdown agents (converted on install) are checked as native ones.
TEST_F(Items, AProjectInstallThroughALinkMakesNothing) {
  host_.add_file("a/one/SKILL.md", "---\nname: one\ndescription: First\n---\nbody");
  host_.add_file("a/one/scripts/run.sh", "echo run");
  host_.add_file("team/reviewer.md", "---\nname: reviewer\ndescription: Reviews\n---\nReview the code.");
  auto r = ref();
  // The project is the directory that holds .git, and the install runs from its subdirectory
  // "sub". The "outside" directory is a sibling of the project, so a link to it leaves the
  // project.
  const std::string outside = dir_ + "/outside", work = dir_ + "/repo/sub";
  const std::string skills = work + "/.agents/skills", agents = work + "/.agents/agents";
  auto old = std::filesystem::current_path();
  // Both lambdas capture locals by reference. They may be stored in the table because those locals
  // live until the test ends.
  auto skill = [&] { return install_skill(ctx_, *r, "", "a/one", skills); };
  auto agent = [&] { return install_agent(ctx_, *r, "", "team/reviewer.md", agents); };
  struct Case {
    const char* what;
    std::string link_at, link_to;
    std::function<Result<std::string>()> install;
  } cases[] = {
      {"the item's subdirectory a link out", skills + "/one/scripts", outside, skill},
      {"the item's subdirectory a dangling link out", skills + "/one/scripts", outside + "/made", skill},
      {"the skills directory a dangling link out", skills, outside + "/skills", skill},
      {"the agents directory a link out, a Markdown agent", agents, outside, agent},
      {"the agent's directory a dangling link out, a Markdown agent", agents + "/reviewer", outside + "/made", agent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing, because create_symlink throws if a link from the case before
    // is still at the same place.
    std::filesystem::remove_all(dir_ + "/repo");
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/repo/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(outside).ok());
    // Only the parent is made, since the link itself takes the last element. For
    // skills/one/scripts this makes skills/one a real directory with a link inside it.
    ASSERT_TRUE(fs::mkdir_all(std::filesystem::path(c.link_at).parent_path()).ok());
    // The link's target need not exist. With outside/made the link dangles, and creating a
    // directory through it would show up in "outside".
    std::filesystem::create_symlink(c.link_to, c.link_at);
    // The listing includes the link but not what lies behind it, as the iterator does not follow
    // directory links by default. That is why "outside" is checked separately.
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work + "/.agents"))
      before.push_back(e.path().string());
    std::filesystem::current_path(work);
    auto n = c.install();
    // Goes back before the first assertion: a failed ASSERT returns at once and would leave the
    // process inside a directory that TearDown deletes.
    std::filesystem::current_path(old);
    ASSERT_FALSE(n.ok()) << "installed " << *n;
    // Only the common part of the message is compared, because the path it names differs from case
    // to case.
    EXPECT_NE(n.error().message().find("leads out"), std::string::npos) << n.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing made outside the project";
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work + "/.agents"))
      after.push_back(e.path().string());
    EXPECT_EQ(after, before) << "the project holds only what it held";
  }
}

// An item installed into the project over files already there: a file that
// is another name (a hard link) of a file elsewhere is not written through;
// the other file keeps its bytes.
TEST_F(Items, AProjectInstallDoesNotWriteThroughAHardLink) {
  host_.add_file("a/one/SKILL.md", "---\nname: one\ndescription: First\n---\nbody");
  host_.add_file("a/one/scripts/run.sh", "echo run");
  auto r = ref();
  const std::string secret = dir_ + "/user/notes.txt", work = dir_ + "/repo/sub";
  const std::string skill = work + "/.agents/skills/one";
  const auto old = std::filesystem::current_path();
  // One file at the top of the skill and one in a subdirectory, so the check is shown to reach
  // nested files as well.
  for (const char* linked : {"SKILL.md", "scripts/run.sh"}) {
    SCOPED_TRACE(linked);
    // Removing the project drops only its name for the linked file; the file under "user" remains
    // and gets its content again below.
    std::filesystem::remove_all(dir_ + "/repo");
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/repo/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(skill + "/scripts").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/user").ok());
    ASSERT_TRUE(fs::write_file(secret, "KEEP ME\n").ok());
    // A hard link is an ordinary file to lstat, with no link to resolve, so path checks for
    // symbolic links cannot notice it. Both names must be on one file system, which holds as both
    // are under the temporary directory.
    std::filesystem::create_hard_link(secret, skill + "/" + linked);
    std::filesystem::current_path(work);
    auto n = install_skill(ctx_, *r, "", "a/one", work + "/.agents/skills");
    std::filesystem::current_path(old);
    // EXPECT lets the test go on after a wrong success, so the bytes of the other file are still
    // compared.
    EXPECT_FALSE(n.ok()) << "installed " << *n;
    EXPECT_EQ(*fs::read_file(secret), "KEEP ME\n") << "written through the hard link";
  }
}

TEST_F(Items, SizeLimitAndHostileTreePaths) {
  host_.add_file("big/SKILL.md", "---\nname: big\ndescription: d\n---\n");
  // Exactly kMaxFileBytes is accepted and one byte more is refused, which fixes the limit as
  // inclusive.
  host_.add_file("big/exact.bin", std::string(kMaxFileBytes, 'a'));
  host_.add_file("huge/SKILL.md", "---\nname: huge\ndescription: d\n---\n");
  host_.add_file("huge/over.bin", std::string(kMaxFileBytes + 1, 'b'));
  auto r = ref();
  ASSERT_TRUE(install_skill(ctx_, *r, "", "big", dir_ + "/skills").ok());
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/skills/big/exact.bin"), kMaxFileBytes);
  auto over = install_skill(ctx_, *r, "", "huge", dir_ + "/skills");
  ASSERT_FALSE(over.ok());
  // The file is named relative to the skill directory, "over.bin" rather than "huge/over.bin".
  EXPECT_EQ(over.error().message(), "file over.bin exceeds per-file size limit");

  // Two entries survive. The others fall out for an empty element ("dir//etc/x"), a "." or ".."
  // element, ".." inside a file name ("notes..txt"), being a tree, merely sharing the prefix
  // ("dirx/q"), or having nothing after the slash ("dir/").
  std::vector<TreeEntry> tree = {{"dir/ok.md", "blob"},     {"dir//etc/x", "blob"},     {"dir/./y", "blob"},
                                 {"dir/a/../../z", "blob"}, {"dir/notes..txt", "blob"}, {"dir/sub/k", "blob"},
                                 {"dir/sub", "tree"},       {"dirx/q", "blob"},         {"dir/", "blob"}};
  auto files = collect_dir_files(tree, "dir");
  std::vector<std::string> names;
  // Joins both fields so one comparison covers them: the name is relative to the directory, while
  // rel_path keeps the full path, as in "sub/k=dir/sub/k".
  for (const auto& f : files) names.push_back(f.name + "=" + f.rel_path);
  EXPECT_EQ(names, (std::vector<std::string>{"ok.md=dir/ok.md", "sub/k=dir/sub/k"}));
}

TEST_F(Items, ListAndReadInstalledSkills) {
  // A directory that does not exist counts as an empty list, not as an error.
  auto none = list_installed(dir_ + "/absent", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/s/b-dir").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/s/b-dir/SKILL.md", "---\nname: bee\ndescription: B\n---\n").ok());
  // With no front matter the directory name stands in. A capital letter does not keep the skill
  // out of the list, though reading it by that name is refused below.
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/s/Apple").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/s/Apple/SKILL.md", "not front matter").ok());
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/s/no-skill-md").ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/s/file.txt", "x").ok());
  // Following this link would list "bee" a second time. The expected count of two shows it is
  // skipped, like the directory without SKILL.md and the plain file.
  std::filesystem::create_directory_symlink(dir_ + "/s/b-dir", dir_ + "/s/link");
  // Agents may refer to a skill by its directory or by its front-matter name: "lead" uses "b-dir",
  // "other" uses "bee", and both count for the same skill. The unknown "zzz" is ignored.
  auto list = list_installed(dir_ + "/s", {{"lead", {"b-dir"}}, {"other", {"bee", "Apple"}}, {"none", {"zzz"}}});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Apple");
  EXPECT_EQ((*list)[0].linked_in, std::vector<std::string>{"other"});
  EXPECT_EQ((*list)[1].name, "bee");
  EXPECT_EQ((*list)[1].description, "B");
  EXPECT_EQ((*list)[1].linked_in, (std::vector<std::string>{"lead", "other"}));

  // The directory Apple exists, so this error shows that the name is checked before the disk is
  // consulted.
  EXPECT_EQ(read_installed(dir_ + "/s", "Apple").error().message(), "skill name \"Apple\" is not valid");
  EXPECT_EQ(read_installed(dir_ + "/s", "ghost").error().message(),
            "skill \"ghost\" is not installed in the local registry");
  // Reading goes by directory name, "b-dir", not by the front-matter name "bee".
  EXPECT_EQ(*read_installed(dir_ + "/s", "b-dir"), "---\nname: bee\ndescription: B\n---\n");
}

TEST_F(Items, BrowseAndInstallAgents) {
  // The key "extra" is not one the listing reports, and it does not stop the agent from being
  // listed or installed.
  host_.add_file(
      "team/native/agent.json",
      R"({"name":"helper","description":"Helps","builtin":true,"tags":["t"],"tools":["Read"],"skills":["s1"],"extra":1})");
  host_.add_file("team/native/instruction.md", "Be helpful.");
  host_.add_file("team/native/docs/notes.md", "notes");
  // The tools are one comma-separated text and the model has a capital and a trailing space. The
  // listing is expected to split the first into two names and turn the second into
  // "claude-sonnet-4-6".
  host_.add_file("team/reviewer.md",
                 "---\nname: reviewer\ndescription: Reviews\ntools: Read, Grep\nmodel: Sonnet \n---\nReview it.");
  // Unreadable JSON does not fail the browse or hide the agent: it is listed under its directory
  // name, "broken".
  host_.add_file("team/broken/agent.json", "{not json");
  host_.add_file("team/Capital.md", "---\nname: capital\n---\n");
  host_.add_file("team/plain.md", "no front matter");
  // Well-formed, but below "skills", so it must not appear among the agents.
  host_.add_file("skills/x/agent.json", R"({"name":"hidden"})");
  host_.add_file("commands/cmd.md", "---\nname: cmd\n---\n");
  host_.add_file("instruction.md", "top");
  auto r = ref();
  auto list = browse_agents(ctx_, *r, "", dir_ + "/agents");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  // For a Markdown agent dir_path is the path of the file itself, and that same path is what
  // install_agent takes.
  for (const auto& a : *list) names.push_back(a.name + "@" + a.dir_path);
  EXPECT_EQ(names, (std::vector<std::string>{"broken@team/broken", "helper@team/native", "reviewer@team/reviewer.md"}));
  const AgentInfo& helper = (*list)[1];
  EXPECT_EQ(helper.group, "team");
  EXPECT_TRUE(helper.builtin);
  EXPECT_EQ(helper.skills, std::vector<std::string>{"s1"});
  const AgentInfo& reviewer = (*list)[2];
  EXPECT_EQ(reviewer.format, "claude");
  EXPECT_EQ(reviewer.model, "claude-sonnet-4-6");
  EXPECT_EQ(reviewer.tools, (std::vector<std::string>{"Read", "Grep"}));

  // The directory is "native" but the agent is installed as "helper", the name in its agent.json.
  auto native = install_agent(ctx_, *r, "", "team/native", dir_ + "/agents");
  ASSERT_TRUE(native.ok()) << native.error().message();
  EXPECT_EQ(*native, "helper");
  EXPECT_EQ(read("agents/helper/instruction.md"), "Be helpful.");
  EXPECT_EQ(read("agents/helper/docs/notes.md"), "notes");
  // One Markdown file becomes two: the front matter turns into agent.json and the body into
  // instruction.md.
  auto single = install_agent(ctx_, *r, "", "team/reviewer.md", dir_ + "/agents");
  ASSERT_TRUE(single.ok()) << single.error().message();
  EXPECT_EQ(
      read("agents/reviewer/agent.json"),
      "{\n  \"name\": \"reviewer\",\n  \"description\": \"Reviews\",\n  \"tools\": [\n    \"Read\",\n    \"Grep\"\n  "
      "],\n  \"model\": \"claude-sonnet-4-6\"\n}\n");
  EXPECT_EQ(read("agents/reviewer/instruction.md"), "Review it.");

  // Browsing again sees the two installs just made. Index 0 is "broken", which was not installed.
  auto again = browse_agents(ctx_, *r, "", dir_ + "/agents");
  EXPECT_TRUE((*again)[1].installed);
  EXPECT_TRUE((*again)[2].installed);

  EXPECT_EQ(*fetch_agent_json(ctx_, *r, "", "team/reviewer.md"),
            "---\nname: reviewer\ndescription: Reviews\ntools: Read, Grep\nmodel: Sonnet \n---\nReview it.");
  // The ending of the path decides what is fetched: without ".md" it is a directory whose
  // agent.json is wanted, with ".md" it is the file itself. The two messages differ accordingly.
  EXPECT_EQ(fetch_agent_json(ctx_, *r, "", "team/gone").error().message(), "HTTP 404 fetching agent.json");
  EXPECT_EQ(fetch_agent_json(ctx_, *r, "", "team/gone.md").error().message(), "HTTP 404 fetching team/gone.md");
}

TEST_F(Items, AddSkillToAgent) {
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/read/a").ok());
  ASSERT_TRUE(
      fs::write_file(dir_ + "/read/a/agent.json", R"({"name":"a","skills":["s1", 3, ""],"zeta":{"k":"<v>"}})").ok());
  // Reads from one directory and writes to another. The rewrite drops the number 3 and the empty
  // text from the skills, keeps the unknown key "zeta", and escapes the angle brackets.
  auto changed = add_skill_to_agent(dir_ + "/read", dir_ + "/write", "a", "s2");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(read("write/a/agent.json"),
            "{\n  \"name\": \"a\",\n  \"skills\": [\n    \"s1\",\n    \"s2\"\n  ],\n  \"zeta\": {\n    \"k\": "
            "\"\\u003cv\\u003e\"\n  }\n}\n");
  // The skill is already there, so the call succeeds with false, meaning nothing was changed.
  auto same = add_skill_to_agent(dir_ + "/write", dir_ + "/write", "a", "s1");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  EXPECT_EQ(add_skill_to_agent(dir_ + "/read", dir_ + "/w", "a", "Bad").error().message(),
            "skill name \"Bad\" is not valid");
  for (std::string agent : {"..", "a/b", ""})
    EXPECT_FALSE(add_skill_to_agent(dir_ + "/read", dir_ + "/w", agent, "s").ok());
  // Checked after the refused names: neither a bad skill name nor a bad agent name may get as far
  // as creating the target directory.
  EXPECT_FALSE(exists("w"));
  auto missing = add_skill_to_agent(dir_ + "/read", dir_ + "/w", "ghost", "s");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("agent \"ghost\": ")) << missing.error().message();
}

}  // namespace
}  // namespace ruvak::registries

namespace ruvak::registries {
namespace {

// What an install into the second of three directories (read in order) says
// of a skill of the same name: one read first keeps the installed one from
// being used, and is not called replaced; one at the target or read after
// it is replaced, and named so.
TEST_F(Items, ASkillOfTheSameNameIsNamedForWhatTheInstallDoesToIt) {
  // The order matters: a directory's position before or after the target decides whether its skill
  // wins or loses against the new one.
  const std::vector<std::string> dirs = {dir_ + "/first", dir_ + "/target", dir_ + "/after"};
  // The plan is filled in by hand, so this test needs no registry.
  ItemPlan plan;
  plan.name = "tidy";
  plan.target = dir_ + "/target/tidy";
  plan.files = {"SKILL.md"};
  struct Case {
    std::string there;  // the directory that holds a "tidy", "" for none
    ExistingItem::Effect effect;
    std::vector<std::string> said, unsaid;
  } cases[] = {
      {"", ExistingItem::Effect::None, {}, {}},
      {"first",
       ExistingItem::Effect::Shadowed,
       {"which will not be used: " + dir_ + "/first has one of the same name", "nothing is replaced", "Files written:"},
       {"replacing"}},
      {"target",
       ExistingItem::Effect::Overwrites,
       {"replacing the skill \"tidy\" at " + dir_ + "/target/tidy (its files are overwritten)"},
       {"not be used"}},
      {"after",
       ExistingItem::Effect::Supersedes,
       {"replacing the skill \"tidy\" at " + dir_ + "/after/tidy (that one is no longer used; its files stay)"},
       {"not be used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.there);
    // Removes the whole temporary directory, so the "tidy" of the previous case cannot influence
    // this one.
    std::filesystem::remove_all(dir_);
    for (const auto& d : dirs) ASSERT_TRUE(fs::mkdir_all(d).ok());
    if (!c.there.empty()) {
      // The directory stays empty: its presence alone is enough to count as an existing skill.
      ASSERT_TRUE(fs::mkdir_all(dir_ + "/" + c.there + "/tidy").ok());
    }
    const ExistingItem e = find_existing(dirs, "tidy", plan.target);
    EXPECT_EQ(e.effect, c.effect);
    // With no skill of that name anywhere there is nothing to ask, and the question is expected to
    // be empty.
    SkillQuestion q = skill_install_question(plan, dirs);
    q.question = askuser::undo_escapes(q.question);  // as shown
    EXPECT_EQ(q.question.empty(), c.there.empty()) << q.question;
    for (const auto& s : c.said) EXPECT_NE(q.question.find(s), std::string::npos) << s << "\n" << q.question;
    for (const auto& s : c.unsaid) EXPECT_EQ(q.question.find(s), std::string::npos) << s << "\n" << q.question;
    // The shadowed wording is compared whole, including the final comma that lets it sit inside a
    // longer sentence. The two replacing cases are matched only by their common part, as their
    // paths differ.
    if (c.effect == ExistingItem::Effect::Shadowed) {
      EXPECT_EQ(q.what, "skill \"tidy\", which would not be used because " + dir_ + "/first has one of the same name,");
    } else if (!c.there.empty()) {
      EXPECT_NE(q.what.find(", which would replace the skill \"tidy\" at "), std::string::npos) << q.what;
    }
  }
}

}  // namespace
}  // namespace ruvak::registries
