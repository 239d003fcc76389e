/*
 * Reads, writes, locks and removes files with plain system calls and turns errno into Error
 * values. Reads run from an open descriptor through read_all(), with check_config_fd() in front
 * where only regular files are wanted. Replacing a file goes through write_file_atomic_from(),
 * which fills a temporary file in a held directory and renames it over the target. Functions given
 * a root walk down from it by descriptor and refuse links below it. Many changing calls also raise
 * the shared counter that changes() reads; clearing old temporary files and copies does not.
 */
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/fs_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include "base/env.hpp"
#include "base/path.hpp"
#include "base/random.hpp"

namespace ruvak::fs {

// One write may take only part of the data, so the loop drops what went out and goes on: of 10
// bytes with 4 taken, 6 remain. Empty data succeeds without a call. After an error, the bytes
// already written stay written.
Status write_all(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(fmt::format("write {}", what), errno);
    }
    if (n == 0) return Error(fmt::format("write {}: short write", what));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Starts at the descriptor's current position and leaves it open for the caller. Having more than
// limit bytes is no error: the first limit bytes are returned and truncated, which may be null,
// says so. On a read error truncated is not set.
Result<std::string> read_all(int fd, std::string_view what, size_t limit, bool* truncated) {
  std::string out;
  // A regular file's size is known: its bytes go into one buffer of that
  // size (one more byte shows whether it grew meanwhile) instead of one
  // that doubles as it fills.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // Only what lies past the current offset counts: a 100-byte file read from offset 40 reserves
    // 61 bytes under a larger limit. On a failed seek the whole size is used.
    const size_t left = static_cast<size_t>(st.st_size - (at > 0 && at < st.st_size ? at : 0));
    out.reserve(std::min(left, limit) + 1);
  }
  char buf[65536];
  bool more = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(fmt::format("read {}", what), errno);
    }
    if (n == 0) break;
    // out never exceeds limit, so this cannot wrap. With limit 10 and 8 bytes held, a read of 5
    // appends 2 and marks truncation. A file of exactly 10 bytes just fills the room, and the next
    // read returns 0 with more still false.
    size_t room = limit - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      more = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (truncated) *truncated = more;
  return out;
}

Result<std::string> read_file_limited(const std::string& path, size_t limit, bool* truncated) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  // The largest size_t switches the size check off, since a long file is cut at limit here and not
  // refused. Directories, FIFOs and devices still fail.
  if (auto st = check_config_fd(fd, path, static_cast<size_t>(-1)); !st.ok()) {
    ::close(fd);
    return st.error();
  }
  auto out = read_all(fd, path, limit, truncated);
  ::close(fd);
  return out;
}

namespace {
std::atomic<uint64_t> g_changes{0};

const char* file_type_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a fifo";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
  }
}

std::string size_words(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (size_t{1} << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}
}  // namespace

// Looks at the descriptor and not at the path, so the file checked is the file read afterwards,
// even if the name is replaced meanwhile. The caller keeps fd and closes it in every outcome. A
// file of exactly limit bytes passes.
Status check_config_fd(int fd, const std::string& path, size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno("stat " + path, errno);
  // A directory is said as reading it says it.
  if (S_ISDIR(st.st_mode)) return Error::from_errno("read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("read {}: not a regular file ({})", path, file_type_name(st.st_mode)), ErrorKind::Invalid);
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    return Error(fmt::format("read {}: larger than {}", path, size_words(limit)), ErrorKind::Invalid);
  }
  return {};
}

// Where read_file_limited() returns the beginning of a long file, this fails: a cut configuration
// must not pass for a whole one.
Result<std::string> read_config_file(const std::string& path, size_t limit) {
  // Opened without waiting: a FIFO in the file's place would otherwise block
  // the open until a writer came.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  if (auto st = check_config_fd(fd, path, limit); !st.ok()) {
    ::close(fd);
    return st.error();
  }
  bool longer = false;
  auto out = read_all(fd, path, limit, &longer);
  ::close(fd);
  // It grew past the limit after the check.
  if (out.ok() && longer)
    return Error(fmt::format("read {}: larger than {}", path, size_words(limit)), ErrorKind::Invalid);
  return out;
}

uint64_t changes() { return g_changes.load(std::memory_order_acquire); }
void note_change() { g_changes.fetch_add(1, std::memory_order_acq_rel); }

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  auto out = read_all(fd, path);
  ::close(fd);
  return out;
}

