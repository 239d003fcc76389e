// The gate on command lines that the shells /bin/sh may be read
// differently: nothing judged from such a reading is taken as certain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/permissions/match.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {
namespace {

// Sends shell command lines through check() as Bash calls and compares both decision and reason
// with the expected ones. The first test crosses a table of ambiguous lines with five permission
// files and expects no Allow from any; the second expects deny and ask rules to act on such lines
// all the same; the third is the counterpart, with plain lines that must stay read-only.
// judge_readings runs the rows that each test collects.
struct ReadingCase {
  std::string name;
  std::string config;  // permission file text
  std::string command;
  Decision want;
  std::string reason;
};

void judge_readings(const std::vector<ReadingCase>& cases) {
  for (const auto& c : cases) {
    auto cfg = parse_bytes(c.config);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    // Building the arguments as JSON escapes the quotes, backslashes and line feeds of the
    // command, so they survive parsing unchanged.
    auto [d, reason] = check(*cfg, "Bash", nlohmann::json{{"command", c.command}}.dump(), "/w");
    EXPECT_EQ(decision_name(d), std::string(decision_name(c.want))) << c.name << "\n" << c.command;
    EXPECT_EQ(reason, c.reason) << c.name << "\n" << c.command;
  }
}

// Reasons are compared word for word, so these texts have to change together with the gate's.
constexpr const char* kAsked = "command is not on the allow list — confirm before running";
constexpr const char* kPlanRefuses = "plan mode forbids non-read-only commands";
constexpr const char* kDontAskRefuses = "dontAsk mode: tool not pre-approved";

// Lines of read-only programs, each with a construct one shell reads
// otherwise than another (the hidden mkdir runs under at least one).
const std::vector<std::pair<std::string, std::string>>& read_differently() {
  // The literals are C++ escaped: "ca\\\nt" is ca, a backslash, a line feed and t, which a shell
  // joins to cat. With &> bash redirects both outputs, while dash runs cat in the background and
  // then ls; {md,txt} makes two names in bash and stays one literal name in dash.
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"continuation between $( and (", "tail -n $(\\\n( 1 + 2 )) notes.md"},
      {"continuation inside a word", "ca\\\nt notes.md"},
      {"escaped backslash before a line feed in a here-document", "wc -l <<END\nC:\\\\\nEND\ncat notes.md"},
      {"escaped backslash before a line feed in arithmetic", "head -c $(( 9 - \\\\\n1 )) notes.md"},
      {"delimiter holding an expansion", "grep -c a <<T${n%%||cat notes.md||:}\nx\nT${n%%||cat notes.md||:}"},
      {"brace expansion", "cat notes.{md,txt}"},
      {"bash's $'' quote", "cat $'notes.md'"},
      {"ampersand before a redirection", "cat notes.md &>/dev/null ls"},
      {"descriptor of two digits", "cat notes.md 10</dev/null"},
  };
  return v;
}

TEST(ShellReading, ReadDifferentlyIsNeverReadOnlyNorCovered) {
  const std::string plan = R"J({"defaultMode":"plan"})J";
  const std::string dont_ask = R"J({"defaultMode":"dontAsk","allow":["Bash(cat:*)","Bash(tail:*)","Bash(wc:*)"]})J";
  // Holds a rule for each program that starts a line, and "ca" for a reading that stops at the
  // continuation, so Ask cannot be put down to a missing rule.
  const std::string prefixes =
      R"J({"allow":["Bash(cat:*)","Bash(tail:*)","Bash(wc:*)","Bash(head:*)","Bash(grep:*)","Bash(ca:*)"]})J";
  const std::string everything = R"J({"allow":["Bash"]})J";
  std::vector<ReadingCase> cases;
  for (const auto& [name, line] : read_differently()) {
    cases.push_back({name + ": asked", "{}", line, Decision::Ask, kAsked});
    cases.push_back({name + ": refused in plan mode", plan, line, Decision::Deny, kPlanRefuses});
    cases.push_back({name + ": refused in dontAsk mode", dont_ask, line, Decision::Deny, kDontAskRefuses});
    cases.push_back({name + ": no prefix rule covers it", prefixes, line, Decision::Ask, kAsked});
    cases.push_back({name + ": nor a rule for every command", everything, line, Decision::Ask, kAsked});
  }
  judge_readings(cases);
}

