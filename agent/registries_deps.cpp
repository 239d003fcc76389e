/*
 * Turns items of remote registries into entries of the local configuration, and lists and browses
 * those registries. One function fills a table of callbacks that share two immutable environments,
 * one for the whole configuration and one that takes project trust into account. An installer
 * callback fetches a definition, builds a question from it, has the user confirm where that is
 * due, notes the coming write in the install's journal and only then changes the configuration
 * file. A refusal by the user travels back as an outcome with a text, while fetch, parse and write
 * failures travel back as errors.
 */
#include "agent/registries_deps.hpp"

#include "agent/install_questions.hpp"
#include "agent/project_config.hpp"
#include "agent/project_trust.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/runtime_config.hpp"
#include "agent/runtime_settings.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/a2a/a2a.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/configedit/agent_entry.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/mcp/config.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/regindex/regindex.hpp"
#include "internal/registries/item_paths.hpp"
#include "internal/registries/items.hpp"
#include "internal/registries/journal.hpp"
#include "internal/registries/kinds.hpp"
#include "internal/registries/registries.hpp"
#include "internal/usercommands/usercommands.hpp"

namespace ruvak::agent {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;

// The variable is read through the environment's own getenv and trimmed, so a value made of spaces
// counts as unset and the fallback is returned.
std::string env_dir_or(const paths::Env& env, const char* var, std::string fallback) {
  std::string d = env::lookup_trimmed(var, env.getenv);
  return d.empty() ? fallback : d;
}

// Where an installer writes the configuration file `name`.
std::string target_path(std::string_view name, const paths::Env& env) {
  // The layer follows the file in effect: a file found in the local layer is written there, and
  // one found elsewhere or not found at all is written in the user layer.
  return path::join({paths::write_dir_for_layer(layer_for_config_file(name, env), env), std::string(name)});
}

// The file in effect, else the target (nothing to read yet).
std::string read_path(std::string_view name, const paths::Env& env) {
  // Reading and writing can name different files. When the file in effect lies in a layer that is
  // neither local nor user, it is read from there while target_path sends the result to the user
  // layer, so callers must pass both paths on and not assume they are equal.
  std::string p = paths::find_config(name, env);
  return p.empty() ? target_path(name, env) : p;
}

// Records in the install's journal that `path` (and its directory) is about
// to be written.
Status journal_config_write(const Context& ctx, const std::string& path) {
  // The directory is noted before the file. Both notes must come before the write they describe,
  // which is why the installers call this right before they change the file.
  RUVAK_TRY(registries::journal_will_make_dir(ctx, path::dir(path)));
  return registries::journal_will_write(ctx, path);
}

// Runs the confirmation: "" when the user applied the change, else the
// warning that says nothing of `what` was installed and why.
std::string confirmed(const InstallConfirm& confirm, const Context& ctx, const std::string& source,
                      const std::string& what, const std::string& question) {
  // A missing callback counts as a refusal, so a context that cannot ask installs nothing that
  // needs a question.
  if (!confirm) return what + " was not installed: the change could not be confirmed in this context";
  // The line about the item's origin is put last, after a blank line. The three ways to fail give
  // different texts, but callers test only whether the result is empty.
  auto yes = confirm(ctx, question + "\n\n" + source);
  if (!yes.ok()) return what + " was not installed: confirmation failed: " + yes.error().message();
  if (!*yes) return what + " was not installed: the user did not apply the change";
  return "";
}

// The remote allow rules that the local allow list at `path` lacks, as keys
// and as the lines shown to the user. Only allow rules count: a rule the
// file holds as deny or ask is still new as an allow rule.
struct NewAllowRules {
  std::set<std::string> keys;
  std::string lines;
};
NewAllowRules new_allow_rules(const permissions::Config& remote, const std::string& path) {
  // When the local file does not load, this set stays empty and every remote allow rule counts as
  // new: the user is then asked about more rules, not fewer.
  std::set<std::string> have;
  if (auto local = permissions::load(path); local.ok())
    for (const auto& r : local->permissions.allow) have.insert(permissions::rule_key(r));
  NewAllowRules out;
  for (const auto& r : remote.permissions.allow) {
    const std::string key = permissions::rule_key(r);
    // Skips a rule the file already allows, and also one whose key came up earlier in the same
    // remote set. Two remote rules with one key therefore give a single line in the question.
    if (have.count(key) || !out.keys.insert(key).second) continue;
    // A rule with a regex is shown by that regex between slashes, and its plain text is used only
    // when the regex is empty.
    out.lines += "- " + askuser::literal(r.regex.empty() ? r.rule : "/" + r.regex + "/") + "\n";
  }
  return out;
}

// The text of a fetched definition as JSON, for the installers below.
struct SquadFile {
  std::string name, description, leader;
  // Unset when the definition has no members field or a null one, which differs from an empty
  // list: the first is written to agents.json as null, the second as [].
  std::optional<std::vector<std::string>> members;
};
Result<SquadFile> parse_squad(std::string_view text) {
  auto j = rj::parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return rj::unmarshal_error(*j, "squadJSON");
  SquadFile f;
  RUVAK_TRY(rj::read_field(*j, "name", f.name));
  RUVAK_TRY(rj::read_field(*j, "description", f.description));
  RUVAK_TRY(rj::read_field(*j, "leader", f.leader));
  // A null is caught here and left as unset; a members value of another kind goes to read_field,
  // whose failure ends the parse.
  if (const json* m = rj::find_field(*j, "members"); m && !m->is_null()) {
    std::vector<std::string> list;
    RUVAK_TRY(rj::read_field(*j, "members", list));
    f.members = std::move(list);
  }
  return f;
}

// Reads the agents.json at `path` as an object (a missing or empty file is
// an empty object).
Result<json> read_agents_doc(const std::string& path) {
  json doc = json::object();
  if (auto raw = fs::read_config_file(path); raw.ok() && !str::trim_space(*raw).empty()) {
    auto parsed = rj::parse(*raw);
    // Text that does not parse is an error and not an empty object, because callers write the
    // returned document back and would otherwise replace the user's content with a nearly empty
    // file.
    if (!parsed.ok()) return Error::wrap("decode agents.json", parsed.error());
    if (!parsed->is_object()) return Error("decode agents.json: not a JSON object");
    doc = std::move(*parsed);
  }
  return doc;
}

std::string describe_server(const registries::ResolvedMCPServer& r) {
  return fmt::format("Install MCP server {}, {}", askuser::literal(str::quote(r.name), {.ascii = true}),
                     mcp_server_text(r.server));
}

// The line of a question that names the configuration file a change writes.
std::string file_written(const std::string& path) { return "File written: " + askuser::literal(path); }

// Collects the trimmed squad names of the merged configuration. It is lenient, since it serves
// listings and questions: a document that cannot be read or has another shape gives an empty set,
// and malformed entries are skipped. Names that differ only in case stay separate here, so callers
// that ignore case must compare with that in mind.
std::set<std::string> names_of_squads(const paths::Env& env) {
  std::set<std::string> out;
  auto bytes = configedit::merged_bytes("agents.json", env);
  if (!bytes.ok() || !*bytes) return out;
  auto doc = rj::parse(**bytes);
  if (!doc.ok() || !doc->is_object()) return out;
  auto it = doc->find("squads");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    auto n = s.find("name");
    if (n == s.end() || !n->is_string()) continue;
    std::string t(str::trim_space(n->get<std::string>()));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace

std::string layer_for_config_file(std::string_view name, const paths::Env& env) {
  const std::string found = paths::find_config(name, env);
  return !found.empty() && paths::layer(found, env) == "local" ? "local" : "user";
}

// Adds the name to the "agents" list of the document at read_path and writes the whole document to
// write_path. It returns true when the name was added and false when it was there already. It
// takes no lock itself; install_agent holds the one for agents.json around the call, so that the
// read and the write belong together.
Result<bool> append_agent_name_to_config(const std::string& read_path, const std::string& write_path,
                                         std::string_view name) {
  const std::string n(str::trim_space(name));
  if (n.empty()) return Error("agent name is empty");
  RUVAK_ASSIGN(json doc, read_agents_doc(read_path));
  // Indexing creates a missing key as null, which the next line turns into an empty array.
  json& list = doc["agents"];
  if (!list.is_array()) list = json::array();
  for (const auto& e : list) {
    // The comparison ignores case and outer spaces: with ["Coder"] in the file, the name " coder "
    // is trimmed to "coder", matches, and the function returns false without writing, even if the
    // two paths differ. Entries that are not strings are passed over and kept.
    if (e.is_string() && str::to_lower(str::trim_space(e.get<std::string>())) == str::to_lower(n)) return false;
  }
  list.push_back(n);
  RUVAK_TRY(paths::make_dirs(path::dir(write_path)));
  RUVAK_TRY(configedit::atomic_write_file(write_path, rj::dump(doc, 2) + "\n"));
  return true;
}

bool request_reload() { return false; }

namespace {

// One environment that every callback of the dependencies shares: a callback
// holds a pointer to it instead of a copy of its own (a squad's build made
// some fifty copies of the environment before).
class SharedEnv {
 public:
  // The environment is moved into a shared constant object, so copying a callback copies a
  // pointer, and the object lives as long as the last callback that holds it.
  explicit SharedEnv(paths::Env env) : env_(std::make_shared<const paths::Env>(std::move(env))) {}
  // The implicit conversion lets the callbacks pass this wrapper wherever a plain environment
  // reference is expected.
  operator const paths::Env&() const { return *env_; }

 private:
  std::shared_ptr<const paths::Env> env_;
};

}  // namespace

// The callbacks capture what they need by value, so the returned table does not depend on the
// arguments staying alive. Null settings are accepted and give an empty skill list. An empty
// confirm is accepted too, but then each install that has to ask ends with a refusal text.
std::shared_ptr<const registries::Deps> build_registries_deps(std::shared_ptr<const RuntimeSettings> settings,
                                                              const paths::Env& given_env, InstallConfirm confirm,
                                                              registries::HostSettings hosts,
                                                              std::shared_ptr<permissions::LayerTrust> trust) {
  const SharedEnv base_env(given_env);
  // While the project is not trusted, the installers see (and write) the
  // user's configuration alone; the start-up check and the registry list
  // are those of the whole configuration.
  const SharedEnv env(with_project_trust(given_env, trust));
  using registries::InstallOutcome;
  using registries::RepoRef;
  auto d = std::make_shared<registries::Deps>();
  // The path is worked out at each call and not once here, so it follows the state of the shared
  // trust object at that moment.
  auto registries_file = [base_env, trust] { return registries_config_path(base_env, trust); };
  // Where an item comes from, for every install question.
  auto src = [registries_file](const RepoRef& ref) {
    return fmt::format("It comes from the registry {} ({}), listed in {}.",
                       askuser::literal(str::quote(ref.auto_name()), {.ascii = true}),
                       askuser::literal(ref.provider_name()), askuser::literal(registries_file()));
  };
  d->registry_dir = [env] { return env_dir_or(env, "RUVAK_SKILLS_REGISTRY_DIR", paths::skills_registry_dir(env)); };
  d->config_path = registries_file;
  d->place_note = [env](const std::string& written) { return paths::user_layer_note(written, env); };
  d->list_agent_skills = [settings] {
    std::map<std::string, std::vector<std::string>> skills;
    // The skills come from the settings object given at construction. If two agents carry the same
    // name, the later one wins.
    if (settings)
      for (const auto& a : settings->agents) skills[a.name] = a.skills;
    return skills;
  };
  // Looks the agent up in the registry directory in effect but writes to the layer the agent comes
  // from: a local agent stays local, and one from any other layer gets its change in the user
  // layer.
  d->add_skill_to_agent = [env](const std::string& agent, const std::string& skill) -> Result<bool> {
    const std::string layer = paths::agent_source_layer(agent, env) == "local" ? "local" : "user";
    return registries::add_skill_to_agent(paths::agents_registry_dir(env),
                                          paths::agents_registry_write_dir_for_layer(layer, env), agent, skill);
  };
  d->agents_registry_dir = [env] {
    return env_dir_or(env, "RUVAK_AGENTS_REGISTRY_DIR", paths::agents_registry_dir(env));
  };
  // A configuration that does not load gives an empty set here, not an error; the A2A callback
  // below does the same.
  d->installed_mcp_names = [env] {
    std::set<std::string> out;
    if (auto cfg = mcp::load_merged(env); cfg.ok())
      for (const auto& [name, s] : cfg->servers) out.insert(name);
    return out;
  };
  d->installed_squad_names = [env] { return names_of_squads(env); };
  d->installed_a2a_names = [env] {
    std::set<std::string> out;
    if (auto cfg = a2a::load_merged(env); cfg.ok())
      for (const auto& [name, a] : cfg->agents) out.insert(name);
    return out;
  };
  d->installed_command_names = [env] {
    std::set<std::string> out;
    // Names are stored in normalised form, the form install_command compares in, so a lookup in
    // this set needs a name treated by norm_name as well.
    for (const auto& c : usercommands::load(usercommands::default_path(env)))
      out.insert(usercommands::norm_name(c.name));
    return out;
  };
  d->installed_permission_patterns = [env] {
    return registries::installed_permission_patterns(paths::find_config("permissions.json", env));
  };
  d->install_mcp = [env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                       const std::string& item) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(auto r, registries::resolve_mcp_server(ctx, ref, token, item));
    // The target is fixed before the question is built, so the path the user reads is the path
    // that is written later.
    const std::string to = target_path("mcp_config.json", env);
    // A server is a program run outside the permission checks: it is
    // merged only after the user applied it, knowing which server of the
    // same name it replaces.
    std::string question = describe_server(r);
    std::string what = fmt::format("MCP server \"{}\"", r.name);
    // The lookup covers the merged configuration, so a server of this name is mentioned even when
    // it is defined in a file other than the one about to be written.
    if (auto cfg = mcp::load_merged(env); cfg.ok() && cfg->servers.count(r.name)) {
      question += fmt::format("\n\nIt replaces the MCP server \"{}\" already configured.",
                              askuser::literal(r.name, {.ascii = true}));
      what += fmt::format(", which would replace the configured MCP server \"{}\",", r.name);
    }
    question += "\n\n" + file_written(to);
    // A refusal is a successful result with added false, the reason as text and no path. Callers
    // must look at the text to tell it from an installed item that was not new.
    if (auto no = confirmed(confirm, ctx, src(ref), what, question); !no.empty())
      return InstallOutcome{r.name, false, no};
    // The lock is taken after the answer, so it is not held while the user thinks. The file to
    // merge into is looked up again under the lock, because it may have changed in the meantime.
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit({to}));
    RUVAK_TRY(journal_config_write(ctx, to));
    RUVAK_ASSIGN(bool added,
                 registries::merge_mcp_server(read_path("mcp_config.json", env), to, r.name, r.inputs, r.server));
    return InstallOutcome{r.name, added, "", to};
  };
  d->install_permission = [env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                              const std::string& item) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string remote, registries::fetch_permission_json(ctx, ref, token, item));
    const std::string name = registries::permission_set_name(item);
    const std::string what = fmt::format("permission set \"{}\"", str::one_line(name));
    // Allow rules widen what runs without asking: they are merged only
    // after the user applied them.
    auto theirs = permissions::parse_bytes(remote, "remote permissions.json");
    // Remembers which allow rules the user was shown. It stays empty when no question was needed,
    // and the second comparison below relies on that.
    NewAllowRules shown;
    if (theirs.ok()) {
      shown = new_allow_rules(*theirs, read_path("permissions.json", env));
      // A set that brings no new allow rule, for instance one with only deny and ask rules, is
      // merged without a question.
      if (!shown.keys.empty()) {
        if (auto no = confirmed(confirm, ctx, src(ref), what,
                                fmt::format("Install permission set \"{}\", which allows without asking:\n\n{}\n{}",
                                            askuser::literal(name, {.ascii = true}), shown.lines,
                                            file_written(target_path("permissions.json", env))));
            !no.empty())
          return InstallOutcome{name, false, no};
      }
    }
    const std::string to = target_path("permissions.json", env);
    // From here to the merge the lock must be held: the comparison of rules and the merge have to
    // see the same state of the file.
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit({to}));
    const std::string from = read_path("permissions.json", env);
    // Example: the remote set allows A and B and the file allowed A, so only B was shown. If A has
    // since been removed from the file, the new comparison gives A and B, A is not among the shown
    // keys, and the install stops. If B was added meanwhile, nothing is new and the merge goes on.
    if (theirs.ok()) {
      // The file may have changed while the user was asked: every allow rule
      // merged now must be one the user saw.
      for (const auto& k : new_allow_rules(*theirs, from).keys)
        if (!shown.keys.count(k))
          return InstallOutcome{name, false,
                                what + " was not installed: permissions.json changed while the change was confirmed"};
    }
    RUVAK_TRY(journal_config_write(ctx, to));
    RUVAK_ASSIGN(int added, registries::merge_permissions_file(from, to, remote));
    // The merge returns a count, and the outcome is marked as added when at least one rule was
    // new.
    return InstallOutcome{name, added > 0, "", to};
  };
  d->install_agent = [env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                         const std::string& item, bool enable) -> Result<InstallOutcome> {
    // One layer is chosen for both the definition and agents.json, so an agent and the list that
    // enables it land together, unless the variable below sets another directory for the
    // definition.
    const std::string layer = layer_for_config_file("agents.json", env);
    const std::string dir =
        env_dir_or(env, "RUVAK_AGENTS_REGISTRY_DIR", paths::agents_registry_write_dir_for_layer(layer, env));
    // A definition that names servers, remote agents or other configuration
    // files, or that replaces an agent already there, is shown and
    // confirmed before anything of it is written.
    std::string declined, vetted_name;
    // Handed to registries::install_agent, which calls it with the plan of the install. It
    // captures locals by reference and must not be kept beyond that call. It leaves the name and
    // any refusal text behind for the code after the call, since its own return value can only say
    // go on or stop.
    auto vet = [&](const registries::ItemPlan& plan) -> Status {
      vetted_name = plan.name;
      std::vector<std::string> more;
      // Enabling the agent also changes agents.json, so that path is handed over as one more file
      // for the question to name.
      if (enable) more.push_back(path::join({paths::write_dir_for_layer(layer, env), "agents.json"}));
      const AgentQuestion q = agent_install_question(plan, env, more);
      // A new agent that reaches nothing beyond its own definition is installed without a
      // question.
      if (!q.replaces && !q.reaches) return ok_status();
      declined = confirmed(confirm, ctx, src(ref), q.what, q.question);
      if (!declined.empty()) return Error(declined);
      return ok_status();
    };
    // The note in the journal comes first because it concerns a directory that is still to be
    // made; once make_dirs has run, the earlier state can no longer be observed.
    RUVAK_TRY(registries::journal_will_make_dir(ctx, dir));
    RUVAK_TRY(paths::make_dirs(dir, env));
    auto installed = registries::install_agent(ctx, ref, token, item, dir, vet);
    if (!installed.ok()) {
      // A filled refusal text means that vet stopped the install on the user's answer, which is
      // reported as an outcome. An empty one means a genuine failure, which is passed on as an
      // error.
      if (!declined.empty()) return InstallOutcome{vetted_name, false, declined};
      return installed.error();
    }
    const std::string name = *installed;
    // The added flag tells whether the name was newly entered in agents.json, not whether the
    // definition was installed. It stays false when enabling was not requested or the name was
    // already listed.
    InstallOutcome out{name, false, "", path::join({dir, name})};
    if (enable) {
      const std::string to = path::join({paths::write_dir_for_layer(layer, env), "agents.json"});
      // The definition is in place by now, so a failure to lock, note or write agents.json does
      // not turn the install into an error; it shows only as added being false. The append runs
      // only if both the lock and the journal note succeeded.
      if (auto lock = configedit::lock_for_edit({to}); lock.ok() && journal_config_write(ctx, to).ok()) {
        auto added = append_agent_name_to_config(read_path("agents.json", env), to, name);
        out.added = added.ok() && *added;
      }
    }
    return out;
  };
  // Works in two steps: the call creates the guard, and the function it returns asks that guard
  // later for a refusal, with an empty text meaning there is none. It uses the whole
  // configuration's environment, because the start-up check is not limited to what an untrusted
  // project leaves visible.
  d->begin_checked_install = [base_env]() -> std::function<std::string()> {
    const configedit::StartGuard guard(configuration_start_check(base_env));
    return [guard]() -> std::string {
      auto st = guard.refusal();
      return st ? configedit::CheckedWrite::refusal_text(*st) : "";
    };
  };
  d->install_squad = [env, base_env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                                   const std::string& item) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string text, registries::fetch_squad_json(ctx, ref, token, item));
    auto file = parse_squad(text);
    if (!file.ok()) return Error::wrap("parse squad.json", file.error());
    // The name in the definition has priority over the one derived from the item's path.
    std::string name = file->name.empty() ? registries::last_segment(item) : file->name;
    if (name.empty()) return Error("could not determine squad name");
    const std::string what = fmt::format("squad \"{}\"", name);
    // The text is parsed again as plain JSON so that the path check covers each field of the
    // definition, including those that SquadFile does not keep.
    if (auto doc = rj::parse(text); doc.ok()) RUVAK_TRY(registries::check_item_paths(what, *doc, ""));
    const std::string to = target_path("agents.json", env);
    // A squad decides which agents run with which tools: it is added only
    // after the user applied it, knowing which squad of that name it
    // replaces.
    std::string members = "(none)";
    if (file->members) {
      std::vector<std::string> quoted;
      // Each member is quoted by itself, so one name that contains a comma cannot be read as two
      // members.
      for (const auto& m : *file->members) quoted.push_back(askuser::literal(str::quote(m), {.ascii = true}));
      members = str::join(quoted, ", ");
    }
    std::string question = fmt::format("Install squad {}, led by {} with the members {}",
                                       askuser::literal(str::quote(name), {.ascii = true}),
                                       askuser::literal(str::quote(file->leader), {.ascii = true}), members);
    std::string asked_what = what;
    // Case is ignored, as in the write below: "Review" is announced as replacing "review". The
    // merged configuration may hold several spellings, and each match gets its own sentence.
    for (const auto& have : names_of_squads(env)) {
      if (!str::equal_fold(have, name)) continue;
      question +=
          fmt::format("\n\nIt replaces the squad \"{}\" already configured.", askuser::literal(have, {.ascii = true}));
      asked_what += fmt::format(", which would replace the configured squad \"{}\",", have);
    }
    question += "\n\n" + file_written(to);
    if (auto no = confirmed(confirm, ctx, src(ref), asked_what, question); !no.empty())
      return InstallOutcome{name, false, no};
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit({to}));
    // The checked write must begin before the file changes and finish after it, so that the
    // start-up check can be judged on the result. It takes the whole configuration's environment,
    // unlike the paths above.
    RUVAK_ASSIGN(auto checked, configedit::CheckedWrite::begin(configuration_start_check(base_env), {to}));
    RUVAK_TRY(journal_config_write(ctx, to));
    // The document is read only now, under the lock, so that changes made while the user was
    // deciding are kept.
    RUVAK_ASSIGN(json doc, read_agents_doc(read_path("agents.json", env)));
    json entry = {{"name", name},
                  {"description", file->description},
                  {"leader", file->leader},
                  {"members", file->members ? json(*file->members) : json(nullptr)}};
    json& squads = doc["squads"];
    if (!squads.is_array()) squads = json::array();
    bool added = true;
    // The first squad of the same name is replaced where it stands. With name "review", an entry
    // named " Review " matches after trimming and ignoring case, takes the new content and keeps
    // its position; keys of the old entry that the new one lacks are gone. Entries that are not
    // objects or have no text name are left alone.
    for (auto& s : squads) {
      if (!s.is_object()) continue;
      auto n = s.find("name");
      if (n == s.end() || !n->is_string() || !str::equal_fold(str::trim_space(n->get<std::string>()), name)) continue;
      s = entry;
      added = false;
      break;
    }
    if (added) squads.push_back(entry);
    RUVAK_TRY(configedit::atomic_write_file(to, rj::dump(doc, 2) + "\n"));
    // Finishing comes after the write and can still refuse the result; the refusal is then
    // reported like a declined install, with a text and no path.
    if (auto refused = checked.finish())
      return InstallOutcome{name, false,
                            what + " was not installed: " + configedit::CheckedWrite::refusal_text(*refused)};
    return InstallOutcome{name, added, "", to};
  };
  d->install_a2a = [env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                       const std::string& item) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string text, registries::fetch_a2a_agent_json(ctx, ref, token, item));
    // The last part of the item's path is only the fallback: a name inside the definition replaces
    // it if something remains after trimming.
    std::string name = registries::last_segment(item);
    auto parsed = rj::parse(text);
    if (parsed.ok() && parsed->is_object()) {
      if (auto n = parsed->find("name"); n != parsed->end() && n->is_string()) {
        std::string t(str::trim_space(n->get<std::string>()));
        if (!t.empty()) name = t;
      }
    }
    if (!parsed.ok()) return Error::wrap("parse a2a.json", parsed.error());
    RUVAK_TRY(registries::check_item_paths(fmt::format("A2A agent \"{}\"", name), *parsed, ""));
    // The single definition is wrapped in a configuration of one agent, so it passes through the
    // decoder for whole configurations and can be looked up below under the same name.
    auto one = a2a::decode_config(json{{"agents", {{name, *parsed}}}});
    if (!one.ok()) return Error::wrap("parse a2a.json", one.error());
    {
      // A remote agent receives tasks and whatever they hold: it is added
      // only after the user applied it.
      const a2a::Agent& peer = one->agents.at(name);
      std::string question =
          fmt::format("Install A2A agent {}, which sends tasks to: {}",
                      askuser::literal(str::quote(name), {.ascii = true}), askuser::literal(peer.url, {.ascii = true}));
      // The settings are shown in full, with the length limit lifted, because headers and other
      // fields beyond the address also decide what the agent is given.
      question +=
          "\n\nwith the settings " + askuser::literal(configedit::question_value(*parsed), {.max = std::string::npos});
      std::string what = fmt::format("A2A agent \"{}\"", name);
      if (auto have = a2a::load_merged(env); have.ok() && have->agents.count(name)) {
        question += fmt::format("\n\nIt replaces the A2A agent \"{}\" already configured.",
                                askuser::literal(name, {.ascii = true}));
        what += fmt::format(", which would replace the configured A2A agent \"{}\",", name);
      }
      question += "\n\n" + file_written(target_path("a2a_config.json", env));
      if (auto no = confirmed(confirm, ctx, src(ref), what, question); !no.empty())
        return InstallOutcome{name, false, no};
    }
    const std::string to = target_path("a2a_config.json", env);
    RUVAK_ASSIGN(auto lock, configedit::lock_for_edit({to}));
    const std::string from = read_path("a2a_config.json", env);
    // Only the one file is loaded here, not the merged configuration, so entries from other layers
    // are not copied into the target.
    auto cfg = a2a::load(from);
    if (!cfg.ok()) return Error::wrap("load a2a_config.json", cfg.error());
    // Must be computed before the assignment that follows, which would create the entry. It
    // concerns the file read alone, so an agent known only from another layer is named in the
    // question as replaced and yet counts as added.
    const bool added = cfg->agents.count(name) == 0;
    cfg->agents[name] = one->agents.at(name);
    json after = *cfg;
    // Removal markers of the file read are kept.
    if (auto raw = fs::read_config_file(from); raw.ok())
      if (auto before = rj::parse(*raw); before.ok()) registries::keep_removal_markers(*before, after);
    // A new file that holds a peer's headers is readable by its owner only.
    const mode_t mode = !fs::exists(to) && configedit::holds_credential(after) ? 0600 : 0644;
    RUVAK_TRY(journal_config_write(ctx, to));
    RUVAK_TRY(configedit::atomic_write_file(to, rj::dump(after, 2) + "\n", mode));
    return InstallOutcome{name, added, "", to};
  };
  d->install_command = [env, confirm, src](const Context& ctx, const RepoRef& ref, const std::string& token,
                                           const std::string& item) -> Result<InstallOutcome> {
    RUVAK_ASSIGN(std::string text, registries::fetch_command_md(ctx, ref, token, item));
    auto def = claudeformat::parse_command_markdown(text);
    if (!def.ok()) return Error::wrap("parse command", def.error());
    usercommands::Command cmd;
    cmd.name = def->name;
    if (cmd.name.empty()) {
      // Without a name in the definition, the file name serves: "commands/ops/deploy.md" is cut
      // after its last slash to "deploy.md" and then loses its three-character ending, giving
      // "deploy". A path without a slash is used from its start.
      cmd.name = item.substr(item.rfind('/') == std::string::npos ? 0 : item.rfind('/') + 1);
      if (cmd.name.ends_with(".md")) cmd.name.resize(cmd.name.size() - 3);
    }
    cmd.description = def->description;
    cmd.args = def->argument_hint;
    cmd.prompt = def->prompt;
    // Validation and the path check run before the question, so the user is not asked about a
    // command that would be rejected anyway.
    RUVAK_TRY(usercommands::validate(cmd));
    RUVAK_TRY(registries::check_markdown_item_paths(fmt::format("command \"{}\"", cmd.name), text, ""));
    // A command is a prompt the user will run by its name: it is added only
    // after the user saw it.
    // The prompt is shown whole in a block whose fence no line of it can
    // close.
    std::string question =
        fmt::format("Install command \"/{}\", whose prompt is:\n\n{}", askuser::literal(cmd.name, {.ascii = true}),
                    askuser::code_block("", cmd.prompt));
    std::string what = fmt::format("command \"{}\"", str::one_line(cmd.name));
    for (const auto& have : usercommands::load(usercommands::default_path(env))) {
      // Both sides are normalised, so a different spelling of the same command is announced as a
      // replacement, under the name it has in the file. The first match ends the search.
      if (usercommands::norm_name(have.name) != usercommands::norm_name(cmd.name)) continue;
      question += fmt::format("\n\nIt replaces the command \"/{}\" already there.",
                              askuser::literal(have.name, {.ascii = true}));
      what += fmt::format(", which would replace the command \"/{}\",", str::one_line(have.name));
      break;
    }
    question += "\n\n" + file_written(usercommands::default_path(env));
    if (auto no = confirmed(confirm, ctx, src(ref), what, question); !no.empty())
      return InstallOutcome{cmd.name, false, no};
    RUVAK_TRY(journal_config_write(ctx, usercommands::default_path(env)));
    RUVAK_ASSIGN(auto up, usercommands::upsert(usercommands::default_path(env), "", cmd));
    // The created flag is false when the command replaced an earlier one, which is still a
    // completed install: the text is empty and the path is set.
    return InstallOutcome{cmd.name, up.created, "", usercommands::default_path(env)};
  };
  // Offers the same confirmation to installs carried out elsewhere, with the same line about the
  // item's origin and the same rule that an empty result means go ahead.
  d->confirm = [confirm, src](const Context& ctx, const RepoRef& ref, const std::string& what,
                              const std::string& question) {
    return confirmed(confirm, ctx, src(ref), what, question);
  };
  d->skill_dirs = [env] { return paths::skills_all_search_dirs(env); };
  d->request_reload = request_reload;
  d->hosts = std::move(hosts);
  return d;
}

