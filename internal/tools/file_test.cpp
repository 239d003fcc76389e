#include "internal/tools/file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "tests/support/small_disk.hpp"

namespace ruvak::tools {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("file-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::write_file(p, content).ok());
    return p;
  }
  std::string content(const std::string& p) {
    auto r = fs::read_file(p);
    return r.ok() ? *r : "<missing>";
  }
  std::string dir_;
};

TEST_F(FileTest, Read) {
  std::string two = put("two", "alpha\nbeta");
  std::string two_nl = put("two_nl", "alpha\nbeta\n");
  std::string three = put("three", "a\r\nb\nc\n");
  std::string empty = put("empty", "");
  struct {
    std::string path;
    int start, end;
    std::string want;
  } cases[] = {
      {two, 0, 0, "   1\talpha\n   2\tbeta\n"},
      {two_nl, 0, 0, "   1\talpha\n   2\tbeta\n"},
      {three, 0, 0, "   1\ta\r\n   2\tb\n   3\tc\n"},
      {three, 2, 2, "   2\tb\n"},
      {three, -3, 1, "   1\ta\r\n"},
      {three, 2, 99, "   2\tb\n   3\tc\n"},
      {three, 5, 0, "(empty range)"},
      {empty, 0, 0, "(empty file)"},
      {dir_ + "/missing", 0, 0,
       "Error reading " + dir_ + "/missing: open " + dir_ + "/missing: no such file or directory"},
      {dir_, 0, 0, "Error reading " + dir_ + ": read " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_read(c.path, c.start, c.end), c.want) << c.path << " " << c.start;

  std::string wide;
  for (int i = 1; i <= 10000; ++i) wide += "x\n";
  std::string w = run_read(put("wide", wide), 9999, 0);
  EXPECT_EQ(w, "9999\tx\n10000\tx\n");
}

TEST_F(FileTest, ReadRefusesBinaryAndSpecialFiles) {
  std::string bin = put("bin", std::string("\x7f"
                                           "ELF\0\0\x01",
                                           7));
  EXPECT_EQ(
      run_read(bin, 0, 0),
      "Error: " + bin + " looks like a binary file (NUL bytes in its first 8192 bytes); Read shows text files only");
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run_read(fifo, 0, 0), "Error reading " + fifo + ": read " + fifo + ": not a regular file");
  EXPECT_EQ(run_edit(fifo, "a", "b", false), "Error reading " + fifo + ": read " + fifo + ": not a regular file");
  auto w = run_write(fifo, "x");
  EXPECT_EQ(w.text, "Error writing " + fifo + ": open " + fifo + ": not a regular file");
  EXPECT_TRUE(w.error.has_value());
}

TEST_F(FileTest, ReadIsCapped) {
  std::string big = put("big", std::string(60000, 'y'));
  std::string r = run_read(big, 0, 0);
  EXPECT_EQ(r.size(), 50000 + std::string("\n... (truncated at 50000 bytes)").size());
  EXPECT_EQ(r.substr(0, 6), "   1\ty");
}

TEST_F(FileTest, WriteCreatesDirectoriesAndRevertDeletes) {
  std::string p = dir_ + "/a/b/new.txt";
  auto w = run_write(p, "hello");
  EXPECT_EQ(w.text, "wrote " + p + " (5 bytes; snapshot saved - call revert to undo)");
  EXPECT_FALSE(w.error);
  EXPECT_EQ(content(p), "hello");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(*fs::file_mode(p), 0644u & ~mask);
  EXPECT_EQ(*fs::file_mode(dir_ + "/a/b"), 0755u & ~mask);
  EXPECT_EQ(run_revert(p), "reverted: removed " + p + " (was newly created)");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::is_dir(dir_ + "/a/b"));
  EXPECT_EQ(run_revert(p), "Error: no snapshot for " + p);
}

TEST_F(FileTest, SnapshotsAreOneLevelDeep) {
  std::string p = put("f", "v0");
  run_write(p, "v1");
  run_write(p, "v2");
  EXPECT_EQ(run_revert(p), "reverted " + p + " (2 bytes restored)");
  EXPECT_EQ(content(p), "v1");
  EXPECT_EQ(run_revert(p), "Error: no snapshot for " + p);
}

