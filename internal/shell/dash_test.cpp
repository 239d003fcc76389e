// The parser against dash itself: for generated command lines, the programs
// the parser reports are the programs dash runs. dash runs each line in a
// temporary directory with PATH holding only stub programs that record their
// argument vectors (and the wrappers, which find the stubs on PATH).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "fuzz/dash_lines.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::shell {
namespace {

const std::vector<std::string> kStubs = {"a", "b", "c", "d", "e"};
const std::vector<std::string> kWrappers = {"timeout", "nice", "nohup", "env", "xargs", "stdbuf"};

// Fragments with stub calls; N is replaced by a number unique in the line.
// A fragment holding "#" must be followed by a line break; "<<" fragments
// end the line.
const std::vector<std::string> kFragments = {
    "a N",
    "b 'x yN' \"zN\"",
    "c \\\"qN\\\" x\\ N",
    "d $(e N)",
    "d `e N`",
    "( a N )",
    "{ b N; }",
    "if a N; then b N; fi",
    "for i in N; do c $i; done",
    "case q in q) d N;; esac",
    "{ ! e N || :; }",
    "a N | b N",
    "a N &>/dev/null b N",
    "c N 2>&1 >/dev/null",
    "a \\\nN",
    "\"b\" N",
    "\\c N",
    "/bin/sh -c 'd N'",
    "timeout 5 a N",
    "echo N | xargs b",
    "command c N",
    "(exec d N)",
    "env X=1 e N",
    "nice -n 5 a N",
    "nohup b N >/dev/null 2>&1",
    "x=$(c N)",
    ": ${yN:=$(d N)}",
    "echo $((1 + $(e N)0))",
    "eval 'a N'",
    "{ f() { b N; }; f; }",
    "e N # it's",
    "ls #'\nc N #'",
    "echo \"$(d \"N\")\"",
    // Functions shadowing stubs: a call runs the function only where the
    // definition was made before it in this shell.
    "a() { :; }; a N",
    "c() { :; } >/dev/null\nc N",
    "b() { :; } & b N",
    "{ d() { :; }; }; d N",
    "e() { :; } | e N",
};

const std::vector<std::string> kEndFragments = {
    "e N <<EOF\n$(b N) 'x\nEOF",
    "e N <<'EOF'\n$(b N)\nEOF",
    "c N <<-E\n\t`d N`\n\tE",
};

const std::vector<std::string> kJoiners = {"; ", " && ", " | ", "\n", " & "};

std::string stub_script(const std::string& log) {
  // Only builtins: PATH holds nothing but stubs and wrappers.
  // One write per call, so that programs running at once do not mix lines.
  return "#!/bin/dash\nl=${0##*/}; for a; do l=\"$l $a\"; done; printf '%s\\n' \"$l\" >>" + log + "\n";
}

std::string generate(std::mt19937& rng, int* counter) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto number = [&](std::string f) {
    std::string out;
    for (char ch : f) {
      if (ch == 'N') {
        out += std::to_string((*counter)++);
      } else {
        out += ch;
      }
    }
    return out;
  };
  std::string line;
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; i++) {
    std::string f = number(pick(kFragments));
    if (i > 0 && line.back() != '\n') line += pick(kJoiners);
    line += f;
    if (f.find('#') != std::string::npos) line += "\n";
  }
  if (rng() % 3 == 0) line += "\n" + number(pick(kEndFragments));
  return line;
}

// The programs the parser reports with all their words known (`exact`), the
// names of those whose words are known only when running, and the programs
// that may not run because a function of the same name may be called instead
// (`maybe`).
std::set<std::string> parser_view(const std::string& line, std::set<std::string>* names_any_args,
                                  std::set<std::string>* maybe) {
  std::set<std::string> exact;
  Script s = parse(line);
  EXPECT_TRUE(s.ok) << s.error << "\n" << line;
  for (const auto& inv : invocations(s)) {
    // A call of a function runs no program.
    if (inv.function_call || inv.words.empty() || !inv.words[0].literal()) continue;
    std::string name = inv.words[0].value;
    if (std::find(kStubs.begin(), kStubs.end(), name) == kStubs.end()) continue;
    bool known = !inv.more_args;
    std::string t;
    for (const auto& w : inv.words) {
      known = known && w.literal();
      t += (t.empty() ? "" : " ") + w.value;
    }
    if (std::find(s.functions.begin(), s.functions.end(), name) != s.functions.end()) {
      // The name may be the function's when the line runs: the program may
      // not run ("name *": with any arguments).
      maybe->insert(known ? t : name + " *");
    } else if (known) {
      exact.insert(t);
    } else {
      names_any_args->insert(name);
    }
  }
  return exact;
}