TEST(ShellReading, DenyRulesStillMeetWhatIsRead) {
  // In the here-document row the body line ends in an escaped backslash, so END on the next line
  // closes the body and mkdir Y is a command. Taking the last backslash as a continuation would
  // join END to the body and hide mkdir from the rule. In the path row the Read deny meets
  // /etc/shadow through cat despite the braces.
  judge_readings({
      // Read as dash reads it: the continuation joins "$(" and "(" into an
      // arithmetic expansion, in which quotes are ordinary and $(...) runs.
      {"substitution inside joined arithmetic", R"J({"deny":["Bash(mkdir:*)"]})J",
       "tail -n $(\\\n( 1 '$(mkdir Y)' )) f", Decision::Deny, "denied by rule"},
      {"after a here-document ended by its delimiter", R"J({"deny":["Bash(mkdir:*)"]})J",
       "wc -l <<END\nC:\\\\\nEND\nmkdir Y", Decision::Deny, "denied by rule"},
      {"substitution after an escaped backslash in arithmetic", R"J({"deny":["Bash(mkdir:*)"]})J",
       "head -c $(( 9 - \\\\\n$(mkdir Y) )) f", Decision::Deny, "denied by rule"},
      {"after a delimiter ended at a bar", R"J({"deny":["Bash(mkdir:*)"]})J", "grep -c a <<T${n%%||mkdir Y||:}",
       Decision::Deny, "denied by rule"},
      {"path rule", R"J({"deny":["Read(//etc/shadow)"]})J", "cat /etc/shadow x{1,2}", Decision::Deny, "denied by rule"},
      {"ask rule", R"J({"ask":["Bash(cat:*)"],"allow":["Bash"]})J", "cat notes.{md,txt}", Decision::Ask, kAsked},
  });
}

TEST(ShellReading, LinesEveryShellReadsAlikeStayReadOnly) {
  const std::string plan = R"J({"defaultMode":"plan"})J";
  std::vector<ReadingCase> cases;
  // Some lines come close to a listed construct without being one: @{u} has braces but no comma or
  // range, so bash does not expand it.
  for (const std::string line : {
           "ls -la src",
           "grep -n TODO notes.md | head -5",
           "sed -n 3,5p notes.md",
           "[ -d src ] && ls src",
           "git log -2 --stat",
           "cut -d: -f1 users.txt | sort -n",
           "git log @{u} -1 && find . -name x",
       }) {
    cases.push_back({line + ": read-only", "{}", line, Decision::Allow, "read-only command"});
    cases.push_back({line + ": in plan mode", plan, line, Decision::Allow, "read-only command"});
  }
  // Read alike by every shell, but beyond the plain text reading that bounds
  // the judgement (a continuation, a loop, here-documents): asked, not
  // refused as read differently.
  for (const std::string line : {
           "ls -la \\\n  src |\\\n  wc -l",
           "for f in a b; do\n  grep -c x \"$f\"\ndone\ncat <<'EOF'\nC:\\\\\n$(x)\nEOF\nwc -l <<EOF\nplain\nEOF",
       }) {
    cases.push_back({line + ": asked", "{}", line, Decision::Ask, kAsked});
  }
  // A continuation between words leaves the prefix rule in force, unlike the one inside a word in
  // the table above.
  cases.push_back({"prefix rule covers a plain line", R"J({"allow":["Bash(cat:*)"]})J", "cat a > /dev/null \\\n  b",
                   Decision::Allow, "allowed by rule"});
  judge_readings(cases);
}

}  // namespace
}  // namespace ruvak::permissions
