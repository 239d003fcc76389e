#pragma once

// The program's own sources (".cpp" files, tests, benchmarks, fuzz targets
// and test data left out), as paths relative to `root`, for the tests that
// read the tree to find places a table must list.

#include <string>
#include <vector>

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

}  // namespace ruvak::test_support
