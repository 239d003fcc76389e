#include "internal/askuser/question_makers.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "tests/support/program_sources.hpp"

namespace ruvak::askuser {
namespace {

// What marks a source file as one that makes questions.
constexpr const char* kMakerMarks[] = {"askuser::Question q", "askuser::Question question", "Question q;"};

// The registry itself, not a maker.
const std::set<std::string> kMechanism = {"internal/askuser/askuser.cpp"};

// Every source file that makes a question is in the table, with what text
// of others it shows, and every file the table names still makes one.
TEST(QuestionMakersTest, EveryMakerIsListed) {
  const char* src = std::getenv("RUVAK_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run the test through ctest)";
  std::vector<std::string> sources;
  test_support::collect_program_sources(src, "", sources);
  ASSERT_GT(sources.size(), 100u) << "the source tree was not found at " << src;
  std::set<std::string> listed;
  for (const auto& m : question_makers()) {
    listed.insert(std::string(m.source));
    EXPECT_FALSE(m.question.empty()) << m.source;
    EXPECT_EQ(m.others.empty(), m.shown.empty()) << m.source << ": text of others needs the way it is shown";
  }
  std::set<std::string> makers;
  for (const auto& rel : sources) {
    if (kMechanism.count(rel)) continue;
    auto text = fs::read_file(path::join({src, rel}));
    ASSERT_TRUE(text.ok());
    for (const char* mark : kMakerMarks) {
      if (text->find(mark) != std::string::npos) {
        makers.insert(rel);
        EXPECT_TRUE(listed.count(rel)) << rel << " makes questions (it uses \"" << mark
                                       << "\") and is not in askuser::question_makers()";
        break;
      }
    }
  }
  for (const auto& l : listed) EXPECT_TRUE(makers.count(l)) << l << " is listed but makes no question";
}

}  // namespace
}  // namespace ruvak::askuser
