// Files the program reads into what a model is given on its own: project
// memory, agent instructions, skill files and "@" references. A repository
// decides what these paths hold, and a path there may be a symbolic link to
// any file of the user's. Every such reader asks `withheld` before it puts a
// file's text into a prompt, and leaves out what a deny rule of the
// permission layer covers (the check installed by the agent layer), and
// what the own permission file of the agent it reads for denies or asks
// about.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvak::ctxreads {

// The kinds of file read into a model's context.
enum class Place {
  AgentMd,           // AGENT.md files: the system, the home, the local directories, the project chain
  AgentInstruction,  // an agent's instruction.md (its body, or its front matter's description), default.md
  SkillFile,         // SKILL.md (its body, or its front matter's description) and the resources of a skill
  FileReference,     // a file the user names with "@" in a prompt
};

struct PlaceInfo {
  Place place;
  std::string_view what;  // how the withheld line names the kind of file
};

// One entry per place, in the order of the enumeration.
const std::vector<PlaceInfo>& places();
const PlaceInfo& info(Place place);

// Every reader of such files: the source file that reads them, and what it
// reads. A new reader is listed here, and asks `withheld` before it reads.
struct Reader {
  std::string_view source;  // relative to the source tree's root
  Place place;
  std::string_view reads;
};
const std::vector<Reader>& readers();

// True when a deny rule covers the file at `path` (made absolute by the
// caller), with every symbolic link followed.
using DenyCheck = std::function<bool(const std::string& path)>;

// Installs the process's check, replacing the one before, and returns that
// one; an empty function removes it (nothing is withheld then).
DenyCheck install(DenyCheck check);

// True when the named agent's own permission file keeps the file at `path`
// (made absolute by the caller) from being read for that agent: a deny rule,
// and an ask rule too, since these readers have nobody to ask (a file that
// does not load asks about everything).
using AgentCheck = std::function<bool(std::string_view agent, const std::string& path)>;

// Installs the process's check of an agent's own rules, replacing the one
// before, and returns that one; an empty function removes it.
AgentCheck install_agent_check(AgentCheck check);

// While one lives, the reads this thread makes are made for `agent`: a
// file the agent's own permission file denies or asks about is left out
// too. Scopes nest; an empty name reads for no agent.
class ForAgent {
 public:
  explicit ForAgent(std::string agent);
  ~ForAgent();
  ForAgent(const ForAgent&) = delete;
  ForAgent& operator=(const ForAgent&) = delete;

 private:
  std::string previous_;
};

// The agent this thread reads for ("" for none).
const std::string& reading_for();

// None when the file at `path` may go into a model's context. Otherwise the
// line naming what was left out: the reader puts it where the file's text
// would have gone, and it goes to the log once per place and path (and
// agent). A path that leads to no ordinary file (under /proc, /sys or /dev,
// a device, a pipe, a socket) is left out whatever the rules say; then the
// process's deny rules, then the rules of the agent read for (ForAgent).
std::optional<std::string> withheld(Place place, const std::string& path);

// The line for a file left out.
std::string withheld_line(Place place, std::string_view path);
// The line for a file the agent's own rules leave out.
std::string withheld_line_for_agent(Place place, std::string_view path, std::string_view agent);

}  // namespace ruvak::ctxreads
