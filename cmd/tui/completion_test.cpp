#include "cmd/tui/completion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"

namespace ruvak::tui {
namespace {

using Strings = std::vector<std::string>;
using term::Completion;

// A working directory with docs/, a PATH directory and a home directory.
class InputCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-completion-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    file("work/docs/guide.md");
    file("work/docs/gui-notes.txt");
    file("work/docs/other.md");
    file("work/status.md");
    file("bin/git", 0755);
    file("bin/gitk", 0755);
    file("home/todo.md");
    completion_ = std::make_unique<InputCompletion>([this] { return root_ + "/work"; },
                                                    [this](const std::string& t) { input_ = t; },
                                                    env::fixed({{"PATH", root_ + "/bin"}, {"HOME", root_ + "/home"}}));
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  void file(const std::string& rel, mode_t mode = 0644) {
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok());
    ASSERT_TRUE(fs::write_file(p, "x", mode).ok());
  }

  std::string root_;
  std::string input_ = "<untouched>";
  std::unique_ptr<InputCompletion> completion_;
};

TEST_F(InputCompletionTest, OffersAndChoices) {
  struct Case {
    const char* text;
    Strings offered;
    int choose;  // index chosen with Enter; -1: none
    const char* input_after;
  };
  const Case cases[] = {
      {"!", {}, -1, ""},
      {"!gi", {"git", "gitk"}, 0, "!git"},
      {"!git sta", {"status.md"}, 0, "!git status.md"},
      {"!cat docs/g", {"docs/gui-notes.txt", "docs/guide.md"}, 1, "!cat docs/guide.md"},
      {"!zz", {}, -1, ""},
      {"see @docs/gu", {"docs/gui-notes.txt", "docs/guide.md"}, 1, "see @docs/guide.md"},
      {"two\nlines @st", {"status.md"}, 0, "two\nlines @status.md"},
      {"@~/", {"~/todo.md"}, 0, "@~/todo.md"},
      {"@nothing/", {}, -1, ""},
      {"/le", {"/learn", "/learn-now", "/learn-now <reason>", "/learn <reason>"}, 3, "/learn "},
      {"/create", {"/create-skill", "/create-skill <name>"}, 1, "/create-skill "},
      {"   /he", {"/help"}, 0, "/help"},
      {"/LE", {}, -1, ""},
      {"/loop", {}, -1, ""},
      {"hello /le", {}, -1, ""},
      {"plain text", {}, -1, ""},
  };
  for (const auto& c : cases) {
    input_ = "<untouched>";
    auto got = completion_->autocomplete(c.text);
    EXPECT_EQ(got, c.offered) << c.text;
    if (c.choose < 0 || got.empty()) continue;
    // Moving the highlight changes nothing and keeps the list open.
    EXPECT_FALSE(completion_->apply(got[static_cast<size_t>(c.choose)], c.choose, Completion::Navigate));
    EXPECT_EQ(input_, "<untouched>") << c.text;
    EXPECT_TRUE(completion_->apply(got[static_cast<size_t>(c.choose)], c.choose, Completion::Enter)) << c.text;
    EXPECT_EQ(input_, c.input_after) << c.text;
  }
}

TEST_F(InputCompletionTest, OnlyTheLatestOfferIsUsed) {
  // A shell offer, then a slash offer: choosing index 0 takes the shortcut,
  // not the remembered command.
  ASSERT_FALSE(completion_->autocomplete("!gi").empty());
  ASSERT_EQ(completion_->autocomplete("/c").front(), "/compress");
  EXPECT_TRUE(completion_->apply("/compress", 0, Completion::Tab));
  EXPECT_EQ(input_, "/compress");

  // A reference offer, then a slash offer.
  ASSERT_FALSE(completion_->autocomplete("@docs/").empty());
  ASSERT_FALSE(completion_->autocomplete("/he").empty());
  EXPECT_TRUE(completion_->apply("/help", 0, Completion::Enter));
  EXPECT_EQ(input_, "/help");

  // A shell offer replaced by a reference offer uses the reference's prefix.
  ASSERT_FALSE(completion_->autocomplete("!gi").empty());
  ASSERT_EQ(completion_->autocomplete("read @st"), Strings{"status.md"});
  EXPECT_TRUE(completion_->apply("status.md", 0, Completion::Enter));
  EXPECT_EQ(input_, "read @status.md");

  // A lone "!" forgets the earlier offer: an index beyond any offer puts the
  // entry text itself.
  ASSERT_FALSE(completion_->autocomplete("!gi").empty());
  EXPECT_TRUE(completion_->autocomplete("!").empty());
  EXPECT_TRUE(completion_->apply("git", 0, Completion::Enter));
  EXPECT_EQ(input_, "git");
}

TEST(SlashLabels, TableOrderAndInsertTexts) {
  ASSERT_EQ(std::size(kSlashLabels), 14u);
  EXPECT_STREQ(kSlashLabels[0].shown, "/help");
  EXPECT_STREQ(kSlashLabels[std::size(kSlashLabels) - 1].shown, "/new");
  for (const auto& l : kSlashLabels) {
    std::string shown = l.shown, insert = l.insert;
    auto space = shown.find(' ');
    // A label with an argument puts the command and a blank; others put themselves.
    EXPECT_EQ(insert, space == std::string::npos ? shown : shown.substr(0, space + 1)) << shown;
  }
}

}  // namespace
}  // namespace ruvak::tui
