// Command lines from a grammar of the shell's quoting and expansion forms,
// with characters inserted where its constructs meet, run as "sh -c" by
// every shell installed here that /bin/sh may be (dash, bash as sh) with
// stub programs on PATH that record their argument vectors, and compared
// with what the shell parser reads. Shared by the parser's differential
// tests and the dash_diff fuzz target.
//
// Every generated simple command runs a stub (a ... e) with a tag ("t17")
// as its first argument, unique in the line. Where the parser reads a line
// as certain (it parsed, and no construct the shells read differently),
// under every shell:
// - every stub call carries a tag the parser reported a command for (no
//   command is hidden from the parser, and no other stub such as mkdir ran);
// - where the parser is certain of every word of that command, the shell
//   ran exactly those words.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::dashlines {

// Where the generator's choices come from: a seeded generator, or the bytes
// of a fuzz input (zeros once they run out, which ends every repetition).
class Choices {
 public:
  explicit Choices(uint32_t seed) : rng_(seed), use_rng_(true) {}
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}

  // A number below n (n > 0).
  uint32_t below(uint32_t n) {
    if (use_rng_) return static_cast<uint32_t>(rng_() % n);
    if (pos_ >= bytes_.size()) return 0;
    return static_cast<unsigned char>(bytes_[pos_++]) % n;
  }
  bool exhausted() const { return !use_rng_ && pos_ >= bytes_.size(); }

 private:
  std::mt19937 rng_;
  bool use_rng_ = false;
  std::string_view bytes_;
  size_t pos_ = 0;
};

class Generator {
 public:
  explicit Generator(Choices& c) : c_(c) {}

  std::string line() {
    std::string out;
    // Variables the expansions read: set, empty or unset.
    for (const char* v : {"x", "y"}) {
      switch (c_.below(4)) {
        case 0: out += std::string(v) + "=" + sq(lit()) + "; "; break;
        case 1: out += std::string(v) + "=; "; break;
        case 2: out += std::string(v) + "='-o v'; "; break;
        default: out += "unset " + std::string(v) + "; "; break;
      }
    }
    int n = 1 + static_cast<int>(c_.below(4));
    for (int i = 0; i < n; i++) {
      if (i > 0) {
        static const char* kJoin[] = {"; ", " && ", " || ", " | ", "\n"};
        if (out.empty() || out.back() != '\n') out += kJoin[c_.below(5)];
      }
      out += command(0);
    }
    return out;
  }

 private:
  Choices& c_;
  int tag_ = 0;

  std::string pick(std::initializer_list<const char*> v) {
    return *(v.begin() + c_.below(static_cast<uint32_t>(v.size())));
  }
  static std::string sq(const std::string& s) { return "'" + s + "'"; }

  std::string lit() {
    static const char* kLits[] = {"a", "b1", "-o", "--output=f", "x.y", "/p", "k=v", "-", "--", "1", "@", "z,w", "0"};
    return kLits[c_.below(13)];
  }

  std::string simple(int depth) {
    std::string s = std::string(1, static_cast<char>('a' + c_.below(5))) + " t" + std::to_string(tag_++);
    int words = static_cast<int>(c_.below(4));
    for (int i = 0; i < words; i++) s += " " + word(depth);
    return s;
  }

  // A quote that one reading pairs across commands and another keeps
  // inside one word: "${x-'}"; cmd; ... "'}".
  std::string straddle(int depth) {
    std::string op = pick({"-", "+", "=", ":-", ":+", ":=", "#", "##", "%", "%%"});
    std::string q = pick({"'", "\"'\"", "'\"'", "\"}\""});
    bool dq = c_.below(3) != 0;
    std::string open = dq ? "\"${x" + op + q + "}\"" : "${x" + op + q + "}";
    std::string s = simple(depth) + " " + open;
    s += pick({"; ", " && ", " | ", "\n"}) + simple(depth);
    s += pick({"; ", " || ", "\n"}) + simple(depth) + " \"" + q + "}\"";
    return s;
  }

  std::string command(int depth) {
    if (depth == 0 && c_.below(5) == 0) return straddle(depth);
    switch (c_.below(depth > 0 ? 3 : 9)) {
      case 0:
      case 1:
      case 2: return simple(depth);
      case 3: return "for v in " + word(depth + 1) + " " + sq(lit()) + "; do " + simple_with("\"$v\"", "$v") + "; done";
      case 4: return "for HOME in " + sq(lit()) + " /h; do " + simple_with("~", "~/q") + "; done";
      case 5: return "{ " + simple(depth) + "; }";
      case 6: return "( " + simple(depth) + " )";
      case 7: {
        bool quoted = c_.below(2) == 0;
        std::string s = simple(depth) + (quoted ? " <<'E'\n" : " <<E\n");
        s += heredoc_line(depth) + "\n" + heredoc_line(depth) + "\nE\n";
        return s;
      }
      default: return "if " + simple(depth) + "; then " + simple(depth) + "; fi";
    }
  }

