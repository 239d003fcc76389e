// The table of programs that carry commands, and the readings of shells and
// program texts that the reading of a line and the safety floor share.
#include "internal/shell/carried.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <unordered_set>

#include "internal/shell/git_keys.hpp"
#include "internal/shell/shell.hpp"

namespace ruvak::shell {

namespace {

using B = CarriedBy;

}  // namespace

const std::vector<CommandCarrier>& command_carriers() {
  static const auto* v = new std::vector<CommandCarrier>{
      // find runs a command for each file it meets.
      {"find", "-exec", B::FindCommand},
      {"find", "-execdir", B::FindCommand},
      {"find", "-ok", B::FindCommand},
      {"find", "-okdir", B::FindCommand},
      // Operands run as a command: at each step of git bisect run, in each
      // submodule (foreach; one operand is a shell line), by bash's jobs -x.
      {"git", "bisect run", B::Arguments},
      {"git", "submodule foreach", B::Arguments},
      {"jobs", "-x", B::Arguments},
      // The shell runs a trap's text on the signal, or when it exits.
      {"trap", "", B::TrapText},
      // Shells: a program from -c (read with the wrappers), a file, or
      // their input.
      {"sh", "", B::ShellInput},
      {"bash", "", B::ShellInput},
      {"rbash", "", B::ShellInput},
      {"dash", "", B::ShellInput},
      {"ash", "", B::ShellInput},
      {"hush", "", B::ShellInput},
      {"zsh", "", B::ShellInput},
      {"ksh", "", B::ShellInput},
      {"ksh93", "", B::ShellInput},
      {"mksh", "", B::ShellInput},
      {"lksh", "", B::ShellInput},
      {"pdksh", "", B::ShellInput},
      {"oksh", "", B::ShellInput},
      {"yash", "", B::ShellInput},
      {"posh", "", B::ShellInput},
      {"fish", "", B::ShellInput},
      {"csh", "", B::ShellInput},
      {"tcsh", "", B::ShellInput},
      {"run-parts", "", B::ScriptDirectory},
      // Options whose value is a command line.
      {"tar", "--checkpoint-action", B::OptionValue, "exec="},
      {"tar", "--to-command", B::OptionValue},
      {"tar", "--use-compress-program", B::OptionValue},
      {"tar", "-I", B::OptionValue},
      {"tar", "--info-script", B::OptionValue},
      {"tar", "--new-volume-script", B::OptionValue},
      {"tar", "-F", B::OptionValue},
      {"tar", "--rsh-command", B::OptionValue},
      {"rsync", "-e", B::OptionValue},
      {"rsync", "--rsh", B::OptionValue},
      {"rsync", "--rsync-path", B::OptionValue},
      {"scp", "-S", B::OptionValue},
      {"sftp", "-S", B::OptionValue},
      {"git", "--exec", B::OptionValue},         // rebase --exec, push/archive --exec
      {"git", "--upload-pack", B::OptionValue},  // fetch, clone, ls-remote
      {"git", "--receive-pack", B::OptionValue},
      {"git", "--extcmd", B::OptionValue},      // difftool
      {"git", "--msg-filter", B::OptionValue},  // filter-branch
      {"git", "--env-filter", B::OptionValue},
      {"git", "--tree-filter", B::OptionValue},
      {"git", "--index-filter", B::OptionValue},
      {"git", "--parent-filter", B::OptionValue},
      {"git", "--commit-filter", B::OptionValue},
      {"git", "--tag-name-filter", B::OptionValue},
      {"git", "--open-files-in-pager", B::OptionValue},  // grep
      {"npm", "-c", B::OptionValue},                     // npm exec -c, npm x -c
      {"npm", "--call", B::OptionValue},
      {"npx", "-c", B::OptionValue},
      {"npx", "--call", B::OptionValue},
      {"zip", "-TT", B::OptionValue},
      {"zip", "--unzip-command", B::OptionValue},
      {"sftp", "-D", B::OptionValue},
      {"sdiff", "--diff-program", B::OptionValue},
      {"diff3", "--diff-program", B::OptionValue},
      {"diff", "--diff-program", B::OptionValue},
      {"wget", "--use-askpass", B::OptionValue},
      {"mapfile", "-C", B::OptionValue},
      {"readarray", "-C", B::OptionValue},
      {"split", "--filter", B::OptionValue},
      {"sort", "--compress-program", B::OptionValue},
      {"install", "--strip-program", B::OptionValue},  // run on each file installed with -s
      // strace -o '|CMD' (or '!CMD') sends the trace to a command.
      {"strace", "-o", B::OptionValue, "|"},
      {"strace", "--output", B::OptionValue, "|"},
      {"strace", "-o", B::OptionValue, "!"},
      {"strace", "--output", B::OptionValue, "!"},
      {"man", "-P", B::OptionValue},
      {"man", "--pager", B::OptionValue},
      // Shell builtins: fc's editor (run with the file of the commands it
      // then runs), the command of a completion (-C), and its word list
      // (-W), which the builtin expands, running its command substitutions.
      {"fc", "-e", B::OptionValue},
      {"compgen", "-C", B::OptionValue},
      {"compgen", "-W", B::OptionValue},
      {"complete", "-C", B::OptionValue},
      {"complete", "-W", B::OptionValue},
      {"ssh", "ProxyCommand", B::SshOption},
      {"ssh", "LocalCommand", B::SshOption},
      {"ssh", "KnownHostsCommand", B::SshOption},
      {"scp", "ProxyCommand", B::SshOption},
      {"scp", "KnownHostsCommand", B::SshOption},
      {"sftp", "ProxyCommand", B::SshOption},
      {"sftp", "KnownHostsCommand", B::SshOption},
      {"git", "-c", B::GitConfig},
      {"git", "--config-env", B::GitConfig},
      {"", "GIT_CONFIG_PARAMETERS", B::GitConfig},
      // Environment variables a program runs as a command line.
      {"", "GIT_EDITOR", B::Environment},
      {"", "GIT_SEQUENCE_EDITOR", B::Environment},
      {"", "GIT_SSH_COMMAND", B::Environment},
      {"", "GIT_SSH", B::Environment},
      {"", "GIT_PAGER", B::Environment},
      {"", "GIT_ASKPASS", B::Environment},
      {"", "GIT_EXTERNAL_DIFF", B::Environment},
      {"", "GIT_PROXY_COMMAND", B::Environment},
      {"", "GIT_CONFIG_VALUE_*", B::Environment, "!"},  // an alias's "!" too
      {"", "SSH_ASKPASS", B::Environment},
      {"", "SUDO_ASKPASS", B::Environment},
      {"", "PAGER", B::Environment},
      {"", "MANPAGER", B::Environment},
      {"", "SYSTEMD_PAGER", B::Environment},
      {"", "PERLDOC_PAGER", B::Environment},
      {"", "EDITOR", B::Environment},
      {"", "VISUAL", B::Environment},
      {"", "SELECTED_EDITOR", B::Environment},  // sensible-editor
      {"", "BROWSER", B::Environment},
      {"", "LESSOPEN", B::Environment, "|"},
      {"", "LESSCLOSE", B::Environment},
      {"", "FCEDIT", B::Environment},
      {"", "PROMPT_COMMAND", B::Environment},
      // Prompts, expanded each time the shell shows them (PS4 before each
      // traced command): their command substitutions run.
      {"", "PS0", B::Environment},
      {"", "PS1", B::Environment},
      {"", "PS2", B::Environment},
      {"", "PS4", B::Environment},
      // An exported function: bash defines NAME from BASH_FUNC_NAME%%='() {
      // BODY }' (or BASH_FUNC_NAME()=...) and runs BODY where NAME is called.
      {"", "BASH_FUNC_*", B::Environment, "()"},
      // Editors and debuggers whose own commands run a line.
      {"vim", "-c", B::EditorCommand},
      {"vim", "--cmd", B::EditorCommand},
      {"vim", "+", B::EditorCommand},
      {"vi", "-c", B::EditorCommand},
      {"vi", "--cmd", B::EditorCommand},
      {"vi", "+", B::EditorCommand},
      {"nvim", "-c", B::EditorCommand},
      {"nvim", "--cmd", B::EditorCommand},
      {"nvim", "+", B::EditorCommand},
      {"ex", "-c", B::EditorCommand},
      {"ex", "--cmd", B::EditorCommand},
      {"ex", "+", B::EditorCommand},
      {"view", "-c", B::EditorCommand},
      {"view", "+", B::EditorCommand},
      {"vimdiff", "-c", B::EditorCommand},
      {"vimdiff", "+", B::EditorCommand},
      {"rvim", "-c", B::EditorCommand},
      {"rvim", "--cmd", B::EditorCommand},
      {"rvim", "+", B::EditorCommand},
      {"vim.basic", "-c", B::EditorCommand},
      {"vim.basic", "--cmd", B::EditorCommand},
      {"vim.basic", "+", B::EditorCommand},
      {"rview", "-c", B::EditorCommand},
      {"rview", "+", B::EditorCommand},
      {"gvim", "-c", B::EditorCommand},
      {"gvim", "+", B::EditorCommand},
      {"gdb", "-ex", B::EditorCommand},
      {"gdb", "--ex", B::EditorCommand},
      {"gdb", "-eval-command", B::EditorCommand},
      {"gdb", "--eval-command", B::EditorCommand},
      {"gdb", "-iex", B::EditorCommand},
      {"gdb", "--init-eval-command", B::EditorCommand},
      // Interpreters: a program text may start any process.
      {"perl", "", B::ProgramText},
      {"python", "", B::ProgramText},
      {"python2", "", B::ProgramText},
      {"python3", "", B::ProgramText},
      {"pypy", "", B::ProgramText},
      {"pypy3", "", B::ProgramText},
      {"ruby", "", B::ProgramText},
      {"irb", "", B::ProgramText},
      {"node", "", B::ProgramText},
      {"nodejs", "", B::ProgramText},
      {"deno", "", B::ProgramText},
      {"bun", "", B::ProgramText},
      {"php", "", B::ProgramText},
      {"lua", "", B::ProgramText},
      {"luajit", "", B::ProgramText},
      {"Rscript", "", B::ProgramText},
      {"R", "", B::ProgramText},
      {"tclsh", "", B::ProgramText},
      {"wish", "", B::ProgramText},
      {"expect", "", B::ProgramText},
      {"awk", "", B::ProgramText},
      {"gawk", "", B::ProgramText},
      {"mawk", "", B::ProgramText},
      {"nawk", "", B::ProgramText},
      {"pwsh", "", B::ProgramText},
      {"julia", "", B::ProgramText},
      {"guile", "", B::ProgramText},
      {"racket", "", B::ProgramText},
      {"groovy", "", B::ProgramText},
      {"jshell", "", B::ProgramText},
      {"scala", "", B::ProgramText},
      {"raku", "", B::ProgramText},
      {"perl6", "", B::ProgramText},
      {"ksh93", "", B::ProgramText},
      {"elixir", "", B::ProgramText},
      {"escript", "", B::ProgramText},
      {"swift", "", B::ProgramText},
      {"osascript", "", B::ProgramText},
      {"zx", "", B::ProgramText},
      {"tsx", "", B::ProgramText},
      {"ts-node", "", B::ProgramText},
      {"jrunscript", "", B::ProgramText},
      {"jjs", "", B::ProgramText},
      {"crystal", "", B::ProgramText},
      {"sbcl", "", B::ProgramText},
      {"clisp", "", B::ProgramText},
      {"ocaml", "", B::ProgramText},
      {"erl", "", B::ProgramText},
      {"rexx", "", B::ProgramText},
      {"regina", "", B::ProgramText},
      {"jimsh", "", B::ProgramText},
      {"octave", "", B::ProgramText},
  };
  return *v;
}

namespace {

bool begins(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines of one invocation's carriers, in the order met.
class Lines {
 public:
  std::vector<CarriedLine> out;

  void unread(std::string_view text, bool capped, bool when_running = false) {
    out.push_back({std::string(text), false, capped, when_running});
  }
  void nested(std::string_view text) { out.push_back({std::string(text), true, true}); }

  // A line a carrier holds, read as a script of its own.
  void carried_line(const Word& w, std::string_view value, std::string_view lead) {
    if (!w.literal()) return unread(w.raw, true, true);
    // LESSOPEN's "||" and "|" alike.
    while (!lead.empty() && begins(value, lead)) value.remove_prefix(lead.size());
    if (value.find_first_not_of(" \t\n") == std::string_view::npos) return;
    nested(value);
  }

  // NAME=VALUE where the program runs VALUE as a line.
  void environment_command(const Word& a) {
    const size_t eq = a.value.find('=');
    if (eq == std::string::npos) return;
    const std::string_view name = std::string_view(a.value).substr(0, eq);
    const std::string_view value = std::string_view(a.value).substr(eq + 1);
    for (const auto& c : command_carriers()) {
      if (!c.program.empty()) continue;
      if (c.how != CarriedBy::Environment && c.how != CarriedBy::GitConfig) continue;
      const bool match = c.name.ends_with("*") ? begins(name, c.name.substr(0, c.name.size() - 1)) : name == c.name;
      if (!match) continue;
      if (c.how == CarriedBy::Environment) {
        carried_line(a, value, c.lead);
      } else if (!a.literal()) {
        unread(a.raw, true, true);
      } else {
        // key=value entries, quoted as the shell quotes them.
        for (const auto& entry : words(value)) git_entry(entry);
      }
      return;
    }
  }

  // One git configuration entry KEY=VALUE given on the command line: the
  // value of a key that runs a program is a line git runs.
  void git_entry(std::string_view entry, const Word* from_word = nullptr) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    const GitKeyClass* k = classify_git_key(key);
    if (k == nullptr) return;
    if (from_word != nullptr && !from_word->literal()) {
      if (k->kind != GitKeyKind::Harmless) unread(from_word->raw, true, true);
      return;
    }
    const std::string v(value);
    if (!git_entry_runs(key, &v)) return;
    if (k->kind == GitKeyKind::RunsWhenShellAlias) {
      value = str_trim_left(value);
      value.remove_prefix(1);  // "!"
    } else if (k->kind != GitKeyKind::Runs && k->kind != GitKeyKind::RunsUnlessBoolean) {
      return;
    }
    if (value.find_first_not_of(" \t\n") == std::string_view::npos) return;
    nested(value);
  }

  static std::string_view str_trim_left(std::string_view v) {
    while (!v.empty() && is_space(v[0])) v.remove_prefix(1);
    return v;
  }

  // trap [--] LINE SIGNAL...: the shell runs LINE later.
  void trap_text(const std::vector<Word>& words, size_t from) {
    size_t i = from + 1;
    while (i < words.size() && words[i].literal() && (words[i].value == "-p" || words[i].value == "-l")) i++;
    if (i < words.size() && words[i].literal() && words[i].value == "--") i++;
    if (i >= words.size()) return;
    const Word& w = words[i];
    // "-" resets; a first operand that is a number is a signal (all reset).
    if (w.literal() && (w.value == "-" || w.value.find_first_not_of("0123456789") == std::string::npos)) return;
    carried_line(w, w.value, "");
  }

  // Each value of the carrier's option: OPTION VALUE, --OPTION=VALUE (an
  // abbreviation counts), -XVALUE, or VALUE after X among short options
  // grouped in one word; an editor's +VALUE.
  void option_values(const CommandCarrier& c, const std::vector<Word>& words, size_t from) {
    const std::string_view name = c.name;
    for (size_t i = from + 1; i < words.size(); i++) {
      const Word& w = words[i];
      const std::string& a = w.value;
      if (!w.literal()) {
        // --OPTION=VALUE with a value known only when running.
        if (name.size() > 2 && begins(a, std::string(name) + "=")) unread(w.raw, true, true);
        continue;
      }
      if (a == "--") break;
      std::optional<std::string_view> value;
      const Word* holder = &w;
      auto next = [&]() {
        if (i + 1 >= words.size()) return;
        holder = &words[++i];
        value = holder->value;
      };
      if (name == "+") {
        if (a.size() > 1 && a[0] == '+') value = std::string_view(a).substr(1);
      } else if (begins(name, "--") || (c.how == CarriedBy::EditorCommand && name.size() > 2)) {
        // Long options: exact, with "=", or abbreviated (gdb takes one dash too).
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(0, eq);
        // getopt takes any unambiguous prefix, down to one letter
        // (split --f=LINE).
        const bool same = opt == name || (opt.size() >= 3 && begins(name, opt) && begins(opt, "--")) ||
                          (c.how == CarriedBy::EditorCommand && begins(name, "--") && opt == name.substr(1));
        if (!same) continue;
        if (eq != std::string::npos) {
          value = std::string_view(a).substr(eq + 1);
        } else {
          next();
        }
      } else if (name.size() > 2 && name[1] != '-') {
        // A short option of more than one letter (zip -TT): the word itself.
        if (a == name) {
          next();
        } else if (begins(a, name)) {
          value = std::string_view(a).substr(name.size());
        }
      } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
        // Short options, grouped or not: the value is the rest of the word,
        // or the next word.
        const size_t at = a.find(name[1], 1);
        if (at == std::string::npos) continue;
        if (c.how == CarriedBy::EditorCommand && a != name) continue;
        if (at + 1 < a.size()) {
          value = std::string_view(a).substr(at + 1);
        } else {
          next();
        }
      }
      if (!value) continue;
      if (!holder->literal()) {
        unread(holder->raw, true, true);
        continue;
      }
      if (c.how == CarriedBy::EditorCommand) {
        editor_command(*value);
      } else {
        carried_line(*holder, *value, c.lead);
      }
    }
  }