TEST_F(FileTest, WriteKeepsModeAndRevertDoesNotRestoreIt) {
  std::string p = put("m", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  run_write(p, "y");
  EXPECT_EQ(*fs::file_mode(p), 0600u);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  run_revert(p);
  EXPECT_EQ(content(p), "x");
  EXPECT_EQ(*fs::file_mode(p), 0640u);
}

TEST_F(FileTest, FailedWriteKeepsTheAbsenceMark) {
  put("plain", "not a directory");
  std::string p = dir_ + "/plain/child.txt";
  auto w = run_write(p, "x");
  EXPECT_EQ(w.text, "Error writing " + p + ": open " + p + ": not a directory");
  ASSERT_TRUE(w.error.has_value());
  // ENOTDIR is not absence: nothing recorded, so revert has nothing.
  EXPECT_EQ(run_revert(p), "Error: no snapshot for " + p);

  std::string q = dir_ + "/ro/sub/file";
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/ro").ok());
  ASSERT_EQ(::chmod((dir_ + "/ro").c_str(), 0500), 0);
  if (::geteuid() != 0) {
    auto w2 = run_write(q, "x");
    EXPECT_TRUE(w2.error.has_value());
    EXPECT_EQ(run_revert(q), "reverted: removed " + q + " (was newly created)");
  }
  ::chmod((dir_ + "/ro").c_str(), 0700);
}

TEST_F(FileTest, EditTexts) {
  std::string p = put("e", "one two two three");
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(run_edit(missing, "a", "b", false),
            "Error reading " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_EQ(run_edit(p, "four", "4", false), "Error: old_string not found in " + p);
  EXPECT_EQ(run_edit(p, "two", "2", false), "Error: old_string appears 2 times in " + p +
                                                " — set replace_all:true or provide more context to make it unique");
  EXPECT_EQ(run_edit(p, "three", "three", false),
            "Error: old_string and new_string are identical — " + p + " was not changed");
  EXPECT_EQ(content(p), "one two two three");
  EXPECT_EQ(run_revert(p), "Error: no snapshot for " + p);  // failed checks record nothing

  EXPECT_EQ(run_edit(p, "two", "2", true), "edited " + p + " (2 replacement(s); snapshot saved - call revert to undo)");
  EXPECT_EQ(content(p), "one 2 2 three");
  EXPECT_EQ(run_edit(p, "one", "1", false),
            "edited " + p + " (1 replacement(s); snapshot saved - call revert to undo)");
  EXPECT_EQ(content(p), "1 2 2 three");
  EXPECT_EQ(run_revert(p), "reverted " + p + " (13 bytes restored)");
  EXPECT_EQ(content(p), "one 2 2 three");
}

// Each replacement lands where it belongs whether it grows or shrinks the
// content, at its start, middle or end, once or everywhere; a MultiEdit's
// later edits change its working copy in place and see what the earlier ones
// wrote.
TEST_F(FileTest, ReplacementsOfEveryPlaceAndSize) {
  struct Case {
    std::string before;
    std::vector<EditOp> edits;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"head middle tail", {{"head", "H"}}, "H middle tail"},
      {"head middle tail", {{"tail", "TAIL TAIL TAIL"}}, "head middle TAIL TAIL TAIL"},
      {"head middle tail", {{"middle", "m"}}, "head m tail"},
      {"a-a-a", {{"a", "bbb", true}}, "bbb-bbb-bbb"},
      {"a-a-a", {{"-", "", true}}, "aaa"},
      {"one two",
       {{"one", "1"}, {"two", "second and longer"}, {"1 second", "first, second"}},
       "first, second and longer"},
      {"x", {{"x", "xy"}, {"y", "yz"}, {"z", "zzzzzzzz"}}, "xyzzzzzzzz"},
      {"a a", {{"a", "b", true}, {"b b", "c"}, {"c", "long long long"}}, "long long long"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.before + " -> " + c.after);
    const std::string multi = put(fmt::format("multi-{}", i), c.before);
    EXPECT_EQ(run_multi_edit({{multi, c.edits}}).rfind("MultiEdit applied", 0), 0u);
    EXPECT_EQ(content(multi), c.after);
    if (c.edits.size() > 1) continue;
    const std::string single = put(fmt::format("single-{}", i), c.before);
    EXPECT_EQ(
        run_edit(single, c.edits[0].old_string, c.edits[0].new_string, c.edits[0].replace_all).rfind("edited ", 0), 0u);
    EXPECT_EQ(content(single), c.after);
    EXPECT_EQ(run_revert(single).rfind("reverted ", 0), 0u);
    EXPECT_EQ(content(single), c.before);
  }
}

TEST_F(FileTest, EditWithEmptyOldString) {
  std::string e = put("empty", "");
  EXPECT_EQ(run_edit(e, "", "new", false), "edited " + e + " (1 replacement(s); snapshot saved - call revert to undo)");
  EXPECT_EQ(content(e), "new");
  std::string t = put("three", "abc");
  EXPECT_EQ(run_edit(t, "", "-", false), "Error: old_string appears 4 times in " + t +
                                             " — set replace_all:true or provide more context to make it unique");
  std::string u = put("utf", "a\xc3\xa9");
  EXPECT_EQ(run_edit(u, "", "|", true), "edited " + u + " (3 replacement(s); snapshot saved - call revert to undo)");
  EXPECT_EQ(content(u), "|a|\xc3\xa9|");
}

TEST_F(FileTest, ParallelEditsOfOneFileAllLand) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line" + std::to_string(i) + "\n";
  std::string p = put("par", body);
  std::string link = dir_ + "/par-link";
  ASSERT_EQ(::symlink("par", link.c_str()), 0);
  std::vector<std::thread> ts;
  std::vector<std::string> results(40);
  for (int i = 0; i < 40; ++i) {
    // The calls spell the path three ways, one through a link to the file;
    // it is the same file.
    std::string spelt = i % 3 == 0 ? p : i % 3 == 1 ? dir_ + "/./par" : link;
    ts.emplace_back([&, i, spelt] {
      results[i] = run_edit(spelt, "line" + std::to_string(i) + "\n", "LINE" + std::to_string(i) + "\n", false);
    });
  }
  for (auto& t : ts) t.join();
  std::string want;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(results[i].substr(0, 7), "edited ") << results[i];
    want += "LINE" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(content(p), want);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // written through, not replaced
}

