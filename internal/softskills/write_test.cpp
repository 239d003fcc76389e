#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/softskills/softskills.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::softskills {
namespace {

using nlohmann::json;

std::string content(const std::string& name, const std::string& body = "# Title\n## Steps\n1. do\n") {
  return "---\nname: " + name + "\ndescription: Use when testing.\n---\n" + body;
}

class WriteTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::make_temp_dir("softskills-w-");
    root_ = path::join({tmp_, "lib"});
    tools_ = write_tools(root_);
  }
  void TearDown() override { (void)fs::remove_all(tmp_); }

  std::string call(const std::string& tool, const json& args) {
    runtime::InvocationContext ictx;
    runtime::ToolContext tc(ictx, "c");
    for (auto& t : tools_) {
      if (t->name() != tool) continue;
      auto r = t->run(tc, args);
      EXPECT_TRUE(r.ok()) << "the write tools never fail the call: " << r.error().message();
      return r.ok() ? (*r)["result"].get<std::string>() : "";
    }
    ADD_FAILURE() << "no tool " << tool;
    return "";
  }
  std::string at(const std::string& rel) { return path::join({root_, rel}); }
  std::string read(const std::string& rel) { return fs::read_file(at(rel)).value_or("<missing>"); }
  void put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(fs::write_file_atomic(at(rel), data, {.make_parents = true}).ok());
  }

  std::string tmp_, root_;
  std::vector<runtime::ToolPtr> tools_;
};

TEST_F(WriteTools, OrderAndDeclarations) {
  std::vector<std::string> names;
  for (auto& t : tools_) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"softskill_create", "softskill_update", "softskill_delete",
                                             "softskill_index_append", "softskill_index_remove"}));
  auto decl = tools_[3]->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  EXPECT_EQ(decl->parameters->required, (std::vector<std::string>{"category", "name", "summary"}));
}