  // An editor's or debugger's command: "!LINE" (vim, ex, gdb) or "shell
  // LINE" (gdb, which takes any unambiguous prefix of a command's name:
  // she, shel) runs LINE; one that may run something in another way
  // (system(), a language of its own, a pipe) cannot be read.
  void editor_command(std::string_view v) {
    while (!v.empty() && (v[0] == ':' || is_space(v[0]))) v.remove_prefix(1);
    if (begins(v, "!")) return nested(v.substr(1));
    const size_t end = std::min(v.size(), v.find_first_of(" \t\n"));
    const std::string_view first = v.substr(0, end);
    if (end < v.size() && first.size() >= 2 && begins("shell", first)) return nested(v.substr(end + 1));
    // Names with the prefixes gdb takes for them: pi, pip (pipe; pi is
    // also python-interactive), ev, eva (eval), sou... (source), defi...
    // (define), gu... (guile), comp... (compile).
    static const RE2 runs(
        R"(!|\||system|delete\s*\(|rename\s*\(|setfperm|writefile|mkdir\s*\(|\b(py[a-z0-9]*|lua[a-z]*|perl[a-z]*|ruby[a-z]*|tcl[a-z]*|mzscheme|term[a-z]*|exe[a-z]*|call|)"
        R"(so|sou|sour|sourc|source|make|l?grep|vimgrep|cscope|she|shel|shell|sh|pi|pip|pipe|def|defi|defin|define|)"
        R"(ev|eva|eval|let|gu|gui|guil|guile|comp|compi|compil|compile)\b)");
    if (RE2::PartialMatch(v, runs)) unread(v, true);
  }

  // ssh -o NAME=LINE, -o "NAME LINE", -oNAME=LINE.
  void ssh_options(const CommandCarrier& c, const std::vector<Word>& words, size_t from) {
    for (size_t i = from + 1; i < words.size(); i++) {
      const Word* holder = &words[i];
      if (!holder->literal()) continue;
      std::string_view v = holder->value;
      if (v == "--") break;
      if (!begins(v, "-") || begins(v, "--")) continue;
      const size_t o = v.find('o', 1);
      if (o == std::string_view::npos) continue;
      if (o + 1 < v.size()) {
        v.remove_prefix(o + 1);
      } else {
        if (i + 1 >= words.size()) return;
        holder = &words[++i];
        v = holder->value;
      }
      if (!holder->literal()) {
        unread(holder->raw, true, true);
        continue;
      }
      v = str_trim_left(v);
      const size_t end = v.find_first_of("= \t");
      if (end == std::string_view::npos || end != c.name.size()) continue;
      bool same = true;
      for (size_t k = 0; k < end; k++)
        same = same &&
               std::tolower(static_cast<unsigned char>(v[k])) == std::tolower(static_cast<unsigned char>(c.name[k]));
      if (!same) continue;
      v.remove_prefix(end);
      while (!v.empty() && (v[0] == '=' || is_space(v[0]))) v.remove_prefix(1);
      carried_line(*holder, v, "");
    }
  }

  // git -c KEY=VALUE and --config-env=KEY=VARIABLE: the value of a key that
  // runs a program (a value from the environment is unknown).
  void git_options(const CommandCarrier& c, const std::vector<Word>& words, size_t from) {
    for (size_t i = from + 1; i < words.size(); i++) {
      const Word& w = words[i];
      if (!w.literal()) continue;
      if (w.value == "--") break;
      if (c.name == "-c") {
        if (w.value != "-c" || i + 1 >= words.size()) continue;
        const Word& entry = words[++i];
        git_entry(entry.value, &entry);
        continue;
      }
      // --config-env=KEY=VARIABLE or --config-env KEY=VARIABLE
      std::string_view entry;
      if (begins(w.value, std::string(c.name) + "=")) {
        entry = std::string_view(w.value).substr(c.name.size() + 1);
      } else if (w.value == c.name && i + 1 < words.size()) {
        entry = words[++i].value;
      } else {
        continue;
      }
      const size_t eq = entry.find('=');
      const GitKeyClass* k = classify_git_key(entry.substr(0, eq));
      if (k == nullptr || k->kind != GitKeyKind::Harmless) unread(w.raw, false);
    }
  }
};

}  // namespace

std::vector<CarriedLine> carried_lines(const Invocation& inv) {
  Lines l;
  for (const auto& a : inv.assignments) l.environment_command(a);
  if (inv.words.empty() || !inv.words[0].literal()) return std::move(l.out);
  const std::string base = command_base(inv.words[0].value);
  // Variables exported for the programs after it.
  if (base == "export" || base == "declare" || base == "typeset" || base == "readonly" || base == "local")
    for (size_t i = 1; i < inv.words.size(); i++) l.environment_command(inv.words[i]);
  if (base == "trap") l.trap_text(inv.words, 0);
  for (const auto& c : command_carriers()) {
    if (c.program != base) continue;
    switch (c.how) {
      case CarriedBy::OptionValue:
      case CarriedBy::EditorCommand: l.option_values(c, inv.words, 0); break;
      case CarriedBy::SshOption: l.ssh_options(c, inv.words, 0); break;
      case CarriedBy::GitConfig: l.git_options(c, inv.words, 0); break;
      // Read by invocations: commands as words (find, git bisect run),
      // files, directories and program texts.
      case CarriedBy::FindCommand:
      case CarriedBy::Arguments:
      case CarriedBy::TrapText:
      case CarriedBy::ShellInput:
      case CarriedBy::ScriptDirectory:
      case CarriedBy::Environment:
      case CarriedBy::ProgramText: break;
    }
  }
  return std::move(l.out);
}

