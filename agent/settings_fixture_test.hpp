// Test support: a temporary configuration tree with the three layers, and a
// capture of the process log.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/paths/paths.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent::testing {

// A scripted model for an agent of a squad. A squad keeps each session's
// state log with its lead's model in the background, every few responses;
// those requests are answered aside with an empty log, so the replies a test
// scripts go to the turns they were written for.
inline std::shared_ptr<testmodel::ScriptedModel> squad_model(const std::string& name) {
  auto m = testmodel::ScriptedModel::make({}, name);
  m->answer_aside(
      [](const genai::LLMRequest& req) {
        return testmodel::last_user_text(req).rfind(compress::kStateLogRequestLead, 0) == 0;
      },
      testmodel::Reply::text("{}"));
  return m;
}

// <root>/sys is the system layer, <root>/home the user layer (RUVAK_HOME),
// <root>/work the working directory whose ".agents" is the local layer. The
// shared agent-skills root is switched off.
class ConfigTree {
 public:
  ConfigTree() {
    auto dir = fs::make_temp_dir("ruvak-settings-");
    EXPECT_TRUE(dir.ok());
    root = *dir;
    sys = root + "/sys";
    home = root + "/home";
    work = root + "/work";
    local = work + "/.agents";
    for (const auto& d : {sys, home, work, local}) EXPECT_TRUE(fs::mkdir_all(d).ok());
  }
  ~ConfigTree() { (void)fs::remove_all(root); }
  ConfigTree(const ConfigTree&) = delete;
  ConfigTree& operator=(const ConfigTree&) = delete;

  // Writes a file below the root, creating its directories.
  void write(const std::string& rel, const std::string& content) const {
    std::string p = root + "/" + rel;
    ASSERT_TRUE(fs::mkdir_all(path::dir(p)).ok());
    ASSERT_TRUE(fs::write_file(p, content).ok()) << p;
  }
  void mkdir(const std::string& rel) const { ASSERT_TRUE(fs::mkdir_all(root + "/" + rel).ok()); }

  // The environment of the tree plus `vars`.
  paths::Env env(std::map<std::string, std::string> vars = {}) const {
    vars.emplace("RUVAK_HOME", home);
    vars.emplace("RUVAK_SYSTEM_CONFIG_DIR", sys);
    vars.emplace("RUVAK_AGENTSKILLS_DIR", "");
    return paths::Env::fixed(std::move(vars), work, root + "/userhome");
  }

  // The text with the root directory written as $ROOT.
  std::string rooted(const std::string& text) const { return str::replace_all(text, root, "$ROOT"); }

  std::string root, sys, home, work, local;
};

// Expected dump text: a line "<indent><field>: <value>" for each of
// `defaults` in order, the value taken from `fields` where it names the
// field. A field of `fields` that `defaults` lacks fails the test.
using DumpFields = std::vector<std::pair<std::string, std::string>>;
inline std::string dump_text(const DumpFields& defaults, const DumpFields& fields, const std::string& indent) {
  std::string out;
  size_t used = 0;
  for (const auto& [field, fallback] : defaults) {
    const std::string* value = &fallback;
    for (const auto& [name, given] : fields) {
      if (name == field) {
        value = &given;
        ++used;
      }
    }
    out += indent + field + ": " + *value + "\n";
  }
  EXPECT_EQ(used, fields.size()) << "a field the dump does not have, or one given twice";
  return out;
}

// `fields` followed by `more`.
inline DumpFields fields_with(DumpFields fields, const DumpFields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The model fields an agent's and a model's dumps share, at their defaults:
// `head`, the connection and prices, the two switches, then `tail`.
inline DumpFields model_field_defaults(const DumpFields& head, const DumpFields& tail) {
  return fields_with(fields_with(head, {{"Provider", R"("")"},
                                        {"Model", R"("")"},
                                        {"BaseURL", R"("")"},
                                        {"APIKey", R"("")"},
                                        {"ContextLength", "0"},
                                        {"Prices", "input=0 output=0 cached_input=0 cache_creation=0"}}),
                     tail);
}

// The dump of an agent configuration: `fields` over an enabled agent with
// nothing else set.
inline std::string agent_dump(const DumpFields& fields, const std::string& indent = "") {
  static const DumpFields defaults =
      model_field_defaults({{"Name", R"("")"}, {"ModelRef", R"("")"}}, {{"DisableStreaming", "false"},
                                                                        {"PromptCache", "false"},
                                                                        {"Description", R"("")"},
                                                                        {"Instruction", R"("")"},
                                                                        {"Enabled", "true"},
                                                                        {"Leader", "false"},
                                                                        {"BuiltIn", "false"},
                                                                        {"AllowFileAttachments", "false"},
                                                                        {"Tools", "none"},
                                                                        {"Skills", "none"},
                                                                        {"SoftSkillsDir", R"("")"},
                                                                        {"MCPConfigPath", R"("")"},
                                                                        {"MCPServers", "none"},
                                                                        {"PermissionsConfigPath", R"("")"},
                                                                        {"A2AAgents", "none"},
                                                                        {"MaxInstances", "1"},
                                                                        {"MaxToolCalls", "0"},
                                                                        {"ResumableSessions", "false"},
                                                                        {"SubAgents", "none"}});
  return dump_text(defaults, fields, indent);
}

// The dump of a model configuration: `fields` over a model with nothing set.
inline std::string model_dump(const DumpFields& fields, const std::string& indent = "") {
  static const DumpFields defaults = model_field_defaults(
      {{"Name", R"("")"}},
      {{"Embedding", "false"}, {"Dim", "0"}, {"DisableStreaming", "false"}, {"PromptCache", "false"}});
  return dump_text(defaults, fields, indent);
}

// The process log while it lives, with its messages joined for failure
// output.
class LogCapture : public log::Capture {
 public:
  std::string joined() const { return str::join(messages(), "\n"); }
};

}  // namespace ruvak::agent::testing
