/*
 * Holds the direct scan and the general decoding of an embeddings answer to the same outcome.
 * Valid bodies of the usual shape must pass both and give, bit for bit, the vectors of an
 * independent reading with the JSON library. Valid bodies outside that shape must be declined by
 * the scan and still be decoded, while malformed or cut bodies get nothing from the scan and an
 * error from the decoding. The bodies are judged against two inputs, and the tables give each case
 * a name that is printed when it fails.
 */
#include "internal/embed/openai_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvak::embed {
namespace {

// The vectors of a body as the plain JSON library reads them: each value's
// double as a float, each entry placed by its index, scaled to unit length.
Vectors reference(const std::string& body) {
  // Parsing throws on invalid JSON and the index used below is not range-checked, so only valid
  // bodies whose indexes stay below the entry count may be passed in.
  auto doc = nlohmann::json::parse(body);
  Vectors out(doc["data"].size());
  for (const auto& e : doc["data"]) {
    std::vector<float> v;
    // The value goes through double before it is narrowed, because rounding the text straight to
    // float can differ in the last bit, and same_bits would see that.
    for (const auto& x : e["embedding"]) v.push_back(static_cast<float>(x.get<double>()));
    normalize(v);
    out[e["index"].get<size_t>()] = v;
  }
  return out;
}

// Compares bytes and not values, so 0 and -0 count as different, which == on floats would let
// pass.
bool same_bits(const Vectors& a, const Vectors& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    // An empty vector may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0) return false;
  }
  return true;
}

// Splices the two texts in unquoted and unchecked as the embeddings of index 0 and 1, so a test
// can plant broken JSON such as [01] in an otherwise valid answer.
std::string two_entries(const std::string& first, const std::string& second) {
  return R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" + first +
         R"(},{"object":"embedding","index":1,"embedding":)" + second +
         R"(}],"model":"m","usage":{"prompt_tokens":3,"total_tokens":3}})";
}

TEST(OpenAIDecode, UsualAnswersAreScannedAsTheJsonLibraryReadsThem) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The out-of-order case lists index 1 first, so placing entries by position would fail it. Among
  // the number forms, the JSON library reads -0 as the integer 0 and loses the sign that -0.0
  // keeps, 1.5e-310 becomes zero as a float, and -9223372036854775809 lies one below the signed
  // 64-bit range and is read as a double.
  const Case cases[] = {
      {"plain", two_entries("[0.1,-0.25,3]", "[1,2,3]")},
      {"entries out of order, keys reordered",
       R"({"data":[{"embedding":[4,5,6],"index":1},{"index":0,"embedding":[1e-3,2E+2,-7.5e-1]}],"object":"list"})"},
      {"white space everywhere",
       " {\n \"data\" : [ {\"index\" :0 ,\t\"embedding\": [ 1 , 2 ,3 ] } ,\r\n"
       "{ \"index\": 1, \"embedding\": [4,5,6]} ] } \n"},
      {"number forms", two_entries("[-0,0,-0.0,1.5e-310,12345678901234567890,-9223372036854775809]",
                                   "[0.333333343,3.4028235e38,-1e-5,99999999999999999999999]")},
      {"nested and literal extras",
       R"({"meta":{"a":[1,{"b":null}],"t":true,"f":false},"data":[{"index":0,"x":[[]],"embedding":[2]},)"
       R"({"index":1,"embedding":[]}],"n":null})"},
  };
  for (const auto& c : cases) {
    auto scanned = scan_openai_embeddings(c.body, 2);
    ASSERT_TRUE(scanned.has_value()) << c.name << ": the scan gave up";
    EXPECT_TRUE(same_bits(*scanned, reference(c.body))) << c.name;
    auto decoded = decode_openai_embeddings(c.body, 2);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    EXPECT_TRUE(same_bits(*decoded, reference(c.body))) << c.name;
  }
  // Scaled to unit length.
  auto v = scan_openai_embeddings(two_entries("[3,4]", "[0,0]"), 2);
  ASSERT_TRUE(v.has_value());
  // The length of [3,4] is the root of 9 + 16, which is 5, so the result is 3/5 and 4/5.
  EXPECT_EQ((*v)[0], (std::vector<float>{0.6f, 0.8f}));
  // A zero vector has length 0, and dividing by that would turn its values into NaN.
  EXPECT_EQ((*v)[1], (std::vector<float>{0, 0})) << "an all-zero vector stays as it is";
}