TEST_F(FileTest, RewritesAndEditsOfOneFileAllLand) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line" + std::to_string(i) + "\n";
  std::string p = put("rw", body);
  std::vector<std::thread> ts;
  std::vector<RewriteResult> rewrites(20);
  for (int i = 0; i < 40; ++i) {
    std::string from = "line" + std::to_string(i) + "\n", to = "LINE" + std::to_string(i) + "\n";
    if (i % 2 == 0) {
      ts.emplace_back([&, i, from, to] {
        rewrites[i / 2] = run_rewrite(p, [&](const std::string& c) {
          std::string out = c;
          auto at = out.find(from);
          if (at != std::string::npos) out.replace(at, from.size(), to);
          return out;
        });
      });
    } else {
      ts.emplace_back([&, from, to] { (void)run_edit(p, from, to, false); });
    }
  }
  for (auto& t : ts) t.join();
  std::string want;
  for (int i = 0; i < 40; ++i) want += "LINE" + std::to_string(i) + "\n";
  EXPECT_EQ(content(p), want);
  for (const auto& r : rewrites) {
    EXPECT_TRUE(r.changed);
    EXPECT_FALSE(r.read_error || r.write_error);
  }
}

TEST_F(FileTest, RewriteOutcomes) {
  std::string p = put("one", "abc");
  // Unchanged content is not written, so the last snapshot stays.
  ASSERT_TRUE(run_rewrite(p, [](const std::string& c) { return c + "d"; }).changed);
  auto same = run_rewrite(p, [](const std::string& c) { return c; });
  EXPECT_FALSE(same.changed || same.read_error || same.write_error);
  EXPECT_EQ(run_revert(p).substr(0, 8), "reverted") << content(p);
  EXPECT_EQ(content(p), "abc");

  auto missing = run_rewrite(dir_ + "/nope", [](const std::string& c) { return c + "x"; });
  EXPECT_TRUE(missing.read_error.has_value());
  EXPECT_FALSE(missing.changed);
  EXPECT_FALSE(fs::exists(dir_ + "/nope"));

  std::string ro_dir = dir_ + "/ro";
  ASSERT_TRUE(fs::mkdir_all(ro_dir).ok());
  std::string ro = put("ro/f", "x");
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  if (::access(ro.c_str(), W_OK) != 0) {  // not running as root
    auto failed = run_rewrite(ro, [](const std::string& c) { return c + "y"; });
    EXPECT_TRUE(failed.write_error.has_value());
    EXPECT_FALSE(failed.changed);
    EXPECT_EQ(content(ro), "x");
  }
}

