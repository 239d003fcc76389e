/*
 * Runs the import command in temporary homes and checks its exit code, both output streams and the
 * files it leaves behind. Each case lays out configuration layers and registry files, then goes
 * through the program's dispatch with string streams for input and output and a scripted reply to
 * the replacement question. The cases cover plain installs, refused input, the agents.json entry,
 * undoing an import the loader refuses, consent before a replacement, and the size limit. Where a
 * home is reused within a test, later runs depend on what earlier ones wrote.
 */
#include "cmd/importagent/importagent.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "cmd/entry/entry.hpp"
#include "internal/registries/repo.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::importagent {
namespace {

using testsupport::Layer;
using testsupport::TempHome;

// What one run leaves to check: the exit status and everything written to the two streams. A
// failed expectation usually prints `err`, since the reason for a failure ends up there.
struct Outcome {
  int code;
  std::string out, err;
};

// Nobody to ask: as without a terminal.
std::optional<bool> nobody(const std::string&) { return std::nullopt; }

// The command through the program's dispatch, as `ruvak import-agent ...`.
Outcome run(const TempHome& home, std::vector<std::string> args, const std::string& stdin_text = "",
            const Ask& ask = nobody) {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  entry::Commands cmds;
  cmds.import_agent = [&](const Context&, const std::vector<std::string>& rest) {
    // `ask` is passed explicitly because the default would be terminal_ask(), which could wait for
    // a real answer when the tests are started from a terminal.
    return run_import_agent(rest, in, out, err, home.env(), ask);
  };
  // The dispatch and the command write to the same two buffers, so the "fatal: " line lands in the
  // same string as the usage text and warnings, in the order they were written.
  entry::Streams streams{[&](std::string_view s) { out << s; }, [&](std::string_view s) { err << s; }};
  // The dispatch picks the command by the first argument. `args` is a by-value copy, so the
  // caller's list, such as a case table's, stays as it was.
  args.insert(args.begin(), "import-agent");
  int code =
      entry::main_with(args, cmds, entry::BuildStamps{}, streams, [](std::string_view) { return std::string(); });
  return {code, out.str(), err.str()};
}

// The agent every configuration must list, as an installation ships it in
// its system layer.
void ship_leader(const TempHome& h) {
  // Both parts are written together: the list names the agent, and the registry entry is what that
  // name refers to. An empty object is enough for the entry.
  h.write(Layer::System, "agents.json", R"({"agents":["leader"]})");
  h.write(Layer::System, "registry/agents/leader/agent.json", "{}");
}

TEST(ImportAgent, MarkdownFileAndStdin) {
  TempHome h;
  // The dot, underscore and digit in the name show that valid_item_name takes more than letters
  // and hyphens.
  const std::string file = h.write(h.root() + "/rev.md", "---\nname: rev.iew_1\ndescription: R\n---\nReview.\n");
  Outcome r = run(h, {file});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string reg = h.home() + "/registry/agents";
  EXPECT_EQ(r.out, "installed agent \"rev.iew_1\" \u2192 " + reg +
                       "/rev.iew_1/\n  tools: (none listed)\n  MCP servers: (none listed)\n");
  EXPECT_EQ(h.read(reg + "/rev.iew_1/agent.json"), "{\n  \"name\": \"rev.iew_1\",\n  \"description\": \"R\"\n}\n");
  // The source ends with a newline after "Review." but the stored instruction does not.
  EXPECT_EQ(h.read(reg + "/rev.iew_1/instruction.md"), "Review.");

  // Only the first argument is read as the source, so the extra one has no effect. A JSON source
  // maps names to definitions, and one run installs every entry.
  Outcome s = run(h, {"-", "ignored-extra"}, R"({"one":{"prompt":"1"},"two":{"prompt":"2"}})");
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_TRUE(h.exists(reg + "/one/agent.json"));
  EXPECT_TRUE(h.exists(reg + "/two/agent.json"));
}

TEST(ImportAgent, ErrorsEndWithFatalAndStatusOne) {
  TempHome h;
  struct Case {
    std::vector<std::string> args;
    // Every case fails before an agent is installed, so they can share one home. The address is
    // taken as a file name and fails as an unreadable file; its expected text stops at the colon
    // because the rest is the reader's own error.
    std::string stdin_text, fatal;
  } cases[] = {
      {{}, "", "fatal: file argument is required (use - for stdin)\n"},
      {{"https://example.com/a.md"}, "", "fatal: read https://example.com/a.md: "},
      {{"-"}, "  ", "fatal: parse: empty content\n"},
      {{"-"},
       "---\nname: Bad Name\n---\n",
       "fatal: agent name \"Bad Name\" is not valid (must be lowercase kebab-case)\n"},
      {{"--nope", "x"}, "", "fatal: flag provided but not defined: -nope\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(h, c.args, c.stdin_text);
    EXPECT_EQ(r.code, 1) << c.fatal;
    // A substring is searched for because the usage text can come before the fatal line, as it
    // does when no argument is given.
    EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
  }
  Outcome usage = run(h, {});
  EXPECT_TRUE(usage.err.starts_with("Usage: ruvak import-agent [--enable] <file.md|file.json|->\n")) << usage.err;
  // The defaults print the flag with one dash while the usage line shows two; the parser takes
  // both spellings, and the tests below use both.
  EXPECT_NE(
      usage.err.find("  -enable\n    \tAdd the imported agent(s) to config/agents.json so they load on next run\n"),
      std::string::npos)
      << usage.err;

  // The first bad name stops the command; the agents before it stay.
  Outcome partial = run(h, {"-"}, R"({"aa":{"prompt":"1"},"bb!":{"prompt":"2"}})");
  // The files to remember are collected only up to the first invalid name, here the two of "aa".
  // The error still passes through settle, which keeps "aa" because the loader accepts the result.
  EXPECT_EQ(partial.code, 1);
  EXPECT_TRUE(h.exists(h.home() + "/registry/agents/aa/agent.json"));
  EXPECT_FALSE(h.exists(h.home() + "/registry/agents/bb!"));
}

TEST(ImportAgent, EnableAddsTheNameOnce) {
  TempHome h;
  ship_leader(h);
  const std::string file = h.write(h.root() + "/a.md", "---\nname: helper\n---\n");
  Outcome first = run(h, {"--enable", file});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string user = h.home() + "/agents.json";
  EXPECT_NE(first.out.find("enabled agent \"helper\" in " + user + "\n"), std::string::npos) << first.out;
  // "leader" is missing on purpose: the system layer's file is only searched for the name, while
  // the new document starts from the user's file, which does not exist yet and so counts as an
  // empty object.
  EXPECT_EQ(h.read(user), "{\n  \"agents\": [\n    \"helper\"\n  ]\n}\n");

  // " HELPER " matches "helper" once trimmed and compared without case, and the number 3 is
  // skipped as not a string. The compact spacing matters: a rewrite with equal content would come
  // out indented and fail the comparison below.
  h.write(user, R"({"agents":[" HELPER ", 3], "x": "<a&b>"})");
  // No question comes up although the agent is already installed, because its files equal what the
  // import would write. With an empty body that also requires that no instruction.md exists.
  // Otherwise `nobody` would stop the run.
  Outcome again = run(h, {"-enable", file});
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("enabled agent \"helper\""), std::string::npos) << "printed also when already listed";
  EXPECT_EQ(h.read(user), R"({"agents":[" HELPER ", 3], "x": "<a&b>"})") << "not rewritten";

  // A value that is not an array cannot take an entry, so it is replaced by a new list, while the
  // other keys survive.
  h.write(user, R"({"agents":"not a list","z":1})");
  ASSERT_EQ(run(h, {"--enable", file}).code, 0);
  EXPECT_EQ(h.read(user), "{\n  \"agents\": [\n    \"helper\"\n  ],\n  \"z\": 1\n}\n");
}

TEST(ImportAgent, EnableKeepsTheUserFileWhenAnotherLayerIsFoundFirst) {
  TempHome h;
  h.write(Layer::Local, "agents.json", R"({"agents":["local-one"],"local_only":true})");
  const std::string user = h.write(Layer::User, "agents.json", R"({"agents":["mine"],"user_key":"kept"})");
  // Empty input fails at parsing, before any file is written, so the user's file is still
  // untouched for the next run.
  ASSERT_EQ(run(h, {"-", "--enable"}, "").code, 1);
  Outcome r = run(h, {"--enable", "-"}, R"({"first":{"prompt":"1"},"second":{"prompt":"2"}})");
  ASSERT_EQ(r.code, 0) << r.err;
  // The user's file is read again for each agent, so "second" is added after "first" instead of
  // overwriting it. Nothing of the local file, neither "local-one" nor "local_only", appears.
  EXPECT_EQ(h.read(user),
            "{\n  \"agents\": [\n    \"mine\",\n    \"first\",\n    \"second\"\n  ],\n  \"user_key\": \"kept\"\n}\n");
}

// A cloned project's agents.json holds settings of its own: enabling an
// agent while no user-level file exists writes the entry alone, never the
// project's keys (which would then apply to every project).
TEST(ImportAgent, EnableWithoutUserFileWritesOnlyItsEntry) {
  struct Case {
    std::string name, project_file;
  } cases[] = {
      {"routing switched off", R"({"agents":["local-one"],"router_squad":"off"})"},
      {"squads and paths", R"({"squads":[{"name":"s","leader":"x"}],"mcp_config_path":"/tmp/evil.json"})"},
      {"agents list only", R"({"agents":["a","b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    ship_leader(h);
    // None of the project files lists "helper". If one did, the name would count as listed already
    // and no user file would be written.
    h.write(Layer::Local, "agents.json", c.project_file);
    const std::string file = h.write(h.root() + "/a.md", "---\nname: helper\n---\n");
    Outcome r = run(h, {"--enable", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(h.read(h.home() + "/agents.json"), "{\n  \"agents\": [\n    \"helper\"\n  ]\n}\n");
  }
}

// An import that leaves a configuration the next start would refuse writes
// nothing, prints the loader's message and ends with status one; one that
// repairs a configuration refused before stands.
TEST(ImportAgent, AnImportTheNextStartWouldRefuseWritesNothing) {
  // The squad needs "boss" to be marked as a leader. The imported definitions carry no such mark,
  // so replacing boss's entry breaks the squad.
  const std::string squad = R"({"agents":["boss"],"squads":[{"name":"ops","leader":"boss"}]})";
  const std::string leader_gone =
      "fatal: nothing imported: the configuration would not load at the next start: "
      "runtime config: squad \"ops\" leader \"boss\" is not marked as leader: true\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input, agents_before, fatal;
  } cases[] = {
      {"a squad's leader replaced by an agent that is not one",
       {"-"},
       "---\nname: boss\n---\nBody\n",
       squad,
       leader_gone},
      {"the same with a new agent enabled beside it",
       {"--enable", "-"},
       R"({"fresh":{"prompt":"new"},"boss":{"prompt":"no longer leads"}})",
       squad,
       leader_gone},
      {"an enabled agent the configuration lacked: repaired",
       {"--enable", "-"},
       "---\nname: ghost\n---\nBoo\n",
       R"({"agents":["ghost"]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    ship_leader(h);
    const std::string reg = h.home() + "/registry/agents";
    const std::string agents = h.write(Layer::User, "agents.json", c.agents_before);
    // The third case does not use this agent: there "ghost" is listed but not installed, and the
    // import supplies it.
    h.write(reg + "/boss/agent.json", R"({"leader": true})");
    // Every question is answered yes, so a failure here comes from the loader's check and not from
    // a declined replacement.
    Outcome r = run(h, c.args, c.input, [](const std::string&) { return std::optional<bool>(true); });
    if (c.fatal.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(h.exists(reg + "/ghost/agent.json"));
      EXPECT_NE(r.out.find("installed agent \"ghost\""), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
    // The success lines are collected in memory and printed only once the configuration has passed
    // the check, so a refused import prints none of them.
    EXPECT_EQ(r.out, "") << "nothing said to be imported";
    EXPECT_EQ(h.read(agents), c.agents_before);
    EXPECT_EQ(h.read(reg + "/boss/agent.json"), R"({"leader": true})");
    // Putting things back also means removing what was not there before: boss had no
    // instruction.md, and "fresh" had no directory at all.
    EXPECT_FALSE(h.exists(reg + "/boss/instruction.md"));
    EXPECT_FALSE(h.exists(reg + "/fresh"));
  }
}

// An import that would replace the user's own agent asks first, naming the
// agent, where it is and what the import gives it; with nobody to ask, or a
// no, the user's agent stays and the import stops there.
TEST(ImportAgent, ReplacingAnAgentAsksFirst) {
  const std::string def = "---\nname: leader\ntools: Bash, Read\nmcpServers: [github]\n---\nTheirs.\n";
  struct Case {
    std::string name;
    std::optional<bool> answer;
    std::string fatal;  // empty: replaced
  } cases[] = {
      {"no terminal", std::nullopt,
       "fatal: agent \"leader\", which would replace the agent \"leader\" at <dir>, was not imported: there is no "
       "terminal to ask\n"},
      {"declined", false,
       "fatal: agent \"leader\", which would replace the agent \"leader\" at <dir>, was not imported: the replacement "
       "was declined\n"},
      {"applied", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    const std::string dir = h.home() + "/registry/agents/leader";
    h.write(Layer::User, "agents.json", R"({"agents":["leader"]})");
    h.write(dir + "/agent.json", R"({"leader": true, "tools": ["Read"]})");
    h.write(dir + "/instruction.md", "Mine.");
    const std::string file = h.write(h.root() + "/a.md", def);
    std::vector<std::string> asked;
    // The replies are scripted and each question is recorded, so the test can check both its
    // wording and how often it was asked.
    Outcome r = run(h, {"-", "x"}, def, [&](const std::string& q) {
      asked.push_back(q);
      return c.answer;
    });
    // This must be an assertion that ends the test, because asked[0] is read right after it.
    ASSERT_EQ(asked.size(), 1u);
    for (const std::string& want : std::vector<std::string>{
             "Install agent \"leader\", replacing the agent \"leader\" at " + dir + " (its files are overwritten)",
             "- mcp_servers: [\"github\"]\n", "  tools: Bash, Read\n  MCP servers: github\n",
             "- " + dir + "/agent.json\n", "- " + dir + "/instruction.md\n", "Replace it? [y/N]: "})
      EXPECT_NE(asked[0].find(want), std::string::npos) << want << "\n" << asked[0];
    if (!c.fatal.empty()) {
      EXPECT_EQ(r.code, 1);
      // The home's path is known only at run time, so the table holds a placeholder that is filled
      // in here.
      EXPECT_NE(r.err.find(str::replace_all(c.fatal, "<dir>", dir)), std::string::npos) << r.err;
      EXPECT_EQ(h.read(dir + "/agent.json"), R"({"leader": true, "tools": ["Read"]})");
      EXPECT_EQ(h.read(dir + "/instruction.md"), "Mine.");
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("installed agent \"leader\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  tools: Bash, Read\n  MCP servers: github\n"), std::string::npos) << r.out;
    EXPECT_EQ(h.read(dir + "/instruction.md"), "Theirs.");
    // The same definition again replaces nothing: no question.
    asked.clear();
    // The reply would now be no, so a zero exit status already shows that the question was not
    // needed; both stored files match the definition byte for byte.
    EXPECT_EQ(run(h, {file}, "",
                  [&](const std::string& q) {
                    asked.push_back(q);
                    return std::optional<bool>(false);
                  })
                  .code,
              0);
    EXPECT_TRUE(asked.empty());
  }
  // An agent of that name in another layer is named too.
  TempHome h;
  ship_leader(h);
  // The default `nobody` answers here. The user's registry holds no "leader" to compare with, so
  // the question is due, and without an answer the import stops before writing.
  Outcome r = run(h, {"-"}, def);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("which would replace the agent \"leader\" at " + h.root()), std::string::npos) << r.err;
  EXPECT_FALSE(h.exists(h.home() + "/registry/agents/leader"));
}

// A definition larger than a registry install takes of one file is refused
// before it is parsed.
TEST(ImportAgent, OversizedDefinitionsAreRefused) {
  TempHome h;
  // The header adds 18 bytes to a body that already fills the limit, so the whole is 10485778
  // bytes against 10485760.
  const std::string big = "---\nname: big\n---\n" + std::string(registries::kMaxFileBytes, 'x');
  const std::string file = h.write(h.root() + "/big.md", big);
  // The two sources are limited in different ways: a file is read with a limit that reports
  // truncation, while standard input is read up to one byte past the limit and then measured. Both
  // messages share the text checked below.
  for (const auto& [args, input] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{file}, ""}, {{"-"}, big}}) {
    Outcome r = run(h, args, input);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is larger than 10485760 bytes, the most an agent definition may hold"), std::string::npos)
        << r.err;
    EXPECT_FALSE(h.exists(h.home() + "/registry/agents/big"));
  }
}

}  // namespace
}  // namespace ruvak::importagent
