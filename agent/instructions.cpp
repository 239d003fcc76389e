#include "agent/instructions.hpp"

#include "agent/frontmatter.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/named_items.hpp"
#include "internal/paths/workspace_reads.hpp"

namespace ruvak::agent {

namespace {

constexpr InstructionPlaceRow kInstructionPlaces[] = {
    {InstructionPlace::Own, "the agent's own <dir>/<name>/instruction.md"},
    {InstructionPlace::RegistryDefault, "the registry's <dir>/default.md"},
};

// The text of an instruction file, or the line naming it when the
// permissions deny it (the agent then gets that line as its instruction);
// none when it is gone. A file that is there but cannot be read (a
// directory, a FIFO, one over the size limit) is an error naming it.
Result<std::optional<std::string>> read_instruction_file(const std::string& file) {
  const std::string named = fmt::format("agent instruction {}", str::quote(file));
  // A project's instruction file may be rewritten in place by the file
  // tools of another process: not read meanwhile.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) return Error::wrap(named, reading.error());
  auto text = fs::read_config_file(file);
  if (!text.ok()) {
    if (text.error().is(ErrorKind::NotFound)) return std::optional<std::string>();
    return Error::wrap(named, text.error());
  }
  auto abs = path::abs(file);
  if (auto held = ctxreads::withheld(ctxreads::Place::AgentInstruction, abs.ok() ? *abs : file)) return held;
  return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<RawInstruction>> raw_instruction_in(const std::vector<std::string>& dirs, std::string_view name) {
  for (const auto& row : kInstructionPlaces) {
    const auto file = instruction_file(row.place, dirs, name);
    if (!file) continue;
    RUVAK_ASSIGN(auto text, read_instruction_file(*file));
    if (!text) continue;
    return std::optional<RawInstruction>(RawInstruction{std::move(*text), row.place == InstructionPlace::Own});
  }
  return std::optional<RawInstruction>();
}

Result<std::string> instruction_body_in(const std::vector<std::string>& dirs, std::string_view name) {
  RUVAK_ASSIGN(const auto raw, raw_instruction_in(dirs, name));
  if (!raw || raw->text.empty()) return std::string();
  std::string body = parse_instruction_markdown(raw->text).body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace

std::span<const InstructionPlaceRow> instruction_places() { return kInstructionPlaces; }

std::optional<std::string> instruction_file(InstructionPlace place, const std::vector<std::string>& dirs,
                                            std::string_view name) {
  if (place == InstructionPlace::Own && !name.empty()) {
    if (!paths::valid_entry_name(name)) return std::nullopt;
    // Only directories stand in the place: the highest is named when read.
    std::string in_place;
    const auto found = paths::find_named(paths::NamedItem::AgentInstruction, dirs, name, {}, {}, &in_place);
    if (!found.empty()) return found.front();
    if (!in_place.empty()) return in_place;
    return std::nullopt;
  }
  // The registry directory's own file (an empty name stands for the
  // directory itself) or its default.
  const std::string file = place == InstructionPlace::RegistryDefault ? "default.md" : "instruction.md";
  std::vector<std::string> standing;
  for (const auto& dir : dirs) {
    std::string p = path::join({dir, file});
    if (paths::exists(p)) standing.push_back(std::move(p));
  }
  for (const auto& p : standing)
    if (!fs::is_dir(p)) return p;
  // Only directories stand in the place: the highest is named when read.
  if (!standing.empty()) return standing.front();
  return std::nullopt;
}

Result<std::optional<RawInstruction>> read_raw_instruction(std::string_view name, const paths::Env& env) {
  return raw_instruction_in(paths::agents_registry_search_dirs(env), name);
}

Result<std::optional<std::string>> read_own_instruction(std::string_view name, const paths::Env& env) {
  const auto file = instruction_file(InstructionPlace::Own, paths::agents_registry_search_dirs(env), name);
  if (!file) return std::optional<std::string>();
  return read_instruction_file(*file);
}

Result<std::string> read_agent_instruction(std::string_view name, const paths::Env& env) {
  return instruction_body_in(paths::agents_registry_search_dirs(env), name);
}

namespace {

Result<std::string> default_instruction_in(const std::vector<std::string>& dirs, std::string_view name) {
  RUVAK_ASSIGN(std::string text, instruction_body_in(dirs, name));
  if (!text.empty()) return text;
  return instruction_body_in(dirs, "default");
}

}  // namespace

Result<std::string> default_agent_instruction(std::string_view name, const paths::Env& env) {
  return default_instruction_in(paths::agents_registry_search_dirs(env), name);
}

Result<std::string> InstructionCache::default_instruction(std::string_view name) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = texts_.find(name); it != texts_.end()) return it->second;
  if (!dirs_) dirs_ = paths::agents_registry_search_dirs(env_);
  return texts_.emplace(std::string(name), default_instruction_in(*dirs_, name)).first->second;
}

Result<std::string> default_agent_instruction(InstructionCache* cache, std::string_view name, const paths::Env& env) {
  return cache ? cache->default_instruction(name) : default_agent_instruction(name, env);
}

}  // namespace ruvak::agent