TEST_F(WriteTools, Create) {
  const std::string long_name(65, 'a');
  struct Case {
    std::string label;
    json args;
    std::string want;    // exact result; "<root>" stands for the library root
    std::string file;    // relative file expected to exist afterwards; empty: nothing written
    std::string stored;  // its expected content; empty: the content sent
  };
  std::vector<Case> cases = {
      {"agent given",
       {{"agent", "investigator"}, {"name", "triage-logs"}, {"content", content("triage-logs")}},
       "created <root>/investigator/triage-logs/SKILL.md (80 bytes)",
       "investigator/triage-logs/SKILL.md"},
      {"agent in the name",
       {{"name", "investigator/triage-logs"}, {"content", content("triage-logs")}},
       "created <root>/investigator/triage-logs/SKILL.md (80 bytes)",
       "investigator/triage-logs/SKILL.md"},
      {"empty agent before the slash",
       {{"name", "/solo"}, {"content", content("solo")}},
       "created <root>/solo/SKILL.md (73 bytes)",
       "solo/SKILL.md"},
      {"qualified name line is stored plain",
       {{"name", "triage"}, {"content", content("investigator/triage")}},
       "created <root>/triage/SKILL.md (75 bytes)",
       "triage/SKILL.md",
       content("triage")},
      {"no opening",
       {{"name", "a"}, {"content", "name: a\n"}},
       "Error: content must start with `---` YAML frontmatter delimiter"},
      {"crlf opening",
       {{"name", "a"}, {"content", "---\r\nname: a\r\ndescription: d\r\n---\r\n"}},
       "Error: content must start with `---` YAML frontmatter delimiter"},
      {"no closing",
       {{"name", "a"}, {"content", "---\nname: a\ndescription: d\n"}},
       "Error: content missing closing `---` for YAML frontmatter"},
      {"no name", {{"name", "a"}, {"content", "---\ndescription: d\n---\n"}}, "Error: frontmatter missing `name:`"},
      {"no description",
       {{"name", "a"}, {"content", "---\nname: a\n---\n"}},
       "Error: frontmatter missing `description:`"},
      {"name with a suffix",
       {{"name", "deploy"}, {"content", content("deploy-fast")}},
       "Error: frontmatter `name:` must equal \"deploy\" (the directory name)"},
      {"empty name", {{"name", ""}, {"content", content("a")}}, "Error: name is empty"},
      {"65 bytes", {{"name", long_name}, {"content", content(long_name)}}, "Error: name exceeds 64 chars"},
      {"upper case",
       {{"name", "Deploy"}, {"content", content("Deploy")}},
       "Error: name \"Deploy\" contains invalid character 'D' (allowed: a-z, 0-9, -)"},
      {"leading dash",
       {{"name", "-x"}, {"content", content("-x")}},
       "Error: name \"-x\" must not start or end with dash"},
      {"two dashes",
       {{"name", "a--b"}, {"content", content("a--b")}},
       "Error: name \"a--b\" must not hold two dashes in a row (the skill could not be loaded)"},
      // Content the soft-skill reader would refuse is not written.
      {"description over 1024 bytes",
       {{"name", "long"}, {"content", "---\nname: long\ndescription: " + std::string(1025, 'd') + "\n---\nbody\n"}},
       "Error: SKILL.md: description exceeds 1024 bytes (the skill could not be loaded)"},
      {"extra key",
       {{"name", "extra"}, {"content", "---\nname: extra\ndescription: d\nversion: 2\n---\nbody\n"}},
       "Error: SKILL.md: unknown front matter key \"version\" (the skill could not be loaded)"},
      {"invalid YAML",
       {{"name", "bad"}, {"content", "---\nname: bad\ndescription: [unclosed\n---\nbody\n"}},
       "<prefix>Error: SKILL.md: front matter: "},
      {"dot agent",
       {{"agent", ".."}, {"name", "x"}, {"content", content("x")}},
       "Error: invalid agent name: name \"..\" contains invalid character '.' (allowed: a-z, 0-9, -)"},
      {"slash agent",
       {{"agent", "a/b"}, {"name", "x"}, {"content", content("x")}},
       "Error: invalid agent name: name \"a/b\" contains invalid character '/' (allowed: a-z, 0-9, -)"},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(root_);
    json args = c.args;
    args.emplace("agent", "");
    const std::string got = call("softskill_create", args);
    if (c.want.starts_with("<prefix>")) {
      const std::string want = c.want.substr(std::string_view("<prefix>").size());
      EXPECT_EQ(got.substr(0, want.size()), want) << c.label << ": " << got;
      EXPECT_TRUE(got.ends_with("(the skill could not be loaded)")) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, str::replace_all(c.want, "<root>", root_)) << c.label;
    }
    if (c.file.empty()) {
      EXPECT_FALSE(fs::exists(root_)) << c.label << ": nothing is written on a refusal";
    } else {
      EXPECT_EQ(read(c.file), c.stored.empty() ? c.args["content"].get<std::string>() : c.stored) << c.label;
      EXPECT_EQ(fs::file_mode(at(c.file)).value_or(0) & 0777, 0644u) << c.label;
    }
  }
  EXPECT_FALSE(fs::exists(path::join({tmp_, "x"})));
}

TEST_F(WriteTools, FileSystemFailuresAreResultTexts) {
  // The library root is a plain file: no directory can be made below it.
  ASSERT_TRUE(fs::write_file(root_, "not a directory").ok());
  const std::string create = call("softskill_create", {{"agent", ""}, {"name", "a"}, {"content", content("a")}});
  EXPECT_EQ(create.rfind("Error creating dir: ", 0), 0u) << create;
  (void)fs::remove_all(root_);
  ASSERT_TRUE(fs::mkdir_all(at("b/SKILL.md")).ok());  // a directory where the file belongs
  const std::string update =
      call("softskill_update",
           {{"agent", ""}, {"name", "b"}, {"content", content("b")}, {"reason", "a reason of enough length"}});
  EXPECT_EQ(update.rfind("Error reading " + at("b/SKILL.md") + ": ", 0), 0u) << update;
  EXPECT_EQ(call("softskill_create", {{"agent", ""}, {"name", "/b"}, {"content", content("/b")}}),
            "Error: soft-skill \"b\" already exists at " + at("b/SKILL.md") + "; use softskill_update instead");
}