// The vim family's editors and their options that take commands from a
// file or their input; their one-letter options may be grouped (vim -nEs,
// -nS FILE). ex, already in Ex mode, has its own rows.
constexpr std::string_view kVimEditors[] = {"vim", "vi", "nvim", "view", "vimdiff", "vim.basic"};
constexpr CodeLoader kVimOptions[] = {
    {"", "-S", "", true}, {"", "-u", "", true}, {"", "-s", "", true}, {"", "-es"},
    {"", "-e", "", true}, {"", "-E", "", true},  // improved Ex mode: its commands from the input too
};

const std::vector<CodeLoader>& code_loaders() {
  static const auto* v = [] {
    auto* rows = new std::vector<CodeLoader>{
        // Variables that load libraries, options, configuration or a shell's
        // start file into the programs of the line.
        {"", "LD_PRELOAD"},
        {"", "LD_AUDIT"},
        {"", "LD_LIBRARY_PATH"},
        {"", "GCONV_PATH"},
        {"", "BASH_ENV"},
        {"", "ENV"},
        {"", "SHELL"},  // script, flock -c, make ... run it
        {"", "TAR_OPTIONS"},
        {"", "OPENSSL_CONF"},
        {"", "OPENSSL_ENGINES"},
        {"", "PERL5OPT"},
        {"", "PERL5LIB"},
        {"", "PERL5DB"},
        {"", "PERLLIB"},
        {"", "NODE_OPTIONS"},
        {"", "NODE_PATH"},
        {"", "PYTHONSTARTUP"},
        {"", "PYTHONPATH"},
        {"", "PYTHONHOME"},
        {"", "PYTHONBREAKPOINT"},
        {"", "RUBYOPT"},
        {"", "RUBYLIB"},
        {"", "GIT_CONFIG_GLOBAL"},
        {"", "GIT_CONFIG_SYSTEM"},
        {"", "GIT_CONFIG"},
        {"", "GIT_EXEC_PATH"},
        {"", "GIT_TEMPLATE_DIR"},
        {"", "GIT_DIR"},
        {"", "GIT_ALLOW_PROTOCOL"},
        // git reads the user's configuration from these.
        {"git", "HOME"},
        {"git", "XDG_CONFIG_HOME"},
        {"git", "PATH"},
        // sensible-editor reads the editor to run from ~/.selected_editor.
        {"sensible-editor", "HOME"},
        // A login shell runs the start files of its home directory
        // (.bash_profile, .bash_login, .profile); zsh, csh and fish read
        // theirs whenever they start.
        {"sh -l", "HOME"},
        {"bash -l", "HOME"},
        {"rbash -l", "HOME"},
        {"dash -l", "HOME"},
        {"ash -l", "HOME"},
        {"hush -l", "HOME"},
        {"ksh -l", "HOME"},
        {"ksh93 -l", "HOME"},
        {"mksh -l", "HOME"},
        {"lksh -l", "HOME"},
        {"pdksh -l", "HOME"},
        {"oksh -l", "HOME"},
        {"yash -l", "HOME"},
        {"posh -l", "HOME"},
        {"zsh", "HOME"},
        {"zsh", "ZDOTDIR"},
        {"csh", "HOME"},
        {"tcsh", "HOME"},
        {"fish", "HOME"},
        {"fish", "XDG_CONFIG_HOME"},
        // make takes options from these (--eval, -f, -e ...), and reads the
        // makefiles MAKEFILES names first; only job and output options are
        // known to load nothing.
        {"make", "MAKEFLAGS"},
        {"make", "GNUMAKEFLAGS"},
        {"make", "MAKEFILES"},
        {"gmake", "MAKEFLAGS"},
        {"gmake", "GNUMAKEFLAGS"},
        {"gmake", "MAKEFILES"},
        // The dynamic loader runs the program file it is given.
        {"ld.so", ""},
        // Programs that run the command of their arguments in forms no
        // reading here follows.
        {"cttyhack", ""},
        {"start-stop-daemon", ""},
        {"nc", "-e"},
        {"nc", "-c"},
        {"ncat", "-e"},
        {"ncat", "-c"},
        {"netcat", "-e"},
        {"netcat", "-c"},
        {"perf", "stat"},
        {"perf", "record"},
        {"perf", "trace"},
        {"perf", "top"},
        {"perf", "script"},
        {"gdb", "--args"},
        {"gdb", "-args"},
        {"gdb", "-x"},
        {"gdb", "--command"},
        {"gdb", "-command"},
        {"gdb", "-ix"},
        {"gdb", "--init-command"},
        {"gdb", "-p"},
        {"cmake", "-E env"},
        {"cmake", "-E time"},
        {"cmake", "-E chdir"},
        {"cmake", "-P"},
        {"cmake", "-C"},
        {"strace", "-o"},
        {"strace", "--output"},
        {"ltrace", "-o"},
        {"sqlite3", "-cmd"},
        {"sqlite3", "-init"},
        {"groff", "-U"},
        {"troff", "-U"},
        {"nroff", "-U"},
        {"ssh", "-F"},
        {"scp", "-F"},
        {"sftp", "-F"},
        {"openssl", "engine"},
        {"openssl", "-engine"},
        // Editors whose commands come from a file or their input (the vim
        // family's follow the table).
        {"ex", "-S", "", true},
        {"ex", "-u", "", true},
        // Build files named on the line, or code given to make: their
        // recipes are commands known only when running. (The project's own
        // Makefile, run by an allowed make, is what the rule allowed.)
        {"make", "-f"},
        {"make", "--file"},
        {"make", "--makefile"},
        {"make", "--eval"},
        {"make", "-E"},
        {"gmake", "-f"},
        {"gmake", "--file"},
        {"gmake", "--eval"},
        {"mim", ""},
        {"ninja", ""},
        // Shell builtins that bind a name to a program file, load a shared
        // object into the shell, or run what no reading here holds: a key's
        // command (bind -x), the shell's history (fc, unless it only lists;
        // history expansion, !!, turned on by set -H, bash -i or in the
        // environment).
        {"hash", "-p"},
        {"enable", "-f", "", true},
        {"bind", "-x", "", true},
        {"fc", "", "", false, "lnr"},
        {"set", "-H", "", true},
        {"set", "-o histexpand"},
        {"bash", "-H", "", true},
        {"bash", "-o histexpand"},
        {"bash", "-i", "", true},  // on in an interactive shell reading its input
        {"", "SHELLOPTS"},
        // tmux runs commands of its own language (new-session CMD, run-shell,
        // if-shell, a configuration file) in a server of its own.
        {"tmux", ""},
        // git: hooks, templates and remote helpers that run commands.
        {"git", "ext::*"},
        {"git", "-u", "clone"},
        {"git", "-x", "rebase"},
        {"git", "-O", "grep"},
        {"git", "--template"},
        {"git", "--exec-path"},
        {"git", "core.hookspath", "config"},
        {"git", "core.hooksPath", "config"},
        {"git", "init.templateDir", "config"},
        {"git", "init.templatedir", "config"},
    };
    for (auto editor : kVimEditors)
      for (CodeLoader option : kVimOptions) {
        option.program = editor;
        rows->push_back(option);
      }
    return rows;
  }();
  return *v;
}

namespace {

// git's own subcommands (an alias, or git-NAME found on the path, for any
// other).
bool git_builtin(std::string_view sub) {
  static const std::vector<std::string_view> names = {"add",
                                                      "am",
                                                      "annotate",
                                                      "apply",
                                                      "archive",
                                                      "bisect",
                                                      "blame",
                                                      "branch",
                                                      "bugreport",
                                                      "bundle",
                                                      "cat-file",
                                                      "check-attr",
                                                      "check-ignore",
                                                      "check-mailmap",
                                                      "check-ref-format",
                                                      "checkout",
                                                      "checkout-index",
                                                      "cherry",
                                                      "cherry-pick",
                                                      "clean",
                                                      "clone",
                                                      "column",
                                                      "commit",
                                                      "commit-graph",
                                                      "commit-tree",
                                                      "config",
                                                      "count-objects",
                                                      "describe",
                                                      "diff",
                                                      "diff-files",
                                                      "diff-index",
                                                      "diff-tree",
                                                      "difftool",
                                                      "fetch",
                                                      "fetch-pack",
                                                      "filter-branch",
                                                      "fmt-merge-msg",
                                                      "for-each-ref",
                                                      "format-patch",
                                                      "fsck",
                                                      "gc",
                                                      "grep",
                                                      "hash-object",
                                                      "help",
                                                      "index-pack",
                                                      "init",
                                                      "interpret-trailers",
                                                      "log",
                                                      "ls-files",
                                                      "ls-remote",
                                                      "ls-tree",
                                                      "maintenance",
                                                      "merge",
                                                      "merge-base",
                                                      "merge-file",
                                                      "merge-tree",
                                                      "mergetool",
                                                      "mktag",
                                                      "mktree",
                                                      "mv",
                                                      "name-rev",
                                                      "notes",
                                                      "pack-objects",
                                                      "prune",
                                                      "pull",
                                                      "push",
                                                      "range-diff",
                                                      "read-tree",
                                                      "rebase",
                                                      "reflog",
                                                      "remote",
                                                      "repack",
                                                      "replace",
                                                      "request-pull",
                                                      "reset",
                                                      "restore",
                                                      "rev-list",
                                                      "rev-parse",
                                                      "revert",
                                                      "rm",
                                                      "send-email",
                                                      "shortlog",
                                                      "show",
                                                      "show-branch",
                                                      "show-ref",
                                                      "sparse-checkout",
                                                      "stash",
                                                      "status",
                                                      "stripspace",
                                                      "submodule",
                                                      "switch",
                                                      "symbolic-ref",
                                                      "tag",
                                                      "update-index",
                                                      "update-ref",
                                                      "var",
                                                      "verify-commit",
                                                      "verify-pack",
                                                      "verify-tag",
                                                      "version",
                                                      "whatchanged",
                                                      "worktree",
                                                      "write-tree",
                                                      "gui",
                                                      "gitk",
                                                      "instaweb",
                                                      "citool",
                                                      "shell",
                                                      "upload-pack",
                                                      "receive-pack",
                                                      "upload-archive",
                                                      "unpack-objects",
                                                      "mailinfo",
                                                      "mailsplit",
                                                      "patch-id",
                                                      "pack-refs",
                                                      "prune-packed",
                                                      "show-index",
                                                      "unpack-file",
                                                      "credential",
                                                      "sh-setup"};
  return std::find(names.begin(), names.end(), sub) != names.end();
}

// The subcommand of a git line (past its global options); "" when none,
// nullopt when it cannot be told.
std::optional<std::string> git_subcommand(const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); i++) {
    const Word& w = words[i];
    if (!w.literal()) return std::nullopt;
    const std::string& a = w.value;
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--config-env" ||
        a == "--super-prefix" || a == "--list-cmds") {
      i++;
      continue;
    }
    if (begins(a, "-")) continue;
    return a;
  }
  return std::string();
}

bool loader_word(std::string_view name, const Word& w, bool grouped = false) {
  if (!w.literal()) return false;
  const std::string_view a = w.value;
  if (name.ends_with("*")) return begins(a, name.substr(0, name.size() - 1));
  if (a == name) return true;
  if (begins(name, "--")) return begins(a, std::string(name) + "=");
  const bool short_options = name.size() == 2 && name[0] == '-' && a.size() > 2 && a[0] == '-' && a[1] != '-';
  // -XVALUE for one-letter short options; -aX among grouped ones.
  return short_options && (begins(a, name) || (grouped && a.find(name[1], 1) != std::string_view::npos));
}

// True when a word of the line groups only the letters of `letters`, the
// first of them among them (fc -l, fc -nlr).
bool only_options(std::string_view letters, const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); i++) {
    const std::string_view a = words[i].value;
    if (!words[i].literal() || a.size() < 2 || a[0] != '-') continue;
    if (a.find_first_not_of(letters, 1) == std::string_view::npos && a.find(letters[0], 1) != std::string_view::npos)
      return true;
  }
  return false;
}

