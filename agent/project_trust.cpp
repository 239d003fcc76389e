#include "agent/project_trust.hpp"

#include "base/path.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::agent {

namespace {

std::string project_dir(const paths::Env& env) { return env.cwd.empty() ? path::getwd().value_or("") : env.cwd; }

}  // namespace

mcp::ProjectGate project_gate(std::shared_ptr<permissions::LayerTrust> trust) {
  if (!trust) return {};
  return [trust](const std::string& file, const std::vector<std::string>& held) { return trust->admit(file, held); };
}

paths::Env with_project_trust(paths::Env env, std::shared_ptr<permissions::LayerTrust> trust) {
  env.project_trusted = [trust = std::move(trust)] { return trust && trust->trusted(); };
  return env;
}

bool in_project(const std::string& p, const permissions::LayerTrust* trust, const paths::Env& env) {
  if (paths::layer(p, env) == paths::kLayerLocal || (trust && trust->project_local(p))) return true;
  std::string project = project_dir(env);
  if (project.empty()) return true;  // no project to tell apart: counted in it
  std::string full = path::is_abs(p) ? p : path::join({project, p});
  std::string root = permissions::real_path(path::clean(project));
  std::string file = permissions::real_path(path::clean(full));
  return file == root || file.rfind(root + "/", 0) == 0;
}

bool agent_mcp_config_gated(const RuntimeAgentConfig& agent, const permissions::LayerTrust* trust,
                            const paths::Env& env) {
  if (agent.mcp_config_path.empty()) return false;
  return agent.mcp_config_from_project || in_project(agent.mcp_config_path, trust, env);
}

Result<mcp::Config> load_agent_mcp_config(const RuntimeAgentConfig& agent,
                                          const std::shared_ptr<permissions::LayerTrust>& trust,
                                          const paths::Env& env) {
  const std::string& p = agent.mcp_config_path;
  if (!agent_mcp_config_gated(agent, trust.get(), env)) return mcp::load(p);
  std::string full = path::is_abs(p) ? p : path::join({project_dir(env), p});
  return mcp::load_project_file(full, project_gate(trust));
}

}  // namespace ruvak::agent