TEST_F(WriteTools, CreateRefusesAnExistingSkill) {
  put("deploy/SKILL.md", content("deploy", "old\n"));
  EXPECT_EQ(
      call("softskill_create", {{"agent", ""}, {"name", "deploy"}, {"content", content("deploy")}}),
      "Error: soft-skill \"deploy\" already exists at " + at("deploy/SKILL.md") + "; use softskill_update instead");
  EXPECT_EQ(read("deploy/SKILL.md"), content("deploy", "old\n"));
}

// A SKILL.md of 1,000 bytes with 100 distinct words (8 of them in the
// front matter and the padding word).
std::string hundred_words() {
  std::string body;
  for (int i = 0; i < 92; ++i) body += fmt::format("w{:02d}x ", i);
  std::string text = content("big", body);
  text += std::string(1000 - text.size() - 1, 'z') + "\n";  // the last word grows
  return text;
}

TEST_F(WriteTools, Update) {
  const std::string reason = "covers the retry path now";
  const std::string base = hundred_words();
  ASSERT_EQ(base.size(), 1000u);
  struct Case {
    std::string label;
    std::string agent, name, content, why;
    std::string want;  // exact; "<file>" stands for the skill file
  };
  std::vector<Case> cases = {
      {"short reason", "", "big", base + "more words here\n", "   nineteen-bytes-xx   ",
       "Error: `reason` must be at least 20 non-whitespace chars explaining the genuine improvement"},
      {"missing skill", "", "none", content("none"), reason,
       "Error: soft-skill \"none\" does not exist at " + at("none/SKILL.md") + "; use softskill_create"},
      {"bad name", "", "Big", base, reason,
       "Error: name \"Big\" contains invalid character 'B' (allowed: a-z, 0-9, -)"},
      {"white space only", "", "big", str::replace_all(base, "x ", "x \n\t "), reason,
       "Error: change rejected as trivial (whitespace-only or below 3% diff). Soft-skills must only change for "
       "substantive improvements."},
      {"trailing line feed", "", "big", base + "\n", reason,
       "Error: change rejected as trivial (whitespace-only or below 3% diff). Soft-skills must only change for "
       "substantive improvements."},
      {"two new words", "", "big", base + "alphaxxxx betaxxxxx\n", reason,
       "Error: change rejected as trivial (whitespace-only or below 3% diff). Soft-skills must only change for "
       "substantive improvements."},
      {"bad content", "", "big", "---\nname: big\n---\n", reason, "Error: frontmatter missing `description:`"},
      {"unloadable content", "", "big", "---\nname: big\ndescription: d\ntags: [a]\n---\n" + base, reason,
       "Error: SKILL.md: unknown front matter key \"tags\" (the skill could not be loaded)"},
      {"four new words", "", "big", base + "aaaa bbbb cccc dddd\n", "  " + std::string(20, 'r') + "  ",
       "updated <file> (1020 bytes; reason: " + std::string(20, 'r') + ")"},
      {"qualified name", "", "team/big", content("team/big", "a wholly new text\n"), reason,
       "updated " + at("team/big/SKILL.md") + " (67 bytes; reason: " + reason + ")"},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(root_);
    put("big/SKILL.md", base);
    put("team/big/SKILL.md", base);
    EXPECT_EQ(
        call("softskill_update", {{"agent", c.agent}, {"name", c.name}, {"content", c.content}, {"reason", c.why}}),
        str::replace_all(c.want, "<file>", at("big/SKILL.md")))
        << c.label;
    bool updated = c.want.rfind("updated", 0) == 0;
    if (c.name == "team/big") {
      EXPECT_EQ(read("team/big/SKILL.md"), content("big", "a wholly new text\n")) << "stored with the plain name";
    } else {
      EXPECT_EQ(read("big/SKILL.md"), updated ? c.content : base) << c.label;
    }
  }
}

