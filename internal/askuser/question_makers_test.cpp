#include "internal/askuser/question_makers.hpp"

#include <algorithm>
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

// What marks a source file as one that makes questions or the text they
// show: a question, a fenced block or a value made for one, a terminal
// question, a dialog with buttons.
constexpr const char* kMakerMarks[] = {"askuser::Question q",
                                       "askuser::Question question",
                                       "Question q;",
                                       "code_block(",
                                       "[y/N]",
                                       "make_shared<term::Modal>",
                                       "question_value(",
                                       "question_reason(",
                                       "askuser::literal(",
                                       "askuser::code_span(",
                                       "std::string question =",
                                       "std::string question;"};

// Files that carry a mark without putting anything to the user.
const std::set<std::string> kNotMakers = {
    "internal/askuser/askuser.cpp",  // the registry and code_block themselves
    "internal/teammates/fsm.cpp",    // an agent's question to a teammate, not to the user
    "cmd/tui/ask_dialogs.cpp",       // the front end that shows the registry's questions
};

// Files that read fenced blocks in a model's text; no other source file may
// hold a fence: a question's block is made by code_block, whose fence no line
// of the body can close.
const std::set<std::string> kFenceReaders = {
    "agent/written_call.cpp",            // a tool call written as text in an answer
    "internal/softskills/curation.cpp",  // a model's JSON answer in a block
    "internal/web/markdown.cpp",         // pages turned into Markdown
    "internal/compress/statelog.cpp",    // a model's JSON answer in a block
};

// Every source file that makes a question is in the table, with what text
// of others it shows, and every file the table names still makes one; none
// writes a fence of its own.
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
    auto text = fs::read_file(path::join({src, rel}));
    ASSERT_TRUE(text.ok());
    if (text->find("```") != std::string::npos) {
      EXPECT_TRUE(kFenceReaders.count(rel)) << rel << " writes a fence of its own: a question's block is made with "
                                            << "askuser::code_block";
    }
    if (kNotMakers.count(rel)) continue;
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
  for (const auto& r : kFenceReaders) EXPECT_TRUE(std::find(sources.begin(), sources.end(), r) != sources.end()) << r;
}

}  // namespace
}  // namespace ruvak::askuser