// Valid answers outside the scan's shape are decoded in full, to the same
// vectors.
TEST(OpenAIDecode, OtherValidAnswersAreDecodedInFull) {
  struct Case {
    const char* name;
    std::string body;
    bool plain_reading;  // the plain JSON library reads it to the same vectors
  };
  const Case cases[] = {
      {"escape in a string",
       R"({"model":"a\u00e9\n","data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3]}]})", true},
      {"bytes beyond ASCII",
       "{\"model\":\"\xc3\xa9\",\"data\":[{\"index\":0,\"embedding\":[1]},{\"index\":1,\"embedding\":[2]}]}", true},
      {"an error member that is not an object",
       R"({"error":null,"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[2]}]})", true},
      {"a null embedding", R"({"data":[{"index":0,"embedding":null},{"index":1,"embedding":[2]}]})", false},
      {"a key written in other case", R"({"data":[{"Index":0,"embedding":[1]},{"index":1,"embedding":[2]}]})", false},
  };
  for (const auto& c : cases) {
    // The scan has to give up here even though the body is valid; a result would mean that it
    // accepts more than its stated shape.
    EXPECT_FALSE(scan_openai_embeddings(c.body, 2).has_value()) << c.name;
    auto decoded = decode_openai_embeddings(c.body, 2);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    ASSERT_EQ(decoded->size(), 2u) << c.name;
    // Where the flag is false, only success and the count of two vectors are checked. The body
    // with "Index" could not go through reference, which looks up "index" with operator[] on a
    // const object and so needs the key to exist.
    if (c.plain_reading) {
      EXPECT_TRUE(same_bits(*decoded, reference(c.body))) << c.name;
    }
  }
}

TEST(OpenAIDecode, MalformedAnswersAreErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // the start of the message
  };
  // The prefix shared by syntax and type errors; wrong counts, wrong indexes and error objects
  // have messages of their own.
  const std::string bad = "embed: decode openai response: ";
  // The repeated index passes the count check with two entries for two inputs, but both fill slot
  // 1, so slot 0 is reported as missing. The error object case has one entry for two inputs and
  // still expects the quota message, so the error member must win over the count.
  const Case cases[] = {
      {"leading zero", two_entries("[01]", "[1]"), bad},
      {"bare point", two_entries("[1.]", "[1]"), bad},
      {"no integer part", two_entries("[.5]", "[1]"), bad},
      {"plus sign", two_entries("[+1]", "[1]"), bad},
      {"empty exponent", two_entries("[1e]", "[1]"), bad},
      {"lone minus", two_entries("[-]", "[1]"), bad},
      {"NaN", two_entries("[NaN]", "[1]"), bad},
      {"Infinity", two_entries("[Infinity]", "[1]"), bad},
      {"hexadecimal", two_entries("[0x10]", "[1]"), bad},
      {"trailing comma", two_entries("[1,]", "[1]"), bad},
      {"missing comma", two_entries("[1 2]", "[1]"), bad},
      {"a string for a number", two_entries(R"(["1"])", "[1]"), bad},
      {"null for a number", two_entries("[null]", "[1]"), bad},
      {"text after the answer", two_entries("[1]", "[1]") + "x", bad},
      {"control byte in a string",
       "{\"model\":\"a\x01\",\"data\":[{\"index\":0,\"embedding\":[1]},{\"index\":1,"
       "\"embedding\":[2]}]}",
       bad},
      {"broken UTF-8 in a string",
       "{\"model\":\"\xc3\",\"data\":[{\"index\":0,\"embedding\":[1]},{\"index\":1,"
       "\"embedding\":[2]}]}",
       bad},
      {"index as a string", R"({"data":[{"index":"0","embedding":[1]},{"index":1,"embedding":[2]}]})", bad},
      {"one entry for two inputs", R"({"data":[{"index":0,"embedding":[1]}]})",
       "embed: openai returned 1 embeddings for 2 inputs"},
      {"three entries for two inputs",
       R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]},{"index":2,"embedding":[1]}]})",
       "embed: openai returned 3 embeddings for 2 inputs"},
      {"index out of range", R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[1]}]})",
       "embed: openai response index 2 out of range"},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]},{"index":0,"embedding":[1]}]})",
       "embed: openai response index -1 out of range"},
      {"repeated index", R"({"data":[{"index":1,"embedding":[1]},{"index":1,"embedding":[2]}]})",
       "embed: openai response missing vector 0"},
      {"error object", R"({"error":{"message":"quota"},"data":[{"index":0,"embedding":[1]}]})",
       "embed: openai error: quota"},
      {"no data", R"({"object":"list"})", "embed: openai returned no embeddings"},
      {"not an object", "[1,2]", bad},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(scan_openai_embeddings(c.body, 2).has_value()) << c.name;
    auto decoded = decode_openai_embeddings(c.body, 2);
    ASSERT_FALSE(decoded.ok()) << c.name;
    // Only the start is compared, so the detail after the prefix may vary; substr copes with a
    // message shorter than the expected text.
    EXPECT_EQ(decoded.error().message().substr(0, c.err.size()), c.err) << c.name << ": " << decoded.error().message();
  }
}

TEST(OpenAIDecode, EveryCutAnswerIsAnError) {
  const std::string body = two_entries("[0.5,-1.25e-2,7]", "[1,2,3]");
  // The whole body must decode first, otherwise the loop below would pass for a body that is
  // broken anyway.
  ASSERT_TRUE(decode_openai_embeddings(body, 2).ok());
  // Runs from the empty text to the body without its last brace, so every cut leaves the outer
  // object unclosed.
  for (size_t n = 0; n < body.size(); ++n) {
    const std::string cut = body.substr(0, n);
    EXPECT_FALSE(scan_openai_embeddings(cut, 2).has_value()) << "cut at " << n;
    EXPECT_FALSE(decode_openai_embeddings(cut, 2).ok()) << "cut at " << n;
  }
}

}  // namespace
}  // namespace ruvak::embed