// Goes up to the first ancestor that exists and makes directories on the way back: for a/b/c with
// only a present, b and then c. An existing directory is success and keeps its mode; anything else
// at the path fails with Exists. Links to directories are accepted, since stat follows them.
Status mkdir_all(const std::string& p, mode_t mode) {
  std::string path = path::clean(p);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory", ErrorKind::Exists);
  }
  std::string parent = path::dir(path);
  if (parent != path && parent != "." && parent != "/") RUVAK_TRY(mkdir_all(parent, mode));
  if (::mkdir(path.c_str(), mode) == 0) {
    note_change();
  } else if (errno != EEXIST) {
    return Error::from_errno("mkdir " + path, errno);
  }
  return {};
}

// Gives the path where a chain of links ends, whether or not something exists there, so a writer
// can replace the target and leave the link in place. Only the last element is resolved; links
// among the parents stay in the path. A relative target starts from the link's own directory: /a/x
// pointing to y gives /a/y. A loop ends after 40 rounds with ELOOP.
Result<std::string> follow_links(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    // readlink does not report a cut result, so the buffer has one spare byte: a result that fills
    // it may be incomplete and is read again. Some file systems give size 0 for a link, which is
    // where the 255 comes in.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::from_errno("readlink " + cur, errno);
    if (static_cast<size_t>(n) >= buf.size()) continue;  // grew meanwhile: read again
    std::string target(buf.data(), static_cast<size_t>(n));
    cur = (!target.empty() && target[0] == '/') ? path::clean(target) : path::join({path::dir(cur), target});
  }
  return Error::from_errno("follow " + path, ELOOP);
}

namespace {

// A day: no live writer leaves its temporary file unchanged that long.
constexpr time_t kTempLifeSeconds = 24 * 60 * 60;

// The process id in a temporary file name's middle part "<pid>-<random>";
// nothing when the middle has no such form.
std::optional<long> temp_name_pid(std::string_view middle) {
  // For "4321-aZ81kQ" the tail has 6 characters and the pid is 4321. Only the last run of digits
  // before the dash counts, so other text ahead of the number is passed over. More than 9 digits
  // are refused, which keeps the sum within a long.
  size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || middle.size() - dash - 1 != 6) return std::nullopt;
  std::string_view digits = middle.substr(0, dash);
  size_t start = digits.find_last_not_of("0123456789");
  digits = start == std::string_view::npos ? digits : digits.substr(start + 1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid > 0 ? std::optional<long>(pid) : std::nullopt;
}

}  // namespace

// Signal 0 delivers nothing and only asks whether the process could be signalled; EPERM means it
// exists but may not be signalled by us. Zero and negative numbers go first, because kill() would
// address process groups with them.
bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int remove_leftover_temps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                          int min_age_seconds) {
  const TempNames one[] = {{prefix, suffix}};
  return remove_leftover_temps(dir, one, min_age_seconds);
}

