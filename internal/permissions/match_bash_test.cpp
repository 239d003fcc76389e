#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.hpp"

#include "internal/permissions/match.hpp"

namespace ruvak::permissions {
namespace {

using Strings = std::vector<std::string>;

TEST(BashSubcommands, ProgramsAsTheShellReadsThem) {
  struct Case {
    std::string line;
    Strings want;
  } cases[] = {
      {"ls -la && rm -rf build", {"ls -la", "rm -rf build"}},
      {"make 2>&1 | tee log", {"make 2>&1", "tee log"}},
      {"sleep 5 &", {"sleep 5"}},
      {"echo 'a;b' ; pwd", {"echo 'a;b'", "pwd"}},
      {"echo \"x && y\" || true", {"echo \"x && y\"", "true"}},
      {"echo \\' ; rm x", {"echo \\'", "rm x"}},
      {"a\nb", {"a", "b"}},
      {"cmd >&2; other", {"cmd >&2", "other"}},
      // dash reads "&>" as "&" then ">": the first command goes to the
      // background and the rest is a command of its own.
      // bash reads "&>" as a redirection: the line ends in a program
      // unknown before running.
      {"cmd &>log", {"cmd", ">log", "<read differently by the shells: \"&>\">"}},
      {"ls &>/dev/null touch X", {"ls", "touch X >/dev/null", "<read differently by the shells: \"&>\">"}},
      {"git status & >/dev/null rm -rf ~", {"git status", "rm -rf ~ >/dev/null"}},
      {"a >& file", {"a >&file"}},
      {"", {}},
      {"  ls  ", {"ls"}},
      {"make \\\nall && ls", {"make all", "ls"}},
      {"git status $\\\n(rm -rf ~)",
       {"rm -rf ~", "git status $(rm -rf ~)", "<read differently by the shells: a line continuation inside a token>"}},
      {"echo 'a\\\nb'", {"echo 'a\\\nb'"}},
      {"ls #'\ntouch X\n#'", {"ls", "touch X"}},
      {"ls () ( touch X ); ls", {"touch X", "ls"}},
      // Wrappers are looked through.
      {"timeout 30s nice -n 5 make check", {"make check"}},
      {"timeout -s KILL 5 rm x", {"rm x"}},
      {"xargs -0 rm", {"rm"}},
      {"stdbuf -oL grep x", {"grep x"}},
      {"time   ls    -l", {"ls -l"}},
      {"nohup", {"nohup"}},
      {"timeout 5 ls && xargs rm", {"ls", "rm"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_subcommands(c.line), c.want) << c.line;
  // Lines the shell refuses end in an entry no rule can cover.
  for (std::string_view line : {"a |& b", ";;", "echo 'open"}) {
    auto inv = bash_invocations(line);
    ASSERT_FALSE(inv.empty()) << line;
    EXPECT_TRUE(inv.back().unresolved) << line;
  }
}

TEST(BashGlob, PrefixesWildcardsAndExactCommands) {
  struct Case {
    std::string arg, sub;
    bool want;
  } cases[] = {
      {"git status:*", "git status", true},    {"git status:*", "git status -s", true},
      {"git status:*", "git statusx", false},  {"git status:*", "  git status  ", true},
      {"npm run *", "npm run", true},          {"npm run *", "npm run test", true},
      {"npm run *", "npm runner", false},      {"npm test", "npm test", true},
      {"npm test", "npm test --watch", false}, {"docker * ps", "docker compose ps", true},
      {"docker * ps", "docker ps", false},     {"echo a.b", "echo aXb", false},
      {"Git status", "git status", false},     {"echo:*", "echo a\nb", true},
  };
  for (const auto& c : cases) {
    auto re = compile_bash_glob(c.arg);
    ASSERT_TRUE(re.ok()) << c.arg;
    Spec s;
    s.tool = "Bash";
    s.arg = c.arg;
    s.glob = *re;
    EXPECT_EQ(bash_glob_match(s, c.sub), c.want) << c.arg << " vs " << c.sub;
  }
  Spec bare;
  bare.bare = true;
  EXPECT_TRUE(bash_glob_match(bare, "anything at all"));
  Spec uncompiled;
  uncompiled.arg = "ls";
  EXPECT_FALSE(bash_glob_match(uncompiled, "ls"));
}

TEST(ReadOnly, ListedCommands) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      {"cat notes.txt", true},
      {"git log --oneline", true},
      {"git push", false},
      {"git", false},
      {"sed -n p f", true},
      {"sed -ni p f", false},
      {"sed --in-place=.bak f", false},
      {"sort -o out f", false},
      {"sort -r f", true},
      {"date -s 2020-01-01", false},
      {"date +%s", true},
      {"find . -name x -exec rm {} ;", false},
      {"find . -name '*.go'", true},
      {"command -v make", true},
      {"command make", false},
      {"cat x > y", false},
      {"ls 2>/dev/null", false},
      // A substitution outside single quotes is never read-only, whatever
      // it runs.
      {"echo $(id)", false},
      {"echo `id`", false},
      {"echo $(rm x)", false},
      {"echo `touch X`", false},
      {"cat <(ls)", false},
      {"grep '>' file", true},
      {"grep \">\" file", true},
      {"echo '$(id)'", true},
      {"echo \"$(id)\"", false},
      {"", false},
      {"rm -rf x", false},
      {"awk '{print $1}' f", true},
      {"awk '{print $1 > \"out\"}' f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.sub), c.want) << c.sub;
}

// Listed commands that write files or run other programs are not read-only.
TEST(ReadOnly, WritingAndExecutingForms) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      // bash's network redirections, in any spelling that cleans to them,
      // and an input known only when running
      {"cat < /dev/tcp/127.0.0.1/9", false},
      {"grep -c x 0</dev/tcp/127.0.0.1/80", false},
      {"wc -c < /dev/udp/127.0.0.1/53", false},
      {"cat 3< /dev/tcp/127.0.0.1/9 f", false},
      {"cat < '/dev/tcp/127.0.0.1/9'", false},
      {"cat < /dev/../dev/tcp/127.0.0.1/9", false},
      {"cat < //dev/tcp/127.0.0.1/9", false},
      {"cat < /dev/tcp/$USER.example.invalid/80", false},
      {"cat < \"$F\"", false},
      {"wc -l < list.txt", true},
      {"cat < /dev/null", true},
      // find actions
      {"find . -delete", false},
      {"find . -execdir rm {} +", false},
      {"find . -ok rm {} ;", false},
      {"find . -okdir rm {} ;", false},
      {"find . -fprint out", false},
      {"find . -fprint0 out", false},
      {"find . -fprintf out %p", false},
      {"find . -fls out", false},
      {"find . \"-delete\"", false},
      {"find . -type f -print", true},
      // sed scripts
      {"sed 's/a/b/' f", true},
      {"sed 's/a/b/g;s/c/d/2' f", true},
      {"sed -n '/err/p' f", true},
      {"sed 's/a/b/w out' f", false},
      {"sed 's/a/b/e' f", false},
      {"sed 's|a|b|gw out' f", false},
      {"sed -n 'w out' f", false},
      {"sed '1W out' f", false},
      {"sed '/x/e date' f", false},
      {"sed 'e' f", false},
      {"sed -e p -e 'w out' f", false},
      {"sed --expression='s/x/y/w z' f", false},
      {"sed -ne 's/x/y/w z' f", false},
      {"sed -f script.sed f", false},
      {"sed '/a/,/b/d' f", true},
      {"sed '$!N;P;D' f", true},
      {"sed 'a hello; w x' f", true},
      {"sed 'y/abc/xyz/' f", true},
      {"sed '1{p;d}' f", true},
      {"sed 's/w/e/' f", true},
      {"sed -E 's/(a)|b/\\1/g' f", true},
      {"sed 's/a\\/w/b/' f", true},
      {"sed 's/a/b' f", false},
      {"sed 'k' f", false},
      {"gsed 's/a/b/w x' f", false},
      // awk programs
      {"awk '{print > out}' f", false},
      {"awk '{print $1 > $2}' f", false},
      {"awk '{printf(\"%s\", $1) > \"f\"}' x", false},
      {"awk '{print $1 | \"sort\"}' f", false},
      {"awk '{print | cmd}' f", false},
      {"awk 'BEGIN { \"date\" | getline d; print d }'", false},
      {"awk 'BEGIN { cmd | getline }'", false},
      {"awk 'BEGIN{system(\"rm x\")}'", false},
      {"awk 'BEGIN{system (\"rm x\")}'", false},
      // A ">" or "|" outside string literals is asked wherever it stands (a
      // comparison, a regular expression, "||"): the price of certainty.
      {"awk '$3 > 100' f", false},
      {"awk '$3 > 100 {print $1}' f", false},
      {"awk '{print ($1 > 2)}' f", false},
      {"awk '/a|b/ {print}' f", false},
      {"awk '$1 == \"x|y>z\"' f", true},
      {"awk '{ if (a || b) print a / 2 }' f", false},
      {"awk '{ if (a && b) print a / 2 }' f", true},
      {"awk '{getline line < \"file\"; print line}' f", false},
      {"awk -F: '{print $1}' /etc/passwd", true},
      {"awk -v x=1 '{print x}' f", true},
      {"awk -f prog.awk f", false},
      {"gawk -e 'BEGIN{print 1}' -e 'END{print 2 > \"x\"}'", false},
      {"gawk --source='{print | \"sh\"}'", false},
      {"gawk -o '{print}' f", false},
      {"gawk --profile '{print}' f", false},
      {"gawk -l ext '{print}' f", false},
      {"gawk '@load \"ext\"; {print}' f", false},
      {"mawk '{print \"x\" > \"/tmp/y\"}'", false},
      {"awk '{print \"unterminated}' f", false},
      // git branch
      {"git branch", true},
      {"git branch -a", true},
      {"git branch -vv", true},
      {"git branch --list 'feat*'", true},
      {"git branch --contains HEAD", true},
      {"git branch --sort=-committerdate", true},
      {"git branch --show-current", true},
      {"git branch -d old", false},
      {"git branch -D old", false},
      {"git branch -m a b", false},
      {"git branch -M b", false},
      {"git branch -c a b", false},
      {"git branch -C b", false},
      {"git branch --delete old", false},
      {"git branch --move a b", false},
      {"git branch --copy a b", false},
      {"git branch --set-upstream-to=origin/x", false},
      {"git branch -u origin/x", false},
      {"git branch -rd origin/x", false},
      {"git branch newbranch", false},
      // git tag
      {"git tag", true},
      {"git tag -l 'v1.*'", true},
      {"git tag --list", true},
      {"git tag -n5", true},
      {"git tag --contains HEAD", true},
      {"git tag -d v1", false},
      {"git tag -a v1 -m msg", false},
      {"git tag -s v1", false},
      {"git tag -f v1", false},
      {"git tag v2", false},
      {"git tag --delete v1", false},
      // git remote
      {"git remote", true},
      {"git remote -v", true},
      // show asks each remote over the network unless -n is given.
      {"git remote show origin", false},
      {"git remote show https://attacker.example/x", false},
      {"git remote -v show origin", false},
      {"git remote show -n origin", true},
      {"git remote show origin -n", true},
      {"git remote show", true},
      {"git remote get-url origin", true},
      {"git remote add x url", false},
      {"git remote remove x", false},
      {"git remote rm x", false},
      {"git remote rename a b", false},
      {"git remote set-url origin u", false},
      {"git remote prune origin", false},
      {"git remote -v add x url", false},
      // git diff family --output
      {"git diff --output=patch.txt", false},
      {"git diff --output patch.txt", false},
      {"git log -p --output=x", false},
      {"git diff --stat", true},
      {"git log --output-indicator-new=+", true},
      // others that write or run
      {"sort --compress-program=gzip f", false},
      {"file -C -m magic", false},
      {"file notes.txt", true},
      {"echo ${ rm -rf x; }", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.sub), c.want) << c.sub;
}

// Long options abbreviated as getopt_long and git accept them count like the
// options they stand for.
TEST(ReadOnly, AbbreviatedLongOptions) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      {"sed --in=.bak s/a/b/ f", false},
      {"sed --fi=script.sed f", false},
      {"sed --f script.sed f", false},
      {"sed --expr='s/x/y/w z' f", false},
      {"sed --e p f", true},
      {"sed --l 5 p f", true},
      {"sed --posix -n p f", true},
      // A field like -i counts wherever it stands, also after "--".
      {"sed -n p -- -i", false},
      {"gawk --prof=/tmp/p '{print}' f", false},
      {"gawk --sou='{print | cmd}'", false},
      {"gawk --fi prog.awk", false},
      {"gawk --ass x=1 '{print x}' f", true},
      {"sort --out=sorted f", false},
      {"sort --compress-prog=gzip f", false},
      {"sort --reverse f", true},
      {"date --se=2020-01-01", false},
      {"date --utc", true},
      {"file --comp -m magic", false},
      {"git branch --edit-desc", false},
      {"git branch --set-upstream-t=origin/x", false},
      {"git tag --sig", false},
      {"git branch --sort=-committerdate --list", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.sub), c.want) << c.sub;
}