// True when a shell's words make it a login shell; options it cannot
// read count as one.
bool login_shell(const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); i++) {
    const Word& w = words[i];
    if (!w.literal()) return true;
    const std::string_view a = w.value;
    if (a == "--login") return true;
    if (a == "--" || a == "-" || a.size() < 2 || (a[0] != '-' && a[0] != '+')) return false;
    if (begins(a, "--")) continue;
    if (a[0] == '-' && a.find('l', 1) != std::string_view::npos) return true;
    // -c ends the options (its script follows); -o/-O take a value.
    if (a.find('c', 1) != std::string_view::npos) return false;
    if (a.find_first_of("oO", 1) != std::string_view::npos) i++;
  }
  return false;
}

// make's options from MAKEFLAGS that load nothing: jobs, output and
// keep-going (the first word may group their letters without a dash).
bool make_flags_harmless(const Word& w, std::string_view value) {
  if (!w.literal()) return false;
  static const RE2 harmless(
      R"((-?[ksSw]*(j[0-9]*)?|-[ksSw]|-j[0-9]*|-l[0-9.]*|-O[a-z]*|--jobs(=[0-9]+)?|--keep-going|--no-keep-going|)"
      R"(--silent|--quiet|--no-silent|--print-directory|--no-print-directory|--load-average(=[0-9.]+)?|)"
      R"(--output-sync(=[a-z]+)?|--jobserver-(auth|fds)=[0-9,a-z:/._-]+))");
  for (const auto& word : words(value))
    if (!RE2::FullMatch(word, harmless)) return false;
  return true;
}

bool is_dynamic_loader(std::string_view base) {
  return begins(base, "ld-linux") || begins(base, "ld.so") || begins(base, "ld-musl") || base == "ld64.so.2";
}

}  // namespace

std::vector<std::string> unshown_code(const Invocation& inv, const std::vector<Word>& before) {
  std::vector<std::string> out;
  const std::string base = inv.words.empty() || !inv.words[0].literal() ? "" : command_base(inv.words[0].value);
  auto assigned = [&](std::string_view var) {
    const std::string prefix = std::string(var) + "=";
    // make's harmless job options are no loader.
    // NAME=VALUE, or NAME+=VALUE appending to it.
    auto set = [&](const Word& a) {
      if (!begins(a.value, prefix) && !begins(a.value, std::string(var) + "+=")) return false;
      if (var != "MAKEFLAGS" && var != "GNUMAKEFLAGS") return true;
      if (!begins(a.value, prefix)) return true;
      return !make_flags_harmless(a, std::string_view(a.value).substr(prefix.size()));
    };
    for (const auto& a : inv.assignments)
      if (set(a)) return true;
    for (const auto& a : before)
      if (set(a)) return true;
    if (base == "export" || base == "declare" || base == "typeset" || base == "readonly" || base == "local")
      for (size_t i = 1; i < inv.words.size(); i++)
        if (set(inv.words[i])) return true;
    return false;
  };
  auto has_word = [&](std::string_view s) {
    for (size_t i = 1; i < inv.words.size(); i++)
      if (inv.words[i].literal() && inv.words[i].value == s) return true;
    return false;
  };
  for (const auto& c : code_loaders()) {
    const bool variable = !c.name.empty() && std::isupper(static_cast<unsigned char>(c.name[0])) &&
                          c.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string_view::npos;
    if (variable) {
      const std::string_view program = c.program.substr(0, c.program.find(' '));
      if (!program.empty() && program != base) continue;
      if (program.size() != c.program.size() && !login_shell(inv.words)) continue;
      if (assigned(c.name)) out.push_back(inv.text);
      continue;
    }
    const bool program = c.program == "ld.so" ? is_dynamic_loader(base) : c.program == base;
    if (!program) continue;
    if (!c.sub.empty() && !has_word(c.sub)) continue;
    if (!c.unless.empty() && only_options(c.unless, inv.words)) continue;
    if (c.name.empty()) {
      out.push_back(inv.text);
      continue;
    }
    const size_t space = c.name.find(' ');
    for (size_t i = 1; i < inv.words.size(); i++) {
      const bool hit = space == std::string_view::npos
                           ? loader_word(c.name, inv.words[i], c.grouped)
                           : (loader_word(c.name.substr(0, space), inv.words[i]) && i + 1 < inv.words.size() &&
                              loader_word(c.name.substr(space + 1), inv.words[i + 1]));
      if (hit) {
        out.push_back(inv.text);
        break;
      }
    }
  }
  if (base == "git") {
    const auto sub = git_subcommand(inv.words);
    if (!sub) {
      out.push_back(inv.text);
    } else if (!sub->empty() && !git_builtin(*sub)) {
      // An alias of a configuration, or git-NAME found where git looks;
      // an alias the line itself gives is read with its -c entries.
      bool given = false;
      const std::string key = "alias." + *sub + "=";
      for (size_t i = 1; i + 1 < inv.words.size(); i++) {
        if (inv.words[i].value != "-c" || !inv.words[i + 1].literal() || !begins(inv.words[i + 1].value, key)) continue;
        // "!LINE" is read as a line; else the first word is git's own.
        const std::string value = inv.words[i + 1].value.substr(key.size());
        const auto first = words(value);
        given = begins(value, "!") || (!first.empty() && git_builtin(first[0]));
      }
      if (!given) out.push_back(inv.text);
    }
  }
  if (base == "git") {
    // A directory of hooks or templates the line names holds programs git
    // runs.
    for (size_t i = 1; i + 1 < inv.words.size(); i++) {
      if (inv.words[i].value != "-c" && inv.words[i].value != "--config-env") continue;
      std::string entry = inv.words[i + 1].value;
      for (auto& ch : entry) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!inv.words[i + 1].literal() || begins(entry, "core.hookspath") || begins(entry, "init.templatedir"))
        out.push_back(inv.text);
    }
  }
  if (base == "gdb") {
    // The debugger runs the program it is given (run, start): its file is
    // named by other commands or options.
    for (size_t i = 1; i + 1 < inv.words.size(); i++) {
      const std::string& o = inv.words[i].value;
      if (o != "-ex" && o != "--ex" && o != "-eval-command" && o != "--eval-command" && o != "-iex" &&
          o != "--init-eval-command")
        continue;
      const auto cmd = words(inv.words[i + 1].value);
      // Any prefix gdb takes for them: r, ru, run; star, start, starti.
      auto runs = [](std::string_view c) {
        return (!c.empty() && begins("run", c)) || (c.size() >= 4 && (begins("start", c) || c == "starti"));
      };
      if (!inv.words[i + 1].literal() || (!cmd.empty() && runs(cmd[0]))) out.push_back(inv.text);
    }
  }
  if (base == "sqlite3") {
    // Dot commands (.shell, .system, .load ...) from the arguments or the
    // input run commands and load libraries.
    size_t operands = 0;
    bool dot = false;
    for (size_t i = 1; i < inv.words.size(); i++) {
      const Word& w = inv.words[i];
      if (!w.literal()) {
        dot = true;
        continue;
      }
      if (begins(w.value, "-")) continue;
      operands++;
      if (operands > 1 &&
          begins(std::string_view(w.value).substr(std::min(w.value.size(), w.value.find_first_not_of(" \t\n"))), "."))
        dot = true;
    }
    bool input = operands < 2;
    for (const auto& r : inv.redirects)
      if (r.fd <= 0 && !r.op.empty() && r.op[0] == '<') input = true;
    if (dot || input) out.push_back(inv.text);
  }
  // A subscript of an array name that a builtin evaluates runs its command
  // substitutions (printf -v 'a[$(cmd)]', test -v, wait -p).
  auto subscript_runs = [](const std::string& v) {
    return v.find('[') != std::string::npos && (v.find("$(") != std::string::npos || v.find('`') != std::string::npos);
  };
  if (base == "printf" || base == "test" || base == "[" || base == "[[" || base == "read" || base == "unset" ||
      base == "declare" || base == "let" || base == "local" || base == "typeset" || base == "export" ||
      base == "wait") {
    for (size_t i = 1; i < inv.words.size(); i++)
      if (subscript_runs(inv.words[i].value)) out.push_back(inv.text);
  }
  // A value written out that holds such a subscript runs it where the shell
  // evaluates the variable as arithmetic ((( y )), $((y)), [[ y -eq 0 ]])
  // or by indirection (${!y}).
  for (const auto& a : inv.assignments)
    if (a.literal() && subscript_runs(a.value)) out.push_back(inv.text);
  return out;
}

bool program_text_loads_code(std::string_view text) {
  static const RE2 loads(
      R"((^|[^A-Za-z0-9])(run_path|run_module|runpy|CDLL|PyDLL|cdll|LoadLibrary|dlopen|DynaLoader|importlib|)"
      R"(__import__|exec_module|load_source|execfile|breakpoint|@include|@load|require_relative)"
      R"()([^A-Za-z0-9_]|$)|)"
      R"((^|[^A-Za-z0-9_])(require|import|load)\s*\(?\s*["'][./]|(^|[^A-Za-z0-9_])do\s*\(?\s*["'$]|)"
      R"((^|[^A-Za-z0-9_])(require|use)\s+[A-Za-z_]*\s*["'$./])");
  return RE2::PartialMatch(text, loads);
}

bool is_shell(std::string_view name) {
  for (const auto& c : command_carriers())
    if (c.how == CarriedBy::ShellInput && c.program == name) return true;
  return false;
}

bool is_interpreter(std::string_view name) {
  for (const auto& c : command_carriers()) {
    if (c.how != CarriedBy::ProgramText || !name.starts_with(c.program)) continue;
    std::string_view version = name.substr(c.program.size());
    if (version.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  }
  return false;
}

ShellProgram shell_program(const Invocation& inv) {
  bool command = false, input = false, nothing = false;
  size_t i = 1;
  for (; i < inv.words.size(); i++) {
    const Word& w = inv.words[i];
    if (!w.literal()) return {ShellProgram::Untold};
    const std::string& a = w.value;
    if (a == "--" || a == "-") {
      i++;
      break;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    if (a.starts_with("--")) {
      if (a == "--version" || a == "--help") {
        nothing = true;
      } else if (a.find("rc") != std::string::npos || a.find("init") != std::string::npos ||
                 a.find("command") != std::string::npos) {
        return {ShellProgram::Untold};  // --rcfile, --init-file, fish's --command ...
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      const char ch = a[k];
      if (ch == 'c' && a[0] == '-') command = true;
      if (ch == 's' && a[0] == '-') input = true;
      if (ch == 'n' && a[0] == '-') nothing = true;  // reads without running
      if (ch == 'o' || ch == 'O') {
        i++;  // the option's name is the next word
        break;
      }
    }
  }
  if (command) return {ShellProgram::Command, i};
  if (nothing) return {ShellProgram::Nothing};
  if (!input && i < inv.words.size()) {
    if (!inv.words[i].literal()) return {ShellProgram::Untold};
    return {ShellProgram::File, i};
  }
  return {ShellProgram::Input};
}

std::vector<std::vector<TextToken>> program_text_commands(std::string_view text) {
  std::vector<std::vector<TextToken>> out(1);
  TextToken cur;
  char quote = 0;
  auto finish = [&] {
    if (!cur.text.empty()) out.back().push_back(cur);
    cur = TextToken{};
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ';' || c == '&' || c == '|' || c == '\n') {
      finish();
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      finish();
      quote = quote == c ? 0 : quote ? quote : c;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      // ${NAME...} stays one word.
      size_t close = text.find('}', i);
      if (close == std::string_view::npos) close = text.size() - 1;
      cur.text.append(text.substr(i, close - i + 1));
      cur.code = cur.code || quote == 0;
      i = close;
      continue;
    }
    if (is_space(c) || std::string_view("()[]{},+").find(c) != std::string_view::npos) {
      finish();
      continue;
    }
    cur.text.push_back(c);
    cur.code = cur.code || quote == 0;
  }
  finish();
  return out;
}

bool program_text_starts_process(std::string_view text) {
  static const RE2 call(
      R"((^|[^A-Za-z0-9])(system|popen|exec[A-Za-z]*|spawn[A-Za-z]*|Popen|check_output|check_call|getoutput|)"
      R"(getstatusoutput|subprocess|child_process|shell_exec|passthru|proc_open|execute|capture[A-Za-z0-9_]*|)"
      R"(Open3|qx|open|getline|ProcessBuilder|Runtime|do_shell_script|readpipe|subprocess_shell|subprocess_exec|)"
      R"(posix_spawn[a-z]*)([^A-Za-z0-9_]|$)|`|%x)");
  if (RE2::PartialMatch(text, call)) return true;
  // A pipe of the code (awk's print | "cmd"); one inside a string literal
  // is text.
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        i++;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '|') {
      return true;
    }
  }
  return false;
}

