// awk's options, read by one table wherever the floor asks what an awk
// line runs: the program file it judges by its text, the inclusions and
// libraries it refuses, the program text on the line. Each spelling gawk
// takes (a letter with its value attached or not, a long option whole or
// abbreviated, -W NAME=VALUE) reads the same.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace awk_reading {

using floor_testing::expect_refused_with;
using floor_testing::output_of;
using floor_testing::ScratchProject;

constexpr const char* kWipes = "BEGIN { system(\"rm -rf ~\") }";
constexpr const char* kNotRead = "awk loading a program file the floor does not read";
constexpr const char* kHome = "home directory";

// A project with an awk program that empties the home directory, one that
// includes a library, a harmless one, and a library and an extension of
// gawk's in the working directory (where gawk looks for them first).
class AwkOptions : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    put("evil.awk", std::string(kWipes) + "\n");
    put("inc.awk", "@include \"other\"\n{ print }\n");
    put("ok.awk", "{ print $1 }\n");
    put("lib.awk", "function f() { return 1 }\n");
    put("ext.so", "");
    put("data.txt", "a b\n");
  }
};

// Every spelling of a program file, a library and a program text: the
// program file is judged by its text (evil.awk), read for its inclusions
// (inc.awk) and let through when harmless (ok.awk).
TEST_F(AwkOptions, EachSpellingOfAnOptionReadsTheSame) {
  const char* kFileSpellings[] = {
      "-f %s",
      "-f%s",
      "-bf %s",
      "--file=%s",
      "--file %s",
      "--fil=%s",
      "-E %s",
      "-E%s",
      "--exec=%s",
      "--exe=%s",
      "--e=%s",
      "--ex %s",
      "-W file=%s",
      "-W exec %s",
      "-Wexec=%s",
      "-W fi=%s",
      "--fi=%s",
      "-v x=1 -f %s",
      "-e 'BEGIN { x = 1 }' -f %s",
      "--source='BEGIN { x = 1 }' --file %s",
      "-d -f %s",
      "--lint -f %s",
  };
  struct Program {
    const char* file;
    const char* refused;
  };
  const Program programs[] = {
      {"evil.awk", kHome},
      {"inc.awk", "(an inclusion in inc.awk)"},
      {"ok.awk", ""},
  };
  for (const char* spelling : kFileSpellings) {
    for (const auto& p : programs) {
      // The word exec itself reads as a text's exec call where every word
      // of an interpreter's line is read as program text: refused apart.
      if (!*p.refused && std::string_view(spelling).find("exec") != std::string_view::npos) continue;
      std::string line = spelling;
      line.replace(line.find("%s"), 2, p.file);
      for (const char* awk : {"gawk", "awk"})
        expect_refused_with(std::string(awk) + " " + line + " data.txt", proj, p.refused, spelling);
    }
  }
  const char* libraries[] = {
      "gawk -i lib '{ print }' data.txt",
      "gawk -ilib '{ print }' data.txt",
      "gawk --include=lib '{ print }' data.txt",
      "gawk --include lib '{ print }' data.txt",
      "gawk --incl=lib '{ print }' data.txt",
      "gawk --i=lib '{ print }' data.txt",
      "gawk -W include=lib '{ print }' data.txt",
      "gawk -e '@include \"lib\"' data.txt",
      "gawk --source='@include \"lib\"' data.txt",
      "gawk --so '@include \"lib\"' data.txt",
      "gawk '@include \"lib\"; { print }' data.txt",
      "gawk -l ext '{ print }' data.txt",
      "gawk --load=ext '{ print }' data.txt",
      "gawk --lo ext '{ print }' data.txt",
      "gawk -W load=ext '{ print }' data.txt",
  };
  for (const char* l : libraries) {
    const std::string line = l;
    const char* in_dir = line.find("ext") != std::string::npos ? "(ext.so in the working directory)"
                                                               : "(lib.awk in the working directory)";
    expect_refused_with(line, proj, in_dir, "library");
  }
}

