/*
 * Builds the tools through which a model lists, inspects and installs items of remote registries.
 * A registry handler turns the given id into a repository reference with its token, then browses,
 * fetches or installs through the hooks and calls that Deps and the items code supply. The two
 * install tools share one shape: take the mutex, open a journal and its rollback, begin the
 * configuration check, write, cascade, run the check, and keep the writes only if it passes. A
 * return before that point undoes what the journal recorded, so the order of these steps matters.
 * A declined or refused install comes back as a successful result with a warning, not as an error.
 */
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/registries/deps.hpp"
#include "internal/registries/items.hpp"
#include "internal/registries/journal.hpp"
#include "internal/registries/kinds.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Holds the registry entry by value, because the list it came from is local to resolve_ref and is
// gone when the handler uses the token and kinds. The unique_ptr makes the struct movable but not
// copyable.
struct Resolved {
  std::unique_ptr<RepoRef> ref;
  Registry reg;
};

// Turns an id into something a handler can use, failing in a fixed order: empty id, unreadable
// configuration, unknown id, unusable URL. The list is asked for on each call and not kept between
// calls.
Result<Resolved> resolve_ref(const Deps& d, const std::string& id) {
  if (id.empty()) return Error("registry_id is required");
  RUVAK_ASSIGN(auto regs, load_registries(d.config_path ? d.config_path() : ""));
  // The pointer refers to an entry of regs, so it may be used only inside this function; the
  // return copies the entry out.
  const Registry* reg = find_by_id(regs, id);
  if (!reg)
    return Error(
        fmt::format("registry {} not found \u2014 call list_registries to see configured registries", str::quote(id)));
  auto ref = parse_repo_ref(reg->url, reg->provider, d.hosts);
  // Wrapping keeps the parser's cause and adds which configured registry it concerns, since the
  // caller gave an id and not a URL.
  if (!ref.ok()) return Error::wrap(fmt::format("registry {} has an invalid URL", str::quote(id)), ref.error());
  return Resolved{std::move(*ref), *reg};
}

template <typename T>
json list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty listing come out as [] rather than null.
  json out = json::array();
  for (const auto& i : items) {
    // The item is converted to ordered_json first and then passed through its text to become plain
    // json, the type the handlers return. Plain json sorts object keys, so the field order of the
    // ordered form does not survive.
    ordered_json o = i;
    out.push_back(json::parse(o.dump()));
  }
  return out;
}

std::string arg(const json& args, const char* key) { return runtime::arg_string(args, key); }

// The kind of one item. On a registry of several kinds the item's manifest
// decides: the file the path names, else a manifest directly inside the
// directory it names; without one, and on a registry of one kind, the
// registry's primary kind. A skill of a skills-and-agents registry keeps
// the kind "both".
std::string item_kind(const Context& ctx, const Resolved& r, const std::string& dir) {
  const std::string primary = r.reg.primary_kind();
  // With one kind served there is nothing to decide, so the repository is not listed at all.
  if (r.reg.effective_kinds().size() < 2) return primary;
  // Gives the kind a file name stands for, or an empty string when the name is no manifest or its
  // kind is not served here; an empty answer makes the search go on. On a registry whose primary
  // kind is "both", a skill manifest yields "both", which the handlers treat like "skills".
  auto pick = [&](std::string_view file) -> std::string {
    std::string k = manifest_kind(file);
    if (k.empty() || !r.reg.serves(k)) return "";
    return k == "skills" && primary == "both" ? primary : k;
  };
  // Trailing slashes would leave an empty last segment. "squads/ops/" becomes "squads/ops", whose
  // last segment is "ops"; the length test leaves a lone "/" as it is.
  std::string p = dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  // The path may name the manifest itself: "mcp/gh/mcp.json" gives "mcp.json" and so "mcp", with
  // no listing. A path without a slash is tested whole.
  if (auto k = pick(slash == std::string::npos ? p : p.substr(slash + 1)); !k.empty()) return k;
  auto files = r.ref->dir_files(ctx, p, r.reg.token);
  // A failed listing is not reported here; the item is taken as the primary kind, and the caller
  // goes on with its own fetch or install.
  if (!files.ok()) return primary;
  // The order of names is a precedence. A directory holding both SKILL.md and agent.json counts as
  // a skill if the registry serves skills; if it does not, pick returns an empty string and
  // agent.json is tried next.
  for (const char* m : {"SKILL.md", "agent.json", "mcp.md", "mcp.json", "a2a.json", "squad.json", "permissions.json"})
    for (const auto& f : *files)
      if (f.name == m)
        if (auto k = pick(m); !k.empty()) return k;
  return primary;
}