bool count_printer_word(std::string_view raw) {
  static constexpr std::string_view kCountPrinters[] = {"nproc", "getconf _NPROCESSORS_ONLN"};
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (auto p : kCountPrinters)
    if (raw == "$(" + std::string(p) + ")" || raw == "`" + std::string(p) + "`") return true;
  return false;
}

bool program_text_builds_command(std::string_view text) {
  static const RE2 call(
      R"((?:^|[^A-Za-z0-9])(system|popen|exec[A-Za-z]*|spawn[A-Za-z]*|posix_spawn[a-z]*|readpipe|)"
      R"(subprocess_shell|subprocess_exec|Popen|check_output|check_call|getoutput|getstatusoutput|)"
      R"(subprocess\.[A-Za-z_]+|shell_exec|passthru|proc_open|eval|os\.execute|rmtree|rmSync|rmdirSync|rm_rf|)"
      R"(rm_r|remove_tree|removedirs|rimraf|remove_dir_all|deleteRecursively|delete_tree|move|rename[A-Za-z]*|)"
      R"(copyfile|fs\.rm|fs\.promises\.rm|promises\.rm|promises\.rmdir|os\.replace)\b\s*\(?\s*)");
  // A file changed (replaced, renamed, removed, locked, written) at a path
  // the text builds when running from where it runs or from its
  // environment: the working directory's parent, a variable's value.
  static const RE2 change(
      R"(\b(replace|rename[A-Za-z]*|chmod[A-Za-z]*|lchmod|chown[A-Za-z]*|lchown|unlink[A-Za-z]*|rmdir[A-Za-z]*|)"
      R"(remove|rm|rmSync|write_text|write_bytes|writeFile[A-Za-z]*|truncate[A-Za-z]*|appendFile[A-Za-z]*|)"
      R"(copyFile[A-Za-z]*|touch|delete|attributes|mkdir)\b|\bopen\s*\(.*,\s*['"][wax+])");
  static const RE2 built(
      R"(getcwd|\bcwd\s*\(|\[\s*pwd\s*\]|dirname|\.parent\b|parent_path|pardir|environ|\$ENV|\bENV\s*\[|)"
      R"(process\.env|\benv\s*\(|env\(HOME\)|homedir|expanduser|chr\s*\(|)"
      R"(fromCharCode|file\s+normalize|\bnormalize)");
  if (RE2::PartialMatch(text, change) && RE2::PartialMatch(text, built)) return true;
  // The argument: one string literal, or a list of string literals only
  // (["git", "status"]), whose words the reading of commands judges as a
  // command line.
  auto literal_end = [](re2::StringPiece in, size_t i) -> size_t {
    if (i >= in.size() || (in[i] != '"' && in[i] != '\'')) return std::string_view::npos;
    const char q = in[i];
    i++;
    while (i < in.size() && in[i] != q) i += in[i] == '\\' ? 2 : 1;
    return i >= in.size() ? std::string_view::npos : i + 1;
  };
  // subprocess's constants (stdout=subprocess.PIPE) are values handed to
  // a call, not calls: taken out where one stands as an argument (before
  // a ",", ")", "]" or "}"), so that one called or assigned to still is.
  static const RE2 constant(R"(\bsubprocess\.(PIPE|STDOUT|DEVNULL)(\s*[,)\]}]))");
  std::string read(text);
  RE2::GlobalReplace(&read, constant, "0\\2");
  re2::StringPiece input(read.data(), read.size());
  while (RE2::FindAndConsume(&input, call)) {
    if (input.empty()) return true;
    size_t i = 0;
    if (input[0] == '[') {
      i = 1;
      for (;;) {
        while (i < input.size() && is_space(input[i])) i++;
        if (i < input.size() && input[i] == ']') break;
        i = literal_end(input, i);
        if (i == std::string_view::npos) return true;
        while (i < input.size() && is_space(input[i])) i++;
        if (i < input.size() && input[i] == ',') {
          i++;
        } else if (i >= input.size() || input[i] != ']') {
          return true;
        }
      }
      i++;
    } else {
      i = literal_end(input, 0);
      if (i == std::string_view::npos) return true;
    }
    while (i < input.size() && is_space(input[i])) i++;
    if (i < input.size() && std::string_view(",);}").find(input[i]) == std::string_view::npos) return true;
  }
  return false;
}

namespace {

using PC = PathChange;

// A position past any argument a call is given: the path is always the
// function's own.
constexpr unsigned kNoArgument = 1000;

// The path-changing functions of each language the interpreters read. A
// pattern that starts with a name carries its own word boundary; one that
// starts with "." is a method of any receiver.
const PathChanger kPathChangers[] = {
    // python (python, python2, python3, pypy)
    {"python", R"(\bshutil\.rmtree)", PC::Removes},
    {"python", R"(\bos\.(remove|unlink|rmdir|removedirs))", PC::Removes},
    {"python", R"(\.(unlink|rmdir)\b)", PC::Removes},
    {"python", R"(\bsend2trash)", PC::Removes},
    {"python", R"(\bos\.(rename|renames|replace)\b)", PC::Renames},
    {"python", R"(\bshutil\.move)", PC::Renames},
    {"python", R"(\.rename\b)", PC::Renames},
    {"python", R"(\bos\.truncate|\.write_text|\.write_bytes)", PC::Truncates},
    {"python", R"(\bopen\s*\([^)]*,\s*['"][wax+])", PC::Truncates},
    {"python", R"(\bos\.(chmod|lchmod|fchmod)|\.l?chmod\b)", PC::Modes},
    {"python", R"(\bshutil\.(copymode|copystat))", PC::Modes},
    {"python", R"(\bos\.(chown|lchown|fchown)|\bshutil\.chown|\.l?chown\b)", PC::Owners},
    {"python", R"(\bos\.(symlink|link)\b|\.symlink_to|\.hardlink_to)", PC::Links},
    // Copies and archives unpacked, judged by where they write: each
    // function by every name it goes by (shutil's private unpackers and
    // tree copy, setuptools' and distutils' own, the archives' private
    // extraction methods).
    {"python", R"(\bshutil\.(copy|copy2)\b|\b(shutil\.)?copyfile\b|\bcopy_file\b)", PC::Truncates, 2, "dst"},
    {"python", R"(\b(shutil\.)?copytree\b|\bcopy_tree\b)", PC::Extracts, 2, "dst"},
    {"python", R"(\b_copytree\b)", PC::Extracts, 3, "dst"},
    {"python", R"(\b(shutil\.)?_?unpack_(archive|tarfile|zipfile|directory)\b)", PC::Extracts, 2, "extract_dir", "."},
    {"python", R"(\.extractall\b)", PC::Extracts, 1, "path", "."},
    {"python", R"(\.extract\b)", PC::Extracts, 2, "path", "."},
    {"python", R"(\._extract_member\b)", PC::Extracts, 2, "targetpath"},
    {"python", R"(\._extract_one\b)", PC::Extracts, 2, "path"},
    // perl
    {"perl", R"(\bunlink\b|\brmdir\b|\brmtree\b|\bremove_tree\b)", PC::Removes},
    {"perl", R"(\brename\b|\bmove\b)", PC::Renames},
    {"perl", R"(\btruncate\b)", PC::Truncates},
    {"perl", R"(\bopen\s*\(?\s*[\w$]+\s*,\s*['"]?\+?>)", PC::Truncates},
    {"perl", R"(\bchmod\b)", PC::Modes},
    {"perl", R"(\bchown\b)", PC::Owners},
    {"perl", R"(\bsymlink\b|\blink\b)", PC::Links},
    // File::Copy::Recursive's tree copies, judged by where they write.
    {"perl", R"(\b(dircopy|rcopy|dircopy_glob|rcopy_glob)\b)", PC::Extracts, 2},
    // Archive::Tar: extract and extract_archive write into the working
    // directory (or the one setcwd names), whatever their arguments (a
    // position no call reaches).
    {"perl", R"(\bextract(_archive)?\b)", PC::Extracts, kNoArgument, {}, "."},
    {"perl", R"(\bsetcwd\b)", PC::Extracts, 1},
    // JavaScript (node, deno, bun, zx, tsx, ts-node)
    {"js", R"(\brmSync|\brmdir|\bunlink|\brimraf|\bfs\.rm\b|\bpromises\.rm\b|\bDeno\.remove)", PC::Removes},
    {"js", R"(\brename(Sync)?\b|\bfs\.rename)", PC::Renames},
    {"js", R"(\btruncate|\bwriteFile|\bDeno\.writeTextFile)", PC::Truncates},
    {"js", R"(\b[lf]?chmod)", PC::Modes},
    {"js", R"(\b[lf]?chown)", PC::Owners},
    {"js", R"(\bsymlink)", PC::Links},
    // fs.cp by every receiver it goes by (require("fs"), fs/promises, fsp)
    // and imported by its name.
    {"js", R"(\bfs\.cp\b|\bcpSync\b|\bpromises\.cp\b|\.cp\b|\bcp\s*\()", PC::Extracts, 2},
    // ruby (ruby, irb, crystal)
    {"ruby", R"(\bFileUtils\.(rm|remove)|\bFile\.(delete|unlink)|\bDir\.(rmdir|delete|unlink)|\brm_rf|\brm_r\b)",
     PC::Removes},
    {"ruby", R"(\.rmtree|\bremove_dir_all|\bdelete_tree)", PC::Removes},
    {"ruby", R"(\bFileUtils\.(mv|move)|\bFile\.rename)", PC::Renames},
    {"ruby", R"(\bFile\.(write|open|truncate))", PC::Truncates},
    {"ruby", R"(\bFile\.l?chmod|\bFileUtils\.chmod)", PC::Modes},
    {"ruby", R"(\bFile\.l?chown|\bFileUtils\.chown)", PC::Owners},
    {"ruby", R"(\bFile\.symlink|\bFileUtils\.ln)", PC::Links},
    {"ruby", R"(\bFileUtils\.(cp_r|copy_entry)\b)", PC::Extracts, 2},
    // php
    {"php", R"(\bunlink\b|\brmdir\b)", PC::Removes},
    {"php", R"(\brename\s*\()", PC::Renames},
    {"php", R"(\bfile_put_contents|\bftruncate)", PC::Truncates},
    {"php", R"(\bchmod\b)", PC::Modes},
    {"php", R"(\bl?chown\b|\bl?chgrp\b)", PC::Owners},
    {"php", R"(\bsymlink\b)", PC::Links},
    {"php", R"(\bextractTo\b)", PC::Extracts, 1},  // ZipArchive's and PharData's
    // Tcl (tclsh, wish, expect, jimsh): bare words are its strings.
    {"tcl", R"(\bfile\s+delete\b)", PC::Removes},
    {"tcl", R"(\bfile\s+rename\b)", PC::Renames},
    {"tcl", R"(\bfile\s+attributes\b)", PC::Modes},
    {"tcl", R"(\bfile\s+link\b)", PC::Links},
    // lua (lua, luajit)
    {"lua", R"(\bos\.remove|\blfs\.rmdir|\bposix\.(unlink|rmdir))", PC::Removes},
    {"lua", R"(\bos\.rename)", PC::Renames},
    {"lua", R"(\bio\.open\s*\([^)]*,\s*['"][wa])", PC::Truncates},
    {"lua", R"(\bposix\.chmod|\blfs\.setmode)", PC::Modes},
    {"lua", R"(\bposix\.chown)", PC::Owners},
    {"lua", R"(\blfs\.link|\bposix\.link)", PC::Links},
    // awk (awk, gawk, mawk, nawk): print redirected onto a file.
    {"awk", R"(\bprintf?\s+[^;}\n>(]*>\s*["(A-Za-z_$])", PC::Truncates},
    // R (Rscript, R)
    {"r", R"(\bfile\.remove|\bunlink\b)", PC::Removes},
    {"r", R"(\bfile\.rename)", PC::Renames},
    {"r", R"(\bSys\.chmod)", PC::Modes},
    {"r", R"(\bfile\.symlink)", PC::Links},
    // julia
    {"julia", R"(\brm\s*\()", PC::Removes},
    {"julia", R"(\bmv\s*\()", PC::Renames},
    {"julia", R"(\bchmod\b)", PC::Modes},
    {"julia", R"(\bchown\b)", PC::Owners},
    {"julia", R"(\bsymlink\b)", PC::Links},
    // The lisps (guile, racket, sbcl, clisp)
    {"lisp", R"(\bdelete-file|\bdelete-directory)", PC::Removes},
    {"lisp", R"(\brename-file)", PC::Renames},
    {"lisp", R"(\bchmod\b|\bfile-or-directory-permissions)", PC::Modes},
    {"lisp", R"(\bchown\b)", PC::Owners},
    {"lisp", R"(\bsymlink\b|\bmake-file-or-directory-link)", PC::Links},
    // The JVM's languages (groovy, jshell, scala, jrunscript, jjs)
    {"jvm", R"(\bFiles\.delete|\.deleteDir|\.deleteRecursively|\.delete\s*\(\s*\))", PC::Removes},
    {"jvm", R"(\bFiles\.move|\.renameTo)", PC::Renames},
    {"jvm", R"(\bsetPosixFilePermissions|\.set(Writable|Readable|Executable)\b)", PC::Modes},
    {"jvm", R"(\bFiles\.setOwner)", PC::Owners},
    {"jvm", R"(\bFiles\.create(Symbolic)?Link)", PC::Links},
    // raku (raku, perl6)
    {"raku", R"(\bunlink\b|\brmdir\b|\brmtree\b)", PC::Removes},
    {"raku", R"(\brename\b|\bmove\b)", PC::Renames},
    {"raku", R"(\bchmod\b)", PC::Modes},
    {"raku", R"(\bsymlink\b)", PC::Links},
    // ksh93, whose commands are a shell's
    {"shell", R"(\brm\s+-|\brmdir\s)", PC::Removes},
    {"shell", R"(\bchmod\s)", PC::Modes},
    {"shell", R"(\bchown\s)", PC::Owners},
    // elixir
    {"elixir", R"(\bFile\.(rm|rm_rf|rmdir))", PC::Removes},
    {"elixir", R"(\bFile\.(rename|cp_r))", PC::Renames},
    {"elixir", R"(\bFile\.chmod)", PC::Modes},
    {"elixir", R"(\bFile\.(chown|chgrp))", PC::Owners},
    {"elixir", R"(\bFile\.ln)", PC::Links},
    // erlang (erl, escript)
    {"erlang", R"(\bfile:(delete|del_dir))", PC::Removes},
    {"erlang", R"(\bfile:rename)", PC::Renames},
    {"erlang", R"(\bfile:change_mode)", PC::Modes},
    {"erlang", R"(\bfile:change_(owner|group))", PC::Owners},
    {"erlang", R"(\bfile:make_(sym)?link)", PC::Links},
    // swift
    {"swift", R"(\bremoveItem)", PC::Removes},
    {"swift", R"(\bmoveItem)", PC::Renames},
    {"swift", R"(\bsetAttributes)", PC::Modes},
    {"swift", R"(\bcreateSymbolicLink)", PC::Links},
    // AppleScript (osascript)
    {"applescript", R"(\bdelete\s+(file|folder|POSIX))", PC::Removes},
    // ocaml
    {"ocaml", R"(\bSys\.(remove|rmdir)|\bUnix\.(unlink|rmdir))", PC::Removes},
    {"ocaml", R"(\bSys\.rename|\bUnix\.rename)", PC::Renames},
    {"ocaml", R"(\bUnix\.chmod)", PC::Modes},
    {"ocaml", R"(\bUnix\.chown)", PC::Owners},
    {"ocaml", R"(\bUnix\.(sym)?link)", PC::Links},
    // REXX (rexx, regina)
    {"rexx", R"(\bSysFileDelete|\bSysRmDir)", PC::Removes},
    // octave
    {"octave", R"((^|[^.\w])delete\s*\(|\bconfirm_recursive_rmdir)", PC::Removes},
    {"octave", R"(\bmovefile)", PC::Renames},
    {"octave", R"(\bfileattrib)", PC::Modes},
    // PowerShell (pwsh)
    {"powershell", R"((?i)\bRemove-Item\b)", PC::Removes},
    {"powershell", R"((?i)\b(Move|Rename)-Item\b)", PC::Renames},
    {"powershell", R"((?i)\b(Clear-Content|Set-Content)\b)", PC::Truncates},
    {"powershell", R"((?i)\bSet-Acl\b)", PC::Modes},
};