TEST_F(WriteTools, Delete) {
  const std::string reason = "superseded by deploy-v2 entirely";
  struct Case {
    std::string label;
    std::string agent, name, why;
    std::string want;
  };
  std::vector<Case> cases = {
      {"short reason", "", "deploy", "too short",
       "Error: `reason` must be at least 20 non-whitespace chars explaining why the skill is obsolete"},
      {"qualified name", "", "team/deploy", reason,
       "Error: name \"team/deploy\" contains invalid character '/' (allowed: a-z, 0-9, -)"},
      {"missing", "", "gone", reason, "Error: soft-skill \"gone\" does not exist at " + at("gone/SKILL.md")},
      {"agent skill", "team", "deploy", reason, "deleted " + at("team/deploy") + " (reason: " + reason + ")"},
      {"lead skill", "", "deploy", "  " + reason + "  ", "deleted " + at("deploy") + " (reason: " + reason + ")"},
  };
  for (const auto& c : cases) {
    (void)fs::remove_all(root_);
    put("deploy/SKILL.md", content("deploy"));
    put("deploy/references/r.md", "r");
    put("team/deploy/SKILL.md", content("deploy"));
    EXPECT_EQ(call("softskill_delete", {{"agent", c.agent}, {"name", c.name}, {"reason", c.why}}), c.want) << c.label;
  }
  EXPECT_FALSE(fs::exists(at("deploy")));
  EXPECT_TRUE(fs::exists(at("team/deploy/SKILL.md")));
}

TEST(IndexText, InsertAndRemove) {
  const std::string idx(kNewIndex);
  struct Case {
    std::string label;
    std::string text, category, name;
    std::string want, message;
  };
  std::vector<Case> cases = {
      {"empty text", "", "deploy", "a", idx + "\n### deploy\n- **a** — s\n",
       "appended new category \"deploy\" with skill \"a\""},
      {"same category", idx + "\n### deploy\n- **a** — s\n", "deploy", "b",
       idx + "\n### deploy\n- **a** — s\n- **b** — s\n", "appended skill \"b\" under category \"deploy\""},
      {"another category goes last", idx + "\n### deploy\n- **a** — s\n\n### lint\n- **l** — s\n", "deploy", "b",
       idx + "\n### deploy\n- **a** — s\n- **b** — s\n\n### lint\n- **l** — s\n",
       "appended skill \"b\" under category \"deploy\""},
      {"new category at the end", idx + "\n### deploy\n- **a** — s\n\n\n", "lint", "l",
       idx + "\n### deploy\n- **a** — s\n\n### lint\n- **l** — s\n", "appended new category \"lint\" with skill \"l\""},
      {"already listed", idx + "\n### deploy\n- **a** — old\n", "deploy", "a", idx + "\n### deploy\n- **a** — old\n",
       "skill \"a\" already listed under category \"deploy\" (no change)"},
      {"same skill, other category", idx + "\n### deploy\n- **a** — s\n", "lint", "a",
       idx + "\n### deploy\n- **a** — s\n\n### lint\n- **a** — s\n", "appended new category \"lint\" with skill \"a\""},
      {"prefix of a heading", idx + "\n### deploy-tools\n- **t** — s\n", "deploy", "a",
       idx + "\n### deploy-tools\n- **t** — s\n\n### deploy\n- **a** — s\n",
       "appended new category \"deploy\" with skill \"a\""},
      {"heading without entries", idx + "\n### deploy\n\n### lint\n- **l** — s\n", "deploy", "a",
       idx + "\n### deploy\n\n- **a** — s\n\n### lint\n- **l** — s\n",
       "appended skill \"a\" under category \"deploy\""},
      {"heading is the last line", idx + "\n### deploy", "deploy", "a", idx + "\n### deploy\n- **a** — s\n",
       "appended skill \"a\" under category \"deploy\""},
      {"no categories heading", "# Mine\nnotes\n", "deploy", "a",
       "# Mine\nnotes\n\n## Categories\n\n### deploy\n- **a** — s\n",
       "appended new category \"deploy\" with skill \"a\""},
  };
  for (const auto& c : cases) {
    auto [text, msg] = insert_index_entry(c.text, c.category, c.name, "s");
    EXPECT_EQ(text, c.want) << c.label;
    EXPECT_EQ(msg, c.message) << c.label;
  }

  const std::string twice = idx + "\n### a\n- **x** — 1\n\n### b\n- **x** — 2\n";
  auto [once, m1] = remove_index_entry(twice, "x");
  EXPECT_EQ(once, idx + "\n### a\n\n### b\n- **x** — 2\n");
  EXPECT_EQ(m1, "removed skill \"x\" from index");
  auto [none, m2] = remove_index_entry(once, "y");
  EXPECT_EQ(none, once);
  EXPECT_EQ(m2, "skill \"y\" not found in index (no change)");
}

