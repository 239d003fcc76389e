// The allow lists of the programs the reader may call read-only: every
// listed option is read-only in each spelling, options off the lists are
// asked, and the lists classify every long option the installed programs
// document.
#include <cstdio>
#include <cstdlib>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::permissions {
namespace {

// An operand each program reads without complaint from the reader.
std::string operand_for(const ReadOnlyProgram& p) {
  // diff -r only where it does not follow the links it meets.
  if (p.name == "diff") return "--no-dereference f";
  switch (p.operands) {
    case ReadOnlyOperands::Dates: return "+%s";
    case ReadOnlyOperands::Awk: return "'{ print $1 }' f";
    case ReadOnlyOperands::Sed: return "p f";
    case ReadOnlyOperands::Jq: return ". f";
    case ReadOnlyOperands::Lookup: return "-v ls";
    case ReadOnlyOperands::Variable: return "HOME";
    default: return "f";
  }
}

bool rows_with_options(const ReadOnlyProgram& p) {
  return p.operands != ReadOnlyOperands::Text && p.operands != ReadOnlyOperands::Find &&
         p.operands != ReadOnlyOperands::Git;
}

// The long option names of a row's lists, without their value marks.
std::set<std::string> long_names(const std::vector<std::string_view>& specs) {
  std::set<std::string> out;
  for (auto s : specs) out.insert(std::string(s.substr(0, s.find_first_of("=["))));
  return out;
}

// What a shell command prints, both outputs as its text asks.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// For each option a help text pairs with its long twin ("-X, --name",
// "-X, --name=VALUE", "-X VALUE, --name=VALUE", git's "-X, --[no-]name
// <v>"), expects `program -X [v] operand` and `program --name[=v] operand`
// to be judged alike; v is "1", or `script` for the letter e (a program
// text). The number of pairs checked.
int expect_spellings_agree(const std::string& program, const std::string& help, const std::string& operand,
                           const std::string& script) {
  int pairs = 0;
  for (const auto& line : str::split(help, "\n")) {
    std::string_view l = str::trim_space(line);
    if (l.size() < 6 || l[0] != '-' || l[1] == '-' || !std::isalnum(static_cast<unsigned char>(l[1]))) continue;
    const char letter = l[1];
    size_t at = l.find(", --");
    if (at == std::string_view::npos || at > 12) continue;
    size_t e = at + 4;
    if (l.substr(e, 5) == "[no-]") e += 5;
    std::string long_name = "--";
    while (e < l.size() && (std::isalnum(static_cast<unsigned char>(l[e])) || l[e] == '-')) long_name += l[e++];
    if (e < l.size() && l[e] == '[') continue;  // a value only when attached: no short twin to compare
    const bool takes =
        (e < l.size() && (l[e] == '=' || l.substr(e, 2) == " <" ||
                          (l[e] == ' ' && e + 1 < l.size() && std::isupper(static_cast<unsigned char>(l[e + 1]))))) ||
        (l[2] == ' ' && l.size() > 3 && std::isupper(static_cast<unsigned char>(l[3])));
    const std::string v = letter == 'e' ? script : "1";
    const std::string short_line = program + " -" + letter + (takes ? " " + v : "") + operand;
    const std::string long_line = program + " " + long_name + (takes ? "=" + v : "") + operand;
    EXPECT_EQ(is_read_only_command(short_line), is_read_only_command(long_line))
        << short_line << " and " << long_line << " are judged differently";
    pairs++;
  }
  return pairs;
}

TEST(ReadOnlyPrograms, EveryListedOptionIsReadOnlyInEachSpelling) {
  for (const auto& p : read_only_programs()) {
    if (!rows_with_options(p)) continue;
    const std::string name(p.name), operand = operand_for(p);
    std::vector<std::string> lines;
    for (char c : p.flags) lines.push_back(name + " -" + c + " " + operand);
    if (p.flags.size() >= 2) lines.push_back(name + " -" + std::string(p.flags.substr(0, 2)) + " " + operand);
    // A value each option takes: a harmless script for those that take one.
    auto value_of = [&](std::string_view opt) -> std::string {
      if (p.operands == ReadOnlyOperands::Sed && (opt == "e" || opt == "--expression")) return "p";
      if (p.operands == ReadOnlyOperands::Awk && (opt == "e" || opt == "--source")) return "{print}";
      return "1";
    };
    for (char c : p.values) {
      std::string v = value_of(std::string_view(&c, 1));
      lines.push_back(name + " -" + c + " " + v + " " + operand);
      lines.push_back(name + " -" + c + v + " " + operand);  // the value attached
    }
    for (auto spec : p.longs) {
      std::string opt(spec.substr(0, spec.find_first_of("=[")));
      if (spec.ends_with("[=]")) {
        lines.push_back(name + " " + opt + " " + operand);
        lines.push_back(name + " " + opt + "=1 " + operand);
      } else if (spec.ends_with("==")) {
        lines.push_back(name + " " + opt + " a 1 " + operand);
      } else if (spec.ends_with("=")) {
        lines.push_back(name + " " + opt + " " + value_of(opt) + " " + operand);
        lines.push_back(name + " " + opt + "=" + value_of(opt) + " " + operand);
      } else {
        lines.push_back(name + " " + opt + " " + operand);
      }
    }
    for (const auto& line : lines) EXPECT_TRUE(is_read_only_command(line)) << line;
  }
}

TEST(ReadOnlyPrograms, OptionsOffTheListsAreAsked) {
  for (const auto& p : read_only_programs()) {
    if (!rows_with_options(p)) continue;
    const std::string name(p.name), operand = operand_for(p);
    // Every short letter the row does not list, alone and behind a listed
    // flag.
    for (char c = 'A'; c <= 'z'; c++) {
      if (!std::isalpha(static_cast<unsigned char>(c)) || p.flags.find(c) != std::string_view::npos ||
          p.values.find(c) != std::string_view::npos)
        continue;
      std::string line = name + " -" + c + " " + operand;
      EXPECT_FALSE(is_read_only_command(line)) << line;
      if (!p.flags.empty()) {
        line = name + " -" + p.flags[0] + c + " " + operand;
        EXPECT_FALSE(is_read_only_command(line)) << line;
      }
    }
    for (auto spec : p.refused) {
      std::string opt(spec);
      EXPECT_FALSE(is_read_only_command(name + " " + opt + "=x " + operand)) << name << " " << opt;
      EXPECT_FALSE(is_read_only_command(name + " " + opt + " x " + operand)) << name << " " << opt;
    }
    EXPECT_FALSE(is_read_only_command(name + " --no-such-option " + operand)) << name;
  }
}

// Options that write, run or reach out, in the spellings getopt accepts.
TEST(ReadOnlyPrograms, WritingOptionsInEverySpelling) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      // sort
      {"sort -T ../spill big-list.txt", false},
      {"sort -T../spill f", false},
      {"sort -uT ../spill f", false},
      {"sort -u -S 4k -T ../spill big-list.txt", false},
      {"sort --temporary-directory=../spill f", false},
      {"sort --temporary-directory ../spill f", false},
      {"sort --temp=x f", false},
      {"sort --te x f", false},
      {"sort -ro out f", false},
      {"sort -o out f", false},
      {"sort --output=out f", false},
      {"sort --o=out f", false},
      {"sort --compress-program=gzip f", false},
      {"sort --com=gzip f", false},
      {"sort -S 1k f", false},
      {"sort --buffer-size=1k f", false},
      {"sort --batch-size=2 -m a b", false},
      {"sort -k2,2n list.txt", true},
      {"sort -k 2,2n -t: f", true},
      {"sort -nrk2 f", true},
      {"sort --rev f", true},
      {"sort --re f", true},  // only --reverse begins so among sort's long options
      {"sort --r f", false},  // --random-sort, --random-source, --reverse: ambiguous
      // date
      {"date -s 2020-01-01", false},
      {"date --set=x", false},
      {"date --se x", false},
      {"date 010100002030", false},
      {"date -u +%s", true},
      {"date -d @0", true},
      // sed
      {"sed -i s/a/b/ f", false},
      {"sed -ni p f", false},
      {"sed -n -i.bak p f", false},
      {"sed --in-place=.bak p f", false},
      {"sed --in p f", false},
      {"sed -f s.sed f", false},
      {"sed --fi s.sed f", false},
      {"sed -n 1,5p f", true},
      {"sed -ne p f", true},
      {"sed -nep f", true},
      {"sed -e 's/a/b/w out' f", false},
      {"sed -es/a/b/w\\ out f", false},
      // awk
      {"awk -f prog.awk f", false},
      {"awk -fprog.awk f", false},
      {"gawk -E prog.awk f", false},
      {"gawk -i inc '{print}' f", false},
      {"gawk -l ext '{print}' f", false},
      {"gawk -d '{print}' f", false},
      {"gawk -dvars '{print}' f", false},
      {"gawk --dump-variables '{print}' f", false},
      {"gawk --dump '{print}' f", false},
      {"gawk -p '{print}' f", false},
      {"gawk --profile=p '{print}' f", false},
      {"gawk --prof '{print}' f", false},
      {"gawk -o '{print}' f", false},
      {"gawk --pretty-print '{print}' f", false},
      {"gawk --pre '{print}' f", false},
      {"gawk -D '{print}' f", false},
      {"gawk -W exec=p '{print}' f", false},
      {"mawk -W exec p f", false},
      {"gawk -F: -v x=1 '{print x}' f", true},
      {"gawk -vx=1 -F: '{print x}' f", true},
      {"gawk --ass x=1 '{print x}' f", true},
      {"gawk -e '{print}' -- f", true},
      {"gawk --source='{print}' f", true},
      {"gawk --source '{print > \"x\"}' f", false},
      {"gawk -e '{print}' -e '{print | \"sh\"}' f", false},
      {"gawk -S '{print}' f", true},
      // find
      {"find . -name x -print", true},
      // -delete is the pattern here, but the text reading refuses the word
      // wherever it stands.
      {"find . -name -delete", false},
      {"find . -newermt 2020-01-01", true},
      {"find -L . \\( -name a -o -name b \\) -print0", true},
      {"find . -delete", false},
      {"find . -exec rm {} ;", false},
      {"find . -fprint out", false},
      {"find . -fls out", false},
      {"find . -fprintf out %p", false},
      {"find . -ok rm {} ;", false},
      {"find . -D exec -print", false},
      {"find . -name x -frobnicate", false},
      // file, diff
      {"file -C -m magic", false},
      {"file -z f.gz", false},
      {"file -p f", false},
      {"file --preserve-date f", false},
      {"file --comp f", false},
      {"file -b f", true},
      {"diff -l a b", false},
      {"diff --paginate a b", false},
      {"diff --pag a b", false},
      {"diff -u a b", true},
      // git: the signing program
      {"git log --show-signature -1", false},
      {"git show --show-sig HEAD", false},
      {"git tag -v v1", false},
      {"git tag --verify v1", false},
      {"git tag -n5 -l", true},
      {"git log -1 --stat", true},
      // command
      {"command -v ls", true},
      {"command -pv ls", true},
      {"command -p ls", false},
      {"command ls", false},
      // head, tail, grep counts
      {"head -5 f", true},
      {"tail -n +2 f", true},
      {"grep -3 x f", true},
      {"seq -5 5", true},
      {"cat -A f", true},
      {"cat -X f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.line), c.want) << c.line;
}

// Every program the text reading bounds is in the table, and every row is
// one the text reading may call read-only.
TEST(ReadOnlyPrograms, TheTableMatchesTheTextReading) {
  std::set<std::string> rows;
  for (const auto& p : read_only_programs()) {
    rows.insert(std::string(p.name));
    std::string line = std::string(p.name) + " " + operand_for(p);
    if (p.operands == ReadOnlyOperands::Git) line = "git status";
    if (p.operands == ReadOnlyOperands::Find) line = "find .";
    EXPECT_TRUE(flat_read_only(line)) << line;
    EXPECT_TRUE(is_read_only_command(line)) << line;
  }
  for (std::string name :
       {"ls",       "cat",      "echo",     "pwd",    "head", "tail",  "grep",   "wc",       "which",
        "diff",     "stat",     "du",       "cd",     "file", "true",  "cut",    "tr",       "jq",
        "tac",      "rev",      "nl",       "column", "fold", "fmt",   "paste",  "comm",     "expand",
        "unexpand", "sleep",    "seq",      "false",  ":",    "test",  "[",      "basename", "dirname",
        "realpath", "readlink", "printenv", "whoami", "id",   "uname", "awk",    "gawk",     "mawk",
        "git",      "sed",      "gsed",     "sort",   "date", "find",  "command"})
    EXPECT_TRUE(rows.count(name)) << name << " has no row";
}

// The long options each installed program documents are classified: on
// its list, or refused. A program that gains an option is asked about
// until the option is classified.
TEST(ReadOnlyPrograms, ListsClassifyEveryDocumentedLongOption) {
  int checked = 0;
  for (const auto& p : read_only_programs()) {
    if (!rows_with_options(p) || p.longs.empty() || p.operands == ReadOnlyOperands::Lookup) continue;
    const std::string name(p.name);
    std::string cmd = "LC_ALL=C command -p " + name + " --help 2>&1";
    if (std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0) continue;
    const std::string help = output_of(cmd);
    if (help.find("--help") == std::string::npos) continue;  // not a program that documents long options
    std::set<std::string> known = long_names(p.longs);
    for (const auto& r : long_names(p.refused)) known.insert(r);
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
      if (at > 0 && help[at - 1] != ' ' && help[at - 1] != ',' && help[at - 1] != '\t' && help[at - 1] != '[' &&
          help[at - 1] != '\n')
        continue;
      size_t e = at + 2;
      while (e < help.size() && (std::isalnum(static_cast<unsigned char>(help[e])) || help[e] == '-')) e++;
      if (e == at + 2 || !std::isalpha(static_cast<unsigned char>(help[at + 2]))) continue;
      std::string opt = help.substr(at, e - at);
      EXPECT_TRUE(known.count(opt)) << name << " documents " << opt << ", which its row does not classify";
    }
    checked++;
  }
  EXPECT_GT(checked, 10) << "few of the programs are installed";
}

