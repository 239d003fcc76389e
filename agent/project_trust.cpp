/*
 * Turns one shared trust object into the callbacks and checks that decide what may start, and in
 * which directory, while the project is not yet trusted. The factories return callables that hold
 * the trust by shared pointer and query it on each call, so a yes given mid-run takes effect
 * without rebuilding them. A null trust counts as not trusted throughout. Servers, hooks and
 * installers that need not stay in the project are sent to a neutral directory, and are refused
 * when none can be had. Language servers are put to the user instead, and agent configuration
 * files go through a per-item gate.
 */
#include "agent/project_trust.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/mcp/start_dir.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/match.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::agent {

namespace {

// An empty result means that neither env nor the process could name a directory; in_project then
// counts every path as the project's.
std::string project_dir(const paths::Env& env) { return env.cwd.empty() ? path::getwd().value_or("") : env.cwd; }

}  // namespace

mcp::StartDir mcp_start_dir(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env) {
  return [trust = std::move(trust), env = std::move(env)](const mcp::Server& s) -> Result<std::string> {
    // The empty string stands for the program's own working directory. Admission of this one
    // server is enough here, even while the project as a whole is untrusted.
    if (s.from_project || (trust && trust->trusted())) return std::string();
    // `why` carries either the hold or, when there is none, the failure to get a neutral
    // directory, so the error below has a reason in both cases.
    std::string why = mcp::start_dir_hold(s, env);
    if (why.empty()) {
      auto dir = mcp::neutral_dir(env, project_dir(env));
      if (dir.ok()) return dir;
      why = dir.error().message();
    }
    return Error(fmt::format("mcp server {} not started before the project is trusted: {}. {}", str::quote(s.name), why,
                             trust ? permissions::how_to_trust(trust->project(), trust->store_path()) : ""),
                 ErrorKind::Permission);
  };
}

std::string hook_command_hold(const std::string& line, const paths::Env& env, const std::string& dir) {
  const shell::Script script = shell::parse(line);
  // Fails closed: a line that parses only in part could hide a program from the checks below.
  if (!script.ok || script.uncertain) return "the shell reader cannot tell which programs the line runs";
  for (const auto& cmd : script.commands) {
    // The prefix match catches `PATH=.:$PATH lint` but leaves `MYPATH=x lint` alone.
    for (const auto& a : cmd.assignments)
      if (a.value.starts_with("PATH=")) return "the line sets PATH, so its programs are not known before it runs";
    // Catches `export PATH=.` as a word of its own, and through the leading space a PATH set
    // inside a quoted script, as in `sh -c 'export PATH=.; lint'`. Plain text containing " PATH="
    // is held as well.
    for (const auto& w : cmd.words)
      if (w.value.starts_with("PATH=") || w.value.find(" PATH=") != std::string::npos)
        return "the line sets PATH, so its programs are not known before it runs";
  }
  for (const auto& inv : shell::invocations(script)) {
    if (inv.function_call || inv.words.empty()) continue;
    // The home test reads the raw spelling, because quotes, `$` or a backslash could change what
    // the word names: `~/bin/lint` passes, `~/$D/lint` does not.
    const shell::Word& program = inv.words.front();
    // ~/bin/lint names the user's home whatever the rest of the line does.
    const bool in_home =
        program.raw.starts_with("~/") && !program.glob && program.raw.find_first_of("$`'\"\\") == std::string::npos;
    // A home path is excused only from the unresolved and literal tests; a capped or uncertain
    // invocation is held even then.
    if (inv.capped || inv.uncertain || (!in_home && (inv.unresolved || !program.literal())))
      return fmt::format("the shell reader cannot tell which program {} runs", str::quote(inv.text));
    if (in_home) continue;
    if (std::string why = mcp::project_program_hold(program.value, env, dir); !why.empty()) return why;
  }
  return "";
}

hooks::Hold project_hook_hold(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env) {
  struct Told {
    std::mutex mu;
    std::set<std::string> lines;
  };
  // Shared by pointer so that copies of the returned callable report from one set, and because a
  // mutex held by value would make the lambda uncopyable.
  auto told = std::make_shared<Told>();
  return
      [trust = std::move(trust), env = std::move(env), told](const hooks::Command& c, std::string& dir) -> std::string {
        if (trust && trust->trusted()) return "";
        // A command with no source is not taken for the project's own and goes through the hold.
        if (!c.source.empty() && paths::layer(c.source, env) == paths::kLayerLocal) return "";
        // `dir` is both input and output: it arrives as the event's directory and is replaced only
        // when the command is cleared to run elsewhere.
        const std::string project = dir.empty() ? project_dir(env) : dir;
        std::string why = hook_command_hold(c.command, env, project);
        if (why.empty()) {
          // Its programs are the system's or the user's, but they would read
          // the project's files where they run (make its Makefile, git its
          // .git/config, sh and python the script named): away from it, then.
          auto away = mcp::neutral_dir(env, project);
          if (away.ok()) {
            dir = *away;
            return "";
          }
          why = away.error().message();
        }
        why = "not run before the project is trusted: " + why;
        bool first;
        {
          std::lock_guard<std::mutex> l(told->mu);
          // The NUL keeps source and command apart, so "a" with "bc" and "ab" with "c" stay two
          // entries. Only the first insertion reports true, and printing happens after the lock is
          // released.
          first = told->lines.insert(c.source + '\0' + c.command).second;
        }
        if (first) {
          const std::string note =
              fmt::format("hook {}{}: {}. {}", str::visible(c.command),
                          c.source.empty() ? "" : fmt::format(" (of {})", str::visible(c.source)), why,
                          trust ? permissions::how_to_trust(trust->project(), trust->store_path()) : "");
          std::fprintf(stderr, "%s\n", note.c_str());
        }
        // Returned on every call, though the note is printed once.
        return why;
      };
}

