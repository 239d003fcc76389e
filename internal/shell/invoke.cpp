// From simple commands to the programs they run: wrappers are looked
// through, and the scripts of eval, alias definitions and sh -c are parsed.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/shell/carried.hpp"
#include "internal/shell/parse.hpp"
#include "internal/shell/program_file.hpp"
#include "internal/shell/shell.hpp"

namespace ruvak::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Nesting limit for scripts inside scripts (sh -c "sh -c '...'").
constexpr int kMaxDepth = 8;
// Words of one carrier read as possible starts of the command it runs.
constexpr int kMaxCandidates = 16;

struct WrapperOptions {
  std::string_view flags;   // short options without a value
  std::string_view values;  // short options taking a value (attached or the next word)
  // Long options taking a value, and long options without one. An
  // abbreviation of one of them counts as that option.
  std::vector<std::string_view> long_values;
  std::vector<std::string_view> long_flags;
  // Options that change what the wrapper itself does (writes a file,
  // splits a string into a command, runs it in another directory): the
  // wrapper stays an invocation.
  std::string_view own_effect_short;
  std::vector<std::string_view> own_effect_long;
  int operands_before_command = 0;  // timeout DURATION
  bool numeric_short = false;       // nice -5
};

const WrapperOptions* wrapper_options(std::string_view name) {
  if (name == "xargs") return nullptr;  // read by Expander::xargs
  static const WrapperOptions kCommand{"pvV", "", {}, {}, "", {}, 0, false};
  static const WrapperOptions kExec{"cl", "a", {}, {}, "", {}, 0, false};
  static const WrapperOptions kNohup{"", "", {}, {"--help", "--version"}, "", {}, 0, false};
  static const WrapperOptions kTimeout{
      "v", "ks", {"--kill-after", "--signal"}, {"--preserve-status", "--foreground", "--verbose"}, "", {}, 1, false};
  static const WrapperOptions kTime{
      "apvq", "of", {"--output", "--format"}, {"--append", "--portability", "--verbose", "--quiet"}, "o", {"--output"},
      0,      false};
  static const WrapperOptions kNice{"", "n", {"--adjustment"}, {}, "", {}, 0, true};
  static const WrapperOptions kEnv{"i0v",
                                   "uCS",
                                   {"--unset", "--chdir", "--split-string"},
                                   // The signal options take a value only when it is attached (--default-signal=INT).
                                   {"--ignore-environment", "--null", "--debug", "--list-signal-handling",
                                    "--block-signal", "--default-signal", "--ignore-signal"},
                                   "SC",
                                   {"--split-string", "--chdir"},
                                   0,
                                   false};
  static const WrapperOptions kStdbuf{"", "ioe", {"--input", "--output", "--error"}, {}, "", {}, 0, false};
  static const WrapperOptions kIonice{"t", "cnp", {"--class", "--classdata", "--pid"}, {"--ignore"}, "p", {"--pid"},
                                      0,   false};
  static const WrapperOptions kSudo{
      "AbEeHiKknPSsV",
      "CDghpRrTtUu",
      {"--close-from", "--group", "--host", "--prompt", "--role", "--type", "--command-timeout", "--other-user",
       "--user", "--chdir", "--chroot"},
      {"--askpass", "--background", "--preserve-env", "--edit", "--set-home", "--login", "--remove-timestamp",
       "--reset-timestamp", "--non-interactive", "--preserve-groups", "--stdin", "--shell"},
      "AbEeHiKknPSsVCDghpRrTtUu",
      {},
      0,
      false};
  static const WrapperOptions kDoas{"Lns", "Cu", {}, {}, "LnsCu", {}, 0, false};
  static const WrapperOptions kSetsid{"cfw", "", {}, {"--ctty", "--fork", "--wait"}, "", {}, 0, false};
  if (name == "command") return &kCommand;
  if (name == "exec") return &kExec;
  if (name == "nohup") return &kNohup;
  if (name == "timeout") return &kTimeout;
  if (name == "time") return &kTime;
  if (name == "nice") return &kNice;
  if (name == "env") return &kEnv;
  if (name == "stdbuf") return &kStdbuf;
  if (name == "ionice") return &kIonice;
  if (name == "sudo") return &kSudo;
  if (name == "doas") return &kDoas;
  if (name == "setsid") return &kSetsid;
  return nullptr;
}

// How a carrier takes the command it runs.
enum class CarrierForm : unsigned char {
  Argv,    // the words after its options (and operands) are the command
  Joined,  // those words joined by blanks are a script the shell runs (watch)
  Shell,   // those words are a shell's arguments (su USER ARGS: sh ARGS)
};

// A program that runs its arguments, or a string, as a command: its options
// (as getopt reads them) and the words before the command.
struct Carrier {
  std::string_view name;
  std::string_view flags;                     // short options without a value
  std::string_view values;                    // short options with a value (attached or the next word)
  std::string_view attached;                  // short options whose optional value is only attached
  std::string_view script;                    // short options whose value is a shell command string
  std::vector<std::string_view> long_values;  // long options with a value
  std::vector<std::string_view> long_flags;   // long options without one (or with an attached one)
  std::vector<std::string_view> long_script;  // long options whose value is a shell command string
  int operands_before = 0;                    // words before the command (flock FILE, chroot DIR, taskset MASK)
  CarrierForm form = CarrierForm::Argv;
  std::string_view argv_flags;  // short options that make a Joined carrier run argv (watch -x)
  bool permutes = false;        // options may follow operands (su USER -c CMD)
};