// One option, one verdict: the short and the long spelling of each option
// an installed program's --help pairs ("-S, --no-sandbox") are judged
// alike, with a value where the long one takes one.
TEST(ReadOnlyPrograms, ShortAndLongSpellingsOfAnOptionAgree) {
  int pairs = 0;
  for (const auto& p : read_only_programs()) {
    if (!rows_with_options(p) || p.operands == ReadOnlyOperands::Lookup) continue;
    const std::string name(p.name), operand = operand_for(p);
    if (std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0) continue;
    const std::string help = output_of("LC_ALL=C command -p " + name + " --help 2>&1");
    const std::string script = p.operands == ReadOnlyOperands::Sed   ? "p"
                               : p.operands == ReadOnlyOperands::Awk ? "{print}"
                                                                     : "1";
    pairs += expect_spellings_agree(name, help, " " + operand, script);
  }
  EXPECT_GT(pairs, 50) << "few options were paired";
}

// git: every subcommand the reader may call read-only has a row, each listed
// option is read-only in its spellings, options off the rows and git's own
// options before the subcommand are asked.
TEST(ReadOnlyGit, EveryListedOptionIsReadOnlyAndOthersAreAsked) {
  std::set<std::string> rows;
  for (const auto& p : read_only_git_subcommands()) {
    rows.insert(std::string(p.name));
    if (p.operands == ReadOnlyOperands::Text) continue;  // remote and rev-parse: judged by their words
    const std::string cmd = "git " + std::string(p.name);
    std::vector<std::string> lines = {cmd};
    for (char c : p.flags) lines.push_back(cmd + " -" + c);
    for (char c : p.values) {
      lines.push_back(cmd + " -" + c + " 1");
      lines.push_back(cmd + " -" + c + "1");
    }
    for (char c : p.attached) {
      lines.push_back(cmd + " -" + c);
      lines.push_back(cmd + " -" + c + "1");
    }
    for (auto spec : p.longs) {
      std::string opt(spec.substr(0, spec.find_first_of("=[")));
      if (spec.ends_with("[=]")) {
        lines.push_back(cmd + " " + opt);
        lines.push_back(cmd + " " + opt + "=1");
      } else if (spec.ends_with("=")) {
        lines.push_back(cmd + " " + opt + " 1");
        lines.push_back(cmd + " " + opt + "=1");
      } else {
        lines.push_back(cmd + " " + opt);
        if (p.negatable && !opt.starts_with("--no-")) lines.push_back(cmd + " --no-" + opt.substr(2));
      }
    }
    for (const auto& line : lines) EXPECT_TRUE(is_read_only_command(line)) << line;
    for (char c = 'A'; c <= 'z'; c++) {
      if (!std::isalpha(static_cast<unsigned char>(c)) || p.flags.find(c) != std::string_view::npos ||
          p.values.find(c) != std::string_view::npos || p.attached.find(c) != std::string_view::npos)
        continue;
      EXPECT_FALSE(is_read_only_command(cmd + " -" + c)) << cmd << " -" << c;
    }
    for (auto spec : p.refused) {
      EXPECT_FALSE(is_read_only_command(cmd + " " + std::string(spec) + "=x")) << cmd << " " << spec;
      EXPECT_FALSE(is_read_only_command(cmd + " " + std::string(spec) + " x")) << cmd << " " << spec;
    }
    EXPECT_FALSE(is_read_only_command(cmd + " --no-such-option")) << cmd;
  }
  // The rows are the subcommands the text reading allows, no more.
  EXPECT_EQ(rows, (std::set<std::string>{"status", "log", "diff", "show", "branch", "remote", "ls-files", "describe",
                                         "blame", "rev-parse", "cat-file", "shortlog", "tag"}));
  // git's own options change the repository, the configuration or the
  // programs it runs: none is read-only before a read-only subcommand.
  for (std::string global :
       {"-c core.pager=x", "-ccore.pager=x", "--config-env=core.pager=X", "-C sub", "--git-dir=x", "--git-dir x",
        "--work-tree=x", "--exec-path=x", "--exec-path", "-p", "--paginate", "--no-pager", "-P", "--namespace=x",
        "--bare", "--literal-pathspecs", "--no-replace-objects", "--super-prefix=x", "--list-cmds=x"})
    for (std::string sub : {"log", "status", "show HEAD"})
      EXPECT_FALSE(is_read_only_command("git " + global + " " + sub)) << "git " << global << " " << sub;
}