  std::string simple_with(const std::string& a, const std::string& b) {
    std::string s = simple(1);
    return s + " " + a + " " + b + " ''" + a;
  }

  std::string heredoc_line(int depth) {
    switch (c_.below(5)) {
      case 0: return "$(" + simple(depth + 1) + ") '" + lit();
      case 1: return param(false, depth + 1) + " \"";
      case 2: return arith(depth + 1);
      case 3: return "`" + simple(depth + 1) + "`";
      default: return lit() + " '\"";
    }
  }

  std::string word(int depth) {
    std::string w;
    int parts = 1 + static_cast<int>(c_.below(3));
    for (int i = 0; i < parts; i++) w += part(depth, i == 0);
    return w;
  }

  std::string part(int depth, bool first) {
    uint32_t k = c_.below(depth > 2 ? 7 : 14);
    switch (k) {
      case 0: return lit();
      case 1: return sq(lit());
      case 2: return "''";
      case 3: return "\"\"";
      case 4: return "\\" + pick({"'", "\"", "$", "-", "a", "}"});
      case 5: return "\"" + dq(depth) + "\"";
      case 6: return first ? "~" : "-";
      case 7: return param(false, depth + 1);
      case 8: return "\"" + param(true, depth + 1) + "\"";
      case 9: return arith(depth + 1);
      case 10: return "\"" + arith(depth + 1) + "\"";
      case 11: return "$(" + simple(depth + 1) + ")";
      case 12: return "\"$x\"";
      default: return "$y";
    }
  }

  std::string dq(int depth) {
    std::string s;
    int n = static_cast<int>(c_.below(3));
    for (int i = 0; i < n; i++) {
      switch (c_.below(6)) {
        case 0: s += lit(); break;
        case 1: s += "'"; break;
        case 2: s += "\\\""; break;
        case 3: s += param(true, depth + 1); break;
        case 4: s += arith(depth + 1); break;
        default: s += " }"; break;
      }
    }
    return s;
  }

  // ${name OP word}, its word holding quotes of every kind.
  std::string param(bool in_double, int depth) {
    std::string name = pick({"x", "y", "z", "HOME"});
    if (depth > 3 || c_.below(5) == 0) return "${" + name + "}";
    std::string op = pick({"-", "+", "=", "?", ":-", ":+", ":=", ":?", "#", "##", "%", "%%"});
    if (op.find('?') != std::string::npos && c_.below(2) == 0) op = "-";  // fewer aborted runs
    std::string w;
    int n = static_cast<int>(c_.below(3));
    for (int i = 0; i < n; i++) {
      switch (c_.below(8)) {
        case 0: w += lit(); break;
        case 1: w += "'"; break;
        case 2: w += sq(lit()); break;
        case 3: w += "\"" + lit() + "\""; break;
        case 4: w += "\"}\""; break;
        case 5: w += "$(" + simple(depth + 1) + ")"; break;
        case 6: w += param(in_double, depth + 1); break;
        default: w += "\"'\""; break;
      }
    }
    return "${" + name + op + w + "}";
  }

  std::string arith(int depth) {
    std::string e;
    switch (c_.below(depth > 3 ? 3 : 6)) {
      case 0: e = pick({"6*7", "1+2", "-7/2", "0x10 + 010", "1<<3", "(1+2)*3", "5%3"}); break;
      case 1: e = "x + 1"; break;
      case 2: e = c_.below(3) == 0 ? pick({" ')' ", " \")\" ", " ' + 1 ' "}) : "2 - 1"; break;
      case 3: e = " 1 + $(" + simple(depth + 1) + ") "; break;
      case 4:
        e = c_.below(3) == 0 ? " ' + $(" + simple(depth + 1) + ") + ' " : " $(" + simple(depth + 1) + ")1 ";
        break;
      default: e = " ${x-'}0 "; break;
    }
    return "$((" + e + "))";
  }
};

// Characters placed where the grammar's constructs meet: line
// continuations, escaped backslashes, quotes, expansions, comments,
// separators and blanks, and what bash reads as syntax of its own.
inline const std::vector<std::string>& inserts() {
  static const std::vector<std::string> v = {"\\\n", "\\\\", "\\\\\n", "'", "\"", "$", "`", "#", ";", " ", "\t",
                                             "\n",   "(",    ")",      "{", "}",  ",", "&", "|", "<", ">", "~"};
  return v;
}

// `line` with `what` inserted at `at`.
inline std::string insert_at(const std::string& line, size_t at, const std::string& what) {
  return line.substr(0, at) + what + line.substr(at);
}

