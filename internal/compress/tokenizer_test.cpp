/*
 * Checks the cl100k_base tokenizer and the counts built on it against known numbers. The ranks
 * file that setup wrote is the main input: the loading tests take its bytes, rebuild or spoil them
 * in memory and hand them to from_data. The counting tests go through the process's shared
 * tokenizer instead. One test runs in a child process, since it needs a state in which nothing is
 * loaded yet.
 */
#include "internal/compress/tokenizer.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/compress/count.hpp"

namespace ruvak::compress {
namespace {

// The process's tokenizer; scripts/setup writes its ranks file, so a missing
// file is a broken set-up, not a reason to skip.
const Tokenizer& tokenizer() {
  const Tokenizer* t = shared_tokenizer();
  // ADD_FAILURE records the failure but does not leave the function, and a reference cannot stand
  // for a missing tokenizer, so the process ends here.
  if (!t) {
    ADD_FAILURE() << "no cl100k_base ranks file; run scripts/setup";
    std::abort();
  }
  return *t;
}

TEST(Tokenizer, MatchesTheReferenceCountsOfTheFixtures) {
  auto raw = fs::read_file(path::join({RUVAK_TESTDATA, "token_counts.json"}));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  auto fixtures = nlohmann::json::parse(*raw);
  // Without a lower bound an empty fixture list would run no comparison and pass.
  ASSERT_GT(fixtures.size(), 30u);
  const Tokenizer& tok = tokenizer();
  EXPECT_EQ(tok.vocabulary_size(), 100256u);
  for (const auto& f : fixtures) {
    auto text = f["text"].get<std::string>();
    EXPECT_EQ(tok.count(text), f["tokens"].get<size_t>()) << nlohmann::json(text).dump();
  }
}

TEST(Tokenizer, SplitsAsTheEncodingsPattern) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // Up to three digits form a piece, so "12345" gives "123" and "45". A run of blanks before a
  // word leaves its last blank to the word: "x   y" gives two blanks, then " y". At the end of the
  // text the run stays whole. A run with newlines is cut after the last of them. A blank does not
  // join a number.
  std::vector<Case> cases = {
      {"Hello world", {"Hello", " world"}},
      {"they'll 'RE", {"they", "'ll", " '", "RE"}},
      {"12345", {"123", "45"}},
      {"x   y", {"x", "  ", " y"}},
      {"end   ", {"end", "   "}},
      {"a \n\n b", {"a", " \n\n", " b"}},
      {"  !!\r\n", {" ", " !!\r\n"}},
      {"\t\tx", {"\t", "\tx"}},
      {" 42", {" ", "42"}},
      {"\xff\xfe"
       "ab",
       {"\xff\xfe", "ab"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // split returns views into c.text; they are copied so that they compare with the expected
    // strings.
    for (auto p : Tokenizer::split(c.text)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << nlohmann::json(c.text).dump();
  }
}

TEST(Tokenizer, RefusesBrokenRanks) {
  // The second text is built from a C string and so ends at its first zero byte: the header and
  // one byte, a record cut inside its rank. The third gives its length, 5, to keep the zeros. It
  // is one whole record (rank 0, length 1, "a") and is refused all the same.
  for (std::string data : {std::string("nope"), std::string("ruvak-bpe 1\n\x01\x00\x00"),
                           std::string("ruvak-bpe 1\n") + std::string("\x00\x00\x00\x00\x01", 5) + "a"}) {
    EXPECT_FALSE(Tokenizer::from_data(data).ok());
  }
}

// The ranks file setup wrote (version 2: the records and their table).
std::string indexed_ranks() {
  for (const auto& p : default_tokenizer_paths()) {
    if (auto raw = fs::read_file(p); raw.ok()) return *raw;
  }
  ADD_FAILURE() << "no cl100k_base ranks file; run scripts/setup";
  return "";
}

// Reads little-endian, from the highest byte down: 1c 01 00 00 gives 0x11c, 284. The cast to
// unsigned char matters where char is signed, as a byte of 0x80 or more would otherwise fill the
// upper bits with ones.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}

// Overwrites four bytes in place, lowest first, so the length of the text and the offsets after it
// do not move.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

TEST(Tokenizer, TheStoredTableAgreesWithOneBuiltFromTheRecords) {
  const std::string v2 = indexed_ranks();
  // Also stops the test on an empty text, before u32_at reads beyond its end.
  ASSERT_EQ(v2.substr(0, 12), "ruvak-bpe 2\n") << "scripts/setup writes version 2";
  const uint32_t records = u32_at(v2, 20);
  auto stored = Tokenizer::from_data(v2);
  // The same records go under a version 1 header, which makes the tokenizer build its own table.
  // Bytes 20 to 23 hold the length of the records, which start at byte 28.
  auto built = Tokenizer::from_data("ruvak-bpe 1\n" + v2.substr(28, records));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ((*stored)->vocabulary_size(), (*built)->vocabulary_size());
  const std::vector<std::string> texts = {"Hello, world! 12345 naïve café", "def f(x):\n    return x ** 2\n",
                                          "日本語のテキスト と emoji 🙂", std::string(3000, 'a'),
                                          "\xff\xfe\x80"};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*stored)->count(texts[i]), (*built)->count(texts[i])) << "text " << i;
  }
}

TEST(Tokenizer, RefusesOrSurvivesABrokenStoredTable) {
  const std::string good = indexed_ranks();
  ASSERT_GT(good.size(), 28u);
  // The table starts at the next multiple of 8 after the records: 5 bytes of records end at 33,
  // and (33 + 7) & ~7 is 40.
  const size_t table_at = (28 + u32_at(good, 20) + 7) & ~size_t(7);
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    bool may_load;  // the table is wrong, not malformed: counts are then merely wrong
  };
  std::vector<Case> cases = {
      {"table size beyond reason", [](std::string& s) { put_u32(s, 16, 40); }, false},
      {"a reserved field set", [](std::string& s) { put_u32(s, 24, 1); }, false},
      {"records past the end", [](std::string& s) { put_u32(s, 20, 0xfffffff0u); }, false},
      {"truncated table", [](std::string& s) { s.pop_back(); }, false},
      {"more tokens than half the slots", [](std::string& s) { put_u32(s, 12, 0x7fffffffu); }, false},
      {"every slot points past the end",
       [&](std::string& s) {
         // A slot is 8 bytes, offset then rank; only the offset is changed.
         for (size_t at = table_at; at + 8 <= s.size(); at += 8) put_u32(s, at, 0xfffffff0u);
       },
       false},
      {"no slot is empty",
       [&](std::string& s) {
         // Offset 0 marks an empty slot, and linear probing for an absent token ends at one. With
         // 13 everywhere no probe could end that way.
         for (size_t at = table_at; at + 8 <= s.size(); at += 8) put_u32(s, at, 13);
       },
       false},
      {"one slot points at the last byte",
       [&](std::string& s) { put_u32(s, table_at, static_cast<uint32_t>(s.size() - 1)); }, true},
  };
  for (const auto& c : cases) {
    std::string data = good;
    c.spoil(data);
    auto t = Tokenizer::from_data(data);
    if (!c.may_load) {
      EXPECT_FALSE(t.ok()) << c.name;
    } else if (t.ok()) {
      // Refusing the data is accepted too. Once it loads, counting has to come to an end and find
      // something.
      EXPECT_GT((*t)->count("a text to count, once more"), 0u) << c.name;
    }
  }
}