TEST_F(FileTest, MultiEditValidation) {
  std::string a = put("a", "alpha beta");
  std::string b = put("b", "x y z");
  std::string missing = dir_ + "/missing";
  std::string link_a = dir_ + "/link-a";
  EXPECT_EQ(::symlink(a.c_str(), link_a.c_str()), 0);
  using F = std::vector<MultiEditFile>;
  struct {
    F files;
    std::string want;
  } cases[] = {
      {{}, "Error: no files supplied to MultiEdit"},
      {{{a, {{"alpha", "A"}}}, {"", {{"x", "X"}}}}, "Error: file 2 has an empty file_path"},
      {{{a, {{"alpha", "A"}}}, {a, {{"beta", "B"}}}},
       "Error: " + a + " appears more than once — merge its edits into a single files[] entry"},
      // Two spellings of one file are the same file.
      {{{a, {{"alpha", "A"}}}, {dir_ + "/./a", {{"beta", "B"}}}},
       "Error: " + dir_ + "/./a appears more than once — merge its edits into a single files[] entry"},
      {{{a, {{"alpha", "A"}}}, {link_a, {{"beta", "B"}}}},
       "Error: " + link_a + " appears more than once — merge its edits into a single files[] entry"},
      {{{a, {}}}, "Error: " + a + " has no edits"},
      {{{missing, {{"a", "b"}}}}, "Error reading " + missing + ": open " + missing + ": no such file or directory"},
      {{{a, {{"", "x"}}}}, "Error: " + a + " edit 1 has an empty old_string"},
      {{{a, {{"alpha", "A"}}}, {b, {{"x", "X"}, {"y", "Y"}, {"w", "W"}}}},
       "Error: old_string of " + b + " edit 3 not found"},
      {{{b, {{"x", "q"}, {"q", "y"}, {"y", "Y"}}}},
       "Error: old_string of " + b + " edit 3 appears 2 times — set replace_all:true or add context to make it unique"},
      {{{a, {{"beta", "beta"}}}},
       "Error: old_string and new_string of " + a + " edit 1 are identical — nothing would change"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_multi_edit(c.files), c.want);
    // Nothing written, nothing recorded.
    EXPECT_EQ(content(a), "alpha beta");
    EXPECT_EQ(content(b), "x y z");
  }
  EXPECT_EQ(run_revert(a), "Error: no snapshot for " + a);
  EXPECT_EQ(run_revert(b), "Error: no snapshot for " + b);
}

TEST_F(FileTest, MultiEditApplies) {
  std::string a = put("a", "alpha beta beta");
  std::string b = put("b", "x y z");
  std::string got = run_multi_edit({{a, {{"alpha", "A"}, {"beta", "B", true}, {"A B", "AB"}}}, {b, {{"y", "Y"}}}});
  EXPECT_EQ(got,
            "MultiEdit applied 5 replacement(s) across 2 file(s); snapshots saved - call revert per file to undo.");
  EXPECT_EQ(content(a), "AB B");  // the third edit matched text the first two wrote
  EXPECT_EQ(content(b), "x Y z");
  EXPECT_EQ(run_revert(a), "reverted " + a + " (15 bytes restored)");
  EXPECT_EQ(content(a), "alpha beta beta");
  EXPECT_EQ(run_revert(dir_ + "/./b"), "reverted " + dir_ + "/./b (5 bytes restored)");
  EXPECT_EQ(content(b), "x y z");
}

TEST_F(FileTest, MultiEditWriteFailureChangesNoFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  std::string a = put("a", "one");
  std::string b = put("b", "two");
  run_write(a, "one");  // an older snapshot of a that must survive
  ASSERT_EQ(::chmod(b.c_str(), 0400), 0);
  std::string got = run_multi_edit({{a, {{"one", "1"}}}, {b, {{"two", "2"}}}});
  EXPECT_EQ(got, "Error writing " + b + ": open " + b + ": permission denied; no file was changed");
  EXPECT_EQ(content(a), "one");
  EXPECT_EQ(content(b), "two");
  EXPECT_EQ(run_revert(a), "reverted " + a + " (3 bytes restored)");  // the snapshot from before the call
  EXPECT_EQ(run_revert(b), "Error: no snapshot for " + b);
}