deps::InstallFunc project_safe_installer(std::shared_ptr<permissions::LayerTrust> trust, paths::Env env) {
  return deps::bash_installer_in([trust = std::move(trust), env = std::move(env)]() -> Result<std::string> {
    if (trust && trust->trusted()) return std::string();
    auto dir = mcp::neutral_dir(env, project_dir(env));
    // An error, not an empty string, which would send the install line to the program's working
    // directory.
    if (!dir.ok()) return Error::wrap("not run before the project is trusted", dir.error());
    return dir;
  });
}

lsp::StartGate lsp_start_gate(std::shared_ptr<askuser::Registry> reg, std::shared_ptr<permissions::LayerTrust> trust) {
  struct Approved {
    std::mutex mu;
    std::set<std::string> starts;
  };
  auto approved = std::make_shared<Approved>();
  return [reg = std::move(reg), trust = std::move(trust), approved](const Context& ctx, const std::string& session,
                                                                    const lsp::Server& def,
                                                                    const std::string& root) -> Status {
    if (trust && trust->trusted()) return ok_status();
    // Quoting keeps argument boundaries: one argument `a b` and two arguments `a` and `b` give
    // different lines, hence different approval keys.
    std::string line = str::shell_quote(def.command);
    for (const auto& a : def.args) line += " " + str::shell_quote(a);
    // An approval covers exactly this root, name, command line and environment; changing one
    // variable's value gives a new key and a new question.
    std::string key = root;
    key.push_back('\0');
    key += def.name;
    key.push_back('\0');
    key += line;
    for (const auto& [k, v] : def.env) key += std::string(1, '\0') + k + "=" + v;
    {
      // Held for the lookup alone, so a question awaiting its answer does not block other starts.
      std::lock_guard<std::mutex> l(approved->mu);
      if (approved->starts.count(key)) return ok_status();
    }
    auto refused = [&](std::string_view why) {
      return Error(fmt::format("language server {} not started in {}: the project is not trusted, and {}. A language "
                               "server reads the project's build files and can run its code. {}",
                               str::quote(def.name), str::quote(root), why,
                               trust ? permissions::how_to_trust(trust->project(), trust->store_path()) : ""),
                   ErrorKind::Permission);
    };
    if (!reg || session.empty()) return refused("there is nobody to ask");
    askuser::Question q;
    q.kind = askuser::kKindSingle;
    q.prompt = fmt::format(
        "**Start the language server {} in {}?**\n\nThis project is not trusted. A language server reads the "
        "project's build files and can run its code (build scripts, macros, the toolchain the project names). "
        "It would run:\n\n{}",
        str::one_line(def.name, {.ascii = true}), str::one_line(root, {.max = 400, .ascii = true}),
        askuser::code_block("sh", line));
    q.choices = {kLspDoNotStart, kLspStart};
    q.default_value = kLspDoNotStart;
    auto answer = reg->ask(ctx, session, std::move(q));
    if (!answer.ok()) return refused(fmt::format("the question failed ({})", answer.error().message()));
    // The emptiness test must precede front(), which is undefined on an empty list.
    if (answer->cancelled || answer->selected.empty() || answer->selected.front() != kLspStart)
      return refused("starting it was not approved");
    std::lock_guard<std::mutex> l(approved->mu);
    // Only a yes is remembered; after a refusal the next start asks again.
    approved->starts.insert(std::move(key));
    return ok_status();
  };
}

mcp::ProjectGate project_gate(std::shared_ptr<permissions::LayerTrust> trust) {
  // Returning early lets the lambda below use `trust` without a null check.
  if (!trust) return {};
  return [trust](const std::string& file, const std::vector<std::string>& held) { return trust->admit(file, held); };
}

paths::Env with_project_trust(paths::Env env, std::shared_ptr<permissions::LayerTrust> trust) {
  env.project_trusted = [trust = std::move(trust)] { return trust && trust->trusted(); };
  return env;
}

bool in_project(const std::string& p, const permissions::LayerTrust* trust, const paths::Env& env) {
  if (paths::layer(p, env) == paths::kLayerLocal || (trust && trust->project_local(p))) return true;
  std::string project = project_dir(env);
  if (project.empty()) return true;  // no project to tell apart: counted in it
  std::string full = path::is_abs(p) ? p : path::join({project, p});
  // Both sides are normalised the same way before comparing, so differing spellings of one
  // location match.
  std::string root = permissions::real_path(path::clean(project));
  std::string file = permissions::real_path(path::clean(full));
  // The added slash stops sibling names from matching: with root `/w`, `/w/a.json` is inside and
  // `/work/a.json` is not.
  return file == root || file.rfind(root + "/", 0) == 0;
}

bool agent_mcp_config_gated(const RuntimeAgentConfig& agent, const permissions::LayerTrust* trust,
                            const paths::Env& env) {
  if (agent.mcp_config_path.empty()) return false;
  // The flag alone suffices, so a file outside the tree is gated when the project's definition
  // chose it.
  return agent.mcp_config_from_project || in_project(agent.mcp_config_path, trust, env);
}

Result<mcp::Config> load_agent_mcp_config(const RuntimeAgentConfig& agent,
                                          const std::shared_ptr<permissions::LayerTrust>& trust,
                                          const paths::Env& env) {
  const std::string& p = agent.mcp_config_path;
  if (!agent_mcp_config_gated(agent, trust.get(), env)) return mcp::load(p);
  // Made absolute first, so the gate is given the file's full path and not one relative to the
  // project.
  std::string full = path::is_abs(p) ? p : path::join({project_dir(env), p});
  return mcp::load_project_file(full, project_gate(trust));
}

}  // namespace ruvak::agent
