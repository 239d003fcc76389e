/*
 * Tests the decision to leave files out of a model's context from two sides. The first tests call
 * withheld with small lambda checks and look at the line returned and the log. The last one scans
 * the program's own sources and compares them with the list of readers. The installed checks are
 * shared by the process, so tests put back what they replaced. The record of logged lines is not
 * cleared between tests, so a log count holds only for places and paths not used before it.
 */
#include "internal/ctxreads/ctxreads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"

namespace ruvak::ctxreads {
namespace {

namespace stdfs = std::filesystem;

// Puts a check in place for one test and takes it away afterwards.
class InstalledDenyCheck {
 public:
  // install returns the check it replaced, and the destructor hands that one back, so objects may
  // be nested.
  explicit InstalledDenyCheck(DenyCheck c) : before_(install(std::move(c))) {}
  ~InstalledDenyCheck() { install(std::move(before_)); }

 private:
  DenyCheck before_;
};

// A repository's AGENT.md (or any file read into a prompt) that leads to the
// process's environment, an endless device or a pipe is left out with no
// rule at all; an ordinary file, linked or not, goes in.
TEST(ContextReads, PathsLeadingToNoOrdinaryFileAreLeftOutWithoutARule) {
  // With an empty check no deny rule can apply, so a file left out below is left out for its kind
  // alone.
  InstalledDenyCheck none{DenyCheck()};
  auto d = fs::make_temp_dir("ruvak-ctxreads-sys-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  ASSERT_TRUE(fs::write_file(dir + "/notes.md", "notes").ok());
  // The pipe has no writer, so opening it to read would hang; the test also shows that the
  // decision is made without opening it.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string target;  // what the link leads to; empty: the path itself
    bool left_out;
  };
  // All cases but "plain" go through a symbolic link. "dangling" is not left out, because a target
  // that cannot be resolved is for the reader to report.
  const Case cases[] = {
      {"environ", "/proc/self/environ", true},
      {"cmdline", "/proc/1/cmdline", true},
      {"zero", "/dev/zero", true},
      {"urandom", "/dev/urandom", true},
      {"kernel", "/proc/sys/kernel/hostname", true},
      {"sysfs", "/sys/kernel/uevent_seqnum", true},
      {"fifo", dir + "/pipe", true},
      {"plain", "", false},
      {"linked", dir + "/notes.md", false},
      {"dangling", dir + "/nowhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target.rfind("/sys/", 0) == 0 && !fs::exists(c.target)) continue;  // no sysfs in this container
    std::string path = dir + "/notes.md";
    if (!c.target.empty()) {
      // The case name in the link's file name keeps the links apart in the one directory.
      path = dir + "/" + c.name + "-AGENT.md";
      stdfs::create_symlink(c.target, path);
    }
    auto line = withheld(Place::AgentMd, path);
    EXPECT_EQ(line.has_value(), c.left_out) << (line ? *line : "");
    if (line) {
      // Proves the reason as well as the result: this wording comes from the test of the file's
      // kind and not from a rule.
      EXPECT_NE(line->find("not an ordinary file"), std::string::npos) << *line;
    }
  }
  (void)fs::remove_all(dir);
}

TEST(ContextReads, WithheldNamesTheFileOnceInTheLogAndEveryTimeToTheReader) {
  {
    // The inner block ends this scope before the next check is installed, so the two do not
    // overlap.
    InstalledDenyCheck none{DenyCheck()};
    EXPECT_FALSE(withheld(Place::AgentMd, "/p/AGENT.md")) << "no check installed: nothing is withheld";
  }
  InstalledDenyCheck check([](const std::string& p) { return p.find("secret") != std::string::npos; });
  log::Capture logs;
  EXPECT_FALSE(withheld(Place::FileReference, "/p/notes.txt"));
  // Asks twice for the same place and path: both calls must return the line, and only the first
  // may log it.
  for (int i = 0; i < 2; i++) {
    auto line = withheld(Place::FileReference, "/p/secret-notes.txt");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"@\" reference /p/secret-notes.txt"), std::string::npos) << *line;
    EXPECT_NE(line->find("deny rule"), std::string::npos) << *line;
  }
  // The same path under another place is a new key, so it is logged again. That makes the two
  // messages counted below: one for the reference, one for the skill file.
  auto other = withheld(Place::SkillFile, "/p/secret-notes.txt");
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("skill file /p/secret-notes.txt"), std::string::npos) << *other;
  // One line per place and path, however often a reader asks.
  ASSERT_EQ(logs.messages().size(), 2u) << logs.text();
  EXPECT_EQ(logs.messages()[0], withheld_line(Place::FileReference, "/p/secret-notes.txt"));
}