// Leaves out a key whose list is empty, so the presence of "installed_deps" means the cascade did
// install something. The refusal paths of both install tools rely on that when they copy the key
// to "installed_then_removed".
void put_report(json& out, const Deps::Report& r) {
  if (!r.installed.empty()) out["installed_deps"] = r.installed;
  if (!r.warnings.empty()) out["warnings"] = r.warnings;
}

// Held by an install with its cascade, check and undo.
std::mutex g_install_mu;

// Maps each agent to the skills it lists. Without the hook the map is empty, and skills are then
// shown as linked by no agent.
std::map<std::string, std::vector<std::string>> agent_skills(const Deps& d) {
  return d.list_agent_skills ? d.list_agent_skills() : std::map<std::string, std::vector<std::string>>{};
}

// A skill install with its cascade, as install_remote_skill and
// install_remote_item of a skills registry do it. A replacement the user
// did not apply comes back as the warning alone, with "declined" set.
Result<json> install_skill_with_deps(const Context& ctx, const Deps& d, const Resolved& r,
                                     const std::string& dir_path) {
  // The check made by skill_vet leaves its refusal text here while install_skill runs. That text,
  // together with a failed install, is what tells a replacement the user turned down from a real
  // error, so it has to outlive the call.
  std::string declined;
  auto installed = install_skill(ctx, *r.ref, r.reg.token, dir_path, d.registry_dir ? d.registry_dir() : "",
                                 d.skill_vet(ctx, *r.ref, declined));
  // This must come before the plain error test, because a declined replacement also shows up as a
  // failed install. Returning here also means that no dependency is brought in for a skill that
  // was not written.
  if (!installed.ok() && !declined.empty())
    return json{{"name", last_segment(dir_path)}, {"warnings", json::array({declined})}, {"declined", true}};
  if (!installed.ok()) return installed.error();
  const std::string name = *installed;
  // The cascade runs after the skill itself is in place and hands back a report, not a Result: a
  // dependency that cannot be installed becomes a warning and does not fail the skill. It gets the
  // same context, and with it the caller's journal.
  Deps::Report rep = d.cascade_skill_deps(ctx, *r.ref, r.reg.token, dir_path);
  json out = {{"name", name}};
  // Where it was written, and why there when the project is not trusted,
  // as every other kind says.
  if (d.registry_dir) {
    // The path is built from the name install_skill returned, not from dir_path: "s/tidy" in the
    // repository is reported as "tidy" under the local registry directory.
    const std::string written = path::join({d.registry_dir(), name});
    out["path"] = written;
    if (d.place_note)
      if (auto n = d.place_note(written); !n.empty()) out["note"] = n;
  }
  put_report(out, rep);
  // Short-circuiting matters here: a reload is requested only when the cascade installed
  // something, and "reloaded" is reported only if the request was accepted.
  if (!rep.installed.empty() && d.reload()) out["reloaded"] = true;
  return out;
}

