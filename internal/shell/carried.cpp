// The table of programs that carry commands, and the readings of shells and
// program texts that the reading of a line and the safety floor share.
#include "internal/shell/carried.hpp"

#include <re2/re2.h>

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
      {"git", "--extcmd", B::OptionValue},  // difftool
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
      {"", "GIT_CONFIG_VALUE_*", B::Environment},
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
  };
  return *v;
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
  if (command) return {ShellProgram::Command};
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
      R"((^|[^A-Za-z0-9_])(system|popen|exec[A-Za-z]*|spawn[A-Za-z]*|Popen|check_output|check_call|getoutput|)"
      R"(getstatusoutput|subprocess|child_process|shell_exec|passthru|proc_open|execute|capture[A-Za-z0-9_]*|)"
      R"(Open3|qx|open|getline|ProcessBuilder|Runtime|do_shell_script)([^A-Za-z0-9_]|$)|`|%x)");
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
      R"(\b(system|popen|exec[A-Za-z]*|spawn[A-Za-z]*|Popen|check_output|check_call|getoutput|getstatusoutput|)"
      R"(subprocess\.[A-Za-z_]+|shell_exec|passthru|proc_open|eval|os\.execute|rmtree|rmSync|rmdirSync|rm_rf|)"
      R"(rm_r|remove_tree|removedirs|rimraf|remove_dir_all|deleteRecursively|delete_tree|move|rename[A-Za-z]*|)"
      R"(copyfile|fs\.rm)\b\s*\(?\s*)");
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