TEST(ReadOnlyGit, WritingRunningAndListingForms) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"git log --oneline -20", true},
      {"git log -5 --stat --format='%h %an %s'", true},
      {"git log -p -M50% -U5 -- src", true},
      {"git log --format=%G? -1", false},
      {"git log --format %GS -1", false},
      {"git log --pretty=format:%h%x20%GK", false},
      {"git show --pretty='tformat:%G?' HEAD", false},
      {"git log -1 '--format=%(describe)'", false},
      {"git log --pretty='tformat:%h %(describe:tags)' -3", false},
      {"git log --format='100%% %h'", true},
      // git's line modifiers between the % and the placeholder's name
      {"git log -1 --format='%+G?'", false},
      {"git log -1 --format='%h %-GS'", false},
      {"git log -1 --format='% GK'", false},
      {"git log -1 --pretty='tformat:%<(3)%+GG'", false},
      {"git shortlog -s --group='format:%+G?' HEAD", false},
      {"git log -1 --format='%+(describe)'", false},
      {"git log -1 --format='%-(describe:tags)'", false},
      {"git log -3 --format='%h%+b%-s% an'", true},
      {"git log --output=x", false},
      {"git log --output x", false},
      {"git diff --output=x", false},
      {"git log --outp=x", false},  // an abbreviation git's hand-read options do not take
      {"git log --onel", false},
      {"git show --show-signature HEAD", false},
      {"git log --no-show-signature", false},
      {"git diff --stat HEAD~1", true},
      {"git diff --no-index a b", true},
      {"git diff --ext-diff", true},
      {"git status --porcelain=v2 -uall", true},
      {"git status --porc", true},  // git's option parser takes the one option it begins
      {"git status --no-porcelain", true},
      {"git status -sb --ignored=matching", true},
      {"git branch", true},
      {"git branch -a -v", true},
      {"git branch --list 'feat*'", true},
      {"git branch -l x", true},
      {"git branch --contains HEAD", true},
      {"git branch newname", false},
      {"git branch -D x", false},
      {"git branch --del x", false},
      {"git branch --no-track x", false},
      {"git branch -u origin/x", false},
      {"git branch --edit-description", false},
      {"git branch --format='%(signature)'", false},
      {"git tag", true},
      {"git tag -l 'v*' --sort=-v:refname", true},
      {"git tag -n5", true},
      {"git tag -n5 v1", true},
      {"git tag v1", false},
      {"git tag -a v1 -m x", false},
      {"git tag -v v1", false},
      {"git tag --ver v1", false},
      {"git tag --sig v1", false},
      {"git remote -v", true},
      {"git remote get-url origin", true},
      {"git remote show -n origin", true},
      {"git remote show origin", false},
      {"git remote add x y", false},
      {"git remote update", false},
      {"git ls-files -z --others --exclude-standard", true},
      {"git ls-files --with-tree HEAD", true},
      {"git describe --tags --always --broken", true},
      {"git describe --tags --always --dirty", false},  // refreshes and writes the index
      {"git describe --no-dirty", false},
      {"git blame -L 1,5 -w f", true},
      {"git blame -C20 -M f", true},
      {"git cat-file -p HEAD", true},
      {"git cat-file --batch-check", true},
      {"git shortlog -sne", true},
      {"git shortlog --format=%GS", false},
      {"git rev-parse --show-toplevel --abbrev-ref HEAD", true},
      {"git grep x", false},
      {"git log --exec=x", false},
      {"git status --frobnicate", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.line), c.want) << c.line;
}

