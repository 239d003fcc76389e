#include "cmd/importagent/importagent.hpp"

#include <unistd.h>

#include <iostream>
#include <istream>
#include <iterator>
#include <ostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/install_questions.hpp"
#include "agent/runtime_config.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registries/items.hpp"
#include "internal/registries/registries.hpp"
#include "internal/registries/repo.hpp"

namespace ruvak::importagent {

namespace {

constexpr std::string_view kUsage =
    "Usage: ruvak import-agent [--enable] <file.md|file.json|->\n\nReads a Claude Code sub-agent definition and "
    "installs it into the local\nagents registry ($RUVAK_HOME/registry/agents/<name>/).\n\nFlags:\n";

// The document of an agents.json: empty or missing is an empty object.
Result<nlohmann::json> read_document(const std::string& p) {
  auto data = fs::read_config_file(p);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return nlohmann::json::object();
    return data.error();
  }
  if (data->empty()) return nlohmann::json::object();
  auto j = ruvak::json::parse(*data);
  if (!j.ok()) return j.error();
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) return ruvak::json::unmarshal_error(*j, "map[string]interface {}");
  return std::move(*j);
}

bool lists(const nlohmann::json& doc, const std::string& name) {
  auto it = doc.find("agents");
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_string() && str::equal_fold(str::trim_space(e.get<std::string>()), name)) return true;
  return false;
}

// Whether the agent directory `dir` holds exactly the files an import of
// `def` writes.
bool holds_same(const std::string& dir, const claudeformat::AgentDef& def) {
  auto entry = fs::read_config_file(path::join({dir, "agent.json"}));
  if (!entry.ok() || *entry != claudeformat::agent_entry_json(def)) return false;
  auto instruction = fs::read_config_file(path::join({dir, "instruction.md"}));
  return def.instruction.empty() ? !instruction.ok() && instruction.error().is(ErrorKind::NotFound)
                                 : instruction.ok() && *instruction == def.instruction;
}

// What an imported agent is given, two lines.
std::string given_text(const claudeformat::AgentDef& def) {
  auto list = [](const std::vector<std::string>& l) {
    return l.empty() ? std::string("(none listed)") : str::one_line(str::join(l, ", "));
  };
  return fmt::format("  tools: {}\n  MCP servers: {}\n", list(def.tools), list(def.mcp_servers));
}

}  // namespace

Status append_agent_name_to_config(const std::string& read_path, const std::string& write_path,
                                   const std::string& name) {
  RUVAK_ASSIGN(nlohmann::json found, read_document(read_path));
  nlohmann::json doc = found;
  if (read_path != write_path) {
    // Only the user's own file is rewritten, and only with the added entry:
    // nothing of another layer's file (a project's settings) is copied into
    // it, also when it does not exist yet.
    RUVAK_ASSIGN(doc, read_document(write_path));
  }
  if (lists(found, name) || lists(doc, name)) return ok_status();
  auto it = doc.find("agents");
  if (it == doc.end() || !it->is_array()) doc["agents"] = nlohmann::json::array();
  doc["agents"].push_back(name);
  RUVAK_TRY(fs::mkdir_all(path::dir(write_path), 0755));
  return fs::write_file(write_path, ruvak::json::dump(doc, 2) + "\n", 0644);
}

Ask terminal_ask() {
  return [](const std::string& question) -> std::optional<bool> {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return std::nullopt;
    std::cerr << question;
    std::cerr.flush();
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    const std::string a = str::to_lower(str::trim_space(line));
    return a == "y" || a == "yes";
  };
}