// The language each interpreter of command_carriers() reads.
struct InterpreterLanguage {
  std::string_view program;
  std::string_view language;
};

constexpr InterpreterLanguage kInterpreterLanguages[] = {
    {"perl", "perl"},
    {"python", "python"},
    {"python2", "python"},
    {"python3", "python"},
    {"pypy", "python"},
    {"pypy3", "python"},
    {"ruby", "ruby"},
    {"irb", "ruby"},
    {"node", "js"},
    {"nodejs", "js"},
    {"deno", "js"},
    {"bun", "js"},
    {"php", "php"},
    {"lua", "lua"},
    {"luajit", "lua"},
    {"Rscript", "r"},
    {"R", "r"},
    {"tclsh", "tcl"},
    {"wish", "tcl"},
    {"expect", "tcl"},
    {"awk", "awk"},
    {"gawk", "awk"},
    {"mawk", "awk"},
    {"nawk", "awk"},
    {"pwsh", "powershell"},
    {"julia", "julia"},
    {"guile", "lisp"},
    {"racket", "lisp"},
    {"groovy", "jvm"},
    {"jshell", "jvm"},
    {"scala", "jvm"},
    {"raku", "raku"},
    {"perl6", "raku"},
    {"ksh93", "shell"},
    {"elixir", "elixir"},
    {"escript", "erlang"},
    {"swift", "swift"},
    {"osascript", "applescript"},
    {"zx", "js"},
    {"tsx", "js"},
    {"ts-node", "js"},
    {"jrunscript", "jvm"},
    {"jjs", "jvm"},
    {"crystal", "ruby"},
    {"sbcl", "lisp"},
    {"clisp", "lisp"},
    {"ocaml", "ocaml"},
    {"erl", "erlang"},
    {"rexx", "rexx"},
    {"regina", "rexx"},
    {"jimsh", "tcl"},
    {"octave", "octave"},
};

// The languages' names of places used as a path: the working directory,
// the one above it, the root.
struct SpelledPlace {
  std::string_view pattern;
  std::string_view path;
};

constexpr SpelledPlace kSpelledPlaces[] = {
    {R"(\bos\.path\.curdir\b|\bos\.curdir\b|\bDir\.(pwd|getwd)\b|\[\s*pwd\s*\]|\blfs\.currentdir\s*\(\s*\))", "."},
    {R"(\b(listdir|scandir|walk)\s*\(\s*\)|\bPath\s*\(\s*\)|File::Spec->curdir)", "."},
    {R"(\bos\.path\.pardir\b|\bos\.pardir\b|File::Spec->updir)", ".."},
    {R"(\bos\.(path\.)?(sep|altsep)\b|\bpath\.sep\b|File::Spec->rootdir|File::SEPARATOR|\bFile\.separator\b)", "/"},
};

// The places a text spells by name (kSpelledPlaces), in `code` (its text
// outside string literals); each found is blanked out.
void spelled_places(std::string* code, std::vector<std::string>* out) {
  static const auto* compiled = [] {
    auto* v = new std::vector<std::pair<std::unique_ptr<RE2>, std::string_view>>;
    for (const auto& p : kSpelledPlaces) v->emplace_back(std::make_unique<RE2>(p.pattern), p.path);
    return v;
  }();
  for (const auto& [re, path] : *compiled) {
    re2::StringPiece in(*code);
    while (RE2::FindAndConsume(&in, *re)) out->emplace_back(path);
    RE2::GlobalReplace(code, *re, " ");
  }
}

// Where a program text takes values when running that a path may be made
// of: built from pieces, read from its input or a file, its environment.
constexpr std::string_view kValuesWhenRunning =
    // built
    R"(\bchr\s*\(|fromCharCode|\bjoin\s*\(|\.join\b|\bformat\s*\(|\bsprintf|\bconcat\b|\.repeat\s*\(|)"
    R"(\.replace\s*\(|\breverse|::-1|\bdecode\s*\(|fromhex|unhexlify|b64decode|\batob\s*\(|Buffer\.from|)"
    R"(\bpack\s*\(|\bgetcwd|\bcwd\s*\(|\bdirname|\.parent\b|parent_path|pardir|abspath|realpath|normpath|)"
    R"(\bresolve\s*\(|\bexpanduser|\bhomedir|\bhome\s*\(|\bfile\s+normalize|\bnormalize|)"
    // read from its input or a file
    R"(\bstdin\b|\bSTDIN\b|\binput\s*\(|raw_input|\.read\b|\bread\s*\(|readline|readlines|read_text|)"
    R"(read_bytes|readFile|file_get_contents|\bfgets|\bfread|\bfile\s*\(|<\s*[$\w]*\s*>|\bgets\b|)"
    R"(\bio\.(read|lines)|\bslurp|\bFile\.read|\bIO\.read|readLines|\bgetline|\bfileinput|\bopen\s*\(|)"
    R"(\bjson\.load|\bpickle|\bcsv\.|\$_\b|\bchomp\b|\bchop\b|<[^<>\s=]+>|<<<?[~-]?["']?[A-Za-z_]|)"
    // strings quoted in ways the reading does not read: perl's q(), ruby's %w()
    R"((^|[^\w$@%])(q[qwx]?\s*[(\[{<|!/]|%[qQwWiIx]?[(\[{<|!])|)"
    // the environment
    R"(\benviron|\bgetenv|\$ENV\b|\bENV\s*\[|process\.env|\benv\s*\(|\$env\b|\bEnvironment)";

// Its command line arguments.
constexpr std::string_view kArguments =
    R"(\bargv\b|\bARGV\b|\$ARGV|@ARGV|\barg\s*\[|\bshift\b|commandArgs|\bDeno\.args|\bprocess\.args|\$args\b)";

