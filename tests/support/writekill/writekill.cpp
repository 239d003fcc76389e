// Preloaded into a process under test: once the writes to the file named by
// WRITEKILL_PATH (the file as it is when the process starts, whatever name a
// write reaches it by) have put WRITEKILL_AFTER bytes into it, the write
// that passes that count writes only up to it and the process kills itself
// with SIGKILL. Covers write, pwrite and pwrite64; other processes (children
// inheriting the preload) are left alone unless they write that file too.
//
// Or a full disk without a file system of its own (for machines where no
// small tmpfs can be mounted): with NOSPACE_UNDER set to a directory, every
// write to a regular file below it, and every reservation of space there
// (fallocate, posix_fallocate), fails with ENOSPC.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

dev_t g_dev = 0;
ino_t g_ino = 0;
bool g_armed = false;
long long g_after = 0;
std::atomic<long long> g_written{0};

__attribute__((constructor)) void writekill_init() {
  const char* path = std::getenv("WRITEKILL_PATH");
  const char* after = std::getenv("WRITEKILL_AFTER");
  if (!path || !after) return;
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_after = std::atoll(after);
  g_armed = true;
}

const char* g_nospace = nullptr;
size_t g_nospace_len = 0;

__attribute__((constructor)) void nospace_init() {
  g_nospace = std::getenv("NOSPACE_UNDER");
  if (g_nospace && !*g_nospace) g_nospace = nullptr;
  if (g_nospace) g_nospace_len = std::strlen(g_nospace);
}

// Whether `fd` is a regular file below NOSPACE_UNDER.
bool out_of_space(int fd) {
  if (!g_nospace) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strncmp(target, g_nospace, g_nospace_len) == 0 &&
         (target[g_nospace_len] == '/' || target[g_nospace_len] == '\0');
}

bool is_target(int fd) {
  if (!g_armed) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

// How many of `count` bytes may go before the kill; `count` when the kill
// is not due in this write.
size_t allowed(size_t count, bool& kill_after) {
  const long long before = g_written.fetch_add(static_cast<long long>(count));
  kill_after = before + static_cast<long long>(count) > g_after;
  if (!kill_after) return count;
  return before >= g_after ? 0 : static_cast<size_t>(g_after - before);
}

template <typename Fn, typename... Offset>
ssize_t guarded(Fn next, int fd, const void* buf, size_t count, Offset... off) {
  if (count > 0 && out_of_space(fd)) {
    errno = ENOSPC;
    return -1;
  }
  if (!is_target(fd)) return next(fd, buf, count, off...);
  bool kill_after = false;
  const size_t n = allowed(count, kill_after);
  ssize_t w = n > 0 ? next(fd, buf, n, off...) : 0;
  if (kill_after) ::raise(SIGKILL);
  return w;
}

template <typename Fn>
Fn next_of(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defined under their symbol names: the C library's headers may make
// `pwrite` itself a name for pwrite64.
extern "C" {
ssize_t writekill_write(int fd, const void* buf, size_t count) __asm__("write");
ssize_t writekill_pwrite(int fd, const void* buf, size_t count, off_t off) __asm__("pwrite");
ssize_t writekill_pwrite64(int fd, const void* buf, size_t count, off_t off) __asm__("pwrite64");

int writekill_fallocate(int fd, int mode, off_t off, off_t len) __asm__("fallocate");
int writekill_fallocate64(int fd, int mode, off_t off, off_t len) __asm__("fallocate64");
int writekill_posix_fallocate(int fd, off_t off, off_t len) __asm__("posix_fallocate");
int writekill_posix_fallocate64(int fd, off_t off, off_t len) __asm__("posix_fallocate64");

using FallocateFn = int (*)(int, int, off_t, off_t);
using PosixFallocateFn = int (*)(int, off_t, off_t);

int writekill_fallocate(int fd, int mode, off_t off, off_t len) {
  static FallocateFn next = next_of<FallocateFn>("fallocate");
  if (out_of_space(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, mode, off, len);
}
int writekill_fallocate64(int fd, int mode, off_t off, off_t len) {
  static FallocateFn next = next_of<FallocateFn>("fallocate64");
  if (out_of_space(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, mode, off, len);
}
// posix_fallocate returns the error instead of setting errno.
int writekill_posix_fallocate(int fd, off_t off, off_t len) {
  static PosixFallocateFn next = next_of<PosixFallocateFn>("posix_fallocate");
  return out_of_space(fd) ? ENOSPC : next(fd, off, len);
}
int writekill_posix_fallocate64(int fd, off_t off, off_t len) {
  static PosixFallocateFn next = next_of<PosixFallocateFn>("posix_fallocate64");
  return out_of_space(fd) ? ENOSPC : next(fd, off, len);
}

ssize_t writekill_write(int fd, const void* buf, size_t count) {
  static WriteFn next = next_of<WriteFn>("write");
  return guarded(next, fd, buf, count);
}
ssize_t writekill_pwrite(int fd, const void* buf, size_t count, off_t off) {
  static PwriteFn next = next_of<PwriteFn>("pwrite");
  return guarded(next, fd, buf, count, off);
}
ssize_t writekill_pwrite64(int fd, const void* buf, size_t count, off_t off) {
  static PwriteFn next = next_of<PwriteFn>("pwrite64");
  return guarded(next, fd, buf, count, off);
}
}
