// Command lines from a grammar of the shell's quoting and expansion forms,
// run by dash with stub programs on PATH that record their argument
// vectors, and compared with what the shell parser reads. Shared by the
// parser's differential test and the dash_diff fuzz target.
//
// Every generated simple command runs a stub (a ... e) with a tag ("t17")
// as its first argument, unique in the line. What must hold:
// - every stub call dash makes carries a tag the parser reported a command
//   for (no command is hidden from the parser);
// - where the parser is certain of every word of that command, dash ran
//   exactly those words.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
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

// A directory with the stubs, a work directory and the log of their calls.
struct Sandbox {
  std::string dir, bin, work, log;

  static std::string stub_script(const std::string& log) {
    // One write per call, fields ended by \036 and calls by \035, so that
    // arguments holding blanks or line feeds are kept apart.
    return "#!/bin/dash\nu='\036'; r=\"${0##*/}$u\"; for a; do r=\"$r$a$u\"; done; printf '%s\\035' \"$r\" >>" + log +
           "\n";
  }

  bool make() {
    if (access("/bin/dash", X_OK) != 0) return false;
    auto d = fs::make_temp_dir("shell-dash-lines");
    if (!d.ok()) return false;
    dir = *d;
    bin = dir + "/bin";
    work = dir + "/work";
    log = dir + "/log";
    if (mkdir(bin.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    for (char s = 'a'; s <= 'e'; s++) {
      if (!fs::write_file(bin + "/" + std::string(1, s), stub_script(log), 0755).ok()) return false;
    }
    return true;
  }

  void remove() const {
    if (!dir.empty()) (void)fs::remove_all(dir);
  }

  // The argument vectors dash ran for `line`, in order.
  std::vector<std::vector<std::string>> run(const std::string& line) const {
    std::vector<std::vector<std::string>> out;
    if (!fs::write_file(dir + "/line.sh", line + "\nwait\n").ok()) return out;
    (void)fs::remove_file(log, true);
    std::string cmd = "cd " + work + " && HOME=/h PATH=" + bin + " /bin/dash " + dir + "/line.sh >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == -1) return out;
    auto recorded = fs::read_file(log);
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

// The commands the parser reports, by tag: their words, and whether every
// word is certain.
struct Reported {
  std::vector<std::string> argv;
  bool certain = false;
};

inline std::multimap<std::string, Reported> parser_commands(const std::string& line, bool* parsed) {
  std::multimap<std::string, Reported> out;
  shell::Script s = shell::parse(line);
  *parsed = s.ok;
  for (const auto& c : s.commands) {
    if (c.words.size() < 2 || !c.words[1].literal() || c.words[1].value.substr(0, 1) != "t") continue;
    Reported r;
    r.certain = true;
    for (const auto& w : c.words) {
      r.argv.push_back(w.value);
      r.certain = r.certain && w.certain();
    }
    out.emplace(c.words[1].value, std::move(r));
  }
  return out;
}

// Every finding for one line; empty when dash and the parser agree.
// `checked` counts the calls dash made whose words the parser was certain of.
inline std::vector<std::string> compare(const Sandbox& box, const std::string& line, int* checked = nullptr) {
  std::vector<std::string> findings;
  bool parsed = true;
  auto reported = parser_commands(line, &parsed);
  auto ran = box.run(line);
  auto show = [](const std::vector<std::string>& v) {
    std::string t;
    for (const auto& a : v) t += "[" + a + "]";
    return t;
  };
  for (const auto& argv : ran) {
    if (argv.size() < 2 || argv[1].substr(0, 1) != "t") {
      findings.push_back("dash ran a stub without its tag: " + show(argv));
      continue;
    }
    auto [b, e] = reported.equal_range(argv[1]);
    if (b == e) {
      // A line the parser cannot read is judged unknown as a whole.
      if (parsed) findings.push_back("dash ran a command the parser does not report: " + show(argv));
      continue;
    }
    for (auto it = b; it != e; ++it) {
      if (it->second.certain && checked) ++*checked;
      if (it->second.certain && it->second.argv != argv)
        findings.push_back("certain words differ: parser " + show(it->second.argv) + ", dash " + show(argv));
    }
  }
  return findings;
}

}  // namespace ruvak::dashlines
