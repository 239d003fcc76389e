#include "base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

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
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 8 << 20;

}  // namespace

size_t prefault(size_t bytes) {
  if (!kOwnAllocator || bytes < kPage) return 0;
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return 0;
  if (bytes > size_t(kMmapThreshold) / 2) bytes = size_t(kMmapThreshold) / 2;
  // Fixed thresholds: blocks below 4 MiB come from the heap, and up to
  // 8 MiB of free memory at its top stays with the process.
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 || mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1) return 0;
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

}  // namespace ruvak::heap
