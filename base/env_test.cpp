/*
 * Tests variable lookups against fixed maps and the real environment, the PATH search against a
 * small directory tree, and whole reads and writes of descriptors over pipes. The PATH cases share
 * a fixture that moves the process into one of its directories, so the working directory is state
 * of the whole process while such a test runs, and teardown has to restore it.
 */
#include "base/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak {
namespace {

TEST(Env, LookupTrimmedAndTempDir) {
  auto e = env::fixed({{"A", " \t value \n"}, {"BLANK", "  "}, {"TMPDIR", "/scratch"}});
  EXPECT_EQ(env::lookup_trimmed("A", e), "value");
  EXPECT_EQ(env::lookup_trimmed("BLANK", e), "");
  EXPECT_EQ(env::lookup_trimmed("MISSING", e), "");
  EXPECT_EQ(e("A"), std::optional<std::string>(" \t value \n")) << "the getter itself gives the value as it is";
  EXPECT_EQ(e("MISSING"), std::nullopt);
  EXPECT_EQ(env::temp_dir(e), "/scratch");
  EXPECT_EQ(env::temp_dir(env::fixed({{"TMPDIR", ""}})), "/tmp");
  EXPECT_EQ(env::temp_dir(env::fixed({})), "/tmp");
  EXPECT_EQ(*path::home_dir(env::fixed({{"HOME", "/home/x"}})), "/home/x");
}

TEST(Env, ProcessReadsTheRealEnvironment) {
  ASSERT_EQ(::setenv("RUVAK_ENV_TEST_PROBE", " p ", 1), 0);
  EXPECT_EQ(env::process()("RUVAK_ENV_TEST_PROBE"), std::optional<std::string>(" p "));
  EXPECT_EQ(env::lookup_trimmed("RUVAK_ENV_TEST_PROBE"), "p");
  ASSERT_EQ(::unsetenv("RUVAK_ENV_TEST_PROBE"), 0);
  EXPECT_EQ(env::process()("RUVAK_ENV_TEST_PROBE"), std::nullopt);

  // Names of every length around the reader's stack copy, and a name that is
  // a prefix of a set one (the copy must end where the name ends).
  for (size_t n : {size_t(126), size_t(127), size_t(128), size_t(300)}) {
    // The prefix has 6 bytes, so the name is exactly n long: 126 and 127 fit the reader's 128-byte
    // buffer with a terminator, 128 and 300 do not.
    const std::string name = "RUVAK_" + std::string(n - 6, 'X');
    ASSERT_EQ(::setenv(name.c_str(), "long", 1), 0);
    EXPECT_EQ(env::process()(name), std::optional<std::string>("long")) << n;
    // The view is one byte shorter, but the dropped "X" still follows it in memory. A reader that
    // ran past the view's length would find the variable that is set.
    EXPECT_EQ(env::process()(std::string_view(name).substr(0, n - 1)), std::nullopt) << n;
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }
}

// Directories a and b hold the same names with different fitness: "plain" and "dir" are usable
// only in b, "both" in either. A result therefore shows which entry of PATH was taken.
class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("env-test-");
    ASSERT_TRUE(d.ok()) << d.error().message();
    // Stored before the steps that follow, because TearDown runs even when a later assertion ends
    // SetUp, and it removes the tree by this member.
    root_ = *d;
    a_ = root_ + "/a";
    b_ = root_ + "/b";
    ASSERT_TRUE(fs::mkdir_all(a_).ok());
    ASSERT_TRUE(fs::mkdir_all(b_).ok());
    ASSERT_TRUE(fs::write_file(a_ + "/plain", "data", 0644).ok());  // not executable
    ASSERT_TRUE(fs::mkdir_all(a_ + "/dir").ok());                   // not a file
    ASSERT_TRUE(fs::write_file(b_ + "/plain", "#!/bin/sh\n", 0755).ok());
    ASSERT_TRUE(fs::write_file(b_ + "/dir", "#!/bin/sh\n", 0755).ok());
    ASSERT_TRUE(fs::write_file(a_ + "/both", "#!/bin/sh\n", 0755).ok());
    ASSERT_TRUE(fs::write_file(b_ + "/both", "#!/bin/sh\n", 0755).ok());
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    // Kept before the chdir, as afterwards the old directory could not be asked for.
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(b_.c_str()), 0);  // the working directory holds b's programs
  }
  void TearDown() override {
    // Empty means that SetUp ended before it learned the directory. Moving back comes before the
    // removal, so that the process is not left in a deleted directory.
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
    if (!root_.empty()) (void)fs::remove_all(root_);
  }
  std::string root_, a_, b_, old_cwd_;
};