namespace {

// remove_leftover_temps on an open directory, which it closes.
int remove_leftover_temps_in(DIR* d, std::span<const TempNames> kinds, int min_age_seconds) {
  if (!d) return 0;
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // Every kind's name starts with its prefix or, with none, a dot: the
    // many other entries (the logs above all) are passed over at once.
    bool may_fit = false;
    for (const auto& kind : kinds) {
      const std::string_view head = kind.prefix.empty() ? std::string_view(".") : kind.prefix;
      if (n.size() > head.size() && n[0] == head[0] && n.compare(0, head.size(), head) == 0) {
        may_fit = true;
        break;
      }
    }
    if (!may_fit) continue;
    std::optional<struct stat> st;  // read once, for the first kind the name fits
    for (const auto& [prefix, suffix] : kinds) {
      std::string_view middle;
      if (prefix.empty()) {
        // ".<name>.tmp-<pid>-<random>" or an older writer's ".<name>.tmp-<random>"
        size_t at = n.rfind(".tmp-");
        if (n.size() < 2 || n[0] != '.' || at == std::string_view::npos || at == 0) continue;
        // For ".a.json.tmp-77-Qw3rTy" the middle is "77-Qw3rTy"; 5 is the length of ".tmp-".
        middle = n.substr(at + 5);
        if (middle.size() < 6) continue;
      } else {
        // The length is tested first, so the subtraction for the suffix cannot wrap, and strictly,
        // so the middle is not empty.
        if (n.size() <= prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix ||
            n.substr(n.size() - suffix.size()) != suffix) {
          continue;
        }
        middle = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
      }
      if (!st) {
        st.emplace();
        if (::fstatat(::dirfd(d), e->d_name, &*st, AT_SYMLINK_NOFOLLOW) != 0) st->st_mode = 0;
      }
      // A failed fstatat left the mode at 0, so such an entry is passed over here like a link or a
      // directory. The status is the same for each kind, so no other needs trying.
      if (!S_ISREG(st->st_mode)) break;
      const time_t age = now - st->st_mtime;
      bool gone;
      // With a pid in the name, the writer's death is enough whatever the file's age; the one-day
      // bound covers a pid since reused by another process. Without a pid only age counts: with
      // min_age_seconds 60, a file 61 seconds old goes and one of 60 stays.
      if (auto pid = temp_name_pid(middle)) {
        gone = !process_alive(*pid) || age > kTempLifeSeconds;
      } else {
        gone = age > min_age_seconds;
      }
      if (gone) {
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
        break;
      }
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int remove_leftover_temps(const std::string& dir, std::span<const TempNames> kinds, int min_age_seconds) {
  return remove_leftover_temps_in(::opendir(dir.c_str()), kinds, min_age_seconds);
}

// Returns how many were removed. Failures to list, open or unlink are not reported and only lower
// that number. Directories with the prefix count toward keep but are not removed.
int keep_newest(const std::string& dir, std::string_view prefix, size_t keep) {
  auto names = list_dir(dir);
  if (!names.ok()) return 0;
  std::vector<std::string> own;
  for (const auto& n : *names) {
    if (n.size() > prefix.size() && std::string_view(n).substr(0, prefix.size()) == prefix) own.push_back(n);
  }
  if (own.size() <= keep) return 0;
  // Names hold the time the copy was made: the newest sort last. A copy made
  // within the same second carries a counter after a non-digit ("Z-1",
  // "Z-10"), compared as a number.
  auto split = [](std::string_view n) -> std::pair<std::string_view, long> {
    // "aZ-10" splits into "aZ" and 10 and so sorts after "aZ-9"; a plain "aZ" gets counter 0 and
    // comes first. In "a1-2" the digit before the dash keeps the name whole. Counters of more than
    // 9 digits are not split off, which keeps c in range.
    size_t dash = n.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == n.size() || dash + 10 < n.size() ||
        std::isdigit(static_cast<unsigned char>(n[dash - 1]))) {
      return {n, 0};
    }
    long c = 0;
    for (char ch : n.substr(dash + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return {n, 0};
      c = c * 10 + (ch - '0');
    }
    return {n.substr(0, dash), c};
  };
  std::sort(own.begin(), own.end(), [&](const std::string& a, const std::string& b) { return split(a) < split(b); });
  // Removed within the directory as it was opened, a link among them as a link.
  const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  int removed = 0;
  for (size_t i = 0; i + keep < own.size(); ++i) {
    struct stat st {};
    if (::fstatat(dfd, own[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(dfd, own[i].c_str(), 0) == 0)
      ++removed;
  }
  ::close(dfd);
  return removed;
}

namespace {

// The directories whose lock this thread holds.
thread_local std::set<std::string> t_held_dirs;

}  // namespace

// The source keeps fd -1 and an empty key, so its destructor releases nothing and the lock has one
// owner.
DirLock::DirLock(DirLock&& o) noexcept : fd_(o.fd_), key_(std::move(o.key_)) {
  o.fd_ = -1;
  o.key_.clear();
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    key_ = std::move(o.key_);
    o.fd_ = -1;
    o.key_.clear();
  }
  return *this;
}

DirLock::~DirLock() { release(); }

// Erases the key from the calling thread's set, so a lock has to be released on the thread that
// took it; otherwise that thread would go on counting the directory as held. An empty DirLock, as
// a nested lock_dir() returns, does nothing.
void DirLock::release() {
  if (fd_ < 0) return;
  t_held_dirs.erase(key_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  key_.clear();
}

// Takes an exclusive flock on the directory itself; the kernel drops it once the last copy of the
// descriptor is closed, even after a crash. It is advisory and keeps out only those who lock too.
// The returned DirLock must live as long as the lock is needed.
Result<DirLock> lock_dir(const std::string& dir, int wait_seconds, const std::string& fallback_dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return Error::from_errno("lock " + dir, errno);
  // The resolved path is the key, so two spellings of one directory meet. Without the check a
  // nested call would wait for its own thread, since flock treats separately opened descriptors as
  // rivals.
  std::string key = resolved;
  // Held further up this thread's stack: the outer holder releases it.
  if (t_held_dirs.count(key)) return DirLock{};
  int fd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && !fallback_dir.empty()) {
    // Searchable but not readable: a lock file named after the directory.
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) return Error::from_errno("lock " + dir, errno);
    RUVAK_TRY(mkdir_all(fallback_dir, 0700));
    // Device and inode make the name, so writers sharing fallback_dir agree on one file: device 8
    // and inode 42 give dir-8-42.lock. release() leaves the file in place.
    std::string lock_file =
        path::join({fallback_dir, fmt::format("dir-{}-{}.lock", static_cast<unsigned long long>(st.st_dev),
                                              static_cast<unsigned long long>(st.st_ino))});
    fd = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno("lock " + dir + " (" + lock_file + ")", errno);
  }
  if (fd < 0) return Error::from_errno("lock " + dir, errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  // Polled, so that the deadline can be kept: the pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
  // With wait_seconds 0 a busy lock fails with Timeout after the first try.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Error::from_errno("lock " + dir, e);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Error("lock " + dir + ": another writer holds it", ErrorKind::Timeout);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  DirLock lock;
  lock.fd_ = fd;
  lock.key_ = key;
  t_held_dirs.insert(key);
  return lock;
}

// Locks the directory that holds p's final target, the one where an atomic write that follows
// links makes and renames its temporary file.
Result<DirLock> lock_dir_of(const std::string& p, int wait_seconds, const std::string& fallback_dir) {
  RUVAK_ASSIGN(std::string target, follow_links(p));
  return lock_dir(path::dir(target), wait_seconds, fallback_dir);
}

namespace {

#if defined(__linux__)
// Gives `fd` every extended attribute of `from`. With `strict`, an attribute
// that could not be set and that the new file does not hold already with the
// same value fails the copy.
Status copy_xattrs(const std::string& from, int fd, bool strict) {
  // The first call only asks for the size, the second fills the buffer. ENOTSUP means there are no
  // attributes to copy, which is success even when strict.
  ssize_t len = ::llistxattr(from.c_str(), nullptr, 0);
  if (len < 0) {
    if (errno == ENOTSUP || !strict) return {};
    return Error::from_errno("list attributes of " + from, errno);
  }
  std::string names(static_cast<size_t>(len), '\0');
  len = ::llistxattr(from.c_str(), names.data(), names.size());
  if (len < 0) return strict ? Error::from_errno("list attributes of " + from, errno) : Status{};
  names.resize(static_cast<size_t>(len));
  // The names lie one after another, each ended by a NUL: after "user.a" the next one starts at 7.
  for (size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    ssize_t vlen = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (vlen < 0) continue;  // gone meanwhile
    std::string value(static_cast<size_t>(vlen), '\0');
    vlen = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (vlen < 0) continue;
    value.resize(static_cast<size_t>(vlen));
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 || !strict) continue;
    const int e = errno;
    // One byte more than the value, so a longer value already on the new file shows as another
    // length or an error and is not taken as equal.
    std::string have(value.size() + 1, '\0');
    ssize_t hlen = ::fgetxattr(fd, name.c_str(), have.data(), have.size());
    if (hlen == static_cast<ssize_t>(value.size()) && have.compare(0, value.size(), value) == 0) continue;
    return Error::from_errno("set attribute " + name, e);
  }
  return {};
}
#else
Status copy_xattrs(const std::string&, int, bool) { return {}; }
#endif

}  // namespace

namespace {

// A descriptor, closed when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  // Moving leaves -1 behind and copying is deleted, so a descriptor has one owner and is closed
  // once.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::atomic<bool> g_beneath_walk_only{false};

Error link_not_followed(const std::string& path, const std::string& element) {
  return Error(fmt::format("{}: {} is a symbolic link: not followed", path, element), ErrorKind::Permission);
}

// The elements of `p` below `root`.
Result<std::vector<std::string>> elements_below(const std::string& root, const std::string& p) {
  // With root /srv, the path /srv/a/b gives a and b, and the root itself gives none. This compares
  // text only; links are caught by open_dir_beneath() when it opens the elements.
  const std::string r = path::clean(root), c = path::clean(p);
  if (!path::is_abs(r) || !path::within(r, c))
    return Error(fmt::format("{} does not lie below {}", c, r), ErrorKind::Permission);
  std::vector<std::string> out;
  std::string cur;
  for (char ch : std::string_view(c).substr(r.size())) {
    if (ch != '/') {
      cur += ch;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The directory `dir` below `root`, opened (O_PATH) with no element below
// the root a link; with `make`, missing elements are made with `mode`.
Result<OwnedFd> open_dir_beneath(const std::string& root, const std::string& dir, bool make, mode_t mode) {
  // One openat2 call resolves the whole path where it can; otherwise each element is opened
  // relative to the one before. As descriptors are held and not names, swapping a name after its
  // element was opened no longer affects later steps. The root itself is opened by name and may be
  // reached through links.
  RUVAK_ASSIGN(std::vector<std::string> elements, elements_below(root, dir));
  OwnedFd cur(::open(path::clean(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return Error::from_errno("open " + root, errno);
  if (elements.empty()) return cur;
#if defined(__linux__) && defined(SYS_openat2)
  if (!g_beneath_walk_only.load(std::memory_order_relaxed)) {
    std::string rel;
    for (const auto& e : elements) rel += (rel.empty() ? "" : "/") + e;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, cur.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    const int e = errno;
    // A link (ELOOP, EXDEV) is named by the walk below, which also makes
    // what is missing; a kernel or filter without openat2 walks as well.
    if (e != ENOSYS && e != EPERM && e != EAGAIN && e != EINVAL && e != ELOOP && e != EXDEV && e != ENOTDIR &&
        !(e == ENOENT && make))
      return Error::from_errno("open " + dir, e);
  }
#endif
  std::string so_far = path::clean(root);
  for (const auto& e : elements) {
    so_far = path::join({so_far, e});
    // With O_DIRECTORY and O_NOFOLLOW together a link fails here and is not entered. O_PATH needs
    // no read permission on the directory.
    int next = ::openat(cur.get(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(cur.get(), e.c_str(), mode) == 0) {
        note_change();
      } else if (errno != EEXIST) {
        return Error::from_errno("mkdir " + so_far, errno);
      }
      // If someone else put a link under this name first, mkdirat says EEXIST and this open, with
      // the same flags, refuses it.
      next = ::openat(cur.get(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(cur.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return link_not_followed(dir, so_far);
      return Error::from_errno("open " + so_far, err);
    }
    cur = OwnedFd(next);
  }
  return cur;
}

// A name for a temporary file: "<prefix><pid>-<6 random letters or digits><suffix>".
std::string temp_name(std::string_view prefix, std::string_view suffix) {
  // The pid and the 6-character tail are the form temp_name_pid() reads back, so the two must
  // change together. The tail is r in base 62, lowest digit first; uniqueness comes from the
  // caller's O_EXCL.
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t r = rnd::u64();
  std::string tail;
  for (int i = 0; i < 6; ++i, r /= kLetters.size()) tail += kLetters[r % kLetters.size()];
  return fmt::format("{}{}-{}{}", prefix, static_cast<long>(::getpid()), tail, suffix);
}

}  // namespace

void set_beneath_walk_only(bool on) { g_beneath_walk_only.store(on); }

namespace {
Error not_regular(const std::string& p, mode_t mode) {
  return Error(fmt::format("open {}: not a regular file ({})", p, file_type_name(mode)), ErrorKind::Invalid);
}

// The error of an open of `p` that failed with `e`; `st` is what the path
// names (`named`: it could be examined). A FIFO without a reader fails a
// write's open that does not wait (ENXIO): said as what it is.
Error open_failed(const std::string& p, int e, bool named, const struct stat& st) {
  if (named && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return not_regular(p, st.st_mode);
  return Error::from_errno("open " + p, e);
}

// `fd`, opened without waiting, when it is a regular file (then in the
// blocking mode `flags` asked for); else closed and an error.
Result<int> regular_file_fd(int fd, const std::string& p, int flags) {
  // Takes over fd: on success the same number goes back to the caller, on failure it has been
  // closed.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::from_errno("stat " + p, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(p, st.st_mode);
  }
  // O_NONBLOCK was added only to get past the open, so it is cleared unless the caller asked for
  // it.
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
}  // namespace

// The caller owns the descriptor returned. With an empty root the path is opened as it stands and
// links are followed. With a root, the parent comes from open_dir_beneath() and the last element
// is opened with O_NOFOLLOW, so a link below the root gives a Permission error. Missing parents
// are not made.
Result<int> open_beneath(const std::string& root, const std::string& p, int flags, mode_t mode) {
  // Opened without waiting: a FIFO in the file's place would block the open
  // until its other end came (for ever, for a write).
  if (root.empty()) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
      const int e = errno;
      struct stat st {};
      return open_failed(p, e, ::stat(p.c_str(), &st) == 0, st);
    }
    if (flags & O_CREAT) note_change();
    return regular_file_fd(fd, p, flags);
  }
  if (path::clean(p) == path::clean(root))
    return Error(fmt::format("{} does not lie below {}", p, root), ErrorKind::Permission);
  RUVAK_ASSIGN(OwnedFd dir, open_dir_beneath(root, path::dir(p), false, 0755));
  const std::string name = path::base(path::clean(p));
  const int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    const bool named = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (named && S_ISLNK(st.st_mode)) return link_not_followed(p, path::clean(p));
    return open_failed(p, e, named, st);
  }
  if (flags & O_CREAT) note_change();
  return regular_file_fd(fd, p, flags);
}

// The descriptor is O_PATH: it serves as a base for the *at calls but cannot be read or listed.
// The caller closes it.
Result<int> hold_dir_beneath(const std::string& root, const std::string& dir) {
  if (root.empty()) {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("open " + dir, errno);
    return fd;
  }
  RUVAK_ASSIGN(OwnedFd held, open_dir_beneath(root, dir, false, 0));
  return held.release();
}

Status mkdir_all_beneath(const std::string& root, const std::string& p, mode_t mode) {
  if (root.empty()) return mkdir_all(p, mode);
  RUVAK_ASSIGN(OwnedFd dir, open_dir_beneath(root, p, true, mode));
  return {};
}

namespace {

std::atomic<RemoveProbe> g_remove_probe{nullptr};

// Removes the entry `name` of the directory held as `parent` (shown as
// `shown`): a directory opened with O_NOFOLLOW and emptied through its own
// descriptor first, anything else (a link above all) unlinked as it is.
Status remove_entry_at(int parent, const std::string& name, const std::string& shown, Removal what,
                       std::vector<std::string>* removed, int depth) {
  // Each successful removal here ends in this step. Children go before their directory, so they
  // also come first in removed. An entry that is already gone is success but is not listed.
  auto gone = [&] {
    note_change();
    if (removed) removed->push_back(shown);
    return Status{};
  };
  if (what == Removal::EmptyDir) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return gone();
    return {};  // not empty, not there, or not a directory: left as it is
  }
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::from_errno("lstat " + shown, errno);
  }
  // Removal::File on a directory also comes here and fails, since unlinkat without AT_REMOVEDIR
  // does not take directories.
  if (!S_ISDIR(st.st_mode) || what == Removal::File) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return gone();
    if (errno == ENOENT) return {};
    return Error::from_errno("remove " + shown, errno);
  }
  // Each level holds a descriptor and a stack frame, so the depth is bounded: a directory at depth
  // 513 fails, and those above it stay.
  if (depth > 512) return Error::from_errno("remove " + shown, ELOOP);
  if (auto probe = g_remove_probe.load()) probe(shown);
  OwnedFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return {};
    // Swapped for a link (or a file) since it was looked at: removed as it
    // is now, never followed.
    if (e == ELOOP || e == ENOTDIR) return remove_entry_at(parent, name, shown, Removal::File, removed, depth);
    return Error::from_errno("open " + shown, e);
  }
  // closedir() also closes the descriptor under the stream, so the listing gets a duplicate and
  // dir stays open for removing the children.
  const int list_fd = ::dup(dir.get());
  DIR* listed = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!listed) {
    const int e = errno;
    if (list_fd >= 0) ::close(list_fd);
    return Error::from_errno("open " + shown, e);
  }
  // All names are read before the first is removed, so the directory does not change under the
  // listing, and the stream is closed before the recursion.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(listed)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listed);
  for (const auto& n : names)
    RUVAK_TRY(remove_entry_at(dir.get(), n, shown + "/" + n, Removal::Tree, removed, depth + 1));
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return gone();
  const int e = errno;
  if (e == ENOENT) return {};
  // Replaced by a link or a file while it was emptied: that goes as it is.
  if (e == ENOTDIR) return remove_entry_at(parent, name, shown, Removal::File, removed, depth);
  return Error::from_errno("remove " + shown, e);
}

}  // namespace

void set_remove_probe(RemoveProbe probe) { g_remove_probe.store(probe); }

// A missing entry, or one whose parent is missing, is success. The root itself and names such as
// "/" or ".." are refused. A failure part way does not bring back what is already gone; removed
// then lists that part.
Status remove_beneath(const std::string& root, const std::string& p, Removal what, std::vector<std::string>* removed) {
  const std::string c = path::clean(p);
  const std::string name = path::base(c);
  if (name.empty() || name == "/" || name == "." || name == ".." || (!root.empty() && c == path::clean(root)))
    return Error(fmt::format("remove {}: not a path that can be removed", p), ErrorKind::Invalid);
  const std::string d = path::dir(c);
  OwnedFd dir;
  if (root.empty()) {
    dir = OwnedFd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      if (errno == ENOENT) return {};
      return Error::from_errno("open " + d, errno);
    }
  } else {
    auto held = open_dir_beneath(root, d, false, 0);
    if (!held.ok()) {
      if (held.error().is(ErrorKind::NotFound)) return {};
      return held.error();
    }
    dir = std::move(*held);
  }
  return remove_entry_at(dir.get(), name, c, what, removed, 0);
}

Status write_file_atomic(const std::string& target, std::string_view data, const WriteOptions& opts) {
  return write_file_atomic_from(
      target, [data](int fd, const std::string& tmp) { return write_all(fd, data, tmp); }, opts);
}

// The order makes the write atomic: fill the temporary file, set owner, attributes and mode, sync
// if asked, close, and only then rename. Readers find the old content or the new, not a part, and
// a failure up to the rename leaves the target's content alone. fill gets the descriptor and the
// temporary path for messages, and must leave fd open.
Status write_file_atomic_from(const std::string& target, const std::function<Status(int, const std::string&)>& fill,
                              const WriteOptions& opts) {
  const bool confined = !opts.beneath.empty();
  if (confined && opts.follow_symlinks)
    return Error("write " + target + ": a confined write does not follow links", ErrorKind::Invalid);
  std::string path = target;
  if (opts.follow_symlinks) {
    RUVAK_ASSIGN(path, follow_links(target));
  }
  std::string d = path::dir(path);
  const std::string name = path::base(path);
  // Everything below happens within this directory: the temporary file is
  // made and renamed there, whatever its path names meanwhile.
  OwnedFd dir;
  if (confined) {
    RUVAK_ASSIGN(dir, open_dir_beneath(opts.beneath, d, opts.make_parents, 0755));
  } else {
    if (opts.make_parents) RUVAK_TRY(mkdir_all(d));
    dir = OwnedFd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Error::from_errno("create temp file in " + d, errno);
  }
  // The existing target, seen through the held directory (a link put there
  // since is replaced, not followed, in a confined write).
  const std::string at_path = fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
  mode_t mode = opts.mode;
  struct stat st {};
  // In a confined write a link does not count as an existing target, so no mode, owner or
  // attributes are taken from it.
  bool existed = ::fstatat(dir.get(), name.c_str(), &st, confined ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
                 !(confined && S_ISLNK(st.st_mode));
  if (existed) {
    mode_t existing = st.st_mode & 07777;
    // With an existing 0640 and a requested 0604, keep_stricter_mode gives 0600, the bits both
    // allow, and keep_existing_mode gives 0640.
    if (opts.keep_existing_mode) mode = existing;
    if (opts.keep_stricter_mode) mode &= existing;
  }
  std::string prefix(opts.temp_prefix);
  if (prefix.empty()) {
    prefix = ".";
    prefix += name;
    prefix += ".tmp-";
  }
  if (opts.clear_stale) {
    const int list_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd >= 0) {
      DIR* listed = ::fdopendir(list_fd);
      if (!listed) ::close(list_fd);
      const TempNames one[] = {{prefix, opts.temp_suffix}};
      remove_leftover_temps_in(listed, one, opts.clear_stale_after_seconds);
    }
  }
  std::string tmp_name;
  int fd = -1;
  // O_EXCL creates a new file or fails with EEXIST, the one error another random name can cure.
  // Mode 0600 keeps the content from other users until the final mode is set.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp_name = temp_name(prefix, opts.temp_suffix);
    fd = ::openat(dir.get(), tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::from_errno("create temp file in " + d, errno);
  const std::string tmp = path::join({d, tmp_name});
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return e;
  };
  if (auto s = fill(fd, tmp); !s.ok()) return fail(s.error());
  const bool strict = opts.require_same_attributes && existed;
  if ((opts.keep_owner || strict) && existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      const int e = errno;
      // Giving a file to another owner usually needs privileges. strict fails the write here;
      // keep_owner alone settles for trying the group and ignores a failure of that too.
      if (strict) {
        return fail(Error(fmt::format("{}: cannot give a new file its owner {}:{} ({})", path, st.st_uid, st.st_gid,
                                      std::strerror(e)),
                          ErrorKind::Permission));
      }
      (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
  }
  if (existed && (opts.keep_owner || strict)) {
    if (auto s = copy_xattrs(at_path, fd, strict); !s.ok()) {
      return fail(Error(fmt::format("{}: cannot give a new file its attributes ({})", path, s.error().message()),
                        ErrorKind::Permission));
    }
  }
  // After the owner: a change of owner may clear set-id bits.
  if (::fchmod(fd, mode) != 0) return fail(Error::from_errno("chmod " + tmp, errno));
  if (strict) {
    // Read back, because fchmod can succeed and still drop the set-group-ID bit.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || (now.st_mode & 07777) != mode || now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
      return fail(Error(fmt::format("{}: cannot give a new file its owner and mode", path), ErrorKind::Permission));
    }
  }
  // Done before the rename, so that after a crash the target's name does not lead to content that
  // had not reached the disk.
  if (opts.sync && ::fsync(fd) != 0) return fail(Error::from_errno("sync " + tmp, errno));
  // close can report a late write error, and the descriptor is spent either way. So this path
  // unlinks by itself and does not use fail(), which would close it again.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return Error::from_errno("close " + tmp, e);
  }
  if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return Error::from_errno("rename " + tmp + " " + path, e);
  }
  note_change();
  return {};
}

// Flushes the whole file system that holds path, not only that file. Other platforms use sync(),
// which returns no result, so only the open can fail there.
Status sync_filesystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
#if defined(__linux__)
  const int rc = ::syncfs(fd);
  const int e = errno;
#else
  ::sync();
  const int rc = 0, e = 0;
#endif
  ::close(fd);
  if (rc != 0) return Error::from_errno("sync " + path, e);
  return {};
}

// Truncates in place: a reader may meet an empty or partial file, and a failed write leaves it so,
// where write_file_atomic() keeps the old content. mode matters only when the file is created.
Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  // Counted before the write, since the open alone may already have created or emptied the file.
  note_change();
  Status s = write_all(fd, data, path);
  if (::close(fd) != 0 && s.ok()) return Error::from_errno("close " + path, errno);
  return s;
}

// Removes a link itself, not what it points to. A missing file accepted under missing_ok does not
// count as a change.
Status remove_file(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT && missing_ok) return {};
    return Error::from_errno("remove " + path, errno);
  }
  note_change();
  return {};
}

Status remove_all(const std::string& path) { return remove_beneath("", path, Removal::Tree); }

// Follows links, so a dangling one counts as absent, as does a path that cannot be examined for
// lack of permission.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<mode_t> file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// Returns bare names without the directory's path, sorted so that results do not depend on the
// file system's order.
Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Error::from_errno("open " + path, errno);
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> make_temp_dir(std::string_view prefix) {
  std::string tmpl = path::join({env::temp_dir(), std::string(prefix) + "XXXXXX"});
  // mkdtemp() overwrites the six X in place, so it gets a writable copy ended by a NUL, and tmpl
  // stays whole for the error text. Removing the directory is left to the caller.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Error::from_errno("mkdtemp " + tmpl, errno);
  return std::string(buf.data());
}

}  // namespace ruvak::fs
