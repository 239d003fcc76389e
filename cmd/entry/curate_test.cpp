// The curate command against a loopback OpenAI-compatible server playing the
// curator's model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "cmd/entry/maintenance.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::entry {
namespace {

using nlohmann::json;
using testsupport::TempHome;

// The one choice ends with "stop" and carries no tool calls, so a single queued reply is enough
// for a whole curator run. The first test relies on that when it counts one request.
testsupport::Reply chat_text(const std::string& text) {
  json j = {{"id", "c1"},
            {"object", "chat.completion"},
            {"choices",
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}};
  return testsupport::Reply::json(200, j.dump());
}

// Gives each test its own home directory, loopback server and captured output, so no file or
// request carries over from one test to the next. Settings reach the command through home_.env(),
// not through the environment of the test process.
class Curate : public ::testing::Test {
 protected:
  void SetUp() override {
    streams_.out = [this](std::string_view s) { out_ += s; };
    streams_.err = [this](std::string_view s) { err_ += s; };
    // The model entry needs the address of the running server. That is known here because srv_ is
    // a member, built before SetUp runs.
    home_.write(
        home_.home() + "/models.json",
        json{{"models",
              {{"m",
                {{"provider", "openai_compat"}, {"model", "mm"}, {"base_url", srv_.base_url()}, {"api_key", "k"}}}}}}
            .dump());
    // The files form a chain: agents.json names "leader", whose agent.json refers to model "m",
    // which models.json points at the loopback server. Renaming one link means renaming its
    // partner too.
    home_.write(home_.home() + "/agents.json", R"({"agents": ["leader"]})");
    home_.write(home_.home() + "/registry/agents/leader/agent.json", R"({"model_ref": "m"})");
  }
  std::string logs() const { return home_.home() + "/logs"; }
  // `curator` takes the place of the raw -curator-enabled text. It is passed on unparsed, so a
  // test can also hand over a value that is not a boolean.
  Status curate(std::vector<std::string> args, std::string curator = "true") {
    Options o;
    o.curator_raw = std::move(curator);
    return run_curate(Context(), args, o, streams_, home_.env());
  }

  TempHome home_;
  testsupport::ScriptedServer srv_;
  Streams streams_;
  std::string out_, err_;
};

TEST_F(Curate, PrintsTheTrimmedReplyOfOneCuratorRun) {
  // Just the audit file is created, so the same run also covers a missing state log: it must be
  // noted in the prompt without failing the command.
  home_.write(logs() + "/agent_memory_u_s.md", "# audit\n");
  // The blanks and line feeds around the reply must go, and exactly one line feed must follow it
  // in the output. The mix of "--user" and "-session" below checks that both dash forms are
  // accepted.
  srv_.enqueue(chat_text("\n  Nothing qualified: the session was a single lookup.  \n"));
  ASSERT_TRUE(curate({"--user", "u", "-session", "s"}).ok()) << err_;
  EXPECT_EQ(out_, "Nothing qualified: the session was a single lookup.\n");

  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body);
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  // The comparison covers names and order, so a tool that is added, dropped or moved fails here.
  // The list has no general write or shell tool, just the softskill ones for making changes.
  EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Grep", "Glob", "mime", "softskill_create", "softskill_update",
                                             "softskill_delete", "softskill_index_append", "softskill_index_remove"}));
  // The content of a message may be a plain string or a structured value; the latter is searched
  // as its JSON text.
  const std::string user_msg = body["messages"].back()["content"].is_string()
                                   ? body["messages"].back()["content"].get<std::string>()
                                   : body["messages"].back()["content"].dump();
  // The missing state log is still listed with the path where it was expected, and the note
  // follows on the next line. The search text spans these lines, so their numbering, order and
  // indentation are checked as well.
  EXPECT_NE(user_msg.find("1. Audit file: " + logs() + "/agent_memory_u_s.md\n2. StateLog file: " + logs() +
                          "/agent_statelog_u_s.json\n   (NOTE: file is missing"),
            std::string::npos)
      << user_msg;
  EXPECT_NE(user_msg.find("(none — fall back on your own judgement"), std::string::npos);
  EXPECT_NE(user_msg.find("   (none recorded yet)"), std::string::npos);
  // The library is named by its absolute path.
  EXPECT_NE(body["messages"].dump().find(home_.home() + "/softskills/<agent>/<skill>/SKILL.md"), std::string::npos);
}