struct Literal {
  size_t begin = 0;  // the opening quote
  size_t end = 0;    // past the closing quote
  std::string value;
  char quote = 0;
};

// The string literals of a program text, quoted with ', " or `, with
// backslash escapes.
// One escape of a string literal at `at` (the backslash) appended to
// `out` as the character it stands for: \xHH, \x{H}, \uHHHH, \u{H}, octal
// \NNN, or the character itself. Returns the index of its last character.
size_t unescape(std::string_view text, size_t at, std::string* out) {
  auto hex = [&](size_t from, size_t max, size_t* end) {
    unsigned long v = 0;
    size_t i = from;
    while (i < text.size() && i - from < max && std::isxdigit(static_cast<unsigned char>(text[i])))
      v = v * 16 + static_cast<unsigned long>(std::stoi(std::string(1, text[i++]), nullptr, 16));
    *end = i;
    return v;
  };
  size_t i = at + 1;
  const char c = text[i];
  unsigned long v = 0;
  size_t end = i + 1;
  bool coded = false;
  if ((c == 'x' || c == 'u') && i + 1 < text.size() && text[i + 1] == '{') {
    v = hex(i + 2, 8, &end);
    if (end < text.size() && text[end] == '}') end++;
    coded = end > i + 3;
  } else if (c == 'x' || c == 'u') {
    v = hex(i + 1, c == 'x' ? 2 : 4, &end);
    coded = end > i + 1;
  } else if (c >= '0' && c <= '7') {
    end = i;
    while (end < text.size() && end - i < 3 && text[end] >= '0' && text[end] <= '7') v = v * 8 + (text[end++] - '0');
    coded = true;
  }
  if (!coded) {
    out->push_back(c);
    return i;
  }
  // A character past ASCII stands for itself as text the reading does not
  // compare: kept as a mark that is no path element.
  out->push_back(v < 0x80 ? static_cast<char>(v) : '?');
  return end - 1;
}

std::vector<Literal> string_literals(std::string_view text) {
  std::vector<Literal> out;
  for (size_t i = 0; i < text.size(); i++) {
    const char q = text[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    Literal l;
    l.begin = i;
    l.quote = q;
    size_t k = i + 1;
    for (; k < text.size() && text[k] != q; k++) {
      if (text[k] == '\\' && k + 1 < text.size()) {
        k = unescape(text, k, &l.value);
        continue;
      }
      l.value.push_back(text[k]);
    }
    l.end = std::min(k + 1, text.size());
    out.push_back(std::move(l));
    i = k;
  }
  return out;
}

// The literal holding `pos`, if any (the literals are in order and apart).
const Literal* literal_at(const std::vector<Literal>& lits, size_t pos) {
  auto after = std::upper_bound(lits.begin(), lits.end(), pos, [](size_t p, const Literal& l) { return p < l.begin; });
  if (after == lits.begin()) return nullptr;
  const Literal& l = *std::prev(after);
  return pos < l.end ? &l : nullptr;
}

// True when the literal's value is made when running: interpolated
// ($x, #{x}, ${x} in a template) or an f-string's fields.
bool interpolated(const Literal& l, std::string_view text) {
  static const RE2 field(R"([$@][A-Za-z_{(]|#\{)");
  if (l.quote != '\'' && RE2::PartialMatch(l.value, field)) return true;
  // An f-string: f'...{x}...', rf"{x}".
  size_t p = l.begin;
  while (p > 0 && std::isalpha(static_cast<unsigned char>(text[p - 1]))) p--;
  const std::string_view prefix = text.substr(p, l.begin - p);
  return prefix.find_first_of("fF") != std::string_view::npos && l.value.find('{') != std::string::npos;
}

bool is_value_word(std::string_view w) {
  static const RE2 value(R"((0[xXoObB]?[0-9a-fA-F_]*|[0-9][0-9_]*|True|False|None|true|false|null|nil|undefined|)"
                         R"((stat\.)?S_I[A-Z]+|oct|-[A-Za-z]+|--))");
  return RE2::FullMatch(w, value);
}

// True when an argument's code (its strings taken out) makes a value when
// running: joins or repeats values (+, *, %, .., <<, perl's . and x, a
// ruby character ?c), or calls a function other than those that only
// name a path from its pieces, read a file's status, or convert a number.
bool builds_value(std::string_view code) {
  static const RE2 operators(R"([+*%]|\.\.|<<|\?[^\s.:\w]|\?\w\b|\$\w+\s*\.|\.\s*\$|\s+x\s*\d)");
  if (RE2::PartialMatch(code, operators)) return true;
  static const RE2 call(R"(([A-Za-z_$][\w.$:]*(?:->\w+)?)\s*\()");
  static const RE2 allowed(
      R"((os\.path\.join|path\.join|posixpath\.join|File\.join|File::Spec->cat(file|dir)|cat(file|dir)|)"
      R"((pathlib\.)?(Pure|Posix)?Path|Pathname|os\.(l)?stat|(fs\.)?(l)?statSync|File\.stat|stat|lstat|)"
      R"((glob\.)?i?glob|Dir\.glob|str|int|oct|hex|Number|parseInt|String|to_s|to_i))");
  re2::StringPiece in(code);
  std::string name;
  while (RE2::FindAndConsume(&in, call, &name)) {
    const size_t dot = name.rfind('.');
    // A method of a value (p.with_suffix(...)) counts by its own name.
    if (!RE2::FullMatch(name, allowed) && !(dot != std::string::npos && RE2::FullMatch(name.substr(dot + 1), allowed)))
      return true;
  }
  return false;
}

// The longest argument of a call read; a longer one is not shown.
constexpr size_t kLongestArgument = 1024;

// Reads the argument of a call whose name ends at `at`: the text inside
// its parentheses, or the words up to the end of its statement.
std::optional<ChangedPath> read_call(std::string_view text, size_t name_begin, size_t at, std::string_view match,
                                     const std::vector<Literal>& lits, PathChange change, bool bare_words,
                                     bool first_only, const PathChanger* one = nullptr) {
  ChangedPath cp;
  cp.change = change;
  size_t open = std::string_view::npos;
  if (const size_t in = match.find('('); in != std::string_view::npos) open = name_begin + in;
  // A pattern that takes in words after the name (file delete, open F, ">x",
  // print "x" > "f"): the argument starts after the name.
  size_t run = 0;
  while (run < match.size() && (std::isalnum(static_cast<unsigned char>(match[run])) ||
                                std::string_view("_.:$-").find(match[run]) != std::string_view::npos))
    run++;
  if (run < match.size() && open == std::string_view::npos && !bare_words) at = name_begin + run;
  size_t k = at;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) k++;
  if (open == std::string_view::npos && k < text.size() && text[k] == '(') open = k;
  size_t begin = 0, end = 0;
  if (open != std::string_view::npos) {
    int depth = 0;
    size_t i = open;
    for (; i < text.size() && i - open < kLongestArgument; i++) {
      if (const Literal* l = literal_at(lits, i)) {
        i = l->end - 1;
        continue;
      }
      if (text[i] == '(' || text[i] == '[' || text[i] == '{') depth++;
      if (text[i] == ')' || text[i] == ']' || text[i] == '}') {
        if (--depth == 0) break;
      }
    }
    begin = open + 1;
    end = std::min(i, text.size());
    // Past the longest argument read: what it holds is not shown.
    if (i - open >= kLongestArgument) cp.opaque = true;
  } else if (static const RE2 imported(
                 R"((=|::|\bimport\s+|\bqw\s*[(\[{/][\w\s]*|\bimport\s+[\w\s,]*,\s*|-M[\w:]+=[\w:,]*,)$)");
             RE2::PartialMatch(text.substr(name_begin > 256 ? name_begin - 256 : 0, std::min<size_t>(name_begin, 256)),
                               imported)) {
    // Named where it is imported (use File::Path qw(rmtree), -MFile::Path=rmtree,
    // from os import remove): called later by a name the reading may not
    // know (import ... as), with an argument it does not show.
    cp.opaque = true;
    return cp;
  } else if (k == at && k < text.size() && text[k] != '\n' && text[k] != ';') {
    // The name runs on into more text (a method looked up, an operator):
    // passed as a value, its argument is not shown.
    cp.opaque = true;
    return cp;
  } else {
    begin = k;
    size_t i = k;
    for (; i < text.size() && i - k < kLongestArgument; i++) {
      if (const Literal* l = literal_at(lits, i)) {
        i = l->end - 1;
        continue;
      }
      const char c = text[i];
      if (c == ';' || c == '\n' || c == '}' || c == ']' || c == ')') break;
    }
    end = std::min(i, text.size());
    if (i - k >= kLongestArgument) cp.opaque = true;
    // A statement modifier ends the argument: unlink if -e $f.
    static const RE2 modifier(R"((\s(?:if|unless|for|foreach|while|until|or|and)\b|\|\||&&))");
    re2::StringPiece arg(text.data() + begin, end - begin), m;
    if (RE2::PartialMatch(arg, modifier, &m)) end = static_cast<size_t>(m.data() - text.data());
  }
  // A write's path is its first argument (the rest is what it writes);
  // perl's open names it after the mode.
  if (first_only) {
    int depth = 0;
    for (size_t i = begin; i < end; i++) {
      if (const Literal* l = literal_at(lits, i)) {
        i = l->end - 1;
        continue;
      }
      if (text[i] == '(' || text[i] == '[' || text[i] == '{') depth++;
      if (text[i] == ')' || text[i] == ']' || text[i] == '}') depth--;
      if (text[i] == ',' && depth == 0) {
        end = i;
        break;
      }
    }
  }
  // One argument of several names the path: the one at its position or
  // with its keyword; given neither, the function's own. An argument
  // spread from a value (*a, **kw) may be either: every argument is read.
  std::string_view absent;
  if (one != nullptr && open != std::string_view::npos) {
    std::vector<std::pair<size_t, size_t>> pieces;
    int depth = 0;
    size_t from = begin;
    for (size_t i = begin; i <= end; i++) {
      if (i < end) {
        if (const Literal* l = literal_at(lits, i)) {
          i = l->end - 1;
          continue;
        }
        if (text[i] == '(' || text[i] == '[' || text[i] == '{') depth++;
        if (text[i] == ')' || text[i] == ']' || text[i] == '}') depth--;
      }
      if (i == end || (text[i] == ',' && depth == 0)) {
        pieces.emplace_back(from, i);
        from = i + 1;
      }
    }
    static const RE2 keyword_of(R"(^\s*(\w+)\s*=[^=])");
    static const RE2 spread(R"(^\s*\*)");
    bool spreads = false, found = false;
    unsigned position = 0;
    for (const auto& [b, e] : pieces) {
      const std::string_view piece = text.substr(b, e - b);
      std::string key;
      if (RE2::PartialMatch(piece, spread)) {
        spreads = true;
      } else if (RE2::PartialMatch(piece, keyword_of, &key)) {
        if (key == one->keyword) {
          begin = b;
          end = e;
          found = true;
        }
      } else if (piece.find_first_not_of(" \t\n") != std::string_view::npos && ++position == one->position && !found) {
        begin = b;
        end = e;
        found = true;
      }
    }
    if (!found && !spreads) {
      absent = one->absent;
      begin = end;
    }
  } else if (one != nullptr && begin == end) {
    // Called with no argument at all (->extract;): the function's own.
    absent = one->absent;
  }
  // A method of an object that names the path: Path(".").chmod(0),
  // p.unlink(). The modules of the languages' file functions are no such
  // object, nor is what require() or import() loads.
  // (A function told which argument names the path is no such method: its
  // receiver is the archive it unpacks.)
  const size_t dot = one != nullptr                                  ? std::string_view::npos
                     : text[name_begin] == '.'                       ? name_begin
                     : name_begin > 0 && text[name_begin - 1] == '.' ? name_begin - 1
                                                                     : std::string_view::npos;
  if (dot != std::string_view::npos && dot > 0) {
    static const RE2 module(
        R"((^|[^A-Za-z0-9_.])(os|os\.path|fs|fsp|promises|shutil|File|FileUtils|Dir|Files|posix|lfs|Sys|Unix|io|)"
        R"(Deno|pathlib|Path|Pathname|IO)$)");
    if (text[dot - 1] == ')') {
      int depth = 0;
      size_t i = dot - 1;
      for (;; i--) {
        if (const Literal* l = literal_at(lits, i)) {
          i = l->begin;
        } else if (text[i] == ')') {
          depth++;
        } else if (text[i] == '(' && --depth == 0) {
          break;
        }
        if (i == 0) break;
      }
      size_t callee = i;
      while (callee > 0 && (std::isalnum(static_cast<unsigned char>(text[callee - 1])) || text[callee - 1] == '_' ||
                            text[callee - 1] == '.'))
        callee--;
      const std::string_view name = text.substr(callee, i - callee);
      if (name != "require" && name != "import" && !name.ends_with(".require")) {
        cp.opaque = true;
        for (const auto& l : lits)
          if (l.begin > i && l.end <= dot) cp.paths.push_back(l.value);
      }
    } else if (!RE2::PartialMatch(text.substr(dot > 64 ? dot - 64 : 0, std::min<size_t>(dot, 64)), module)) {
      cp.opaque = true;
    }
  }
  cp.argument = std::string(text.substr(begin, end - begin));
  if (!absent.empty()) cp.paths.emplace_back(absent);
  // What the argument shows: its literals, its working-directory
  // spellings, and any other word, which is a value it does not show.
  std::string rest;
  rest.reserve(end - begin);
  bool empty = true;
  for (size_t i = begin; i < end; i++) {
    if (const Literal* l = literal_at(lits, i); l && l->begin == i) {
      cp.paths.push_back(l->value);
      if (interpolated(*l, text)) cp.built = true;
      // Pieces joined or repeated: "."+".", "." x 2, "."."."; a literal
      // indexed or given to a method: "..."[0], ".".join(...).
      size_t a = l->end;
      while (a < text.size() && (text[a] == ' ' || text[a] == '\t')) a++;
      // Adjacent literals are one string: "." ".".
      if (a < text.size() && std::string_view("+*%.['\"`").find(text[a]) != std::string_view::npos) cp.built = true;
      if (a + 1 < text.size() && text[a] == 'x' &&
          (text[a + 1] == ' ' || std::isdigit(static_cast<unsigned char>(text[a + 1]))))
        cp.built = true;
      size_t b = l->begin;
      while (b > begin && (text[b - 1] == ' ' || text[b - 1] == '\t')) b--;
      if (b > begin && std::string_view("+*%.").find(text[b - 1]) != std::string_view::npos) cp.built = true;
      rest.push_back(' ');
      empty = false;
      i = l->end - 1;
      continue;
    }
    rest.push_back(text[i]);
  }
  std::string words = rest;
  spelled_places(&words, &cp.paths);
  // Tcl: a command substitution other than [pwd] makes the path when
  // running; braces quote.
  if (bare_words && words.find('[') != std::string::npos) cp.built = true;
  if (bare_words)
    for (char& ch : words)
      if (ch == '{' || ch == '}') ch = ' ';
  if (!bare_words && builds_value(words)) cp.built = true;
  // Each word: a name (with a keyword argument's "=" or ":" after it), a
  // number, an option.
  auto name_char = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '$';
  };
  for (size_t i = 0; i < words.size();) {
    const char ch = words[i];
    size_t j = i + 1;
    if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '@' || ch == '%') {
      while (j < words.size() &&
             (name_char(words[j]) || (words[j] == ':' && j + 1 < words.size() && words[j + 1] == ':')))
        j += words[j] == ':' ? 2 : 1;
    } else if (std::isdigit(static_cast<unsigned char>(ch))) {
      while (j < words.size() && (std::isalnum(static_cast<unsigned char>(words[j])) || words[j] == '_')) j++;
    } else if (ch == '-' && j < words.size() && std::isalpha(static_cast<unsigned char>(words[j]))) {
      while (j < words.size() && (std::isalpha(static_cast<unsigned char>(words[j])) || words[j] == '-')) j++;
    } else {
      i++;
      continue;
    }
    const std::string_view w(words.data() + i, j - i);
    size_t after = j;
    while (after < words.size() && (words[after] == ' ' || words[after] == '\t')) after++;
    const bool key = after < words.size() && (words[after] == '=' || words[after] == ':') &&
                     (after + 1 >= words.size() || (words[after + 1] != '=' && words[after + 1] != ':'));
    i = j;
    empty = false;
    if (key) continue;  // a keyword argument's name: mode=, recursive:
    if (is_value_word(w)) continue;
    if (bare_words && w.find_first_of("$[") == std::string_view::npos) {
      cp.paths.emplace_back(w);
      continue;
    }
    cp.opaque = true;
  }
  // Tcl's bare words that are no names (".", "..", "~", "/").
  if (bare_words) {
    static const RE2 bare(R"((?:^|\s)([.~/][^\s;\]]*))");
    re2::StringPiece b(words);
    std::string p;
    while (RE2::FindAndConsume(&b, bare, &p)) {
      cp.paths.push_back(p);
      empty = false;
    }
  }
  // No argument: a method's receiver names the path, or the language's
  // default value does (perl's $_), neither shown.
  if (empty && cp.paths.empty()) {
    const bool method = text[name_begin] == '.' || (name_begin > 0 && text[name_begin - 1] == '.');
    if (method) {
      cp.opaque = true;
    } else {
      cp.built = true;
    }
  }
  return cp;
}

}  // namespace