TEST_F(WriteTools, IndexAppendAndRemove) {
  put("a/SKILL.md", content("a"));
  put("b/SKILL.md", content("b"));
  put("team/t/SKILL.md", content("t"));
  struct Step {
    std::string tool;
    json args;
    std::string want;  // "<root>" stands for the library root
  };
  std::vector<Step> steps = {
      {"softskill_index_append",
       {{"category", "deploy"}, {"name", "a"}, {"summary", " first one "}},
       "appended new category \"deploy\" with skill \"a\""},
      {"softskill_index_append",
       {{"category", "deploy"}, {"name", "a"}, {"summary", "again"}},
       "skill \"a\" already listed under category \"deploy\" (no change)"},
      {"softskill_index_append",
       {{"category", " "}, {"name", "a"}, {"summary", "s"}},
       "Error: category, name and summary are all required"},
      {"softskill_index_append",
       {{"category", "Deploy"}, {"name", "a"}, {"summary", "s"}},
       "Error: invalid category: name \"Deploy\" contains invalid character 'D' (allowed: a-z, 0-9, -)"},
      {"softskill_index_append",
       {{"category", "deploy"}, {"name", "a b"}, {"summary", "s"}},
       "Error: name \"a b\" contains invalid character ' ' (allowed: a-z, 0-9, -)"},
      {"softskill_index_append",
       {{"category", "deploy"}, {"name", "c"}, {"summary", "s"}},
       "Error: <root>/c/SKILL.md does not exist — call softskill_create first, then softskill_index_append"},
      {"softskill_index_append",
       {{"agent", ".."}, {"category", "deploy"}, {"name", "a"}, {"summary", "s"}},
       "Error: invalid agent name: name \"..\" contains invalid character '.' (allowed: a-z, 0-9, -)"},
      {"softskill_index_append",
       {{"category", "lint"}, {"name", "b"}, {"summary", "second"}},
       "appended new category \"lint\" with skill \"b\""},
      {"softskill_index_append",
       {{"category", "ops"}, {"name", "team/t"}, {"summary", "agent's"}},
       "appended new category \"ops\" with skill \"t\""},
      {"softskill_index_remove", {{"name", ""}}, "Error: name is required"},
      {"softskill_index_remove",
       {{"name", "team/t"}},
       "Error: name \"team/t\" contains invalid character '/' (allowed: a-z, 0-9, -)"},
      {"softskill_index_remove",
       {{"agent", "other"}, {"name", "t"}},
       "skill \"t\" not found in index (file does not exist)"},
      {"softskill_index_remove", {{"name", "zz"}}, "skill \"zz\" not found in index (no change)"},
      {"softskill_index_remove", {{"name", " b "}}, "removed skill \"b\" from index"},
  };
  for (const auto& s : steps) {
    json args = s.args;
    args.emplace("agent", "");
    EXPECT_EQ(call(s.tool, args), str::replace_all(s.want, "<root>", root_)) << s.args.dump();
  }
  EXPECT_EQ(read("INDEX.md"),
            "# Soft-Skills Library\n\n## Categories\n\n### deploy\n- **a** — first one\n\n### lint\n");
  EXPECT_EQ(read("team/INDEX.md"), "# Soft-Skills Library\n\n## Categories\n\n### ops\n- **t** — agent's\n");
  EXPECT_EQ(fs::file_mode(at("INDEX.md")).value_or(0) & 0777, 0644u);
  EXPECT_FALSE(fs::exists(at("other"))) << "a remove creates nothing";
}

