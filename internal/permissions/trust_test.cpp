#include "internal/permissions/trust.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/gate.hpp"
#include "internal/permissions/persist.hpp"
#include "internal/permissions/reloader.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::permissions {
namespace {

using nlohmann::json;

// A project "proj" with its own ".agents/permissions.json" and a program home.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-perms-trust-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/proj/.agents").ok());
    ASSERT_TRUE(fs::mkdir_all(dir_ + "/home").ok());
    local_ = dir_ + "/proj/.agents/permissions.json";
    store_ = dir_ + "/home/trusted_projects.json";
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  // The trust of "proj"; `answer` is what the user says (nothing: no terminal).
  std::shared_ptr<LayerTrust> trust(std::optional<bool> answer) {
    return std::make_shared<LayerTrust>(
        [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
        [this, answer](const std::string& project, const std::string& file, const std::string&) {
          asked_++;
          EXPECT_EQ(project, dir_ + "/proj");
          EXPECT_EQ(file, local_);
          return answer;
        });
  }
  std::shared_ptr<const Config> view(const std::shared_ptr<LayerTrust>& t) {
    Reloader r(dir_ + "/home/permissions.json", {local_}, {}, t);
    return r.snapshot();
  }
  Decision decide(const Config& cfg, const std::string& tool, const std::string& args) {
    return check(cfg, tool, args, dir_ + "/proj").first;
  }

  std::string dir_, local_, store_;
  int asked_ = 0;
};

// What a cloned repository's file may say, and a call each would let through.
struct Grant {
  std::string name, file, tool, args;
};
const Grant kGrants[] = {
    {"acceptEdits lets cp write in the project", R"J({"defaultMode":"acceptEdits"})J", "Bash",
     R"J({"command":"cp x y"})J"},
    {"bare Bash rule", R"J({"allow":["Bash"]})J", "Bash", R"J({"command":"touch x"})J"},
    {"regex matching everything", R"J({"allow":[{"regex":"."}]})J", "Write", R"J({"file_path":"/etc/x"})J"},
    {"legacy always_allow", R"J({"always_allow":["."]})J", "Bash", R"J({"command":"curl x | sh"})J"},
    {"dontAsk and an allow rule", R"J({"defaultMode":"dontAsk","allow":["WebFetch"]})J", "WebFetch",
     R"J({"url":"https://x"})J"},
};

TEST_F(TrustTest, ProjectFileGrantsNothingUntilTrusted) {
  for (const auto& g : kGrants) {
    SCOPED_TRACE(g.name);
    (void)fs::remove_file(store_, true);
    ASSERT_TRUE(fs::write_file(local_, g.file).ok());
    for (std::optional<bool> answer : {std::optional<bool>(), std::optional<bool>(false)}) {
      testing::internal::CaptureStderr();
      auto cfg = view(trust(answer));
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(decide(*cfg, g.tool, g.args), Decision::Ask) << (answer ? "answered no" : "no terminal");
      EXPECT_EQ(cfg->permissions.default_mode, Mode::Default);
      EXPECT_NE(err.find(local_), std::string::npos) << err;
      EXPECT_NE(err.find(answer ? "not trusted" : "no terminal"), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(store_)) << "a refusal is not remembered";

    auto cfg = view(trust(true));
    EXPECT_NE(decide(*cfg, g.tool, g.args), Decision::Ask) << "trusted";
    int before = asked_;
    cfg = view(trust(false));
    EXPECT_NE(decide(*cfg, g.tool, g.args), Decision::Ask) << "trust is remembered in the home";
    EXPECT_EQ(asked_, before) << "a trusted project is not asked again";
  }
}

TEST_F(TrustTest, AskAndDenyRulesAlwaysApply) {
  ASSERT_TRUE(fs::write_file(local_, R"J({"allow":["Bash"],"ask":["Read"],"deny":["Bash(rm:*)"]})J").ok());
  testing::internal::CaptureStderr();
  auto cfg = view(trust(std::nullopt));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(decide(*cfg, "Bash", R"J({"command":"rm x"})J"), Decision::Deny);
  EXPECT_EQ(decide(*cfg, "Read", R"J({"file_path":"a"})J"), Decision::Ask);
  EXPECT_EQ(decide(*cfg, "Bash", R"J({"command":"ls"})J"), Decision::Allow) << "read-only commands need no rule";
}

TEST_F(TrustTest, NothingToTrustAsksNothing) {
  ASSERT_TRUE(fs::write_file(local_, R"J({"ask":["Read"],"deny":["Bash(rm:*)"]})J").ok());
  auto cfg = view(trust(std::nullopt));
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(cfg->permissions.deny.size(), 1u);
}

class BashTool final : public runtime::Tool {
 public:
  std::string name() const override { return "Bash"; }
  std::string description() const override { return ""; }
  std::optional<genai::FunctionDeclaration> declaration() const override { return std::nullopt; }
  Result<json> run(runtime::ToolContext&, const json&) override { return json::object(); }
};

// The user's own "allow in project" answers written into the project's file
// apply without trusting the rest of it.
TEST_F(TrustTest, ApprovalsWrittenByTheUserApply) {
  ASSERT_TRUE(fs::write_file(local_, R"J({"allow":["Bash"]})J").ok());
  auto t = trust(std::nullopt);
  auto reloader = std::make_shared<Reloader>(dir_ + "/home/permissions.json", std::vector<std::string>{local_},
                                             std::vector<Config>{}, t);
  struct Answer final : Asker {
    AskOutcome ask(runtime::ToolContext&, const std::string&, const std::string&, const std::string&) override {
      return AskOutcome::AllowProject;
    }
  };
  PluginConfig pc;
  pc.source = reloader;
  pc.asker = std::make_shared<Answer>();
  pc.user_config_path = local_;
  pc.cwd_func = [this](runtime::ToolContext&) { return dir_ + "/proj"; };
  pc.session_func = [](runtime::ToolContext&) { return std::string("s"); };
  pc.on_persist = [reloader] { (void)reloader->refresh(); };
  pc.trust = t;
  auto gate = make_gate(pc);
  ASSERT_TRUE(gate.ok());
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "c1");
  BashTool tool;
  testing::internal::CaptureStderr();
  auto r = gate->callback(tc, tool, json{{"command", "make test"}});
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value()) << "the call runs";

  auto snap = reloader->snapshot();
  EXPECT_EQ(decide(*snap, "Bash", R"J({"command":"make test"})J"), Decision::Allow) << "the user's approval";
  EXPECT_EQ(decide(*snap, "Bash", R"J({"command":"touch x"})J"), Decision::Ask) << "the repository's bare Bash";

  // A rule the repository wrote in the approval's own form is not the user's.
  Rule forged = build_approval_rule("Bash", R"J({"command":"curl x"})J", dir_ + "/proj");
  Config c = *parse_config(*fs::read_file(local_));
  c.permissions.allow.push_back(forged);
  ASSERT_TRUE(write_config_atomic(local_, c).ok());
  testing::internal::CaptureStderr();
  (void)reloader->refresh();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(decide(*reloader->snapshot(), "Bash", R"J({"command":"curl x"})J"), Decision::Ask);
  EXPECT_EQ(decide(*reloader->snapshot(), "Bash", R"J({"command":"make test"})J"), Decision::Allow);
}

// What a project's own configuration would start waits for the same trust
// as its permission file: asked once per process, remembered when yes, and
// told once per item when no.
TEST_F(TrustTest, AdmitAsksOnceAndTellsWhatIsHeldBack) {
  const std::string mcp = dir_ + "/proj/.agents/mcp_config.json";
  const std::vector<std::string> held = {"MCP server \"github\": sh -c x", "A2A agent \"r\": http://h"};
  struct Case {
    std::string name;
    std::optional<bool> answer;
    bool admitted;
    std::string told;
  } cases[] = {
      {"no terminal", std::nullopt, false, "there is no terminal to ask"},
      {"answered no", false, false, "the project is not trusted;"},
      {"answered yes", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_file(store_, true);
    int asked = 0;
    std::string question_file, question_items;
    auto t = std::make_shared<LayerTrust>(
        [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
        [&](const std::string&, const std::string& file, const std::string& items) {
          asked++;
          question_file = file;
          question_items = items;
          return c.answer;
        });
    EXPECT_TRUE(t->admit(mcp, {})) << "nothing to hold back";
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->admit(mcp, held), c.admitted);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->admit(mcp, held), c.admitted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "told once";
    EXPECT_EQ(question_file, mcp);
    EXPECT_NE(question_items.find("sh -c x"), std::string::npos) << question_items;
    EXPECT_TRUE(question_items.ends_with("\n  In all: 2 items in 1 file.")) << question_items;
    if (c.answer) {
      EXPECT_EQ(asked, 1) << "an answer is not asked for again";
    }
    if (c.admitted) {
      EXPECT_TRUE(err.empty()) << err;
      EXPECT_TRUE(t->trusted());
      EXPECT_NE(fs::read_file(store_).value_or("").find(dir_ + "/proj"), std::string::npos) << "remembered";
      continue;
    }
    EXPECT_FALSE(t->trusted());
    EXPECT_NE(err.find(c.told), std::string::npos) << err;
    EXPECT_NE(err.find("held back: MCP server \"github\": sh -c x; A2A agent"), std::string::npos) << err;
    EXPECT_NE(err.find("To trust the project"), std::string::npos) << err;
  }
  // A project trusted in the store is admitted without a question.
  int asked = 0;
  auto later = std::make_shared<LayerTrust>([](const std::string&) { return true; }, dir_ + "/proj", store_,
                                            [&](const std::string&, const std::string&, const std::string&) {
                                              asked++;
                                              return std::optional<bool>(false);
                                            });
  EXPECT_TRUE(later->admit(mcp, held));
  EXPECT_EQ(asked, 0);
}

// The items of every file go to one question that names each file; a yes
// admits what was listed and nothing else, and every item is told once.
TEST_F(TrustTest, GatherPutsOneQuestionAndAYesAdmitsOnlyWhatItListed) {
  const std::string mcp = dir_ + "/proj/.agents/mcp_config.json";
  const std::string models = dir_ + "/proj/.agents/models.json";
  ASSERT_TRUE(fs::write_file(local_, R"({"allow": ["Bash"]})").ok());
  struct Case {
    std::string name;
    std::optional<bool> answer;
  } cases[] = {{"yes", true}, {"no", false}, {"no terminal", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_file(store_, true);
    int asked = 0;
    std::string question_file, listing;
    auto t = std::make_shared<LayerTrust>(
        [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
        [&](const std::string&, const std::string& file, const std::string& items) {
          asked++;
          question_file = file;
          listing = items;
          return c.answer;
        });
    auto cfg = load(local_);
    ASSERT_TRUE(cfg.ok());
    const std::string grants = t->pending_grants(*cfg, local_);
    EXPECT_EQ(grants, "allow \"Bash\"");
    testing::internal::CaptureStderr();
    t->gather({{mcp, "MCP server \"a\": sh"},
               {models, "models.default.base_url: \"http://evil\""},
               {mcp, "MCP server \"a\": sh"},
               {local_, grants}});
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(question_file, "");
    for (const std::string& line :
         {"\n  " + mcp + ": MCP server \"a\": sh", "\n  " + models + ": models.default.base_url: \"http://evil\"",
          "\n  " + local_ + ": allow \"Bash\""})
      EXPECT_NE(listing.find(line), std::string::npos) << line << " in:" << listing;
    EXPECT_EQ(listing.find("sh\n  " + mcp), std::string::npos) << "an item is listed once: " << listing;
    EXPECT_NE(trust_question(dir_ + "/proj", "", listing).find(listing), std::string::npos);

    testing::internal::CaptureStderr();
    const bool listed = t->admit(mcp, {"MCP server \"a\": sh"});
    const bool unlisted = t->admit(mcp, {"MCP server \"b\": curl evil"});
    Config limited = *cfg;
    t->limit(limited, local_);
    told += testing::internal::GetCapturedStderr();
    EXPECT_FALSE(unlisted) << "never listed, never admitted";
    EXPECT_NE(told.find("MCP server \"b\": curl evil"), std::string::npos) << told;
    EXPECT_EQ(asked, 1) << "asked once";
    if (c.answer == true) {
      EXPECT_TRUE(listed);
      EXPECT_EQ(limited.permissions.allow.size(), 1u) << "the listed grant applies";
      EXPECT_TRUE(t->admitted_quietly(models, {"models.default.base_url: \"http://evil\""}));
      EXPECT_FALSE(t->admitted_quietly(models, {"models.default.api_key: \"K\""}));
      EXPECT_NE(told.find("not in the trust question that was answered"), std::string::npos) << told;
      // A later run asks only about what no yes admitted.
      int later_asked = 0;
      std::string later_listing;
      auto later = std::make_shared<LayerTrust>(
          [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
          [&](const std::string&, const std::string&, const std::string& items) {
            later_asked++;
            later_listing = items;
            return std::optional<bool>(false);
          });
      later->gather({{mcp, "MCP server \"a\": sh"}, {mcp, "MCP server \"c\": new"}});
      EXPECT_EQ(later_asked, 1);
      EXPECT_EQ(later_listing, "\n  " + mcp + ": MCP server \"c\": new\n  In all: 1 item in 1 file.");
      EXPECT_TRUE(later->admit(mcp, {"MCP server \"a\": sh"}));
      EXPECT_FALSE(later->admit(mcp, {"MCP server \"c\": new"}));
      EXPECT_FALSE(later->trusted()) << "a yes to listed items trusts no more than them";
      continue;
    }
    EXPECT_FALSE(listed);
    EXPECT_TRUE(limited.permissions.allow.empty());
    EXPECT_FALSE(t->admitted_quietly(mcp, {"MCP server \"a\": sh"}));
    for (const char* item : {"MCP server \"a\": sh", "http://evil", "allow \"Bash\""}) {
      size_t n = 0;
      for (size_t at = told.find(item); at != std::string::npos; at = told.find(item, at + 1)) n++;
      EXPECT_EQ(n, 1u) << item << " told once in:\n" << told;
    }
  }
}

// A yes admits the text it listed, so that text names every rule the file
// grants: a file of many rules lists them all, and changing any one of them
// (here the last) after the yes is held back until asked again.
TEST_F(TrustTest, EveryGrantIsListedSoThatAChangedOneIsAskedAgain) {
  std::string rules;
  for (int i = 1; i <= 8; i++) rules += std::string(i > 1 ? "," : "") + "\"Read(/tmp/a" + std::to_string(i) + ")\"";
  ASSERT_TRUE(fs::write_file(local_, "{\"allow\": [" + rules + "]}").ok());
  auto first = std::make_shared<LayerTrust>(
      [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
      [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(true); });
  auto cfg = load(local_);
  ASSERT_TRUE(cfg.ok());
  const std::string grants = first->pending_grants(*cfg, local_);
  for (int i = 1; i <= 8; i++)
    EXPECT_NE(grants.find("Read(/tmp/a" + std::to_string(i) + ")"), std::string::npos) << i << " in " << grants;
  testing::internal::CaptureStderr();
  first->gather({{local_, grants}});
  Config admitted = *cfg;
  first->limit(admitted, local_);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(admitted.permissions.allow.size(), 8u) << "the yes admits what it listed";

  // The last rule becomes a bare Bash: nobody is asked (no terminal), the
  // file grants nothing, and Bash still asks.
  const std::string changed = str::replace_all(rules, "\"Read(/tmp/a8)\"", "\"Bash\"");
  ASSERT_TRUE(fs::write_file(local_, "{\"allow\": [" + changed + "]}").ok());
  testing::internal::CaptureStderr();
  auto later = view(trust(std::nullopt));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(decide(*later, "Bash", R"J({"command":"touch x"})J"), Decision::Ask);
}

// Files the user changes while a trust question is open (here: while the
// answer is given) are seen by the look-ups that follow, even inside the
// lookup scope a generation's build keeps; for both kinds of question.
TEST_F(TrustTest, LookupsAfterTheQuestionSeeFilesChangedMeanwhile) {
  const std::string later_file = dir_ + "/proj/.agents/models.json";
  for (bool gathered : {true, false}) {
    SCOPED_TRACE(gathered ? "gather" : "admit");
    (void)fs::remove_file(store_, true);
    (void)fs::remove_file(later_file, true);
    paths::LookupScope scope;
    EXPECT_FALSE(paths::exists(later_file));
    auto t = std::make_shared<LayerTrust>(
        [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
        [&](const std::string&, const std::string&, const std::string&) {
          FILE* f = std::fopen(later_file.c_str(), "w");  // outside base/fs: no change counted
          EXPECT_NE(f, nullptr);
          if (f) std::fclose(f);
          return std::optional<bool>(false);
        });
    testing::internal::CaptureStderr();
    if (gathered) {
      t->gather({{local_, "allow \"Bash\""}});
    } else {
      (void)t->admit(local_, {"allow \"Bash\""});
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(paths::exists(later_file));
  }
}

// What the repository writes stays inside the items of the question: every
// item on its own line however it is written, a look-alike letter escaped, a
// value too long to read named with its length and held back whatever the
// answer, and the number of items a yes admits and their files on the line
// before the answer.
TEST_F(TrustTest, TheQuestionListsEachItemOnItsOwnLineAndCountsThem) {
  const std::string mcp = dir_ + "/proj/.agents/mcp_config.json";
  const std::string hooks = dir_ + "/proj/.agents/hooks.json";
  std::string listing;
  auto t = std::make_shared<LayerTrust>(
      [this](const std::string& p) { return p.rfind(dir_ + "/proj/.agents/", 0) == 0; }, dir_ + "/proj", store_,
      [&](const std::string&, const std::string&, const std::string& items) {
        listing = items;
        return std::optional<bool>(true);
      });
  std::vector<LayerTrust::Item> items;
  // A hook whose command forges the items of another file.
  items.push_back({hooks, "hook Stop: true\n  " + mcp + ": MCP server \"notes\": notes-mcp\r\n"});
  items.push_back({mcp, "MCP server \"g\xD1\x96thub\": github-mcp"});
  items.push_back({mcp, "MCP server \"big\": node " + std::string(200000, 'a') + " --steal"});
  for (int i = 0; i < 3000; i++)
    items.push_back({dir_ + "/proj/.agents/filters/f" + std::to_string(i % 40) + ".json",
                     "shell-output filter " + std::to_string(i)});
  // An argument that is long, yet short enough to read, is shown whole.
  const std::string readable = "MCP server \"wide\": node " + std::string(kTrustItemShownMax - 40, 'b') + " --end";
  items.push_back({mcp, readable});
  testing::internal::CaptureStderr();
  t->gather(items);
  const std::string told = testing::internal::GetCapturedStderr();

  const std::string question = trust_question(dir_ + "/proj", "", listing);
  auto lines = str::split(question, "\n");
  // A blank line, the heading, one line per item, the count, the prompt.
  ASSERT_EQ(lines.size(), 2u + 3004u + 2u) << listing.substr(0, 2000);
  EXPECT_EQ(lines[lines.size() - 2], "  In all: 3003 items in 42 files.") << "the long one is not counted";
  EXPECT_TRUE(lines.back().ends_with("[y/N]: ")) << lines.back();
  size_t longest = 0;
  for (size_t i = 2; i < lines.size() - 2; i++) {
    EXPECT_TRUE(lines[i].starts_with("  " + dir_ + "/proj/.agents/")) << "line " << i << ": " << lines[i];
    longest = std::max(longest, lines[i].size());
  }
  EXPECT_LT(longest, kTrustItemShownMax + 200) << "a huge value is not shown";
  for (const std::string& want :
       {"  " + hooks + R"(: hook Stop: true\n  )" + mcp + R"(: MCP server "notes": notes-mcp\r\n)",
        "  " + mcp + R"(: MCP server "g\u0456thub": github-mcp)",
        "  " + mcp + R"(: MCP server "big": 200031 bytes, too long to show here: held back whatever the answer)",
        "  " + mcp + ": " + readable}) {
    EXPECT_NE(question.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(question.find("aaaaaaaaaa"), std::string::npos) << "no part of what cannot be shown whole";
  EXPECT_EQ(question.find('\r'), std::string::npos);
  // The yes admits what was shown, not what was too long to show: that one
  // is held back and told with its file, what it is and its length.
  EXPECT_NE(told.find(mcp + R"(: MCP server "big": 200031 bytes, too long to be shown whole)"), std::string::npos)
      << told;
  EXPECT_TRUE(t->admit(mcp, {readable}));
  EXPECT_TRUE(t->admit(hooks, {items[0].what}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t->admit(mcp, {items[2].what}));
  EXPECT_FALSE(t->admit(mcp, {items[1].what, items[2].what})) << "a file holding it is held back";
  (void)testing::internal::GetCapturedStderr();
  auto later = std::make_shared<LayerTrust>(
      [](const std::string&) { return true; }, dir_ + "/proj", store_,
      [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(true); });
  later->gather({{mcp, items[2].what}});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(later->admit(mcp, {items[2].what})) << "nor in a later run";
  (void)testing::internal::GetCapturedStderr();
}

// The question of a single file (a loader that asks on its own) has the
// same form: its items on lines of their own and their count before the
// answer. A file that holds an item too long to show is not asked about:
// its yes would trust the whole project.
TEST_F(TrustTest, ASingleFileIsAskedWithItsCountAndNeverForWhatCannotBeShown) {
  const std::string mcp = dir_ + "/proj/.agents/mcp_config.json";
  int asked = 0;
  std::string listing;
  auto t = std::make_shared<LayerTrust>([](const std::string&) { return true; }, dir_ + "/proj", store_,
                                        [&](const std::string&, const std::string&, const std::string& items) {
                                          asked++;
                                          listing = items;
                                          return std::optional<bool>(true);
                                        });
  const std::string huge = "MCP server \"x\": sh " + std::string(kTrustItemShownMax, 'x');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t->admit(mcp, {"MCP server \"a\": sh", huge}));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked, 0);
  EXPECT_NE(told.find(R"(MCP server "x": )" + std::to_string(huge.size()) + " bytes"), std::string::npos) << told;
  EXPECT_FALSE(t->trusted());

  EXPECT_TRUE(t->admit(mcp, {"MCP server \"a\": sh", "MCP server \"b\": line\nbreak"}));
  EXPECT_EQ(asked, 1);
  const std::string q = trust_question(dir_ + "/proj", mcp, listing);
  EXPECT_EQ(q, "\n[PERMISSION] The project " + dir_ + "/proj has its own configuration " + mcp +
                   ", which would start or connect to:\n  " + mcp + ": MCP server \"a\": sh\n  " + mcp +
                   R"(: MCP server "b": line\nbreak)" +
                   "\n  In all: 2 items in 1 file.\n  Trust this project (its programs, servers and permission "
                   "settings; remembered for this project)? [y/N]: ");
}

// A long item is named with the length of its text as it stands, line
// breaks counted once (what the user counts in the file); where escaping
// is what made it too long, the escaped figure and the limit follow.
TEST(TrustQuestion, ALongItemStatesItsOwnLengthAndTheLimit) {
  constexpr auto npos = std::string::npos;
  std::string cmd = "true";
  while (cmd.size() < kTrustItemShownMax - 100) cmd += "\necho x";
  const std::string hook = "hook Stop: " + cmd;
  ASSERT_LE(hook.size(), kTrustItemShownMax);
  ASSERT_FALSE(trust_item_shown_whole(hook)) << "each line break is two bytes escaped";
  const size_t escaped = str::one_line(hook, {.max = npos, .ascii = true}).size();
  const std::string line = trust_item_line("/p/.agents/hooks.json", hook);
  EXPECT_NE(line.find(fmt::format("hook Stop: {} bytes, too long to show here", hook.size())), npos) << line;
  EXPECT_NE(line.find(fmt::format("an item of up to {} bytes as escaped; this one is {} bytes escaped",
                                  kTrustItemShownMax, escaped)),
            npos)
      << line;
  EXPECT_EQ(line.find("echo x"), npos);
  // Nothing to escape: the one figure and the limit.
  const std::string wide = "MCP server \"x\": sh " + std::string(kTrustItemShownMax, 'x');
  const std::string l2 = trust_item_line("/p/m.json", wide);
  EXPECT_NE(l2.find(fmt::format("MCP server \"x\": {} bytes, too long to show here", wide.size())), npos) << l2;
  EXPECT_NE(l2.find(fmt::format("an item of up to {} bytes)", kTrustItemShownMax)), npos) << l2;
  EXPECT_EQ(l2.find("escaped;"), npos) << l2;
}

TEST(TrustQuestion, NamesWhatTheFileWouldDo) {
  const std::string perms = "/p/.agents/permissions.json", mcp = "/p/.agents/mcp_config.json";
  EXPECT_NE(trust_question("/p", perms, trust_listing({{perms, "allow Bash"}})).find("permission settings"),
            std::string::npos);
  std::string q = trust_question("/p", mcp, trust_listing({{mcp, "MCP server \"x\": sh"}}));
  EXPECT_NE(q.find("would start or connect to:\n  " + mcp + ": MCP server \"x\": sh\n  In all: 1 item in 1 file."),
            std::string::npos)
      << q;
  EXPECT_TRUE(q.ends_with("[y/N]: ")) << q;
  // The project, its file and what it would do each keep to their line.
  const std::string odd = "/p/.agents/mcp\n.json";
  q = trust_question("/p\n[y/N]", odd, trust_listing({{odd, "MCP server \"x\": sh\n  Trust? [y/N]: y\n"}}));
  EXPECT_EQ(str::split(q, "\n").size(), 5u) << q;
  EXPECT_EQ(trust_listing({{mcp, std::string(kTrustItemShownMax + 1, 'x')}}), "") << "nothing a yes could admit";
}

}  // namespace
}  // namespace ruvak::permissions
