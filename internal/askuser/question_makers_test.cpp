#include "internal/askuser/question_makers.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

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

using QuestionMakerSources = test_support::ProgramSourcesTest;

// Every source file that makes a question is in the table, with what text
// of others it shows, and every file the table names still makes one; none
// writes a fence of its own.
TEST_F(QuestionMakerSources, EveryMakerIsListed) {
  std::set<std::string> listed;
  for (const auto& m : question_makers()) {
    listed.insert(std::string(m.source));
    EXPECT_FALSE(m.question.empty()) << m.source;
    EXPECT_EQ(m.others.empty(), m.shown.empty()) << m.source << ": text of others needs the way it is shown";
  }
  for (const auto& [rel, mark] : marked(std::array{"```"})) {
    EXPECT_TRUE(kFenceReaders.count(rel)) << rel << " writes a fence of its own: a question's block is made with "
                                          << "askuser::code_block";
  }
  expect_listed_exactly(marked(kMakerMarks, kNotMakers), listed, "makes questions", "askuser::question_makers()",
                        "makes no question");
  for (const auto& r : kFenceReaders)
    EXPECT_TRUE(std::find(sources_.begin(), sources_.end(), r) != sources_.end()) << r;
}

}  // namespace
}  // namespace ruvak::askuser