// Found by position: new_tools passes each tool the index of its text, for instance 6 for
// install_remote_skill. A text inserted or moved here shifts those after it, so the indices below
// must change with it.
constexpr const char* kDescriptions[] = {
    "List every skill currently installed in the local skills registry. Each result includes the skill `name`, "
    "description, author, tags, and the list of agents that explicitly reference it (`linked_in`). Use this first "
    "when asked to find or recommend a skill \u2014 locally installed skills are preferred over remote ones. No "
    "arguments.",
    "Fetch the raw SKILL.md content of a skill already installed in the local registry, plus the list of agents that "
    "reference it. Use this to inspect a skill on disk before recommending it or adding it to an agent. Arguments: "
    "`skill_name` (string, required) \u2014 from list_installed_skills.",
    "List the remote registries configured for this installation. Each entry includes an `id` you can pass to "
    "browse_registry and a `kind` field (skills, agents, mcp, squads, a2a, or both) that tells you what the registry "
    "contains. No arguments.",
    "List every item available in a remote registry. The response includes a `kind` field and one populated slice: "
    "`skills` (kind=skills/both), `agents` (kind=agents/both), `mcp` (kind=mcp), `squads` (kind=squads), `a2a` "
    "(kind=a2a), or `commands` (kind=commands). Each item includes its `dir_path` for use with get_remote_item or "
    "install_remote_item, a description, and an `installed` flag. For agents, a `format` field of `\"claude\"` means "
    "the agent uses Claude Code markdown format (a single .md file) \u2014 this is fully supported and installable, "
    "not an error. Agents without a format field use native ruvak format (agent.json + optional instruction.md). "
    "Arguments: `registry_id` (string, required) \u2014 from list_registries.",
    "Fetch the raw SKILL.md content of a skill in a remote registry without installing it. Use this to inspect what "
    "a skill does before recommending it. Arguments: `registry_id` (string, required), `dir_path` (string, "
    "required) \u2014 from browse_registry.",
    "Fetch the raw content of any remote registry item (skill, agent, MCP server, squad, A2A agent, or slash "
    "command) without installing it. Use this to inspect an item before recommending or installing it. The response "
    "includes the `kind` and the raw `content` (SKILL.md, agent.json or agent .md for Claude Code format, "
    "mcp.json/mcp.md, squad.json, a2a.json, or the command .md). For agents with `format: \"claude\"` the content is "
    "the raw Claude Code markdown definition. Arguments: `registry_id` (string, required), `dir_path` (string, "
    "required) \u2014 from browse_registry.",
    "Download a skill from a remote registry and install it into the local skills registry. The skill becomes "
    "available system-wide; use link_skill_to_agent afterwards to grant a specific agent access. Arguments: "
    "`registry_id` (string, required), `dir_path` (string, required) \u2014 from browse_registry.",
    "Install any remote registry item: skill, agent, MCP server, squad, A2A agent, slash command, or permission "
    "rule-set. Dispatches based on the registry's kind. Installing a skill also cascades any commands/permissions it "
    "declares in its SKILL.md. For skills, use link_skill_to_agent afterwards to grant a specific agent access. For "
    "agents, set `enable: true` to append the agent to agents.json so the next hot-reload wires it in. Arguments: "
    "`registry_id` (string, required), `dir_path` (string, required) \u2014 from browse_registry; `enable` (bool, "
    "optional, agents only).",
    "Add an installed skill to an agent's skills list so the agent can load it. The skill must already be installed "
    "locally (see install_remote_skill or install_remote_item). Arguments: `agent_name` (string, required), "
    "`skill_name` (string, required).",
};

}  // namespace