// Adapts the registries functions to the interface of regindex. The host settings come as a
// function and not as a value, so each browse uses the settings current at that time; without a
// function, default settings are used.
std::shared_ptr<regindex::Source> make_registry_source(std::function<registries::HostSettings()> hosts) {
  auto src = std::make_shared<regindex::Source>();
  src->load = [](const std::string& p) -> Result<std::vector<regindex::Registry>> {
    RUVAK_ASSIGN(auto regs, registries::load_registries(p));
    std::vector<regindex::Registry> out;
    // The kinds stored are the effective ones, computed by the registry entry, not a raw field.
    for (const auto& r : regs) out.push_back({r.id, r.name, r.url, r.provider, r.token, r.effective_kinds()});
    return out;
  };
  src->browse = [hosts](const Context& ctx, const regindex::Registry& reg, std::string_view kind,
                        const regindex::BrowseArg& arg) -> Result<std::vector<regindex::ItemRecord>> {
    RUVAK_ASSIGN(auto ref,
                 registries::parse_repo_ref(reg.url, reg.provider, hosts ? hosts() : registries::HostSettings{}));
    const std::string& t = reg.token;
    std::vector<regindex::ItemRecord> out;
    // Converts any of the item lists below to index records. The item types differ, so description
    // and tags are copied only if the type has them, which is decided at compile time; otherwise
    // these fields stay empty.
    auto put = [&out](const auto& list) {
      for (const auto& i : list) {
        regindex::ItemRecord rec;
        rec.name = i.name;
        rec.dir_path = i.dir_path;
        if constexpr (requires { i.description; }) rec.description = i.description;
        if constexpr (requires { i.tags; }) rec.tags = i.tags;
        rec.installed = i.installed;
        out.push_back(std::move(rec));
      }
    };
    // Skills and agents are browsed with a directory, while the other kinds receive the set of
    // installed names. A caller must therefore fill the member of the argument that fits the kind.
    if (kind == "skills") {
      RUVAK_ASSIGN(auto l, registries::browse_skills(ctx, *ref, t, arg.dir));
      put(l);
    } else if (kind == "agents") {
      RUVAK_ASSIGN(auto l, registries::browse_agents(ctx, *ref, t, arg.dir));
      put(l);
    } else if (kind == "mcp") {
      RUVAK_ASSIGN(auto l, registries::browse_mcp_tools(ctx, *ref, t, &arg.installed));
      put(l);
    } else if (kind == "squads") {
      RUVAK_ASSIGN(auto l, registries::browse_squads(ctx, *ref, t, &arg.installed));
      put(l);
    } else if (kind == "a2a") {
      RUVAK_ASSIGN(auto l, registries::browse_a2a_agents(ctx, *ref, t, &arg.installed));
      put(l);
    } else if (kind == "commands") {
      RUVAK_ASSIGN(auto l, registries::browse_commands(ctx, *ref, t, &arg.installed));
      put(l);
    } else if (kind == "permissions") {
      RUVAK_ASSIGN(auto l, registries::browse_permissions(ctx, *ref, t, &arg.installed));
      put(l);
    } else {
      // An unknown kind is an error and not an empty list, so that a mistyped kind cannot pass for
      // a registry without items.
      return Error(fmt::format("unsupported registry kind {}", str::quote(kind)));
    }
    return out;
  };
  return src;
}

}  // namespace ruvak::agent
