/*
 * Checks the pipeline steps through the public lookup by name, mostly as tables of cases.
 * run_table fetches a step, runs it on each case with empty metadata and compares either the lines
 * or the error text. Tests that depend on metadata call the step directly, because the table form
 * neither sets nor checks it. Many cases fix edge behaviour that pipelines can rely on, such as
 * defaults for parameters of the wrong type, the order of equal counts and which of two errors is
 * reported.
 */
#include "internal/filters/actions.hpp"

#include <gtest/gtest.h>

namespace ruvak::filters {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// One row of a table. An empty `err` means the step must succeed and give `want`; otherwise `want`
// is not looked at.
struct ActionCase {
  // Printed with a failed check, since the cases of a table share the same source lines.
  std::string name;
  // nlohmann reads a braced list as an object when all its items are pairs that begin with a
  // string, and as an array otherwise. {{"n", 3}} is therefore an object, while {"a", 1} as a
  // value is a list.
  json params;
  Lines in;
  Lines want;
  std::string err;  // the whole error text, or its beginning when it ends in "..."
};

// Runs `action` over each case: the lines it gives, or its error.
void run_table(const std::string& action, const std::vector<ActionCase>& cases) {
  // An ASSERT that fails leaves this helper and skips the rest of the table, but the calling test
  // goes on with its next statement.
  const ActionFunc* fn = get_action(action);
  ASSERT_NE(fn, nullptr) << action;
  for (const auto& c : cases) {
    ActionResult in;
    in.lines = c.in;
    // A copy to compare with afterwards, to show that a step leaves its parameters as they were.
    json before = c.params;
    auto r = (*fn)(in, c.params);
    EXPECT_EQ(c.params, before) << c.name << ": parameters changed";
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      // The three dots are cut off before comparing. This lets a case pin the text that the steps
      // add, such as the quoted pattern, while leaving open the wording that follows.
      if (c.err.ends_with("..."))
        EXPECT_TRUE(r.error().message().starts_with(c.err.substr(0, c.err.size() - 3)))
            << c.name << ": " << r.error().message();
      else
        EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->lines, c.want) << c.name;
  }
}

// The list is written out by hand, so a renamed or removed step fails here, while a new one is
// covered only once its name is added.
TEST(Actions, TableHoldsTheNineteenNames) {
  for (const char* n : {"keep_lines", "remove_lines", "truncate_lines", "strip_ansi", "head", "tail", "group_by",
                        "dedup", "json_extract", "json_schema", "ndjson_stream", "regex_extract", "state_machine",
                        "aggregate", "format_template", "compact_path", "replace", "match_output", "on_empty"})
    EXPECT_NE(get_action(n), nullptr) << n;
  // Unknown names, the empty one included, give a null pointer and no error.
  EXPECT_EQ(get_action("grep"), nullptr);
  EXPECT_EQ(get_action(""), nullptr);
}

TEST(Actions, KeepAndRemoveLines) {
  // Two spellings of the same word, so that the plain pattern finds one line and the one with (?i)
  // finds two.
  Lines in = {"ok a", "ERROR b", "ok c", "error d"};
  // The number 3 as a pattern is reported like an absent one. RE2 has no back-references, so
  // "(a)\1" must fail to compile; its backslash is doubled in the expected message because the
  // pattern is quoted there with escapes.
  run_table("keep_lines", {
                              {"matching lines stay", {{"pattern", "ERROR"}}, in, {"ERROR b"}, ""},
                              {"flags inside the pattern", {{"pattern", "(?i)error"}}, in, {"ERROR b", "error d"}, ""},
                              {"nothing matches", {{"pattern", "zzz"}}, in, {}, ""},
                              {"absent pattern", json::object(), in, {}, "missing \"pattern\" param"},
                              {"pattern not a string", {{"pattern", 3}}, in, {}, "missing \"pattern\" param"},
                              {"bad pattern", {{"pattern", "("}}, in, {}, "compile \"(\": ..."},
                              {"no back-references", {{"pattern", "(a)\\1"}}, in, {}, "compile \"(a)\\\\1\": ..."},
                          });
  // Both steps share one loop, so these cases cover the reversed choice and the empty pattern,
  // which counts as missing.
  run_table("remove_lines", {
                                {"matching lines go", {{"pattern", "^ok"}}, in, {"ERROR b", "error d"}, ""},
                                {"empty pattern", {{"pattern", ""}}, in, {}, "missing \"pattern\" param"},
                            });
}

