/*
 * Installs what a skill or an agent requires (commands, permission sets, skills, MCP servers,
 * sub-agents) from the configured registries and reports what was installed and what is missing.
 * Each resolve method filters the required names, then hands search a lister and an installer for
 * its kind; search tries the registries in order and returns one Attempt per name. The resolve
 * methods return no error: what cannot be installed becomes a warning in the Report. Sub-agents
 * recurse, since an installed agent brings its own skills, servers and sub-agents.
 */
#include "internal/registries/deps.hpp"

#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/registries/items.hpp"
#include "internal/registries/journal.hpp"
#include "internal/registries/kinds.hpp"

namespace ruvak::registries {

namespace {

namespace rj = ::ruvak::json;

// The two fields search needs from a listing, whatever kind was browsed.
struct Listed {
  std::string name, dir_path;
};

using Lister = std::function<Result<std::vector<Listed>>(const Context&, const RepoRef&, const std::string& token)>;

// The end of one install attempt: installed, failed (another registry may
// have the item; `failed` says why), or declined by the user (no other
// registry is tried).
struct Attempt {
  // With `ok` false and both texts empty, no registry offered the item; missing_warning relies on
  // this to choose the not-found text.
  bool ok = false;
  std::string declined;
  std::string failed;
};
using Install = std::function<Attempt(const Context&, const RepoRef&, const std::string& token, const Listed&)>;

// An install can return without an error and still carry the user's refusal, so `declined` is
// looked at before success is assumed.
Attempt attempt_of(const Result<InstallOutcome>& r) {
  if (!r.ok()) return {false, "", r.error().message()};
  if (!r->declined.empty()) return {false, r->declined, ""};
  return {true, "", ""};
}
// For installers whose result has no `declined`. A Result<InstallOutcome> goes to the overload
// above, because a non-template function is preferred on an equal match, so its refusal is not
// lost.
template <typename T>
Attempt attempt_of(const Result<T>& r) {
  if (!r.ok()) return {false, "", r.error().message()};
  return {true, "", ""};
}

// A list that cannot be loaded counts as empty, so the names looked up in it end as not found.
std::vector<Registry> registries_of(const Deps& d) {
  if (!d.config_path) return {};
  auto regs = load_registries(d.config_path());
  return regs.ok() ? std::move(*regs) : std::vector<Registry>{};
}

// stat follows symbolic links, so a link to a regular file counts, while a directory of that name
// does not.
bool file_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reduces the result of a browse function to name and directory; its error is passed on for search
// to deal with.
template <typename Info>
Result<std::vector<Listed>> listed(Result<std::vector<Info>> items) {
  if (!items.ok()) return items.error();
  std::vector<Listed> out;
  for (const auto& i : *items) out.push_back({i.name, i.dir_path});
  return out;
}

// The search step: the first registry that lists `name` and installs it.
// A declined install ends the search. What a failed or declined attempt
// wrote is taken back before the search goes on. When every registry that
// lists the item failed to install it, the attempt carries the first
// failure, with the registry it came from.
Attempt search(const Context& ctx, const Deps& d, const std::vector<Registry>& regs, const std::string& name,
               bool case_insensitive, const Lister& list, const Install& install) {
  // Stays empty until a registry that lists the item fails to install it; later failures do not
  // replace the first.
  std::string first_failure;
  for (const auto& reg : regs) {
    auto ref = parse_repo_ref(reg.url, reg.provider, d.hosts);
    // A registry whose reference cannot be parsed or whose listing fails is passed over and leaves
    // no text in the Attempt, so one broken registry does not stop the others.
    if (!ref.ok()) continue;
    auto items = list(ctx, **ref, reg.token);
    if (!items.ok()) continue;
    for (const auto& item : *items) {
      // Commands and permission sets are matched without regard to case, so "Deploy" finds
      // "deploy"; skills, MCP servers and agents must match exactly.
      const bool match = case_insensitive ? str::equal_fold(item.name, name) : item.name == name;
      if (!match) continue;
      InstallJournal* journal = install_journal(ctx);
      // The mark is taken just before the install, so undo reverts this attempt alone and leaves
      // earlier installs under the same context in place. Without a journal nothing is taken back.
      const size_t mark = journal ? journal->mark() : 0;
      Attempt a = install(ctx, **ref, reg.token, item);
      if (!a.ok && journal) journal->undo(mark);
      // Comes after the undo, so a declined install is reverted too before the search ends.
      if (a.ok || !a.declined.empty()) return a;
      // The fallback "it failed" keeps this text non-empty even when the error has no message;
      // otherwise a failed install would be reported as not found. A registry without an id is
      // named by its URL.
      if (first_failure.empty())
        first_failure =
            fmt::format("the install from registry {} was refused: {}", str::quote(reg.id.empty() ? reg.url : reg.id),
                        a.failed.empty() ? "it failed" : a.failed);
      // One attempt per registry: after a failure a second item of the same name in this listing
      // is not tried.
      break;
    }
  }
  return {false, "", first_failure};
}

// The warning of a dependency that is not installed: the user's refusal,
// the install's refusal, or not found anywhere.
std::string missing_warning(const Attempt& a, const std::string& required, std::string not_found) {
  // The refusal stands alone, as it is already a full message. A failure is appended to
  // `required`: command "x" is required but the install from registry "pub" was refused: and then
  // the reason.
  if (!a.declined.empty()) return a.declined;
  if (!a.failed.empty()) return required + " but " + a.failed;
  return not_found;
}

// Adds the entry of an installed dependency, else its warning; `required`
// opens the warning ("command \"x\" is required").
void note(Deps::Report& r, const Attempt& a, const std::string& installed, const std::string& required,
          std::string not_found) {
  if (a.ok)
    r.installed.push_back(installed);
  else
    r.warnings.push_back(missing_warning(a, required, std::move(not_found)));
}

}  // namespace

// The returned function keeps references to ctx, ref and declined, so it must be called while all
// three are alive. It writes the refusal to `declined` because the Error it returns would look to
// the caller like any other install failure.
std::function<Status(const ItemPlan&)> Deps::skill_vet(const Context& ctx, const RepoRef& ref,
                                                       std::string& declined) const {
  return [this, &ctx, &ref, &declined](const ItemPlan& plan) -> Status {
    const SkillQuestion q = skill_install_question(plan, skill_dirs ? skill_dirs() : std::vector<std::string>{});
    if (q.question.empty()) return ok_status();
    // An empty answer from confirm means yes; any other text is the refusal. Without a confirm
    // callback a change that raises a question is refused, while a plan without a question still
    // goes through.
    declined = confirm ? confirm(ctx, ref, q.what, q.question)
                       : q.what + " was not installed: the change could not be confirmed in this context";
    if (!declined.empty()) return Error(declined);
    return ok_status();
  };
}

void Deps::Report::append(const Report& o) {
  installed.insert(installed.end(), o.installed.begin(), o.installed.end());
  warnings.insert(warnings.end(), o.warnings.begin(), o.warnings.end());
}

// Tries the definition as a JSON object first and falls back to claudeformat. The fallback also
// takes a JSON object in which one of the fields cannot be read, so partly read fields are not
// used.
AgentDeps parse_agent_deps(std::string_view definition) {
  AgentDeps out;
  auto j = rj::parse(definition);
  if (j.ok() && j->is_object()) {
    AgentDeps d;
    std::vector<std::string> more;
    if (rj::read_field(*j, "skills", d.skills).ok() && rj::read_field(*j, "mcp_servers", d.mcp_servers).ok() &&
        rj::read_field(*j, "mcpServers", more).ok() && rj::read_field(*j, "subagents", d.subagents).ok()) {
      // Both spellings of the server key are accepted. With "a" under mcp_servers and "b" under
      // mcpServers the result is a, b; a name under both appears twice.
      d.mcp_servers.insert(d.mcp_servers.end(), more.begin(), more.end());
      return d;
    }
  }
  auto defs = claudeformat::parse(definition);
  // Only the first definition counts, and `subagents` stays empty for this format.
  if (!defs.ok() || defs->empty()) return out;
  out.skills = (*defs)[0].skills;
  out.mcp_servers = (*defs)[0].mcp_servers;
  return out;
}

// Reads the required commands and permission sets from the front matter of the skill's SKILL.md.
// If that cannot be fetched or parsed, the report is empty and holds no warning.
Deps::Report Deps::cascade_skill_deps(const Context& ctx, const RepoRef& ref, const std::string& token,
                                      const std::string& item_path) const {
  auto md = fetch_skill_md(ctx, ref, token, item_path);
  if (!md.ok()) return {};
  auto fm = parse_frontmatter(*md);
  if (!fm.ok()) return {};
  return resolve_skill_deps(ctx, fm->commands, fm->permissions);
}

Deps::Report Deps::resolve_skill_deps(const Context& ctx, const std::vector<std::string>& commands,
                                      const std::vector<std::string>& permission_sets) const {
  Report r;
  // Returns before the registry list is read, so an item without requirements costs nothing.
  if (commands.empty() && permission_sets.empty()) return r;
  const auto regs = registries_of(*this);
  const std::set<std::string> have = installed_command_names ? installed_command_names() : std::set<std::string>{};
  for (const auto& name : commands) {
    if (name.empty()) continue;
    // The name is trimmed and lower-cased before the lookup, so the provider has to supply its
    // names in lower case for "Deploy" to be found as "deploy".
    if (have.count(str::to_lower(str::trim_space(name)))) continue;
    // Checked after the installed names, so a command that is already there gives no warning even
    // where commands cannot be installed.
    if (!install_command) {
      r.warnings.push_back(
          fmt::format("command {} is required but command install is unavailable in this surface", str::quote(name)));
      continue;
    }
    Attempt a = search(
        ctx, *this, regs, name, true,
        [](const Context& c, const RepoRef& ref, const std::string& t) {
          return listed(browse_commands(c, ref, t, nullptr));
        },
        [this](const Context& c, const RepoRef& ref, const std::string& t, const Listed& item) {
          return attempt_of(install_command(c, ref, t, item.dir_path));
        });
    note(r, a, "command:" + name, fmt::format("command {} is required", str::quote(name)),
         fmt::format("command {} is required but was not found in any configured registry", str::quote(name)));
  }
  // No list of installed sets is consulted here, so each non-empty name goes to the registries.
  for (const auto& name : permission_sets) {
    if (name.empty()) continue;
    if (!install_permission) {
      r.warnings.push_back(fmt::format(
          "permission set {} is required but permission install is unavailable in this surface", str::quote(name)));
      continue;
    }
    Attempt a = search(
        ctx, *this, regs, name, true,
        [](const Context& c, const RepoRef& ref, const std::string& t) {
          return listed(browse_permissions(c, ref, t, nullptr));
        },
        [this](const Context& c, const RepoRef& ref, const std::string& t, const Listed& item) {
          return attempt_of(install_permission(c, ref, t, item.dir_path));
        });
    note(r, a, "permission:" + name, fmt::format("permission set {} is required", str::quote(name)),
         fmt::format("permission set {} is required but was not found in any configured registry", str::quote(name)));
  }
  return r;
}

Deps::Report Deps::resolve_agent_deps(const Context& ctx, const std::vector<std::string>& skills,
                                      const std::vector<std::string>& mcp_servers) const {
  Report r;
  if (skills.empty() && mcp_servers.empty()) return r;
  const auto regs = registries_of(*this);
  const std::string skills_dir = registry_dir ? registry_dir() : "";
  const std::set<std::string> servers = installed_mcp_names ? installed_mcp_names() : std::set<std::string>{};
  for (const auto& name : skills) {
    if (name.empty()) continue;
    // A skill is present when its folder holds SKILL.md. With an empty skills_dir the check is
    // skipped and the skill is looked up.
    if (!skills_dir.empty() && file_exists(path::join({skills_dir, name, "SKILL.md"}))) continue;
    Attempt a = search(
        ctx, *this, regs, name, false,
        [&skills_dir](const Context& c, const RepoRef& ref, const std::string& t) {
          return listed(browse_skills(c, ref, t, skills_dir));
        },
        [this, &skills_dir](const Context& c, const RepoRef& ref, const std::string& t, const Listed& item) {
          // Lives in this call because skill_vet keeps a reference to it while install_skill runs.
          std::string declined;
          auto done = install_skill(c, ref, t, item.dir_path, skills_dir, skill_vet(c, ref, declined));
          // A refusal arrives as an error from install_skill. Told apart by `declined`, it ends
          // the search; as a plain failure it would make search try the next registry and could
          // ask the user again.
          if (!done.ok() && !declined.empty()) return Attempt{false, declined, ""};
          return attempt_of(done);
        });
    note(r, a, "skill:" + name, fmt::format("skill {} is required", str::quote(name)),
         fmt::format("skill {} is required but was not found in any configured registry", str::quote(name)));
  }
  for (const auto& name : mcp_servers) {
    // Server names are compared exactly as written, unlike command names.
    if (name.empty() || servers.count(name)) continue;
    if (!install_mcp) {
      r.warnings.push_back(
          fmt::format("MCP server {} is required but MCP install is unavailable in this surface", str::quote(name)));
      continue;
    }
    Attempt a = search(
        ctx, *this, regs, name, false,
        [](const Context& c, const RepoRef& ref, const std::string& t) {
          return listed(browse_mcp_tools(c, ref, t, nullptr));
        },
        [this](const Context& c, const RepoRef& ref, const std::string& t, const Listed& item) {
          return attempt_of(install_mcp(c, ref, t, item.dir_path));
        });
    note(r, a, "mcp:" + name, fmt::format("MCP server {} is required", str::quote(name)),
         fmt::format("MCP server {} is required but was not found in any configured registry", str::quote(name)));
  }
  return r;
}

// `depth` counts the levels above this one. Started at 0, levels 0 to 3 are resolved and a fourth
// nested level yields the warning, so agents that name each other in a circle end there at the
// latest.
Deps::Report Deps::resolve_sub_agent_deps(const Context& ctx, const std::vector<std::string>& agents, int depth) const {
  Report r;
  if (agents.empty()) return r;
  if (depth >= 4) {
    r.warnings.push_back(fmt::format("stopped resolving `subagents` at depth {}: the chain [{}] is suspiciously deep",
                                     depth, str::join(agents, " ")));
    return r;
  }
  if (!install_agent) {
    r.warnings.push_back(
        fmt::format("agents [{}] are required as sub-agents but agent install is unavailable in this surface",
                    str::join(agents, " ")));
    return r;
  }
  const auto regs = registries_of(*this);
  const std::string agents_dir = agents_registry_dir ? agents_registry_dir() : "";
  for (const auto& name : agents) {
    if (name.empty()) continue;
    if (!agents_dir.empty() && file_exists(path::join({agents_dir, name, "agent.json"}))) continue;
    // Filled by the installer below and merged only on success, so the report names the agent
    // first and then what it brought along.
    Report nested;
    Attempt a = search(
        ctx, *this, regs, name, false,
        [&agents_dir](const Context& c, const RepoRef& ref, const std::string& t) {
          return listed(browse_agents(c, ref, t, agents_dir));
        },
        [&](const Context& c, const RepoRef& ref, const std::string& t, const Listed& item) {
          Attempt done = attempt_of(install_agent(c, ref, t, item.dir_path, true));
          if (!done.ok) return done;
          // Read only after the agent itself is in. If the definition cannot be fetched, the agent
          // stays installed and nothing nested is resolved.
          if (auto def = fetch_agent_json(c, ref, t, item.dir_path); def.ok()) {
            AgentDeps d = parse_agent_deps(*def);
            nested.append(resolve_agent_deps(c, d.skills, d.mcp_servers));
            nested.append(resolve_sub_agent_deps(c, d.subagents, depth + 1));
          }
          // Nested problems become warnings and leave `done` as a success, so search keeps the
          // agent and does not undo it over a missing dependency.
          return done;
        });
    if (a.ok) {
      r.installed.push_back("agent:" + name);
      r.append(nested);
    } else if (!a.declined.empty() || !a.failed.empty()) {
      r.warnings.push_back(
          missing_warning(a, fmt::format("agent {} is required as a sub-agent", str::quote(name)), ""));
    } else {
      r.warnings.push_back(fmt::format(
          "agent {} is required as a sub-agent but was not found in any configured registry \u2014 the config will "
          "FAIL to load until it is installed or the `subagents` edge is removed",
          str::quote(name)));
    }
  }
  return r;
}

}  // namespace ruvak::registries