// Every carrier the reading looks through. A word this reading does not
// understand (an option off the row, a value it cannot place) makes every
// later word a possible start of the command, each read as one: the checks
// that refuse meet whatever the carrier may run.
const std::vector<Carrier>& carriers() {
  static const auto* v = new std::vector<Carrier>{
      {.name = "flock",
       .flags = "sxeunoFhV",
       .values = "wE",
       .script = "c",
       .long_values = {"--timeout", "--conflict-exit-code"},
       .long_flags = {"--shared", "--exclusive", "--unlock", "--nonblock", "--nb", "--close", "--no-fork", "--verbose"},
       .long_script = {"--command"},
       .operands_before = 1},
      {.name = "chroot",
       .long_values = {"--userspec", "--groups"},
       .long_flags = {"--skip-chdir"},
       .operands_before = 1},
      {.name = "su",
       .flags = "lmpPfh",
       .values = "gGsw",
       .script = "c",
       .long_values = {"--group", "--supp-group", "--shell", "--whitelist-environment"},
       .long_flags = {"--login", "--preserve-environment", "--pty", "--fast"},
       .long_script = {"--command", "--session-command"},
       .operands_before = 1,
       .form = CarrierForm::Shell,
       .permutes = true},
      {.name = "runuser",
       .flags = "lmpPfh",
       .values = "gGswu",
       .script = "c",
       .long_values = {"--group", "--supp-group", "--shell", "--whitelist-environment", "--user"},
       .long_flags = {"--login", "--preserve-environment", "--pty", "--fast"},
       .long_script = {"--command", "--session-command"},
       .operands_before = 1,
       .form = CarrierForm::Shell,
       .argv_flags = "u",
       .permutes = true},
      {.name = "sg", .operands_before = 1, .form = CarrierForm::Joined},
      {.name = "watch",
       .flags = "bcegptwxrh",
       .values = "nq",
       .attached = "d",
       .long_values = {"--interval", "--equexit"},
       .long_flags = {"--beep", "--color", "--errexit", "--chgexit", "--precise", "--no-title", "--no-wrap",
                      "--no-linewrap", "--exec", "--differences", "--no-color", "--no-rerun"},
       .form = CarrierForm::Joined,
       .argv_flags = "x"},
      {.name = "nsenter",
       .flags = "aFZch",
       .values = "tSGe",
       .attached = "mutinpUCTrw",
       .long_values = {"--target", "--setuid", "--setgid", "--env"},
       .long_flags = {"--all", "--mount", "--uts", "--ipc", "--net", "--pid", "--user", "--cgroup", "--time", "--root",
                      "--wd", "--no-fork", "--preserve-credentials", "--follow-context", "--user-parent"}},
      {.name = "unshare",
       .flags = "fcrh",
       .values = "SGRw",
       .attached = "muinpUCT",
       .long_values = {"--setgroups", "--propagation", "--map-user", "--map-group", "--map-users", "--map-groups",
                       "--setuid", "--setgid", "--root", "--wd", "--kill-child", "--monotonic", "--boottime"},
       .long_flags = {"--mount", "--uts", "--ipc", "--net", "--pid", "--user", "--cgroup", "--time", "--fork",
                      "--map-root-user", "--map-current-user", "--map-auto", "--mount-proc", "--keep-caps"}},
      {.name = "taskset", .flags = "acph", .long_flags = {"--all-tasks", "--cpu-list", "--pid"}, .operands_before = 1},
      {.name = "chrt",
       .flags = "abdfiopmrvRe",
       .values = "TPD",
       .long_values = {"--sched-runtime", "--sched-period", "--sched-deadline"},
       .long_flags = {"--all-tasks", "--batch", "--deadline", "--fifo", "--idle", "--other", "--pid", "--rr",
                      "--reset-on-fork", "--verbose", "--max"},
       .operands_before = 1},
      {.name = "setarch",
       .flags = "vRFZLXBIST3h",
       .long_flags = {"--verbose", "--addr-no-randomize", "--fdpic-funcptrs", "--mmap-page-zero",
                      "--addr-compat-layout", "--read-implies-exec", "--32bit", "--short-inode", "--whole-seconds",
                      "--sticky-timeouts", "--3gb", "--4gb", "--uname-2.6"},
       .operands_before = 1,
       .permutes = true},
      {.name = "linux32", .flags = "vRFZLXBIST3h"},
      {.name = "linux64", .flags = "vRFZLXBIST3h"},
      // setarch answers to the architecture names it is linked as.
      {.name = "x86_64", .flags = "vRFZLXBIST3h"},
      {.name = "i386", .flags = "vRFZLXBIST3h"},
      {.name = "faketime", .flags = "fmh", .long_flags = {"--exclude-monotonic"}, .operands_before = 1},
      {.name = "fakeroot",
       .flags = "uh",
       .values = "lsib",
       .long_values = {"--lib", "--faked"},
       .long_flags = {"--unknown-is-real"}},
      // The same program, by the way it talks to its daemon.
      {.name = "fakeroot-tcp",
       .flags = "uh",
       .values = "lsib",
       .long_values = {"--lib", "--faked"},
       .long_flags = {"--unknown-is-real"}},
      {.name = "fakeroot-sysv",
       .flags = "uh",
       .values = "lsib",
       .long_values = {"--lib", "--faked"},
       .long_flags = {"--unknown-is-real"}},
      // logsave [-asv] LOGFILE COMMAND...
      {.name = "logsave", .flags = "asv", .operands_before = 1},
      {.name = "proxychains", .flags = "q", .values = "f"},
      {.name = "proxychains4", .flags = "q", .values = "f"},
      {.name = "torsocks",
       .flags = "diqh",
       .values = "aPup",
       .long_values = {"--address", "--port", "--user", "--pass"},
       .long_flags = {"--isolate", "--quiet"}},
      {.name = "unbuffer", .flags = "p"},
      {.name = "script",
       .flags = "aeEfqBhV",
       .values = "oIOTmt",
       .script = "c",
       .long_values = {"--output-limit", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format",
                       "--echo", "--timing"},
       .long_flags = {"--append", "--return", "--flush", "--force", "--quiet"},
       .long_script = {"--command"},
       .operands_before = -1},  // its operand is a file; the command only by -c
      {.name = "strace",
       .flags = "cCdDffFhiqrtTvVxXyzZ",
       .values = "abeEIoOpPsSuU",
       .long_values = {"--output", "--trace", "--signal", "--status", "--user", "--attach", "--string-limit"},
       .long_flags = {"--follow-forks", "--output-separately", "--summary-only", "--summary"}},
      {.name = "ltrace", .flags = "bcCfhiLrStTV", .values = "aAeEFlnopsuwx", .long_values = {"--output"}},
      {.name = "valgrind", .flags = "qv", .long_values = {}, .long_flags = {"--quiet", "--verbose"}},
      {.name = "xvfb-run",
       .flags = "ah",
       .values = "nsfepw",
       .long_values = {"--server-num", "--server-args", "--auth-file", "--error-file", "--xauth-protocol", "--wait"},
       .long_flags = {"--auto-servernum", "--help"}},
      {.name = "dbus-run-session", .long_values = {"--config-file", "--dbus-daemon"}},
      {.name = "ssh-agent", .flags = "cDdks", .values = "aEPt"},
      {.name = "sshpass", .flags = "eh", .values = "fdpP"},
      {.name = "pkexec", .long_values = {"--user"}, .long_flags = {"--disable-internal-agent", "--keep-cwd"}},
      // ccache and distcc run the compiler their first operand names.
      {.name = "ccache"},
      {.name = "distcc"},
      {.name = "catchsegv"},
      {.name = "eatmydata"},
      {.name = "nocache", .values = "n"},
      {.name = "chronic", .flags = "ev"},
      {.name = "ifne", .flags = "n"},
      // entr -s takes its command as a string: not read here, so the
      // reading of every word meets it.
      {.name = "entr", .flags = "acdnprz"},
      {.name = "cpulimit",
       .flags = "kvzrim",
       .values = "lpe",
       .long_values = {"--limit", "--pid", "--exe", "--cpu"},
       .long_flags = {"--kill", "--verbose", "--lazy", "--include-children", "--monitor-forks"}},
      {.name = "trickle", .flags = "hvsV", .values = "udwtlnL"},
      {.name = "prlimit",
       .values = "p",
       .long_values = {"--pid", "--output"},
       .long_flags = {"--noheadings", "--raw", "--verbose", "--as", "--core", "--cpu", "--data", "--fsize", "--locks",
                      "--memlock", "--msgqueue", "--nice", "--nofile", "--nproc", "--rss", "--rtprio", "--rttime",
                      "--sigpending", "--stack"}},
      {.name = "setpriv",
       .flags = "dh",
       .long_values = {"--reuid", "--regid", "--ruid", "--rgid", "--euid", "--egid", "--groups", "--inh-caps",
                       "--ambient-caps", "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label",
                       "--apparmor-profile", "--reset-env"},
       .long_flags = {"--dump", "--nnp", "--no-new-privs", "--keep-groups", "--clear-groups", "--init-groups",
                      "--init-groups", "--reset-env"}},
      {.name = "systemd-run",
       .flags = "qGPSth",
       .values = "pEM",
       .long_values = {"--unit", "--property", "--description", "--slice", "--uid", "--gid", "--nice",
                       "--working-directory", "--setenv", "--machine", "--host", "--service-type"},
       .long_flags = {"--user", "--system", "--scope", "--quiet", "--wait", "--pipe", "--pty", "--collect",
                      "--same-dir", "--shell", "--no-block", "--no-ask-password"}},
      {.name = "firejail", .flags = ""},
      {.name = "bwrap", .flags = ""},
      {.name = "numactl", .flags = "alsH", .values = "iNmCPp"},
  };
  return *v;
}

const Carrier* carrier_of(std::string_view name) {
  for (const auto& c : carriers())
    if (c.name == name) return &c;
  return nullptr;
}

// The long option `arg` ("--out=x") names, exact or abbreviated, from `list`.
bool long_in(std::string_view arg, const std::vector<std::string_view>& list) {
  std::string_view name = arg.substr(0, arg.find('='));
  if (name.size() <= 2) return false;
  for (auto o : list)
    if (starts_with(o, name)) return true;
  return false;
}