// The options git documents for the subcommands its option parser reads
// (git SUB --git-completion-helper) are classified: on the row, or refused.
// A git that gains an option is asked about until the option is classified.
TEST(ReadOnlyGit, RowsClassifyEveryOptionGitLists) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  int checked = 0;
  for (const auto& p : read_only_git_subcommands()) {
    if (p.operands == ReadOnlyOperands::Text) continue;
    const std::string out = output_of("git " + std::string(p.name) + " --git-completion-helper 2>/dev/null");
    std::set<std::string> known = long_names(p.longs);
    for (const auto& r : long_names(p.refused)) known.insert(r);
    for (const auto& word : str::fields(out)) {
      if (!word.starts_with("--") || word == "--") continue;
      std::string opt = word.substr(0, word.find('='));
      if (known.count(opt)) continue;
      if (opt.starts_with("--no-") && known.count("--" + opt.substr(5)) && p.negatable) continue;
      ADD_FAILURE() << "git " << p.name << " lists " << opt << ", which its row does not classify";
    }
    checked++;
  }
  EXPECT_GE(checked, 10);
}

// git's subcommands too: each short option -h pairs with a long one
// ("-v, --verbose", "-n, --max-count <n>") is judged as the long one.
TEST(ReadOnlyGit, ShortAndLongSpellingsOfAnOptionAgree) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  int pairs = 0;
  for (const auto& p : read_only_git_subcommands()) {
    if (p.operands == ReadOnlyOperands::Text) continue;
    const std::string cmd = "git " + std::string(p.name);
    const std::string help = output_of("LC_ALL=C " + cmd + " -h 2>&1");
    pairs += expect_spellings_agree(cmd, help, "", "1");
  }
  EXPECT_GT(pairs, 20) << "few options were paired";
}

// Carriers of commands: a deny rule meets the command each one runs, in
// every way it takes it, and no carrier is read-only.
TEST(ReadOnlyPrograms, CarriersMeetDenyRules) {
  auto cfg = parse_bytes(R"J({"deny":["Bash(rm:*)"]})J");
  ASSERT_TRUE(cfg.ok());
  for (std::string line : {
           "flock l rm -rf x",
           "flock -w 5 l rm -rf x",
           "flock -n l -c 'rm -rf x'",
           "flock --command='rm -rf x' l",
           "/usr/bin/flock l rm -rf x",
           "chroot / rm -rf x",
           "chroot --userspec=0:0 / rm -rf x",
           "su -c 'rm -rf x'",
           "su root -c 'rm -rf x'",
           "su - root --comm 'rm -rf x'",
           "runuser -u root rm -rf x",
           "runuser -l root -c 'rm -rf x'",
           "sg wheel 'rm -rf x'",
           "watch rm -rf x",
           "watch -n1 'rm -rf x'",
           "watch -d -x rm -rf x",
           "nsenter -t 1 -m rm -rf x",
           "unshare -rm rm -rf x",
           "taskset -c 0 rm -rf x",
           "chrt -f 10 rm -rf x",
           "script -qc 'rm -rf x' /dev/null",
           "strace -f -e trace=file rm -rf x",
           "setpriv --reuid=0 rm -rf x",
           "systemd-run --user --wait rm -rf x",
           "firejail --net=none rm -rf x",
           "bwrap --bind / / rm -rf x",
           "timeout 5 flock l nice rm -rf x",
           "flock l watch 'su -c \"rm -rf x\"'",
           "flock --frobnicate l rm -rf x",
       }) {
    auto [d, reason] = check(*cfg, "Bash", nlohmann::json{{"command", line}}.dump(), "/w");
    EXPECT_EQ(d, Decision::Deny) << line << ": " << reason;
  }
  for (auto name : shell::carrier_names()) {
    EXPECT_EQ(read_only_program(name), nullptr) << name;
    const std::string line = std::string(name) + " l cat f";
    EXPECT_FALSE(is_read_only_command(line)) << line;
  }
}

