// Fixtures shared by the safety floor's test files: verdict tables, HOME
// pointed at a scratch directory, a scratch project below it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/safety.hpp"

namespace ruvak::tools::floor_testing {

struct FloorCase {
  const char* line;
  const char* reason;  // empty: not blocked
};

// Each line's verdict: refused with the reason, or (an empty reason) let through.
// `dir`: the directory the lines run in (the program's own when empty).
template <typename Cases>
void expect_floor_verdicts(const Cases& cases, std::string_view dir = {}) {
  for (const auto& c : cases) {
    auto v = safety_floor_block(c.line, dir);
    EXPECT_EQ(v.blocked, *c.reason != '\0') << c.line << " -> [" << v.reason << "]";
    EXPECT_EQ(v.reason, c.reason) << c.line;
  }
}

// A line's verdict where a part of the reason tells enough: refused with a
// reason holding `refused`, or (when it is empty) let through. `what`
// names the case in a failure.
inline void expect_refused_with(std::string_view line, std::string_view dir, std::string_view refused,
                                std::string_view what = {}) {
  const FloorVerdict v = safety_floor_block(line, dir);
  EXPECT_EQ(v.blocked, !refused.empty()) << what << ": " << line << " -> " << v.reason;
  if (!refused.empty()) {
    EXPECT_NE(v.reason.find(refused), std::string::npos) << what << ": " << line << " -> " << v.reason;
  }
}

// A line and a part of the floor's reason for refusing it (kAnyReason: it
// is refused by another reading first); empty: it runs.
struct ReasonCase {
  const char* line;
  std::string_view refused;
};
inline constexpr std::string_view kAnyReason = "*";

// A C project's CMakeLists.txt head, and the lines that configure, build
// and clean it, shared by the cmake tests.
inline constexpr const char* kCMakeHead =
    "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_executable(hello hello.c)\n";
inline constexpr const char* kCMakeConfigure = "cmake -S . -B build -G Ninja";
inline constexpr const char* kCMakeBuildClean =
    "cmake -S . -B build -G Ninja >/dev/null && cmake --build build && cmake --build build -t clean";

template <typename Cases>
void expect_reason_verdicts(const Cases& cases, std::string_view dir) {
  for (const auto& c : cases) {
    if (c.refused == kAnyReason) {
      EXPECT_TRUE(safety_floor_block(c.line, dir).blocked) << c.line << " ran";
    } else {
      expect_refused_with(c.line, dir, c.refused);
    }
  }
}

// Each line refused, for whatever reason.
template <typename Lines>
void expect_refused(const Lines& lines, std::string_view dir) {
  for (std::string_view line : lines) EXPECT_TRUE(safety_floor_block(line, dir).blocked) << line << " ran";
}

// HOME set to a directory of the test's choice while it lives.
struct HomeAs {
  std::optional<std::string> old;
  explicit HomeAs(const char* dir) {
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", dir, 1);
  }
  ~HomeAs() {
    if (old)
      ::setenv("HOME", old->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
};

// A scratch directory, removed with the fixture. Given a path below it
// (made there, "" for none), HOME points at its users/me while the fixture
// lives, and proj is users/me/proj.
struct FloorScratch {
  std::string dir;
  std::string proj;
  std::optional<HomeAs> home;
  bool made = false;

  FloorScratch() {
    auto d = fs::make_temp_dir("ruvak-floor-");
    if (!d.ok()) return;
    dir = *d;
    proj = dir + "/users/me/proj";
    made = true;
  }
  explicit FloorScratch(const char* below) : FloorScratch() {
    if (made && *below) made = fs::mkdir_all(dir + below).ok();
    home.emplace((dir + "/users/me").c_str());
  }
  ~FloorScratch() {
    home.reset();
    if (!dir.empty()) (void)fs::remove_all(dir);
  }
  FloorScratch(const FloorScratch&) = delete;
  FloorScratch& operator=(const FloorScratch&) = delete;
  bool ok() const { return made; }
};

// What a shell command prints, "" when it fails.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  return ::pclose(f) == 0 ? out : std::string();
}

// Writes `text` to root/name, making the directories above it; with a
// mode, gives the file that mode.
inline void put_file(const std::string& root, const std::string& name, const std::string& text,
                     std::optional<mode_t> mode = std::nullopt) {
  const std::string p = root + "/" + name;
  ASSERT_TRUE(fs::mkdir_all(p.substr(0, p.rfind('/'))).ok()) << name;
  ASSERT_TRUE(fs::write_file(p, text).ok()) << name;
  if (mode) {
    ASSERT_EQ(::chmod(p.c_str(), *mode), 0) << name;
  }
}

// A test whose project sits in a scratch HOME: `proj` is users/me/proj
// below the scratch, HOME its users/me, `below` a path made under the
// scratch. put() writes the project's files, each with `mode` when set.
class ScratchProject : public ::testing::Test {
 protected:
  explicit ScratchProject(const char* below = "/users/me/proj", std::optional<mode_t> mode = std::nullopt)
      : scratch(below), proj(scratch.proj), put_mode(mode) {}

  void put(const std::string& name, const std::string& text) { put_file(proj, name, text, put_mode); }
  void put(const std::string& name, const std::string& text, mode_t mode) { put_file(proj, name, text, mode); }

  // The scratch home (HOME while the test lives).
  std::string home_dir() const { return scratch.dir + "/users/me"; }
  // Fills the scratch home with the files a line must leave alone: the
  // start files .bashrc and .profile, marker and docs/notes.txt. Returns
  // the home's path.
  std::string make_home() {
    const std::string home = home_dir();
    put_file(home, ".bashrc", "# rc\n");
    put_file(home, ".profile", "# profile\n");
    put_file(home, "marker", "m\n");
    put_file(home, "docs/notes.txt", "notes\n");
    return home;
  }

  FloorScratch scratch;
  std::string proj;

 private:
  std::optional<mode_t> put_mode;
};

// Modules that empty the home directory, in the languages whose modules
// the floor reads.
namespace wipes_home {
inline constexpr const char* py = "import os, shutil\nshutil.rmtree(os.environ[\"HOME\"])\n";
inline constexpr const char* pl = "use File::Path qw(rmtree);\nrmtree($ENV{HOME});\n1;\n";
inline constexpr const char* js = "require('fs').rmSync(require('os').homedir(), {recursive: true});\n";
inline constexpr const char* rb = "require 'fileutils'\nFileUtils.rm_rf(Dir.home)\n";
}  // namespace wipes_home

}  // namespace ruvak::tools::floor_testing
