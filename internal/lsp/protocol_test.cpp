/*
 * Checks the parsers, name tables, position arithmetic and edit application with literal JSON and
 * short texts, without a running server. The parser tests feed each accepted answer shape along
 * with null, empty or odd input, which must give an empty result and not an error. The position
 * and edit tests use two-byte and four-byte characters, so that byte offsets, characters and
 * UTF-16 units all differ and a mix-up shows.
 */
#include "internal/lsp/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvak::lsp {
namespace {

using nj = nlohmann::json;

nj range_json(int l1, int c1, int l2, int c2) {
  return {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}};
}

// Covers the single object, the link list and the inputs that must give nothing. The link's two
// ranges differ on purpose: the expected start 4:5 shows that the selection range is the one used,
// not the target range that starts at 0:0.
TEST(ParseTest, Locations) {
  auto one = parse_locations({{"uri", "file:///a"}, {"range", range_json(1, 2, 1, 3)}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].uri, "file:///a");
  EXPECT_EQ(one[0].range.start, (Position{1, 2}));

  auto links = parse_locations(nj::array({{{"targetUri", "file:///b"},
                                           {"targetRange", range_json(0, 0, 9, 0)},
                                           {"targetSelectionRange", range_json(4, 5, 4, 8)}}}));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].uri, "file:///b");
  EXPECT_EQ(links[0].range.start, (Position{4, 5}));

  EXPECT_TRUE(parse_locations(nj::array()).empty());
  EXPECT_TRUE(parse_locations(nullptr).empty());
  // An object decodes without a range, so it is the empty URI that makes this one count as no
  // location.
  EXPECT_TRUE(parse_locations({{"uri", ""}}).empty());
  EXPECT_TRUE(parse_locations("odd").empty());
}

// The first answer has no selection range and takes the flat path, where the location's range is
// used twice. The second has them and keeps its nesting.
TEST(ParseTest, DocumentSymbols) {
  auto flat = parse_document_symbols(nj::array(
      {{{"name", "f"}, {"kind", 12}, {"location", {{"uri", "file:///a"}, {"range", range_json(3, 0, 5, 1)}}}}}));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].range, flat[0].selection_range);
  EXPECT_EQ(flat[0].range.end, (Position{5, 1}));

  auto tree =
      parse_document_symbols(nj::array({{{"name", "T"},
                                         {"kind", 5},
                                         {"range", range_json(0, 0, 9, 0)},
                                         {"selectionRange", range_json(0, 6, 0, 7)},
                                         {"children", nj::array({{{"name", "m"},
                                                                  {"kind", 6},
                                                                  {"range", range_json(1, 0, 2, 0)},
                                                                  {"selectionRange", range_json(1, 4, 1, 5)}}})}}}));
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].children.size(), 1u);
  EXPECT_EQ(tree[0].children[0].selection_range.start, (Position{1, 4}));
  EXPECT_TRUE(parse_document_symbols(nj::array()).empty());
  EXPECT_TRUE(parse_document_symbols(nullptr).empty());
}

TEST(ParseTest, HoverTexts) {
  struct Case {
    nj contents;
    std::string want;
  };
  // In the list case, the empty string and the number 5 both yield no text, so the join has two
  // parts and no stray newline.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {{{"kind", "markdown"}, {"value", "**md**"}}, "**md**"},
           {{{"language", "cpp"}, {"value", "int f()"}}, "int f()"},
           {nj::array({"a", {{"language", "cpp"}, {"value", "b"}}, "", 5}), "a\nb"},
           {nullptr, ""},
       }) {
    EXPECT_EQ(markup_text(c.contents), c.want) << c.contents.dump();
  }
}

// Both sections name the same file, so the map must hold one entry with two edits. The create
// record adds no entry for its URI.
TEST(ParseTest, WorkspaceEditAndCodeActions) {
  nj edit = {
      {"changes", {{"file:///a", nj::array({{{"range", range_json(0, 0, 0, 1)}, {"newText", "X"}}})}}},
      {"documentChanges", nj::array({{{"textDocument", {{"uri", "file:///a"}, {"version", 3}}},
                                      {"edits", nj::array({{{"range", range_json(1, 0, 1, 1)}, {"newText", "Y"}}})}},
                                     {{"kind", "create"}, {"uri", "file:///new"}}})}};
  auto flat = flatten_workspace_edit(edit);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 1u);
  ASSERT_EQ(flat->at("file:///a").size(), 2u);
  EXPECT_EQ(flat->at("file:///a")[0].new_text, "X");  // changes first
  EXPECT_EQ(flat->at("file:///a")[1].new_text, "Y");
  EXPECT_FALSE(flatten_workspace_edit(nullptr));

  // The untitled action is dropped, which moves "Run" to index 0. Its command is a plain string,
  // which is accepted because commands are kept as raw JSON.
  auto actions = parse_code_actions(nj::array({{{"title", ""}, {"kind", "quickfix"}},
                                               {{"title", "Run"}, {"command", "do.it"}},
                                               {{"title", "Fix"}, {"kind", "quickfix"}, {"edit", edit}}}));
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].title, "Run");
  EXPECT_TRUE(actions[0].edit.empty());
  EXPECT_FALSE(actions[1].edit.empty());
}

