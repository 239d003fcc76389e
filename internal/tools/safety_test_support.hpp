// Fixtures shared by the safety floor's test files: verdict tables, HOME
// pointed at a scratch directory, a scratch project below it.
#pragma once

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

}  // namespace ruvak::tools::floor_testing
