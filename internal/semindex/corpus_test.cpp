/*
 * Checks line windowing, item hashing, score spelling and the file table's JSON form against fixed
 * expected values. The table test writes real files in a temporary directory, since loading and
 * saving work on paths.
 */
#include "internal/semindex/corpus.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace ruvak::semindex {
namespace {

// With a final newline the splitter sees n + 1 lines, the last one empty, so numbered(100, true)
// yields a window ending at 101.
std::string numbered(int n, bool final_newline) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "l" + std::to_string(i);
    if (i < n || final_newline) s += "\n";
  }
  return s;
}

TEST(Corpus, LineWindows) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::pair<int, int>> want;
  };
  std::string blank_middle = numbered(40, true);  // lines 1..40, then line 41 onwards blank
  for (int i = 0; i < 60; ++i) blank_middle += "\n";
  blank_middle += "tail";
  const std::vector<Case> cases = {
      {"100 lines and a final newline", numbered(100, true), {{1, 50}, {41, 90}, {81, 101}}},
      {"exactly 50 lines", numbered(50, false), {{1, 50}}},
      {"51 lines", numbered(51, false), {{1, 50}, {41, 51}}},
      {"blank windows give nothing", blank_middle, {{1, 50}, {81, 101}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& w : line_windows(c.content)) got.emplace_back(w.start, w.end);
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto w = line_windows("  \n first\nsecond  \n\n");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].text, "first\nsecond") << "trimmed";
}

TEST(Corpus, IdsAndDigests) {
  // FNV-1a 64 of the empty text is the offset basis; of "a" a published value.
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  // The literal is split because "\01" would read as one octal escape, and the length 3 is given
  // because the zero byte would otherwise end the string.
  EXPECT_EQ(item_id({"a", "1"}), fnv1a64(std::string("a\0"
                                                     "1",
                                                     3)));
  // Without the zero byte between parts, both sides would hash the same bytes "ab".
  EXPECT_NE(item_id({"a", "b"}), item_id({"ab", ""}));
  EXPECT_EQ(nlohmann::json(json_score(0.28284271f)).dump(), "0.2828427") << "the float's shortest spelling";
  EXPECT_EQ(json_score(1.0f), 1.0);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Corpus, FileTableRoundTripAndPartialDecode) {
  auto dir = *fs::make_temp_dir("filetable-");
  const std::string p = dir + "/t.files.json";
  EXPECT_TRUE(load_file_table(p).empty()) << "missing";
  // The first id is above the signed 64-bit range, so it must be stored and read as unsigned.
  FileTable t{{"b.go", {"h2", {18446744073709551615ULL - 1, 7}}}, {"a.go", {"h1", {}}}};
  ASSERT_TRUE(save_file_table(p, t).ok());
  auto back = load_file_table(p);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["b.go"].ids, (std::vector<uint64_t>{18446744073709551614ULL, 7})) << "full 64-bit ids";
  EXPECT_EQ(back["a.go"].hash, "h1");
  EXPECT_EQ(*fs::file_mode(p) & 0777, 0644u);

  // Loading stops at "b", whose hash is a number, so the well-formed "c" is not taken either.
  ASSERT_TRUE(fs::write_file(p, R"({"a":{"hash":"x","ids":[1]},"b":{"hash":5},"c":{"hash":"z","ids":[]}})").ok());
  auto partial = load_file_table(p);
  EXPECT_EQ(partial.size(), 1u) << "taken up to the member that does not decode";
  EXPECT_TRUE(partial.count("a"));
  ASSERT_TRUE(fs::write_file(p, "{not json").ok());
  EXPECT_TRUE(load_file_table(p).empty());
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::semindex