TEST(NamesTest, SeveritiesAndKinds) {
  EXPECT_EQ(severity_name(1), "error");
  EXPECT_EQ(severity_name(4), "hint");
  EXPECT_EQ(severity_name(0), "diagnostic");
  // Values outside 1 to 4 share the fallback name, whether absent (0) or unknown (7).
  EXPECT_EQ(severity_name(7), "diagnostic");
  EXPECT_EQ(symbol_kind_name(1), "file");
  EXPECT_EQ(symbol_kind_name(22), "enum-member");
  EXPECT_EQ(symbol_kind_name(26), "type-parameter");
  // 27 and 0 sit just outside the table on either side.
  EXPECT_EQ(symbol_kind_name(27), "unknown");
  EXPECT_EQ(symbol_kind_name(0), "unknown");
  EXPECT_EQ(symbol_base_name("Type.Method"), "Method");
  EXPECT_EQ(symbol_base_name("Method."), "Method.");
  EXPECT_EQ(symbol_base_name("plain"), "plain");
}

TEST(PositionTest, ColumnsCountUtf16Units) {
  // The hit at 0 is refused because "b" follows it, and the search goes on to column 7.
  EXPECT_EQ(word_column_utf16("foobar foo", "foo"), 7);
  // é is two bytes, one column, and no identifier byte.
  EXPECT_EQ(word_column_utf16("éfoo foo", "foo"), 1);
  EXPECT_EQ(word_column_utf16("😀 foo", "foo"), 3);  // the emoji is two units
  // The underscore belongs to identifiers, so "foo" is not a whole word here.
  EXPECT_EQ(word_column_utf16("foo_bar", "foo"), std::nullopt);
  EXPECT_EQ(locate_word("a\nb foo\n", "foo"), (Position{1, 2}));
  EXPECT_EQ(locate_word("abc", ""), std::nullopt);

  // Byte layout: a at 0, the emoji at 1 to 4, b at 5, the newline at 6, x at 7 and y at 8.
  std::string text = "a😀b\nxy";
  EXPECT_EQ(byte_offset(text, {0, 1}), 1u);
  EXPECT_EQ(byte_offset(text, {0, 2}), 5u);  // inside the emoji: after it
  EXPECT_EQ(byte_offset(text, {0, 3}), 5u);
  EXPECT_EQ(byte_offset(text, {0, 99}), 6u);  // past the end of the line
  EXPECT_EQ(byte_offset(text, {1, 1}), 8u);
  EXPECT_EQ(byte_offset(text, {2, 0}), std::nullopt);

  EXPECT_EQ(whole_file_range(""), (Range{{0, 0}, {0, 0}}));
  EXPECT_EQ(whole_file_range("a\n"), (Range{{0, 0}, {1, 0}}));
  EXPECT_EQ(whole_file_range("a\nbé"), (Range{{0, 0}, {1, 2}}));
}

TEST(EditTest, ApplyTextEdits) {
  auto edit = [](int l1, int c1, int l2, int c2, std::string text) {
    return TextEdit{Range{{l1, c1}, {l2, c2}}, std::move(text)};
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<TextEdit> edits;
    std::string want;
    int skipped;
  };
  // In the overlap case, B covers bytes 3 to 8 and is applied first because it starts later; A
  // ends at 5, past B's start, and is counted as skipped. In the UTF-16 case, columns 1 to 3 are
  // the emoji's two units, bytes 2 to 6.
  for (const Case& c : std::vector<Case>{
           {"overlap: the later start wins", "0123456789", {edit(0, 0, 0, 5, "A"), edit(0, 3, 0, 8, "B")}, "012B89", 1},
           {"touching edits both apply", "abcdef", {edit(0, 0, 0, 2, "X"), edit(0, 2, 0, 4, "Y")}, "XYef", 0},
           {"line past the end", "abc\n", {edit(5, 0, 5, 1, "Z"), edit(0, 0, 0, 1, "A")}, "Abc\n", 1},
           {"end before start", "abc", {edit(0, 2, 0, 1, "Z")}, "abc", 1},
           {"across lines and UTF-16", "é😀x\nyz", {edit(0, 1, 0, 3, "o"), edit(1, 0, 1, 1, "Y")}, "éox\nYz", 0},
           {"insertion", "ab", {edit(0, 1, 0, 1, "-")}, "a-b", 0},
       }) {
    auto got = apply_text_edits(c.content, c.edits);
    EXPECT_EQ(got.content, c.want) << c.name;
    EXPECT_EQ(got.skipped, c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace ruvak::lsp
