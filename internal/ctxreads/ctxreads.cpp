#include "internal/ctxreads/ctxreads.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace ruvak::ctxreads {

namespace {

std::mutex g_ctxreads_mu;
// Made at first use and never destroyed: no work at start or exit.
DenyCheck& installed_check() {
  static auto* c = new DenyCheck();
  return *c;
}
std::set<std::pair<int, std::string>>& told_paths() {
  static auto* t = new std::set<std::pair<int, std::string>>();
  return *t;
}

}  // namespace

const std::vector<PlaceInfo>& places() {
  static const auto* table = new std::vector<PlaceInfo>{
      {Place::AgentMd, "AGENT.md"},
      {Place::AgentInstruction, "agent instruction"},
      {Place::SkillFile, "skill file"},
      {Place::FileReference, "\"@\" reference"},
  };
  return *table;
}

const std::vector<Reader>& readers() {
  static const auto* table = new std::vector<Reader>{
      {"internal/agentmd/agentmd.cpp", Place::AgentMd, "the project-memory block of every model request"},
      {"agent/instructions.cpp", Place::AgentInstruction, "an agent's instruction, the system instruction"},
      {"agent/registry_agent.cpp", Place::AgentInstruction, "the front matter of instruction.md (description, tools)"},
      {"internal/skills/skills.cpp", Place::SkillFile,
       "load_skill and load_skill_resource of authored skills, and a skill's requires.json"},
      {"internal/softskills/softskills.cpp", Place::SkillFile, "the soft-skill recall list and loads"},
      {"agent/agent.cpp", Place::SkillFile, "the skill catalogue shown with a sub-agent's capabilities"},
      {"internal/registries/items.cpp", Place::SkillFile,
       "the registry tools' listing (list_installed_skills) and reading (get_installed_skill) of installed skills"},
      {"internal/fileref/fileref.cpp", Place::FileReference, "the referenced-files block of a prompt"},
  };
  return *table;
}

const PlaceInfo& info(Place place) { return places().at(static_cast<size_t>(place)); }

DenyCheck install(DenyCheck check) {
  std::lock_guard<std::mutex> l(g_ctxreads_mu);
  return std::exchange(installed_check(), std::move(check));
}

std::string withheld_line(Place place, std::string_view path) {
  return fmt::format("[left out: {} {} — a deny rule of the permissions covers the file it leads to]", info(place).what,
                     str::visible(path));
}

std::optional<std::string> withheld(Place place, const std::string& path) {
  DenyCheck check;
  {
    std::lock_guard<std::mutex> l(g_ctxreads_mu);
    check = installed_check();
  }
  if (!check || !check(path)) return std::nullopt;
  std::string line = withheld_line(place, path);
  bool tell = false;
  {
    std::lock_guard<std::mutex> l(g_ctxreads_mu);
    tell = told_paths().emplace(static_cast<int>(place), path).second;
  }
  if (tell) log::line(line);
  return line;
}

}  // namespace ruvak::ctxreads
