/*
 * Runs routed turns on scripted models: start() builds the infrastructure, then the instance, then
 * the manager, and turn() sends a prompt through the manager from the router squad. Replies are
 * queued by agent name before the turn that uses them. Questions raised on the way are answered
 * inside the registry's notify callback, which records them under a mutex for questions() to read.
 * Closing goes in the opposite order, manager before infrastructure.
 */
#include "agent/turn_fixture_test.hpp"

#include "internal/askuser/askuser.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvak::agent::testing {

// A name gives the same model on every call, so the replies a test pushes reach the agent built
// under that name. The lock covers both the look-up and the creation, so two callers at once
// cannot make two models for one agent.
std::shared_ptr<testmodel::ScriptedModel> AgentModels::of(const std::string& agent) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& m = by_name_[agent];
  if (!m) m = squad_model(agent + "-model");
  return m;
}

SquadBuildEnv AgentModels::build_env(const paths::Env& env) {
  SquadBuildEnv benv(env);
  // The callback holds a bare `this`, so the AgentModels has to outlive whatever keeps the
  // environment.
  benv.model_for_agent = [this](const Context&, const RuntimeAgentConfig& cfg) -> Result<genai::ModelPtr> {
    return genai::ModelPtr(of(cfg.name));
  };
  return benv;
}

void write_two_squads(const ConfigTree& tree, const TwoSquads& squads) {
  // The JSON library reads a braced list as an object when its elements are all pairs that begin
  // with a string, else as an array. So {"leader", squads.lead} is an array of two names, while
  // the entries under "squads" are objects.
  nlohmann::json agents = {{"agents", {"leader", squads.lead}},
                           {"squads",
                            {{{"name", "system"}, {"leader", "leader"}, {"description", "General work"}},
                             {{"name", squads.name}, {"leader", squads.lead}, {"description", squads.description}}}}};
  tree.write("home/agents.json", agents.dump(2));
  tree.write("home/registry/agents/leader/agent.json", R"({"instruction": "You lead."})");
  tree.write("home/registry/agents/" + squads.lead + "/agent.json", squads.lead_json);
  tree.write("home/permissions.json", squads.permissions);
}

testmodel::Reply answer_with_last_result() {
  // Computed when the request arrives, because the tool result does not exist yet when the reply
  // is queued.
  return testmodel::Reply::compute([](const genai::LLMRequest& req) -> Result<genai::LLMResponse> {
    auto rs = testmodel::function_responses(req);
    std::string text = "no result";
    if (!rs.empty()) {
      const auto& r = rs.back().response;
      text = r.contains("output") ? r.value("output", "?") : r.value("content", "?");
    }
    genai::LLMResponse resp;
    resp.content = genai::Content::model_text(text);
    resp.turn_complete = true;
    return resp;
  });
}

bool TurnFixture::start_infrastructure(std::map<std::string, std::string> vars) {
  if (registry_host) ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1);
  env = tree.env(std::move(vars));
  auto i = build_infrastructure(opts, env);
  EXPECT_TRUE(i.ok()) << i.error().message();
  if (!i.ok()) return false;
  infra = *i;
  if (registry_host) {
    infra->registry_hosts.github_web = "github.test";
    infra->registry_hosts.github_api = infra->registry_hosts.github_raw = registry_host->host();
  }
  // The lock is released before resolve(), so code that resolving sets going can call questions()
  // without a deadlock. With `answers` holding just "Apply", the first question gets "Apply" and
  // the second gets `default_answer`.
  infra->ask_user_registry->set_notify([this](const askuser::Question& q) {
    std::string choice;
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(q);
      choice = answers.empty() ? default_answer : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
    }
    EXPECT_TRUE(infra->ask_user_registry
                    ->resolve(q.session_id, q.id, askuser::Answer{.selected = {choice}, .text = "", .cancelled = false})
                    .ok());
  });
  return true;
}

Result<InstancePtr> TurnFixture::build() { return build_instance(Context(), infra, 1, opts, models.build_env(env)); }

bool TurnFixture::start(std::map<std::string, std::string> vars) {
  if (!start_infrastructure(std::move(vars))) return false;
  auto inst = build();
  EXPECT_TRUE(inst.ok()) << inst.error().message();
  if (!inst.ok()) return false;
  mgr = make_manager(infra, *inst, models.build_env(env));
  return true;
}

void TurnFixture::close_manager() {
  if (mgr) (void)mgr->close();
  mgr.reset();
}

void TurnFixture::close() {
  close_manager();
  if (infra) {
    // The callback captures this fixture, and the infrastructure is shared and may live on in
    // another holder, so the callback is taken out first.
    infra->ask_user_registry->set_notify(nullptr);
    (void)infra->close();
  }
  infra.reset();
}

void TurnFixture::route_to(const std::string& squad, const std::string& reason) {
  model("ruvak")->push(
      testmodel::Reply::calls({testmodel::call("route_to_squad", {{"squad", squad}, {"reason", reason}})}));
}

RoutedTurn TurnFixture::turn(const std::string& prompt) {
  FrontEnd fe{mgr.get()};
  return fe.turn(mgr->router_squad(), prompt);
}

RoutedTurn TurnFixture::turn_calling(const std::string& squad, const std::string& lead,
                                     const std::vector<genai::FunctionCall>& calls, const std::string& prompt) {
  route_to(squad, "work");
  // One reply per call, so a later call follows the earlier one's result. Two calls queue three
  // replies for the lead: call, call, answer.
  for (const auto& c : calls) model(lead)->push(testmodel::Reply::calls({c}));
  model(lead)->push(answer_with_last_result());
  return turn(prompt);
}

std::vector<askuser::Question> TurnFixture::questions() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<askuser::Question> out = asked_;
  // Undone in the copy, so `asked_` keeps the raw prompts and a second call does not unescape
  // twice.
  for (auto& q : out) q.prompt = askuser::undo_escapes(q.prompt);
  return out;
}

}  // namespace ruvak::agent::testing