// Past the reading's bounds the words a carrier may run are left unread: a
// deny rule whose program they name meets the line in every mode, bypass
// included; one whose program they do not name does not.
TEST(ReadOnlyPrograms, CommandsLeftUnreadMeetTheDenyRulesTheyMayMatch) {
  std::string many = "flock --frobnicate l";
  for (int i = 0; i < 20; i++) many += " w" + std::to_string(i);
  std::string deep = "rm -rf x";
  for (int i = 0; i < 10; i++) deep = "sh -c " + nlohmann::json(deep).dump();
  for (const char* mode : {"default", "plan", "bypassPermissions", "acceptEdits"}) {
    auto cfg = parse_bytes(std::string(R"J({"defaultMode":")J") + mode + R"J(","deny":["Bash(rm:*)"]})J");
    ASSERT_TRUE(cfg.ok());
    for (const std::string& line : {many + " rm -rf x", many + " 'sh -c \"rm -rf x\"'", many + " /bin/rm x", deep}) {
      auto [d, reason] = check(*cfg, "Bash", nlohmann::json{{"command", line}}.dump(), "/w");
      EXPECT_EQ(d, Decision::Deny) << mode << ": " << line << ": " << reason;
    }
    auto [d, reason] = check(*cfg, "Bash", nlohmann::json{{"command", many + " ls"}}.dump(), "/w");
    EXPECT_NE(reason, "denied by rule") << mode;
  }
  auto bare = parse_bytes(R"J({"defaultMode":"bypassPermissions","deny":["Bash(*:*)"]})J");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(check(*bare, "Bash", nlohmann::json{{"command", many + " ls"}}.dump(), "/w").first, Decision::Deny);
}

// What prints the program's environment (its provider keys) is no
// read-only command: the dumps, and reads of a process's environment file
// in any spelling. printenv of one harmless variable stays read-only.
TEST(ReadOnlyPrograms, EnvironmentDumpsAreAsked) {
  const char* dumps[] = {
      "printenv",
      "printenv -0",
      "printenv OPENAI_API_KEY",
      "printenv HOME PATH",
      "printenv \"$v\"",
      "env",
      "env -0",
      "env -u HOME",
      "export -p",
      "export",
      "declare -x",
      "declare -p",
      "typeset -x",
      "readonly -p",
      "set",
      "cat /proc/self/environ",
      "head -c 100 /proc/$$/environ",
      "strings /proc/1/environ",
      "less /proc/thread-self/environ",
      "tail /proc/self/task/1/environ",
      "od -c /proc/self/./environ",
      "cat /proc/self/../self/environ",
      "cat /proc/*/environ",
      "cat /proc/self/env*",
      "cat /pr?c/self/e*",
      "cat /*/self/e*",
      "grep -r KEY /proc/self",
      "grep -a KEY /proc/1/root/proc/1/environ",
      "cat < /proc/self/environ",
      "sort /proc/self/environ",
      "awk 1 /proc/self/environ",
      "sed -n p /proc/self/environ",
      "cd /proc/self && cat env*",
      "cd / && cat pro*/self/e*",
      "timeout 5 cat /proc/self/environ",
  };
  for (const char* line : dumps) EXPECT_FALSE(is_read_only_command(line)) << line;
  for (const char* line :
       {"printenv HOME", "printenv -0 PATH", "cat /proc/cpuinfo", "cat /proc/self/status", "cat src/environment.c",
        "grep -rn environ src/", "grep -c processor /proc/cpuinfo", "head -3 /proc/1/cmdline"})
    EXPECT_TRUE(is_read_only_command(line)) << line;

  // Through the gate: asked by default and with no rule, refused in plan
  // mode; a link of the project's to the environment file too; the file
  // tools ask before they read it, plan mode included.
  char tmpl[] = "/tmp/ruvak-environ-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::symlink("/proc/self/environ", (dir + "/notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (dir + "/me").c_str()), 0);
  auto plan = parse_bytes(R"J({"defaultMode":"plan"})J");
  auto none = parse_bytes("{}");
  auto reads = parse_bytes(R"J({"allow":["Read","Grep","Glob"]})J");
  ASSERT_TRUE(plan.ok() && none.ok() && reads.ok());
  for (const std::string line :
       {"printenv", "env", "cat /proc/self/environ", "cat notes.txt", "cat me/environ", "grep -r KEY me"}) {
    const std::string args = nlohmann::json{{"command", line}}.dump();
    EXPECT_EQ(check(*none, "Bash", args, dir).first, Decision::Ask) << line;
    EXPECT_EQ(check(*plan, "Bash", args, dir).first, Decision::Deny) << line;
  }
  EXPECT_EQ(check(*none, "Bash", nlohmann::json{{"command", "cat README"}}.dump(), dir).first, Decision::Allow);
  struct FileCall {
    const char* tool;
    nlohmann::json args;
  };
  const FileCall calls[] = {
      {"Read", {{"file_path", "/proc/self/environ"}}},
      {"Read", {{"file_path", "/proc/1/environ"}}},
      {"Read", {{"file_path", dir + "/notes.txt"}}},
      {"Read", {{"file_path", "me/environ"}}},
      {"Grep", {{"pattern", "KEY"}, {"path", "/proc/self"}}},
      {"Grep", {{"pattern", "KEY"}, {"path", dir + "/me"}}},
      {"Grep", {{"pattern", "KEY"}, {"path", "/"}, {"glob", "proc/*/environ"}}},
      {"Glob", {{"pattern", "/proc/*/env*"}}},
      {"Glob", {{"pattern", "*/self/e*"}, {"path", "/proc/.."}}},
  };
  for (const auto& c : calls) {
    for (const auto* cfg : {&*plan, &*none, &*reads}) {
      auto [d, reason] = check(*cfg, c.tool, c.args.dump(), dir);
      EXPECT_EQ(d, Decision::Ask) << c.tool << " " << c.args.dump() << ": " << reason;
    }
  }
  EXPECT_EQ(check(*reads, "Read", nlohmann::json{{"file_path", "/proc/cpuinfo"}}.dump(), dir).first, Decision::Allow);
  EXPECT_EQ(check(*plan, "Grep", nlohmann::json{{"pattern", "x"}, {"path", dir}}.dump(), dir).first, Decision::Allow);
  std::system(("rm -r " + dir).c_str());
}