TEST(Differential, ParserReportsWhatDashRuns) {
  if (access("/bin/dash", X_OK) != 0) GTEST_SKIP() << "dash not installed";
  auto dir = fs::make_temp_dir("shell-dash");
  ASSERT_TRUE(dir.ok());
  std::string bin = *dir + "/bin", work = *dir + "/work", log = *dir + "/log";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  for (const auto& s : kStubs) {
    ASSERT_TRUE(fs::write_file(bin + "/" + s, stub_script(log), 0755).ok());
  }
  for (const auto& w : kWrappers) {
    std::string target = "/usr/bin/" + w;
    ASSERT_EQ(symlink(target.c_str(), (bin + "/" + w).c_str()), 0);
  }
  std::mt19937 rng(22);
  int counter = 100;
  for (int round = 0; round < 80; round++) {
    std::string line = generate(rng, &counter);
    ASSERT_TRUE(fs::write_file(*dir + "/line.sh", line + "\nwait\n").ok());
    (void)fs::remove_file(log, true);
    std::string cmd = "cd " + work + " && PATH=" + bin + " /bin/dash " + *dir + "/line.sh >/dev/null 2>&1";
    ASSERT_NE(std::system(cmd.c_str()), -1);
    auto recorded = fs::read_file(log);
    std::set<std::string> ran;
    if (recorded.ok()) {
      for (auto& l : str::split(*recorded, "\n"))
        if (!l.empty()) ran.insert(std::string(l));
    }
    std::set<std::string> any_args;
    std::set<std::string> maybe;
    std::set<std::string> exact = parser_view(line, &any_args, &maybe);
    for (const auto& e : exact) EXPECT_TRUE(ran.count(e)) << "reported but not run: " << e << "\nline:\n" << line;
    for (const auto& r : ran) {
      std::string name = r.substr(0, r.find(' '));
      EXPECT_TRUE(exact.count(r) || maybe.count(r) || maybe.count(name + " *") || any_args.count(name))
          << "run but not reported: " << r << "\nline:\n"
          << line;
    }
    for (const auto& name : any_args) {
      bool found = false;
      for (const auto& r : ran) found = found || r.substr(0, r.find(' ')) == name;
      EXPECT_TRUE(found) << "reported but not run: " << name << "\nline:\n" << line;
    }
  }
  (void)fs::remove_all(*dir);
}

// Lines from the grammar of quoting and expansion forms (quotes nested in
// ${...} operators in and out of double quotes, $((...)) with quotes and
// substitutions, here-documents, empty quotes, tilde, loop variables): dash
// runs no command the parser misses, and where the parser is certain of a
// command's words they are the words dash runs.
TEST(Differential, CertainWordsAreWhatDashRuns) {
  dashlines::Sandbox box;
  if (!box.make()) GTEST_SKIP() << "dash not installed";
  int checked = 0;
  for (uint32_t seed = 1; seed <= 300; seed++) {
    dashlines::Choices choices(seed);
    std::string line = dashlines::Generator(choices).line();
    for (const auto& f : dashlines::compare(box, line, &checked)) ADD_FAILURE() << f << "\nline:\n" << line;
  }
  // The lines hold commands the parser is certain of, and dash runs them.
  EXPECT_GT(checked, 200);
  box.remove();
}

// Characters placed at every position of short lines of each construct
// (substitutions, arithmetic, here-documents, parameter defaults, compound
// commands, escapes): wherever the parser reads the result as certain,
// dash and bash as sh run exactly the commands and words it reports, and
// nothing else.
TEST(Differential, InsertedCharactersKeepCertainLinesTrue) {
  dashlines::Sandbox box;
  if (!box.make()) GTEST_SKIP() << "dash not installed";
  const std::vector<std::string> bases = {
      "a t1 $(b t2) \"$(c t3 x)\"",
      "a t1 $((1 + 2)) $((3)) | b t2",
      "a t1 <<E\n$(b t2) x\\\nE\nc t3",
      "a t1 ${x:-$(b t2)} && c t3 \\$",
      "if a t1; then b t2 x\\ y; fi; c t3 'd' \"e\"",
  };
  // Three of the characters at each position, a different three at the
  // next (the fuzz target tries every one everywhere).
  const auto& inserts = dashlines::inserts();
  int checked = 0, certain = 0, lines = 0;
  for (const auto& base : bases) {
    for (size_t at = 0; at <= base.size(); at++) {
      for (size_t k = 0; k < 3; k++) {
        std::string line = dashlines::insert_at(base, at, inserts[(at * 3 + k) % inserts.size()]);
        lines++;
        if (dashlines::parser_reading(line).certain()) certain++;
        for (const auto& f : dashlines::compare(box, line, &checked)) ADD_FAILURE() << f << "\nline:\n" << line;
      }
    }
  }
  // Most placements leave a line the parser is certain of, and the shells
  // run commands of them.
  EXPECT_GT(certain, lines / 3);
  EXPECT_GT(checked, 300);
  box.remove();
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Here-document delimiters holding each printable character, bare, quoted
// or escaped, closed by the delimiter or by a line that is not it: where the
// parser is certain, each shell ends the document where it does.
TEST(Differential, HereDocumentDelimitersOfEveryCharacterClass) {
  dashlines::Sandbox box;
  if (!box.make()) GTEST_SKIP() << "dash not installed";
  // Every mark and blank, and a letter and a digit for theirs.
  std::string chars = "Q7 \t";
  for (char c = 0x21; c < 0x7f; c++)
    if (!is_alnum(c)) chars += c;
  int checked = 0, certain = 0;
  for (char c : chars) {
    for (uint32_t form = 0; form < 6; form++) {
      int tag = 1;
      std::string line = dashlines::heredoc_with_delimiter(c, form, &tag);
      if (dashlines::parser_reading(line).certain()) certain++;
      for (const auto& f : dashlines::compare(box, line, &checked)) ADD_FAILURE() << f << "\nline:\n" << line;
    }
  }
  EXPECT_GT(certain, 30);
  EXPECT_GT(checked, 60);
  box.remove();
}

}  // namespace
}  // namespace ruvak::shell