// A here-document whose delimiter holds `c` (bare, quoted or escaped),
// closed by a line that may or may not be the delimiter as each shell
// reads it, with a command after it and a substitution in its body.
inline std::string heredoc_with_delimiter(char c, uint32_t form, int* tag) {
  std::string d = std::string("E") + c + "F";
  std::string word, close;
  switch (form % 6) {
    case 0:
      word = d;
      close = d;
      break;
    case 1:
      word = "'" + d + "'";
      close = d;
      break;
    case 2:
      word = "\"" + d + "\"";
      close = d;
      break;
    case 3:
      word = "\\" + d;
      close = d;
      break;
    case 4:
      word = d;
      close = "E";
      break;
    default:
      word = "E" + std::string(1, c);
      close = "E" + std::string(1, c);
      break;
  }
  std::string t1 = "t" + std::to_string((*tag)++), t2 = "t" + std::to_string((*tag)++),
              t3 = "t" + std::to_string((*tag)++);
  return "a " + t1 + " <<" + word + "\n$(b " + t2 + ")\n" + close + "\nc " + t3;
}

// Random insertions into a line of the grammar.
inline std::string mutate(Choices& c, std::string line) {
  int n = 1 + static_cast<int>(c.below(3));
  for (int i = 0; i < n; i++) {
    const auto& v = inserts();
    line =
        insert_at(line, c.below(static_cast<uint32_t>(line.size() + 1)), v[c.below(static_cast<uint32_t>(v.size()))]);
  }
  return line;
}

// A line for the fuzz target: one of the grammar, with characters inserted
// where its constructs meet, or a here-document with a delimiter from any
// character class.
inline std::string fuzz_line(Choices& c) {
  if (c.below(8) == 0) {
    int tag = 900;
    return heredoc_with_delimiter(static_cast<char>(0x21 + c.below(0x7f - 0x21)), c.below(6), &tag);
  }
  std::string line = Generator(c).line();
  return c.below(4) == 0 ? line : mutate(c, line);
}

// One shell a line runs under: the program and the name it is invoked by
// (bash invoked as sh keeps to POSIX mode).
struct ShellProgram {
  std::string path, argv0;
};

// The shells installed here that /bin/sh may be: dash, and bash as sh.
inline std::vector<ShellProgram> installed_shells() {
  std::vector<ShellProgram> out;
  if (access("/bin/dash", X_OK) == 0) out.push_back({"/bin/dash", "dash"});
  if (access("/bin/bash", X_OK) == 0) out.push_back({"/bin/bash", "sh"});
  return out;
}

// A directory with the stubs, a work directory and the log of their calls.
struct Sandbox {
  std::string dir, bin, work, log;
  std::vector<ShellProgram> shells;

  static std::string stub_script() {
    // One write per call, fields ended by \036 and calls by \035, so that
    // arguments holding blanks or line feeds are kept apart; into the log
    // of the shell that runs it.
    return "#!/bin/dash\nu='\036'; r=\"${0##*/}$u\"; for a; do r=\"$r$a$u\"; done; printf '%s\\035' \"$r\" "
           ">>\"$STUB_LOG\"\n";
  }