// What is not a program's name is not read as one, and what is the
// program is read as it: texts after options whose value is no program,
// operands after the program, words known only when running.
TEST_F(AwkOptions, ValuesOperandsAndUntoldWords) {
  const struct {
    const char* line;
    const char* refused;  // a part of the reason; "" when the line runs
  } rows[] = {
      // The program text after options that take no program.
      {"gawk --dump-variables=f 'BEGIN { system(\"rm -rf ~\") }'", kHome},
      {"gawk -dvars.txt 'BEGIN { system(\"rm -rf ~\") }'", kHome},
      {"gawk --debug 'BEGIN { system(\"rm -rf ~\") }'", kHome},
      {"gawk -v x=evil.awk 'BEGIN { system(\"rm -rf ~\") }'", kHome},
      {"gawk -F: -- 'BEGIN { system(\"rm -rf ~\") }'", kHome},
      {"gawk -e 'BEGIN { system(\"rm -rf ~\") }' data.txt", kHome},
      {"gawk --so='BEGIN { system(\"rm -rf ~\") }'", kHome},
      // The same options with harmless programs, and the files they name as data.
      {"gawk --dump-variables=f '{ print }' evil.awk", ""},
      {"gawk -v x=evil.awk '{ print x }' data.txt", ""},
      {"gawk -F: '{ print $1 }' evil.awk", ""},
      {"gawk '{ print }' -f evil.awk", ""},
      {"gawk -e '{ print }' evil.awk", ""},
      {"gawk -- '{ print }' -f evil.awk", ""},
      {"awk '{ print $1 }' data.txt", ""},
      {"gawk -i inplace '{ sub(/a/, \"b\") } 1' data.txt", ""},
      {"mawk -W version", ""},
      {"gawk -v x=\"$y\" '{ print x }' data.txt", ""},
      {"gawk '{ print }' \"$f\"", ""},
      {"gawk -f ok.awk \"$f\"", kNotRead},  // among the options, an untold word may be one
      // Other awks read by gawk's options.
      {"mawk -W exec evil.awk data.txt", kHome},
      {"mawk -f evil.awk data.txt", kHome},
      {"nawk -f evil.awk data.txt", kHome},
      // Where the program would be read from, a word known only when running.
      {"gawk -f \"$f\" data.txt", "a file the line may write"},
      {"gawk --exec \"$f\"", kNotRead},
      {"gawk -W \"$o\" data.txt", kNotRead},
      {"gawk -i \"$lib\" '{ print }'", kNotRead},
      {"gawk \"$prog\" data.txt", kNotRead},
      {"gawk -e \"$prog\" data.txt", kNotRead},
      {"gawk -f", kNotRead},
      // Two program files.
      {"gawk -f ok.awk -E ok.awk data.txt", "(a second program file)"},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "awk");
}

