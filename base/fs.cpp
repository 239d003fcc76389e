#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "base/path.hpp"

namespace ruvak::fs {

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

Result<std::string> read_all(int fd, std::string_view what, size_t limit, bool* truncated) {
  std::string out;
  char buf[65536];
  bool more = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(fmt::format("read {}", what), errno);
    }
    if (n == 0) break;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  auto out = read_all(fd, path, limit, truncated);
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::string& path) {
  return read_file_limited(path, static_cast<size_t>(-1) / 2, nullptr);
}

Status mkdir_all(const std::string& p, mode_t mode) {
  std::string path = path::clean(p);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory", ErrorKind::Exists);
  }
  std::string parent = path::dir(path);
  if (parent != path && parent != "." && parent != "/") RUVAK_TRY(mkdir_all(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::from_errno("mkdir " + path, errno);
  return {};
}

Result<std::string> follow_links(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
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

// Removes the regular files of `dir` named "<prefix>...<suffix>" whose last
// change is older than `seconds`. Failures are ignored: another writer may
// have removed one meanwhile.
void clear_stale_temps(const std::string& dir, std::string_view prefix, std::string_view suffix, int seconds) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t cutoff = ::time(nullptr) - seconds;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() <= prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix ||
        n.substr(n.size() - suffix.size()) != suffix) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= cutoff) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The directories whose lock this thread holds.
thread_local std::set<std::string> t_held_dirs;

}  // namespace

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

void DirLock::release() {
  if (fd_ < 0) return;
  t_held_dirs.erase(key_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  key_.clear();
}

Result<DirLock> lock_dir(const std::string& dir, int wait_seconds) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return Error::from_errno("lock " + dir, errno);
  std::string key = resolved;
  // Held further up this thread's stack: the outer holder releases it.
  if (t_held_dirs.count(key)) return DirLock{};
  int fd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("lock " + dir, errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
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

Result<DirLock> lock_dir_of(const std::string& p, int wait_seconds) {
  RUVAK_ASSIGN(std::string target, follow_links(p));
  return lock_dir(path::dir(target), wait_seconds);
}

Status write_file_atomic(const std::string& target, std::string_view data, const WriteOptions& opts) {
  std::string path = target;
  if (opts.follow_symlinks) {
    RUVAK_ASSIGN(path, follow_links(target));
  }
  std::string d = path::dir(path);
  if (opts.make_parents) RUVAK_TRY(mkdir_all(d));
  mode_t mode = opts.mode;
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    mode_t existing = st.st_mode & 07777;
    if (opts.keep_existing_mode) mode = existing;
    if (opts.keep_stricter_mode) mode &= existing;
  }
  if (!opts.temp_prefix.empty() && opts.clear_stale_after_seconds > 0) {
    clear_stale_temps(d, opts.temp_prefix, opts.temp_suffix, opts.clear_stale_after_seconds);
  }
  std::string prefix(opts.temp_prefix);
  if (prefix.empty()) {
    prefix = ".";
    prefix += path::base(path);
    prefix += ".tmp-";
  }
  std::string tmpl = path::join({d, prefix + "XXXXXX" + std::string(opts.temp_suffix)});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(opts.temp_suffix.size()));
  if (fd < 0) return Error::from_errno("create temp file in " + d, errno);
  std::string tmp(buf.data());
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = write_all(fd, data, tmp); !s.ok()) return fail(s.error());
  if (opts.keep_owner && existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  // After the owner: a change of owner may clear set-id bits.
  if (::fchmod(fd, mode) != 0) return fail(Error::from_errno("chmod " + tmp, errno));
  if (opts.sync && ::fsync(fd) != 0) return fail(Error::from_errno("sync " + tmp, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("close " + tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("rename " + tmp + " " + path, e);
  }
  return {};
}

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

Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  Status s = write_all(fd, data, path);
  if (::close(fd) != 0 && s.ok()) return Error::from_errno("close " + path, errno);
  return s;
}

Status remove_file(const std::string& path, bool missing_ok) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT && missing_ok) return {};
    return Error::from_errno("remove " + path, errno);
  }
  return {};
}

Status remove_all(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::from_errno("lstat " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = list_dir(path);
    if (!names.ok()) return names.error();
    for (const auto& n : *names) RUVAK_TRY(remove_all(path + "/" + n));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno("remove " + path, errno);
    return {};
  }
  return remove_file(path, true);
}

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
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Error::from_errno("mkdtemp " + tmpl, errno);
  return std::string(buf.data());
}

}  // namespace ruvak::fs
