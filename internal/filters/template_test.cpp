/*
 * Checks the template engine from outside, through parse and execute alone. Two tables drive it:
 * one pairs template text with the exact output over a shared JSON object, the other pairs faulty
 * text with the start of its error message and the stage that must report it. Parsing has to
 * succeed before execute can be called on the result, so each loop settles the parse outcome
 * first. A new behaviour is normally covered by adding a row, plus a data member if it needs one.
 */
#include "internal/filters/template.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvak::filters {
namespace {

using nlohmann::json;

TEST(Template, Runs) {
  // Rows depend on these exact kinds: 1e6 is a floating value and so prints as 1e+06, while 3 is
  // an integer that %03d accepts. "map" lists y before x so that the expected x-first output
  // proves key order rather than insertion order.
  json data = {{"Key", "E"},
               {"Count", 3},
               {"f", 2.5},
               {"big", 1e6},
               {"list", {"a", "b", "c"}},
               {"map", {{"y", 2}, {"x", 1}}},
               {"empty", ""},
               {"null", nullptr},
               {"nested", {{"in", {{"deep", "d"}}}}},
               {"dash-key", "v"}};
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  // Some results need tracing. In the break and continue row, "a" prints, "b" is skipped and "c"
  // ends the loop, leaving "a". A piped value becomes the last argument, so .Count into printf
  // "%03d" gives 003. `and` yields its first empty argument, here "", and print puts a space only
  // between two operands that are both non-strings, hence "a1 2b".
  std::vector<Case> cases = {
      {"fields", "{{.Key}}: {{.Count}}", "E: 3"},
      {"text only", "plain", "plain"},
      {"numbers in default form", "{{.f}} {{.big}} {{1.5}} {{-2}} {{0x10}}", "2.5 1e+06 1.5 -2 16"},
      {"lists and maps", "{{.list}} {{.map}}", "[a b c] map[x:1 y:2]"},
      {"missing member and null", "{{.nope}}|{{.null}}", "<no value>|<no value>"},
      {"chained fields", "{{.nested.in.deep}}", "d"},
      {"index for other keys", "{{index . \"dash-key\"}} {{index .list 1}} {{index .nested \"in\" \"deep\"}}", "v b d"},
      {"if else", "{{if .empty}}a{{else if .Count}}b{{else}}c{{end}}", "b"},
      {"if on comparisons", "{{if gt .Count 2}}big{{end}}{{if eq .Key \"E\" \"W\"}} match{{end}}", "big match"},
      {"numbers compare across kinds", "{{if lt .f 3}}lt{{end}}{{if ne .Count 3}}ne{{end}}", "lt"},
      {"range over a list", "{{range $i, $e := .list}}{{$i}}{{$e}} {{end}}", "0a 1b 2c "},
      {"range over a map in key order", "{{range $k, $v := .map}}{{$k}}={{$v}};{{end}}", "x=1;y=2;"},
      {"range else", "{{range .nope}}x{{else}}none{{end}}", "none"},
      {"range with break and continue",
       "{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"with", "{{with .nested.in}}{{.deep}}{{end}}{{with .nope}}x{{else}}y{{end}}", "dy"},
      {"variables", "{{$n := .Count}}{{$n}}{{$n = 4}}{{$n}} {{$.Key}}", "34 E"},
      {"pipelines", "{{.Count | printf \"%03d\"}} {{\"x\" | len}}", "003 1"},
      {"parenthesised", "{{(index .list 2)}} {{len (index .list 0)}}", "c 1"},
      {"and or not", "{{and 1 .empty 2}}|{{or .empty \"z\"}}|{{not .empty}}", "|z|true"},
      {"print and println", "{{print \"a\" 1 2 \"b\"}}{{println \"c\" 3}}", "a1 2bc 3\n"},
      {"printf verbs", "{{printf \"%v %s %q %5.1f %-3d| %x %t %%\" .list .Key .Key .f 7 255 true}}",
       "[a b c] E \"E\"   2.5 7  | ff true %"},
      {"printf missing and extra", "{{printf \"%d %d\" 1}} {{printf \"x\" 2}}", "1 %!d(MISSING) x%!(EXTRA int=2)"},
      {"printf width beyond a million", "{{printf \"%99999999999d|%.3000000f\" 1 2.0}}",
       "%!(BADWIDTH)1|%!(BADPREC)2.000000"},
      {"trim markers", "a  {{- .Key -}}  \n b", "aEb"},
      {"comments", "a{{/* note */}}b{{- /* x */ -}} c", "abc"},
      {"strings with escapes", "{{\"t\\tq\\\"\\u00e9\"}}{{`raw\\n`}}", "t\tq\"\u00e9raw\\n"},
      {"len of a map", "{{len .map}}", "2"},
  };
  for (const auto& c : cases) {
    auto t = Template::parse("t", c.text);
    // ASSERT leaves the whole test at the first failure, which keeps a failed result from being
    // dereferenced below but also skips the remaining rows. The streamed text is evaluated only on
    // failure, so error() is not called on a good result.
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    auto r = t->execute(data);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // EXPECT lets the loop go on, so one run reports several wrong outputs.
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(Template, Errors) {
  struct Case {
    const char* name;
    // Null means the text is too long for the table and is built below, chosen by the case name.
    const char* text;
    // True when parse itself must fail; false when parse must succeed and execute must fail.
    bool at_parse;
    const char* want_prefix;
  };
  // Unknown functions, undefined variables and a stray break are expected at parse, before any
  // data is seen; type and range errors depend on values and come from execute. The number after
  // the name is the line: two newlines before the action give t:3.
  std::vector<Case> cases = {
      {"unclosed action", "{{.Key", true, "template: t:1: "},
      {"unknown function", "{{upper .Key}}", true, "template: t:1: function \"upper\" not defined"},
      {"missing end", "{{if .Key}}x", true, "template: t:1: unexpected EOF"},
      {"stray end", "x{{end}}", true, "template: t:1: unexpected {{end}}"},
      {"line counted", "a\nb\n{{.Key", true, "template: t:3: "},
      {"undefined variable", "{{$x}}", true, "template: t:1: undefined variable \"$x\""},
      {"break outside range", "{{break}}", true, "template: t:1: {{break}} outside {{range}}"},
      {"field of a string", "{{.Key.x}}", false, "template: t:1: executing \"t\" at <.Key.x>: can't evaluate field x"},
      {"field of no value", "{{.nope.x}}", false, "template: t:1: executing \"t\" at <.nope.x>: nil pointer"},
      {"index out of range", "{{index .list 9}}", false,
       "template: t:1: executing \"t\" at <index .list 9>: error calling index: index out of range: 9"},
      {"incomparable", "{{lt .Key 1}}", false, "template: t:1: executing \"t\" at <lt .Key 1>: error calling lt: "},
      {"argument to a field", "{{.Key 1}}", false,
       "template: t:1: executing \"t\" at <.Key 1>: can't give argument to non-function"},
      {"len of a number", "{{len 3}}", false,
       "template: t:1: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"nesting too deep", nullptr, true, "template: t:1: nesting too deep"},
      {"parentheses too deep", nullptr, true, "template: t:1: nesting too deep"},
      {"range over a number", "{{range 3}}{{end}}", false,
       "template: t:1: executing \"t\" at <range 3>: range can't iterate over 3"},
      {"range over a string", "{{range .Key}}{{end}}", false,
       "template: t:1: executing \"t\" at <range .Key>: range can't iterate over E"},
  };
  json data = {{"Key", "E"}, {"list", {1}}};
  // Only deep_parens starts with the opening braces; deep_ifs starts empty because its loop adds
  // whole actions.
  std::string deep_ifs, deep_parens = "{{";
  // None of the 5000 ifs is closed, so the depth limit must trigger before the parser reaches the
  // end of the text, or the message would be about the missing end instead.
  for (int i = 0; i < 5000; ++i) deep_ifs += "{{if 1}}";
  for (int i = 0; i < 5000; ++i) deep_parens += "(";
  deep_parens += "}}";
  for (const auto& c : cases) {
    // A null-text row whose name starts with "nesting" gets the ifs and any other gets the
    // parentheses, so renaming such a row can change its input.
    std::string text = c.text ? c.text : std::string(c.name).starts_with("nesting") ? deep_ifs : deep_parens;
    auto t = Template::parse("t", text);
    std::string msg;
    if (c.at_parse) {
      ASSERT_FALSE(t.ok()) << c.name;
      msg = t.error().message();
    } else {
      ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
      auto r = t->execute(data);
      ASSERT_FALSE(r.ok()) << c.name << ": " << *r;
      msg = r.error().message();
    }
    // Only the start is compared, so a row may stop at the position, as "template: t:1: " does,
    // and leave the remaining wording free.
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << c.name << ": " << msg;
  }
}

}  // namespace
}  // namespace ruvak::filters