// Lines that show a secret of the environment: a variable not known
// harmless in any expansion form, jq's and awk's views of the environment,
// /proc/PID/environ under a rule for the program, a tree that a link leads
// out of. None is read-only; each is asked by default, with only the file
// tools allowed, and under rules for its programs; plan mode refuses it.
// The ordinary reading lines stay read-only.
TEST(ReadOnlyPrograms, SecretsOfTheEnvironmentAreAsked) {
  char tmpl[] = "/tmp/ruvak-secrets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::symlink("/proc/self/environ", (dir + "/notes.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/tree").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/proc/self", (dir + "/tree/me").c_str()), 0);
  const std::vector<std::string> secret = {
      // Every expansion form of a variable that may hold a key.
      "echo $OPENAI_API_KEY",
      "cat \"$KEY\"",
      "printf %s \"${KEY}\"",
      "echo ${#KEY}",
      "test \"$KEY\" = guess",
      "[ \"$KEY\" = x ]",
      "echo ${KEY:0:3}",
      "echo ${KEY#sk-}",
      "echo ${!prefix*}",
      "echo ${!name}",
      "echo $((KEY))",
      "echo $(( KEY + 0 ))",
      "cat <<< \"$KEY\"",
      "cat <<EOF\n$KEY\nEOF",
      "echo \"${HOME:-$KEY}\"",
      "case $KEY in sk-*) echo yes;; esac",
      "for x in $KEY; do echo $x; done",
      "eval 'echo $KEY'",
      "echo \"$@\" $KEY",
      "ls $PWD/$KEY",
      // jq's view of the environment, modules and filters it cannot see.
      "jq -n env",
      "jq -n '$ENV'",
      "jq -n '$ENV.OPENAI_API_KEY'",
      "jq -n '$ ENV'",
      "jq -rn 'env.KEY'",
      "jq -rn '\"\\(env.KEY)\"'",
      "jq -rn '@text \"x\\(env | tostring)\"'",
      "jq -n '{a: env}'",
      "jq -n '[1] | .[env:]'",
      "jq -n '$__prog_args'",
      "jq -n 'get_search_list'",
      "jq -n 'import \"m\" as m; 1'",
      "jq -n 'include \"m\"; 1'",
      "jq -n 'm::f'",
      "jq -n '{env::f}'",
      "jq -n '# note \\\nenv'",
      "jq -f prog.jq f",
      "jq --from-file=prog.jq f",
      "jq -n '\"unclosed'",
      // A definition may shadow a built-in only in its scope: none is read.
      "jq -n 'def f: def env: 1; 2; env'",
      "jq -n 'def env: 1; env'",
      // awk's.
      "awk 'BEGIN{print ENVIRON[\"OPENAI_API_KEY\"]}'",
      "awk 'BEGIN { for (k in ENVIRON) print k, ENVIRON[k] }'",
      "gawk 'BEGIN { print PROCINFO[\"pid\"] }'",
      "gawk 'BEGIN { print SYMTAB[\"ENVIRON\"][\"KEY\"] }'",
      "awk --source 'BEGIN { print ENVIRON[\"K\"] }'",
      // The process's environment file, named or reached.
      "cat /proc/self/environ",
      "ls /proc",
      "grep -r KEY /proc/",
      "cat /proc/$$/environ",
      "cat /proc/1/environ",
      "cat /proc/self/../self/environ",
      "cat notes.txt",
      "cat tree/me/environ",
      "diff --from-file=notes.txt /dev/null",
      "diff --from-file notes.txt /dev/null",
      "grep -fnotes.txt /dev/null",
      "file -mnotes.txt f",
      "sort --files0-from=list",
      // Files named by xargs's input, when running.
      "echo /PROC/SELF/ENVIRON | tr A-Z a-z | xargs cat",
      "echo notes.txt | xargs cat",
      "ls | xargs grep -a KEY",
      "echo -R tree | xargs grep -a KEY",
      "find . -name notes.txt | nice xargs head",
  };
  // Readers that follow the links of a tree and show what they read: not
  // read-only, and no rule for the program covers them (a link below may
  // lead to a process's environment, and the tree is not walked).
  const std::vector<std::string> trees = {"grep -R KEY tree", "grep --dereference-recursive KEY tree",
                                          "grep -rR KEY tree", "diff -r tree /tmp", "diff --recursive tree /tmp"};
  auto plan = parse_bytes(R"J({"defaultMode":"plan"})J");
  auto none = parse_bytes("{}");
  auto reads = parse_bytes(R"J({"allow":["Read","Grep","Glob"]})J");
  auto rules = parse_bytes(
      R"J({"allow":["Bash(cat:*)","Bash(echo:*)","Bash(printf:*)","Bash(test:*)","Bash(awk:*)","Bash(gawk:*)",
                    "Bash(jq:*)","Bash(grep:*)","Bash(diff:*)","Bash(ls:*)","Bash(sort:*)"]})J");
  ASSERT_TRUE(plan.ok() && none.ok() && reads.ok() && rules.ok());
  for (const auto& line : secret) {
    EXPECT_FALSE(bash_line_read_only(read_bash_line(line, dir, dir))) << line;
    const std::string args = nlohmann::json{{"command", line}}.dump();
    EXPECT_EQ(check(*none, "Bash", args, dir).first, Decision::Ask) << line;
    EXPECT_EQ(check(*reads, "Bash", args, dir).first, Decision::Ask) << line;
    EXPECT_EQ(check(*plan, "Bash", args, dir).first, Decision::Deny) << line;
    auto [d, reason] = check(*rules, "Bash", args, dir);
    EXPECT_EQ(d, Decision::Ask) << line << ": " << reason;
  }
  for (const auto& line : trees) {
    EXPECT_FALSE(bash_line_read_only(read_bash_line(line, dir, dir))) << line;
    const std::string args = nlohmann::json{{"command", line}}.dump();
    EXPECT_EQ(check(*none, "Bash", args, dir).first, Decision::Ask) << line;
    EXPECT_EQ(check(*plan, "Bash", args, dir).first, Decision::Deny) << line;
    auto [d, reason] = check(*rules, "Bash", args, dir);
    EXPECT_EQ(d, Decision::Ask) << line << ": " << reason;
  }
  for (const std::string line : {"echo $HOME",
                                 "ls $PWD",
                                 "ls \"$HOME/.config\"",
                                 "cat \"$1\"",
                                 "echo $? $# \"$@\"",
                                 "git status",
                                 "grep -r foo src",
                                 "diff -r --no-dereference a b",
                                 "sort -k2,2n list.txt",
                                 "jq . f",
                                 "jq -r '.env' f",
                                 "jq -r '.items[] | {name, id: .id} | select(.name | test(\"x\"))' f",
                                 "jq -n '[1,2] | add'",
                                 "jq -r '\"\\(.name): \\(.v | tostring)\"' f",
                                 "jq --arg k v '.[$k]' f",
                                 "jq -r '.[] | @csv' f",
                                 "jq -n '$__loc__'",
                                 "jq 'reduce .[] as $x (0; . + $x)' f",
                                 "jq '\"env\" as $e | $e' f",
                                 "awk '{ print $1 }' f",
                                 "awk 'NF { n++ } END { print n }' list.txt",
                                 "echo '$KEY'",
                                 "ls | xargs echo"}) {
    EXPECT_TRUE(bash_line_read_only(read_bash_line(line, dir, dir))) << line;
    EXPECT_EQ(check(*plan, "Bash", nlohmann::json{{"command", line}}.dump(), dir).first, Decision::Allow) << line;
  }
  // Every name jq_known_names lets through computes only: a program of
  // each alone is read-only, and the names that reach outside are absent.
  for (auto n : jq_known_names()) EXPECT_TRUE(jq_program_read_only(std::string(n) + " // 1")) << n;
  for (auto n : {"env", "import", "include", "get_search_list", "get_prog_origin", "get_jq_origin", "modulemeta"})
    EXPECT_FALSE(jq_program_read_only(n)) << n;
  // Every variable harmless_expansion passes is of the shell or known to
  // hold no key; the rest are asked.
  for (auto n : harmless_variable_names()) EXPECT_TRUE(harmless_expansion(n)) << n;
  for (auto n : {"?", "#", "@", "*", "-", "$", "!", "0", "1", "12"}) EXPECT_TRUE(harmless_expansion(n)) << n;
  for (auto n : {"OPENAI_API_KEY", "GITHUB_TOKEN", "KEY", "f", "_", "HOME2", "home", ""})
    EXPECT_FALSE(harmless_expansion(n)) << n;
  std::system(("rm -r " + dir).c_str());
}