// Reads made for an agent (ForAgent, nested scopes restored in turn, each
// thread its own) also leave out what that agent's own rules refuse, with a
// line naming the agent; the process's deny rule comes first, and reads for
// no agent, or for another, are not affected.
TEST(ContextReads, AReadForAnAgentLeavesOutWhatItsOwnRulesRefuse) {
  InstalledDenyCheck check([](const std::string& p) { return p.find("secret") != std::string::npos; });
  // `before` keeps the agent check found here, and the last line of the test installs it again.
  const AgentCheck before = install_agent_check([](std::string_view agent, const std::string& p) {
    return agent == "leader" && p.find("private") != std::string::npos;
  });
  log::Capture logs;
  const std::string priv = "/p/private/AGENT.md";
  // The path matches the agent check, but no ForAgent is alive, so that check is not asked.
  EXPECT_FALSE(withheld(Place::AgentMd, priv)) << "a read for no agent";
  {
    ForAgent reading("leader");
    EXPECT_EQ(reading_for(), "leader");
    auto line = withheld(Place::AgentMd, priv);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, withheld_line_for_agent(Place::AgentMd, priv, "leader"));
    EXPECT_NE(line->find("agent \"leader\""), std::string::npos) << *line;
    EXPECT_FALSE(withheld(Place::AgentMd, "/p/AGENT.md"));
    auto denied = withheld(Place::AgentMd, "/p/secret/AGENT.md");
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, withheld_line(Place::AgentMd, "/p/secret/AGENT.md")) << "the process's rule comes first";
    {
      ForAgent other("helper");
      EXPECT_FALSE(withheld(Place::AgentMd, priv)) << "another agent's reads";
      // Starts as true so that the expectation below can only hold if the thread really stored its
      // result. A new thread begins with its own empty name and does not inherit "helper" or
      // "leader" from this one.
      bool elsewhere = true;
      std::thread([&] { elsewhere = withheld(Place::AgentMd, priv).has_value(); }).join();
      EXPECT_FALSE(elsewhere) << "another thread reads for no agent";
    }
    // The destructor of the inner scope has put "leader" back. Another place is asked here, which
    // shows that the agent's rule does not depend on the kind of file.
    EXPECT_TRUE(withheld(Place::SkillFile, priv)) << "the outer scope is back";
  }
  EXPECT_EQ(reading_for(), "");
  EXPECT_FALSE(withheld(Place::AgentMd, priv));
  // Without an agent check nothing is left out for the agent.
  install_agent_check(AgentCheck());
  {
    // The agent is named but the check is empty, which must count as no refusal and not be called.
    ForAgent reading("leader");
    EXPECT_FALSE(withheld(Place::AgentMd, priv));
  }
  install_agent_check(before);
}

TEST(ContextReads, ControlCharactersOfAPathDoNotReachTheTerminal) {
  // The escape byte followed by "[2J" clears a terminal's screen. The hex escape in the literal
  // ends at "[", which is no hex digit.
  const std::string line = withheld_line(Place::AgentMd, "/p/\x1b[2Jx/AGENT.md");
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// The environment variable wins, for a run where the path compiled in does not lead to the
// sources. Otherwise three steps up from root/internal/ctxreads/ctxreads_test.cpp give the root.
std::string source_root() {
  if (const char* src = std::getenv("RUVAK_SOURCE_DIR")) return src;
  return path::dir(path::dir(path::dir(__FILE__)));
}

// The program's own sources (tests left out), relative to the root.
std::map<std::string, std::string> program_sources(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const char* top : {"agent", "cmd", "internal", "platform"}) {
    std::error_code ec;
    // The overloads with an error code do not throw: a top directory that cannot be opened gives
    // the end iterator and adds no files.
    for (auto it = stdfs::recursive_directory_iterator(root + "/" + top, ec); it != stdfs::end(it); it.increment(ec)) {
      const std::string p = it->path().string();
      if (!it->is_regular_file() || !p.ends_with(".cpp") || p.ends_with("_test.cpp")) continue;
      auto text = fs::read_file(p);
      // Cuts the root and the slash after it: with root "/src", "/src/agent/agent.cpp" becomes
      // "agent/agent.cpp", the form that readers() uses. The root must therefore come without a
      // trailing slash.
      if (text.ok()) out[p.substr(root.size() + 1)] = std::move(*text);
    }
  }
  return out;
}

