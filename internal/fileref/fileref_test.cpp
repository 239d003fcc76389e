/*
 * Checks the reference scanner on plain strings and the file block on real files in a temporary
 * directory. Block tests write files, build a prompt that names them, and compare the text that
 * context returns. They cover duplicates, the size and count limits, unreadable and special files,
 * and files withheld by a check installed for the test. That check is process-wide state, so the
 * test puts the former one back.
 */
#include "internal/fileref/fileref.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "internal/ctxreads/ctxreads.hpp"

namespace ruvak::fileref {
namespace {

// Gives each test its own new directory, used as the base for relative references, so files of one
// test cannot turn up in another.
class FileRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("ruvak-fileref-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(fs::write_file(dir_ + "/" + name, content).ok());
  }
  std::string dir_;
};

TEST(spans, WhereReferencesStartAndEnd) {
  struct Case {
    std::string text;
    // "(@y)" gives nothing because a bracket, not white space, stands before the "@". "@..." is
    // trimmed down to nothing, and "@a@b" is one token since the second "@" lies inside it.
    std::vector<std::string> tokens;
  } cases[] = {
      {"@notes.md", {"notes.md"}},         {"mail me@x.org and (@y)", {}},
      {"see\t@README.md.", {"README.md"}}, {"\n@x),;", {"x"}},
      {"@ lone @ and @...", {}},           {"@a@b", {"a@b"}},
      {"two @a and @b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
  // The accented letter takes two bytes, at 1 and 2, which puts the "@" at 7 instead of 6.
  auto s = spans("h\xC3\xA9llo @f");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start, 7u) << "byte offsets, not characters";
  EXPECT_EQ(s[0].end, 9u);
  auto p = spans("see @README.md.");
  EXPECT_EQ(p[0].end, 14u) << "the span ends before the trimmed full stop";
}

TEST_F(FileRefTest, ClassifyKinds) {
  put("a.txt", "x");
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/src").ok());
  EXPECT_EQ(classify("a.txt", dir_).kind, "file");
  EXPECT_EQ(classify("a.txt", dir_).abs, dir_ + "/a.txt");
  EXPECT_EQ(classify("src/", dir_).kind, "dir");
  // The joined path loses the trailing slash, so "src/" and "src" count as the same path.
  EXPECT_EQ(classify("src/", dir_).abs, dir_ + "/src");
  EXPECT_EQ(classify("nope", dir_).kind, "missing");
  EXPECT_EQ(classify("nope", dir_).abs, "");
  EXPECT_EQ(classify("~", dir_).kind, "dir");
}

TEST_F(FileRefTest, BlockForTwoFilesAndDuplicates) {
  put("a.txt", "alpha\n");
  put("b.txt", "beta");
  put("empty.txt", "");
  // "./a.txt" and the second "a.txt" repeat the first file, and the last two references are a
  // missing path and a directory, so three sections remain. "beta" has no final newline and gets
  // one.
  std::string block = context("fix @a.txt @./a.txt and @b.txt @empty.txt @a.txt @missing @" + dir_, dir_);
  EXPECT_EQ(block,
            "The user referenced files with \"@\"; their contents are included below for context.\n"
            "\n===== FILE: a.txt =====\nalpha\n===== END FILE: a.txt =====\n"
            "\n===== FILE: b.txt =====\nbeta\n===== END FILE: b.txt =====\n"
            "\n===== FILE: empty.txt =====\n\n===== END FILE: empty.txt =====\n");
  // The "." after the "@" is trimmed as punctuation, so it is not even a reference to the
  // directory.
  EXPECT_EQ(context("only @missing and @.", dir_), "");
}

TEST_F(FileRefTest, TruncationAtTheLimit) {
  // One file of exactly the limit and one a single byte longer, to catch an off-by-one: only the
  // second may be marked as truncated.
  put("exact.txt", std::string(65536, 'x'));
  put("over.txt", std::string(65537, 'y'));
  std::string exact = context("@exact.txt", dir_);
  EXPECT_EQ(exact.find("truncated"), std::string::npos);
  std::string over = context("@over.txt", dir_);
  EXPECT_NE(over.find("\n===== (truncated at 65536 bytes) =====\n===== END FILE: over.txt =====\n"), std::string::npos);
  EXPECT_EQ(over.find(std::string(65537, 'y')), std::string::npos);
}

TEST_F(FileRefTest, TwentyFilesAtMostAndUnreadableDoesNotCount) {
  std::string prompt;
  put("locked.txt", "secret");
  // Mode 0 takes away all read permission; the file still exists, so classify calls it "file" and
  // only the read fails.
  ASSERT_EQ(::chmod((dir_ + "/locked.txt").c_str(), 0), 0);
  bool root = ::geteuid() == 0;  // root reads it anyway
  prompt += "@locked.txt ";
  // 25 files exceed the limit of 20, so the last ones must be left out.
  for (int i = 0; i < 25; ++i) {
    put("f" + std::to_string(i), "c" + std::to_string(i));
    prompt += "@f" + std::to_string(i) + " ";
  }
  std::string block = context(prompt, dir_);
  int sections = 0;
  // Closing lines read "===== END FILE:", so this search counts opening lines only.
  for (size_t p = block.find("===== FILE:"); p != std::string::npos; p = block.find("===== FILE:", p + 1)) ++sections;
  EXPECT_EQ(sections, 20);
  // As root the locked file is read and fills a slot, so the block would stop at f18; the total of
  // 20 holds either way.
  if (!root) {
    EXPECT_NE(block.find("FILE: f19 ="), std::string::npos) << "the unreadable file did not use a slot";
    EXPECT_EQ(block.find("FILE: f20 ="), std::string::npos);
  }
}

TEST_F(FileRefTest, SpecialFilesAreNotRead) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Anything that exists and is not a directory is "file" here; the pipe is turned away later,
  // when the block is built.
  EXPECT_EQ(classify("pipe", dir_).kind, "file");
  // A pipe without a writer must not hang the turn: it is left out, and the
  // line that stands for it says why.
  const std::string block = context("@pipe", dir_);
  EXPECT_NE(block.find("[left out: \"@\" reference " + fifo), std::string::npos) << block;
  EXPECT_NE(block.find("not an ordinary file"), std::string::npos) << block;
}

TEST_F(FileRefTest, ReferenceLeadingToADeniedFileKeepsItsSectionWithALine) {
  // The check stands for the permission layer's deny rule on one file.
  put("secret.txt", "TOKEN=hunter2-secret\n");
  put("open.txt", "open text\n");
  const std::string secret = dir_ + "/secret.txt";
  // Three routes to check: a link to the denied file, a link to an open one, and a path through
  // "d/up", which leads back to the directory itself and so to the denied file.
  ASSERT_EQ(::symlink(secret.c_str(), (dir_ + "/notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/open.txt").c_str(), (dir_ + "/other.txt").c_str()), 0);
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/d").ok());
  ASSERT_EQ(::symlink("..", (dir_ + "/d/up").c_str()), 0);
  // Resolves links before comparing, so every route to the file is denied, whatever its name.
  // install hands back the former check, which is kept to be restored.
  auto before = ctxreads::install([secret](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr && std::string(buf) == secret;
  });
  const std::string block = context("see @notes.txt @other.txt @d/up/secret.txt @open.txt", dir_);
  // Restored before the expectations, so the last one below runs without the rule.
  ctxreads::install(std::move(before));
  EXPECT_EQ(block.find("hunter2"), std::string::npos) << block;
  // The section and its line name the path as it was referenced, not the target of the link.
  for (const auto& [token, abs] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", dir_ + "/notes.txt"}, {"d/up/secret.txt", dir_ + "/d/up/secret.txt"}}) {
    EXPECT_NE(block.find("===== FILE: " + token + " =====\n" +
                         ctxreads::withheld_line(ctxreads::Place::FileReference, abs) + "\n===== END FILE: " + token),
              std::string::npos)
        << block;
  }
  EXPECT_NE(block.find("===== FILE: other.txt =====\nopen text\n"), std::string::npos) << "a link to an open file";
  EXPECT_NE(block.find("===== FILE: open.txt =====\nopen text\n"), std::string::npos) << block;
  EXPECT_NE(context("see @notes.txt", dir_).find("hunter2"), std::string::npos) << "no rule, no withholding";
}

}  // namespace
}  // namespace ruvak::fileref