TEST_F(FileTest, MultiEditPartialWriteIsPutBack) {
  // A file-size limit makes the second file's write fail half-way, after
  // the first file was written.
  std::string a = put("a", "one");
  std::string b = put("b", "two");
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::string got = run_multi_edit({{a, {{"one", "1"}}}, {b, {{"two", std::string(40, 'x')}}}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  const std::string head = "Error writing " + b + ": write ", tail = ": file too large; no file was changed";
  ASSERT_GT(got.size(), head.size() + tail.size()) << got;
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  EXPECT_EQ(content(a), "one");
  EXPECT_EQ(content(b), "two");
  EXPECT_EQ(run_revert(a), "Error: no snapshot for " + a);
  EXPECT_EQ(run_revert(b), "Error: no snapshot for " + b);
}

TEST_F(FileTest, SymlinkedDirectoryIsTheSameFile) {
  std::string p = put("real.txt", "before");
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  run_write(link + "/real.txt", "after");
  EXPECT_EQ(run_revert(p), "reverted " + p + " (6 bytes restored)");
  EXPECT_EQ(content(p), "before");
}

TEST_F(FileTest, WritesThroughLinks) {
  // To an existing file: the file gets the content and keeps its mode; the
  // link stays a link.
  std::string p = put("target.txt", "old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("target.txt", link.c_str()), 0);
  EXPECT_FALSE(run_write(link, "new").error);
  EXPECT_EQ(content(p), "new");
  EXPECT_EQ(*fs::file_mode(p), 0640u);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(run_revert(p), "reverted " + p + " (3 bytes restored)");  // one snapshot for both spellings
  EXPECT_EQ(content(p), "old");

  // Through a dangling link: the write creates the target, revert removes
  // it again and keeps the link.
  std::string dangling = dir_ + "/dangling";
  std::string created = dir_ + "/sub/created.txt";
  ASSERT_EQ(::symlink("sub/created.txt", dangling.c_str()), 0);
  EXPECT_FALSE(run_write(dangling, "fresh").error);
  EXPECT_EQ(content(created), "fresh");
  EXPECT_EQ(run_revert(dangling), "reverted: removed " + dangling + " (was newly created)");
  EXPECT_FALSE(fs::exists(created));
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileTest, KilledWriteLeavesTheOldOrTheNewFileWhole) {
  // A child writes two large contents in turn and is killed at a random
  // moment; the file must then hold one of them whole, once the next file
  // tool call (here Read) has put back what an in-place write left undone.
  // A file with one name is replaced by a rename; one with two hard links
  // is rewritten in place.
  const std::string old_body(4 << 20, 'o');
  std::string new_body(4 << 20, 'n');
  new_body.replace(0, 100, std::string(100, 'o'));  // the two share a start
  std::string p = put("torn", old_body);
  std::string linked = put("torn-linked", old_body);
  ASSERT_EQ(::link(linked.c_str(), (dir_ + "/torn-linked-too").c_str()), 0);
  std::srand(12345);
  for (const std::string& target : {p, linked}) {
    SCOPED_TRACE(target);
    int torn = 0;
    for (int trial = 0; trial < 12; ++trial) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0;; ++i) (void)run_write(target, i % 2 ? old_body : new_body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + std::rand() % 40));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      (void)run_read(target, 1, 1);
      std::string got = content(target);
      if (got != old_body && got != new_body) ++torn;
    }
    EXPECT_EQ(torn, 0) << "kill trials that left a torn file";
  }
  EXPECT_EQ(content(dir_ + "/torn-linked-too"), content(linked));
  // What the killed writers left beside the file goes at its next write.
  ASSERT_TRUE(fs::write_file(dir_ + "/.torn.tmp-Ab12Cd", new_body).ok());
  ASSERT_TRUE(fs::write_file(dir_ + "/.tornx.tmp-Ab12Cd", "another file's").ok());
  ASSERT_FALSE(run_write(p, "done").error);
  auto names = fs::list_dir(dir_);
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names) EXPECT_FALSE(n.starts_with(".torn.tmp-")) << n;
  EXPECT_TRUE(fs::exists(dir_ + "/.tornx.tmp-Ab12Cd")) << "another file's temporary files stay";
}