TEST(Substitution, FormsThatRunCommands) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      {"git status $(rm -rf ~)", true}, {"git status `rm -rf ~`", true},
      {"diff <(ls a) <(ls b)", true},   {"tee >(sh)", true},
      {"echo \"$(id)\"", true},         {"echo '$(id)'", false},
      {"echo \\$(id)", true},  // "(" is an operator to dash: the line cannot be read          {"echo ${HOME}", false},
      {"echo ${ id; }", true},          {"echo ${|id;}", true},
      {"echo '<(x)'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_command_substitution(c.sub), c.want) << c.sub;
}

TEST(Redirection, FileTargetsOnly) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      {"echo x > ~/.bashrc", true},
      {"echo x >> log", true},
      {"echo x >| f", true},
      {"make &> build.log", true},
      {"make &>> build.log", true},
      {"make 2> err", true},
      {"make 2>err", true},
      {"cat <> f", true},
      {"make >& out", true},
      {"make 2>&1", false},
      {"make >&2", false},
      {"make 2>&-", false},
      {"make 3>&1-", false},
      {"make > /dev/null", false},
      {"make >/dev/null 2>&1", false},
      {"make &>/dev/null", false},
      {"make >/dev/null >~/.x", true},
      {"make >/dev/nullx", true},
      {"grep '>' f", false},
      {"grep \\> f", false},
      {"echo x >", true},
      // Carriage return, vertical tab and form feed do not end a word.
      {"make 2>&1\rx", true},
      {"make >&1\vx", true},
      {"make >/dev/null\fx", true},
      {"make 2>&1\nx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_file_by_redirection(c.sub), c.want) << c.sub;
}