// The spelling of each place in code.
const std::map<Place, std::string> kPlaceNames = {
    {Place::AgentMd, "AgentMd"},
    {Place::AgentInstruction, "AgentInstruction"},
    {Place::SkillFile, "SkillFile"},
    {Place::FileReference, "FileReference"},
};

// Sources that read files of the names models are given, for another end
// than a model's context.
const std::map<std::string, std::string> kReadsForOtherEnds = {
    {"internal/softskills/write.cpp", "the soft-skill write tools compare and replace SKILL.md"},
    {"internal/registries/registries.cpp", "manifests of remote registries"},
    {"internal/registrymeta/registrymeta.cpp", "the settings screen's lists of agents and skills"},
    {"internal/settings/settings.cpp", "keeps an agent's instruction.md when the settings tools rewrite its entry"},
    {"internal/configedit/sections.cpp", "which layer holds a skill"},
    {"internal/configedit/agents.cpp", "writes of agent entries and their instruction.md"},
    {"internal/configedit/history.cpp", "the configuration change history"},
    {"cmd/tui/settings_actions.cpp", "the settings screen's editors"},
    {"cmd/importagent/importagent.cpp", "import of a foreign agent definition the user names"},
    {"platform/runtime/skill.cpp", "the skill source, reading through the view its caller guards"},
    {"agent/project_config.cpp",
     "a project skill's requires.json, whose text the trust question shows (SKILL.md and AGENT.md are only named "
     "in the table of project keys)"},
    {"agent/runtime_config.cpp",
     "whether a project layer defines an agent (its instruction.md looked for, not read) and a project's output "
     "filters, whose text the trust question shows"},
};

// Works in both directions. Each listed reader must exist and name its place in code; then each
// source that asks withheld, or reads files with these names, must be listed as a reader or given
// a reason in kReadsForOtherEnds. It compares text only, so a call spelled another way is not
// matched.
TEST(ContextReads, EveryReaderOfPromptFilesIsListed) {
  // Together with the order check below, this means a new place needs an entry in both tables; the
  // lookup with at() further down would throw for a missing one.
  ASSERT_EQ(kPlaceNames.size(), places().size());
  // info() finds an entry by its index, so this order is a rule of the code and not a matter of
  // style.
  for (size_t i = 0; i < places().size(); i++) EXPECT_EQ(static_cast<size_t>(places()[i].place), i);

  const std::string root = source_root();
  const auto sources = program_sources(root);
  // Without this, a wrong root would leave the loop over the sources with nothing to look at, and
  // it would pass.
  ASSERT_GT(sources.size(), 100u) << "sources not found under " << root;
  std::set<std::string> listed;
  for (const auto& r : readers()) {
    listed.insert(std::string(r.source));
    auto it = sources.find(std::string(r.source));
    ASSERT_NE(it, sources.end()) << r.source << " is listed but does not exist";
    EXPECT_NE(it->second.find("ctxreads::Place::" + kPlaceNames.at(r.place)), std::string::npos)
        << r.source << " is listed as a reader but does not ask about its files";
  }
  // The quote at the end of each name is the one that closes a string literal. Code such as dir +
  // "/SKILL.md" matches, while a comment that mentions SKILL.md without a quote after it does not.
  const std::vector<std::string> names = {"AGENT.md\"", "instruction.md\"", "default.md\"", "SKILL.md\""};
  for (const auto& [file, text] : sources) {
    // The module's own files define withheld and the table, so they are not judged as readers.
    if (file.starts_with("internal/ctxreads/")) continue;
    if (text.find("ctxreads::withheld(") != std::string::npos) {
      EXPECT_TRUE(listed.count(file)) << file << " asks ctxreads::withheld but is not in ctxreads::readers()";
    }
    bool names_prompt_file = false;
    for (const auto& n : names) names_prompt_file = names_prompt_file || text.find(n) != std::string::npos;
    const bool reads = text.find("read_file(") != std::string::npos || text.find("read_all(") != std::string::npos;
    // A name alone is not enough: the source must also contain a read call. A listed reader was
    // already checked in the first loop.
    if (!names_prompt_file || !reads || listed.count(file)) continue;
    EXPECT_TRUE(kReadsForOtherEnds.count(file))
        << file << " reads files of the kinds models are given: list it in ctxreads::readers() (and ask "
        << "ctxreads::withheld before reading), or here with what it reads them for";
  }
}

}  // namespace
}  // namespace ruvak::ctxreads
