#include "base/heap.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ruvak::heap {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

constexpr size_t kPage = 4096;
constexpr uintptr_t kHuge = uintptr_t(2) << 20;
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 8 << 20;
// The allocator's chunk header, and the smallest chunk it makes.
constexpr uintptr_t kChunkHeader = 2 * sizeof(size_t);
constexpr uintptr_t kMinChunk = 4 * sizeof(size_t);

// Whether the kernel gives this process transparent huge pages where it asks
// for them.
bool huge_pages_usable() {
  if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) > 0) return false;
  int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return std::strstr(buf, "[always]") || std::strstr(buf, "[madvise]");
}

// Where the main heap's free top begins: the allocator carves new blocks
// from its low end.
uintptr_t top_start() {
  struct mallinfo2 mi = ::mallinfo2();
  return reinterpret_cast<uintptr_t>(::sbrk(0)) - mi.keepcost;
}

// Moves the heap's free top to a huge-page boundary and marks the next huge
// page of heap for a huge page. The bytes below the boundary go to a block
// that is never freed and never touched (address space only). Returns the
// boundary, or 0 when the heap is not laid out as expected.
uintptr_t align_top_to_huge_page() {
  const uintptr_t top = top_start();
  const uintptr_t boundary = (top + kMinChunk + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t filler = boundary - top;
  // Grow the heap past the boundary's huge page without writing to it: the
  // block's header lies below the boundary, the new top's above the page.
  void* span = std::malloc(filler + kHuge - kChunkHeader / 2);
  if (!span) return 0;
  if (reinterpret_cast<uintptr_t>(span) != top + kChunkHeader ||
      reinterpret_cast<uintptr_t>(::sbrk(0)) < boundary + kHuge) {
    std::free(span);
    return 0;
  }
  const bool marked = ::madvise(reinterpret_cast<void*>(boundary), kHuge, MADV_HUGEPAGE) == 0;
  std::free(span);
  if (!marked) return 0;
  // The filler ends exactly at the boundary, where the top's header (the
  // first write into the marked range) then brings in the huge page.
  void* fill = std::malloc(filler - kChunkHeader / 2);
  if (!fill) return 0;
  if (top_start() != boundary) return 0;
  return boundary;
}

}  // namespace

size_t prefault(size_t bytes) {
  if (!kOwnAllocator || bytes < kPage) return 0;
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return 0;
  if (bytes > size_t(kMmapThreshold) / 2) bytes = size_t(kMmapThreshold) / 2;
  // Fixed thresholds: blocks below 4 MiB come from the heap, and up to
  // 8 MiB of free memory at its top stays with the process. While the top
  // is moved, every block comes from the heap.
  if (mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1 || mallopt(M_MMAP_THRESHOLD, 2 * kMmapThreshold) != 1) return 0;
  if (huge_pages_usable()) (void)align_top_to_huge_page();
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1) return 0;
  void* block = std::malloc(bytes);
  if (!block) return 0;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~uintptr_t(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(kPage - 1);
  size_t made = 0;
  if (end > start && ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0)
    made = end - start;
  // Back to the allocator's top, resident, for what the process allocates
  // next.
  std::free(block);
  return made;
}

bool share_main_arena() {
  if (!kOwnAllocator) return false;
  return mallopt(M_ARENA_MAX, 1) == 1;
}

}  // namespace ruvak::heap