// Here the state log exists and the audit does not, the reverse of the test above: either file
// alone lets the run go ahead. User "a/b" with session "s" must lead to agent_statelog_a_b_s.json,
// the slash having become an underscore.
TEST_F(Curate, ExplicitPathsAndDerivedNames) {
  // A user id with a slash names files through the session key.
  home_.write(logs() + "/agent_statelog_a_b_s.json", R"({"turn_count": 1})");
  srv_.enqueue(chat_text("ok"));
  ASSERT_TRUE(curate({"--user", "a/b", "--session", "s"}).ok()) << err_;
  EXPECT_NE(srv_.requests()[0].body.find("agent_statelog_a_b_s.json"), std::string::npos);

  // Both paths given: the ids are ignored.
  const std::string audit = home_.write(home_.root() + "/elsewhere/audit.md", "x");
  srv_.enqueue(chat_text("ok2"));
  out_.clear();
  // The state log path names no file, and "--user" comes without "--session". With both paths
  // given, neither is an error.
  ASSERT_TRUE(curate({"--audit", audit, "--statelog", home_.root() + "/none.json", "--user", "x"}).ok()) << err_;
  EXPECT_EQ(out_, "ok2\n");
  // The server keeps the requests of both runs, so the second run's request is at index 1.
  EXPECT_NE(srv_.requests()[1].body.find("1. Audit file: " + audit), std::string::npos);
}

TEST_F(Curate, Failures) {
  const std::string usage_head =
      "Usage: ruvak curate (--user <id> --session <id> | --audit <path> --statelog <path>)\n\nFlags:\n";
  // One failing call: what to pass, what to create first, and which error and usage output must
  // result.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string curator;
    std::string want;     // the error
    bool usage;           // the usage was written
    std::string prepare;  // a file to create under the logs
  };
  // Must name the same directory as the "adir/" entry in the table. A directory at the audit path
  // counts as no file.
  const std::string a_dir = logs() + "/adir";
  // The cases share one home and run in order, so a file prepared by one is still there for the
  // next; the session ids differ to keep them apart. The bad switch case has no files for its
  // session yet expects the boolean error, which pins that the switch is checked before the files.
  const std::vector<Case> cases = {
      {"only the user",
       {"--user", "u"},
       "true",
       "either --audit and --statelog, or --user and --session, must be provided",
       true,
       ""},
      {"only the audit",
       {"--audit", "/x"},
       "true",
       "either --audit and --statelog, or --user and --session, must be provided",
       true,
       ""},
      {"no files",
       {"--user", "u", "--session", "none"},
       "true",
       "neither audit nor statelog file exists (" + logs() + "/agent_memory_u_none.md, " + logs() +
           "/agent_statelog_u_none.json)",
       false,
       ""},
      {"the audit is a directory",
       {"--audit", a_dir, "--statelog", logs() + "/missing.json"},
       "true",
       "neither audit nor statelog file exists (" + a_dir + ", " + logs() + "/missing.json)",
       false,
       "adir/"},
      {"no curator configured",
       {"--user", "u", "--session", "s2"},
       "",
       "runtime config: missing curator agent config",
       false,
       "agent_memory_u_s2.md"},
      {"bad flag", {"--bogus"}, "true", "flag provided but not defined: -bogus", true, ""},
      {"bad curator switch",
       {"--user", "u", "--session", "s"},
       "maybe",
       "invalid boolean \"maybe\" (expected true/false)",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare.empty()) {
      // A trailing slash picks the kind of entry: "adir/" makes a directory,
      // "agent_memory_u_s2.md" a file holding "x".
      if (c.prepare.back() == '/') {
        ASSERT_TRUE(fs::mkdir_all(logs() + "/" + c.prepare).ok());
      } else {
        home_.write(logs() + "/" + c.prepare, "x");
      }
    }
    // The captured streams append, so usage text left from an earlier case would spoil the checks
    // of this one.
    out_.clear();
    err_.clear();
    auto st = curate(c.args, c.curator);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    // Both sides are booleans, so usage that appears where none is wanted fails just as missing
    // usage does.
    EXPECT_EQ(err_.find(usage_head) != std::string::npos, c.usage) << err_;
    if (c.usage) {
      EXPECT_NE(err_.find("User ID of the session to curate"), std::string::npos);
    }
    EXPECT_TRUE(out_.empty());
  }
  // One check after the loop covers the whole table, since the count adds up over all its cases.
  EXPECT_EQ(srv_.request_count(), 0u) << "no failure reached the model";

  // A failing model call.
  home_.write(logs() + "/agent_memory_u_s3.md", "x");
  // Set as the fallback, not queued, so the test does not depend on how many requests the failing
  // run makes.
  srv_.set_fallback(testsupport::Reply::json(400, R"({"error": {"message": "bad request"}})"));
  auto st = curate({"--user", "u", "--session", "s3"});
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix; the wording after "curate: " is left open.
  EXPECT_EQ(st.error().message().rfind("curate: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace ruvak::entry