// True when an option's value word may split into several words when
// running (an unquoted expansion): the command after it is then unknown.
bool value_may_split(const Word& w) {
  if (w.literal()) return false;
  const std::string& r = w.raw;
  return !(r.size() >= 2 && r.front() == '"' && r.back() == '"' && r.find('"', 1) == r.size() - 1);
}

XargsOptions read_xargs_options(const std::vector<Word>& words, size_t from) {
  static constexpr std::string_view kFlags = "0prtxo";
  static constexpr std::string_view kValues = "adEIPLnsS";
  static constexpr std::string_view kOptional = "eil";  // value only when attached
  // --max-lines, --eof and --replace take a value only when it is attached.
  static const std::vector<std::string_view> kLongValues = {"--arg-file",  "--delimiter", "--max-args",
                                                            "--max-procs", "--max-chars", "--process-slot-var"};
  XargsOptions o;
  size_t i = from + 1;
  for (; i < words.size(); i++) {
    const Word& w = words[i];
    // How many run at once, printed by a count printer (-P$(nproc)).
    if (!w.literal() && w.raw.starts_with("-P") && count_printer_word(std::string_view(w.raw).substr(2))) continue;
    if (!w.literal() && w.raw.starts_with("--max-procs=") &&
        count_printer_word(std::string_view(w.raw).substr(std::string_view("--max-procs=").size())))
      continue;
    if (!w.literal()) {
      o.unread = true;
      break;
    }
    const std::string& a = w.value;
    if (a == "--") {
      i++;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (starts_with(a, "--")) {
      const size_t eq = a.find('=');
      auto value = [&]() -> std::string {
        if (eq != std::string::npos) return a.substr(eq + 1);
        return i + 1 < words.size() ? words[i + 1].value : "";
      };
      // An abbreviation that may stand for one of several is taken as each
      // of them, but --null only when it can be no other.
      if (long_in(a, {"--replace"})) o.replace.push_back(eq == std::string::npos ? "{}" : a.substr(eq + 1));
      if (long_in(a, {"--arg-file"})) {
        o.arg_file = true;
        if (eq == std::string::npos && (i + 1 >= words.size() || !words[i + 1].literal()))
          o.arg_file_unknown = true;
        else
          o.arg_files.push_back(value());
      }
      if (long_in(a, {"--max-lines"})) o.lines = true;
      if (long_in(a, {"--delimiter"})) {
        o.delimited = true;
        o.delimiter = value();
      }
      if (a.size() > 3 && starts_with("--null", a.substr(0, eq))) o.null = true;
      if (long_in(a, kLongValues) && eq == std::string::npos) {
        if (i + 1 < words.size() && value_may_split(words[i + 1])) {
          o.unread = true;
          break;
        }
        i++;
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      const char c = a[j];
      const std::string attached = a.substr(j + 1);
      const std::string next = i + 1 < words.size() ? words[i + 1].value : "";
      if (c == '0') o.null = true;
      if (c == 'a') {
        o.arg_file = true;
        if (attached.empty() && (i + 1 >= words.size() || !words[i + 1].literal()))
          o.arg_file_unknown = true;
        else
          o.arg_files.push_back(attached.empty() ? next : attached);
      }
      if (c == 'L' || c == 'l') o.lines = true;
      if (c == 'd') {
        o.delimited = true;
        o.delimiter = attached.empty() ? next : attached;
      }
      if (c == 'I') o.replace.push_back(attached.empty() ? next : attached);
      if (c == 'i') o.replace.push_back(attached.empty() ? "{}" : attached);
      if (kValues.find(c) != std::string_view::npos) {
        if (j + 1 == a.size() && i + 1 < words.size() && value_may_split(words[i + 1])) o.unread = true;
        if (j + 1 == a.size()) i++;
        break;
      }
      if (kOptional.find(c) != std::string_view::npos) break;
      if (kFlags.find(c) == std::string_view::npos) break;
    }
  }
  o.command = i;
  return o;
}

std::string render(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
                   const std::vector<Redirect>& redirects) {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += ' ';
    out.append(s);
  };
  for (const auto& a : assignments) add(a.raw);
  for (size_t i = from; i < words.size(); i++) add(words[i].raw);
  for (const auto& r : redirects) add(r.raw);
  return out;
}

// Names a function cannot take from the shell: special built-ins, which the
// shell finds before any function.
bool special_builtin(std::string_view name) {
  static const std::unordered_set<std::string_view> kSpecial = {"break", ":",     ".",      "continue", "eval",
                                                                "exec",  "exit",  "export", "readonly", "return",
                                                                "set",   "shift", "times",  "trap",     "unset"};
  return kSpecial.count(name) > 0;
}

// True when the command at `k` calls a function that the script certainly
// defined before it. Wrappers (command, exec, xargs, ...) run programs, never
// functions, so only a command's own name counts.
bool calls_defined_function(const Script& s, size_t k) {
  const SimpleCommand& c = s.commands[k];
  if (c.words.empty() || !c.words[0].literal()) return false;
  const std::string& name = c.words[0].value;
  if (name.find('/') != std::string::npos || special_builtin(name)) return false;
  for (const auto& d : s.definitions)
    if (d.certain && d.name == name && d.defined_at <= k) return true;
  return false;
}

// True when some word of the script holds "unset": a function may be
// removed again (unset -f), so no call is taken as the function's.
bool mentions_unset(const Script& s) {
  for (const auto& c : s.commands) {
    for (const auto& w : c.words)
      if (w.raw.find("unset") != std::string::npos) return true;
    for (const auto& a : c.assignments)
      if (a.raw.find("unset") != std::string::npos) return true;
  }
  return false;
}

// True when a command of the script may change a program file a shell of
// it reads, before or beside it: a redirection that writes, a program
// known only when running, cd (which moves where a relative name is found),
// a second shell (or interpreter, or program run by its path), or any program but a wrapper, a carrier of applets or
// one known never to run or write what it names.
bool may_change_program_files(const Script& s) {
  int shells = 0;
  for (const auto& c : s.commands) {
    for (const auto& r : c.redirects) {
      if (r.op[0] == '<' && r.op != "<>") continue;
      if ((r.op == ">&" || r.op == "<&") && r.target.literal() &&
          r.target.value.find_first_not_of("0123456789-") == std::string::npos)
        continue;
      if (r.target.literal() && r.target.value == "/dev/null") continue;
      return true;
    }
    if (c.words.empty()) continue;
    if (!c.words[0].literal()) return true;
    const std::string name = command_base(c.words[0].value);
    if (name == "cd" || name == "pushd" || name == "popd") return true;
    // Interpreters and programs run by their path read a program file too.
    if (is_shell(name) || is_interpreter(name) || c.words[0].value.find('/') != std::string::npos) {
      shells++;
      continue;
    }
    if (applet_carrier(name)) continue;
    if (name != "xargs" && std::find(wrapper_names().begin(), wrapper_names().end(), name) != wrapper_names().end())
      continue;
    if (!runs_no_argument(name) || name == "touch" || name == "mkdir") return true;
  }
  // One shell's program may write the file of another's.
  return shells > 1;
}

class Expander {
 private:
  int unsure_budget_ = 256;  // words read as possible starts of a carried command
  InvocationOptions opts_;
  // The options of the xargs whose command is being read.
  std::optional<XargsOptions> xargs_;
  // A program of the script being read, or of one that runs it, may change
  // the program files a shell reads.
  bool files_may_change_ = false;
  // Aliases the line defines (alias NAME=VALUE, BASH_ALIASES[NAME]=VALUE):
  // a later command named NAME runs VALUE in its place wherever the shell
  // expands aliases (sh, dash, bash -i, expand_aliases, which a text may
  // turn on itself), so every shell is taken to. The names being expanded
  // are not expanded again, as in the shell.
  std::map<std::string, std::string, std::less<>> aliases_;
  std::vector<std::string> expanding_;

 public:
  explicit Expander(InvocationOptions opts) : opts_(std::move(opts)) {}

  std::vector<Invocation> out;
  // The script, or one it runs (eval, sh -c), is read differently by the
  // shells.
  bool uncertain = false;
  std::string uncertain_why;

  void script(const Script& s, int depth) {
    if (s.uncertain && !uncertain) {
      uncertain = true;
      uncertain_why = s.uncertain_why;
    }
    const bool outer_files_may_change = files_may_change_;
    files_may_change_ = files_may_change_ || may_change_program_files(s);
    const bool may_unset = mentions_unset(s);
    for (size_t k = 0; k < s.commands.size(); k++) {
      const SimpleCommand& c = s.commands[k];
      // An alias is expanded before any function is looked for.
      const bool aliased = !c.words.empty() && c.words[0].literal() && aliases_.count(c.words[0].value) > 0;
      if (!aliased && !may_unset && calls_defined_function(s, k)) {
        add(c.assignments, c.words, 0, c.redirects, false, false);
        out.back().function_call = true;
        continue;
      }
      command(c.assignments, c.words, 0, c.redirects, false, depth);
    }
    if (!s.ok) {
      // The rest of the line cannot be read: something unknown may run.
      Invocation inv;
      inv.unresolved = true;
      inv.text = "<syntax error: " + s.error + ">";
      out.push_back(std::move(inv));
    }
    files_may_change_ = outer_files_may_change;
  }

 private:
  void add(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
           const std::vector<Redirect>& redirects, bool unresolved, bool more_args) {
    Invocation inv;
    inv.assignments = assignments;
    inv.words.assign(words.begin() + static_cast<long>(from), words.end());
    inv.redirects = redirects;
    inv.unresolved = unresolved || (!inv.words.empty() && !inv.words[0].literal());
    inv.more_args = more_args;
    if (more_args) inv.xargs = xargs_;
    inv.text = render(assignments, words, from, redirects);
    out.push_back(std::move(inv));
    if (!opts_.carried) return;
    // Both read from this invocation, before what it carries is added.
    const auto unshown = unshown_code(out.back(), set_before_);
    remember_assignments(out.back());
    for (const auto& line : carried_lines(out.back())) {
      if (line.known) {
        nested(line.text, depth_);
      } else {
        unread(line.text, line.capped);
      }
    }
    for (const auto& text : unshown) unread(text, false);
  }

  // The depth of the script being read, for what add() reads.
  int depth_ = 0;

  // Assignments that stay for the programs run after them on the line
  // (NAME=VALUE alone, export NAME=VALUE, declare -x ...): a later program
  // reads them as if set on its own words.
  std::vector<Word> set_before_;
  void remember_assignments(const Invocation& inv) {
    if (inv.words.empty()) {
      set_before_.insert(set_before_.end(), inv.assignments.begin(), inv.assignments.end());
      return;
    }
    if (!inv.words[0].literal()) return;
    const std::string base = command_base(inv.words[0].value);
    if (base != "export" && base != "declare" && base != "typeset" && base != "readonly" && base != "local") return;
    for (size_t i = 1; i < inv.words.size(); i++)
      if (inv.words[i].value.find('=') != std::string::npos) set_before_.push_back(inv.words[i]);
  }

  // What a carrier holds that cannot be read before running: a program
  // unknown until then; `capped` when `text` is what it may run, unread.
  void unread(std::string_view text, bool capped) {
    if (!opts_.carried) return;
    Invocation inv;
    inv.unresolved = true;
    inv.capped = capped;
    inv.text = std::string(text);
    out.push_back(std::move(inv));
  }

  void nested(std::string_view text, int depth) {
    if (depth >= kMaxDepth) {
      // Nested too deep to read: what the text runs is unknown, and unread.
      Invocation inv;
      inv.unresolved = true;
      inv.capped = true;
      inv.text = std::string(text);
      out.push_back(std::move(inv));
      return;
    }
    const int outer = depth_;
    depth_ = depth + 1;
    script(parse(text), depth + 1);
    depth_ = outer;
  }

  // An alias defined by an assignment to BASH_ALIASES: NAME and VALUE
  // when both are written out, else what it defines is known only when
  // running. A builtin that sets the array another way (declare -A,
  // printf -v, read -a) is unknown too; its expansions ($BASH_ALIASES) only
  // read it.
  void alias_array(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from, int depth) {
    static constexpr std::string_view kArray = "BASH_ALIASES";
    auto names_array = [](std::string_view s) {
      return starts_with(s, kArray) && (s.size() == kArray.size() || s[kArray.size()] == '[' ||
                                        s[kArray.size()] == '=' || s[kArray.size()] == '+');
    };
    for (const auto& a : assignments) {
      if (!names_array(a.value) && !names_array(a.raw)) continue;
      const size_t close = a.value.find("]=");
      if (!a.literal() || a.value.size() <= kArray.size() || a.value[kArray.size()] != '[' ||
          close == std::string::npos) {
        unread(a.raw, false);
        continue;
      }
      const std::string name = a.value.substr(kArray.size() + 1, close - kArray.size() - 1);
      const std::string value = a.value.substr(close + 2);
      aliases_[name] = value;
      nested(value, depth);
    }
    const auto& setters = variable_setters();
    if (from >= words.size() || !words[from].literal() ||
        std::find(setters.begin(), setters.end(), command_base(words[from].value)) == setters.end())
      return;
    for (size_t i = from + 1; i < words.size(); i++) {
      for (size_t at = words[i].raw.find(kArray); at != std::string::npos; at = words[i].raw.find(kArray, at + 1)) {
        if (at > 0 && (words[i].raw[at - 1] == '$' || words[i].raw[at - 1] == '{')) continue;
        return unread(render({}, words, from, {}), false);
      }
    }
  }

  // A command named by an alias the line defined: what the alias runs, with
  // the command's words after it, read in its place. The command is read as
  // written too (a shell that expands no alias runs it so).
  void expand_alias(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
                    const std::vector<Redirect>& redirects, int depth) {
    const std::string& name = words[from].value;
    auto it = aliases_.find(name);
    if (it == aliases_.end() || std::find(expanding_.begin(), expanding_.end(), name) != expanding_.end()) return;
    std::string text;
    for (const auto& a : assignments) text += a.raw + " ";
    text += it->second;
    for (size_t i = from + 1; i < words.size(); i++) text += " " + words[i].raw;
    for (const auto& r : redirects) text += " " + r.raw;
    expanding_.push_back(name);
    nested(text, depth);
    expanding_.pop_back();
  }

  // One program run from words[from...].
  void command(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
               const std::vector<Redirect>& redirects, bool more_args, int depth) {
    alias_array(assignments, words, from, depth);
    if (from >= words.size()) {
      // Assignments and redirections only: no program runs. The record
      // keeps them for the judges (a redirection still creates a file).
      add(assignments, words, from, redirects, false, more_args);
      return;
    }
    const Word& name = words[from];
    if (!name.literal()) {
      add(assignments, words, from, redirects, true, more_args);
      return;
    }
    expand_alias(assignments, words, from, redirects, depth);
    std::string base = command_base(name.value);
    // builtin NAME ARGS runs the shell's builtin NAME: read as NAME.
    if (name.value == "builtin" && from + 1 < words.size()) {
      if (!words[from + 1].literal()) return add(assignments, words, from, redirects, true, more_args);
      return command(assignments, words, from + 1, redirects, more_args, depth);
    }
    // A file read as code: what it runs is known only then.
    if (name.value == "." || name.value == "source") return add(assignments, words, from, redirects, true, more_args);
    // Scripts run by the shell itself.
    if (name.value == "eval") {
      std::string text;
      for (size_t i = from + 1; i < words.size(); i++) {
        if (!words[i].literal()) return add(assignments, words, from, redirects, true, more_args);
        if (!text.empty()) text += ' ';
        text += words[i].value;
      }
      add(assignments, words, from, redirects, false, more_args);
      nested(text, depth);
      return;
    }
    if (name.value == "alias") {
      add(assignments, words, from, redirects, false, more_args);
      for (size_t i = from + 1; i < words.size(); i++) {
        size_t eq = words[i].value.find('=');
        if (!words[i].literal()) return add({}, words, i, {}, true, false);
        if (eq == std::string::npos) continue;
        aliases_[words[i].value.substr(0, eq)] = words[i].value.substr(eq + 1);
        nested(words[i].value.substr(eq + 1), depth);
      }
      return;
    }
    if (applet_carrier(base)) {
      // busybox APPLET ...: the carrier is judged as itself (it is no
      // read-only program) and runs the applet as that program.
      add(assignments, words, from, redirects, false, more_args);
      if (from + 1 >= words.size()) return;
      if (!words[from + 1].literal()) return add(assignments, words, from + 1, redirects, true, more_args);
      if (starts_with(words[from + 1].value, "-")) return;  // --list, --install ...
      return command(assignments, words, from + 1, redirects, more_args, depth);
    }
    if (is_shell(base)) {
      if (shell_dash_c(assignments, words, from, redirects, more_args, depth)) return;
      add(assignments, words, from, redirects, false, more_args);
      if (opts_.carried) shell_input(depth);
      return;
    }
    if (base == "xargs") return xargs(assignments, words, from, redirects, depth);
    if (base == "cmake" && cmake_tool_runs_command(words, from))
      return cmake_tool(assignments, words, from, redirects, more_args, depth);
    if (const Carrier* c = carrier_of(base)) return carried(*c, assignments, words, from, redirects, more_args, depth);
    const WrapperOptions* opts = wrapper_options(base);
    if (!opts) {
      add(assignments, words, from, redirects, false, more_args);
      if (opts_.carried) carries(base, words, from, redirects, depth);
      if (opts_.carried && name.value.find('/') != std::string::npos) program_by_path(name.value, depth);
      return;
    }
    // exec -l, or exec -a -NAME: the program starts as a login shell, which
    // runs the start files of a home directory moved on the line.
    if (opts_.carried && base == "exec" && exec_login(words, from) && home_moved(assignments))
      unread(render(assignments, words, from, redirects), false);
    wrapper(*opts, base, assignments, words, from, redirects, more_args, depth);
  }

  // cmake -E chdir DIR CMD..., -E env [--unset=NAME] [NAME=VALUE] [--] CMD...,
  // -E time CMD...: cmake's tools that run a command of their own.
  static bool cmake_tool_runs_command(const std::vector<Word>& words, size_t from) {
    if (from + 2 >= words.size() || !words[from + 1].literal() || words[from + 1].value != "-E") return false;
    const Word& tool = words[from + 2];
    return !tool.literal() || tool.value == "chdir" || tool.value == "env" || tool.value == "time";
  }

  void cmake_tool(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
                  const std::vector<Redirect>& redirects, bool more_args, int depth) {
    const Word& tool = words[from + 2];
    // cmake itself stays a command of the line (chdir moves what it runs).
    add(assignments, words, from, redirects, !tool.literal(), more_args);
    size_t i = from + 3;
    // A tool known only when running may run the words after it.
    if (!tool.literal()) {
      if (i < words.size()) command({}, words, i, redirects, more_args, depth);
      return;
    }
    std::vector<Word> env;
    if (tool.value == "chdir") {
      if (i >= words.size()) return;
      if (!words[i].literal()) return add({}, words, i, {}, true, false);
      i++;
    } else if (tool.value == "env") {
      for (; i < words.size(); i++) {
        const Word& w = words[i];
        if (!w.literal()) return add({}, words, i, {}, true, false);
        if (w.value == "--") {
          i++;
          break;
        }
        if (starts_with(w.value, "--unset=") || w.value == "--modify") continue;
        if (starts_with(w.value, "-")) return add({}, words, i, {}, true, false);  // an option not read here
        if (w.value.find('=') == std::string::npos || w.value[0] == '=') break;
        env.push_back(w);
      }
    }
    if (i >= words.size()) return;
    command(env, words, i, redirects, more_args, depth);
  }

  static bool exec_login(const std::vector<Word>& words, size_t from) {
    for (size_t i = from + 1; i < words.size(); i++) {
      const Word& w = words[i];
      if (!w.literal()) return true;
      if (w.value == "--" || w.value.size() < 2 || w.value[0] != '-') return false;
      if (w.value.find('l', 1) != std::string::npos) return true;
      const size_t a = w.value.find('a', 1);
      if (a == std::string::npos) continue;
      // -a NAME, -aNAME, -la NAME: a name led by "-" (or untold) is a login.
      if (a + 1 < w.value.size()) return w.value[a + 1] == '-';
      if (i + 1 >= words.size()) return false;
      const Word& name = words[++i];
      if (!name.literal() || starts_with(name.value, "-")) return true;
    }
    return false;
  }

  bool home_moved(const std::vector<Word>& assignments) const {
    for (const auto* list : {&assignments, &set_before_})
      for (const auto& a : *list)
        if (starts_with(a.value, "HOME=") || starts_with(a.value, "HOME+=")) return true;
    return false;
  }

  // A shell's program from a file it names or from its input (the shell
  // just added): read as a script when the reading is given the directory
  // and nothing on the line may change the file; else unknown.
  void shell_input(int depth) {
    const Invocation sh = out.back();
    const ShellProgram p = shell_program(sh);
    std::optional<std::string> file;
    switch (p.source) {
      case ShellProgram::Nothing:
      case ShellProgram::Command: return;
      case ShellProgram::Untold: return unread(sh.text, false);
      case ShellProgram::File: file = sh.words[p.file_word].value; break;
      case ShellProgram::Input: {
        // The last redirection of the input is what the shell reads; with
        // none it reads what a pipe or the terminal gives it, known only
        // when running.
        bool given = false;
        for (const auto& r : sh.redirects) {
          if (r.fd > 0 || r.op.empty() || r.op[0] != '<') continue;
          given = true;
          if (r.op == "<<" || r.op == "<<-") {
            nested(r.body, depth);
            file.reset();
          } else if (r.op == "<<<" && r.target.literal()) {
            nested(r.target.value, depth);
            file.reset();
          } else if (r.op == "<" && r.target.literal()) {
            file = r.target.value;
          } else {
            return unread(sh.text, false);
          }
        }
        if (!given) return unread(sh.text, false);
        if (!file) return;
        break;
      }
    }
    if (auto text = program_file(*file)) return nested(*text, depth);
    unread(sh.text, false);
  }

  // The text of a program file named on the line, when the reading can be
  // certain that it is what will run.
  std::optional<std::string> program_file(const std::string& name) {
    if (files_may_change_ || name.empty()) return std::nullopt;
    std::string p;
    if (name[0] == '/') {
      p = path::clean(name);
    } else {
      if (opts_.dir.empty() || opts_.dir[0] != '/') return std::nullopt;
      p = path::clean(opts_.dir + "/" + name);
    }
    // Descriptors and process files name what the running shell holds.
    if (starts_with(p, "/dev/") || starts_with(p, "/proc/")) return std::nullopt;
    bool truncated = false;
    auto text = fs::read_file_limited(p, 1 << 20, &truncated);
    if (!text.ok() || truncated) return std::nullopt;
    return *text;
  }

  // A program run by its path: a file the shell runs (a script with a
  // shell's "#!" line, or text without one) is read as a script, one an
  // interpreter runs as its program text; a binary, a file that cannot be
  // read with certainty or an interpreter not known is a program known only
  // when running. The system's own program directories hold the programs
  // their names say.
  void program_by_path(const std::string& path, int depth) {
    if (in_system_program_directory(path)) return;
    const std::string at = out.back().text;
    auto text = program_file(path);
    if (!text) return unread(at, false);
    ProgramFile file = program_file_kind(std::move(*text));
    if (file.kind == ProgramFile::ShellText) return nested(file.text, depth);
    // Options on the "#!" line may make the interpreter load other code.
    if (file.kind == ProgramFile::Interpreted && file.runner.size() == 1) return program_text(file.text, depth);
    unread(at, false);
  }

  // An interpreter's program that is not on the line: the file named as its
  // first operand (or by awk -f / gawk -E), or its input from a file; read
  // like a program text. Input from elsewhere, a module (-m, -M, -r) or a
  // file that cannot be read: a program known only when running.
  void interpreter_program(const std::string& base, const std::vector<Word>& words, size_t from,
                           const std::vector<Redirect>& redirects, int depth) {
    const bool awk = base.find("awk") != std::string::npos;
    const std::string at = out.back().text;
    std::vector<std::string> files;
    bool inline_text = false, info = false;
    size_t i = from + 1;
    for (; i < words.size(); i++) {
      const Word& w = words[i];
      if (!w.literal()) return unread(at, false);
      const std::string& a = w.value;
      if (a == "--") {
        i++;
        break;
      }
      if (a == "-" || a.size() < 2 || a[0] != '-') break;
      if (a == "--version" || a == "-V" || a == "--help" || a == "-h" || a == "-v" || a == "-version") info = true;
      if (awk) {
        if (a == "-f" || a == "--file" || a == "-E" || a == "--exec" || a == "-i" || a == "--include") {
          if (i + 1 >= words.size() || !words[i + 1].literal()) return unread(at, false);
          files.push_back(words[++i].value);
        } else if (a == "-v" || a == "-F" || a == "--assign" || a == "--field-separator") {
          i++;
          info = false;
        } else if (starts_with(a, "-l") || starts_with(a, "--load")) {
          return unread(at, false);
        }
        continue;
      }
      const char o = a[1];
      if (a == "-r" || a == "--require" || a == "--import" || a == "--loader" || a == "-m" ||
          starts_with(a, "--require=") || starts_with(a, "--import=") || starts_with(a, "--loader=") ||
          (o == 'M' && base.find("perl") != std::string::npos) || starts_with(a, "-m") ||
          (o == 'r' && base.find("ruby") != std::string::npos) || a == "-i")
        return unread(at, false);
      if (a == "-c" || a == "-e" || a == "-E" || a == "--eval" || a == "-p" || a == "--print" || starts_with(a, "-e") ||
          (a.find('e') != std::string::npos && a.find('-', 1) == std::string::npos &&
           base.find("perl") != std::string::npos))
        inline_text = true;
      if (a == "-W" || a == "-X" || a == "-I" || a == "-Q") i++;
    }
    if (inline_text) return;
    if (awk && files.empty()) return;  // the first operand is the program, read by program_texts
    if (!awk && i < words.size() && words[i].value != "-") {
      if (!words[i].literal()) return unread(at, false);
      files.push_back(words[i].value);
    }
    if (files.empty()) {
      if (info) return;
      for (const auto& r : redirects) {
        if (r.fd > 0 || r.op.empty() || r.op[0] != '<') continue;
        if (r.op == "<<" || r.op == "<<-") return;  // read by program_texts
        if (!r.target.literal()) return unread(at, false);
        files.push_back(r.target.value);
      }
    }
    if (files.empty()) return unread(at, false);  // its input, from elsewhere
    for (const auto& f : files) {
      auto text = program_file(f);
      if (!text) return unread(at, false);
      program_text(*text, depth);
    }
  }

  // One program text read as the ones given on the line are.
  void program_text(const std::string& text, int depth) {
    Word w;
    w.raw = w.value = text;
    program_texts({Word{}, w}, 0, {}, depth);
  }

  // The commands a program carries besides its own work (command_carriers).
  void carries(const std::string& base, const std::vector<Word>& words, size_t from,
               const std::vector<Redirect>& redirects, int depth) {
    if (base == "find") find_commands(words, from, depth);
    if (is_interpreter(base)) {
      program_texts(words, from, redirects, depth);
      interpreter_program(base, words, from, redirects, depth);
    }
    for (const auto& c : command_carriers()) {
      if (c.program != base) continue;
      if (c.how == CarriedBy::ScriptDirectory) unread(render({}, words, from, {}), false);
      if (c.how == CarriedBy::Arguments) argument_command(c.name, words, from, depth);
    }
  }

  // PROGRAM ... WORDS [OPTIONS] CMD ARGS... (git bisect run CMD ARGS): the
  // words after those of `lead` and its options run as a command; one word
  // alone is a shell line (git submodule foreach 'LINE'). A word in their
  // place that is known only when running may be one of them.
  void argument_command(std::string_view lead, const std::vector<Word>& words, size_t from, int depth) {
    std::vector<std::string> parts;
    for (const auto& p : shell::words(lead)) parts.push_back(p);
    if (parts.empty()) return;
    for (size_t i = from + 1; i < words.size(); i++) {
      if (!words[i].literal() || words[i].value != parts[0]) continue;
      size_t k = 1;
      for (; k < parts.size() && i + k < words.size(); k++) {
        if (!words[i + k].literal()) return unread(render({}, words, from, {}), false);
        if (words[i + k].value != parts[k]) break;
      }
      if (k < parts.size()) continue;
      size_t at = i + k;
      while (at < words.size() && words[at].literal() && starts_with(words[at].value, "-")) at++;
      if (at + 1 == words.size() && words[at].literal()) return nested(words[at].value, depth);
      if (at < words.size()) command({}, words, at, {}, false, depth);
      return;
    }
  }

  // True when find's words before words[at] test "-type f" with nothing
  // that could let a name of another kind through.
  static bool files_only_before(const std::vector<Word>& words, size_t from, size_t at) {
    static constexpr std::string_view kOpen[] = {"-o", "-or", "!",       "-not",  ",",        "(",   ")",
                                                 "-L", "-H",  "-follow", "-exec", "-execdir", "-ok", "-okdir"};
    bool files = false;
    for (size_t i = from + 1; i < at; i++) {
      if (!words[i].literal()) return false;
      for (auto o : kOpen)
        if (words[i].value == o) return false;
      if (words[i].value == "-type" && i + 1 < at && words[i + 1].literal() && words[i + 1].value == "f") files = true;
    }
    return files;
  }

  // find ... -exec CMD ARGS ; (or {} +): CMD runs for each file.
  void find_commands(const std::vector<Word>& words, size_t from, int depth) {
    for (size_t i = from + 1; i < words.size(); i++) {
      const std::string& a = words[i].value;
      if (!words[i].literal() || (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir")) continue;
      std::vector<Word> cmd;
      size_t k = i + 1;
      for (; k < words.size(); k++) {
        if (words[k].literal() && words[k].value == ";") break;
        if (words[k].literal() && words[k].value == "+" && !cmd.empty() && cmd.back().value == "{}") break;
        cmd.push_back(words[k]);
      }
      // The file found is the program: known only when running.
      if (!cmd.empty() && cmd[0].value.find("{}") != std::string::npos) {
        unread(render({}, cmd, 0, {}), false);
      } else if (!cmd.empty()) {
        const size_t first = out.size();
        command({}, cmd, 0, {}, false, depth);
        if (first < out.size() && files_only_before(words, from, i)) out[first].found_files_only = true;
      }
      i = k;
    }
  }

  // An interpreter's program texts (every word, every here-document): each
  // command a string of a text that starts processes holds, read as a
  // program with its arguments; a command built when running is unknown.
  void program_texts(const std::vector<Word>& words, size_t from, const std::vector<Redirect>& redirects, int depth) {
    std::vector<std::string_view> texts;
    for (size_t i = from + 1; i < words.size(); i++)
      if (words[i].literal()) texts.push_back(words[i].value);
    for (const auto& r : redirects)
      if (r.op == "<<" || r.op == "<<-") texts.push_back(r.body);
    for (auto text : texts) {
      if (program_text_loads_code(text)) unread(text, false);
      if (!program_text_starts_process(text)) continue;
      // A command built when running, or quoted by the language's own
      // operators (perl's qx(...), ruby's %x(...)), which the reading of
      // strings does not see.
      static const RE2 quoted_command(R"((^|[^A-Za-z0-9_])(qx|%x)\s*[^A-Za-z0-9_\s])");
      if (program_text_builds_command(text) || RE2::PartialMatch(text, quoted_command)) unread(text, true);
      for (const auto& cmd : program_text_commands(text)) {
        // Each run of strings after code starts a command (exec "rm", "x";
        // require("child_process").execSync("rm x")); the code after it
        // up to the next string is arguments known only when running.
        for (size_t first = 0; first < cmd.size(); first++) {
          if (cmd[first].code || (first > 0 && !cmd[first - 1].code)) continue;
          std::vector<Word> argv;
          for (size_t k = first; k < cmd.size(); k++) {
            if (k > first && !cmd[k].code && cmd[k - 1].code) break;
            Word w;
            w.raw = w.value = cmd[k].text;
            w.expands = cmd[k].code || cmd[k].text.find_first_of("$@#%`") != std::string::npos;
            argv.push_back(std::move(w));
          }
          if (depth + 1 >= kMaxDepth) {
            unread(render({}, argv, 0, {}), true);
            continue;
          }
          command({}, argv, 0, {}, false, depth + 1);
        }
      }
    }
  }

  // sh -c SCRIPT [NAME ARGS...]: the script is parsed. False when the
  // shell reads no -c script.
  bool shell_dash_c(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
                    const std::vector<Redirect>& redirects, bool more_args, int depth) {
    size_t i = from + 1;
    bool dash_c = false;
    for (; i < words.size(); i++) {
      const Word& w = words[i];
      if (!w.literal()) {
        add(assignments, words, from, redirects, true, more_args);
        return true;
      }
      if (w.value == "--") {
        i++;
        break;
      }
      if (w.value.size() < 2 || (w.value[0] != '-' && w.value[0] != '+')) break;
      if (w.value[0] == '-' && w.value.find('c') != std::string::npos && !starts_with(w.value, "--")) dash_c = true;
      // -o NAME, +o NAME and bash's -O NAME (a shopt option) take the next word.
      if (w.value.find_first_of("oO") != std::string::npos && !starts_with(w.value, "--")) i++;
    }
    if (!dash_c) return false;
    add(assignments, words, from, redirects, false, more_args);
    if (i >= words.size()) return true;
    if (!words[i].literal()) {
      add({}, words, i, {}, true, false);
      return true;
    }
    nested(words[i].value, depth);
    return true;
  }

  // A carrier: judged as itself, and the command it runs read as one of
  // its own (from its arguments, or from a string as a script).
  void carried(const Carrier& c, const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
               const std::vector<Redirect>& redirects, bool more_args, int depth) {
    add(assignments, words, from, redirects, false, more_args);
    // A word this reading cannot place: each of the next words that may
    // start a command is read as its start, and each that may be a script
    // as one. A carrier takes few words of its own before the command, so
    // a few candidates are enough.
    auto unsure = [&](size_t at) {
      int candidates = 0;
      for (size_t k = at; k < words.size(); k++) {
        // Carriers inside carriers multiply the readings: past a budget
        // per carrier and per line, what is left is a program unknown
        // before running, and unread.
        if (candidates >= kMaxCandidates || --unsure_budget_ < 0) {
          add({}, words, k, {}, true, false);
          out.back().capped = true;
          return;
        }
        if (!words[k].literal()) {
          add({}, words, k, {}, true, false);
          candidates++;
          continue;
        }
        const std::string& a = words[k].value;
        if (a.find_first_of(" \t\n;&|") != std::string::npos) nested(a, depth);
        if (a.starts_with("-")) continue;
        command(assignments, words, k, redirects, more_args, depth);
        candidates++;
      }
    };
    // The value of a script option: the rest of the word, else the next word.
    auto script_at = [&](size_t& i, std::string_view rest) -> bool {
      if (!rest.empty()) {
        nested(rest, depth);
        return true;
      }
      if (i + 1 >= words.size()) return true;
      if (!words[i + 1].literal()) {
        add({}, words, i + 1, {}, true, false);
        return false;
      }
      nested(words[++i].value, depth);
      return true;
    };
    bool argv_form = false;
    std::vector<size_t> operands;
    size_t i = from + 1;
    for (; i < words.size(); i++) {
      const Word& w = words[i];
      if (!w.literal()) return unsure(operands.empty() ? i : operands[0]);
      const std::string& a = w.value;
      if (a == "--") {
        i++;
        break;
      }
      if (c.permutes && a == "-") continue;  // su -: a login shell
      if (a.size() < 2 || a[0] != '-') {
        if (!c.permutes) break;
        operands.push_back(i);
        continue;
      }
      if (starts_with(a, "--")) {
        size_t eq = a.find('=');
        if (long_in(a, c.long_script)) {
          if (eq != std::string::npos) {
            nested(std::string_view(a).substr(eq + 1), depth);
          } else if (!script_at(i, {})) {
            return;
          }
          continue;
        }
        if (long_in(a, c.long_values)) {
          if (eq == std::string::npos) i++;
          continue;
        }
        if (long_in(a, c.long_flags)) continue;
        return unsure(operands.empty() ? i : operands[0]);
      }
      for (size_t j = 1; j < a.size(); j++) {
        char ch = a[j];
        if (c.script.find(ch) != std::string_view::npos) {
          if (!script_at(i, std::string_view(a).substr(j + 1))) return;
          break;
        }
        if (c.argv_flags.find(ch) != std::string_view::npos) argv_form = true;
        if (c.values.find(ch) != std::string_view::npos) {
          if (j + 1 == a.size()) i++;
          break;
        }
        if (c.attached.find(ch) != std::string_view::npos) break;
        if (c.flags.find(ch) == std::string_view::npos && c.argv_flags.find(ch) == std::string_view::npos)
          return unsure(operands.empty() ? i : operands[0]);
      }
    }
    // The words left after the options: operands, then the command.
    std::vector<Word> rest;
    if (c.permutes) {
      for (size_t k : operands) rest.push_back(words[k]);
    }
    for (size_t k = i; k < words.size(); k++) rest.push_back(words[k]);
    if (c.operands_before < 0) return;  // only a script option runs something
    // runuser -u USER and watch -x take the command as words, without a
    // user operand.
    size_t at = argv_form ? 0 : std::min(rest.size(), static_cast<size_t>(c.operands_before));
    // flock FILE -c CMD: the script option after the file.
    if (at < rest.size() && rest[at].literal() && (rest[at].value == "-c" || long_in(rest[at].value, c.long_script)) &&
        !c.script.empty()) {
      if (at + 1 < rest.size()) {
        if (!rest[at + 1].literal()) return add({}, rest, at + 1, {}, true, false);
        nested(rest[at + 1].value, depth);
      }
      return;
    }
    if (at >= rest.size()) return;
    switch (argv_form ? CarrierForm::Argv : c.form) {
      case CarrierForm::Argv: return command(assignments, rest, at, redirects, more_args, depth);
      case CarrierForm::Joined: {
        std::string text;
        for (size_t k = at; k < rest.size(); k++) {
          if (!rest[k].literal()) return add({}, rest, k, {}, true, false);
          if (!text.empty()) text += ' ';
          text += rest[k].value;
        }
        return nested(text, depth);
      }
      case CarrierForm::Shell: {
        std::vector<Word> sh(1);
        sh[0].raw = sh[0].value = "sh";
        sh.insert(sh.end(), rest.begin() + static_cast<long>(at), rest.end());
        return command(assignments, sh, 0, redirects, more_args, depth);
      }
    }
  }

  void xargs(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t from,
             const std::vector<Redirect>& redirects, int depth) {
    const XargsOptions o = read_xargs_options(words, from);
    if (o.unread) return add(assignments, words, from, redirects, true, false);
    const std::vector<std::string>& replace = o.replace;
    const size_t i = o.command;
    const std::optional<XargsOptions> outer = xargs_;
    xargs_ = o;
    xargs_command(assignments, words, i, replace, redirects, depth);
    xargs_ = outer;
  }

  void xargs_command(const std::vector<Word>& assignments, const std::vector<Word>& words, size_t i,
                     const std::vector<std::string>& replace, const std::vector<Redirect>& redirects, int depth) {
    if (opts_.carried && !replace.empty() && i < words.size()) {
      // A word holding the replaced text is known only when running (sh -c
      // '{}' runs each line of the input as a script).
      std::vector<Word> cmd(words.begin(), words.end());
      for (size_t k = i; k < cmd.size(); k++)
        for (const auto& r : replace)
          if (!r.empty() && cmd[k].value.find(r) != std::string::npos) cmd[k].expands = true;
      return command(assignments, cmd, i, redirects, true, depth);
    }
    if (i >= words.size()) {
      // xargs runs echo.
      std::vector<Word> echo(1);
      echo[0].raw = echo[0].value = "echo";
      command(assignments, echo, 0, redirects, true, depth);
      return;
    }
    command(assignments, words, i, redirects, true, depth);
  }

  void wrapper(const WrapperOptions& o, const std::string& base, const std::vector<Word>& assignments,
               const std::vector<Word>& words, size_t from, const std::vector<Redirect>& redirects, bool more_args,
               int depth) {
    bool own_effect = base == "sudo" || base == "doas";
    bool lookup_only = false;   // command -v / -V
    bool split_string = false;  // env -S: the command is split from a string at run time
    std::string split_text;     // that string, when known now
    size_t i = from + 1;
    std::vector<Word> env_assignments = assignments;
    for (; i < words.size(); i++) {
      const Word& w = words[i];
      // After env -S's string a word that expands is one more word of the
      // command split from it.
      if (!w.literal() && split_string) break;
      if (!w.literal()) return add(assignments, words, from, redirects, true, more_args);
      const std::string& a = w.value;
      if (a == "--") {
        i++;
        break;
      }
      if (base == "env" && a == "-") continue;
      if (a.size() < 2 || a[0] != '-') break;
      if (starts_with(a, "--")) {
        bool takes = long_in(a, o.long_values);
        if (!takes && !long_in(a, o.long_flags)) {
          own_effect = true;  // an option this reading does not know
          continue;
        }
        if (long_in(a, o.own_effect_long)) own_effect = true;
        if (base == "env" && long_in(a, {"--split-string"})) {
          split_string = true;
          size_t eq = a.find('=');
          if (eq != std::string::npos) split_text = a.substr(eq + 1);
          if (eq == std::string::npos && i + 1 < words.size()) split_text = words[i + 1].value;
        }
        if (takes && a.find('=') == std::string::npos) i++;
        continue;
      }
      if (o.numeric_short && a.find_first_not_of("0123456789", 1) == std::string::npos) continue;
      for (size_t j = 1; j < a.size(); j++) {
        char c = a[j];
        if (o.own_effect_short.find(c) != std::string_view::npos) own_effect = true;
        if (base == "command" && (c == 'v' || c == 'V')) lookup_only = true;
        if (base == "env" && c == 'S') {
          split_string = true;
          if (j + 1 < a.size()) split_text = a.substr(j + 1);
          if (j + 1 == a.size() && i + 1 < words.size()) split_text = words[i + 1].value;
        }
        if (o.values.find(c) != std::string_view::npos) {
          if (j + 1 == a.size()) i++;
          break;
        }
        if (o.flags.find(c) == std::string_view::npos) {
          own_effect = true;
          break;
        }
      }
    }
    if (split_string) {
      // env splits the string into a command when running, by rules of its
      // own: nothing is allowed by this reading, but what the string reads
      // as is still met by the checks that refuse. The words split are env's
      // own again, options (-C DIR) and assignments before the command.
      add(assignments, words, from, redirects, true, more_args);
      for (size_t k = i; k < words.size(); k++) split_text += " " + words[k].value;
      const size_t before = out.size();
      nested("env " + split_text, depth);
      // What xargs hands env goes to the command the string holds.
      for (size_t k = before; k < out.size() && more_args; k++) out[k].more_args = true;
      return;
    }
    if (lookup_only) return add(assignments, words, from, redirects, false, more_args);
    if (base == "env") {
      while (i < words.size() && words[i].literal() && words[i].value.find('=') != std::string::npos &&
             words[i].value[0] != '=') {
        env_assignments.push_back(words[i]);
        i++;
      }
    }
    for (int k = 0; k < o.operands_before_command && i < words.size(); k++) {
      if (!words[i].literal()) return add(assignments, words, from, redirects, true, more_args);
      i++;
    }
    if (own_effect || i >= words.size()) add(assignments, words, from, redirects, false, more_args);
    if (i >= words.size()) return;
    command(env_assignments, words, i, redirects, more_args, depth);
  }
};

}  // namespace

const std::vector<std::string_view>& variable_setters() {
  static const auto* v = new std::vector<std::string_view>{
      "declare", "typeset", "local", "export", "readonly", "read", "mapfile", "readarray", "printf", "wait", "getopts"};
  return *v;
}

const std::vector<std::string_view>& wrapper_names() {
  static const std::vector<std::string_view> kNames = {"command", "exec",   "nohup", "timeout", "time",   "nice", "env",
                                                       "stdbuf",  "ionice", "sudo",  "doas",    "setsid", "xargs"};
  return kNames;
}

bool applet_carrier(std::string_view name) { return name == "busybox" || name == "toybox"; }

std::vector<std::string_view> carrier_names() {
  std::vector<std::string_view> out;
  for (const auto& c : carriers()) out.push_back(c.name);
  return out;
}

bool runs_no_argument(std::string_view name) {
  // Programs that print, test or read what they are given and never run
  // any of it: a command named among their words is text.
  static const std::unordered_set<std::string_view> kText = {
      "echo",     "printf",   "ls",      "cat",      "head",  "tail",   "grep",     "wc",        "which",
      "stat",     "du",       "cd",      "file",     "true",  "false",  ":",        "test",      "[",
      "cut",      "tr",       "jq",      "tac",      "rev",   "nl",     "column",   "fold",      "fmt",
      "paste",    "comm",     "expand",  "unexpand", "sleep", "seq",    "basename", "dirname",   "realpath",
      "readlink", "printenv", "whoami",  "id",       "uname", "date",   "pwd",      "type",      "hash",
      "help",     "man",      "whatis",  "apropos",  "wc",    "md5sum", "sha1sum",  "sha256sum", "sha512sum",
      "cksum",    "od",       "hexdump", "strings",  "touch", "mkdir"};
  return kText.count(name) > 0;
}

std::string command_base(std::string_view name) {
  size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool certain_argv(const Invocation& inv, std::vector<std::string>* argv) {
  argv->clear();
  if (inv.unresolved || inv.uncertain || inv.more_args || inv.words.empty()) return false;
  for (const auto& w : inv.words) {
    if (!w.certain()) {
      argv->clear();
      return false;
    }
    argv->push_back(w.value);
  }
  return true;
}

std::vector<Invocation> invocations(const Script& script) { return invocations(script, InvocationOptions{}); }

std::vector<Invocation> invocations(const Script& script, const InvocationOptions& options) {
  Expander e(options);
  e.script(script, 0);
  if (e.uncertain) {
    for (auto& inv : e.out) inv.uncertain = true;
    // The shells may run what the reading shows, or something else: a
    // program unknown before running, as after a syntax error.
    Invocation inv;
    inv.unresolved = true;
    inv.uncertain = true;
    inv.text = "<read differently by the shells: " + e.uncertain_why + ">";
    e.out.push_back(std::move(inv));
  }
  return std::move(e.out);
}

XargsOptions xargs_options(const std::vector<Word>& words, size_t from) { return read_xargs_options(words, from); }

}  // namespace ruvak::shell