TEST(Actions, TruncateLines) {
  // The limit includes the ellipsis: max 10 leaves 7 characters before "...", and max 5 with a
  // one-character ellipsis leaves 4, even for letters of two bytes. Max -5 is raised to 4, so
  // "abcd" stays and "abcde" is cut to "a...". The literals with \xff are split in two because the
  // hex escape would otherwise swallow the letters b to f, which are hex digits as well.
  run_table("truncate_lines",
            {
                {"12 characters at max 10", {{"max", 10}}, {"abcdefghijkl"}, {"abcdefg..."}, ""},
                {"10 characters stay", {{"max", 10}}, {"abcdefghij"}, {"abcdefghij"}, ""},
                {"max 2 keeps one character", {{"max", 2}}, {"abcde"}, {"a..."}, ""},
                {"zero and negative act like max 2", {{"max", -5}}, {"abcde", "abcd"}, {"a...", "abcd"}, ""},
                {"defaults: 81 characters keep 77",
                 json::object(),
                 {std::string(81, 'x'), std::string(80, 'y')},
                 {std::string(77, 'x') + "...", std::string(80, 'y')},
                 ""},
                {"own ellipsis counted in characters",
                 {{"max", 5}, {"ellipsis", "\u2026"}},
                 {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
                 {"\u00e9\u00e9\u00e9\u00e9\u2026"},
                 ""},
                {"empty ellipsis means the default", {{"max", 5}, {"ellipsis", ""}}, {"abcdefgh"}, {"ab..."}, ""},
                {"an invalid byte is one character",
                 {{"max", 4}},
                 {"a\xff"
                  "bcdef"},
                 {"a..."},
                 ""},
                {"a cut invalid byte becomes U+FFFD",
                 {{"max", 5}},
                 {"a\xff"
                  "bcdef"},
                 {"a\xef\xbf\xbd..."},
                 ""},
                {"max 2.9 counts as 2", {{"max", 2.9}}, {"abcde"}, {"a..."}, ""},
            });
}

TEST(Actions, StripAnsiAndCompactPath) {
  // The last two inputs must come back unchanged: one has a "?" among its parameters, the other
  // starts with ESC "]" instead of ESC "[".
  run_table("strip_ansi", {{"colour and cursor sequences",
                            json::object(),
                            {"\x1b[1;31mred\x1b[0m text", "\x1b[2Kline", "\x1b[?25lhidden", "\x1b]0;title\x07x"},
                            {"red text", "line", "\x1b[?25lhidden", "\x1b]0;title\x07x"},
                            ""}});
  // "internal/pkg/x.go" loses one prefix and keeps the next, "docs/src/z" has its prefix in the
  // wrong place, and "lib" lacks the slash. "pkg/" is all prefix and leaves an empty line, which
  // is not dropped.
  run_table("compact_path", {{"one leading prefix at most",
                              json::object(),
                              {"src/a.go", "internal/pkg/x.go", "vendor/lib/y", "docs/src/z", "pkg/", "lib"},
                              {"a.go", "pkg/x.go", "lib/y", "docs/src/z", "", "lib"},
                              ""}});
}

TEST(Actions, HeadAndTail) {
  // Fewer than the default of 10, so a case whose n is ignored shows up by giving all five lines
  // back, as the string "3" does.
  Lines five = {"1", "2", "3", "4", "5"};
  // At n 5 of 5 nothing is left out and so no note may appear; at n 0 the note is all that
  // remains. The "%d" in overflow_msg must come through untouched, as the message is no format
  // string.
  run_table(
      "head",
      {
          {"n 3 of 5", {{"n", 3}}, five, {"1", "2", "3", "+2 more lines"}, ""},
          {"overflow_msg verbatim", {{"n", 3}, {"overflow_msg", "+%d more"}}, five, {"1", "2", "3", "+%d more"}, ""},
          {"n at the count", {{"n", 5}}, five, five, ""},
          {"n above the count", {{"n", 50}}, five, five, ""},
          {"n 0 gives the note alone", {{"n", 0}}, five, {"+5 more lines"}, ""},
          {"default 10", json::object(), Lines(12, "x"),
           [] {
             // Builds the ten kept lines and the note for the default case, where 12 lines leave 2
             // over.
             Lines l(10, "x");
             l.push_back("+2 more lines");
             return l;
           }(),
           ""},
          {"n not a number", {{"n", "3"}}, five, five, ""},
      });
  // With n 0 the result is empty, whereas head gives its note in that case.
  run_table("tail", {
                        {"last 2", {{"n", 2}}, five, {"4", "5"}, ""},
                        {"n above the count", {{"n", 9}}, five, five, ""},
                        {"n 0", {{"n", 0}}, five, {}, ""},
                    });
}

TEST(Actions, GroupBy) {
  Lines in = {"E a.go", "W b.go", "E c.go", "I d.go", "W e.go", "E f.go", "no match"};
  // Covers the order by count, the cut by `top` and the place of the rows after the kept lines.
  // The optional group in "^(x)?E" takes no part in either match, so both lines count under the
  // empty key and print as ": 2". The bad format has a pattern that matches nothing, which shows
  // that the template is parsed regardless.
  run_table(
      "group_by",
      {
          {"count order with the default format", {{"pattern", "^(\\w) "}}, in, {"E: 3", "W: 2", "I: 1"}, ""},
          {"top keeps two", {{"pattern", "^(\\w) "}, {"top", 2}}, in, {"E: 3", "W: 2"}, ""},
          {"append keeps the lines in front",
           {{"pattern", "^(\\w) "}, {"append", true}},
           {"E x", "W y"},
           {"E x", "W y", "E: 1", "W: 1"},
           ""},
          {"own format", {{"pattern", "^(\\w) "}, {"format", "{{.Count}}x{{.Key}}"}}, {"E 1", "E 2"}, {"2xE"}, ""},
          {"a run with a line break is one line",
           {{"pattern", "^(\\w) "}, {"format", "{{.Key}}\n{{.Count}}"}},
           {"E 1"},
           {"E\n1"},
           ""},
          {"pattern without groups counts nothing", {{"pattern", "E"}}, in, {}, ""},
          {"a group that took no part is the empty key", {{"pattern", "^(x)?E"}}, {"E 1", "E 2"}, {": 2"}, ""},
          {"missing pattern", json::object(), in, {}, "missing \"pattern\" param"},
          {"bad format, even with no match",
           {{"pattern", "^(z)"}, {"format", "{{.Key"}},
           in,
           {},
           "format template: template: group:..."},
          {"format failing when run",
           {{"pattern", "^(\\w) "}, {"format", "{{.Key.x}}"}},
           in,
           {},
           "group_by template: template: group:..."},
      });
}

// Runs the step directly, since run_table does not look at metadata.
TEST(Actions, GroupByMetadataHoldsEveryKey) {
  ActionResult in;
  in.lines = {"a 1", "a 2", "b 3", "c 4"};
  // Stands for what an earlier aggregate step would have left; it has to survive next to the new
  // "groups" entry.
  in.metadata = {{"stats", {{"x", 1}}}};
  // `top` 1 cuts the printed rows to the most frequent key, but b and c must still be in the
  // metadata.
  auto r = (*get_action("group_by"))(in, {{"pattern", "^(\\w)"}, {"top", 1}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->lines, Lines{"a: 2"});
  // The extra parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators of macro arguments.
  EXPECT_EQ(r->metadata, (json{{"groups", {{"a", 2}, {"b", 1}, {"c", 1}}}, {"stats", {{"x", 1}}}}));
  EXPECT_EQ(in.metadata, (json{{"stats", {{"x", 1}}}})) << "the incoming metadata is not changed";
}

TEST(Actions, Dedup) {
  // Removes a leading time of day. The blank behind it remains and goes when the line is trimmed.
  json ts = {{"normalize", {"^\\d\\d:\\d\\d:\\d\\d"}}};
  // Lines that occur once are printed in normalised form too: "10:00:01 b" comes out as "b". The
  // three blank lines share the empty key, hence " (x3)" with nothing in front. In the last case
  // "xabb" loses "ab" and becomes "xb", which the second pattern then removes; in the opposite
  // order "xb" would find nothing and "xb" would be left over.
  run_table("dedup",
            {
                {"time stamps removed", ts, {"10:00:01 retry", "10:00:02 retry", "10:00:03 retry"}, {"retry (x3)"}, ""},
                {"count order, single lines normalised",
                 ts,
                 {"10:00:01 b", "10:00:02 a", "10:00:03 a", " c "},
                 {"a (x2)", "b", "c"},
                 ""},
                {"blank lines merge", json::object(), {"", "  ", "x", "\t"}, {" (x3)", "x"}, ""},
                {"patterns that are not strings or do not compile are skipped",
                 {{"normalize", {3, "(", "\\d+"}}},
                 {"a1", "a22"},
                 {"a (x2)"},
                 ""},
                {"normalize not a list is ignored", {{"normalize", "\\d"}}, {"a1", "a2"}, {"a1", "a2"}, ""},
                {"top", {{"top", 1}}, {"x", "y", "y"}, {"y (x2)"}, ""},
                {"patterns apply in order", {{"normalize", {"ab", "xb"}}}, {"xabb", "q"}, {"", "q"}, ""},
            });
}

TEST(Actions, JsonExtract) {
  // One object over six lines, which can be parsed only after the lines are joined.
  Lines pretty = {"{", "  \"name\": \"ruvak\",", "  \"size\": 1000000,", "  \"tags\": [\"a\", 2],", "  \"ok\": true",
                  "}"};
  // The expected values show how format_value prints: 1000000 as 1e+06 and a list as [a 2]. The
  // line break at the end of the first format gives an empty last line. A format that does not
  // parse is reported without the "json_extract" prefix, while one that fails when run carries it,
  // so the two errors are written differently here.
  run_table(
      "json_extract",
      {
          {"object spread over lines",
           {{"fields", {"name", "missing", "size", "tags", "ok"}}},
           pretty,
           {"name: ruvak", "size: 1e+06", "tags: [a 2]", "ok: true"},
           ""},
          {"format over the fields",
           {{"fields", {"name", "gone"}}, {"format", "{{.name}}|{{.gone}}\n"}},
           pretty,
           {"ruvak|<no value>", ""},
           ""},
          {"null is an object without members", {{"fields", {"a"}}}, {"null"}, {}, ""},
          {"missing fields", json::object(), pretty, {}, "json_extract: missing 'fields' param"},
          {"fields not strings",
           {{"fields", {"a", 1}}},
           pretty,
           {},
           "json_extract: 'fields' must be a list of strings"},
          {"fields not a list", {{"fields", "a"}}, pretty, {}, "json_extract: 'fields' must be a list of strings"},
          {"not JSON", {{"fields", {"a"}}}, {"{oops"}, {}, "json_extract: parse: ..."},
          {"not an object", {{"fields", {"a"}}}, {"[1]"}, {}, "json_extract: parse: ..."},
          {"bad format", {{"fields", {"a"}}, {"format", "{{"}}, {"{}"}, {}, "template: json:..."},
          {"format failing when run",
           {{"fields", {"a"}}, {"format", "{{index .a 5}}"}},
           {"{\"a\": [1]}"},
           {},
           "json_extract template: ..."},
      });
}

TEST(Actions, JsonSchema) {
  // With the default depth of 3 the root, a and b are opened, and the members of b stand at depth
  // 3 and print as "...". "a-b" comes before "a" since the rows are sorted with their colon, and
  // the list adds no level, so x is indented by four blanks. In the last case the parser refuses
  // 5000 nested lists, and the error comes from there.
  run_table("json_schema",
            {
                {"three objects deep",
                 json::object(),
                 {R"({"a": {"b": {"c": 1, "d": 2}}, "a-b": [{"x": null}], "n": [], "o": {}, "s": "t", "t": false})"},
                 {"{", "  a-b: [{", "    x: null", "  }]", "  a: {", "    b: {", "      c: ...", "      d: ...",
                  "    }", "  }", "  n: []", "  o: {}", "  s: string", "  t: bool", "}"},
                 ""},
                {"a list of objects by its first element",
                 json::object(),
                 {R"([{"a": 1}, {"b": "x"}])"},
                 {"[{", "  a: number", "}]"},
                 ""},
                {"max_depth 1", {{"max_depth", 1}}, {R"({"a": {"b": 1}})"}, {"{", "  a: ...", "}"}, ""},
                {"max_depth 0", {{"max_depth", 0}}, {"1"}, {"..."}, ""},
                {"scalars", json::object(), {"\"x\""}, {"string"}, ""},
                {"not JSON", json::object(), {"{"}, {}, "json_schema: parse: ..."},
                {"nesting beyond what is read",
                 json::object(),
                 {std::string(5000, '[') + std::string(5000, ']')},
                 {},
                 "json_schema: parse: ..."},
            });
}

TEST(Actions, NdjsonStream) {
  // Seven lines, of which four count: three objects and null, which is taken as an empty one. The
  // plain text, the blank line and the list are skipped.
  Lines in = {R"({"type": "pass", "t": 1})", "not json", "",   R"({"type": "fail", "t": 2})",
              R"({"type": "pass"})",         "null",     "[1]"};
  // Grouped by type, null has no such member and falls under the empty key, giving ": 1 events".
  // Without group_by all four events share that key. Groups keep the order in which they first
  // appear and are not sorted by count.
  run_table("ndjson_stream",
            {
                {"one group without group_by", json::object(), in, {": 4 events"}, ""},
                {"groups in first-seen order",
                 {{"group_by", "type"}},
                 in,
                 {"pass: 2 events", "fail: 1 events", ": 1 events"},
                 ""},
                {"format over each group",
                 {{"group_by", "type"}, {"format", "{{.Key}}={{.Count}}{{range .Events}} {{.t}}{{end}}"}},
                 {R"({"type": "pass", "t": 1})", R"({"type": "pass", "t": 3})"},
                 {"pass=2 1 3"},
                 ""},
                {"numbers as keys print in default form", {{"group_by", "n"}}, {R"({"n": 2})"}, {"2: 1 events"}, ""},
                {"bad format", {{"format", "{{end}}"}}, in, {}, "template: ndjson:..."},
                {"format failing when run", {{"format", "{{.Key.x}}"}}, in, {}, "ndjson_stream template: ..."},
            });
}

TEST(Actions, RegexExtract) {
  // Only the first match in a line counts: "a12b34" gives <12> and "ab 42 7" gives 42. A line
  // without a match, such as "none", leaves no trace. The cases with "$10" and with a "$2" found
  // in the text pin that placeholders are replaced one number after the other: format "$1" turns
  // into the text "$2", and the next pass turns that into "z".
  run_table(
      "regex_extract",
      {
          {"swap two parts",
           {{"pattern", "(\\w+)=(\\w+)"}, {"format", "$2-$1"}},
           {"a=b", "none", "x=y z"},
           {"b-a", "y-x"},
           ""},
          {"$0 is the whole match", {{"pattern", "\\d+"}, {"format", "<$0>"}}, {"a12b34"}, {"<12>"}, ""},
          {"groups joined by blanks", {{"pattern", "(\\w+)@(\\w+)"}}, {"me@host!"}, {"me host"}, ""},
          {"without groups the whole match", {{"pattern", "\\d+"}}, {"ab 42 7"}, {"42"}, ""},
          {"a group that took no part is empty", {{"pattern", "(x)?(y)"}, {"format", "[$1|$2]"}}, {"y"}, {"[|y]"}, ""},
          {"$10 is $1 then 0", {{"pattern", "(a)(b)"}, {"format", "$10"}}, {"ab"}, {"a0"}, ""},
          {"a $2 that group 1 brought in is replaced too",
           {{"pattern", "(\\S+) (\\S+)"}, {"format", "$1"}},
           {"$2 z"},
           {"z"},
           ""},
          {"missing pattern", json::object(), {"a"}, {}, "missing \"pattern\" param"},
      });
}

TEST(Actions, StateMachine) {
  // `start` has no keep and so lets everything through until the header, `body` keeps only lines
  // with FAIL, and `tail` is an empty object that keeps the rest.
  json states = {{"states",
                  {{"start", {{"until", "^--- FAILURES"}, {"next", "body"}}},
                   {"body", {{"keep", "FAIL"}, {"until", "^===="}, {"next", "tail"}}},
                   {"tail", json::object()}}}};
  // In "sections" the lines "--- FAILURES" and "==== end" are missing from the result because a
  // line that ends a state is dropped. "FAIL b" stays when the header never comes, as `start` is
  // still active and keeps all. A keep pattern of "(" does not compile and counts as unset, so
  // both lines pass; with no states at all nothing does.
  run_table(
      "state_machine",
      {
          {"sections",
           states,
           {"a", "b", "--- FAILURES", "x FAIL", "y ok", "z FAIL", "==== end", "after"},
           {"a", "b", "x FAIL", "z FAIL", "after"},
           ""},
          {"header never comes", states, {"a", "FAIL b"}, {"a", "FAIL b"}, ""},
          {"next naming no state drops the rest",
           {{"states", {{"start", {{"until", "^stop"}, {"next", "nowhere"}}}}}},
           {"a", "stop", "b"},
           {"a"},
           ""},
          {"empty next keeps the state", {{"states", {{"start", {{"until", "^-"}}}}}}, {"a", "-", "b"}, {"a", "b"}, ""},
          {"without start the first name in byte order",
           {{"states", {{"b", {{"keep", "b"}}}, {"a", {{"keep", "a"}}}}}},
           {"a1", "b1"},
           {"a1"},
           ""},
          {"bad patterns and non-object members are left out",
           {{"states", {{"start", {{"keep", "("}, {"until", 3}}}, {"x", 1}}}},
           {"a", "b"},
           {"a", "b"},
           ""},
          {"no states at all drops everything", {{"states", json::object()}}, {"a"}, {}, ""},
          {"missing states", json::object(), {"a"}, {}, "state_machine: missing 'states' param"},
          {"states not a map", {{"states", {1}}}, {"a"}, {}, "state_machine: 'states' must be a map"},
      });
}

TEST(Actions, Aggregate) {
  // The last three entries cannot be used as patterns and must leave no counter, while "none" is
  // valid, matches nothing and must still show 0.
  json pats = {{"patterns",
                {{"errors", "ERROR"},
                 {"warnings", "WARN"},
                 {"both", "ERROR|WARN"},
                 {"none", "zzz"},
                 {"bad", "("},
                 {"empty", ""},
                 {"num", 5}}}};
  // "ERROR WARN c" raises three counters, but "both" by just one although its pattern occurs twice
  // in the line. That gives 3 for both and 2 each for errors and warnings. The rows come in byte
  // order of the names, not in the order written above.
  run_table("aggregate",
            {
                {"counts in name order with zeros",
                 pats,
                 {"ERROR a", "WARN b", "ERROR WARN c", "ok"},
                 {"both: 3", "errors: 2", "none: 0", "warnings: 2"},
                 ""},
                {"format over the counters",
                 {{"patterns", {{"errors", "E"}, {"warnings", "W"}}},
                  {"format", "{{.errors}} errors\n{{.warnings}} warnings"}},
                 {"E", "E W"},
                 {"2 errors", "1 warnings"},
                 ""},
                {"append", {{"patterns", {{"e", "E"}}}, {"append", true}}, {"E"}, {"E", "e: 1"}, ""},
                {"missing patterns", json::object(), {"a"}, {}, "aggregate: missing 'patterns' param"},
                {"patterns not a map", {{"patterns", "E"}}, {"a"}, {}, "aggregate: 'patterns' must be a map"},
                {"bad format", {{"patterns", {{"e", "E"}}}, {"format", "{{if}}"}}, {"a"}, {}, "template: agg:..."},
                {"format failing when run",
                 {{"patterns", {{"e", "E"}}}, {"format", "{{.e.x}}"}},
                 {"a"},
                 {},
                 "aggregate template: ..."},
            });
  // A counter that stayed at zero has to be stored as well, so that a later template finds a
  // number for it.
  ActionResult in;
  in.lines = {"E"};
  auto r = (*get_action("aggregate"))(in, {{"patterns", {{"e", "E"}, {"w", "W"}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->metadata, (json{{"stats", {{"e", 1}, {"w", 0}}}}));
}

TEST(Actions, FormatTemplate) {
  // `lines` is one joined string, not a list, so len on the single line "xy" gives 2, its length.
  // Without metadata `groups` is absent, the if is false and the empty output still makes one
  // empty line. The two error prefixes tell a template that does not parse from one that fails
  // when run.
  run_table("format_template",
            {
                {"count", {{"template", "{{.count}} lines"}}, {"a", "b", "c"}, {"3 lines"}, ""},
                {"trailing line breaks removed", {{"template", "{{.lines}}\n\n"}}, {"a", "b"}, {"a", "b"}, ""},
                {"empty output is one empty line", {{"template", "{{if .groups}}x{{end}}"}}, {"a"}, {""}, ""},
                {"absent metadata has no value", {{"template", "{{.stats}}"}}, {"a"}, {"<no value>"}, ""},
                {"functions",
                 {{"template", "{{printf \"%03d|%-4s|%.2f\" .count \"ab\" 2.5}} {{len .lines}}"}},
                 {"xy"},
                 {"001|ab  |2.50 2"},
                 ""},
                {"missing template", json::object(), {"a"}, {}, "format_template: missing 'template' param"},
                {"bad template", {{"template", "{{.count"}}, {"a"}, {}, "format_template: template: fmt:..."},
                {"failing when run", {{"template", "{{index .lines 99}}"}}, {"a"}, {}, "format_template execute: ..."},
            });
  ActionResult in;
  in.lines = {"a"};
  // Sets both entries by hand in the shape that group_by and aggregate store, so this test does
  // not depend on those steps.
  in.metadata = {{"groups", {{"E", 2}}}, {"stats", {{"n", 1}}}};
  auto r = (*get_action("format_template"))(
      in, {{"template", "{{range $k, $v := .groups}}{{$k}}={{$v}}{{end}} n={{.stats.n}}"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->lines, Lines{"E=2 n=1"});
}

TEST(Actions, Replace) {
  // "$$${n}" is an escaped dollar followed by the named group, so 5 becomes $5. "$1x" is read as
  // the name "1x", which does not exist, and "bab" becomes "bb". The pattern x* matches emptily
  // before every letter of "abc" and once at the end, giving "-a-b-c-".
  run_table("replace", {
                           {"numbered groups",
                            {{"pattern", "(\\w+)@(\\w+)"}, {"replacement", "$2 at ${1}"}},
                            {"me@host, you@there"},
                            {"host at me, there at you"},
                            ""},
                           {"named group and dollar",
                            {{"pattern", "(?P<n>\\d+)"}, {"replacement", "$$${n}"}},
                            {"a 5 b 10"},
                            {"a $5 b $10"},
                            ""},
                           {"$1x names no group", {{"pattern", "(a)"}, {"replacement", "$1x"}}, {"bab"}, {"bb"}, ""},
                           {"empty replacement", {{"pattern", "\\s+$"}}, {"a  ", "b"}, {"a", "b"}, ""},
                           {"empty matches", {{"pattern", "x*"}, {"replacement", "-"}}, {"abc"}, {"-a-b-c-"}, ""},
                           {"a lone dollar stays", {{"pattern", "a"}, {"replacement", "$"}}, {"a"}, {"$"}, ""},
                           {"missing pattern", {{"replacement", "x"}}, {"a"}, {}, "missing \"pattern\" param"},
                       });
}

TEST(Actions, MatchOutputAndOnEmpty) {
  Lines ok = {"10 passed", "0 failed"};
  // ^ and $ need (?m) here because the lines are matched as one text, which also lets "passed\n0"
  // span two of them. When both patterns are bad, the error without the "match_output unless"
  // prefix shows that `pattern` is compiled first. The bad `unless` is reported even though x does
  // not occur in the output.
  run_table("match_output",
            {
                {"whole output matches", {{"pattern", "0 failed"}}, ok, {"ok"}, ""},
                {"own message", {{"pattern", "(?m)^0 failed$"}, {"message", "all green"}}, ok, {"all green"}, ""},
                {"lines joined first", {{"pattern", "passed\n0"}}, ok, {"ok"}, ""},
                {"unless wins",
                 {{"pattern", "passed"}, {"unless", "[1-9] failed"}},
                 {"9 passed", "1 failed"},
                 {"9 passed", "1 failed"},
                 ""},
                {"no match", {{"pattern", "nope"}}, ok, ok, ""},
                {"pattern errors first", {{"pattern", "("}, {"unless", "("}}, ok, {}, "compile \"(\": ..."},
                {"bad unless", {{"pattern", "x"}, {"unless", "("}}, ok, {}, "match_output unless: ..."},
            });
  // Blanks and tabs alone count as empty, and so does an input with no lines. One line with text
  // is enough to return the input whole, its empty lines included.
  run_table("on_empty", {
                            {"blank lines", json::object(), {" ", "\t", ""}, {"ok"}, ""},
                            {"no lines", {{"message", "nothing"}}, {}, {"nothing"}, ""},
                            {"text stays", json::object(), {"", "x"}, {"", "x"}, ""},
                        });
}

}  // namespace
}  // namespace ruvak::filters
