// Which agents and skills are installed on this machine, across the
// configuration layers, and the writer of one agent's agent.json. Nothing is
// kept between calls: every call reads the disk afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/configedit/agent_entry.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registries/registries.hpp"

namespace ruvak::registrymeta {

// One installed agent.
struct AgentInfo {
  configedit::AgentEntry entry;  // decoded from <dir>/agent.json
  std::string source;            // layer of the search directory it was found in
  std::string dir;               // <search dir>/<directory name>

  // The entry's name, else the last element of dir.
  std::string name() const;
  bool is_builtin() const { return entry.builtin.value_or(false); }
  std::string instruction_path() const;
};

// One installed skill.
struct SkillInfo {
  std::string name;  // front matter's name, else the directory's name
  std::string description;
  std::string author;
  std::vector<std::string> tags;
  TimePoint mtime{};                   // of SKILL.md; zero when it cannot be examined
  int64_t size = 0;                    // bytes of SKILL.md
  std::vector<std::string> linked_in;  // always empty here
  std::string source;                  // layer of the search directory
  std::string path;                    // the SKILL.md
  std::string dir;                     // the skill directory
};

// The SKILL.md header: name, description and the author and tags of its
// metadata map. The same reading as the registries', other keys ignored.
using Frontmatter = registries::Frontmatter;

// Agents of the search directories (highest precedence first): a directory
// name taken by a higher directory hides the lower ones; an entry whose
// agent.json cannot be read or decoded is skipped and leaves its name free.
// Built-in agents first, then by name (byte order). A search directory that
// does not exist is skipped; one that cannot be listed fails the call.
Result<std::vector<AgentInfo>> list_agents(const std::vector<std::string>& search_dirs, const paths::Env& env = {});
// Skills of the search directories, in search order and then by directory
// name; an entry without a readable SKILL.md is skipped and leaves its name
// free; a header that does not parse lists the skill under its directory name.
Result<std::vector<SkillInfo>> list_skills(const std::vector<std::string>& search_dirs, const paths::Env& env = {});
// Errors: "no YAML frontmatter (missing opening ---)", "unclosed frontmatter
// (missing closing ---)", "invalid frontmatter YAML: ...".
Result<Frontmatter> parse_frontmatter(std::string_view contents);

// Writes <dir>/agent.json (the directory made with its parents): the entry
// in the record's key order, then the keys of the old file that the record
// does not know, unchanged. The file is replaced whole (a symbolic link is
// followed, the mode kept, 0644 when new); instruction.md is not touched.
Status write_agent_entry(const std::string& dir, const configedit::AgentEntry& entry);

}  // namespace ruvak::registrymeta
