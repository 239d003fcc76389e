#pragma once

// The program's own sources (".cpp" files, tests, benchmarks, fuzz targets
// and test data left out), as paths relative to `root`, for the tests that
// read the tree to find places a table must list.

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::test_support {

inline void collect_program_sources(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  auto names = fs::list_dir(path::join({root, rel}));
  if (!names.ok()) return;
  for (const auto& n : *names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    if (n.starts_with(".") || n == "build" || n == "tests" || n == "bench" || n == "fuzz" || n == "testdata") continue;
    if (fs::is_dir(path::join({root, r}))) {
      collect_program_sources(root, r, out);
    } else if (n.ends_with(".cpp") && !n.ends_with("_test.cpp") && !n.ends_with("_bench.cpp")) {
      out.push_back(r);
    }
  }
}

// How a source is told to hold a mark.
using Holds = bool (*)(const std::string& text, std::string_view mark);

// Whether `text` holds `mark` anywhere.
inline bool holds_anywhere(const std::string& text, std::string_view mark) {
  return text.find(mark) != std::string::npos;
}

// Whether `text` holds `mark` where no identifier runs into it from before:
// a call of its own, not the end of a longer name.
inline bool holds_call(const std::string& text, std::string_view mark) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    if (at == 0) return true;
    const char before = text[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

// The first of `marks` that `text` holds, or an empty view.
template <class Marks>
std::string_view first_mark(const std::string& text, const Marks& marks, Holds holds = holds_anywhere) {
  for (std::string_view m : marks)
    if (holds(text, m)) return m;
  return {};
}

// A test over the program's sources in the tree that RUVAK_SOURCE_DIR names
// (ctest sets it): skipped without it, failed before its body when the tree
// holds too few sources to be the program's.
class ProgramSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("RUVAK_SOURCE_DIR");
    if (!dir) GTEST_SKIP() << "RUVAK_SOURCE_DIR is not set (run the test through ctest)";
    root_ = dir;
    collect_program_sources(root_, "", sources_);
    ASSERT_GT(sources_.size(), 100u) << "the source tree was not found at " << root_;
  }

  // The text of the file at `rel` below the root; a failure when it cannot be
  // read.
  std::string read(const std::string& rel) const {
    auto text = fs::read_file(path::join({root_, rel}));
    if (!text.ok()) {
      ADD_FAILURE() << rel << " cannot be read: " << text.error().message();
      return "";
    }
    return *text;
  }

  // The sources whose paths start with `prefix`.
  std::vector<std::string> under(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& rel : sources_)
      if (rel.starts_with(prefix)) out.push_back(rel);
    return out;
  }

  // The sources (those in `skip` aside) that hold one of `marks`, each with
  // the first it holds.
  template <class Marks>
  std::map<std::string, std::string> marked(const Marks& marks, const std::set<std::string>& skip = {},
                                            Holds holds = holds_anywhere) const {
    std::map<std::string, std::string> out;
    for (const auto& rel : sources_) {
      if (skip.count(rel)) continue;
      const std::string_view mark = first_mark(read(rel), marks, holds);
      if (!mark.empty()) out.emplace(rel, std::string(mark));
    }
    return out;
  }

  // Every marked source is listed and every listed one is marked. A failure
  // names each that is not: "<source> <does> (it uses "<mark>") and is not in
  // <table>", or "<source> is listed but <does_nothing>".
  static void expect_listed_exactly(const std::map<std::string, std::string>& marked,
                                    const std::set<std::string>& listed, std::string_view does, std::string_view table,
                                    std::string_view does_nothing) {
    for (const auto& [rel, mark] : marked)
      EXPECT_TRUE(listed.count(rel)) << rel << " " << does << " (it uses \"" << mark << "\") and is not in " << table;
    for (const auto& l : listed) EXPECT_TRUE(marked.count(l)) << l << " is listed but " << does_nothing;
  }

  std::string root_;
  std::vector<std::string> sources_;
};

}  // namespace ruvak::test_support