// Several processes edit one large file at once, some through a link to it
// and some directly: every edit that reports success is in the file, and
// none is silently undone by another process's write.
TEST_F(FileTest, EditsFromSeveralProcessesAllLand) {
  constexpr int kProcs = 6, kEdits = 5;
  std::string body(2 << 20, '.');
  body += "\n";
  for (int c = 0; c < kProcs; ++c) {
    for (int k = 0; k < kEdits; ++k) body += fmt::format("slot-{}-{}\n", c, k);
  }
  std::string p = put("shared.txt", body);
  std::string link = dir_ + "/shared-link.txt";
  ASSERT_EQ(::symlink("shared.txt", link.c_str()), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < kProcs; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int k = 0; k < kEdits; ++k) {
        const std::string& spelt = (c + k) % 2 ? link : p;
        auto r = run_edit(spelt, fmt::format("slot-{}-{}\n", c, k), fmt::format("done-{}-{}\n", c, k), false);
        if (r.rfind("edited ", 0) != 0) ++failed;
      }
      ::_exit(failed);
    }
    kids.push_back(pid);
  }
  std::vector<int> failed(kProcs);
  for (int c = 0; c < kProcs; ++c) {
    int status = 0;
    ASSERT_EQ(::waitpid(kids[static_cast<size_t>(c)], &status, 0), kids[static_cast<size_t>(c)]);
    ASSERT_TRUE(WIFEXITED(status));
    failed[static_cast<size_t>(c)] = WEXITSTATUS(status);
  }
  const std::string got = content(p);
  int lost = 0;
  for (int c = 0; c < kProcs; ++c) {
    EXPECT_EQ(failed[static_cast<size_t>(c)], 0) << "process " << c << " had edits refused";
    for (int k = 0; k < kEdits; ++k) {
      if (got.find(fmt::format("done-{}-{}\n", c, k)) == std::string::npos) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "edits reported as done but missing from the file";
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A file that another program changes between the read and the write of an
// edit is not overwritten: the edit fails and says why.
TEST_F(FileTest, FileChangedSinceItWasReadIsNotOverwritten) {
  std::string p = put("moving", "one\n");
  ASSERT_FALSE(run_write(p, "one\n").error);  // a snapshot to keep
  auto r = run_rewrite(p, [&](const std::string& c) {
    EXPECT_TRUE(fs::write_file(p, "theirs\n").ok());
    return c + "mine\n";
  });
  EXPECT_FALSE(r.changed);
  ASSERT_TRUE(r.write_error.has_value());
  EXPECT_NE(r.write_error->message().find("changed by another program"), std::string::npos) << r.write_error->message();
  EXPECT_EQ(content(p), "theirs\n");
  EXPECT_EQ(run_revert(p).substr(0, 8), "reverted");
  EXPECT_EQ(content(p), "one\n") << "the earlier snapshot is kept";
}

// Whether the file changed since it was read is told without reading it
// again, by its device, inode, size and times: every way another program can
// change it between the read and the write is caught, also when it puts the
// size and the modification time back; alike for a file last changed long
// before the read (its times are trusted) and one changed just before (its
// bytes are compared too).
TEST_F(FileTest, ChangesBetweenReadAndWriteAreSeenWithoutASecondRead) {
  // Runs `fn` and gives the file back its access and modification times.
  auto keeping_times = [](const std::string& p, const std::function<void()>& fn) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    fn();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    // Changes the file to "two\n" (null: nobody changes it).
    std::function<void(const std::string& p)> change;
  };
  const std::vector<Case> cases = {
      {"nobody", nullptr},
      {"same size rewritten in place, times put back",
       [&](const std::string& p) {
         keeping_times(p, [&] {
           int fd = ::open(p.c_str(), O_WRONLY);
           ASSERT_GE(fd, 0);
           ASSERT_EQ(::pwrite(fd, "two\n", 4, 0), 4);
           ::close(fd);
         });
       }},
      {"replaced by a rename of a file of its size and times",
       [&](const std::string& p) {
         const std::string other = p + ".theirs";
         ASSERT_TRUE(fs::write_file(other, "two\n").ok());
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
      {"written through a hard link, times put back",
       [&](const std::string& p) {
         const std::string link = p + ".link";
         ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
         keeping_times(p, [&] { ASSERT_TRUE(fs::write_file(link, "two\n").ok()); });
       }},
  };
  // The old files' last change lies seconds before their read.
  for (size_t i = 0; i < cases.size(); ++i) put(fmt::format("old-{}", i), "one\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const char* age : {"old", "fresh"}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(fmt::format("{} file, changed by {}", age, c.name));
      const std::string p =
          std::string(age) == "old" ? dir_ + fmt::format("/old-{}", i) : put(fmt::format("fresh-{}", i), "one\n");
      auto r = run_rewrite(p, [&](const std::string& held) {
        EXPECT_EQ(held, "one\n");
        if (c.change) c.change(p);
        return std::string("mine\n");
      });
      if (!c.change) {
        EXPECT_TRUE(r.changed);
        EXPECT_FALSE(r.write_error.has_value());
        EXPECT_EQ(content(p), "mine\n");
        EXPECT_EQ(run_revert(p), "reverted " + p + " (4 bytes restored)");
        EXPECT_EQ(content(p), "one\n");
        continue;
      }
      EXPECT_FALSE(r.changed);
      ASSERT_TRUE(r.write_error.has_value());
      EXPECT_NE(r.write_error->message().find("changed by another program"), std::string::npos)
          << r.write_error->message();
      EXPECT_EQ(content(p), "two\n");
      EXPECT_EQ(run_revert(p), "Error: no snapshot for " + p) << "no snapshot of a write that did not happen";
    }
  }
}

// Where a rename would change what the user sees, the file is rewritten in
// place: a hard link shows the new text, and a writable file in a directory
// that may not be written can be edited.
TEST_F(FileTest, InPlaceWhereARenameWouldShow) {
  std::string a = put("linked", "alpha\n");
  std::string b = dir_ + "/linked-too";
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  EXPECT_EQ(run_edit(a, "alpha", "beta", false).substr(0, 7), "edited ");
  EXPECT_EQ(content(b), "beta\n");
  ASSERT_FALSE(run_write(b, "gamma, longer than before\n").error);
  ASSERT_FALSE(run_write(b, "short\n").error);
  EXPECT_EQ(content(a), "short\n");
  struct stat after {};
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(run_revert(b).substr(0, 8), "reverted");
  EXPECT_EQ(content(a), "gamma, longer than before\n");

  // A directory this process may not write, holding a file it may write
  // (root may write every directory, so the edit runs as nobody then).
  std::string locked = dir_ + "/locked";
  ASSERT_TRUE(fs::mkdir_all(locked).ok());
  std::string f = put("locked/notes", "draft\n");
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The copy of the old bytes goes under the program home, which the
  // editing user may write.
  std::string home = dir_ + "/home";
  ASSERT_TRUE(fs::mkdir_all(home).ok());
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("RUVAK_HOME", home.c_str(), 1);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::access(locked.c_str(), W_OK) == 0) ::_exit(4);
    ::_exit(run_edit(f, "draft", "final", false).rfind("edited ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not give up root";
  ASSERT_NE(WEXITSTATUS(status), 4) << "the directory is writable after all";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(content(f), "final\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

TEST_F(FileTest, LargeFiles) {
  // Read shows two lines of a large file; a sparse file of zeros is binary
  // from its first bytes; whole-file edits refuse an over-large file.
  std::string big = dir_ + "/big.txt";
  {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "a line of text\n";
    ASSERT_TRUE(fs::write_file(big, text).ok());
  }
  EXPECT_EQ(run_read(big, 2, 3), "   2\ta line of text\n   3\ta line of text\n");
  EXPECT_EQ(run_read(big, 19999, 0), "19999\ta line of text\n20000\ta line of text\n");
  EXPECT_EQ(run_read(big, 20001, 0), "(empty range)");

  std::string sparse = dir_ + "/sparse";
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{100} << 20), 0);
  ::close(fd);
  EXPECT_EQ(run_read(sparse, 0, 0), "Error: " + sparse +
                                        " looks like a binary file (NUL bytes in its first 8192 bytes); Read shows "
                                        "text files only");
  const std::string too_large = "Error reading " + sparse + ": read " + sparse +
                                ": file too large (104857600 bytes; files over 67108864 bytes are not edited whole)";
  EXPECT_EQ(run_edit(sparse, "a", "b", false), too_large);
  EXPECT_EQ(run_multi_edit({{sparse, {{"a", "b"}}}}), too_large);
  auto w = run_write(sparse, "small");
  EXPECT_TRUE(w.error.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{100} << 20);  // not written: no snapshot could be kept
}

// On a full disk an edit of a hard-linked file (rewritten in place) and of
// a file with one name (replaced by a rename) reports the error, and every
// name keeps the old content.
TEST_F(FileTest, FullDiskEditReportsTheErrorAndKeepsTheFile) {
  test_support::SmallDisk disk(2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.reason();
  std::string body;
  for (int i = 0; i < 21600; ++i) body += fmt::format("line {:06d} of the file\n", i);  // about 540 KB
  const std::string added(100 << 10, '+');
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "hard-linked" : "one name");
    const std::string p = disk.dir() + "/notes.txt";
    const std::string q = disk.dir() + "/notes-too.txt";
    (void)fs::remove_file(disk.dir() + "/.filler", true);
    (void)fs::remove_file(q, true);
    ASSERT_TRUE(fs::write_file(p, body).ok());
    if (linked) {
      ASSERT_EQ(::link(p.c_str(), q.c_str()), 0);
    }
    disk.fill_leaving(50 << 10);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"Edit", run_edit(p, "line 000000", "line 000000" + added, false)},
             {"MultiEdit", run_multi_edit({{p, {{"line 010000", added + "line 010000"}}}})},
             {"Write", run_write(p, added + body).text}}) {
      EXPECT_TRUE(text.starts_with("Error writing " + p)) << name << ": " << text;
      EXPECT_NE(text.find("no space left on device"), std::string::npos) << name << ": " << text;
      EXPECT_EQ(content(p), body) << name;
      if (linked) {
        EXPECT_EQ(content(q), body) << name;
      }
    }
    auto names = fs::list_dir(disk.dir());
    ASSERT_TRUE(names.ok());
    for (const auto& n : *names) {
      EXPECT_TRUE(n == "notes.txt" || n == "notes-too.txt" || n == ".filler") << "left behind: " << n;
    }
  }
}