TEST_F(FindExecutable, FirstExecutableRegularFileOnPath) {
  using env::EmptyPathEntry;
  // `name` describes the case, while `program` is what is searched for.
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string program;
    EmptyPathEntry empty;
    std::optional<std::string> want;
  } cases[] = {
      {"skips non-executables and directories", a_ + ":" + b_, "plain", EmptyPathEntry::WorkingDir, b_ + "/plain"},
      {"skips a directory of that name", a_ + ":" + b_, "dir", EmptyPathEntry::WorkingDir, b_ + "/dir"},
      {"first entry wins", a_ + ":" + b_, "both", EmptyPathEntry::WorkingDir, a_ + "/both"},
      {"not found", a_ + ":" + b_, "absent", EmptyPathEntry::WorkingDir, std::nullopt},
      {"empty name", a_ + ":" + b_, "", EmptyPathEntry::WorkingDir, std::nullopt},
      {"leading empty entry is the working directory", ":" + a_, "plain", EmptyPathEntry::WorkingDir, "./plain"},
      {"trailing empty entry is the working directory", a_ + ":", "plain", EmptyPathEntry::WorkingDir, "./plain"},
      {"inner empty entry is the working directory", a_ + "::" + a_, "plain", EmptyPathEntry::WorkingDir, "./plain"},
      {"empty entries skipped on request", ":" + a_ + "::", "plain", EmptyPathEntry::Skip, std::nullopt},
      {"skipping still finds real entries", ":" + b_, "plain", EmptyPathEntry::Skip, b_ + "/plain"},
      {"empty PATH has no entries", std::string(), "plain", EmptyPathEntry::WorkingDir, std::nullopt},
      {"unset PATH has no entries", std::nullopt, "plain", EmptyPathEntry::WorkingDir, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset PATH leaves the key out of the map and an empty one stores "", so the two
    // conditions of the search's early return are both reached.
    if (c.path) vars["PATH"] = *c.path;
    // For a_ + "::" + a_ and "plain", the first entry fails on mode 0644, then the empty entry
    // becomes "." and finds b's copy through the working directory, giving "./plain".
    EXPECT_EQ(env::find_executable(c.program, c.empty, env::fixed(vars)), c.want) << c.name;
  }
}

TEST(Descriptors, WriteAllAndReadAllThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the writer needs the reader to make progress.
  std::string data(1 << 20, 'x');
  // A step of 4097 puts each mark one byte further into its 4096-byte block than the last, so lost
  // or swapped blocks change the result. Index 4097 gets 'p', as 4097 % 26 is 15.
  for (size_t i = 0; i < data.size(); i += 4097) data[i] = static_cast<char>('a' + i % 26);
  Status written;
  std::thread writer([&] {
    // Written on a second thread, which then closes its end: the reader sees the end of the data
    // only once no write end is open.
    written = fs::write_all(fds[1], data, "pipe");
    ::close(fds[1]);
  });
  auto got = fs::read_all(fds[0], "pipe");
  // Joined before `written` is looked at, since the thread assigns it.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
}

TEST(Descriptors, ReadAllLimitAndErrors) {
  // Content that exactly meets the limit is not truncated; one more byte makes it so. A limit of 0
  // is a real limit, not a request for everything.
  struct Case {
    std::string content;
    size_t limit;
    std::string want;
    bool truncated;
  } cases[] = {
      {"hello", 5, "hello", false},
      {"hello!", 5, "hello", true},
      {"", 5, "", false},
      {"hello", 0, "", true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // These few bytes fit in the pipe, so writing before anyone reads does not block.
    ASSERT_TRUE(fs::write_all(fds[1], c.content, "pipe").ok());
    ::close(fds[1]);
    // Starts as the opposite of the wanted value, so the check also fails when read_all never sets
    // it.
    bool truncated = !c.truncated;
    auto got = fs::read_all(fds[0], "pipe", c.limit, &truncated);
    ::close(fds[0]);
    ASSERT_TRUE(got.ok()) << c.content;
    EXPECT_EQ(*got, c.want) << c.content;
    EXPECT_EQ(truncated, c.truncated) << c.content;
  }

  // No open descriptor has the number -1, so both calls fail at once. The expected texts name the
  // operation and the caller's label, then the system's text with a lower-case first letter.
  auto bad_read = fs::read_all(-1, "stdin");
  ASSERT_FALSE(bad_read.ok());
  EXPECT_EQ(bad_read.error().message(), "read stdin: bad file descriptor");
  Status bad_write = fs::write_all(-1, "x", "out.txt");
  ASSERT_FALSE(bad_write.ok());
  EXPECT_EQ(bad_write.error().message(), "write out.txt: bad file descriptor");
}

}  // namespace
}  // namespace ruvak
