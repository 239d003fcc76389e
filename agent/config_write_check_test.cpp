// The settings tools check every configuration write with the loader the
// next start uses: a write it would refuse is undone and answered with its
// message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/runtime_config.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/settings/settings.hpp"
#include "internal/steer/steer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {
namespace {

class YesConfirmer : public settings::Confirmer {
 public:
  Result<bool> confirm(const Context&, const std::string&, const std::string&) override { return true; }
};

nlohmann::json call_settings_tool(const paths::Env& env, const std::string& tool, const nlohmann::json& args) {
  settings::Deps d{[] { return false; }, env, [env] { return check_configuration_loads(env); }};
  for (auto& t : settings::new_tools(d)) {
    if (t->name() != tool) continue;
    runtime::InvocationContext inv;
    inv.ctx = steer::with_steer_session(Context(), "s1");
    runtime::ToolContext tc(inv, "");
    auto r = t->run(tc, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : nlohmann::json();
  }
  ADD_FAILURE() << "no tool " << tool;
  return {};
}

TEST(ConfigWriteCheck, EditsThatWouldStopTheNextStartAreRefused) {
  settings::set_confirmer(std::make_shared<YesConfirmer>());
  testing::ConfigTree t;
  t.write("home/registry/agents/leader/agent.json", "{}");
  t.write("home/registry/agents/plain/agent.json", R"({"description": "not a leader"})");
  t.write("home/registry/agents/boss/agent.json", R"({"leader": true})");
  const std::string original = R"({"agents": ["leader", "plain", "boss"], "squads": []})";
  t.write("home/agents.json", original);
  const auto env = t.env();
  ASSERT_TRUE(check_configuration_loads(env).ok());

  struct Case {
    std::string name, section, pointer, value, refusal;  // refusal "": written
  } cases[] = {
      {"squad led by an agent not marked leader", "squads", "/squads/-", R"({"name":"dev","leader":"plain"})",
       "runtime config: squad \"dev\" leader \"plain\" is not marked as leader: true"},
      {"an agent with no definition", "agents", "/agents/-", "\"ghost\"", "agent \"ghost\" not found"},
      {"squad led by a leader", "squads", "/squads/-", R"({"name":"ops","leader":"boss"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fs::read_file(t.home + "/agents.json").value_or("<none>");
    auto out = call_settings_tool(env, "update_config",
                                  {{"section", c.section}, {"pointer", c.pointer}, {"value_json", c.value}});
    if (c.refusal.empty()) {
      EXPECT_EQ(out["ok"], true) << out.dump();
      EXPECT_TRUE(check_configuration_loads(env).ok());
      continue;
    }
    EXPECT_EQ(out["ok"], false) << out.dump();
    const std::string note = out.value("note", "");
    EXPECT_TRUE(note.starts_with("not written: the configuration would not load at the next start: ")) << note;
    EXPECT_NE(note.find(c.refusal), std::string::npos) << note;
    EXPECT_EQ(fs::read_file(t.home + "/agents.json").value_or("<none>"), before) << "nothing written";
    EXPECT_TRUE(check_configuration_loads(env).ok());
  }
  settings::set_confirmer(nullptr);
}

}  // namespace
}  // namespace ruvak::agent
