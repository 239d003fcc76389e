#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace ruvak::heap {
namespace {

// The probe's "key=value" lines.
std::map<std::string, long> run_probe(const std::string& arg) {
  std::map<std::string, long> out;
  const std::string cmd = std::string(RUVAK_HEAP_PROBE) + " " + arg;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    auto eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = std::stol(l.substr(eq + 1));
  }
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

bool huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  return s.find("[always]") != std::string::npos || s.find("[madvise]") != std::string::npos;
}

// Under a sanitiser the allocator is not the C library's: nothing is done.
TEST(Heap, PrefaultLeavesASanitisersAllocatorAlone) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(prefault(size_t(512) << 10), 0u);
  EXPECT_FALSE(share_main_arena());
#else
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

TEST(Heap, PrefaultMovesTheTopToAHugePageWhereTheKernelGivesThem) {
  struct Case {
    const char* arg;
    bool huge;  // huge pages expected (when the kernel gives them at all)
  };
  for (const Case& c : {Case{"", true}, Case{"no-thp", false}}) {
    SCOPED_TRACE(c.arg);
    auto r = run_probe(c.arg);
    ASSERT_EQ(r.size(), 6u) << "the probe's report";
    EXPECT_GE(r["made"], (512 - 4) << 10) << "the first 512 KiB are resident either way";
    EXPECT_EQ(r["again"], 0) << "done once per process";
    const bool want = c.huge && huge_pages_on_request();
    EXPECT_EQ(r["top_aligned"] == 1 && r["marked"] == 1, want);
    if (want && r["huge_kb"] >= 2048) {
      // The point of it: fresh blocks come from the huge page, without a
      // fault each.
      EXPECT_LT(r["new_faults"], 16);
    }
  }
}

// A thread started once share_main_arena was called allocates from the main
// thread's arena; without it, from an arena of its own (which keeps a free
// top of its own beside the main arena's).
TEST(Heap, ThreadsAllocateFromTheMainArenaOnceAsked) {
  struct Case {
    const char* arg;
    long shared, in_main;
  };
  for (const Case& c : {Case{"own-arena", 0, 0}, Case{"share-arena", 1, 1}}) {
    SCOPED_TRACE(c.arg);
    auto r = run_probe(c.arg);
    ASSERT_EQ(r.count("thread_in_main"), 1u) << "the probe's report";
    EXPECT_EQ(r["shared"], c.shared);
    EXPECT_EQ(r["thread_in_main"], c.in_main);
  }
}

}  // namespace
}  // namespace ruvak::heap