// Each handler keeps its own share of deps, so the tools stay usable after the caller drops its
// pointer. Hooks are looked up in Deps when a tool runs, and an unset one has to be tested before
// it is called.
std::vector<std::shared_ptr<runtime::Tool>> new_tools(std::shared_ptr<const Deps> deps) {
  using namespace runtime::arg;
  using Handler = std::function<Result<json>(const Context&, const Deps&, const json&)>;
  std::vector<std::shared_ptr<runtime::Tool>> tools;
  // Registers one handler and adapts it to the runtime: the wrapper takes the Context out of the
  // ToolContext, so handlers deal with Context, Deps and the JSON arguments alone. The order of
  // the add calls is the order of the returned tools.
  auto add = [&](const char* name, int index, runtime::Fields args, Handler h) {
    tools.push_back(runtime::must_make_function_tool(
        {name, kDescriptions[index], std::move(args), std::nullopt},
        [deps, h = std::move(h)](runtime::ToolContext& tc, const json& a) { return h(tc.context(), *deps, a); }));
  };

  add("list_installed_skills", 0, {}, [](const Context&, const Deps& d, const json&) -> Result<json> {
    // The agent map goes in with the directory because the "linked_in" list of each skill is
    // worked out from it.
    RUVAK_ASSIGN(auto skills, list_installed(d.registry_dir ? d.registry_dir() : "", agent_skills(d)));
    json list = json::array();
    for (const auto& s : skills) {
      json o = {{"name", s.name}, {"linked_in", s.linked_in}};
      // Optional fields appear only when they hold something, while "name" and "linked_in" are in
      // each entry even if no agent lists the skill.
      if (!s.description.empty()) o["description"] = s.description;
      if (!s.author.empty()) o["author"] = s.author;
      if (!s.tags.empty()) o["tags"] = s.tags;
      // Set when a deny rule covers the skill's SKILL.md: it carries the line saying what was left
      // out, and the entry then has no description to show.
      if (!s.withheld.empty()) o["withheld"] = s.withheld;
      list.push_back(std::move(o));
    }
    return json{{"skills", list}};
  });

  add("get_installed_skill", 1, {string("skill_name", "")},
      [](const Context&, const Deps& d, const json& a) -> Result<json> {
        const std::string name = arg(a, "skill_name");
        if (name.empty()) return Error("skill_name is required");
        // An invalid name and a skill that is not installed both end here as errors, before the
        // agents are looked at.
        RUVAK_ASSIGN(std::string content, read_installed(d.registry_dir ? d.registry_dir() : "", name));
        // Agents are collected in map order, so the list is sorted by agent name. The skill name
        // is compared exactly as given.
        std::vector<std::string> linked;
        for (const auto& [agent, skills] : agent_skills(d))
          if (std::find(skills.begin(), skills.end(), name) != skills.end()) linked.push_back(agent);
        // The model reads a tool's answer by its text: the linking agents
        // travel there too.
        std::string note = fmt::format("\n\n[linked_in: {}]", linked.empty() ? "none" : str::join(linked, ", "));
        return json{{"content", content + note}, {"linked_in", linked}};
      });

  add("list_registries", 2, {}, [](const Context&, const Deps& d, const json&) -> Result<json> {
    RUVAK_ASSIGN(auto regs, load_registries(d.config_path ? d.config_path() : ""));
    json list = json::array();
    for (const auto& r : regs) {
      // Fields are picked one by one, which keeps the registry's token out of a result the model
      // reads. A field added here must not carry it. The kind is the canonical one, so a registry
      // configured as "both" is listed as "skills+agents".
      json o = {{"id", r.id}, {"name", r.name}, {"url", r.url}, {"kind", r.canonical_kind()}};
      if (!r.provider.empty()) o["provider"] = r.provider;
      list.push_back(std::move(o));
    }
    return json{{"registries", list}};
  });

  add("browse_registry", 3, {string("registry_id", "")},
      [](const Context& ctx, const Deps& d, const json& a) -> Result<json> {
        RUVAK_ASSIGN(Resolved r, resolve_ref(d, arg(a, "registry_id")));
        json out = {{"kind", r.reg.canonical_kind()}};
        const std::string& t = r.reg.token;
        // A registry of several kinds is listed kind by kind into one object. The first listing
        // that fails ends the call with its error, so slices already gathered are dropped rather
        // than returned as if complete.
        for (const auto& kind : r.reg.effective_kinds()) {
          if (kind == "skills") {
            RUVAK_ASSIGN(auto l, browse_skills(ctx, *r.ref, t, d.registry_dir ? d.registry_dir() : ""));
            out["skills"] = list_json(l);
          } else if (kind == "agents") {
            RUVAK_ASSIGN(auto l, browse_agents(ctx, *r.ref, t, d.agents_registry_dir ? d.agents_registry_dir() : ""));
            out["agents"] = list_json(l);
          } else if (kind == "mcp") {
            // An unset hook becomes an empty set here. The set is a local because the browse call
            // takes its address; it lives until the end of this branch, after the list is
            // complete.
            const NameSet s = d.installed_mcp_names ? d.installed_mcp_names() : NameSet{};
            RUVAK_ASSIGN(auto l, browse_mcp_tools(ctx, *r.ref, t, &s));
            out["mcp"] = list_json(l);
          } else if (kind == "a2a") {
            const NameSet s = d.installed_a2a_names ? d.installed_a2a_names() : NameSet{};
            RUVAK_ASSIGN(auto l, browse_a2a_agents(ctx, *r.ref, t, &s));
            out["a2a"] = list_json(l);
          } else if (kind == "squads") {
            const NameSet s = d.installed_squad_names ? d.installed_squad_names() : NameSet{};
            RUVAK_ASSIGN(auto l, browse_squads(ctx, *r.ref, t, &s));
            out["squads"] = list_json(l);
          } else if (kind == "commands") {
            const NameSet s = d.installed_command_names ? d.installed_command_names() : NameSet{};
            RUVAK_ASSIGN(auto l, browse_commands(ctx, *r.ref, t, &s));
            out["commands"] = list_json(l);
          } else if (kind == "permissions") {
            // Unlike the branches above, an unset hook is passed on as a null pointer and not as
            // an empty set, which keeps "not known" apart from "nothing installed".
            std::optional<NameSet> s;
            if (d.installed_permission_patterns) s = d.installed_permission_patterns();
            RUVAK_ASSIGN(auto l, browse_permissions(ctx, *r.ref, t, s ? &*s : nullptr));
            out["permissions"] = list_json(l);
          } else {
            return Error(fmt::format("unsupported registry kind {}", str::quote(kind)));
          }
        }
        // A kind whose listing is empty is left out.
        for (const char* k : {"skills", "agents", "mcp", "a2a", "squads", "commands", "permissions"})
          if (out.contains(k) && out[k].empty()) out.erase(k);
        return out;
      });

  add("get_remote_skill", 4, {string("registry_id", ""), string("dir_path", "")},
      [](const Context& ctx, const Deps& d, const json& a) -> Result<json> {
        // The registry is resolved before dir_path is looked at, so a call with both an unknown id
        // and an empty path reports the registry. The other tools that take both arguments do the
        // same.
        RUVAK_ASSIGN(Resolved r, resolve_ref(d, arg(a, "registry_id")));
        const std::string dir = arg(a, "dir_path");
        if (dir.empty()) return Error("dir_path is required");
        RUVAK_ASSIGN(std::string content, fetch_skill_md(ctx, *r.ref, r.reg.token, dir));
        return json{{"content", content}};
      });

  add("get_remote_item", 5, {string("registry_id", ""), string("dir_path", "")},
      [](const Context& ctx, const Deps& d, const json& a) -> Result<json> {
        RUVAK_ASSIGN(Resolved r, resolve_ref(d, arg(a, "registry_id")));
        const std::string dir = arg(a, "dir_path");
        if (dir.empty()) return Error("dir_path is required");
        // On a registry of several kinds this may list the item's directory on the host before the
        // fetch itself.
        const std::string kind = item_kind(ctx, r, dir);
        const std::string& t = r.reg.token;
        // The initial error does not reach the caller: each branch below either assigns a fetched
        // result or returns.
        Result<std::string> content = Error("");
        if (kind == "skills" || kind == "both")
          content = fetch_skill_md(ctx, *r.ref, t, dir);
        else if (kind == "agents")
          content = fetch_agent_json(ctx, *r.ref, t, dir);
        else if (kind == "mcp")
          content = fetch_mcp_manifest(ctx, *r.ref, t, dir);
        else if (kind == "a2a")
          content = fetch_a2a_agent_json(ctx, *r.ref, t, dir);
        else if (kind == "squads")
          content = fetch_squad_json(ctx, *r.ref, t, dir);
        else if (kind == "commands")
          content = fetch_command_md(ctx, *r.ref, t, dir);
        else if (kind == "permissions")
          content = fetch_permission_json(ctx, *r.ref, t, dir);
        else
          return Error(fmt::format("unsupported registry kind {}", str::quote(kind)));
        if (!content.ok()) return content.error();
        // The model reads a tool's answer by its text: the kind travels there
        // too.
        return json{{"kind", kind}, {"content", fmt::format("{}\n\n[kind: {}]", *content, kind)}};
      });

  add("install_remote_skill", 6, {string("registry_id", ""), string("dir_path", "")},
      [](const Context& call_ctx, const Deps& d, const json& a) -> Result<json> {
        // The item is installed as a skill whatever kind the registry is configured with; unlike
        // install_remote_item, this tool does not ask item_kind.
        RUVAK_ASSIGN(Resolved r, resolve_ref(d, arg(a, "registry_id")));
        const std::string dir = arg(a, "dir_path");
        if (dir.empty()) return Error("dir_path is required");
        // One install at a time, from its check to its undo: the loader's
        // verdict is on this install's writes alone.
        std::lock_guard one_at_a_time(g_install_mu);
        // Shared by the rollback and by the context given to the install, so what the steps record
        // is what the rollback can undo.
        auto journal = std::make_shared<InstallJournal>();
        // Declared after the lock, so it is destroyed before the lock is released: the undo still
        // runs under the mutex, and no other install can start in between. Moving either
        // declaration would break that.
        InstallRollback rollback(journal);
        // Must be taken before the first write, since the check covers what happens from here on.
        // The function it returns gives an empty string for a configuration that loads, or the
        // loader's message. Without the hook the function is empty and the check is left out.
        auto finish = d.begin_checked_install ? d.begin_checked_install() : std::function<std::string()>();
        RUVAK_ASSIGN(json out, install_skill_with_deps(with_install_journal(call_ctx, journal), d, r, dir));
        // "declined" is a mark between install_skill_with_deps and its callers, and is erased so
        // that the model sees the warning alone. The return comes before finish() and keep(), as
        // there is no new skill to check.
        if (out.value("declined", false)) {
          out.erase("declined");
          return out;
        }
        // Taken back as a whole when the next start would refuse what it left.
        if (std::string no = finish ? finish() : ""; !no.empty()) {
          // The answer is built afresh instead of amending the old one, so that "path" or
          // "reloaded" do not speak of files about to be removed. Dependencies move to
          // "installed_then_removed". The undo happens as this block returns, because keep() has
          // not been called.
          json back = {{"name", out.value("name", dir)},
                       {"warnings",
                        json::array({fmt::format("skill \"{}\" was not installed: {}", out.value("name", dir), no)})}};
          if (out.contains("installed_deps")) back["installed_then_removed"] = out["installed_deps"];
          return back;
        }
        // The one point where the writes become permanent; a new return placed above it undoes the
        // install.
        rollback.keep();
        return out;
      });

  add("install_remote_item", 7, {string("registry_id", ""), string("dir_path", ""), boolean("enable", "").opt()},
      [](const Context& call_ctx, const Deps& d, const json& a) -> Result<json> {
        RUVAK_ASSIGN(Resolved r, resolve_ref(d, arg(a, "registry_id")));
        const std::string dir = arg(a, "dir_path");
        if (dir.empty()) return Error("dir_path is required");
        // One install at a time, from its check to its undo: the loader's
        // verdict is on this install's writes alone, and an undo never takes
        // back what another install wrote meanwhile.
        std::lock_guard one_at_a_time(g_install_mu);
        // Every step of the install and of its cascade records what it
        // writes; unless the install ends well, all of it is taken back.
        auto journal = std::make_shared<InstallJournal>();
        InstallRollback rollback(journal);
        // Steps that write must be given this context and not call_ctx, or their writes are not
        // recorded and the rollback cannot take them back.
        const Context ctx = with_install_journal(call_ctx, journal);
        // Only a JSON true enables the agent; a missing value, the string "true" or the number 1
        // counts as false.
        const bool enable = a.contains("enable") && a["enable"].is_boolean() && a["enable"].get<bool>();
        const std::string kind = item_kind(ctx, r, dir);
        const std::string& t = r.reg.token;
        // Whatever the kind, the configuration the install (with its cascade)
        // leaves must load as the next start loads it; otherwise all of it is
        // taken back (the rollback, not kept) and the loader's message said.
        auto finish = d.begin_checked_install ? d.begin_checked_install() : std::function<std::string()>();
        // Runs the check and gives the answer to return if the configuration was refused, or
        // nullopt to go on. Call it after the cascade, so that dependencies are judged too, and
        // before rollback.keep(). The kind is taken from the result first: a skill from a mixed
        // registry has kind "both" here but "skills" in its result.
        auto refused = [&](const std::string& what, json out) -> std::optional<json> {
          if (!finish) return std::nullopt;
          std::string no = finish();
          if (no.empty()) return std::nullopt;
          json back = {{"kind", out.value("kind", kind)},
                       {"warnings", json::array({what + " was not installed: " + no})}};
          if (out.contains("name")) back["name"] = out["name"];
          if (out.contains("installed_deps")) back["installed_then_removed"] = out["installed_deps"];
          return back;
        };
        if (kind == "skills" || kind == "both") {
          RUVAK_ASSIGN(json out, install_skill_with_deps(ctx, d, r, dir));
          // Set before the decline test, so that a declined skill is reported with its kind as
          // well; "added" follows after it, because a declined one must not carry that key.
          out["kind"] = "skills";
          if (out.value("declined", false)) {
            out.erase("declined");
            return out;
          }
          out["added"] = true;
          if (auto no = refused(fmt::format("skill \"{}\"", out.value("name", dir)), out)) return *no;
          rollback.keep();
          return out;
        }
        if (kind == "agents") {
          if (!d.install_agent) return Error("agent install is not available in this surface");
          RUVAK_ASSIGN(InstallOutcome o, d.install_agent(ctx, *r.ref, t, dir, enable));
          if (!o.declined.empty()) {
            // Nothing was written: no dependency is installed for it either.
            return json{{"name", o.name}, {"kind", "agents"}, {"warnings", json::array({o.declined})}};
          }
          json out = {{"name", o.name}, {"kind", "agents"}, {"added", true}};
          // For an agent the outcome's "added" tells whether it was enabled, not whether it was
          // written. That is why "added" is set to true above regardless, and this flag is
          // reported as "enabled".
          if (o.added) out["enabled"] = true;
          if (!o.path.empty()) out["path"] = o.path;
          if (d.place_note && !o.path.empty())
            if (auto n = d.place_note(o.path); !n.empty()) out["note"] = n;
          // Dependencies come from the registry's definition, not from the file just written. If
          // this fetch fails the agent goes on to the check without a cascade.
          if (auto def = fetch_agent_json(ctx, *r.ref, t, dir); def.ok()) {
            AgentDeps named = parse_agent_deps(*def);
            Deps::Report rep = d.resolve_agent_deps(ctx, named.skills, named.mcp_servers);
            // Sub-agents directly named by the installed agent are at depth 0, and the resolver
            // counts on from there. Appending puts their entries after those of the skills and MCP
            // servers.
            rep.append(d.resolve_sub_agent_deps(ctx, named.subagents, 0));
            put_report(out, rep);
          }
          // The agent with its cascade must leave a configuration that loads
          // (a cascade stopped at its depth limit leaves an unknown sub-agent).
          if (auto no = refused("the agent", out)) return *no;
          // Kept before the reload is requested, so a configuration the loader refused is not the
          // one a running program is told to load. The request is made whether or not the agent
          // was enabled.
          rollback.keep();
          if (d.reload()) out["reloaded"] = true;
          return out;
        }
        // One row for each remaining kind, whose installs differ only in hook, wording and reload.
        // The table is built on each call because its rows point at hooks inside d, which the
        // handler's share of deps keeps alive.
        struct Simple {
          const char* kind;
          const char* label;
          const Deps::Installer* install;
          const char* unavailable;
          bool reload;
        } table[] = {
            {"mcp", "MCP server", &d.install_mcp, "MCP install is not available in this surface", true},
            {"a2a", "A2A agent", &d.install_a2a, "A2A install is not available in this surface", true},
            {"squads", "squad", &d.install_squad, "squad install is not available in this surface", true},
            {"commands", "command", &d.install_command, "command install is not available in this surface", false},
            {"permissions", "permission set", &d.install_permission,
             "permission install is not available in this surface", true},
        };
        for (const auto& s : table) {
          if (kind != s.kind) continue;
          // The pointer itself is always set; what may be empty is the std::function it points to.
          if (!*s.install) return Error(s.unavailable);
          RUVAK_ASSIGN(InstallOutcome o, (*s.install)(ctx, *r.ref, t, dir));
          json out = {{"name", o.name}, {"kind", kind}};
          // A declined outcome returns without "added" and without a reload. It also skips the
          // check, as the item was not installed.
          if (!o.declined.empty()) {
            out["warnings"] = json::array({o.declined});
            return out;
          }
          if (auto no = refused(fmt::format("{} \"{}\"", s.label, o.name), out)) return *no;
          rollback.keep();
          if (o.added) out["added"] = true;
          if (!o.path.empty()) out["path"] = o.path;
          if (d.place_note && !o.path.empty())
            if (auto n = d.place_note(o.path); !n.empty()) out["note"] = n;
          // Commands have their reload flag off, so installing one asks for none. For the others
          // the request is made only if the hook says something was added.
          if (o.added && s.reload && d.reload()) out["reloaded"] = true;
          return out;
        }
        return Error(fmt::format("unsupported registry kind {}", str::quote(kind)));
      });

  add("link_skill_to_agent", 8, {string("agent_name", ""), string("skill_name", "")},
      [](const Context&, const Deps& d, const json& a) -> Result<json> {
        const std::string agent = arg(a, "agent_name");
        const std::string skill = arg(a, "skill_name");
        if (agent.empty()) return Error("agent_name is required");
        if (skill.empty()) return Error("skill_name is required");
        if (!d.add_skill_to_agent) return Error("agent linking is not available in this surface");
        // The hook returns false when the agent already listed the skill. That is still a success:
        // the answer then has both "linked" and "already_linked" true, and a reload is requested
        // in either case.
        RUVAK_ASSIGN(bool added, d.add_skill_to_agent(agent, skill));
        json out = {{"linked", true}, {"already_linked", !added}, {"skill_name", skill}, {"agent_name", agent}};
        if (d.reload()) out["reloaded"] = true;
        return out;
      });
  return tools;
}

}  // namespace ruvak::registries
