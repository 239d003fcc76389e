// The table of programs that carry commands, and the readings of shells and
// program texts that the reading of a line and the safety floor share.
#include "internal/shell/carried.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>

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

  void unread(std::string_view text, bool capped) { out.push_back({std::string(text), false, capped}); }
  void nested(std::string_view text) { out.push_back({std::string(text), true, true}); }

  // A line a carrier holds, read as a script of its own.
  void carried_line(const Word& w, std::string_view value, std::string_view lead) {
    if (!w.literal()) return unread(w.raw, true);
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
        unread(a.raw, true);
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
      if (k->kind != GitKeyKind::Harmless) unread(from_word->raw, true);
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
        if (name.size() > 2 && begins(a, std::string(name) + "=")) unread(w.raw, true);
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
        unread(holder->raw, true);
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
  // LINE" (gdb) runs LINE; one that may run something in another way
  // (system(), a language of its own, a pipe) cannot be read.
  void editor_command(std::string_view v) {
    while (!v.empty() && (v[0] == ':' || is_space(v[0]))) v.remove_prefix(1);
    for (std::string_view lead : {"!", "shell ", "sh "}) {
      if (begins(v, lead)) return nested(v.substr(lead.size()));
    }
    static const RE2 runs(
        R"(!|\||system|delete\s*\(|rename\s*\(|setfperm|writefile|mkdir\s*\(|\b(py[a-z0-9]*|lua[a-z]*|perl[a-z]*|ruby[a-z]*|tcl[a-z]*|mzscheme|term[a-z]*|exe[a-z]*|call|)"
        R"(so|source|make|l?grep|vimgrep|cscope|shell|sh|pipe|def|define|eval|let|guile|compile)\b)");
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
        unread(holder->raw, true);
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

const std::vector<CodeLoader>& code_loaders() {
  static const auto* v = new std::vector<CodeLoader>{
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
      // Editors whose commands come from a file or their input.
      {"vim", "-S"},
      {"vim", "-u"},
      {"vim", "-s"},
      {"vim", "-es"},
      {"vim", "-e"},
      {"vi", "-S"},
      {"vi", "-u"},
      {"vi", "-s"},
      {"vi", "-es"},
      {"vi", "-e"},
      {"nvim", "-S"},
      {"nvim", "-u"},
      {"nvim", "-s"},
      {"nvim", "-es"},
      {"nvim", "-e"},
      {"ex", "-S"},
      {"ex", "-u"},
      {"view", "-S"},
      {"view", "-u"},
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

bool is_dynamic_loader(std::string_view base) {
  return begins(base, "ld-linux") || begins(base, "ld.so") || begins(base, "ld-musl") || base == "ld64.so.2";
}

}  // namespace

std::vector<std::string> unshown_code(const Invocation& inv) {
  std::vector<std::string> out;
  const std::string base = inv.words.empty() || !inv.words[0].literal() ? "" : command_base(inv.words[0].value);
  auto assigned = [&](std::string_view var) {
    auto set = [&](const Word& a) { return begins(a.value, std::string(var) + "="); };
    for (const auto& a : inv.assignments)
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
      if (!c.program.empty() && c.program != base) continue;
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
      if (o != "-ex" && o != "--ex" && o != "-eval-command" && o != "--eval-command") continue;
      const auto cmd = words(inv.words[i + 1].value);
      if (!inv.words[i + 1].literal() ||
          (!cmd.empty() && (cmd[0] == "r" || cmd[0] == "run" || cmd[0] == "start" || cmd[0] == "starti")))
        out.push_back(inv.text);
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
  re2::StringPiece input(text.data(), text.size());
  while (RE2::FindAndConsume(&input, call)) {
    if (input.empty()) return true;
    const char q = input[0];
    if (q != '"' && q != '\'') return true;
    size_t i = 1;
    while (i < input.size() && input[i] != q) i += input[i] == '\\' ? 2 : 1;
    if (i >= input.size()) return true;
    i++;
    while (i < input.size() && is_space(input[i])) i++;
    if (i < input.size() && std::string_view(",);}").find(input[i]) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ruvak::shell