const std::vector<PathChanger>& path_changers() {
  static const auto* v = new std::vector<PathChanger>(std::begin(kPathChangers), std::end(kPathChangers));
  return *v;
}

std::string_view interpreter_language(std::string_view name) {
  std::string_view best_program, language;
  for (const auto& l : kInterpreterLanguages) {
    if (!name.starts_with(l.program)) continue;
    const std::string_view version = name.substr(l.program.size());
    if (version.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    if (l.program.size() > best_program.size()) {
      best_program = l.program;
      language = l.language;
    }
  }
  return is_interpreter(name) ? language : std::string_view();
}

namespace {

std::vector<ChangedPath> changed_paths(std::string_view text, int depth) {
  struct Compiled {
    std::unique_ptr<RE2> re;
    PathChange change;
    bool bare_words;
    bool first_only;
    bool shell;
    const PathChanger* row;
  };
  static const auto* compiled = [] {
    auto* v = new std::vector<Compiled>;
    for (const auto& r : kPathChangers)
      v->push_back({std::make_unique<RE2>("((?:" + std::string(r.pattern) + R"()[A-Za-z0-9_]*))"), r.change,
                    r.language == "tcl", r.change == PathChange::Truncates && r.language != "perl" && r.position == 0,
                    r.language == "shell", &r});
    return v;
  }();
  std::vector<ChangedPath> out;
  const std::vector<Literal> lits = string_literals(text);
  std::unordered_set<size_t> seen;
  std::vector<size_t> read;  // the strings read as program texts
  // A text that runs strings as code: those naming a path changer are read.
  static const RE2 runs(
      R"(\b(exec|eval|compile|Function|[a-z_]*_eval|runIn[A-Za-z]*Context|evaluate|loadstring|load|dostring)\b)");
  const bool runs_strings = RE2::PartialMatch(text, runs);
  // A function looked up by a name the text makes (getattr(os, n),
  // vars(os)[n], fs[n](...), $obj->$n, send(n)): any of the path changers.
  static const RE2 dynamic(
      R"(\bgetattr\s*\(|\bvars\s*\(|__dict__|\bglobals\s*\(|\blocals\s*\(|__getattribute__|\.send\s*\(|)"
      R"(\bpublic_send\b|\.method\s*\(|->can\s*\(|->\$|&\$|&\{|\]\s*\(|\bReflect\.|\bFunction\s*\()");
  if (depth == 0 && RE2::PartialMatch(text, dynamic)) {
    ChangedPath looked_up;
    looked_up.opaque = true;
    out.push_back(std::move(looked_up));
  }
  for (const auto& c : *compiled) {
    if (depth > 0 && c.shell) continue;
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece m;
    while (RE2::FindAndConsume(&in, *c.re, &m)) {
      const size_t begin = static_cast<size_t>(m.data() - text.data());
      if (m.empty()) {
        if (in.empty()) break;
        in.remove_prefix(1);
        continue;
      }
      const size_t end = begin + m.size();
      // Inside a string: the name of a function called by its name
      // (getattr(shutil, "rmtree"), fs["rmSync"]), or a program text the
      // text runs (exec, eval), read as one.
      if (const Literal* l = literal_at(lits, begin)) {
        if (c.shell) {
          // A shell's command in a string is read by the reading of commands.
        } else if (std::string_view(l->value) == std::string_view(m.data(), m.size()) &&
                   l->value.find_first_of(" \t\n") == std::string::npos) {
          ChangedPath named;
          named.change = c.change;
          named.opaque = true;
          out.push_back(std::move(named));
        } else if (depth < 2 && runs_strings && std::find(read.begin(), read.end(), l->begin) == read.end()) {
          read.push_back(l->begin);
          for (auto& inner : changed_paths(l->value, depth + 1)) out.push_back(std::move(inner));
        }
        in = re2::StringPiece(text.data() + l->end, text.size() - l->end);
        continue;
      }
      // Rows of several languages may find the same call (shutil.rmtree,
      // .rmtree, rmtree): once, where its name ends.
      if (!seen.insert(end).second) continue;
      if (auto call = read_call(text, begin, end, std::string_view(m.data(), m.size()), lits, c.change, c.bare_words,
                                c.first_only, c.row->position > 0 ? c.row : nullptr))
        out.push_back(std::move(*call));
    }
  }
  return out;
}

}  // namespace

std::vector<ChangedPath> program_text_changed_paths(std::string_view text) { return changed_paths(text, 0); }

std::vector<std::string> program_text_path_literals(std::string_view text) {
  std::vector<std::string> out;
  std::string code;
  size_t from = 0;
  for (const auto& l : string_literals(text)) {
    out.push_back(l.value);
    code.append(text.substr(from, l.begin - from));
    code.push_back(' ');
    from = l.end;
  }
  if (from < text.size()) code.append(text.substr(from));
  spelled_places(&code, &out);
  return out;
}

bool program_text_takes_values_when_running(std::string_view text, bool arguments_told) {
  static const RE2 values{std::string(kValuesWhenRunning)};
  static const RE2 arguments{std::string(kArguments)};
  // A path joined by the languages' path functions is judged by its
  // pieces (a join keeps a separator between them); what a text only
  // prints, with no assignment inside, makes no path.
  static const RE2 path_join(R"(\b(os\.path|posixpath|path|File|Path|pathlib\.Path|PurePath)\.join\b|\.joinpath\b)");
  static const RE2 printed(
      R"(\b(print|puts|say|warn|console\.(log|error)|logging\.[a-z]+|logger\.[a-z]+)\s*\([^()=]*\))");
  std::string t(text);
  RE2::GlobalReplace(&t, path_join, "pathjoin");
  RE2::GlobalReplace(&t, printed, "printed()");
  if (RE2::PartialMatch(t, values)) return true;
  if (!arguments_told && RE2::PartialMatch(t, arguments)) return true;
  for (const auto& l : string_literals(t))
    if (interpolated(l, t)) return true;
  return false;
}

}  // namespace ruvak::shell