TEST_F(WriteTools, TwoProcessesAppendingLoseNoEntry) {
  constexpr int kEach = 100;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      std::string name = fmt::format("p{}-s{:03d}", p, i);
      put(name + "/SKILL.md", content(name));
    }
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string r = call("softskill_index_append", {{"agent", ""},
                                                        {"category", fmt::format("cat-{}", i % 3)},
                                                        {"name", fmt::format("p{}-s{:03d}", p, i)},
                                                        {"summary", "s"}});
        if (r.rfind("appended", 0) != 0) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read("INDEX.md");
  std::set<std::string> entries;
  for (const auto& line : str::split(text, "\n"))
    if (line.rfind("- **", 0) == 0) entries.insert(line);
  EXPECT_EQ(entries.size(), 2u * kEach);
  EXPECT_EQ(text.rfind(std::string(kNewIndex), 0), 0u);
  for (const std::string cat : {"cat-0", "cat-1", "cat-2"}) {
    EXPECT_EQ(str::split(text, "### " + cat + "\n").size(), 2u) << cat << " appears once";
  }
}

}  // namespace
}  // namespace ruvak::softskills

namespace ruvak::softskills {
namespace {

// A soft-skill library in the project (a relative softskills_dir): every
// writer of it (the curator's tools, the statistics and their lock, the
// toolset's directory) writes only where the path resolves inside the
// project. A link of the repository's out of it, existing or dangling, at
// the library, a skill's directory or a file, is refused and what it leads
// to stays as it was; a link that stays inside is followed.
TEST(ProjectLibrary, NoWriterFollowsTheRepositorysLinkOut) {
  const std::string tmp = *fs::make_temp_dir("softskills-proj-");
  const std::string proj = tmp + "/proj", lib = proj + "/lib", outside = tmp + "/outside";
  const paths::Env env = paths::Env::fixed({{"RUVAK_HOME", tmp + "/home/.ruvak"}}, proj, tmp + "/home");
  auto tool = [&](const std::string& name, const json& args) {
    runtime::InvocationContext ictx;
    runtime::ToolContext tc(ictx, "c");
    for (auto& t : write_tools(lib, env))
      if (t->name() == name) return (*t->run(tc, args))["result"].get<std::string>();
    return std::string("no tool ") + name;
  };
  // The statistics are written for the process's working directory.
  auto in_project = [&](const std::function<std::string()>& fn) {
    const std::string old = path::getwd().value_or("/");
    EXPECT_EQ(::chdir(proj.c_str()), 0);
    std::string out = fn();
    EXPECT_EQ(::chdir(old.c_str()), 0);
    return out;
  };
  auto said = [](const Status& st) { return st.ok() ? std::string("done") : st.error().message(); };
  const std::string reason = "superseded by deploy-v2 entirely";
  struct Case {
    const char* what;
    std::string link, to;  // the repository's link (below the project) and where it leads
    std::function<std::string()> act;
    std::string watched;  // a path outside the project that must stay as it was
    std::string before;   // its content before ("<missing>": none; "<dir>": an empty directory)
  };
  const std::vector<Case> cases = {
      {"the library itself", lib, outside,
       [&] {
         return tool("softskill_create", {{"name", "a"}, {"content", content("a")}});
       },
       outside, "<dir>"},
      {"a skill's directory", lib + "/a", outside,
       [&] {
         return tool("softskill_create", {{"name", "a"}, {"content", content("a")}});
       },
       outside, "<dir>"},
      {"a skill file", lib + "/a/SKILL.md", outside + "/mine.md",
       [&] {
         return tool("softskill_update",
                     {{"name", "a"}, {"content", content("a", "# New\n## Steps\n1. other\n")}, {"reason", reason}});
       },
       outside + "/mine.md", "mine"},
      {"a dangling index", lib + "/INDEX.md", outside + "/evil.desktop",
       [&] {
         return tool("softskill_index_append", {{"category", "ops"}, {"name", "a"}, {"summary", "s"}});
       },
       outside + "/evil.desktop", "<missing>"},
      {"a dangling statistics lock", lib + "/_stats.json.lock", outside + "/evil.desktop",
       [&] {
         return in_project([&] { return said(update_stats(lib, [](Stats& s) { s.record_load("a", "", {}); })); });
       },
       outside + "/evil.desktop", "<missing>"},
      {"the statistics", lib + "/_stats.json", outside + "/mine.md",
       [&] {
         return in_project([&] { return said(update_stats(lib, [](Stats& s) { s.record_load("a", "", {}); })); });
       },
       outside + "/mine.md", "mine"},
      {"the toolset's directory", lib, outside + "/missing",
       [&] {
         auto ts = make_toolset(Context(), lib + "/deep", nullptr, env);
         return ts.ok() ? std::string("done") : ts.error().message();
       },
       outside + "/missing", "<missing>"},
  };
  auto state = [](const std::string& p) {
    if (fs::is_dir(p)) return fs::list_dir(p)->empty() ? std::string("<dir>") : "<dir with files>";
    return fs::read_file(p).value_or("<missing>");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::remove_all(tmp).ok());
    ASSERT_TRUE(fs::mkdir_all(proj + "/.git").ok());
    ASSERT_TRUE(fs::mkdir_all(outside).ok());
    ASSERT_TRUE(fs::write_file_atomic(lib + "/a/SKILL.md", content("a"), {.make_parents = true}).ok());
    ASSERT_TRUE(fs::write_file(outside + "/mine.md", "mine").ok());
    if (c.watched == outside) {
      ASSERT_TRUE(fs::remove_file(outside + "/mine.md").ok());
    }
    (void)fs::remove_all(c.link);
    ASSERT_TRUE(fs::mkdir_all(path::dir(c.link)).ok());
    ASSERT_EQ(::symlink(c.to.c_str(), c.link.c_str()), 0);
    const std::string got = c.act();
    EXPECT_NE(got.find("leads out of the project (to " + outside), std::string::npos) << got;
    EXPECT_EQ(state(c.watched), c.before);
  }

  // A link that stays inside the project is followed.
  ASSERT_TRUE(fs::remove_all(tmp).ok());
  ASSERT_TRUE(fs::mkdir_all(proj + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(proj + "/shared").ok());
  ASSERT_EQ(::symlink("shared", lib.c_str()), 0);
  EXPECT_EQ(tool("softskill_create", {{"name", "a"}, {"content", content("a")}}),
            "created " + lib + "/a/SKILL.md (" + std::to_string(content("a").size()) + " bytes)");
  EXPECT_TRUE(fs::exists(proj + "/shared/a/SKILL.md"));
  EXPECT_EQ(in_project([&] { return said(update_stats(lib, [](Stats& s) { s.record_load("a", "", {}); })); }), "done");
  EXPECT_TRUE(fs::exists(proj + "/shared/_stats.json"));
  EXPECT_EQ(tool("softskill_delete", {{"name", "a"}, {"reason", reason}}),
            "deleted " + lib + "/a (reason: " + reason + ")");
  EXPECT_FALSE(fs::exists(proj + "/shared/a"));
  (void)fs::remove_all(tmp);
}

}  // namespace
}  // namespace ruvak::softskills