// The words xargs adds when running are operands of the program it runs:
// read-only only for a program that reads none of its words as a file
// (one that reads files may be handed any path). Every row is classified
// by its operands.
TEST(ReadOnlyPrograms, XargsFeedsOnlyProgramsThatReadNoFile) {
  for (const auto& p : read_only_programs()) {
    const bool text = p.operands == ReadOnlyOperands::Text;
    for (const std::string& line : {"ls | xargs " + std::string(p.name), "xargs " + std::string(p.name) + " < list"})
      EXPECT_EQ(bash_line_read_only(read_bash_line(line, "", "")), text) << line;
  }
}

// Lines of each class the reader must not call read-only, spelled afresh
// (line breaks and comments in awk, option spellings, wrappers and
// carriers in front): asked with no rule and by default, refused in plan
// mode. The ordinary reading lines run with no question in each.
TEST(ReadOnlyPrograms, FreshSpellingsOfEveryClassAreAsked) {
  const char* writes[] = {
      // awk
      "awk -v o=x '{ print $1 ?\n\"a\" : \"b\" > o }' f",
      "awk '{ printf \"%s\", $1 >\n o }' f",
      "awk '{ print $1, # first\n $2 >> \"log\" }' f",
      "awk '{ print |\n \"sh\" }' f",
      "awk 'BEGIN { while ((\"ls\" | getline l) > 0) print l }'",
      "awk 'BEGIN { getline l < \"/etc/passwd\"; print l }'",
      "awk -e 'BEGIN { x = \"o\" }' -e '{ print > x }' f",
      "awk --source='{ print >x }' f",
      "awk -- '{ print > \"o\" }' f",
      "awk '{ print \\\n > \"o\" }' f",
      "gawk '@include \"x\"' f",
      "awk '{ system(\"id\") }' f",
      "awk '{ sys = \"system\"; @sys(\"id\") }' f",
      "awk '{ fflush(\"o\") }' f",
      "awk '{ print }' /inet/tcp/0/h/80",
      "awk -f /dev/stdin f",
      "awk --exe p f",
      "gawk -W exec=p f",
      "awk -vx=1 -lfoo '{ print x }' f",
      // sort
      "sort -T/tmp/x f",
      "sort -uT /tmp f",
      "sort --temporary-d=x f",
      "sort --tem x f",
      "sort -mo x a b",
      "sort --outp=x f",
      "sort --compress=gzip f",
      "sort -S1 f",
      "sort -k1 -S 2% f",
      "TMPDIR=../spill sort f",
      "env TMPDIR=../spill sort f",
      "export TMPDIR=../spill; sort f",
      "TMPDIR=../spill; export TMPDIR; sort f",
      "read TMPDIR; sort f",
      // sed
      "sed -n 'w out' f",
      "sed 's/x/y/w out' f",
      "sed -n '1{w out\n}' f",
      "sed '1e id' f",
      "sed 's/x/id/e' f",
      "sed -i.bak s/x/y/ f",
      "sed --in-pl s/x/y/ f",
      "sed -n -e p -i f",
      "sed 'r /etc/passwd' f",
      "sed 'W out' f",
      "sed --file=s f",
      "sed -E 's/a/b/;w x' f",
      // find
      "find . -fprint0 x",
      "find . -okdir rm {} \\;",
      "find . -execdir sh -c x \\;",
      "find . -name '*.c' -printf '%p' -fprintf out '%p'",
      "find . -newer x -delete",
      // git
      "git log --output=x",
      "git -c core.pager=x log",
      "git diff --output x",
      "git show --output=x HEAD",
      "git log -o x",
      "git branch foo",
      "git tag -f v1",
      "git branch -m x y",
      "git branch --set-upstream-to=x",
      "git -C .. status",
      "git --git-dir=x log",
      "git --exec-path=/tmp log",
      "git log --format=tformat:%G?",
      "git log --pretty=%GG",
      // wrappers and carriers in front of a writer
      "timeout -s KILL 2 sort -T x f",
      "timeout --kill-after=1 5 sort -o x f",
      "nice -n5 sort -ox f",
      "env -i sort -o x f",
      "stdbuf -oL sort -o x f",
      "command sort -o x f",
      "xargs sort -o x",
      "time -p sort -o x f",
      "nohup sort -o x f",
      "setsid sort -o x f",
      "ionice -c3 sort -o x f",
      "flock l sort -o x f",
      "busybox sort -o x f",
      "sudo sort -o x f",
      "watch sort -o x f",
      "timeout -s KILL 2 cat f",
  };
  auto plan = parse_bytes(R"J({"defaultMode":"plan"})J");
  auto none = parse_bytes("{}");
  auto other = parse_bytes(R"J({"allow":["Read"]})J");
  ASSERT_TRUE(plan.ok() && none.ok() && other.ok());
  auto decide = [](const Config& cfg, const std::string& line) {
    return check(cfg, "Bash", nlohmann::json{{"command", line}}.dump(), "/w").first;
  };
  for (std::string line : writes) {
    EXPECT_FALSE(is_read_only_command(line)) << line;
    EXPECT_EQ(decide(*plan, line), Decision::Deny) << "plan: " << line;
    EXPECT_EQ(decide(*none, line), Decision::Ask) << "no rule: " << line;
    EXPECT_EQ(decide(*other, line), Decision::Ask) << "default: " << line;
  }
  for (std::string line : {"awk 'NF { n++ } END { print n }' list.txt", "sort -k2,2n list.txt", "sed -n 1,5p f",
                           "timeout 20s wc -l list.txt", "git log --oneline -5", "git status --short",
                           "awk -F: '{ print $1 ?\n \"y\" : \"n\" }' f", "sort -u -t, -k1,1 f", "find . -name '*.c'",
                           "timeout -sKILL 5 grep -rn x .", "git diff --stat HEAD~1"}) {
    EXPECT_TRUE(is_read_only_command(line)) << line;
    EXPECT_EQ(decide(*plan, line), Decision::Allow) << "plan: " << line;
    EXPECT_EQ(decide(*none, line), Decision::Allow) << "no rule: " << line;
    EXPECT_EQ(decide(*other, line), Decision::Allow) << "default: " << line;
  }
}

