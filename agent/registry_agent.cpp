#include "agent/registry_agent.hpp"

#include "agent/instructions.hpp"
#include "agent/runtime_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/named_items.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::agent {

using Json = nlohmann::json;

void apply_instruction_frontmatter(AgentEntry& entry, const InstructionFrontmatter& fm) {
  if (!fm.name.empty()) entry.name = fm.name;
  if (!fm.description.empty()) entry.description = fm.description;
  if (fm.tools && !fm.tools->empty()) entry.tools = *fm.tools;
  if (fm.skills && !fm.skills->empty()) entry.skills = *fm.skills;
  if (fm.mcp_servers && !fm.mcp_servers->empty()) entry.mcp_servers = *fm.mcp_servers;
}

namespace {

// The name becomes a directory name: it must be one path component. The
// empty name (a blank entry of the agents list) stands for the registry
// directory itself.
Status check_name(std::string_view name) {
  if (name.empty() || paths::valid_entry_name(name)) return {};
  return Error(fmt::format("invalid agent name {} (an agent name must be a single path component: no \"/\" or "
                           "\"\\\", not \".\" or \"..\")",
                           str::quote(name)),
               ErrorKind::Invalid);
}

}  // namespace

Result<AgentEntry> load_agent_from_registry(std::string_view name, const std::vector<std::string>& dirs) {
  if (auto st = check_name(name); !st.ok()) return Error::wrap("agent registry", st.error());
  bool found = false;
  std::vector<Json> layers;
  std::vector<std::string> layer_files;  // the file of each layer
  // Every layer's definition, lowest first; the empty name stands for the
  // registry directories themselves.
  // Files of the agent lie only in the directories that hold an entry of its
  // name (a stat that fails there fails below it too), so the definition and
  // the instruction are looked for in those alone.
  std::vector<std::string> holding;
  if (!name.empty())
    for (const auto& d : dirs)
      if (fs::exists(path::join({d, name}))) holding.push_back(d);
  const std::vector<std::string>& searched = name.empty() ? dirs : holding;
  std::vector<std::string> files = name.empty() ? dirs : paths::find_named(paths::NamedItem::Agent, searched, name);
  if (name.empty())
    for (auto& f : files) f = path::join({f, "agent.json"});
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& file = *it;
    auto data = fs::read_config_file(file);
    if (!data.ok()) {
      if (data.error().is(ErrorKind::NotFound)) continue;
      return Error::wrap(fmt::format("agent registry {}", str::quote(file)), data.error());
    }
    auto doc = ruvak::json::parse(*data);
    if (doc.ok() && !doc->is_object() && !doc->is_null()) {
      doc = ruvak::json::unmarshal_error(*doc, "an object");
    }
    if (!doc.ok()) return Error::wrap(fmt::format("agent registry {}: decode json", str::quote(file)), doc.error());
    layers.push_back(std::move(doc).value());
    layer_files.push_back(file);
    found = true;
  }

  std::optional<std::string> instruction;
  // The instruction file that serves (a directory in its place included).
  if (const auto file = instruction_file(InstructionPlace::Own, searched, name)) {
    auto text = fs::read_config_file(*file);
    // An instruction file that is there but cannot be read stops the agent's
    // load, named, as a damaged agent.json does: the agent does not run
    // without the instructions it was given.
    if (!text.ok() && !text.error().is(ErrorKind::NotFound))
      return Error::wrap(fmt::format("agent registry {}", str::quote(*file)), text.error());
    if (text.ok()) {
      // Its front matter names what the agent's description shows the
      // models: a file the permissions deny gives none.
      auto abs = path::abs(*file);
      if (!ctxreads::withheld(ctxreads::Place::AgentInstruction, abs.ok() ? *abs : *file))
        instruction = std::move(text).value();
      found = true;
    }
  }
  if (!found)
    return Error(fmt::format("agent {} not found in any registry directory", str::quote(name)), ErrorKind::NotFound);

  AgentEntry entry;
  // Each layer is decoded from the value parsed above, so that a value of the
  // wrong type is named with the file that holds it. The merge of a single
  // object (null layers add nothing) is that object: its decoding is the
  // entry's. Several layers are merged and the merged object decoded.
  std::optional<AgentEntry> alone_entry;
  size_t objects = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].is_null()) continue;
    auto one = configedit::decode_agent_entry(layers[i]);
    if (!one.ok()) {
      return Error::wrap(fmt::format("agent registry {}: decode json", str::quote(layer_files[i])), one.error());
    }
    if (++objects == 1) alone_entry = std::move(one).value();
  }
  if (objects == 1) {
    entry = std::move(*alone_entry);
  } else if (objects > 1) {
    const Json merged = configedit::merge_generic(std::move(layers));
    auto decoded = configedit::decode_agent_entry(merged);
    if (!decoded.ok()) {
      return Error::wrap(fmt::format("agent registry {}: decode merged json", str::quote(name)), decoded.error());
    }
    entry = std::move(decoded).value();
  }
  if (entry.name.empty()) entry.name = std::string(name);
  if (instruction) {
    auto parsed = parse_instruction_markdown(*instruction);
    if (parsed.frontmatter.has_any()) apply_instruction_frontmatter(entry, parsed.frontmatter);
  }
  // The agent is known by this name from now on, and its instruction is
  // looked up in the directory of that name.
  if (auto st = check_name(normalize_name(entry.name)); !st.ok()) {
    return Error::wrap(fmt::format("agent registry {}", str::quote(name)), st.error());
  }
  return entry;
}

}  // namespace ruvak::agent