Status run_import_agent(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                        const paths::Env& env, const Ask& ask) {
  flags::FlagSet set("import-agent");
  bool enable = false;
  set.bool_flag("enable", &enable, "Add the imported agent(s) to config/agents.json so they load on next run");
  set.set_output([&err](std::string_view s) { err << s; });
  set.set_usage([&err](const flags::FlagSet& fs) { err << kUsage << fs.defaults(); });
  RUVAK_ASSIGN(auto rest, set.parse(args));
  if (rest.empty()) {
    err << kUsage << set.defaults();
    return Error("file argument is required (use - for stdin)");
  }
  const std::string& source = rest[0];
  // A definition is read whole, up to the size a registry install takes of
  // one file.
  const std::string too_large =
      fmt::format("is larger than {} bytes, the most an agent definition may hold", registries::kMaxFileBytes);
  std::string data;
  if (source == "-") {
    data.resize(registries::kMaxFileBytes + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return Error("read stdin: I/O error");
    if (data.size() > registries::kMaxFileBytes) return Error("read stdin: the input " + too_large);
  } else {
    bool truncated = false;
    auto d = fs::read_file_limited(source, registries::kMaxFileBytes, &truncated);
    if (!d.ok()) return Error::wrap("read " + source, d.error());
    if (truncated) return Error(fmt::format("read {}: the file {}", source, too_large));
    data = std::move(*d);
  }
  auto defs = claudeformat::parse(data);
  if (!defs.ok()) return Error::wrap("parse", defs.error());
  const std::string registry = paths::agents_registry_write_dir(env);
  const std::string write_path = path::join({paths::home(env), "agents.json"});
  // The import must leave a configuration the next start loads: every file
  // it may write is remembered first, and all of it is put back when the
  // loader would refuse the result.
  std::vector<std::string> files;
  for (const auto& def : *defs) {
    if (!registries::valid_item_name(def.name)) break;  // the import stops there
    files.push_back(path::join({registry, def.name, "agent.json"}));
    files.push_back(path::join({registry, def.name, "instruction.md"}));
  }
  if (enable) files.push_back(write_path);
  const bool registry_existed = fs::is_dir(registry);
  RUVAK_ASSIGN(auto checked, configedit::CheckedWrite::begin(agent::configuration_start_check(env), files));
  std::string said;
  // What was imported stands only when the configuration loads with it; an
  // error stops the import, and what it wrote before stays when that loads.
  auto settle = [&](Status st) -> Status {
    if (auto refused = checked.finish()) {
      if (!registry_existed) (void)fs::remove_beneath("", registry, fs::Removal::EmptyDir);
      return Error("nothing imported: " + configedit::CheckedWrite::refusal_text(*refused));
    }
    out << said;
    return st;
  };
  for (const auto& def : *defs) {
    if (!registries::valid_item_name(def.name))
      return settle(
          Error(fmt::format("agent name {} is not valid (must be lowercase kebab-case)", str::quote(def.name))));
    const std::string target = path::join({registry, def.name});
    const std::string given = given_text(def);
    // Checked and described as every agent install is. The user's own agent
    // of that name is replaced only when the user says so; the same
    // definition imported again replaces nothing.
    std::vector<std::string> more;
    if (enable) more.push_back(write_path);
    auto vetted = registries::vet_foreign_agent(def, registry, [&](const registries::ItemPlan& plan) -> Status {
      const agent::AgentQuestion q = agent::agent_install_question(plan, env, more);
      if (!q.replaces || holds_same(target, def)) return ok_status();
      const std::optional<bool> yes =
          ask ? ask(fmt::format("\n{}\n\nIt is given:\n{}  Replace it? [y/N]: ", askuser::undo_escapes(q.question),
                                given))
              : std::nullopt;
      if (!yes) return Error(fmt::format("{} was not imported: there is no terminal to ask", q.what));
      if (!*yes) return Error(fmt::format("{} was not imported: the replacement was declined", q.what));
      return ok_status();
    });
    if (!vetted.ok()) return settle(vetted.error());
    if (auto s = claudeformat::install_agent(def, registry); !s.ok())
      return settle(Error::wrap("install " + def.name, s.error()));
    said += fmt::format("installed agent {} \u2192 {}/{}/\n", str::quote(def.name), registry, def.name);
    said += given;
    if (!enable) continue;
    auto s = append_agent_name_to_config(paths::find_config("agents.json", env), write_path, def.name);
    if (!s.ok()) {
      err << fmt::format("warning: could not enable {} in agents.json: {}\n", str::quote(def.name),
                         s.error().message());
      continue;
    }
    said += fmt::format("enabled agent {} in {}\n", str::quote(def.name), write_path);
  }
  RUVAK_TRY(settle(ok_status()));
  out.flush();
  return ok_status();
}

}  // namespace ruvak::importagent