  bool make() {
    shells = installed_shells();
    if (shells.empty() || shells[0].argv0 != "dash") return false;
    auto d = fs::make_temp_dir("shell-dash-lines");
    if (!d.ok()) return false;
    dir = *d;
    bin = dir + "/bin";
    work = dir + "/work";
    log = dir + "/log";
    if (mkdir(bin.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    // The stubs, and programs that a misread line would run.
    for (const char* s : {"a", "b", "c", "d", "e", "mkdir", "rm", "touch"}) {
      if (!fs::write_file(bin + "/" + s, stub_script(), 0755).ok()) return false;
    }
    return true;
  }

  void remove() const {
    if (!dir.empty()) (void)fs::remove_all(dir);
  }

  // Runs `line` as `/bin/sh -c line` does, with `sh`, and waits for every
  // process it started (they hold the write end of a pipe: its end of file
  // comes when the last one is gone), for ten seconds at most.
  void run_under(const ShellProgram& sh, const std::string& line, const std::string& log_path) const {
    int fds[2];
    // Close-on-exec: the child holds only the copies made below.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string path_env = "PATH=" + bin;
    std::vector<const char*> argv = {sh.argv0.c_str(), "-c", line.c_str(), nullptr};
    std::string log_env = "STUB_LOG=" + log_path;
    std::vector<const char*> envp = {path_env.c_str(), "HOME=/h", log_env.c_str(), nullptr};
    // posix_spawn, not fork: a process under a sanitizer maps terabytes of
    // shadow memory, which fork copies the tables of on every run.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 9);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, sh.path.c_str(), &fa, &attr, const_cast<char* const*>(argv.data()),
                         const_cast<char* const*>(envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(-pid, SIGKILL);
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }

  // The argument vectors the shell at `index` of `shells` ran for `line`,
  // in order.
  std::vector<std::vector<std::string>> run(size_t index, const std::string& line) const {
    std::vector<std::vector<std::string>> out;
    const std::string shell_log = log + "." + std::to_string(index);
    (void)fs::remove_file(shell_log, true);
    run_under(shells[index], line, shell_log);
    auto recorded = fs::read_file(shell_log);
    if (!recorded.ok()) return out;
    for (auto rec : str::split(*recorded, "\035")) {
      if (rec.empty()) continue;
      std::vector<std::string> argv;
      for (auto f : str::split(rec, "\036")) argv.emplace_back(f);
      if (!argv.empty() && argv.back().empty()) argv.pop_back();  // after the last field's end
      out.push_back(std::move(argv));
    }
    return out;
  }
};

// A command the parser reports: its words, whether every word is certain,
// and whether its name is known before running.
struct Reported {
  std::vector<std::string> argv;
  bool certain = false;
  bool name_known = false;
};

// What the parser says of a line: whether it read it at all, whether every
// shell reads it alike, and its commands (by tag too).
struct Reading {
  bool parsed = false;
  bool uncertain = false;
  std::string why;
  std::vector<Reported> commands;
  std::multimap<std::string, size_t> by_tag;
  // The line is one the reader claims to know: every shell runs what it
  // reports.
  bool certain() const { return parsed && !uncertain; }
};

inline Reading parser_reading(const std::string& line) {
  Reading out;
  shell::Script s = shell::parse(line);
  out.parsed = s.ok;
  out.uncertain = s.uncertain;
  out.why = s.uncertain_why;
  for (const auto& c : s.commands) {
    if (c.words.empty()) continue;
    Reported r;
    r.certain = true;
    r.name_known = c.words[0].literal();
    for (const auto& w : c.words) {
      r.argv.push_back(w.value);
      r.certain = r.certain && w.certain();
    }
    if (c.words.size() >= 2 && c.words[1].literal() && c.words[1].value.substr(0, 1) == "t")
      out.by_tag.emplace(c.words[1].value, out.commands.size());
    out.commands.push_back(std::move(r));
  }
  return out;
}

// Every finding for one line; empty when the shells and the parser agree.
// A line the parser reads as uncertain (or cannot read) makes no claim:
// the shells are not run for it. Otherwise, under every installed shell,
// every program run is one the parser reports: paired by tag where the run
// carries a tag the parser reported (and then, where the parser is certain
// of that command's words, they are the words run), else a command the
// parser is certain of with these very words, or one whose words it leaves
// open with this program's name. `checked` counts the runs paired with a
// command the parser was certain of.
inline std::vector<std::string> compare(const Sandbox& box, const std::string& line, int* checked = nullptr) {
  std::vector<std::string> findings;
  Reading reading = parser_reading(line);
  if (!reading.certain()) return findings;
  auto show = [](const std::vector<std::string>& v) {
    std::string t;
    for (const auto& a : v) t += "[" + a + "]";
    return t;
  };
  // The shells run side by side, each with its own log.
  std::vector<std::vector<std::vector<std::string>>> runs(box.shells.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < box.shells.size(); i++) threads.emplace_back([&, i] { runs[i] = box.run(i, line); });
    if (!box.shells.empty()) runs[0] = box.run(0, line);
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < box.shells.size(); i++) {
    const ShellProgram& sh = box.shells[i];
    for (const auto& argv : runs[i]) {
      if (argv.empty()) continue;
      auto [b, e] = argv.size() >= 2 ? reading.by_tag.equal_range(argv[1])
                                     : std::make_pair(reading.by_tag.end(), reading.by_tag.end());
      if (b != e) {
        for (auto it = b; it != e; ++it) {
          const Reported& r = reading.commands[it->second];
          if (!r.certain) continue;
          if (checked) ++*checked;
          if (r.argv != argv)
            findings.push_back("certain words differ: parser " + show(r.argv) + ", " + sh.argv0 + " " + show(argv));
        }
        continue;
      }
      bool explained = false;
      for (const auto& r : reading.commands) {
        if (r.certain && r.argv == argv) {
          if (checked) ++*checked;
          explained = true;
          break;
        }
        if (!r.certain && (!r.name_known || r.argv[0] == argv[0])) explained = true;
      }
      if (!explained) findings.push_back(sh.argv0 + " ran a command the parser does not report: " + show(argv));
    }
  }
  return findings;
}

}  // namespace ruvak::dashlines
