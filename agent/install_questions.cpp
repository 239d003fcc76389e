/*
 * Builds the text a user reads before an agent or an MCP server is installed, and holds the table
 * of install routes. agent_install_question joins three parts: what the new agent replaces, what
 * its definition reaches, and which files are written. The middle part comes from
 * describe_agent_definition, which works on the texts held in the plan and hands servers to
 * server_text_of and permission files to allow_lines. The functions return text and flags, leaving
 * the asking and the writing to the caller.
 */
#include "agent/install_questions.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/config_files.hpp"
#include "agent/project_config.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/mcp/config.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/registries/items.hpp"

namespace ruvak::agent {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;

// What a server starts or connects to, as a question shows it: the program
// with each argument as the shell would read it back, its environment, or
// the address with its headers; credentials masked, naming their keys; and
// the commands it needs installed.
std::string server_text_of(const mcp::Server& s) {
  std::string out;
  // Any transport kind other than "http" is shown as a local program, so a new remote kind needs a
  // branch here or its address would not appear.
  if (s.transport_kind() == "http") {
    out = "connecting to: " + askuser::literal(s.url, {.ascii = true});
    if (!s.headers.empty())
      out += "\n\nwith the headers " +
             askuser::literal(configedit::question_value(json{{"headers", s.headers}}), {.max = std::string::npos});
  } else {
    // Command and arguments are quoted one by one, so an argument with a space still reads as one
    // argument. Command node with srv.js, --port and 1 gives: node srv.js --port 1.
    std::string cmd = str::shell_quote(str::one_line(s.command));
    for (const auto& a : s.args) cmd += " " + str::shell_quote(str::one_line(a));
    out = "which runs this program outside the permission checks:\n\n" + askuser::code_block("sh", cmd);
    if (!s.env.empty()) {
      out += "\n\nwith the environment:";
      // A value is masked only when its key counts as a credential and the value is not blank; a
      // blank one is shown as it is. API_KEY=sk-secret-1 becomes API_KEY=(masked API_KEY), while
      // NODE_OPTIONS is shown in full.
      for (const auto& [k, v] : s.env)
        out +=
            "\n- " + askuser::literal(k) + "=" +
            (configedit::credential_shown_key(k) && !str::trim_space(v).empty() ? "(masked " + askuser::literal(k) + ")"
                                                                                : askuser::literal(v));
    }
  }
  // Applies to both transports, since an address can also come with required commands.
  for (const auto& r : s.requires_commands) {
    out += fmt::format("\n\nIt needs the command {}", askuser::literal(str::quote(r.command), {.ascii = true}));
    if (!r.install.empty()) out += ", installed with: " + askuser::literal(r.install.command());
  }
  return out;
}

// The allow rules of a permissions file's text, one line each.
std::string allow_lines(std::string_view text) {
  // A text that does not parse becomes a note in the question, so the user still sees that the
  // file is there.
  auto cfg = permissions::parse_bytes(text, "permissions.json");
  if (!cfg.ok()) return "  (it does not decode: " + cfg.error().message() + ")";
  std::string out;
  // A rule with a regex is shown between slashes, any other by its rule text. Each starts with a
  // line break because the caller appends the result straight after the key's value.
  for (const auto& r : cfg->permissions.allow)
    out += "\n  - allows " + askuser::literal(r.regex.empty() ? r.rule : "/" + r.regex + "/");
  return out.empty() ? "\n  (no allow rules)" : out;
}

// The keys of an agent definition that the project's own registry holds
// back until trust, each with its value; a file the agent names of its own
// with what that file starts or allows.
std::string describe_agent_definition(const registries::ItemPlan& plan) {
  // An empty result is what the caller takes to mean that the definition reaches nothing.
  if (!plan.agent_json) return "";
  const json& def = *plan.agent_json;
  std::vector<std::string> lines;
  // The walk follows the key table, not the definition, so the table sets the order and a key
  // newly held back there shows up here without a change.
  for (const auto& row : project_config_keys()) {
    if (row.file != "registry/agents/*/agent.json" || row.cls != KeyClass::HeldBack) continue;
    const std::string key(row.path);
    const json* v = rj::find_field(def, key);
    // Absent, null, blank and empty-array values are skipped, so {"mcp_config_path": " "} alone
    // does not count as reaching anything.
    if (!v || v->is_null() || (v->is_string() && str::trim_space(v->get<std::string>()).empty()) ||
        (v->is_array() && v->empty()))
      continue;
    std::string line =
        fmt::format("- {}: {}", key,
                    askuser::literal(v->is_string() ? v->get<std::string>() : configedit::question_value(*v),
                                     {.max = std::string::npos}));
    // Two look-ups, key to file and file to text: mcp_config_path gives mcp.json, which gives its
    // content. The end of texts stands for a miss in either, and then only the key's value is
    // shown.
    auto own = plan.own_files.find(key);
    auto text = own == plan.own_files.end() ? plan.texts.end() : plan.texts.find(own->second);
    if (text != plan.texts.end() && key == "mcp_config_path") {
      auto doc = rj::parse(text->second);
      // A parse error is carried in the same result type as a decode error, so one branch below
      // reports both.
      auto cfg = doc.ok() ? mcp::decode_config(*doc) : Result<mcp::Config>(doc.error());
      if (!cfg.ok()) {
        line += "\n  (it does not decode: " + cfg.error().message() + ")";
      } else {
        for (const auto& [name, server] : cfg->servers)
          line += fmt::format("\n  - MCP server {}, {}", askuser::literal(str::quote(name), {.ascii = true}),
                              server_text_of(server));
      }
    } else if (text != plan.texts.end() && key == "permissions_config_path") {
      line += allow_lines(text->second);
    }
    lines.push_back(std::move(line));
  }
  return str::join(lines, "\n");
}

// Every way an item is installed or imported into the configuration. The
// question and check named are calls the source makes.
constexpr InstallPath kInstallPaths[] = {
    {"agent/registries_deps.cpp", "registry tool: an agent, native or of the foreign format (and as a dependency)",
     "agent_install_question", "registries::install_agent"},
    {"agent/registries_deps.cpp", "registry tool: an MCP server (and as a dependency)", "mcp_server_text",
     "begin_checked_install"},
    {"agent/registries_deps.cpp", "registry tool: a squad", "Install squad", "CheckedWrite::begin"},
    {"agent/registries_deps.cpp", "registry tool: an A2A agent", "Install A2A agent", "a2a::decode_config"},
    {"agent/registries_deps.cpp", "registry tool: a command (and as a skill's dependency)", "Install command",
     "usercommands::validate"},
    {"agent/registries_deps.cpp", "registry tool: a permission set (and as a skill's dependency)",
     "Install permission set", "permissions::parse_bytes"},
    {"internal/registries/tools.cpp", "registry tool: a skill", "skill_vet", "install_skill"},
    {"internal/registries/deps.cpp", "dependency cascade: an agent's skill", "skill_install_question", "install_skill"},
    {"cmd/tui/settings_actions.cpp", "settings screen: a skill or an agent from a registry", "agent_install_question",
     "registries::install_agent"},
    {"cmd/tui/settings_actions.cpp", "settings screen: a skill from a registry", "skill_install_question",
     "registries::install_skill"},
    {"cmd/tui/settings_actions.cpp", "settings screen: agents of a foreign-format file", "agent_install_question",
     "vet_foreign_agent"},
    {"cmd/importagent/importagent.cpp", "import-agent: agents of a foreign-format file", "agent_install_question",
     "vet_foreign_agent"},
    {"internal/softskills/write.cpp", "curator write tools: a soft skill, asked as any tool call is",
     "(the tool call's permission check)", "parse_skill_md"},
};

}  // namespace