// Counts taken while the background load is still running wait for it and
// use the encoding, never the byte estimate. The check runs in a fresh
// process (the death-test child re-runs the binary), where the prefetch is
// the load; in this one the tokenizer may be loaded already.
TEST(CountDeathTest, CountsDuringThePrefetchUseTheEncoding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto raw = fs::read_file(path::join({RUVAK_TESTDATA, "token_counts.json"}));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  const auto fixtures = nlohmann::json::parse(*raw);
  // The child exits with 0 only if the counts of all four threads match and the tokenizer is
  // there. Each thread fills its own vector, made before the threads start, so no lock is needed.
  EXPECT_EXIT(
      {
        prefetch_tokenizer();
        prefetch_tokenizer();  // a second call starts nothing more
        std::vector<std::vector<int64_t>> got(4);
        std::vector<std::thread> threads;
        for (auto& out : got)
          threads.emplace_back([&fixtures, &out] {
            for (const auto& f : fixtures) out.push_back(count_text(f["text"].get<std::string>()));
          });
        for (auto& t : threads) t.join();
        int wrong = 0;
        for (const auto& out : got)
          for (size_t i = 0; i < fixtures.size(); ++i)
            if (i >= out.size() || out[i] != fixtures[i]["tokens"].get<int64_t>()) {
              std::fprintf(stderr, "count of %s differs\n", fixtures[i]["text"].dump().c_str());
              ++wrong;
            }
        std::exit(wrong == 0 && shared_tokenizer() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Count, ByteEstimateWithoutTheTokenizer) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The estimate is a quarter of the bytes, rounded up: 4 bytes give 1, 5 give 2.
  for (const auto& c : std::vector<Case>{{"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"12345678", 2}})
    EXPECT_EQ(count_text_with(nullptr, c.text), c.want) << c.text;
}

TEST(Count, PartsAndContents) {
  const Tokenizer& tok = tokenizer();
  auto n = [&](std::string_view s) { return static_cast<int64_t>(tok.count(s)); };
  genai::Content c;
  c.role = "user";
  c.parts.push_back(genai::Part::from_text("hello"));
  c.parts.push_back(genai::Part::from_function_call("Read", {{"path", "a.txt"}}, "c1"));
  c.parts.push_back(genai::Part::from_function_call("Now", nlohmann::json::object(), "c2"));
  c.parts.push_back(genai::Part::from_function_response("Read", {{"result", "x"}}, "c1"));
  c.parts.push_back(genai::Part::from_function_response("Now", nlohmann::json::object(), "c2"));
  c.parts.push_back(genai::Part::from_bytes("\x89PNG", "image/png"));
  // The role costs its tokens plus a fixed 4. Arguments and results count as compact JSON, but an
  // empty object adds nothing, so "Now" counts by name alone, once for the call and once for the
  // response. The ids and the image add nothing.
  int64_t want = n("user") + 4 + n("hello") + n("Read") + n(R"({"path":"a.txt"})") + n("Now") + n("Read") +
                 n(R"({"result":"x"})") + n("Now");
  EXPECT_EQ(count_contents({c}), want);
  EXPECT_EQ(count_contents({}), 0);
}

}  // namespace
}  // namespace ruvak::compress
