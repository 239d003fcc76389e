/*
 * Decides whether a file's text may go into a model's context and words the line that takes its
 * place. withheld runs its tests in turn, and the first that refuses supplies the line. The
 * installed checks and the record of lines already logged belong to the process and share one
 * mutex; the agent a read is made for belongs to the thread and needs no lock.
 */
#include "internal/ctxreads/ctxreads.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace ruvak::ctxreads {

namespace {

// Held around each use of the three statics below. Their accessors return plain references and do
// not lock, so the caller has to.
std::mutex g_ctxreads_mu;
// Made at first use and never destroyed: no work at start or exit.
DenyCheck& installed_check() {
  static auto* c = new DenyCheck();
  return *c;
}
AgentCheck& installed_agent_check() {
  static auto* c = new AgentCheck();
  return *c;
}
std::set<std::pair<int, std::string>>& told_paths() {
  static auto* t = new std::set<std::pair<int, std::string>>();
  return *t;
}
thread_local std::string t_reading_for;

// Where `path` leads when it is not an ordinary file: a link to the
// process's own environment (/proc/self/environ), a device that never ends
// (/dev/zero), a pipe or a kernel table is no text of a project's, and
// reading it would put the user's secrets into a prompt or never end. Empty
// for an ordinary file, and for a path that leads nowhere (its reader says so).
std::string system_target(const std::string& path) {
  char buf[PATH_MAX];
  // Links are followed before the comparison, so a link's own name does not matter:
  // /proc/self/environ resolves to a path with the process number, still under /proc.
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  const std::string real(buf);
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    // The slash after the root is required, so "/dev/zero" matches "/dev" but "/devices/x" does
    // not. The size test comes first and keeps real[root.size()] in range.
    if (real == root ||
        (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/'))
      return real;
  }
  struct stat st {};
  if (::stat(buf, &st) != 0) return "";
  // Catches special files outside those three roots, such as a pipe made in a project directory.
  // stat does not open the file, so a pipe without a writer cannot block here.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return real;
  return "";
}

// Returns the line on every call, but logs it only when the place and key are new. The log call
// comes after the lock is released, so other threads do not wait on it.
std::optional<std::string> tell_once(Place place, const std::string& key, std::string line) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> l(g_ctxreads_mu);
    tell = told_paths().emplace(static_cast<int>(place), key).second;
  }
  if (tell) log::line(line);
  return line;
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

// Uses the enum value as an index, so places() must keep the order of the enumeration.
const PlaceInfo& info(Place place) { return places().at(static_cast<size_t>(place)); }

DenyCheck install(DenyCheck check) {
  std::lock_guard<std::mutex> l(g_ctxreads_mu);
  return std::exchange(installed_check(), std::move(check));
}

AgentCheck install_agent_check(AgentCheck check) {
  std::lock_guard<std::mutex> l(g_ctxreads_mu);
  return std::exchange(installed_agent_check(), std::move(check));
}

// The old name is kept in the object and put back by the destructor. Because the name is
// thread-local, a scope must end on the thread that began it, and nested scopes must end in
// reverse order.
ForAgent::ForAgent(std::string agent) : previous_(std::exchange(t_reading_for, std::move(agent))) {}
ForAgent::~ForAgent() { t_reading_for = std::move(previous_); }

const std::string& reading_for() { return t_reading_for; }

std::string withheld_line_for_agent(Place place, std::string_view path, std::string_view agent) {
  return fmt::format(
      "[left out: {} {} — the permission file of agent {} denies or asks about the file it leads to, and there is "
      "nobody to ask here]",
      info(place).what, str::visible(path), str::quote(agent));
}

std::string withheld_line(Place place, std::string_view path) {
  return fmt::format("[left out: {} {} — a deny rule of the permissions covers the file it leads to]", info(place).what,
                     str::visible(path));
}

std::optional<std::string> withheld(Place place, const std::string& path) {
  if (std::string target = system_target(path); !target.empty()) {
    return tell_once(place, path,
                     fmt::format("[left out: {} {} — it leads to {}, which is not an ordinary file]", info(place).what,
                                 str::visible(path), str::visible(target)));
  }
  DenyCheck check;
  AgentCheck agent_check;
  {
    // The checks are copied under the lock and called after it. A check may then call back into
    // this module without deadlock, and replacing it meanwhile does not destroy the one that is
    // running.
    std::lock_guard<std::mutex> l(g_ctxreads_mu);
    check = installed_check();
    agent_check = installed_agent_check();
  }
  if (check && check(path)) return tell_once(place, path, withheld_line(place, path));
  const std::string& agent = t_reading_for;
  // With no agent named, the agent check is not asked at all.
  if (agent.empty() || !agent_check || !agent_check(agent, path)) return std::nullopt;
  // A file path cannot contain a NUL, so this key cannot collide with a plain path or another
  // pair. The same file is logged again for a second agent.
  return tell_once(place, path + '\0' + agent, withheld_line_for_agent(place, path, agent));
}

}  // namespace ruvak::ctxreads