std::string mcp_server_text(const mcp::Server& s) { return server_text_of(s); }

// Works from the plan and the registries that env points to. The replaces flag is set by an
// installed agent or, failing that, a built-in one; reaches is set when describe_agent_definition
// returns any text.
AgentQuestion agent_install_question(const registries::ItemPlan& plan, const paths::Env& env,
                                     const std::vector<std::string>& more_files) {
  AgentQuestion q;
  const std::string reaches = describe_agent_definition(plan);
  const registries::ExistingItem there =
      registries::find_existing(paths::agents_registry_search_dirs(env), plan.name, plan.target);
  q.replaces = there.any();
  q.reaches = !reaches.empty();
  q.what = "agent " + str::quote(plan.name) + there.what("agent", plan.name);
  q.question =
      "Install agent " + askuser::literal(str::quote(plan.name), {.ascii = true}) + there.phrase("agent", plan.name);
  // Built-in names matter only when no installed agent was found; otherwise the phrase above
  // already tells what happens to that one.
  if (!there.any()) {
    // The program's own agents are defined by an installed one of their name.
    for (const auto& a : default_agents()) {
      // Case is ignored, so "Curator" matches the built-in "curator", and the message shows the
      // built-in's own spelling.
      if (!str::equal_fold(a.name, plan.name)) continue;
      q.replaces = true;
      q.what += fmt::format(", which would replace the built-in agent {},", str::quote(a.name));
      q.question += fmt::format(", replacing the built-in agent {} (the program's own definition is no longer used)",
                                str::quote(a.name));
      break;
    }
  }
  if (!reaches.empty()) q.question += ", whose definition starts or reaches:\n\n" + reaches;
  q.question += "\n\n" + registries::files_written_text(plan);
  // Continues the file list that files_written_text has just added, so the extra files read as
  // part of it.
  for (const auto& f : more_files) q.question += "\n- " + askuser::literal(f);
  return q;
}

// The span views a constant array with static storage, so callers may keep it.
std::span<const InstallPath> install_paths() { return kInstallPaths; }

}  // namespace ruvak::agent
