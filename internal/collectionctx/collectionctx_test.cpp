/*
 * Checks name handling, the exact rendered block and the caching, each test with its own temporary
 * home. Files are written through the same path functions that resolve uses, and the caching test
 * sets modification times by hand, so what the cache sees does not depend on the clock.
 */
#include "internal/collectionctx/collectionctx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::collectionctx {
namespace {

// The getenv lambda captures this and reads root at each call, so a Home must stay where it was
// built: a copy would still refer to the first object.
struct Home {
  Home() {
    auto d = fs::make_temp_dir("collections");
    root = d.ok() ? *d : "/tmp/none";
    env.getenv = [this](std::string_view k) -> std::optional<std::string> {
      if (k == "RUVAK_HOME") return root;
      return std::nullopt;
    };
    env.user_home = root;
  }
  ~Home() { (void)fs::remove_all(root); }
  void write(const std::string& name, const std::string& file, const std::string& text) {
    std::string d = path::join({dir(name, env)});
    ASSERT_TRUE(fs::mkdir_all(d).ok());
    ASSERT_TRUE(fs::write_file(path::join({d, file}), text).ok());
  }
  std::string root;
  paths::Env env;
};

const std::string kFixed =
    "The following is persistent context for this collection (a thematic group of chats). Treat it as "
    "authoritative guidance for this workstream.\n";

TEST(CollectionContext, UnsafeNamesGiveNothing) {
  Home h;
  for (const char* name : {"", "  ", ".", "..", "a/b", "a\\b", "../x"}) {
    EXPECT_EQ(dir(name, h.env), "") << name;
    EXPECT_EQ(instructions_path(name, h.env), "") << name;
    EXPECT_EQ(resolve(name, h.env), "") << name;
  }
  EXPECT_EQ(dir("  work  ", h.env), path::join({paths::home(h.env), "collections", "work"}));
  EXPECT_EQ(memory_path("work", h.env), path::join({paths::home(h.env), "collections", "work", "memory.md"}));
}

TEST(CollectionContext, RendersTheFilesPresent) {
  struct Case {
    std::string name;
    // An absent value means the file is not written at all, which is a different case from a file
    // holding blanks.
    std::optional<std::string> instructions, memory;
    std::string want;
  };
  std::vector<Case> cases = {
      {"mem-only", std::nullopt, "  remember this \n",
       "<collection-context name=\"mem-only\">\n" + kFixed +
           "<memory>\nremember this\n</memory>\n</collection-context>"},
      {"both", "\nbe brief\n", "m",
       "<collection-context name=\"both\">\n" + kFixed +
           "<instructions>\nbe brief\n</instructions>\n<memory>\nm\n</memory>\n</collection-context>"},
      {"quo\"te", "i", std::nullopt,
       "<collection-context name=\"quo\\\"te\">\n" + kFixed +
           "<instructions>\ni\n</instructions>\n</collection-context>"},
      {"blank", " \n", "\t", ""},
      {"none", std::nullopt, std::nullopt, ""},
  };
  Home h;
  for (const auto& c : cases) {
    // The directory is created even when neither file is, so "none" covers an existing but empty
    // collection.
    ASSERT_TRUE(fs::mkdir_all(dir(c.name, h.env)).ok());
    if (c.instructions) h.write(c.name, "instructions.md", *c.instructions);
    if (c.memory) h.write(c.name, "memory.md", *c.memory);
    EXPECT_EQ(resolve(c.name, h.env), c.want) << c.name;
    // The padded name must come out trimmed in the tag as well, since the expected text is the
    // same.
    EXPECT_EQ(resolve(" " + c.name + " ", h.env), c.want) << c.name << " trimmed";
  }
}

TEST(CollectionContext, RendersAgainOnlyWhenSizeOrTimeChanges) {
  Home h;
  h.write("c", "instructions.md", "one");
  const std::string p = instructions_path("c", h.env);
  auto set_time = [&](time_t sec) {
    // The first entry is the access time and the second the modification time; the signature uses
    // the second.
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  set_time(1000000);
  EXPECT_NE(resolve("c", h.env).find("\none\n"), std::string::npos);
  // Same size, same time: the cached block stands.
  ASSERT_TRUE(fs::write_file(p, "two").ok());
  // "one" and "two" are both 3 bytes, so with the time put back the signature is identical and the
  // old text must be returned.
  set_time(1000000);
  EXPECT_NE(resolve("c", h.env).find("\none\n"), std::string::npos);
  // Another time: rendered anew.
  set_time(2000000);
  EXPECT_NE(resolve("c", h.env).find("\ntwo\n"), std::string::npos);
  // Another size.
  ASSERT_TRUE(fs::write_file(p, "three").ok());
  // The time stays at 2000000 while the size goes from 3 to 5 bytes, so the size alone has to
  // trigger the new rendering.
  set_time(2000000);
  EXPECT_NE(resolve("c", h.env).find("\nthree\n"), std::string::npos);
  // A blank block is cached too, until a file changes.
  ASSERT_TRUE(fs::write_file(p, "   ").ok());
  EXPECT_EQ(resolve("c", h.env), "");
  // instructions.md is left as it was; the signature changes because memory.md now exists.
  h.write("c", "memory.md", "now");
  EXPECT_NE(resolve("c", h.env).find("<memory>\nnow\n</memory>"), std::string::npos);
}

}  // namespace
}  // namespace ruvak::collectionctx
