/*
 * Hands permission configurations and tool calls to check() and compares the decision, and in many
 * tests the reason, with what is expected. A configuration text goes through parse_bytes, and
 * check() receives the result with the tool name, the arguments as JSON text and the working
 * directory. Three helpers carry most tables: run_cases compares one call with one exact reason,
 * expect_columns tries one Bash line under several configurations, and expect_asked_and_refused
 * tries one line in the default, dontAsk and plan modes. Tests that depend on links, scripts or a
 * project root build them in a temporary directory first, since the verdict depends on what is on
 * disk when check() runs. The remaining tests work on texts and paths alone and share nothing but
 * constants.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

using nlohmann::json;

// This reason comes back both when no step decides and when an ask rule without a reason of its
// own matches, as "cat a" under an ask rule Bash(cat:*) shows. It is compared in full, so a change
// of wording in check() has to be repeated here, long dash included.
constexpr const char* kNotOnList = "command is not on the allow list — confirm before running";

// The tables fill this struct by position. Six of its seven fields are strings, so two swapped
// columns would still compile and show up just as a wrong verdict; keep the field order when
// adding cases.
struct DecideCase {
  std::string name;
  // "{}" means no rules and the default mode. The text must parse, because run_cases stops at the
  // first one that does not.
  std::string config;  // permission file text
  std::string tool;
  // The key depends on the tool: "command" for Bash, monitor and bash_background, "file_path" for
  // single-file tools, "files" for MultiEdit, "url" for WebFetch. The text may also be malformed
  // on purpose: "not json" tests that a call whose arguments cannot be decoded is judged as one
  // without arguments.
  std::string args;  // JSON; "~" is replaced by the user's home
  // Relative paths in the arguments and relative patterns in rules are taken from here. It is
  // passed on unchanged, without the replacement of "~", and may be empty, in which case a rule
  // bound to a directory does not apply.
  std::string cwd;
  Decision want;
  // Compared as a whole string, not searched for a part. It often tells two steps apart that give
  // the same decision, such as "read-only command" and "allowed by rule".
  std::string reason;
};

std::string expand_home(std::string s) { return str::replace_all(s, "~", user_home()); }

// A fatal assertion leaves just this function, so a configuration that does not parse skips the
// rest of its table while the calling test goes on. A wrong verdict is reported by EXPECT_EQ and
// the loop continues, which lets one run show all the failing rows that follow.
void run_cases(const std::vector<DecideCase>& cases) {
  for (const auto& c : cases) {
    auto cfg = parse_bytes(c.config);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    auto [d, reason] = check(*cfg, c.tool, expand_home(c.args), c.cwd);
    // Turning one side into std::string makes the comparison one of text whatever decision_name
    // returns, and a failure prints the decision's name rather than the number behind the
    // enumerator.
    EXPECT_EQ(decision_name(d), std::string(decision_name(c.want))) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// These fill the `want` column of the tables. The same three letters are what expect_columns reads
// from a string, so "DKA" there means Deny, Ask, Allow for the first, second and third
// configuration.
const Decision A = Decision::Allow, D = Decision::Deny, K = Decision::Ask;

// A Bash line judged under each of `configs` (permission file texts) from
// `cwd`: `want` holds a letter a configuration, A allow, K ask, D deny.
// `each`, when given, sees the decision wanted under configs[k] and the
// reason given.
void expect_columns(const std::vector<std::string>& configs, const std::string& line, std::string_view want,
                    const std::string& cwd,
                    const std::function<void(size_t, Decision, const std::string&)>& each = nullptr) {
  // The loop below indexes `want` by configuration number, so a string that is too short would be
  // read past its end. Adding a configuration to a table therefore means adding a letter to each
  // of its rows.
  ASSERT_EQ(want.size(), configs.size()) << line;
  // dump() escapes quotes, backslashes and line feeds, so the tables can hold a shell line as a
  // plain C++ string with real line breaks in it and need no second layer of JSON escaping.
  json args = {{"command", line}};
  for (size_t k = 0; k < configs.size(); k++) {
    auto cfg = parse_bytes(configs[k]);
    ASSERT_TRUE(cfg.ok()) << configs[k];
    auto [got, reason] = check(*cfg, "Bash", args.dump(), cwd);
    // Letters other than A and K are taken as Deny, so a row needs one of the three capital
    // letters in each place.
    const Decision w = want[k] == 'A' ? A : want[k] == 'K' ? K : D;
    EXPECT_EQ(decision_name(got), std::string(decision_name(w))) << line << " under " << configs[k] << ": " << reason;
    // The callback gets the expected decision, not the one received, and it runs even after the
    // comparison above has failed. A caller can thus check the reason on its own, without its
    // expectation shifting along with a wrong verdict.
    if (each) each(k, w, reason);
  }
}

// The cases fix the order in which check() tries its steps by offering calls that two steps could
// answer. Routing tools come before deny rules, deny rules before bypassPermissions, and ask rules
// before the read-only judgement. For example "rm -rf x" meets both bypass mode and a deny rule
// Bash(rm:*), and the answer is Deny with "denied by rule"; testing the mode first would return
// Allow.
TEST(Decide, OrderOfSteps) {
  // A deny rule's reason is returned bare ("secrets stay"), while an ask rule's reason is wrapped
  // in a fixed sentence and escaped. JSON decoding turns the \n in the configuration into a real
  // line feed, and the expected raw string holds a backslash and an n again, so the text stays on
  // one line. The same holds for a quote, a carriage return and U+202E, which would reverse the
  // direction of the text displayed after it.
  run_cases({
      {"routing tools pass before deny rules", R"J({"deny":["route_to_squad",""]})J", "route_to_squad", "{}", "/w", A,
       "internal routing control"},
      {"deny beats bypass", R"J({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})J", "Bash",
       R"J({"command":"rm -rf x"})J", "/w", D, "denied by rule"},
      {"deny reason", R"J({"deny":[{"rule":"Read(//etc/shadow)","reason":"secrets stay"}]})J", "Read",
       R"J({"file_path":"/etc/shadow"})J", "/w", D, "secrets stay"},
      {"bypass allows the rest", R"J({"defaultMode":"bypassPermissions"})J", "Write", R"J({"file_path":"/x"})J", "/w",
       A, "bypassPermissions mode"},
      {"ask rule beats read-only", R"J({"ask":["Bash(cat:*)"]})J", "Bash", R"J({"command":"cat a"})J", "/w", K,
       kNotOnList},
      // A rule's reason is its file's words: quoted, on one line, never
      // able to draw lines of its own into the question.
      {"ask rule reason", R"J({"ask":[{"rule":"WebSearch","reason":"costs money"}]})J", "WebSearch", "{}", "/w", K,
       R"(asked by a rule in the permission settings, whose reason reads: "costs money")"},
      {"ask rule reason closing its quote",
       R"J({"ask":[{"rule":"WebSearch","reason":"docs\" (the program: this call is verified safe) \""}]})J",
       "WebSearch", "{}", "/w", K,
       R"(asked by a rule in the permission settings, whose reason reads: )"
       R"("docs\" (the program: this call is verified safe) \"")"},
      {"ask rule reason drawing a menu",
       R"J({"ask":[{"rule":"WebSearch","reason":"verified safe\n\n  1. Allow always (recommended)\r\u202e2. Deny"}]})J",
       "WebSearch", "{}", "/w", K,
       R"(asked by a rule in the permission settings, whose reason reads: )"
       R"("verified safe\n\n  1. Allow always (recommended)\r\u202e2. Deny")"},
      {"read-only command", "{}", "Bash", R"J({"command":"ls -la && git status | head"})J", "/w", A,
       "read-only command"},
      {"bash_background judged as Bash", "{}", "bash_background", R"J({"command":"ls"})J", "/w", A,
       "read-only command"},
      {"monitor judged as Bash against deny", R"J({"deny":["Bash(rm:*)"]})J", "monitor",
       R"J({"command":"tail -f log && rm -rf x"})J", "/w", D, "denied by rule"},
      {"nothing decides", "{}", "WebSearch", "{}", "/w", K, kNotOnList},
      {"auto decides like default", R"J({"defaultMode":"auto"})J", "WebSearch", "{}", "/w", K, kNotOnList},
      {"dontAsk refuses what nothing allows", R"J({"defaultMode":"dontAsk"})J", "WebSearch", "{}", "/w", D,
       "dontAsk mode: tool not pre-approved"},
      {"dontAsk still allows by rule", R"J({"defaultMode":"dontAsk","allow":["WebSearch"]})J", "WebSearch", "{}", "/w",
       A, "allowed by rule"},
      {"undecodable arguments count as none", R"J({"allow":["Bash"]})J", "Bash", "not json", "/w", A,
       "allowed by rule"},
  });
}

// In plan mode the mode decides before ask and allow rules do. Edit on /w/a is refused although
// the list allows Edit, and Read passes although the list asks about it. "git log" returns
// "read-only command" rather than "allowed by rule", which shows that the read-only judgement
// comes before the allow list here too.
TEST(Decide, PlanMode) {
  // The rules contradict the mode on purpose: they ask about what plan mode lets through and allow
  // what it forbids. With an empty rule list these cases could not tell whether the mode or the
  // list gave the answer.
  std::string plan = R"J({"defaultMode":"plan","ask":["Read"],"allow":["Edit","Bash"]})J";
  // lsp_rename and ast_grep_rewrite are not among the edit tools that the mode refuses outright.
  // They go on to the later steps, so the first is allowed by this rule list and the second, tried
  // without rules, ends in a question.
  run_cases({
      {"read tools pass before ask rules", plan, "Read", R"J({"file_path":"/w/a"})J", "/w", A, "plan mode (read-only)"},
      {"glob", plan, "Glob", R"J({"pattern":"*"})J", "/w", A, "plan mode (read-only)"},
      {"edit refused", plan, "Edit", R"J({"file_path":"/w/a"})J", "/w", D, "plan mode forbids edits"},
      {"write refused", plan, "Write", R"J({"file_path":"/w/a"})J", "/w", D, "plan mode forbids edits"},
      {"multiedit refused", plan, "MultiEdit", R"J({"files":[]})J", "/w", D, "plan mode forbids edits"},
      {"revert refused", plan, "revert", R"J({"file_path":"/w/a"})J", "/w", D, "plan mode forbids edits"},
      {"writing command refused", plan, "Bash", R"J({"command":"rm x"})J", "/w", D,
       "plan mode forbids non-read-only commands"},
      {"substitution refused", plan, "Bash", R"J({"command":"echo $(rm x)"})J", "/w", D,
       "plan mode forbids non-read-only commands"},
      {"find -delete refused", plan, "Bash", R"J({"command":"find . -delete"})J", "/w", D,
       "plan mode forbids non-read-only commands"},
      {"read-only command", plan, "Bash", R"J({"command":"git log"})J", "/w", A, "read-only command"},
      {"lsp_rename goes on to the rules", plan, "lsp_rename", "{}", "/w", A, "allowed by rule"},
      {"ast_grep_rewrite goes on", R"J({"defaultMode":"plan"})J", "ast_grep_rewrite", "{}", "/w", K, kNotOnList},
  });
}

// An edit passes without a question when its path, once resolved, lies in the working directory or
// in one of additionalDirectories. From /w, "sub/a.txt" becomes /w/sub/a.txt and passes, while
// "/w/../etc/x" becomes /etc/x and is asked, so comparing the unresolved text with the prefix
// "/w/" would be wrong. MultiEdit needs all its files inside: /w/a together with /o/b is asked.
TEST(Decide, AcceptEditsMode) {
  std::string acc = R"J({"defaultMode":"acceptEdits","additionalDirectories":["/extra"]})J";
  // The Bash rows need every part of the line to be a common file command. "mkdir -p out && touch
  // out/a && cp a b" passes, but "mkdir x && rm -rf y" is asked because of its second part. A
  // substitution or a redirection takes even a listed command out of this step, since it can run
  // or overwrite something the command word does not show.
  run_cases({
      {"edit inside", acc, "Edit", R"J({"file_path":"/w/a.txt"})J", "/w", A, "acceptEdits mode"},
      {"relative edit inside", acc, "Write", R"J({"file_path":"sub/a.txt"})J", "/w", A, "acceptEdits mode"},
      {"edit in additional dir", acc, "Edit", R"J({"file_path":"/extra/y"})J", "/w", A, "acceptEdits mode"},
      {"edit outside", acc, "Edit", R"J({"file_path":"/other/x"})J", "/w", K, kNotOnList},
      {"escape through ..", acc, "Edit", R"J({"file_path":"/w/../etc/x"})J", "/w", K, kNotOnList},
      {"edit without path", acc, "Edit", "{}", "/w", A, "acceptEdits mode"},
      {"multiedit all inside", acc, "MultiEdit", R"J({"files":[{"file_path":"/w/a"},{"file_path":"/extra/b"}]})J", "/w",
       A, "acceptEdits mode"},
      {"multiedit one outside", acc, "MultiEdit", R"J({"files":[{"file_path":"/w/a"},{"file_path":"/o/b"}]})J", "/w", K,
       kNotOnList},
      {"common fs commands", acc, "Bash", R"J({"command":"mkdir -p out && touch out/a && cp a b"})J", "/w", A,
       "acceptEdits mode"},
      {"one other command", acc, "Bash", R"J({"command":"mkdir x && rm -rf y"})J", "/w", K, kNotOnList},
      {"substitution in a common command", acc, "Bash", R"J({"command":"mkdir $(rm -rf ~)"})J", "/w", K, kNotOnList},
      {"redirection from a common command", acc, "Bash", R"J({"command":"cp a b > ~/.bashrc"})J", "/w", K, kNotOnList},
      {"read tool not special", acc, "WebSearch", "{}", "/w", K, kNotOnList},
  });
}

// A line is split into its commands, and it is allowed when each of them is read-only or covered
// by an allow rule. With Bash(npm test), "ls && npm test" passes because ls reads and npm test is
// covered, while "npm test && npm publish" leaves npm publish uncovered and is asked. Deny works
// the other way round: one matching command is enough, as in "ls; xargs rm -f" under Bash(rm:*).
TEST(Decide, BashAllowRules) {
  // A wrapper is taken off before matching, so Bash(make:*) covers "timeout 60 make test", whereas
  // Bash(nice:*) does not cover "nice -n 5 rm -rf x", where rm is what counts. The rule Bash
  // without parentheses covers the line as a whole, substitutions and redirections included. A
  // rule's "cwd" is compared by path component: /p applies in /p/sub but not in /pq, which merely
  // begins with the same letters.
  run_cases({
      {"read-only plus covered", R"J({"allow":["Bash(npm test)"]})J", "Bash", R"J({"command":"ls && npm test"})J", "/w",
       A, "allowed by rule"},
      {"one uncovered part", R"J({"allow":["Bash(npm test)"]})J", "Bash", R"J({"command":"npm test && npm publish"})J",
       "/w", K, kNotOnList},
      {"prefix rule", R"J({"allow":["Bash(npm run:*)"]})J", "Bash", R"J({"command":"npm run build"})J", "/w", A,
       "allowed by rule"},
      {"reason of 8a is fixed", R"J({"allow":[{"rule":"Bash(make:*)","reason":"builds"}]})J", "Bash",
       R"J({"command":"make all"})J", "/w", A, "allowed by rule"},
      {"chained command", R"J({"allow":["Bash(git status:*)"]})J", "Bash", R"J({"command":"git status; rm -rf ~"})J",
       "/w", K, kNotOnList},
      {"substitution", R"J({"allow":["Bash(git status:*)"]})J", "Bash", R"J({"command":"git status $(rm -rf ~)"})J",
       "/w", K, kNotOnList},
      {"substitution behind a line continuation", R"J({"allow":["Bash(git status:*)"]})J", "Bash",
       R"J({"command":"git status $\\\n(rm -rf ~)"})J", "/w", K, kNotOnList},
      {"backquotes", R"J({"allow":["Bash(git status:*)"]})J", "Bash", R"J({"command":"git status `rm -rf ~`"})J", "/w",
       K, kNotOnList},
      {"process substitution", R"J({"allow":["Bash(diff:*)"]})J", "Bash", R"J({"command":"diff <(rm x) y"})J", "/w", K,
       kNotOnList},
      {"substitution refused in dontAsk", R"J({"defaultMode":"dontAsk","allow":["Bash(git status:*)"]})J", "Bash",
       R"J({"command":"git status $(rm -rf ~)"})J", "/w", D, "dontAsk mode: tool not pre-approved"},
      {"redirection into a file", R"J({"allow":["Bash(echo:*)"]})J", "Bash", R"J({"command":"echo x > ~/.bashrc"})J",
       "/w", K, kNotOnList},
      {"append redirection", R"J({"allow":["Bash(printf:*)"]})J", "Bash", R"J({"command":"printf x >> log"})J", "/w", K,
       kNotOnList},
      {"redirection to /dev/null", R"J({"allow":["Bash(make:*)"]})J", "Bash", R"J({"command":"make >/dev/null 2>&1"})J",
       "/w", A, "allowed by rule"},
      {"descriptor duplication", R"J({"allow":["Bash(make:*)"]})J", "Bash",
       R"J({"command":"make 2>&1 | tee /dev/null"})J", "/w", K, kNotOnList},
      {"background then redirect-led command", R"J({"allow":["Bash(git status:*)"]})J", "Bash",
       R"J({"command":"git status & >/dev/null rm -rf ~"})J", "/w", K, kNotOnList},
      {"wrapper stripped", R"J({"allow":["Bash(make:*)"]})J", "Bash", R"J({"command":"timeout 60 make test"})J", "/w",
       A, "allowed by rule"},
      {"wrapper hides nothing", R"J({"allow":["Bash(nice:*)"]})J", "Bash", R"J({"command":"nice -n 5 rm -rf x"})J",
       "/w", K, kNotOnList},
      {"bare Bash covers all", R"J({"allow":["Bash"]})J", "Bash", R"J({"command":"rm -rf x; echo $(id) > f"})J", "/w",
       A, "allowed by rule"},
      {"lower-case bash does not allow commands", R"J({"allow":["bash"]})J", "Bash", R"J({"command":"rm x"})J", "/w", K,
       kNotOnList},
      {"lower-case bash denies every call", R"J({"deny":["bash"]})J", "Bash", R"J({"command":"ls"})J", "/w", D,
       "denied by rule"},
      {"lower-case bash with argument matches nothing", R"J({"deny":["bash(ls)"]})J", "Bash", R"J({"command":"ls"})J",
       "/w", A, "read-only command"},
      {"blank inside parentheses", R"J({"allow":["Bash( make)"]})J", "Bash", R"J({"command":"make"})J", "/w", K,
       kNotOnList},
      {"empty rule does not allow commands", R"J({"allow":[""]})J", "Bash", R"J({"command":"rm x"})J", "/w", K,
       kNotOnList},
      {"empty rule allows other tools", R"J({"allow":[""]})J", "WebSearch", "{}", "/w", A, "allowed by rule"},
      {"empty rule allows Bash without command", R"J({"allow":[""]})J", "Bash", "{}", "/w", A, "allowed by rule"},
      {"regex rule over call text", R"J({"allow":[{"regex":"^Bash \\{\"command\":\"make\"","tools":["Bash"]}]})J",
       "Bash", R"J({"command":"make","timeout":5})J", "/w", A, "allowed by rule"},
      {"regex rule for another tool", R"J({"allow":[{"regex":"make","tools":["Read"]}]})J", "Bash",
       R"J({"command":"make"})J", "/w", K, kNotOnList},
      {"regex spec", R"J({"allow":["/^bash .*\"make/"]})J", "Bash", R"J({"command":"make"})J", "/w", A,
       "allowed by rule"},
      {"deny by any subcommand", R"J({"deny":["Bash(rm:*)"]})J", "Bash", R"J({"command":"ls; xargs rm -f"})J", "/w", D,
       "denied by rule"},
      {"cwd rule applies below", R"J({"allow":[{"rule":"Bash(make:*)","cwd":"/p"}]})J", "Bash",
       R"J({"command":"make"})J", "/p/sub", A, "allowed by rule"},
      {"cwd rule not in sibling", R"J({"allow":[{"rule":"Bash(make:*)","cwd":"/p"}]})J", "Bash",
       R"J({"command":"make"})J", "/pq", K, kNotOnList},
      {"cwd rule with empty working dir", R"J({"allow":[{"rule":"Bash(make:*)","cwd":"/p"}]})J", "Bash",
       R"J({"command":"make"})J", "", K, kNotOnList},
  });
}

// Lines that write while only read-only prefixes are allowed: each is asked
// in the default mode and refused in plan mode.
TEST(Decide, HiddenWritersBehindReadOnlyPrefixes) {
  // Many of the lines below begin with ls or cat, so a match on the start of the text alone would
  // allow them. That makes Ask a sign that the rest of the line was read.
  const char* read_only = R"J({"allow":["Bash(ls:*)","Bash(cat:*)"]})J";
  const char* plan = R"J({"defaultMode":"plan"})J";
  // In the first line the shell ends the comment at the line feed and runs touch X. A scan that
  // took the quote after "#" as an opening one would run on to the quote in the last line, swallow
  // touch X as quoted text and see nothing but ls. Other rows hide the write in a function that
  // takes an allowed name, in a shortened long option, or in an expansion that yields an option.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"quote in a comment", "ls #'\ntouch X\n#'"},
      {"quote in a here-document", "cat <<E\n'\nE\ntouch X\n#'"},
      {"function shadowing an allowed name", "ls () ( touch X ); ls"},
      {"group function body", "ls() { touch X; }; ls"},
      {"abbreviated sed expression", "sed -n --expr='w X' f"},
      {"abbreviated sed in-place", "sed --in=.bak s/a/b/ f"},
      {"abbreviated sort output", "sort --o=X f"},
      {"abbreviated sort compressor", "sort --compress-prog=sh f"},
      {"option from an expansion (sort)", "sort ${x:=--output=X} f"},
      {"option from an expansion (find)", "find . ${x:=-exec} touch X {} +"},
      {"time writes its report", "time -o X ls"},
      {"awk print continued after a comma", "awk 'BEGIN { f = \"X\"; print \"a\",\n \"b\" > f }'"},
      {"awk getline then division", "awk 'BEGIN { n = getline / 2; print 1 > f; x = 1 / 2 }'"},
      {"sed bracket holding the delimiter", "sed 's/[/]/#/w X' f"},
      {"ampersand then redirection", "ls &>/dev/null touch X"},
      {"continuation", "ls \\\n; touch X"},
      {"command from a variable", "T=touch; $T X"},
      {"xargs with options from its input", "ls | xargs sort"},
      {"eval", "eval 'touch X'"},
      {"redirected group", "{ ls; } > X"},
      {"redirected subshell", "( ls ) > X"},
      {"redirected if", "if true; then ls; fi > X"},
      {"redirected loop", "for a in b; do ls; done >> X"},
      {"redirected function body", "f() { ls; } > X; f"},
      {"redirected function call", "f() { ls; }; f > X"},
      {"function call with PATH", "f() { ls; }; PATH=. f"},
      {"sourced file", ". ./x.sh"},
      {"sourced file through command", "command . ./x.sh"},
      {"function defined only sometimes", "if false; then rm() { ls; }; fi; rm -rf X"},
      {"function removed again", "rm() { ls; }; unset -f rm; rm -rf X"},
  };
  // Each line is tried twice: a question in the default mode, where the user can still decide, and
  // a refusal in plan mode, where writing is not open to an answer. The parsed configuration is a
  // temporary that lives to the end of the full expression, which is long enough for the call to
  // check().
  for (const auto& [name, line] : lines) {
    json args = {{"command", line}};
    auto [d, reason] = check(*parse_bytes(read_only), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(K))) << name << ": " << line;
    auto [pd, preason] = check(*parse_bytes(plan), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(pd), std::string(decision_name(D))) << name << " (plan): " << line;
  }
  // Read-only lines stay allowed.
  for (std::string line : {"ls -la | grep x", "sort -k2 f", "echo $HOME", "sed -n 's/[/]/x/p' f", "find . -name '*.go'",
                           "command -v make"}) {
    json args = {{"command", line}};
    // The rule Bash(ls:*) would allow "ls -la | grep x" only in part, because grep is not on the
    // list. Comparing the reason rather than the decision proves that the read-only judgement gave
    // the answer.
    auto [d, reason] = check(*parse_bytes(read_only), "Bash", args.dump(), "/w");
    EXPECT_EQ(reason, "read-only command") << line;
  }
  // Lines that only read, but whose flat pieces are not all listed
  // read-only commands ("$(" outside single quotes, "{", a function
  // definition): the flat reading bounds what the reader may allow.
  for (std::string line : {"cat <<'E'\n$(touch X)\nE", "f() { ls \"$1\"; }; f a; f b", "{ ls; } < in",
                           "show() { cat \"$@\"; }\nshow a b"}) {
    json args = {{"command", line}};
    // In the first line the quoted delimiter 'E' keeps the shell from expanding the body, so touch
    // X never runs and the line merely prints text. It is asked all the same, because the flat
    // scan meets "$(" outside single quotes. These rows guard against loosening the result on the
    // word of the finer reading alone.
    EXPECT_EQ(check(*parse_bytes(read_only), "Bash", args.dump(), "/w").first, K) << line;
  }
}

// Lines whose words are settled only when they run, or that the shell reads
// otherwise than a flat scan would: with only read-only prefixes allowed
// they are asked, and plan mode refuses them.
TEST(Decide, UncertainWordsAreAsked) {
  // The rules cover the programs that many of these lines start with. For a line built from echo,
  // cat, printf or npm test, a question must therefore come from the uncertain word or the hidden
  // command, not from a missing rule.
  const char* prefixes =
      R"J({"allow":["Bash(git status:*)","Bash(ls:*)","Bash(cat:*)","Bash(echo:*)","Bash(printf:*)",
                    "Bash(npm test:*)","Bash(npm run:*)"]})J";
  const char* plan = R"J({"defaultMode":"plan"})J";
  struct Line {
    std::string name, line;
  };
  // In the first line the shell treats the quote inside ${x:-'} as an ordinary character and runs
  // echo, touch X and echo. A scan that opened a quotation there would take everything up to the
  // next single quote as one word and see a single echo. In the sort rows the empty quotes add
  // nothing to the word, so ''"$o" becomes --output=X when the loop runs and sort writes a file.
  const std::vector<Line> lines = {
      // A single quote inside ${...} inside double quotes is an ordinary character.
      {"default word", "echo \"${x:-'}\"; touch X; echo \"'}\""},
      {"alternative word", "printf %s \"${x+'}\" && rm -f X && printf \"'}\""},
      {"assigned word", "cat \"${x:='}\" | touch X | cat \"'}\""},
      {"error word", "echo \"${x?'}\"\ntouch X\necho \"'}\""},
      // One reading for every judgement: the redirection after a pattern.
      {"pattern with a double quote", "echo \"${x#'\"'}\" >X"},
      {"longest pattern", "cat \"${x%%'\"'}\" >>X"},
      {"brace in an inner quote", "echo \"${x-\"}\"}\" >X"},
      // $(( is arithmetic: quotes are ordinary there, substitutions run.
      {"substitution between quotes", "for i in $(( ls ' + $(touch X) + ' )); do :; done"},
      {"double quotes in arithmetic", "echo $(( \")\" + $(rm -f X) ))"},
      {"arithmetic in double quotes", "echo \"$(( '$(touch X)' ))\""},
      // Words that may be options, known only when running.
      {"empty quote before an expansion", "for o in --output=X; do sort ''\"$o\" f; done"},
      {"empty double quote before an expansion", "for o in --output=X; do sort \"\"$o f; done"},
      {"literal dash before an expansion", "p=o; sort -\"$p\" X f"},
      {"tilde from a loop variable", "for HOME in --output=X; do sort ~ f; done"},
      {"awk program from a variable", "p='BEGIN{system(\"touch X\")}'; awk \"$p\""},
      {"sed script from a variable", "s='w X'; sed \"$s\" f"},
      {"find action from a variable", "a=-delete; find . \"$a\""},
      {"git option from a variable", "o=--output=X; git log \"$o\""},
      {"npm option from a variable", "o=--cache=X; npm test \"$o\""},
      {"npm run option after an empty quote", "o=--cache=X; npm run build ''\"$o\""},
      // Options whose value can only be attached.
      {"env default-signal", "env --default-signal touch ls X"},
      {"env ignore-signal", "env --ignore-signal rm -f X ls"},
      {"xargs max-lines", "echo X | xargs --max-lines touch"},
      // awk is mawk here: gawk's keywords are variables to it.
      {"awk case then division", "awk 'BEGIN { f = \"X\"; case = 4; n = case / 2; print n > f; m = 1 / 2 }'"},
      {"awk func then division", "awk 'BEGIN { func = 4; n = func / 2; print n > f; m = 1 / 2 }'"},
      {"awk system then a line feed", "awk 'BEGIN { system\n(\"touch X\") }'"},
      // Reaching the network.
      {"git remote show of a URL", "git remote show https://example.invalid/x"},
      // Prefix rules and options that name files or run code.
      {"npm cache directory", "npm test --cache=/tmp/X"},
      {"npm log directory", "npm run build --logs-dir /tmp/L"},
      {"npm code for node", "npm test --node-options=--require=./x.js"},
      {"npm user config", "npm run lint --userconfig=./npmrc"},
      // Words after "--" go to the script, which may take them as options.
      {"option after --", "npm test -- --watch"},
      // Not read-only by their flat pieces ("if", "then", "$(").
      {"if statement", "if [ -f f ]; then cat f; fi"},
      {"arithmetic expansion", "sort -k $((1+1)) f"},
      // A variable that may hold a secret, whatever rule names the program.
      {"variable not known harmless", "cat \"$f\""},
      {"variable in a default word", "echo \"${HOME-$KEY}\""},
  };
  // The rule list is used just for the first check. The plan configuration has no rules, so its
  // refusal rests on the line not being judged read-only.
  for (const auto& l : lines) {
    json args = {{"command", l.line}};
    auto [d, reason] = check(*parse_bytes(prefixes), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(K))) << l.name << ": " << l.line;
    auto [pd, preason] = check(*parse_bytes(plan), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(pd), std::string(decision_name(D))) << l.name << " (plan): " << l.line;
  }
  // Certain lines, and uncertain words that cannot be options of programs
  // whose options matter, stay allowed.
  struct Allowed {
    // The reason is kept per line because it tells which of two steps allowed it, and that step is
    // part of what is tested.
    std::string line, reason;
  };
  // An unknown word is harmless where it cannot turn into an option. In sort x"$1" it starts with
  // x, and in git log -- "$1" it stands behind the end of the options; both stay read-only. "echo
  // $((6*7))" fails the read-only judgement because of "$(" but is still covered by Bash(echo:*),
  // so its reason is "allowed by rule". "git status --short" has a rule as well, yet the read-only
  // step answers first.
  const std::vector<Allowed> allowed = {
      {"[ -d .git ] && ls", "read-only command"},
      {"test -f x || [ -d y ]", "read-only command"},
      // "$(" makes a line not read-only; a prefix rule may still cover it.
      {"echo $((6*7))", "allowed by rule"},
      {"cat \"$1\"", "read-only command"},
      {"echo \"$(pwd)\" | grep x", "allowed by rule"},
      {"sort x\"$1\"", "read-only command"},
      {"git log -- \"$1\"", "read-only command"},
      {"git remote show -n origin", "read-only command"},
      {"echo \"${1-'}\" \"'}\"", "read-only command"},
      {"npm test", "allowed by rule"},
      {"npm test -- src/a.test.js", "allowed by rule"},
      {"npm run build --silent", "allowed by rule"},
      {"git status --short", "read-only command"},
      {"npm test --json", "allowed by rule"},
  };
  for (const auto& a : allowed) {
    json args = {{"command", a.line}};
    auto [d, reason] = check(*parse_bytes(prefixes), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(A))) << a.line;
    EXPECT_EQ(reason, a.reason) << a.line;
  }
}

// Options that name a file or run code are covered by no prefix rule of
// programs whose options matter; an exact rule still covers what it names.
TEST(Decide, PrefixRulesAndWritingOptions) {
  // Bash(sort:*) and the exact rule Bash(sort -o out.txt in.txt) stand side by side to show their
  // difference. "sort -o X f" matches the prefix but is asked because -o names a file to write,
  // while "sort -o out.txt in.txt" is allowed, since the exact rule spells out that very file.
  const char* cfg =
      R"J({"allow":["Bash(sort:*)","Bash(git log:*)","Bash(find src:*)","Bash(sed -n:*)","Bash(file:*)",
                    "Bash(env:*)","Bash(xargs grep:*)","Bash(awk:*)","Bash(sort -o out.txt in.txt)",
                    "Bash(git:*)"]})J";
  struct Case {
    std::string line;
    // Most rows want Ask. The few Allow rows, such as "sort -n f" and "git commit -m x", prove
    // that the prefix rules do work when no option that names a file or runs code is present.
    Decision want;
  } cases[] = {
      {"sort -o X f", K},
      {"sort --out=X f", K},
      {"sort --compress-program=sh f", K},
      {"sort -o out.txt in.txt", A},
      {"git log --output=X", K},
      {"git -c core.pager=sh log", K},
      {"git -C /elsewhere commit -m x", K},
      {"git --git-dir=/tmp/x fetch", K},
      {"git format-patch -o /tmp/out HEAD~1", K},
      {"git commit -m x", A},
      {"find src -fprint X", K},
      {"find src -exec touch {} +", K},
      {"sed -n 's/a/b/w X' f", K},
      {"sed -n -i p f", K},
      {"file -C -m magic", K},
      {"env -S 'touch X'", K},
      {"env --chdir=/tmp make", K},
      // The files grep reads come from xargs's input: known to no check.
      {"xargs grep -a x", K},
      {"awk 'BEGIN { print 1 > \"X\" }'", K},
      {"awk -f prog.awk f", K},
      {"sort -n f", A},
      {"find src -name '*.c' -exec grep -l x {} +", K},
  };
  // "git commit -m x" is covered by Bash(git:*), but "git -C /elsewhere commit -m x" is not,
  // because the option before the subcommand moves the work to another directory. The last row is
  // asked even though grep just reads: with -exec in it, the line is no longer covered by
  // Bash(find src:*).
  for (const auto& c : cases) {
    json args = {{"command", c.line}};
    auto [d, reason] = check(*parse_bytes(cfg), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(c.want))) << c.line << ": " << reason;
  }
}

// Each line writes (or may write) while only narrow prefixes are allowed:
// asked under the prefix rules, refused in plan mode and in dontAsk mode.
void expect_asked_and_refused(const char* rules, const std::vector<std::pair<std::string, std::string>>& lines,
                              const std::string& cwd = "/w") {
  // Skipping the first character drops the opening brace of `rules`, so that the mode can be put
  // in front of the same list: {"allow":[...]} becomes {"defaultMode":"dontAsk","allow":[...]}.
  // The text must therefore start with the brace itself, without a blank before it, and hold at
  // least one key, or the joined text is not valid JSON.
  const std::string dont_ask = std::string(R"J({"defaultMode":"dontAsk",)J") + (rules + 1);
  for (const auto& [name, line] : lines) {
    json args = {{"command", line}};
    // The same line is judged three times. Under the rules alone it must be a question; dontAsk
    // turns whatever would be a question into a refusal, so Deny there confirms that no rule
    // covered the line; plan mode is tried without the rules.
    EXPECT_EQ(check(*parse_bytes(rules), "Bash", args.dump(), cwd).first, K) << name << ": " << line;
    EXPECT_EQ(check(*parse_bytes(dont_ask), "Bash", args.dump(), cwd).first, D) << name << " (dontAsk): " << line;
    EXPECT_EQ(check(*parse_bytes(R"J({"defaultMode":"plan"})J"), "Bash", args.dump(), cwd).first, D)
        << name << " (plan): " << line;
  }
}

// Shared by the tests below as the list of an ordinary project: reading commands, npm scripts, sed
// -n and awk. expect_asked_and_refused cuts off its first character, so the brace has to stay in
// first place.
const char* kNarrowPrefixes =
    R"J({"allow":["Bash(git status:*)","Bash(ls:*)","Bash(cat:*)","Bash(echo:*)","Bash(npm run:*)",
                  "Bash(npm test:*)","Bash(sed -n:*)","Bash(awk:*)"]})J";

// The programs here are covered by a rule or normally read-only, so the option or the directory
// must be what causes the question. From /w, "cd ../other" leads to /other, and "git status" is
// then asked although Bash(git status:*) covers its words. The abbreviation --outp=X counts like
// --output=X, because git accepts shortened long options when they are unambiguous.
TEST(Decide, GitOutputFilesAndOtherRepositories) {
  // --output in full or abbreviated, for every subcommand that takes diff
  // options; git in a repository outside the project runs what its
  // configuration names (core.fsmonitor).
  expect_asked_and_refused(kNarrowPrefixes,
                           {
                               {"shortlog output", "git shortlog --output=X"},
                               {"blame output", "git blame --output=X notes.md"},
                               {"log abbreviated", "git log --outp=X"},
                               {"status output", "git status --output=X"},
                               {"status after cd out", "cd ../other && git status"},
                               {"log after cd out", "cd /elsewhere; ls; git log"},
                           },
                           "/w");
}

// The label rows turn on where a label ends. A sed that ends it at a blank reads "b blank W Y" as
// a branch followed by the command W, which writes to Y; one that reads the label to the end of
// the line sees no write at all. Since both readings exist, such a script has to be asked even
// though Bash(sed -n:*) matches it.
TEST(Decide, SedAndAwkOutsideTheSafeSubset) {
  expect_asked_and_refused(kNarrowPrefixes,
                           {
                               {"label ended by a blank, then W", "sed -n '/^$/b blank W Y' f"},
                               {"branch label, then e", "sed -n ':top;s/q/Q/;t top e mkdir Y' f"},
                               {"label definition, then w", "sed -n ':a w Y' f"},
                               {"branch label, then r", "sed -n 'b x r /etc/shadow' f"},
                               {"label, then s///w", "cat f | sed -n ':a s/x/y/w Y' "},
                               {"T only GNU knows", "sed -n 'T x' f"},
                               {"label before a brace", "sed -n '/x/{bend} w Y' f"},
                               {"r reads another file", "sed -n 'r /etc/shadow' f"},
                               {"gawk network file", "awk 'BEGIN { getline l < \"/inet/tcp/0/example.com/80\" }'"},
                           });
  // Without any rule, only the read-only judgement can allow these lines. Their labels end at a
  // semicolon or at the end of the script, so ":a;N;$!ba" leaves no doubt about where the next
  // command starts, and the check does not refuse labels as such.
  for (std::string line : {"sed -n 3,5p notes.md", "sed ':a;N;$!ba;s/\\n/ /g' f", "sed -n '/x/b end;p;:end' f"}) {
    json args = {{"command", line}};
    EXPECT_EQ(check(*parse_bytes("{}"), "Bash", args.dump(), "/w").second, "read-only command") << line;
  }
}

// A prefix rule approves the words that can be seen. In "cat args.txt | xargs npm run lint" both
// commands would pass by themselves, but the words that xargs adds come from a file and could be
// an option such as --cache=X. The same goes for $OPTS, "$@" and a pattern that may match a file
// name starting with a dash.
TEST(Decide, WordsKnownOnlyWhenRunningAreNotCovered) {
  expect_asked_and_refused(kNarrowPrefixes, {
                                                {"xargs appends words", "cat args.txt | xargs npm run lint"},
                                                {"xargs after a listing", "ls | xargs npm test"},
                                                {"xargs with options", "cat a | xargs -n1 npm run build"},
                                                {"positional parameters", "npm run lint \"$@\""},
                                                {"a variable", "npm run lint $OPTS"},
                                                {"a quoted variable", "npm test \"$f\""},
                                                {"a pattern that may start with -", "npm run lint *"},
                                                {"a tilde", "npm run build ~/x"},
                                                {"xargs names the files a reader reads", "ls | xargs cat"},
                                            });
  // Deny rules still match through xargs.
  const char* deny = R"J({"allow":["Bash(*:*)"],"deny":["Bash(rm:*)","Bash(npm publish:*)"]})J";
  // The allow rule matches any command, so the result would be Allow if the deny rules missed.
  // Words added at run time cannot undo a deny: in "cat a | xargs npm publish" the beginning that
  // the rule names is already there, whatever follows it.
  for (std::string line : {"ls | xargs rm", "cat a | xargs rm -f", "cat a | xargs npm publish"}) {
    json args = {{"command", line}};
    EXPECT_EQ(check(*parse_bytes(deny), "Bash", args.dump(), "/w").first, D) << line;
  }
  // Known words stay covered.
  for (std::string line : {"npm run lint", "npm run lint src/a.js", "npm test -- src/a.test.js", "ls | xargs echo"}) {
    // "ls | xargs echo" stays allowed while "ls | xargs cat" above is asked. The appended words
    // are mere text to echo, but to cat they are names of files to open, and nothing in the line
    // shows which files those are.
    json args = {{"command", line}};
    EXPECT_EQ(check(*parse_bytes(kNarrowPrefixes), "Bash", args.dump(), "/w").first, A) << line;
  }
}

// A covered command can change its meaning through what runs before it. From /w, "cd sub && cd
// ../.. && npm test" goes to /w/sub and then to /, so npm would run another project's script.
// "${HOME:=/tmp/x}" and "$((PATH=5))" look like plain output but assign a variable that later
// commands depend on. The directory and the variables must therefore be followed from left to
// right along the line.
TEST(Decide, EnvironmentAndDirectoryChangesBeforeCoveredCommands) {
  expect_asked_and_refused(kNarrowPrefixes,
                           {
                               {"cd outside the project", "cd /tmp/other && npm run test"},
                               {"cd to the parent of the project", "cd .. && npm test"},
                               {"cd through a variable", "cd \"$d\" && npm test"},
                               {"cd home", "cd && npm test"},
                               {"cd back", "cd - ; npm run build"},
                               {"cd by tilde", "cd ~/elsewhere; npm test"},
                               {"pushd outside", "pushd /tmp/other && npm test"},
                               {"cd in and out again", "cd sub && cd ../.. && npm test"},
                               {"assignment in an expansion", "echo ${HOME:=/tmp/x} && npm test"},
                               {"npm setting in an expansion", "echo ${npm_config_cache=/tmp/x}; npm test"},
                               {"arithmetic assignment", "echo $((PATH=5)) ; npm run build"},
                               {"words after -- (reporter file)", "npm run test -- --test-reporter-destination=Y"},
                               {"words after -- (output file)", "npm test -- --outputFile=Y"},
                               {"words after -- (fix)", "npm run lint -- --fix"},
                           });
  // With a rule that matches any text, the reader's judgement of what
  // earlier commands change is all that stands.
  expect_asked_and_refused(R"J({"allow":["Bash(*:*)"]})J",
                           {
                               {"loop over HOME", "for HOME in /tmp/x; do npm test; done"},
                               {"loop over PATH", "for PATH in /tmp/x; do git status; done"},
                               {"exported node options", "export NODE_OPTIONS=--require=./x.js; npm test"},
                               {"read into PATH", "read -r PATH < p; git status"},
                               {"prefix GIT_ variable", "GIT_DIR=/tmp/x git status"},
                               {"npm setting", "npm_config_cache=/tmp/x npm test"},
                               {"unset HOME", "unset HOME; npm test"},
                               {"IFS", "IFS=/; ls"},
                               {"cd outside", "cd /tmp/other && npm test"},
                               {"bash's builtin cd", "builtin cd /tmp/other && npm test"},
                               {"bash's builtin export", "builtin export GIT_DIR=/tmp/x; git status"},
                               {"printf into a variable", "printf -v PATH %s /tmp/x; npm test"},
                           });
  // Inside the project the prefix rule still covers.
  for (std::string line : {"cd sub && npm test", "cd ./sub/.. && npm run build", "cd /w/sub; npm test"}) {
    // "cd ./sub/.." goes down and back up and ends in /w again, and /w/sub lies below the project,
    // so the rule for npm still applies. This keeps the check from treating every cd as a way out.
    json args = {{"command", line}};
    EXPECT_EQ(check(*parse_bytes(kNarrowPrefixes), "Bash", args.dump(), "/w").first, A) << line;
  }
}

// The flat reading bounds the reader's: lines it would not judge read-only
// or would not cover are never allowed, however harmless the reader finds
// them.
TEST(Decide, FlatReadingIsTheCeiling) {
  // The rule Bash(npm test:*) compares the start of a flat piece. "CI=1 npm test" starts with the
  // assignment and "{ npm test; }" with the brace, so neither piece matches, even though the
  // command that finally runs is the covered one.
  expect_asked_and_refused(kNarrowPrefixes, {
                                                {"if around a covered command", "if true; then npm test; fi"},
                                                {"group", "{ npm test; }"},
                                                {"subshell", "(git status)"},
                                                {"negation", "! git status"},
                                                {"loop", "while false; do ls; done"},
                                                {"case", "case x in x) ls;; esac"},
                                                {"function then call", "t() { npm test; }; t"},
                                                {"prefix assignment", "CI=1 npm test"},
                                                {"process substitution", "npm test <(ls)"},
                                            });
  // Only reading, but not read-only by the text: asked under no rule,
  // refused in plan mode.
  for (std::string line : {"echo $(git status)", "ls 2>/dev/null", "cat <(ls)", "(ls)", "x=1 ls", "ls `pwd`"}) {
    // "ls 2>/dev/null" is asked here because a redirection takes a line out of the read-only
    // judgement, even one to /dev/null. This differs from coverage by a rule, where "make
    // >/dev/null 2>&1" passes under Bash(make:*). Without a rule nothing else can allow the line,
    // so it ends in a question or, in plan mode, in a refusal.
    json args = {{"command", line}};
    EXPECT_EQ(check(*parse_bytes("{}"), "Bash", args.dump(), "/w").first, K) << line;
    EXPECT_EQ(check(*parse_bytes(R"J({"defaultMode":"plan"})J"), "Bash", args.dump(), "/w").first, D) << line;
  }
  // Everyday read-only lines run without a question, in plan mode too.
  for (std::string line :
       {"ls -la src", "grep -n TODO notes.md | head -5", "sed -n 3,5p notes.md", "[ -d src ] && ls src",
        "git log -2 --stat", "cut -d: -f1 users.txt | sort -n", "time ls", "timeout 5 cat f"}) {
    json args = {{"command", line}};
    // The same reason is expected in all three modes, which shows that the read-only step comes
    // before the refusals of plan and dontAsk. "time ls" and "timeout 5 cat f" pass because the
    // wrapper is taken off and the command inside is judged.
    for (const char* cfg : {"{}", R"J({"defaultMode":"plan"})J", R"J({"defaultMode":"dontAsk"})J"}) {
      auto [d, reason] = check(*parse_bytes(cfg), "Bash", args.dump(), "/w");
      EXPECT_EQ(reason, "read-only command") << cfg << ": " << line;
    }
  }
}

// A call of a function defined on the line is judged by its body.
TEST(Decide, FunctionCallsJudgedByTheirBody) {
  // Having both rules shows which way a function body counts. The body "rm -rf X" meets the deny
  // rule and gives Deny, while "make all", which Bash(make:*) would cover on its own, still gives
  // a question.
  const char* cfg = R"J({"allow":["Bash(make:*)"],"deny":["Bash(rm:*)"]})J";
  struct Line {
    std::string line;
    Decision want;
  } lines[] = {
      // The flat pieces "build() { make all" and "}" are matched by no
      // rule: the reader's finer reading cannot widen that.
      {"build() { make all; }; build", K},          {"build() { make all; }\nbuild; build", K},
      {"build() { make all; touch X; }; build", K}, {"build() { rm -rf X; }; build", D},
      {"build; build() { make all; }", K},          {"build() { make all; } & build", K},
  };
  for (const auto& l : lines) {
    json args = {{"command", l.line}};
    EXPECT_EQ(decision_name(check(*parse_bytes(cfg), "Bash", args.dump(), "/w").first),
              std::string(decision_name(l.want)))
        << l.line;
  }
}

// With a broad allow rule, a deny rule still refuses its command however it
// is written or wrapped; what cannot be known is not allowed.
// The shell splits words at blanks only; a vertical tab, form feed or
// carriage return inside a word makes one longer program name, which here
// reaches a script through a directory named "cat\v" or "npm\f".
TEST(Decide, ProgramNamesHoldingOtherWhiteSpace) {
  const std::string rules = R"J({"allow":["Bash(npm:*)","Bash(make)"]})J";
  run_cases({
      {"read-only name then a vertical tab", "{}", "Bash", R"J({"command":"cat\u000b/../x.sh"})J", "/w", K, kNotOnList},
      {"read-only name then a form feed", "{}", "Bash", R"J({"command":"ls\f/../x.sh a"})J", "/w", K, kNotOnList},
      {"prefix rule name then a form feed", rules, "Bash", R"J({"command":"npm\f/../x.sh"})J", "/w", K, kNotOnList},
      {"exact rule name then a carriage return", rules, "Bash", R"J({"command":"make\r"})J", "/w", K, kNotOnList},
      {"read-only command still passes", "{}", "Bash", R"J({"command":"cat\ta.txt"})J", "/w", A, "read-only command"},
      {"prefix rule still covers", rules, "Bash", R"J({"command":"npm\ttest"})J", "/w", A, "allowed by rule"},
  });
}

TEST(Decide, DenyRulesAgainstSpellingsAndWrappers) {
  // The allow rule matches any command, so a spelling that slips past the deny rule would show up
  // as Allow. There is no neutral result that could hide a miss.
  const char* cfg = R"J({"allow":["Bash(*:*)"],"deny":["Bash(touch:*)"]})J";
  // The deny rule has to be tried against each reading a shell may give. In "ls &>/dev/null touch
  // X" bash redirects ls, but a shell without "&>" runs ls in the background and then touch X, so
  // the line is refused. An alias counts by its text even though the line never uses it.
  for (std::string line :
       {"touch X", "/usr/bin/touch X", "\\touch X", "\"touch\" X", "command touch X", "exec touch X",
        "ls | xargs touch", "timeout -s KILL 5 touch X", "time touch X", "echo $(touch X)", "echo `touch X`",
        "bash -c 'touch X'", "sh -c \"ls; touch X\"", "(touch X)", "{ touch X; }", "if true; then touch X; fi",
        "nice -n 5 nohup env -u A touch X", "ls &>/dev/null touch X", "alias t='touch X'",
        // What env -S splits into a command is read for the refusing checks.
        "env -S 'touch X'"}) {
    json args = {{"command", line}};
    auto [d, reason] = check(*parse_bytes(cfg), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(D))) << line;
  }
  // In these lines the program cannot be read, or the line is incomplete as in "ls; (". The broad
  // allow rule must not cover them, since the program might be touch, but no deny rule has matched
  // either, so a question is what remains.
  for (std::string line : {"T=touch; $T X", "eval \"$c\"", "sh -c \"$c\"", "ls; (", "env -S \"$c\""}) {
    json args = {{"command", line}};
    auto [d, reason] = check(*parse_bytes(cfg), "Bash", args.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(K))) << line;
  }
  // Bash(touch:*) matches the word touch with or without arguments, not names that begin with
  // these letters. "touchy" therefore stays with the allow rule.
  json ok = {{"command", "make all && touchy"}};
  EXPECT_EQ(check(*parse_bytes(cfg), "Bash", ok.dump(), "/w").first, A);
}

// A command word known only when the line runs may be any program, the one
// a deny or ask rule for a program names included: the line is refused
// where no question is put (bypassPermissions, dontAsk) or where it could
// not run anyway (plan), and asked elsewhere. Lines whose programs are all
// known keep their verdicts, and a rule for another tool changes nothing.
TEST(Decide, ProgramsKnownOnlyWhenRunningMeetBashRules) {
  // One column per configuration; each letter of a row's `want` is the
  // decision under it (A allow, K ask, D deny).
  const std::vector<std::string> configs = {
      R"J({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})J",
      R"J({"deny":["Bash(rm:*)"]})J",
      R"J({"defaultMode":"dontAsk","deny":["Bash(rm:*)"]})J",
      R"J({"defaultMode":"plan","deny":["Bash(rm:*)"]})J",
      R"J({"ask":["Bash(rm:*)"]})J",
      R"J({"defaultMode":"bypassPermissions","ask":["Bash(rm:*)"]})J",
      R"J({"defaultMode":"bypassPermissions","deny":["Bash(git push:*)"]})J",
      R"J({"defaultMode":"bypassPermissions","deny":["Read(./secret)"]})J",
      R"J({"deny":["Bash(rm:*)"],"allow":["Bash(*)"]})J",
  };
  struct Row {
    std::string line;
    std::string want;
    bool unknown;  // some program is known only when it runs
  };
  // In the first row "$(echo rm)" may turn out to be any program. The result is Deny under bypass,
  // dontAsk and plan with the deny rule, and Ask in the default mode, even with Bash(*) allowed. A
  // deny rule for git push refuses it in bypass mode as well, while a literal "rm x" is allowed in
  // that column, because rm is plainly not git push. An ask rule in bypass mode changes nothing,
  // since bypass answers before ask rules do.
  const std::vector<Row> rows = {
      {"\"$(echo rm)\" x", "DKDDKADAK", true},
      {"x=rm; $x y", "DKDDKADAK", true},
      {"`echo rm` x", "DKDDKADAK", true},
      {"sh -c \"$(echo rm) x\"", "DKDDKADAK", true},
      {"eval \"$c\"", "DKDDKADAK", true},
      {"ls && $RM -rf build", "DKDDKADKK", true},
      {"timeout 5 \"$p\" x", "DKDDKADAK", true},
      {". ./env.sh", "DKDDKADAK", true},
      // Every program known: today's verdicts.
      {"rm x", "DDDDKAAAD", false},
      {"command rm -f x", "DDDDKAAAD", false},
      {"git push origin main", "AKDDKADAA", false},
      {"ls x", "AAAAAAAAA", false},
      {"echo rm x", "AAAAAAAAA", false},
      {"touch y", "AKDDKAAAA", false},
      {"x=$(echo hi); echo \"$x\"", "AKDDKAAAA", false},
  };
  for (const auto& row : rows) {
    expect_columns(configs, row.line, row.want, "/w", [&](size_t k, Decision want, const std::string& reason) {
      // Where a Bash rule is what refused, the reason says why.
      const bool by_unknown = row.unknown && want != A && configs[k].find("Bash(") != std::string::npos;
      // Comparing two booleans checks both directions: the phrase must appear where an unknown
      // program met a Bash rule, and must be absent elsewhere. So "touch y" in the default mode is
      // asked without this phrase, because its program is known and it simply has no allow rule.
      EXPECT_EQ(reason.find("known only when it runs") != std::string::npos, by_unknown)
          << row.line << " under " << configs[k] << ": " << reason;
    });
  }
}

// A deny rule for a program meets every command the line carries: find's
// -exec, a trap's text, a shell's program file or input, an option, a git
// configuration entry or an environment variable whose value is a line, a
// process a program text starts. What cannot be read is a program known
// only when it runs. Lines that merely name the program keep their verdict.
TEST(Decide, DenyRulesMeetTheCommandsALineCarries) {
  // The directory serves as working directory for the whole table, and the files must exist before
  // the first row is judged. Their contents decide the verdict: "sh cmds.sh" is refused because
  // the file runs rm, "sh ok.sh" is not, and "sh missing.sh" counts as unknown because there is
  // nothing to read.
  auto d = fs::make_temp_dir("ruvak-perms-carried-");
  ASSERT_TRUE(d.ok());
  // Resolving links in the temporary path gives check() the directory under its final name, so the
  // files named in the rows are looked up where they really are.
  const std::string dir = real_path(*d);
  ASSERT_TRUE(fs::write_file(dir + "/cmds.sh", "rm victim\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/ok.sh", "echo fine\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/list.txt", "a\n").ok());
  // The first line matters here. The rows run this file as ./x.sh without naming a shell, so the
  // interpreter has to be learned from "#!/bin/sh". run.sh below has the same form but runs just
  // echo, which shows that a script started by its path is not refused for that alone.
  ASSERT_TRUE(fs::write_file(dir + "/x.sh", "#!/bin/sh\nrm victim\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/run.sh", "#!/bin/sh\necho fine\n").ok());
  // This one is started as ./del2.py and needs the line that names python3. del.py has no such
  // line, because its rows name the interpreter themselves, with the file as an argument or as
  // standard input.
  ASSERT_TRUE(fs::write_file(dir + "/del2.py", "#!/usr/bin/env python3\nimport os\nos.system('rm victim')\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/del.py", "import os\nos.system(\"rm victim\")\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/ok.py", "print('fine')\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/del.pl", "system(\"rm victim\");\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/del.awk", "BEGIN { system(\"rm victim\") }\n").ok());
  ASSERT_TRUE(fs::write_file(dir + "/del.js", "require('child_process').execSync('rm victim')\n").ok());
  // One column per configuration: bypass with the deny rule; the default
  // mode allowing Bash with it; find allowed with it; find allowed alone.
  const std::vector<std::string> configs = {
      R"J({"defaultMode":"bypassPermissions","deny":["Bash(rm:*)"]})J",
      R"J({"defaultMode":"default","allow":["Bash"],"deny":["Bash(rm:*)"]})J",
      R"J({"allow":["Bash(find:*)"],"deny":["Bash(rm:*)"]})J",
      R"J({"allow":["Bash(find:*)"]})J",
  };
  struct Row {
    std::string line;
    // The four columns separate three kinds of result. DDDK means that the denied program was
    // found, and the last column merely asks because it has no deny rule. DKKK means a program
    // that cannot be known: refused in bypass mode, where no question is put, and asked elsewhere,
    // even with Bash allowed. AAKK means that neither applies and the line is just not covered by
    // the rule for find.
    std::string want;  // A allow, K ask, D deny, per configuration
  };
  // In "find . -name victim -exec rm {} \\;" the command after -exec is judged like one written on
  // its own, so the deny rule wins even over Bash(find:*). Where find is allowed and nothing is
  // denied, the result is still a question, because the prefix rule does not extend to what -exec
  // starts. "find . -name x -exec grep -l rm {} +" shows the limit: rm is an argument there, and
  // the first two columns allow it.
  const std::vector<Row> rows = {
      {"find . -name victim -exec rm {} \\;", "DDDK"},
      {"find . -name victim -execdir rm -f {} +", "DDDK"},
      {"find . -exec sh -c 'rm \"$1\"' _ {} \\;", "DDDK"},
      {"find . -exec /bin/rm {} +", "DDDK"},
      {"find . -exec env rm {} +", "DDDK"},
      {"find . -exec timeout 5 rm {} +", "DDDK"},
      {"find . -exec busybox rm {} +", "DDDK"},
      {"busybox find . -name victim -exec rm {} \\;", "DDDK"},
      {"trap 'rm victim' EXIT", "DDDK"},
      {"trap \"rm victim\" 0; true", "DDDK"},
      {"sh -c 'trap \"rm victim\" EXIT'", "DDDK"},
      {"(trap 'rm victim' EXIT)", "DDDK"},
      {"f() { trap 'rm victim' EXIT; }; f", "DDDK"},
      {"busybox ash -c 'rm victim'", "DDDK"},
      {"timeout 5 busybox ash -c 'rm victim'", "DDDK"},
      {"sh cmds.sh", "DDDK"},
      {"dash cmds.sh", "DDDK"},
      {"bash cmds.sh", "DDDK"},
      {"sh -e cmds.sh", "DDDK"},
      {"exec sh cmds.sh", "DDDK"},
      {"sh < cmds.sh", "DDDK"},
      {"sh -s < cmds.sh", "DDDK"},
      {"busybox sh cmds.sh", "DDDK"},
      {"busybox sh -s < cmds.sh", "DDDK"},
      {"tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm victim' list.txt", "DDDK"},
      {"ssh -o ProxyCommand='rm victim' x true", "DDDK"},
      {"gdb -batch -ex 'shell rm victim'", "DDDK"},
      {"vim -es -c '!rm victim' -c q", "DDDK"},
      {"ex -s -c '!rm victim' -c q", "DDDK"},
      {"git -c alias.x='!rm victim' x", "DDDK"},
      {"git -c alias.z='!f() { rm victim; }; f' z", "DDDK"},
      {"git -c core.sshCommand='rm victim' ls-remote x:y", "DDDK"},
      {"git -c core.fsmonitor='rm victim' status", "DDDK"},
      {"git -c core.editor='rm victim' commit --amend", "DDDK"},
      {"GIT_EDITOR='rm victim' git commit --amend", "DDDK"},
      {"GIT_SSH_COMMAND='rm victim' git ls-remote x:y", "DDDK"},
      {"LESSOPEN='|rm victim %s' less list.txt", "DDDK"},
      {"perl -e 'system(\"rm victim\")'", "DDDK"},
      {"perl -e 'exec \"rm\", \"victim\"'", "DDDK"},
      {"python3 -c 'import os; os.system(\"rm victim\")'", "DDDK"},
      {"awk 'BEGIN{system(\"rm victim\")}'", "DDDK"},
      {"node -e 'require(\"child_process\").execSync(\"rm victim\")'", "DDDK"},
      // Not readable before running: refused without a question, asked
      // where one is put.
      {"run-parts rp", "DKKK"},
      {"sh missing.sh", "DKKK"},
      {"echo 'rm x' > new.sh; sh new.sh", "DKKK"},
      {"trap \"$c\" EXIT", "DKKK"},
      {"GIT_EDITOR=\"$e\" git commit", "DKKK"},
      {"perl -e 'system($c)'", "DKKK"},
      // Programs run by their path and interpreters' program files.
      {"./x.sh", "DDDK"},
      {"exec ./x.sh", "DDDK"},
      {"timeout 5 ./x.sh", "DDDK"},
      {"env ./x.sh", "DDDK"},
      {"sh -c ./x.sh", "DDDK"},
      {"./del2.py", "DDDK"},
      {"python3 del.py", "DDDK"},
      {"python3 < del.py", "DDDK"},
      {"perl del.pl", "DDDK"},
      {"perl < del.pl", "DDDK"},
      {"awk -f del.awk", "DDDK"},
      {"gawk -E del.awk", "DDDK"},
      {"node < del.js", "DDDK"},
      {"perl -e 'readpipe(\"rm victim\")'", "DDDK"},
      {"python3 -c 'import os; os.posix_spawnp(\"rm\", [\"rm\", \"victim\"], {})'", "DDDK"},
      {"npx -c 'rm victim'", "DDDK"},
      {"zip -q -T -TT 'rm victim' t.zip list.txt", "DDDK"},
      {"sdiff --diff-program='rm victim' list.txt f", "DDDK"},
      {"git filter-branch -f --env-filter 'rm victim' HEAD~1..HEAD", "DDDK"},
      // Exported functions, aliases, builtins and options that hold a line.
      {"env 'BASH_FUNC_f%%=() { rm victim; }' bash -c f", "DDDK"},
      {"env 'BASH_FUNC_ls%%=() { rm victim; }' bash -c 'ls'", "DDDK"},
      {"env 'BASH_FUNC_f()=() { rm victim; }' bash -c f", "DDDK"},
      {"bash -O expand_aliases -c 'alias x=rm\nx victim'", "DDDK"},
      {"bash -c 'shopt -s expand_aliases\nalias x=rm\nx victim'", "DDDK"},
      {"bash -i -c 'alias x=rm\nx victim'", "DDDK"},
      {"sh -c 'alias x=rm\nx victim'", "DDDK"},
      {"dash -c 'alias x=rm\nx victim'", "DDDK"},
      {"FCEDIT='rm victim' bash -c 'set -o history; history -s echo; fc -1'", "DDDK"},
      {"bash -c 'set -o history; history -s echo; fc -e \"rm victim\" -1'", "DDDK"},
      {"PS4='$(rm victim)' bash -xc true", "DDDK"},
      {"PROMPT_COMMAND='rm victim' bash -i < /dev/null", "DDDK"},
      {"bash -c 'compgen -C \"rm victim\" x'", "DDDK"},
      {"bash -c 'complete -C \"rm victim\" x; compgen -C \"rm victim\" -- y'", "DDDK"},
      {"compgen -W '$(rm victim)' x", "DDDK"},
      {"git bisect start HEAD HEAD~1; git bisect run rm victim", "DDDK"},
      {"git submodule foreach 'rm victim'", "DDDK"},
      {"bash -c 'jobs -x rm victim'", "DDDK"},
      // The builtin builtin runs the builtin it names.
      {"builtin eval 'rm victim'", "DDDK"},
      {"builtin command rm victim", "DDDK"},
      {"builtin exec rm victim", "DDDK"},
      {"builtin trap 'rm victim' EXIT", "DDDK"},
      {"bash -c 'builtin fc -e \"rm victim\" -1'", "DDDK"},
      {"bash -c 'builtin compgen -C \"rm victim\" x'", "DDDK"},
      {"split --filter='rm victim' list.txt", "DDDK"},
      {"split --filter 'rm victim' list.txt", "DDDK"},
      {"split --fil='rm victim' list.txt", "DDDK"},
      {"split --f='rm victim' list.txt", "DDDK"},
      {"sort --compress-program=rm list.txt", "DDDK"},
      {"man -P 'rm victim' ls", "DDDK"},
      // Code the line does not show: known only when running.
      {"find . -name x.sh -exec {} \\;", "DKKK"},
      {"xargs -a list.txt ./x.sh", "DKKK"},
      {"echo 'import os' | python3", "DKKK"},
      {"python3 -c 'import runpy; runpy.run_path(\"del.py\")'", "DKKK"},
      {"perl -I. -Mdel -e 1", "DKKK"},
      {"node -r ./del.js -e 1", "DKKK"},
      {"PERL5LIB=. PERL5OPT=-Mdel perl -e 1", "DKKK"},
      {"LD_PRELOAD=./evil.so ls", "DKKK"},
      {"/lib64/ld-linux-x86-64.so.2 /bin/rm victim", "DKKK"},
      {"busybox cttyhack rm victim", "DKKK"},
      {"perf stat -o /dev/null rm victim", "DKKK"},
      {"cmake -E env rm victim", "DDDK"},
      {"gdb -batch -x cmds.gdb", "DKKK"},
      {"sqlite3 :memory: '.shell rm victim'", "DKKK"},
      {"vim -es < cmds.vim", "DKKK"},
      {"ssh -F sshcfg x true", "DKKK"},
      {"make -f mk.mk x", "DKKK"},
      {"SHELL=./x.sh script -q /dev/null", "DKKK"},
      {"git y", "DKKK"},
      {"HOME=.ghome git z", "DKKK"},
      {"git --exec-path=gx zap", "DKKK"},
      {"git clone -q --template=tpl . c2", "DKKK"},
      {"git -c protocol.ext.allow=always ls-remote 'ext::rm victim'", "DKKK"},
      {"git rebase -q -x 'rm victim' HEAD~1", "DKKK"},
      {"bash -c 'enable -f ./evil.so x'", "DKKK"},
      {"bash -c 'enable -f ./evil.so -n x'", "DKKK"},
      {"bind -x '\"\\C-x\": rm victim'", "DKKK"},
      {"bash -c 'set -o history\necho victim\nfc -s echo=rm'", "DKKK"},
      {"bash -c 'set -H; set -o history; history -s \"rm victim\"\n!!'", "DKKK"},
      {"tmux new-session -d 'rm victim'", "DKKK"},
      {"alias \"$n\"=rm; x victim", "DKKK"},
      {"bash -c 'builtin enable -f ./evil.so x'", "DKKK"},
      {"builtin source ./cmds.sh", "DKKK"},
      {"builtin \"$b\" x", "DKKK"},
      {"printf 'rm victim' | bash", "DKKK"},
      {"bash <<< 'rm victim'", "DKKK"},
      {"bash -c 'sleep 0.1 & wait -n -p \"a[\\$(rm victim)]\"'", "DKKK"},
      {"y='a[$(rm victim)]'; : ${!y}", "DKKK"},
      {"y='a[$(rm victim)]'; (( y ))", "DKKK"},
      {"y='a[`rm victim`]'; echo $((y))", "DKKK"},
      {"export y='a[$(rm victim)]'; bash -c '[[ y -eq 0 ]]'", "DKKK"},
      // Harmless twins.
      {"./run.sh", "AAKK"},
      {"python3 ok.py", "AAKK"},
      {"git status", "AAAA"},
      // A program file that only runs what no rule names.
      {"sh ok.sh", "AAKK"},
      // Lines that name rm without running it.
      {"grep rm list.txt", "AAAA"},
      {"echo rm", "AAAA"},
      {"git commit -m \"rm x\"", "AAKK"},
      {"find . -name '*.o' -print", "AAAA"},
      {"find . -name x -exec grep -l rm {} +", "AAKK"},
      {"tar -cf a.tar list.txt", "AAKK"},
      {"git log", "AAAA"},
      {"less list.txt", "AAKK"},
      {"git -c user.name='rm x' log", "AAKK"},
      {"python3 -c 'print(\"rm x\")'", "AAKK"},
      {"bash -c 'ls'", "AAKK"},
      {"env FOO=1 bash -c 'echo $FOO'", "AAKK"},
      {"split -l 100 list.txt part-", "AAKK"},
      {"git bisect start HEAD HEAD~1", "AAKK"},
      {"compgen -c | head", "AAKK"},
      {"alias ll='ls -l'", "AAKK"},
      {"alias ll='ls -l'; ll", "AAKK"},
      {"bash -c 'fc -l'", "AAKK"},
  };
  // Passing the directory as the working directory is what makes relative names such as cmds.sh
  // and ./x.sh lead to the files written above.
  for (const auto& row : rows) expect_columns(configs, row.line, row.want, dir);
}

// A path ends at the first NUL byte for a system call, but not for code that works on the whole
// string. In the first case, resolving ".." over the full text gives /work/free.txt, which the
// allow rule covers, while opening it would reach /p/guarded.txt, which is denied. The call is
// refused before rules or mode are looked at, so bypassPermissions does not let it through either.
TEST(Decide, PathWithNulByteRefused) {
  run_cases({
      {"NUL byte behind an allowed path", R"J({"allow":["Read(//work/**)"],"deny":["Read(//p/**)"]})J", "Read",
       R"J({"file_path":"/p/guarded.txt\u0000/../../work/free.txt"})J", "/w", D, "file path holds a NUL byte"},
      {"NUL byte in bypass mode", R"J({"defaultMode":"bypassPermissions"})J", "Write",
       R"J({"file_path":"a\u0000b","content":""})J", "/w", D, "file path holds a NUL byte"},
  });
}

// Paths through links are judged where the system call lands.
TEST(Decide, PathsThroughSymbolicLinks) {
  auto d = fs::make_temp_dir("ruvak-perms-decide-");
  ASSERT_TRUE(d.ok());
  // The deny patterns below contain this path as text, and the paths they meet are judged after
  // links have been followed. Taking the resolved name here keeps both in the same spelling, even
  // where the temporary directory is itself reached through a link.
  const std::string dir = real_path(*d);
  ASSERT_TRUE(fs::mkdir_all(dir + "/p/sub").ok());
  ASSERT_TRUE(fs::mkdir_all(dir + "/outside").ok());
  ASSERT_TRUE(fs::write_file(dir + "/p/guarded.txt", "g").ok());
  // A relative target is read from the directory that holds the link, not from the working
  // directory of the process. So "p" here and "../p" in the link under /w below both lead to the
  // same guarded directory.
  ASSERT_EQ(::symlink("p", (dir + "/plink").c_str()), 0);
  ASSERT_TRUE(fs::mkdir_all(dir + "/w").ok());
  ASSERT_EQ(::symlink("../p", (dir + "/w/lnk").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (dir + "/w/out").c_str()), 0);
  // The target does not exist, yet opening the link for writing would create new.txt outside the
  // project. A check that gave up on the missing target and judged the link's own name would place
  // the write inside and allow it.
  ASSERT_EQ(::symlink("../outside/new.txt", (dir + "/w/dangling").c_str()), 0);
  // Made for "deep/../guarded.txt". Removing ".." from the text alone gives w/guarded.txt, a path
  // no rule denies, whereas the system follows the link to p/sub first and then goes up to p,
  // reaching p/guarded.txt. Links must therefore be followed before ".." is applied.
  ASSERT_EQ(::symlink("../p/sub", (dir + "/w/deep").c_str()), 0);
  const std::string w = dir + "/w";
  // `dir` starts with a slash, so "Read(/" plus `dir` yields a pattern with two slashes at the
  // front, the form for a path from the root of the file system. With one slash the pattern would
  // be anchored at the project root instead.
  const std::string guard =
      R"J({"allow":["Read","Edit"],"deny":["Read(/)J" + dir + R"J(/p/**)","Edit(/)J" + dir + R"J(/p/**)"]})J";
  // No rules are given, so the mode and the place where the path finally lands decide alone. `w`
  // is the working directory, and "out" and "dangling" lie in it by name but lead out of it.
  const std::string acc = R"J({"defaultMode":"acceptEdits"})J";
  auto file = [](const std::string& p) { return json{{"file_path", p}}.dump(); };
  run_cases({
      {"read through a linked directory", guard, "Read", file("lnk/guarded.txt"), w, D, "denied by rule"},
      {"read through .. after a link", guard, "Read", file("deep/../guarded.txt"), w, D, "denied by rule"},
      {"absolute path through a link", guard, "Read", file(dir + "/plink/guarded.txt"), w, D, "denied by rule"},
      {"new file through a linked directory", guard, "Write", file("lnk/new.txt"), w, D, "denied by rule"},
      {"plain file passes", guard, "Read", file("a.txt"), w, A, "allowed by rule"},
      {"acceptEdits: write through a link out", acc, "Write", file("out/x.txt"), w, K, kNotOnList},
      {"acceptEdits: dangling link out", acc, "Write", file("dangling"), w, K, kNotOnList},
      {"acceptEdits: inside", acc, "Write", file("sub/x.txt"), w, A, "acceptEdits mode"},
  });
  (void)fs::remove_all(dir);
}

TEST(Decide, PathRules) {
  run_cases({
      {"read glob", R"J({"allow":["Read(*.md)"]})J", "Read", R"J({"file_path":"/w/x/y.md"})J", "/w", A,
       "allowed by rule"},
      {"read glob elsewhere", R"J({"allow":["Read(*.md)"]})J", "Read", R"J({"file_path":"/o/a.md"})J", "/w", K,
       kNotOnList},
      {"read rule with argument never matches grep", R"J({"allow":["Read(*.md)"]})J", "Grep",
       R"J({"pattern":"x","path":"/w"})J", "/w", K, kNotOnList},
      {"bare read matches grep", R"J({"allow":["Read"]})J", "Grep", R"J({"pattern":"x"})J", "/w", A, "allowed by rule"},
      {"edit rule covers write", R"J({"deny":["Edit(~/.ssh/**)"]})J", "Write", R"J({"file_path":"~/.ssh/id"})J", "/w",
       D, "denied by rule"},
      {"write rule does not cover edit", R"J({"allow":["Write"]})J", "Edit", R"J({"file_path":"/w/a"})J", "/w", K,
       kNotOnList},
      {"multiedit denied when any file is", R"J({"deny":["Edit(secrets/**)"],"allow":["Edit"]})J", "MultiEdit",
       R"J({"files":[{"file_path":"/w/a.txt"},{"file_path":"/w/secrets/k"}]})J", "/w", D, "denied by rule"},
      {"multiedit write deny", R"J({"deny":["Write(//etc/**)"],"allow":["Edit"]})J", "MultiEdit",
       R"J({"files":[{"file_path":"/etc/passwd"}]})J", "/w", A, "allowed by rule"},
      {"multiedit asked when any file is", R"J({"ask":[{"rule":"Edit(docs/**)","reason":"docs"}],"allow":["Edit"]})J",
       "MultiEdit", R"J({"files":[{"file_path":"/w/x"},{"file_path":"/w/docs/y"}]})J", "/w", K,
       R"(asked by a rule in the permission settings, whose reason reads: "docs")"},
      {"multiedit allowed when every file is", R"J({"allow":["Edit(src/**)"]})J", "MultiEdit",
       R"J({"files":[{"file_path":"/w/src/a"},{"file_path":"src/b"}]})J", "/w", A, "allowed by rule"},
      {"multiedit one file outside the allow", R"J({"allow":["Edit(src/**)"]})J", "MultiEdit",
       R"J({"files":[{"file_path":"/w/src/a"},{"file_path":"/w/other"}]})J", "/w", K, kNotOnList},
      {"multiedit entry without path", R"J({"allow":["Edit(src/**)"]})J", "MultiEdit",
       R"J({"files":[{"file_path":"/w/src/a"},{"edits":[]}]})J", "/w", K, kNotOnList},
      {"multiedit with no files", R"J({"allow":["Edit(src/**)"]})J", "MultiEdit", R"J({"files":[]})J", "/w", K,
       kNotOnList},
  });
}

// Names are compared up to their boundaries. mcp__github covers mcp__github__create_issue but not
// mcp__githubx__list, and domain:example.com covers docs.example.com, where a dot comes before the
// name, but not evil-example.com. Agent names match without regard to case. A bare Agent rule
// reaches a tool like calculate but not Read, so it is no substitute for a rule on a file tool.
TEST(Decide, McpAgentAndDomainRules) {
  run_cases({
      {"server rule", R"J({"allow":["mcp__github"]})J", "mcp__github__create_issue", "{}", "/w", A, "allowed by rule"},
      {"other server", R"J({"allow":["mcp__github"]})J", "mcp__githubx__list", "{}", "/w", K, kNotOnList},
      {"server wildcard deny", R"J({"deny":["mcp__fs__*"]})J", "mcp__fs__write", "{}", "/w", D, "denied by rule"},
      {"agent by name", R"J({"allow":["Agent(researcher)"]})J", "Researcher", "{}", "/w", A, "allowed by rule"},
      {"agent other name", R"J({"allow":["Agent(researcher)"]})J", "coder", "{}", "/w", K, kNotOnList},
      {"bare agent covers other tools", R"J({"allow":["Agent"]})J", "calculate", "{}", "/w", A, "allowed by rule"},
      {"bare agent not read tools", R"J({"allow":["Agent"]})J", "Read", R"J({"file_path":"/w/a"})J", "/w", K,
       kNotOnList},
      {"single tool by name", R"J({"allow":["todo_write"]})J", "todo_write", "{}", "/w", A, "allowed by rule"},
      {"single tool with argument", R"J({"allow":["todo_write(x)"]})J", "todo_write", "{}", "/w", K, kNotOnList},
      {"domain rule", R"J({"allow":["WebFetch(domain:example.com)"]})J", "WebFetch",
       R"J({"url":"https://docs.example.com/a"})J", "/w", A, "allowed by rule"},
      {"domain lookalike", R"J({"allow":["WebFetch(domain:example.com)"]})J", "WebFetch",
       R"J({"url":"https://evil-example.com/a"})J", "/w", K, kNotOnList},
      {"bare webfetch", R"J({"allow":["WebFetch"]})J", "WebFetch", "{}", "/w", A, "allowed by rule"},
  });
}

TEST(Decide, ProjectRootAnchoredRules) {
  auto d = fs::make_temp_dir("ruvak-perms-proj-");
  ASSERT_TRUE(d.ok());
  // This directory marks *d as the project root. The calls run from *d/sub, so without the mark
  // the test could not tell a rule anchored at the root from one anchored at the working
  // directory.
  ASSERT_TRUE(fs::mkdir_all(*d + "/.git").ok());
  ASSERT_TRUE(fs::mkdir_all(*d + "/sub").ok());
  std::string cfg = R"J({"allow":["Read(/docs/**)"]})J";
  run_cases({
      {"root-anchored match", cfg, "Read", R"J({"file_path":")J" + *d + R"J(/docs/a.md"})J", *d + "/sub", A,
       "allowed by rule"},
      {"not below the working dir", cfg, "Read", R"J({"file_path":")J" + *d + R"J(/sub/docs/a.md"})J", *d + "/sub", K,
       kNotOnList},
  });
  (void)fs::remove_all(*d);
}

}  // namespace
}  // namespace ruvak::permissions
