#include "internal/compress/tokenizer.hpp"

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
    for (auto p : Tokenizer::split(c.text)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << nlohmann::json(c.text).dump();
  }
}

TEST(Tokenizer, RefusesBrokenRanks) {
  for (std::string data : {std::string("nope"), std::string("ruvak-bpe 1\n\x01\x00\x00"),
                           std::string("ruvak-bpe 1\n") + std::string("\x00\x00\x00\x00\x01", 5) + "a"}) {
    EXPECT_FALSE(Tokenizer::from_data(data).ok());
  }
}

TEST(Count, ByteEstimateWithoutTheTokenizer) {
  struct Case {
    std::string text;
    int64_t want;
  };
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
  int64_t want = n("user") + 4 + n("hello") + n("Read") + n(R"({"path":"a.txt"})") + n("Now") + n("Read") +
                 n(R"({"result":"x"})") + n("Now");
  EXPECT_EQ(count_contents({c}), want);
  EXPECT_EQ(count_contents({}), 0);
}

}  // namespace
}  // namespace ruvak::compress
