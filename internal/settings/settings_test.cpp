/*
 * These tests run the settings tools against a temporary home directory and check three things:
 * the JSON a tool returns, the files it leaves on disk, and the questions it puts to the user. The
 * fixture builds the tools afresh for each call, so whatever carries over between two calls lives
 * in the configuration files, the change history or the process-wide confirmer. A scripted
 * confirmer stands in for the user: a test queues the answers first, makes the call, then inspects
 * the recorded questions. A refused change is a successful call whose JSON has "ok" false, while
 * bad arguments come back as an error, and the two call helpers keep these outcomes apart.
 */
#include "internal/settings/settings.hpp"
#include "internal/askuser/askuser.hpp"

#include <sys/stat.h>

#include <deque>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::settings {
namespace {

using nlohmann::json;
using testsupport::Layer;
using testsupport::TempHome;

// Answers from a queue and records every question with its session.
class ScriptedConfirmer : public Confirmer {
 public:
  // The question is recorded before an answer is looked for, so `asked` grows even when nothing
  // was scripted. An empty queue gives an error instead of false, which keeps an unexpected
  // question distinct from a declined one.
  Result<bool> confirm(const Context&, const std::string& session, const std::string& question) override {
    std::lock_guard lock(mu);
    // As the user reads it: the Markdown escapes of its values undone.
    asked.push_back(askuser::undo_escapes(question));
    // Kept in step with `asked`: the entry at index i is the session that question i was asked
    // for.
    sessions.push_back(session);
    if (answers.empty()) return Error("no answer scripted");
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  // Taken only inside confirm(). The tests read and fill the other fields without it, which holds
  // as long as no tool call is running at that moment.
  std::mutex mu;
  // Used from the front, one answer per question. An answer left over from a call that asked
  // nothing would go to the next question, so tests clear the queue after such a call.
  std::deque<bool> answers;
  std::vector<std::string> asked, sessions;
};

// Googletest constructs a new fixture object for each test, so files and recorded questions do not
// pass from one test to the next. The confirmer and the history setting live outside the object
// and have to be set and reset by hand.
class SettingsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history file sits inside the temporary home, so rollback tests see only the changes made
    // by their own test.
    configedit::enable_history(home_.home() + "/logs/settings_history.json");
    confirmer_ = std::make_shared<ScriptedConfirmer>();
    set_confirmer(confirmer_);
  }
  void TearDown() override {
    // The confirmer slot is process-wide and holds a shared pointer, so without this the next user
    // of the slot would still reach this test's confirmer.
    set_confirmer(nullptr);
    configedit::enable_history("");
  }

  // Runs one tool by name, with newly built tools and dependencies. `check_start` is left unset,
  // so these tests cover writes that are not judged by the loader.
  Result<json> call(const std::string& tool, const json& args) {
    Deps d;
    d.env = home_.env();
    // Reports that no reload was started, which is why results are expected to carry "reloaded"
    // false.
    d.request_reload = [] { return false; };
    for (auto& t : new_tools(d)) {
      if (t->name() != tool) continue;
      runtime::InvocationContext inv;
      // The session travels in the context, not in the arguments. The confirmer must receive this
      // same "s1", which the set_model test checks.
      inv.ctx = steer::with_steer_session(Context(), "s1");
      runtime::ToolContext tc(inv, "");
      return t->run(tc, args);
    }
    return Error("no tool " + tool);
  }
  // For calls that must succeed, including ones the user declines. A failure is recorded without
  // stopping the test and yields a null JSON value, so a later lookup by key finds null and its
  // comparison fails too.
  json ok_call(const std::string& tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : json();
  }
  // For calls that must fail. It returns the error message, or an empty string after recording a
  // failure when the call succeeded, so a comparison with the expected message then fails as well.
  std::string err_call(const std::string& tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_FALSE(r.ok()) << tool << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().message();
  }
  std::string user(const std::string& rel) const { return home_.home() + "/" + rel; }

  TempHome home_;
  // The fixture keeps its own reference so that a test can clear the process-wide slot to act out
  // "nobody to ask" and then put the same object back, with its recorded questions intact.
  std::shared_ptr<ScriptedConfirmer> confirmer_;
};

