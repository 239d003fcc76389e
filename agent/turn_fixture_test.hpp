// Test support for routed turns over squads built from a configuration tree:
// scripted models by agent name, one generation (infrastructure, instance,
// manager) over the tree, the user's answers to the questions it asks, and
// the router's hand-over to a squad.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing_fixture_test.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/askuser/askuser.hpp"
#include "tests/support/codehost/codehost.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::agent::testing {

// Scripted models by agent name, made on first use as squad_model
// "<agent>-model".
class AgentModels {
 public:
  std::shared_ptr<testmodel::ScriptedModel> of(const std::string& agent);
  // A build environment over `env` whose agents get their model from here.
  SquadBuildEnv build_env(const paths::Env& env);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<testmodel::ScriptedModel>> by_name_;
};

// Two squads in the user layer: "system" led by "leader" ("You lead.") and
// `name` led by `lead`, whose agent.json is `lead_json`; `permissions` is
// permissions.json.
struct TwoSquads {
  std::string name, description, lead, lead_json, permissions;
};
void write_two_squads(const ConfigTree& tree, const TwoSquads& squads);

// The user's answers to a confirmed settings change, and whether it lands.
struct ApplyAnswer {
  const char* answer;
  bool applied;
};
inline constexpr ApplyAnswer kApplyOrCancel[] = {{"Apply", true}, {"Cancel", false}};

// A reply that answers with the "output" (else the "content") of the last
// function result in the request, "no result" when there is none.
testmodel::Reply answer_with_last_result();

// One generation over `tree`, closed when the fixture ends. Every question
// is recorded and answered with the next of `answers`, then with
// `default_answer`.
class TurnFixture {
 public:
  TurnFixture() = default;
  ~TurnFixture() { close(); }
  TurnFixture(const TurnFixture&) = delete;
  TurnFixture& operator=(const TurnFixture&) = delete;

  // The infrastructure over tree.env(vars), its GitHub registries served
  // by `registry_host` when set (whose certificate the process then
  // trusts); false, with a test failure,
  // when it cannot be built.
  bool start_infrastructure(std::map<std::string, std::string> vars = {});
  // Generation 1 over the infrastructure.
  Result<InstancePtr> build();
  // The infrastructure, generation 1 and its manager; false, with a test
  // failure, when any of them cannot be built.
  bool start(std::map<std::string, std::string> vars = {});
  // Closes the manager (once).
  void close_manager();
  // Closes the manager and the infrastructure (once).
  void close();

  std::shared_ptr<testmodel::ScriptedModel> model(const std::string& agent) { return models.of(agent); }
  // The router's next response hands the turn to `squad`.
  void route_to(const std::string& squad, const std::string& reason);
  // A turn of a new front end from the router squad.
  RoutedTurn turn(const std::string& prompt);
  // A turn routed to `squad`, in which `lead` makes `calls`, one per model
  // response, and then answers with the last call's result.
  RoutedTurn turn_calling(const std::string& squad, const std::string& lead,
                          const std::vector<genai::FunctionCall>& calls, const std::string& prompt);
  // The questions asked, each prompt as the user reads it (the Markdown
  // escapes of its values undone).
  std::vector<askuser::Question> questions();

  ConfigTree tree;
  Options opts;
  paths::Env env;
  AgentModels models;
  std::shared_ptr<Infrastructure> infra;
  ManagerPtr mgr;
  std::vector<std::string> answers;
  std::string default_answer = "Deny";
  const testsupport::CodeHost* registry_host = nullptr;

 private:
  std::mutex mu_;
  std::vector<askuser::Question> asked_;
};

}  // namespace ruvak::agent::testing