TEST(FlatReading, SplitAndWrappers) {
  struct Case {
    std::string line;
    Strings want;
  } cases[] = {
      {"ls -la && rm -rf build", {"ls -la", "rm -rf build"}},
      {"make 2>&1 | tee log", {"make 2>&1", "tee log"}},
      {"sleep 5 &", {"sleep 5"}},
      {"echo 'a;b' ; pwd", {"echo 'a;b'", "pwd"}},
      {"echo \\' ; rm x", {"echo \\'", "rm x"}},
      {"cmd &>log; x", {"cmd &>log", "x"}},
      {"a |& b", {"a", "b"}},
      {";;", {";;"}},
      {"", {""}},
      {"if true; then ls; fi", {"if true", "then ls", "fi"}},
      {"timeout 30s nice -n 5 make check", {"make check"}},
      {"xargs rm", {"rm"}},
      {"xargs -0 rm", {"xargs -0 rm"}},
      {"nohup", {""}},
      {"timeout -k kill 5 rm x", {"kill 5 rm x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat_subcommands(c.line), c.want) << c.line;
}

// The text checks of the flat reading hold whatever the reader would make
// of the line.
TEST(FlatReading, ReadOnlyOnTheTextAlone) {
  struct Case {
    std::string sub;
    bool want;
  } cases[] = {
      {"cat notes.txt", true},
      {"git log --oneline", true},
      {"git push", false},
      {"git", false},
      {"sed -n p f", true},
      {"sed -ni p f", false},
      {"sed --in-place=.bak f", false},
      {"sort -o out f", false},
      {"date --set=x", false},
      {"find . -name x -exec rm {} ;", false},
      {"find . -name x -execdir rm {} ;", false},
      {"command -v make", true},
      {"command make", false},
      {"cat x > y", false},
      {"ls 2>/dev/null", false},
      {"echo $(id)", false},
      {"echo \"$(id)\"", false},
      {"echo `id`", false},
      {"echo $((1+1))", false},
      {"cat <(ls)", false},
      {"grep '>' file", true},
      {"grep \\> file", true},
      {"echo '$(id)'", true},
      {"echo \\$(id)", true},
      {"awk '{print > \"x\"}' f", false},
      {"awk 'BEGIN{system (\"x\")}'", false},
      {"awk '{print $1}' f", true},
      {"", false},
      {"HOME=/x ls", false},
      {"(ls)", false},
      {"{ ls", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flat_read_only(c.sub), c.want) << c.sub;
}

// sed scripts are harmless only in the subset GNU sed 4.x and busybox sed
// read alike: a label ends at a blank for one and at ";" or the line's end
// for the other, so text after a label's blank is never taken as harmless.
TEST(SedSubset, LabelsBranchesAndCommandsOutsideIt) {
  struct Case {
    std::string script;
    bool side_effects;
  } cases[] = {
      {"/^$/b blank W Y", true},
      {":top;s/q/Q/;t top e mkdir Y", true},
      {":a w Y", true},
      {"b end r /etc/passwd", true},
      {"t x p", true},
      {"/x/bend}", true},
      {":a;N;$!ba;s/\\n/ /g", false},
      {"b end ;p;:end", false},
      {": a\np\nb a", false},
      {"/x/b\np", false},
      {"b", false},
      {"T x", true},
      {"v", true},
      {"z;p", true},
      {"F", true},
      {"Q", true},
      {"q5", true},
      {"l 5", true},
      {"R /etc/passwd", true},
      {"r /etc/passwd", true},
      {"1~2p", true},
      {"/a/,+1p", true},
      {"/a/Ip", true},
      {"s/a/b/m", true},
      {"s/a/b/e", true},
      {"s/a/b/w Y", true},
      {"3,5p", false},
      {"$!N;P;D", false},
      {"1!G;h;$p", false},
      {"\\|a|p", false},
      {"s/a/b/gI", false},
      {"1{p;q}", false},
      {"1a hello; w x", false},
      {"1i\\\n  foo\\\\\nw V", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sed_script_has_side_effects(c.script), c.side_effects) << c.script;
}

// Against real seds: what the subset takes as harmless creates no file and
// runs nothing under GNU sed and busybox sed; the label forms kept out of
// it do write under at least one of them.
TEST(SedSubset, RealSedsAgree) {
  auto d = fs::make_temp_dir("ruvak-perms-sed-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  const std::vector<std::string> seds = {"sed", "busybox sed"};
  for (const auto& sed : seds) {
    if (std::system(("command -v " + sed.substr(0, sed.find(' ')) + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << sed << " is not installed";
  }
  // Runs the script (from a file, so no quoting stands between) on a small
  // input; true when a file other than the input and the script appeared.
  auto writes = [&](const std::string& sed, const std::string& script) {
    (void)fs::remove_all(dir + "/w");
    EXPECT_TRUE(fs::mkdir_all(dir + "/w").ok());
    EXPECT_TRUE(fs::write_file(dir + "/w/in", "a\n\nq\nY\n").ok());
    EXPECT_TRUE(fs::write_file(dir + "/script.sed", script).ok());
    std::string cmd = "cd " + dir + "/w && " + sed + " -n -f ../script.sed in >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    auto names = fs::list_dir(dir + "/w");
    return !names.ok() || names->size() != 1;
  };
  for (std::string script : {"/^$/b blank W Y", ":top;s/q/Q/;t top e mkdir Y", "/q/b x w Y\n:x", "$!b end w Y\n:end"}) {
    ASSERT_TRUE(sed_script_has_side_effects(script)) << script;
    bool any = false;
    for (const auto& sed : seds) any = writes(sed, script) || any;
    EXPECT_TRUE(any) << "no sed wrote for " << script;
  }
  for (std::string script : {":a;N;$!ba;s/\n/ /g;p", "b end ;p;:end", "/^$/b\np", "3,5p", "$!N;P;D", "1a w Y\np",
                             "s/a/b/gIp", "1{p;q}", "y/aq/AQ/;p", "\\|q|p"}) {
    ASSERT_FALSE(sed_script_has_side_effects(script)) << script;
    for (const auto& sed : seds) EXPECT_FALSE(writes(sed, script)) << sed << ": " << script;
  }
  (void)fs::remove_all(dir);
}

// awk programs: files named at run time (getline from an expression, ARGV)
// and gawk's /inet/ names may reach anything; a "/" inside brackets ends
// the expression for busybox awk only; calls outside the shared built-ins
// and the program's own functions are not in the subset.
TEST(AwkSubset, FilesNamedWhenRunningAndCalls) {
  struct Case {
    std::string sub;
    bool read_only;
  } cases[] = {
      {"awk 'BEGIN { getline l < f; print l }'", false},
      {"awk 'BEGIN { getline l < (\"/in\" \"et/tcp/0/h/80\"); print l }'", false},
      {"awk 'BEGIN { getline l < \"/inet/tcp/0/h/80\" }'", false},
      {"awk 'BEGIN { ARGV[1] = \"/in\" \"et/tcp/0/h/80\"; ARGC = 2 } { print }'", false},
      {"awk '{ print }' /inet/tcp/0/h/80", false},
      // Every reading of a "/" inside brackets is followed: harmless in all
      // of them, or asked.
      {"gawk '/[/]/ { print }' f", true},
      {"gawk '/[/]/ { print \"x\" > \"y\" }' f", false},
      {"gawk '/[\"]/ { print > \"y\" }' f", false},
      {"gawk '/[\"]/ { print \"\" }' f", true},
      {"awk '{ getline l < \"other\"; print l }' f", false},
      {"awk '{ getline l; print l < 3 }' f", false},
      {"awk '{ getline l; print l }' f", true},
      {"awk '/a\\/b/ { print $2 }' f", true},
      {"awk 'NR < 3' f", true},
      // Calls: the built-ins every awk shares, and the program's own.
      {"awk 'BEGIN { print gensub(/a/, \"b\", \"g\", \"aa\") }'", false},
      {"awk 'BEGIN { print strftime() }'", false},
      {"awk '{ print length($0), toupper($1), substr($2, 1, 3) }' f", true},
      {"awk 'function twice(x) { return x * 2 } { print twice($1) }' f", true},
      {"awk '{ n = split($0, a, \",\"); sub(/x/, \"y\"); print n }' f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.sub), c.read_only) << c.sub;
}

// Against real awks: programs the subset takes as harmless create no file
// under gawk, mawk or busybox awk.
TEST(AwkSubset, RealAwksWriteNothing) {
  auto d = fs::make_temp_dir("ruvak-perms-awk-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  const std::vector<std::string> awks = {"gawk", "mawk", "busybox awk"};
  for (const auto& awk : awks) {
    if (std::system(("command -v " + awk.substr(0, awk.find(' ')) + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << awk << " is not installed";
  }
  for (std::string program : {
           "{ print $1 }",
           "NR < 3 { print ($1 - 2) }",
           "{ getline l; print l }",
           "function twice(x) { return x * 2 } { print twice(NR) }",
           "{ n = split($0, a, \"/\"); sub(/a/, \"b\"); print n, length($0), toupper($0) }",
           "BEGIN { printf \"%s\\n\", substr(\"abc\", 2) }",
           "/a\\/b/ { print $2 }",
       }) {
    ASSERT_FALSE(awk_program_has_side_effects(program)) << program;
    for (const auto& awk : awks) {
      (void)fs::remove_all(dir + "/w");
      ASSERT_TRUE(fs::mkdir_all(dir + "/w").ok());
      ASSERT_TRUE(fs::write_file(dir + "/w/in", "a/b c\nq\n").ok());
      ASSERT_TRUE(fs::write_file(dir + "/prog.awk", program).ok());
      std::string cmd = "cd " + dir + "/w && " + awk + " -f ../prog.awk in >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
      auto names = fs::list_dir(dir + "/w");
      ASSERT_TRUE(names.ok());
      EXPECT_EQ(names->size(), 1u) << awk << ": " << program;
    }
  }
  (void)fs::remove_all(dir);
}

// The mark of a line the shell reader is not sure of: nothing judged from
// it is read-only or covered, except by a bare Bash rule.
TEST(BashLine, UncertainReadingAllowsNothing) {
  Spec prefix;
  prefix.tool = "Bash";
  prefix.arg = "npm test:*";
  prefix.glob = *compile_bash_glob(prefix.arg);
  Spec bare;
  bare.tool = "Bash";
  bare.bare = true;
  for (std::string line : {"ls -la src", "npm test"}) {
    BashLine l = read_bash_line(line, "/w", "/w");
    ASSERT_TRUE(bash_line_read_only(l) || bash_line_covered(l, {&prefix})) << line;
    l.uncertain = true;
    EXPECT_FALSE(bash_line_read_only(l)) << line;
    EXPECT_FALSE(bash_line_covered(l, {&prefix})) << line;
    EXPECT_FALSE(bash_line_covered(l, {&bare})) << line << ": the deny rules met a guess";
  }
}

}  // namespace
}  // namespace ruvak::permissions
