// Runs heap::prefault in a process whose allocator is the C library's (the
// test programs' is the sanitiser's) and reports what it did, one
// "key=value" per line:
//   made          bytes prefault made resident
//   again         what a second call returned
//   top_aligned   1 when the heap's free top starts at a 2 MiB boundary
//   marked        1 when that boundary begins a mapping marked for huge pages
//   huge_kb       kilobytes of huge pages in that mapping
//   new_faults    page faults taken while 1 MiB of fresh blocks was written
// With the argument "no-thp" the process first turns huge pages off for
// itself. With "own-arena" or "share-arena" (which first calls
// share_main_arena) it also reports
//   shared          what share_main_arena returned (0 when not called)
//   thread_in_main  1 when a block a new thread allocates belongs to the main
//                   arena (its chunk header does not carry the C library's
//                   "not the main arena" bit; the block's address says
//                   nothing once the main arena has had to map memory
//                   outside its brk heap)
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.hpp"

namespace {

// The flag the C library's allocator sets in the size word of a chunk that
// belongs to an arena other than the main one.
constexpr size_t kNonMainArena = 0x4;

uintptr_t top_start() {
  struct mallinfo2 mi = ::mallinfo2();
  return reinterpret_cast<uintptr_t>(::sbrk(0)) - mi.keepcost;
}

long minor_faults() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The smaps entry of the mapping that starts at `start`: whether it is
// marked for huge pages, and its huge-page kilobytes.
void mapping_at(uintptr_t start, bool& marked, long& huge_kb) {
  marked = false;
  huge_kb = 0;
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return;
  char line[512];
  bool in = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    // A mapping's first line is "start-end perms ..."; its fields follow.
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
      in = lo == start;
      continue;
    }
    if (!in) continue;
    if (std::strncmp(line, "AnonHugePages:", 14) == 0) huge_kb = std::strtol(line + 14, nullptr, 10);
    if (std::strncmp(line, "VmFlags:", 8) == 0) marked = std::strstr(line, " hg") != nullptr;
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "no-thp") ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  const bool shared = mode == "share-arena" && ruvak::heap::share_main_arena();
  const size_t made = ruvak::heap::prefault(size_t(512) << 10);
  const size_t again = ruvak::heap::prefault(size_t(512) << 10);
  const uintptr_t top = top_start();
  const bool aligned = top % (uintptr_t(2) << 20) == 0;
  bool marked = false;
  long huge_kb = 0;
  if (aligned) mapping_at(top, marked, huge_kb);
  // Fresh blocks, each written through.
  const long before = minor_faults();
  std::vector<void*> blocks;
  for (int i = 0; i < 256; ++i) {
    void* b = std::malloc(4096);
    std::memset(b, 1, 4096);
    blocks.push_back(b);
  }
  const long faults = minor_faults() - before;
  for (void* b : blocks) std::free(b);
  std::printf("made=%zu\nagain=%zu\ntop_aligned=%d\nmarked=%d\nhuge_kb=%ld\nnew_faults=%ld\n", made, again,
              aligned ? 1 : 0, marked ? 1 : 0, huge_kb, faults);
  if (mode == "own-arena" || mode == "share-arena") {
    size_t at_size = kNonMainArena;
    std::thread([&] {
      void* b = std::malloc(1000);
      // The chunk's size word sits just before the block; its low bits are
      // the allocator's flags.
      // (The empty asm hides where the pointer came from: the compiler
      // would take the word for part of the block, which malloc left unset.)
      const size_t* words = static_cast<const size_t*>(b);
      asm volatile("" : "+r"(words));
      at_size = words[-1];
      std::free(b);
    }).join();
    const bool in_main = !(at_size & kNonMainArena);
    std::printf("shared=%d\nthread_in_main=%d\n", shared ? 1 : 0, in_main ? 1 : 0);
  }
  return 0;
}
