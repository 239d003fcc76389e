/*
 * Pins down the exact bytes the JSON writer produces and the values and messages the reader gives
 * back. The writer tests compare whole output strings, covering number forms, escapes at block
 * boundaries, broken UTF-8 and indentation. The reader tests go through parse, parse_ordered and
 * read_field, checking field matching, refusal of trailing text, the nesting bound and error
 * texts, with the library's own ordered parser as the reference for key order. The cases are
 * independent of one another and share no fixture.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace ruvak::json {
namespace {

// The pairs around 1e-6 and 1e21 hold the switch between fixed and exponent form: 1e20 is written
// out in full and 1e21 is not, 1e-6 is fixed and 1e-7 is not. The last of these also shows the
// padding zero leaving the exponent.
TEST(JsonNumber, StoredForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.0, "3"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-2.5e-9, "-2.5e-9"},
      {123456.789, "123456.789"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.in), c.want) << c.in;
}

TEST(JsonWrite, EscapesAndOrder) {
  // The keys are given as b, a and come out as a, b, because nlohmann::json sorts them. The float
  // 2.0 is expected as 2, without a fraction.
  nlohmann::json v = {{"b", "<a>&\u2028\u2029"}, {"a", nlohmann::json::array({1, 2.0, true, nullptr})}};
  EXPECT_EQ(dump(v), R"({"a":[1,2,true,null],"b":"\u003ca\u003e\u0026\u2028\u2029"})");
  EXPECT_EQ(dump_plain(nlohmann::json("<&>")), R"("<&>")");
  // Plain runs around characters of several bytes and escapes, at both ends.
  EXPECT_EQ(dump(nlohmann::json("caf\u00e9 \u65e5\"end")), "\"caf\u00e9 \u65e5\\\"end\"");
  // With dump_plain the angle brackets stay, while the tab and newline are still escaped.
  EXPECT_EQ(dump_plain(nlohmann::json("\tx<y>\u00e9\n")), "\"\\tx<y>\u00e9\\n\"");
  // Control characters.
  EXPECT_EQ(dump(nlohmann::json(std::string("a\nb\t\x01\b\f\"\\"))), R"("a\nb\t\u0001\b\f\"\\")");
}

// Strings are scanned sixteen bytes at a time: every byte that must be
// escaped (or, with `html`, hidden) is found at every offset of a long string,
// in the last partial block and at the very end, and the bytes around it
// come through unchanged.
TEST(JsonWrite, EscapesAtEveryOffsetOfALongString) {
  struct Case {
    std::string byte;     // what is placed in the string
    std::string escaped;  // how dump (html) writes it
    std::string plain;    // how dump_plain writes it
  };
  const std::vector<Case> cases = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},                // DEL stands for itself
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},    // two-byte character
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},  // line separator
      {"\xff", "\\ufffd", "\\ufffd"},          // not UTF-8
  };
  for (const auto& c : cases) {
    // With a one-byte case added these make strings of 16, 17 and 48 bytes: one full block, a
    // block and one byte over, and three full blocks. Longer characters shift the total by one or
    // two more.
    for (size_t len : {size_t(15), size_t(16), size_t(47)}) {
      // The bound is inclusive so that the byte is also placed after the last filler character.
      for (size_t at = 0; at <= len; ++at) {
        const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        const std::string head = filler.substr(0, at), tail = filler.substr(at, len - at);
        const nlohmann::json v(head + c.byte + tail);
        SCOPED_TRACE(fmt::format("byte {:?} at {} of {}", c.byte, at, len));
        EXPECT_EQ(dump(v), "\"" + head + c.escaped + tail + "\"");
        EXPECT_EQ(dump_plain(v), "\"" + head + c.plain + tail + "\"");
      }
    }
  }
}

TEST(JsonWrite, InvalidUtf8BecomesReplacement) {
  std::string bad = "ok\xff\xfe end \xe2\x82";  // stray bytes and a truncated sequence
  nlohmann::json v = nlohmann::json::object();
  v["k"] = nlohmann::json::string_t(bad);
  EXPECT_EQ(dump(v), R"({"k":"ok\ufffd\ufffd end \ufffd\ufffd"})");
}

TEST(JsonWrite, IndentAndRecordOrder) {
  // The keys are set out of alphabetical order to show that ordered_json keeps them as inserted.
  // The empty object has to stay {} even with an indent.
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = nlohmann::ordered_json::object();
  rec["list"] = nlohmann::ordered_json::array({"x"});
  EXPECT_EQ(dump(rec, 2), "{\n  \"zeta\": 1,\n  \"alpha\": {},\n  \"list\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonRead, CaseInsensitiveFieldsAndTypes) {
  // Both "exact" and "EXACT" are present on purpose. "EXACT" sorts first, so a look-up that merely
  // ignored case would return 2 instead of 1.
  auto v = parse(R"({"Name":"x","count":3,"ratio":1.5,"flag":true,"tags":["a","b"],"exact":1,"EXACT":2})");
  ASSERT_TRUE(v.ok());
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  int exact = 0;
  ASSERT_TRUE(read_field(*v, "name", name).ok());
  ASSERT_TRUE(read_field(*v, "COUNT", count).ok());
  ASSERT_TRUE(read_field(*v, "ratio", ratio).ok());
  ASSERT_TRUE(read_field(*v, "flag", flag).ok());
  ASSERT_TRUE(read_field(*v, "tags", tags).ok());
  ASSERT_TRUE(read_field(*v, "exact", exact).ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ratio, 1.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(exact, 1) << "an exact key wins over a case-insensitive one";

  auto s = read_field(*v, "name", count);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal string into field \"name\" of type int");
  EXPECT_FALSE(read_field(*v, "ratio", count).ok()) << "1.5 is not an integer";
  // A value set beforehand shows that an absent field leaves the output alone, not cleared.
  std::string missing = "kept";
  EXPECT_TRUE(read_field(*v, "absent", missing).ok());
  EXPECT_EQ(missing, "kept");
}

TEST(JsonRead, ParseErrorsAreValues) {
  // The text ends where a value should begin, so the library throws; the test expects that to
  // arrive as an Error of kind Invalid.
  auto v = parse("{\"a\": ");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("invalid JSON"), std::string::npos);
  EXPECT_TRUE(v.error().is(ErrorKind::Invalid));
}

TEST(JsonRead, TextAfterTheValueIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The s suffix keeps the bytes after the NUL; a string built from a plain literal would stop
  // there and the case would test nothing. White space after the value is fine, but a NUL is
  // refused even with nothing behind it.
  const Case cases[] = {
      {"value alone", R"({"a":1})", true},
      {"white space after", "{\"a\":1} \n\t", true},
      {"NUL then text", "{\"a\":1}\0garbage"s, false},
      {"NUL alone", "[1]\0"s, false},
      {"white space then NUL", "true \0"s, false},
      {"text", R"({"a":1} x)", false},
      {"second value", "1 2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).ok(), c.ok) << c.name;
  }
  // The object takes 7 bytes, so the NUL is at index 7 and is reported as byte 8.
  EXPECT_EQ(parse("{\"a\":1}\0garbage"s).error().message(),
            "invalid JSON: syntax error at byte 8: text after the top-level value");
}

TEST(JsonRead, OrderedReadKeepsOrderAndRepeatsLikeTheLibrary) {
  // Objects small and large (the large ones are indexed while read), nested,
  // with repeated keys: the ordered read must give what the library's own
  // parser gives, key order, places and values alike.
  std::string wide = "{";
  // 37 and 300 have no common factor, so the 300 keys are all different and come in scrambled
  // order. That is well past the 16 members at which the builder starts its index.
  for (int i = 0; i < 300; ++i) wide += fmt::format("\"k{}\":{},", (i * 37) % 300, i);
  // "k5" was first written at i = 65, since 65 * 37 = 2405 leaves 5 after division by 300. Its
  // repeat is therefore found through the index and must change the value in that earlier place.
  // The repeated "y" is in a small object and takes the linear search.
  wide += "\"k5\":\"last\",\"nested\":{\"z\":1,\"a\":[{\"y\":2,\"b\":3,\"y\":4}]}}";
  const std::string cases[] = {
      R"({"b":1,"a":2,"b":3})",
      R"([{"z":null,"a":true},[],{},"s",-1,2.5,18446744073709551615])",
      wide,
      "  {\"x\" : [1, {\"q\":{}}]}  ",
  };
  for (const auto& text : cases) {
    auto ours = parse_ordered(text);
    ASSERT_TRUE(ours.ok()) << text;
    const auto theirs = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(*ours, theirs) << text;
    // Comparing the written text as well checks that key order survives into the output.
    EXPECT_EQ(dump(*ours), dump(theirs)) << text;
  }
  // Errors read as those of the unordered read.
  for (const std::string bad : {"{\"a\": ", "{\"a\":1,}", "[1 2]", "{\"a\":tru}", ""}) {
    auto o = parse_ordered(bad);
    auto u = parse(bad);
    ASSERT_FALSE(o.ok()) << bad;
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(o.error().message(), u.error().message()) << bad;
    EXPECT_TRUE(o.error().is(ErrorKind::Invalid));
  }
}

TEST(JsonRead, NestingIsBounded) {
  // Builds depth copies of open, the leaf, then depth copies of close.
  auto nested = [](int depth, const std::string& open, const std::string& leaf, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += leaf;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The bound itself is allowed and anything deeper is not. The mixed case repeats an object and
  // an array 257 times, which makes 514 levels. In the string case the escaped quote must not end
  // the string, or the 2000 braces after it would count as nesting.
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxDepth, "[", "1", "]"), true},
      {"objects at the bound", nested(kMaxDepth, "{\"k\":", "1", "}"), true},
      {"arrays one past", nested(kMaxDepth + 1, "[", "1", "]"), false},
      {"mixed one past", nested(kMaxDepth / 2 + 1, "{\"k\":[", "1", "]}"), false},
      {"100000 objects", nested(100000, "{\"k\":", "1", "}"), false},
      {"unclosed, deep", std::string(20000, '['), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"brackets in a string", "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    if (!c.ok && c.text.size() > 20000) {
      ASSERT_FALSE(v.ok());
      EXPECT_TRUE(v.error().is(ErrorKind::Invalid)) << c.name;
      EXPECT_NE(v.error().message().find("nesting deeper than 512 levels"), std::string::npos)
          << c.name << ": " << v.error().message();
    }
  }
  // The first 512 brackets are within the bound; the 513th, at index 512, is the one reported, as
  // byte 513.
  EXPECT_EQ(parse(nested(kMaxDepth + 1, "[", "", "]")).error().message(),
            "invalid JSON: nesting deeper than 512 levels at byte 513");
}

TEST(JsonRead, ErrorTextsEscapeRawBytes) {
  // A byte that is not UTF-8 and a control byte, both quoted by the parser's
  // "last read".
  for (std::string text : {std::string("{\"w\":\"x\xff\"}"), std::string("{\"w\":\"x\x7f\x01")}) {
    auto v = parse(text);
    ASSERT_FALSE(v.ok());
    const std::string& m = v.error().message();
    EXPECT_TRUE(str::valid_utf8(m)) << m;
    for (unsigned char c : m) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << m;
  }
  // Looks for the four printable characters \xff, the escaped form of the raw byte.
  EXPECT_NE(parse("{\"w\":\"x\xff\"}").error().message().find("\\xff"), std::string::npos);
}

TEST(JsonValue, DefaultPrinting) {
  // Keys are sorted, the string inside the list has no quotes, and null prints as <nil>.
  EXPECT_EQ(format_value(nlohmann::json::parse(R"({"b":[1,"x"],"a":null})")), "map[a:<nil> b:[1 x]]");
  // 1e6 and 100000.0 lie on either side of the switch to exponent form. The small value 1e-5 keeps
  // a two-digit exponent here, unlike in the stored form, where 1e-7 has one digit.
  EXPECT_EQ(format_value(nlohmann::json(1e6)), "1e+06");
  EXPECT_EQ(format_value(nlohmann::json(100000.0)), "100000");
  EXPECT_EQ(format_value(nlohmann::json(0.5)), "0.5");
  EXPECT_EQ(format_value(nlohmann::json(1e-5)), "1e-05");
}

}  // namespace
}  // namespace ruvak::json