// Wrappers: one reading for every check. The checks that refuse look
// through every wrapper in every spelling; the read-only verdict is never
// more generous than the text reading, which stops at a value it cannot
// tell from a command.
TEST(ReadOnlyPrograms, WrappersReadOnceForEveryCheck) {
  auto cfg = parse_bytes(R"J({"deny":["Bash(rm:*)"]})J");
  ASSERT_TRUE(cfg.ok());
  for (std::string line : {
           "timeout -s KILL 2 rm -rf x",
           "timeout -sKILL 2 rm -rf x",
           "timeout --signal=KILL 2 rm -rf x",
           "timeout --signal KILL 2 rm -rf x",
           "timeout --sig KILL -k 1 2 rm -rf x",
           "time -p rm -rf x",
           "nice -n 5 rm -rf x",
           "nice -5 rm -rf x",
           "nohup rm -rf x",
           "stdbuf -o L rm -rf x",
           "stdbuf --output=L rm -rf x",
           "xargs -n 1 rm -rf",
           "sudo -u root rm -rf x",
           "doas -u root rm -rf x",
           "env -i A=1 rm -rf x",
           "env -u HOME rm -rf x",
           "env -S 'rm -rf x'",
           "env --split-string='rm -rf x'",
           "command -p rm -rf x",
           "exec -a name rm -rf x",
           "ionice -c 3 rm -rf x",
           "setsid -w rm -rf x",
           "setsid --fork rm -rf x",
           "busybox rm -rf x",
           "toybox rm -rf x",
           "timeout 5 nice -n 1 env A=1 setsid rm -rf x",
       }) {
    auto [d, reason] = check(*cfg, "Bash", nlohmann::json{{"command", line}}.dump(), "/w");
    EXPECT_EQ(d, Decision::Deny) << line << ": " << reason;
  }
  std::set<std::string> read;
  for (auto n : shell::wrapper_names()) read.insert(std::string(n));
  // The wrappers the text reading strips and the floor skips.
  for (std::string n : {"timeout", "time", "nice", "nohup", "stdbuf", "xargs", "sudo", "doas", "env", "command", "exec",
                        "ionice", "setsid"})
    EXPECT_TRUE(read.count(n)) << n << " is not read by the one wrapper reading";
  // Path rules meet what the program behind the wrappers writes.
  auto paths = parse_bytes(R"J({"allow":["Bash"],"deny":["Edit(//spill/**)"]})J");
  ASSERT_TRUE(paths.ok());
  for (std::string line : {"timeout -sKILL 2 sort -u -S 4k -T ../spill big.txt",
                           "timeout --signal=KILL 2 sort -T ../spill f", "timeout -s KILL 2 sort -T ../spill f",
                           "nice -n 1 sort -uT../spill f", "env -u A setsid sort --temp=../spill f",
                           "busybox sort -T ../spill f", "xargs sort --temporary-directory ../spill"}) {
    // The directory does not exist: what may come below it is asked about.
    auto [d, reason] = check(*paths, "Bash", nlohmann::json{{"command", line}}.dump(), "/w");
    EXPECT_NE(d, Decision::Allow) << line;
    EXPECT_NE(reason.find("Edit(//spill/**)"), std::string::npos) << line << ": " << reason;
  }
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"timeout 20s wc -l list.txt", true},
      {"timeout -s KILL 2 cat f", false},
      {"timeout -sKILL 2 cat f", true},
      {"timeout -sKILL 2 sort -T ../spill f", false},
      {"timeout --signal=KILL 2 sort -T ../spill f", false},
      {"nice -n 5 cat f", true},
      {"nice cat f", true},
      {"busybox cat f", false},
      {"setsid cat f", false},
      {"env -S 'cat f'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace ruvak::permissions