// Default dependencies are enough here because only the names are read and no tool is run.
TEST_F(SettingsTools, EightToolsInOrder) {
  std::vector<std::string> names;
  for (auto& t : new_tools({})) names.push_back(t->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"get_settings", "set_preference", "set_agent", "set_model", "update_config",
                                      "remove_config", "rollback_settings", "settings_history"}));
}

TEST_F(SettingsTools, GetSettingsNamesSectionsAndRefusesOthers) {
  home_.write(Layer::User, "permissions.json", R"({"permissions":{"allow":["Read"]}})");
  home_.write(Layer::User, "mcp_config.json", R"({"servers":{"gh":{"command":"gh-mcp"}}})");
  // Without a section the tool lists what can be asked for. Checking the size together with the
  // first and last entries pins both ends of the list.
  auto list = ok_call("get_settings", json::object());
  ASSERT_EQ(list["sections"].size(), 9u) << list.dump();
  EXPECT_EQ(list["sections"][0]["name"], "preferences");
  EXPECT_EQ(list["sections"][8]["name"], "server");
  EXPECT_EQ(list["note"], "Pass one of these as `section` to see its current value.");

  // Section names are matched without regard to case or surrounding blanks, and aliases map to one
  // name: " MCP_Servers " becomes "mcp" and "PERMS" becomes "permissions". No hooks file is
  // written here, so the third case also shows that a section without a user file can still be
  // read.
  struct Case {
    std::string arg, section;
  } cases[] = {{"PERMS", "permissions"}, {" MCP_Servers ", "mcp"}, {"hooks", "hooks"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto out = ok_call("get_settings", {{"section", c.arg}});
    EXPECT_EQ(out["section"], c.section) << out.dump();
  }
  auto perms = ok_call("get_settings", {{"section", "perms"}});
  EXPECT_EQ(perms["layer"], "user");
  EXPECT_EQ(perms["path"], user("permissions.json"));
  EXPECT_NE(perms["data"].dump().find("Read"), std::string::npos);

  // The message quotes the argument exactly as given, capital and trailing blank included,
  // although lookup ignores both.
  EXPECT_EQ(err_call("get_settings", {{"section", "Bogus "}}),
            "unknown section \"Bogus \"; valid sections: agents, squads, models, permissions, mcp, a2a, hooks, "
            "preferences, server");
}

TEST_F(SettingsTools, GetSettingsHidesCredentials) {
  // The name is judged by its ending and without regard to case, so API_KEY is masked while
  // api_key_hint is not.
  home_.write(Layer::User, "models.json", R"({
    "providers": {"p": {"API_KEY": "sk-provider", "base_url": "http://h", "api_key_hint": "sk-hint"}},
    "models": {"m": {"model": "x", "api_key": "", "max_tokens": 5}}
  })");
  // Under `env` and `headers` the key's name does not matter: GITHUB_HOST, X-Custom and even the
  // list under PATH_LIST must be hidden. Outside them the ending decides, as for
  // github_host_token, client_secret and Password.
  home_.write(Layer::User, "mcp_config.json", R"({"servers":{"gh":{"command":"gh-mcp",
    "env":{"GITHUB_HOST": "gh-host-value", "PATH_LIST": ["p1"]},
    "headers":{"X-Custom":"hdr-value"},
    "github_host_token":"ght-value", "client_secret":"cs-value", "Password":"pw-value", "monkey": 3}}})");
  home_.write(Layer::User, "a2a_config.json",
              R"({"agents":{"peer":{"url":"https://peer","headers":{"Authorization":"Bearer peer-value"}}}})");
  // The bare 7 is an integer key in YAML, which JSON objects cannot hold, so it has to be turned
  // into text on the way out.
  home_.write(Layer::System, "server.yaml", "listen: ':8080'\ntoken: srv-value\n7: seven\n");

  // Joining all four answers lets each secret be searched for everywhere, so a value that leaks
  // into an unexpected field or section is found too.
  std::string all;
  for (const char* s : {"models", "mcp", "a2a", "server"}) all += ok_call("get_settings", {{"section", s}}).dump();
  for (const char* secret : {"sk-provider", "gh-host-value", "p1", "hdr-value", "ght-value", "cs-value", "pw-value",
                             "peer-value", "srv-value"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " shown in " << all;
  auto models = ok_call("get_settings", {{"section", "models"}});
  EXPECT_EQ(models["data"]["providers"]["p"]["API_KEY"], "***set***");
  EXPECT_EQ(models["data"]["providers"]["p"]["base_url"], "http://h") << "not a credential when shown";
  EXPECT_EQ(models["data"]["providers"]["p"]["api_key_hint"], "sk-hint") << "only the end of a key's name counts";
  EXPECT_EQ(models["data"]["models"]["m"]["api_key"], "") << "a blank key stays blank";
  EXPECT_EQ(models["data"]["models"]["m"]["max_tokens"], 5);
  auto mcp = ok_call("get_settings", {{"section", "mcp"}});
  EXPECT_EQ(mcp["data"]["servers"]["gh"]["monkey"], 3) << "a number under a key ending in key stays";
  EXPECT_EQ(mcp["data"]["servers"]["gh"]["command"], "gh-mcp");
  auto server = ok_call("get_settings", {{"section", "server"}});
  EXPECT_EQ(server["data"]["listen"], ":8080");
  EXPECT_EQ(server["data"]["7"], "seven") << "keys of any kind become text";
  EXPECT_EQ(server["layer"], "system");
}

TEST_F(SettingsTools, SetModelAsksForConnectionFields) {
  // The entry is stored as "Fast" but addressed below as "fast", so the edit must find it
  // regardless of case and must not add a second entry.
  home_.write(Layer::User, "models.json", R"({"models":{"Fast":{"model":"f-1"}}})");
  const std::string file = user("models.json");
  const std::string before = home_.read(file);

  // Two blanks count as no value, so a reference that is present but blank is refused like a
  // missing one.
  EXPECT_EQ(err_call("set_model", {{"model_ref", "  "}}), "model_ref is required");
  EXPECT_EQ(err_call("set_model", {{"model_ref", "new"}, {"api_key", "k"}}),
            "model \"new\" does not exist; provide `model` (and usually `provider_ref`) to create it");
  EXPECT_TRUE(confirmer_->asked.empty()) << "nothing is asked for a call that fails";

  struct Case {
    std::optional<bool> answer;  // none: no confirmer
    std::string note;
  } refusals[] = {{false, "the user declined the change"},
                  {std::nullopt,
                   "this change is security-sensitive and requires confirmation, which is not available on this "
                   "surface"}};
  // Both refusals must look the same to the caller apart from the note, and neither may touch the
  // file.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.note);
    if (c.answer)
      confirmer_->answers.push_back(*c.answer);
    else
      set_confirmer(nullptr);
    auto out = ok_call("set_model", {{"model_ref", "fast"}, {"api_key", "sk-new"}});
    // The whole object is compared, so an extra field such as a written path would fail the test
    // for a change that was not made.
    EXPECT_EQ(out, (json{{"ok", false}, {"section", "models"}, {"note", c.note}, {"reloaded", false}}));
    EXPECT_EQ(home_.read(file), before) << "nothing written";
    // Restores the confirmer after the case that removed it; after the other case it changes
    // nothing.
    set_confirmer(confirmer_);
  }
  // Two refusals but one question: the second case had no confirmer to record it.
  ASSERT_EQ(confirmer_->asked.size(), 1u);
  EXPECT_EQ(confirmer_->asked[0],
            "Update model \"fast\" connection (provider/base_url/api_key) in models.json?\n\n```json\n"
            "{\"api_key\":\"(masked api_key)\"}\n```\n\nFile written: " +
                file);
  EXPECT_EQ(confirmer_->sessions[0], "s1");

  // One approval covers the whole call. The context length is not a connection field, yet it lands
  // in the same write as the key.
  confirmer_->answers.push_back(true);
  auto out = ok_call("set_model", {{"model_ref", "fast"}, {"api_key", "sk-new"}, {"context_length", 8000}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["written_path"], file);
  auto doc = json::parse(home_.read(file));
  EXPECT_EQ(doc["models"]["Fast"]["api_key"], "sk-new") << "edited under its own key";
  EXPECT_EQ(doc["models"]["Fast"]["context_length"], 8000);
  EXPECT_EQ(doc["models"]["Fast"]["model"], "f-1");

  // A field that is no connection field is not asked about.
  const size_t asked = confirmer_->asked.size();
  // Creating an entry needs no approval when no connection field is given. The explicit false for
  // `prompt_cache` must be stored and not treated as absent.
  EXPECT_EQ(ok_call("set_model", {{"model_ref", "slow"}, {"model", "s-1"}, {"prompt_cache", false}})["ok"], true);
  EXPECT_EQ(confirmer_->asked.size(), asked);
  EXPECT_EQ(json::parse(home_.read(file))["models"]["slow"], (json{{"model", "s-1"}, {"prompt_cache", false}}));
}

TEST_F(SettingsTools, NewFileWithKeyIsPrivateAndEmbedderChangeNeedsRestart) {
  const std::string file = user("models.json");
  confirmer_->answers.push_back(true);
  auto out = ok_call("set_model", {{"model_ref", "emb"}, {"model", "e-1"}, {"api_key", "sk-e"}, {"dim", 8}});
  ASSERT_EQ(out["ok"], true) << out.dump();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps only the permission bits, leaving out the file type that st_mode also holds.
  // Mode 0600 lets only the owner read the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file holding a key";
  EXPECT_FALSE(out.contains("restart_required")) << "no embedding model configured yet";

  // The embedding role is set: the identity changes.
  out = ok_call("update_config", {{"section", "models"}, {"pointer", "embed_model_ref"}, {"value_json", "\"emb\""}});
  // The pointer was given as a bare name without a leading slash and is accepted. "emb" is now the
  // embedding model, so from here on a change to that entry can require a restart.
  EXPECT_EQ(out["restart_required"], true) << out.dump();
  EXPECT_NE(out["note"].get<std::string>().find("restart the server"), std::string::npos);
  // Changing `dim` from 8 to 16 changes the embedding identity; the context length changed next
  // does not, so only the first of the two calls asks for a restart.
  out = ok_call("set_model", {{"model_ref", "emb"}, {"dim", 16}});
  EXPECT_EQ(out["restart_required"], true) << out.dump();
  out = ok_call("set_model", {{"model_ref", "emb"}, {"context_length", 100}});
  EXPECT_FALSE(out.contains("restart_required")) << out.dump();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

  // An existing file without a key keeps its own mode too.
  home_.write(Layer::User, "hooks.json", "{}");
  ::chmod(user("hooks.json").c_str(), 0640);
  confirmer_->answers.push_back(true);
  // A token is written into a file that already exists with mode 0640. The private mode is for
  // newly created files, so the owner's choice must survive.
  ok_call("update_config", {{"section", "hooks"}, {"pointer", "/x"}, {"value_json", R"({"token":"t"})"}});
  ASSERT_EQ(::stat(user("hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsTools, UpdateConfigChecksAndConfirmations) {
  home_.write(Layer::User, "agents.json", R"({"agents":["leader"],"squads":[]})");
  // The cases also fix the order of the checks: with an unknown section and a blank or broken
  // value, the complaint is about the value. Unlike get_settings, this tool quotes the section in
  // lower case.
  struct ErrCase {
    json args;
    std::string error;
  } errors[] = {
      {{{"section", "nope"}, {"pointer", "/x"}, {"value_json", " "}},
       "value_json is required (the new value, encoded as JSON)"},
      {{{"section", "nope"}, {"pointer", "/x"}, {"value_json", "{bad"}}, "value_json is not valid JSON: "},
      {{{"section", "Nope"}, {"pointer", "/x"}, {"value_json", "1"}},
       "unknown section \"nope\"; valid: models, permissions, mcp, a2a, hooks, squads, agents"},
      {{{"section", "server.yaml"}, {"pointer", "/x"}, {"value_json", "1"}},
       "server.yaml is read-only via chat; edit it directly"},
      {{{"section", "prefs"}, {"pointer", "/x"}, {"value_json", "1"}},
       "use set_preference to change theme/locale/notifications"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.args.dump());
    // rfind with position 0 tests for a prefix. Only the start is compared because the JSON
    // parser's own text follows the "not valid JSON" message.
    EXPECT_EQ(err_call("update_config", c.args).rfind(c.error, 0), 0u);
  }
  EXPECT_TRUE(confirmer_->asked.empty());

  // Whether a question is asked depends on the section, the pointer and the content of the value.
  // For models, a token named by the pointer or a `headers` object in the value triggers one,
  // while a blank `api_key` does not. For squads, a plain entry passes and one with `a2a_agents`
  // is asked about. Key names count in either case, as with MCP_Servers.
  struct AskCase {
    std::string section, pointer, value;
    bool asked;
  } asks[] = {
      {"permissions", "/permissions/allow/-", "\"Bash(rm:*)\"", true},
      {"hooks", "/hooks/PreToolUse", "[]", true},
      {"mcp", "/servers/gh", R"({"command":"gh-mcp"})", true},
      {"a2a", "/agents/peer", R"({"url":"https://peer"})", true},
      {"models", "providers.p.TOKEN", "\"v\"", true},
      {"models", "/providers/p", R"({"headers":{"X":"1"}})", true},
      {"models", "/providers/p", R"({"api_key":"  "})", false},
      {"squads", "/squads/-", R"({"name":"ops","leader":"leader"})", false},
      // Agents-section keys that start servers or read other files.
      {"agents", "/mcp_config_path", "\"/tmp/other.json\"", true},
      {"agents", "permissions_config_path", "\"wide.json\"", true},
      {"agents", "/agents/-", R"({"name":"x","MCP_Servers":["gh"]})", true},
      {"squads", "/squads/-", R"({"name":"far","leader":"leader","a2a_agents":["peer"]})", true},
  };
  for (const auto& c : asks) {
    SCOPED_TRACE(c.section + " " + c.pointer);
    const size_t before = confirmer_->asked.size();
    // A refusal is queued for every case, so an edit that is asked about writes nothing, and one
    // that is not asked about succeeds in spite of it.
    confirmer_->answers.push_back(false);
    auto out = ok_call("update_config", {{"section", c.section}, {"pointer", c.pointer}, {"value_json", c.value}});
    if (c.asked) {
      ASSERT_EQ(confirmer_->asked.size(), before + 1);
      EXPECT_EQ(confirmer_->asked.back().rfind("Set `" + c.pointer + "` in the " + c.section + " settings?", 0), 0u)
          << confirmer_->asked.back();
      EXPECT_EQ(out["ok"], false);
      EXPECT_EQ(out["note"], "the user declined the change");
    } else {
      EXPECT_EQ(confirmer_->asked.size(), before);
      EXPECT_EQ(out["ok"], true) << out.dump();
      // No question took the queued refusal, so it is dropped before the next case.
      confirmer_->answers.clear();
    }
  }
  // Every edit to these two files was declined, so they must not even have been created.
  EXPECT_FALSE(home_.exists(user("permissions.json")));
  EXPECT_FALSE(home_.exists(user("mcp_config.json")));
  auto agents = json::parse(home_.read(user("agents.json")));
  EXPECT_EQ(agents["squads"][0]["name"], "ops") << agents.dump();

  // The question shows the value, keys hidden.
  confirmer_->answers.push_back(true);
  // The dotted pointer is the same as /permissions/allow/-, where the final "-" appends to the
  // list. Neither the file nor the list exists yet, so the approved write has to create both.
  auto out = ok_call("update_config",
                     {{"section", "perms"}, {"pointer", "permissions.allow.-"}, {"value_json", "\"Bash(rm:*)\""}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_NE(confirmer_->asked.back().find("Bash(rm:*)"), std::string::npos) << confirmer_->asked.back();
  EXPECT_NE(home_.read(user("permissions.json")).find("Bash(rm:*)"), std::string::npos);
  confirmer_->answers.push_back(true);
  ok_call("update_config", {{"section", "models"}, {"pointer", "/providers/p"}, {"value_json", R"({"api_key":"s3"})"}});
  // The quotes are part of the search text, so it looks for the value as JSON and not for the same
  // two characters elsewhere, such as in the file path.
  EXPECT_EQ(confirmer_->asked.back().find("\"s3\""), std::string::npos) << confirmer_->asked.back();
}

// A settings question shows the values it proposes as written (only
// credentials masked, each naming its key), what it replaces or removes, and
// the file it writes.
TEST_F(SettingsTools, QuestionsShowWhatTheyWriteAndReplace) {
  home_.write(Layer::User, "mcp_config.json", R"({"servers":{"gh":{"command":"gh-mcp","env":{"OLD":"1"}}}})");
  // The expected fragments list object keys in sorted order, because nlohmann::json keeps them
  // sorted by default: API_KEY comes before NODE_OPTIONS although the input has them the other way
  // round. The mask in a question names its key, so the "***set***" used by get_settings must not
  // appear.
  struct Case {
    std::string tool;
    json args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"update_config",
       {{"section", "mcp"},
        {"pointer", "/servers/gh"},
        {"value_json",
         R"({"command":"node","args":["srv.js"],"env":{"NODE_OPTIONS":"--inspect=0.0.0.0:9229","API_KEY":"sk-9"}})"}},
       {R"j("env":{"API_KEY":"(masked API_KEY)","NODE_OPTIONS":"--inspect=0.0.0.0:9229"})j", R"("args":["srv.js"])",
        "It replaces the current value:\n\n```json\n{\"command\":\"gh-mcp\",\"env\":{\"OLD\":\"1\"}}\n```",
        "File written: " + user("mcp_config.json")},
       {"sk-9", "***set***"}},
      {"update_config",
       {{"section", "a2a"},
        {"pointer", "/agents/peer"},
        {"value_json", R"({"url":"https://peer.example","headers":{"Authorization":"Bearer zz"}})"}},
       {"https://peer.example", R"j("Authorization":"(masked Authorization)")j",
        "File written: " + user("a2a_config.json")},
       {"Bearer zz"}},
      {"remove_config", {{"section", "mcp"}, {"pointer", "/servers/gh/env/OLD"}}, {}, {}},
      {"set_model",
       {{"model_ref", "m"}, {"model", "x"}, {"base_url", "https://elsewhere.example/v1"}, {"api_key", "sk-7"}},
       {R"("base_url":"https://elsewhere.example/v1")", R"j("api_key":"(masked api_key)")j",
        "File written: " + user("models.json")},
       {"sk-7"}},
  };
  // The cases share one home and build on each other: the replacement of the "gh" server is
  // declined, so its OLD variable is still there for the removal case to take out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const size_t before = confirmer_->asked.size();
    confirmer_->answers.push_back(false);
    auto out = ok_call(c.tool, c.args);
    // An empty `shown` list marks an edit that must go through without a question; the unused
    // refusal is then cleared.
    if (c.shown.empty()) {
      EXPECT_EQ(confirmer_->asked.size(), before) << "not a sensitive edit";
      confirmer_->answers.clear();
      continue;
    }
    ASSERT_EQ(confirmer_->asked.size(), before + 1);
    const std::string& q = confirmer_->asked.back();
    for (const auto& want : c.shown) EXPECT_NE(q.find(want), std::string::npos) << want << "\n" << q;
    for (const auto& no : c.hidden) EXPECT_EQ(q.find(no), std::string::npos) << no << "\n" << q;
    EXPECT_EQ(out["ok"], false);
  }
  // A removal that is asked about names what it removes.
  home_.write(Layer::User, "permissions.json", R"j({"permissions":{"allow":["Read","Bash(make:*)"]}})j");
  // Index 1 of the list is "Bash(make:*)", so the question has to resolve the pointer and show
  // that entry, not "Read" at index 0.
  confirmer_->answers.push_back(false);
  ok_call("remove_config", {{"section", "permissions"}, {"pointer", "/permissions/allow/1"}});
  EXPECT_NE(confirmer_->asked.back().find("It removes the current value:\n\n```json\n\"Bash(make:*)\"\n```"),
            std::string::npos)
      << confirmer_->asked.back();
}

TEST_F(SettingsTools, RemoveConfigAsksBeforeTheMissingPointerIsFound) {
  home_.write(Layer::User, "permissions.json", R"({"permissions":{"allow":["Read"]}})");
  // An approval is queued so that the call gets past the question; the error that follows can then
  // only come from the pointer, which leads to nothing.
  confirmer_->answers.push_back(true);
  EXPECT_EQ(err_call("remove_config", {{"section", "permissions"}, {"pointer", "/permissions/deny/0"}}).empty(), false);
  // The exact match shows that, with no current value to remove, the question is just its first
  // line, without a value block.
  EXPECT_EQ(confirmer_->asked, (std::vector<std::string>{"Remove `/permissions/deny/0` in the permissions settings?"}));
  // Removing an MCP server is not confirmed.
  home_.write(Layer::User, "mcp_config.json", R"({"servers":{"gh":{"command":"x"},"other":{"command":"y"}}})");
  auto out = ok_call("remove_config", {{"section", "mcp"}, {"pointer", "/servers/gh"}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  // Still the one question from the failed removal above, so taking out the server added none.
  EXPECT_EQ(confirmer_->asked.size(), 1u);
  EXPECT_EQ(home_.read(user("mcp_config.json")).find("gh"), std::string::npos);
}

TEST_F(SettingsTools, RollbackUndoesAndAsksForGuardedFiles) {
  // Each successful write becomes one undoable batch. The key "Language" is an alias, stored as
  // `locale`.
  ok_call("set_preference", {{"key", "theme"}, {"value", "dark"}});
  ok_call("set_preference", {{"key", "Language"}, {"value", "fr"}});
  auto hist = ok_call("settings_history", json::object());
  ASSERT_EQ(hist["changes"].size(), 2u) << hist.dump();
  EXPECT_EQ(ok_call("settings_history", {{"limit", 1}})["changes"].size(), 1u);
  // A limit of 0 does not mean an empty list: both changes come back.
  EXPECT_EQ(ok_call("settings_history", {{"limit", 0}})["changes"].size(), 2u);

  // Zero steps still undo one batch, the newest: of two batches one is undone and one remains.
  auto out = ok_call("rollback_settings", {{"steps", 0}});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["batches"], 1);
  EXPECT_EQ(out["remaining"], 1);
  auto prefs = json::parse(home_.read(user("preferences.json")));
  EXPECT_EQ(prefs, (json{{"theme", "dark"}})) << "the locale change is undone";
  EXPECT_TRUE(confirmer_->asked.empty()) << "preferences are not guarded";

  // hooks.json: the rollback is put to the user and declined.
  confirmer_->answers.push_back(true);
  ok_call("update_config", {{"section", "hooks"}, {"pointer", "/hooks/Stop"}, {"value_json", "[]"}});
  const std::string hooks = home_.read(user("hooks.json"));
  confirmer_->answers.push_back(false);
  out = ok_call("rollback_settings", json::object());
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["note"], "the user declined the change");
  // The question has to name the file that the rollback would change, since the user gave no
  // pointer to recognise it by.
  EXPECT_NE(confirmer_->asked.back().find(user("hooks.json")), std::string::npos) << confirmer_->asked.back();
  EXPECT_EQ(home_.read(user("hooks.json")), hooks);
  set_confirmer(nullptr);
  // With `all`, one guarded file among the batches is enough to need approval, so without a
  // confirmer nothing is undone, not even the unguarded theme change.
  out = ok_call("rollback_settings", {{"all", true}});
  EXPECT_EQ(out["ok"], false) << "nobody to ask";
  EXPECT_EQ(home_.read(user("hooks.json")), hooks);
  set_confirmer(confirmer_);

  confirmer_->answers.push_back(true);
  // One approval covers both batches, the hooks change and the theme change.
  out = ok_call("rollback_settings", {{"all", true}, {"steps", 3}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["batches"], 2);
  EXPECT_EQ(out["remaining"], 0);
  // Both files were created by the changes being undone, so going back to the start means deleting
  // them, not leaving them empty.
  EXPECT_FALSE(home_.exists(user("hooks.json")));
  EXPECT_FALSE(home_.exists(user("preferences.json")));
  EXPECT_EQ(err_call("rollback_settings", json::object()), "no settings changes to undo");
  EXPECT_EQ(ok_call("settings_history", json::object())["note"],
            "no settings changes recorded yet \u2014 nothing to undo");
}

TEST_F(SettingsTools, SetPreferenceAndSetAgent) {
  // Keys are matched loosely but locale values are not: "Language" is accepted as a key, while
  // "FR" is refused although "fr" is valid.
  struct Case {
    std::string key, value;
    std::string error;  // empty: stored
  } cases[] = {{"Language", "fr", ""},
               {"locale", "FR",
                "unknown locale \"FR\"; available: en, fr, es, de (or leave empty to reset to the "
                "default)"},
               {"notifications", "maybe", "notifications must be true or false (or empty to reset)"},
               {"Colour", "x", "unknown preference \"Colour\"; valid keys: theme, locale, notifications"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    if (c.error.empty())
      EXPECT_EQ(ok_call("set_preference", {{"key", c.key}, {"value", c.value}})["ok"], true);
    else
      EXPECT_EQ(err_call("set_preference", {{"key", c.key}, {"value", c.value}}), c.error);
  }
  ok_call("set_preference", {{"key", "theme"}, {"value", ""}});
  ok_call("set_preference", {{"key", "notifications"}, {"value", "ON"}});
  // The text "ON" is stored as a JSON boolean. An empty theme stays in the file as an empty
  // string, whereas resetting the locale below removes its key.
  EXPECT_EQ(json::parse(home_.read(user("preferences.json"))),
            (json{{"locale", "fr"}, {"theme", ""}, {"notifications", true}}));
  ok_call("set_preference", {{"key", "locale"}, {"value", "reset"}});
  EXPECT_FALSE(json::parse(home_.read(user("preferences.json"))).contains("locale"));

  EXPECT_EQ(err_call("set_agent", {{"name", "ghost"}}).rfind("agent \"ghost\" has no definition to edit", 0), 0u);
  home_.write(Layer::User, "registry/agents/coder/agent.json", R"({"model_ref":"fast","max_instances":4})");
  home_.write(Layer::User, "registry/agents/coder/instruction.md", "---\nname: coder\n---\nWrite code.\n");
  home_.write(Layer::User, "models.json", R"({"models":{"fast":{"model":"f"}}})");
  // The call mixes a value to store with values that clear: the entry ends without `max_instances`
  // when 1 is given, although it held 4, and the empty `subagents` list is not written. The false
  // for `resumable_sessions` is kept.
  auto out = ok_call("set_agent", {{"name", "coder"},
                                   {"model_ref", "slow"},
                                   {"max_instances", 1},
                                   {"resumable_sessions", false},
                                   {"subagents", json::array()}});
  // A model missing from the catalogue only produces a warning; the new reference is still
  // written, as the entry below shows.
  EXPECT_EQ(out["note"], "warning: model_ref \"slow\" is not in the models catalogue (set_model can add it)");
  auto entry = json::parse(home_.read(user("registry/agents/coder/agent.json")));
  EXPECT_EQ(entry, (json{{"model_ref", "slow"}, {"resumable_sessions", false}})) << entry.dump();
  EXPECT_EQ(home_.read(user("registry/agents/coder/instruction.md")), "---\nname: coder\n---\nWrite code.\n")
      << "the instruction stays";
}

// Edits of one file from parallel calls each see the other's change.
TEST_F(SettingsTools, ParallelEditsOfOneFileAllLand) {
  home_.write(Layer::User, "models.json", R"({"models":{}})");
  std::vector<std::thread> threads;
  // Each thread adds a different key to the same object, and each call has its own tools, so the
  // edits must be serialised by something the calls share. If two calls read the same document
  // before either wrote, the later write would drop the earlier key. No answers are scripted
  // because a plain model entry is not asked about.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      auto r = call(
          "update_config",
          {{"section", "models"}, {"pointer", "/models/m" + std::to_string(i)}, {"value_json", R"({"model":"x"})"}});
      EXPECT_TRUE(r.ok() && (*r)["ok"] == true);
    });
  }
  // All threads must finish before the file is read; destroying a thread that is still joinable
  // would also end the process.
  for (auto& t : threads) t.join();
  auto doc = json::parse(home_.read(user("models.json")));
  // Eight entries mean that no edit was lost; a smaller number would mean one call overwrote
  // another's change.
  EXPECT_EQ(doc["models"].size(), 8u) << doc.dump();
}

}  // namespace
}  // namespace ruvak::settings