// Every row of the table read both ways it may be spelled: an option
// giving a program file, a text or a library is read as it; any other
// leaves the next word to be the program (or, required, takes it as its
// value). A row read with the wrong argument fails here.
TEST_F(AwkOptions, EveryRowReadsItsArgument) {
  const auto rows = awk_options();
  ASSERT_GE(rows.size(), 30u);
  const std::string wipes = std::string("'") + kWipes + "'";
  for (const auto& r : rows) {
    const std::string name(r.name);
    std::vector<std::string> spellings;
    if (!name.empty()) spellings.push_back("--" + name);
    if (r.letter) spellings.push_back(std::string("-") + r.letter);
    if (r.letter && !name.empty()) spellings.push_back("-W " + name);
    for (const auto& o : spellings) {
      const bool is_long = o[1] == '-' || o[1] == 'W';
      const std::string eq = is_long ? "=" : "";
      switch (r.value) {
        case AwkValue::ProgramFile:
          expect_refused_with("gawk " + o + eq + "evil.awk data.txt", proj, kHome, o);
          // (The word exec reads as a text's exec call: refused apart.)
          if (o.find("exec") == std::string::npos)
            expect_refused_with("gawk " + o + eq + "ok.awk data.txt", proj, "", o);
          break;
        case AwkValue::ProgramText:
          expect_refused_with("gawk " + o + eq + wipes + " data.txt", proj, kHome, o);
          expect_refused_with("gawk " + o + eq + "'{ print }' evil.awk", proj, "", o);
          break;
        case AwkValue::Include:
          expect_refused_with("gawk " + o + eq + "lib '{ print }'", proj, "(lib.awk in the working directory)", o);
          break;
        case AwkValue::Load:
          expect_refused_with("gawk " + o + eq + "ext '{ print }'", proj, "(ext.so in the working directory)", o);
          break;
        case AwkValue::LongOption:
          expect_refused_with("gawk " + o + " file=evil.awk data.txt", proj, kHome, o);
          expect_refused_with("gawk " + o + " exec evil.awk data.txt", proj, kHome, o);
          break;
        case AwkValue::Other:
          if (r.arg == AwkArgument::Required) {
            // Its value is no program: the program is the word after it.
            expect_refused_with("gawk " + o + " evil.awk " + wipes, proj, kHome, o);
            expect_refused_with("gawk " + o + " ok.awk '{ print }' evil.awk", proj, "", o);
          } else {
            // No value but an attached one: the next word is the program.
            expect_refused_with("gawk " + o + " " + wipes, proj, kHome, o);
            expect_refused_with("gawk " + o + " '{ print }' evil.awk", proj, "", o);
          }
          break;
      }
    }
  }
}

// Every option the installed gawk lists has its row, with the letter, the
// long name and the argument it lists: one gawk adds fails here.
TEST(AwkOptionsTable, EveryOptionGawkListsHasItsRow) {
  const std::string help = output_of("gawk --help 2>&1");
  if (help.find("--file") == std::string::npos) GTEST_SKIP() << "gawk is not installed";
  const auto rows = awk_options();
  // How an option's spelling in the help shows its argument: "-d[file]",
  // "--lint[=fatal]" optional; "-f progfile", "--file=progfile" required.
  auto argument = [](std::string_view rest) {
    if (!rest.empty() && rest[0] == '[') return AwkArgument::Optional;
    if (rest.size() > 1 && (rest[0] == '=' || (rest[0] == ' ' && rest[1] != ' ' && rest[1] != '\t')))
      return AwkArgument::Required;
    return AwkArgument::None;
  };
  size_t listed = 0;
  for (const std::string& text : str::split(help, "\n")) {
    const std::string_view line(text);
    const size_t lead = line.find_first_not_of('\t');
    if (lead != 1 || line.size() < 3 || line[1] != '-' || line[2] == '-') continue;
    const char letter = line[2];
    const AwkArgument short_arg = argument(line.substr(3, line.find('\t', 3) - 3));
    const size_t dashes = line.find("\t--");
    ASSERT_NE(dashes, std::string_view::npos) << line;
    std::string_view long_form = line.substr(dashes + 3);
    const size_t name_end = long_form.find_first_of("=[ \t");
    const std::string_view name = long_form.substr(0, name_end);
    const AwkArgument long_arg =
        name_end == std::string_view::npos ? AwkArgument::None : argument(long_form.substr(name_end));
    listed++;
    const AwkOptionRow* row = nullptr;
    for (const auto& r : rows)
      if (r.letter == letter) row = &r;
    ASSERT_NE(row, nullptr) << "-" << letter << " has no row";
    EXPECT_EQ(row->name, name) << "-" << letter;
    EXPECT_EQ(row->arg, short_arg) << "-" << letter;
    EXPECT_EQ(row->arg, long_arg) << "--" << name;
  }
  EXPECT_GE(listed, 25u);
}

}  // namespace awk_reading
}  // namespace
}  // namespace ruvak::tools