// An edit keeps the file's owner, group, mode and extended attributes:
// root replaces the file and gives the new one all of them; a user who may
// write the file but cannot give a new file its owner has it rewritten in
// place. Either way the attributes are still there.
TEST_F(FileTest, EditKeepsOwnerModeAndExtendedAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  std::string p = put("shared.txt", "alpha\n");
  ASSERT_EQ(::chown(p.c_str(), 12345, 12346), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0664), 0);
  if (::setxattr(p.c_str(), "user.origin", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the test directory's file system takes no user attributes: " << std::strerror(errno);
  }
  auto attribute = [](const std::string& f) {
    char buf[64];
    ssize_t n = ::getxattr(f.c_str(), "user.origin", buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  };
  struct Editor {
    const char* name;
    uid_t uid;  // 0: this process (root)
  };
  for (const Editor& e : {Editor{"root", 0}, Editor{"a member of the file's group", 23456}}) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (e.uid != 0) {
        const gid_t groups[] = {12346};
        const std::string home = dir_ + "/home-" + std::to_string(e.uid);
        ::setenv("RUVAK_HOME", home.c_str(), 1);
        if (::setgroups(1, groups) != 0 || ::setgid(23456) != 0 || ::setuid(e.uid) != 0) ::_exit(3);
      }
      ::_exit(run_edit(p, "alpha", std::string("edited by ") + e.name, false).rfind("edited ", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become the other user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(content(p), std::string("edited by ") + e.name + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12346u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(attribute(p), "kept");
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(fs::write_file(p, "alpha\n").ok());
  }
}

// Files in a directory that may be searched but not read (mode 0333) can be
// edited, and edits of two processes at once all land. Root reads every
// directory, so the editors run as nobody.
TEST_F(FileTest, EditsInAnUnreadableDirectoryAllLand) {
  const std::string d = dir_ + "/dropbox";
  ASSERT_TRUE(fs::mkdir_all(d).ok());
  std::string body;
  constexpr int kProcs = 2, kEdits = 8;
  for (int c = 0; c < kProcs; ++c) {
    for (int k = 0; k < kEdits; ++k) body += fmt::format("slot-{}-{}\n", c, k);
  }
  const std::string p = put("dropbox/list.txt", body);
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(fs::mkdir_all(home).ok());
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0333), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < kProcs; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("RUVAK_HOME", home.c_str(), 1);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
      int failed = 0;
      for (int k = 0; k < kEdits; ++k) {
        auto r = run_edit(p, fmt::format("slot-{}-{}\n", c, k), fmt::format("done-{}-{}\n", c, k), false);
        if (r.rfind("edited ", 0) != 0) ++failed;
      }
      ::_exit(failed);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not give up root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "edits refused";
  }
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  const std::string got = content(p);
  for (int c = 0; c < kProcs; ++c) {
    for (int k = 0; k < kEdits; ++k) EXPECT_NE(got.find(fmt::format("done-{}-{}\n", c, k)), std::string::npos);
  }
}

// A copy of the old bytes that a killed in-place write left under the
// program home is put back at the next start.
TEST_F(FileTest, StartPutsBackAnInterruptedWrite) {
  const std::string home = dir_ + "/home";
  std::string p = put("held.txt", std::string(300000, 'o'));
  const std::string undo = home + "/undo";
  // A file of another program holds the name beside the file, so the copy
  // goes under the program home.
  put(".held.txt.ruvak-undo", "not ours\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int steps = 0;
    fs::set_in_place_probe([](std::string_view step) {
      if (step == "write" && ++steps == 2) ::raise(SIGKILL);
    });
    ::_exit(fs::rewrite_in_place(p, std::string(300000, 'n'), undo).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(content(p), std::string(300000, 'o')) << "the write was not interrupted midway";
  EXPECT_EQ(recover_interrupted_writes(paths::Env::fixed({{"RUVAK_HOME", home}}, dir_, dir_)), 1);
  EXPECT_EQ(content(p), std::string(300000, 'o'));
  EXPECT_EQ(*fs::list_dir(undo), std::vector<std::string>{});
  EXPECT_EQ(content(dir_ + "/.held.txt.ruvak-undo"), "not ours\n");
}

}  // namespace
}  // namespace ruvak::tools
