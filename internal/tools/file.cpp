#include "internal/tools/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/paths.hpp"
#include "internal/paths/workspace_reads.hpp"

namespace ruvak::tools {

namespace {

// ---- file identity ----

// `dir` with its longest existing ancestor resolved through symbolic links.
std::string resolve_existing(const std::string& dir) {
  std::string probe = dir;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(probe.c_str(), buf)) return rest.empty() ? std::string(buf) : path::join({buf, rest});
    if (probe == "/" || probe == ".") return dir;
    std::string b = path::base(probe);
    rest = rest.empty() ? b : b + "/" + rest;
    probe = path::dir(probe);
  }
}

// One key per file however its path is spelt: the absolute path with every
// symbolic link resolved, the last element included (a link to a file and
// the file are one file; a dangling link stands for the file it would
// create). A file that does not exist yet keeps its last element as written.
std::string file_key(const std::string& p) {
  auto a = path::abs(p);
  std::string abs = a.ok() ? *a : path::clean(p);
  if (abs == "/") return abs;
  std::string cur = path::join({resolve_existing(path::dir(abs)), path::base(abs)});
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return cur;
    std::string target(buf, static_cast<size_t>(n));
    // The directory of `cur` is resolved already, so ".." in a relative
    // target may be taken lexically.
    std::string next = target.front() == '/' ? path::clean(target) : path::join({path::dir(cur), target});
    cur = next == "/" ? next : path::join({resolve_existing(path::dir(next)), path::base(next)});
  }
  return cur;  // a loop: writes through it fail
}

// ---- per-file locks ----

class PathLocks {
 public:
  class Guard {
   public:
    Guard(PathLocks* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) owner_->release(*it);
    }

   private:
    PathLocks* owner_;
    std::vector<std::string> keys_;
  };

  // Locks every key, in sorted order so that two callers never wait on
  // each other crosswise.
  std::unique_ptr<Guard> lock(std::vector<std::string> keys) {
    std::set<std::string> sorted(keys.begin(), keys.end());
    std::vector<std::string> order(sorted.begin(), sorted.end());
    for (const auto& k : order) acquire(k);
    return std::make_unique<Guard>(this, std::move(order));
  }

 private:
  struct Entry {
    std::mutex mu;
    int refs = 0;
  };
  void acquire(const std::string& key) {
    Entry* e;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->refs;
      e = slot.get();
    }
    e->mu.lock();
  }
  void release(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(key);
    it->second->mu.unlock();
    if (--it->second->refs == 0) entries_.erase(it);
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

PathLocks& locks() {
  static PathLocks l;
  return l;
}

// The lock other processes meet: the one of each file's directory (`keys`
// have every link resolved, so a path through a link and the direct path
// meet the same lock), taken in sorted order after the in-process locks.
// The directory and not the file, since a write may give the file a new
// identity by a rename. A directory that does not exist holds no file to
// change and is not locked.
constexpr int kLockWaitSeconds = 30;

// Under the program home: the undo copies of in-place rewrites in
// directories that may not be written, and the lock files of directories
// that may be searched but not read.
std::string undo_dir(const paths::Env& env = {}) { return paths::rewrite_undo_dir(env); }
std::string lock_fallback_dir() { return path::join({paths::home(), "locks"}); }

Result<std::vector<fs::DirLock>> lock_dirs(const std::vector<std::string>& keys) {
  std::set<std::string> dirs;
  for (const auto& k : keys) {
    if (!k.empty() && fs::is_dir(path::dir(k))) dirs.insert(path::dir(k));
  }
  std::vector<fs::DirLock> held;
  for (const auto& d : dirs) {
    auto l = fs::lock_dir(d, kLockWaitSeconds, lock_fallback_dir());
    if (!l.ok()) return l.error();
    held.push_back(std::move(*l));
  }
  return held;
}

// ---- snapshot store ----

struct Snapshot {
  bool absent = false;  // the file did not exist before the write
  // Shared with the read it came from: an edit keeps the bytes it read as
  // the snapshot without a copy.
  std::shared_ptr<const std::string> content;
};

struct Store {
  std::mutex mu;
  std::map<std::string, Snapshot> entries;
};

Store& store() {
  static Store s;
  return s;
}

void record(const std::string& key, Snapshot snap) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  s.entries[key] = std::move(snap);
}

std::optional<Snapshot> peek(const std::string& key) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

void put_back(const std::string& key, std::optional<Snapshot> snap) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  if (snap) {
    s.entries[key] = std::move(*snap);
  } else {
    s.entries.erase(key);
  }
}

std::optional<Snapshot> take(const std::string& key) {
  auto& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  Snapshot snap = std::move(it->second);
  s.entries.erase(it);
  return snap;
}

// ---- reading and writing ----

// Files that Edit, MultiEdit and the snapshot of Write hold whole in
// memory stop at this size.
constexpr int64_t kMaxWholeFile = int64_t{64} << 20;

// Bytes whose NUL marks a file as binary for Read.
constexpr size_t kBinaryProbe = 8192;

// A file read whole, and what it was when read: its bytes (shared, so that
// a snapshot can keep them without a copy) and the identity, size and times
// it had just before the read.
struct Held {
  std::shared_ptr<const std::string> bytes;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  // Its last change fell so close to the read that a change right after the
  // read could carry the same times (timestamps have a coarse grain, down to
  // seconds on some file systems): only a comparison of the bytes can tell.
  bool racy = true;
};

// How close to a read a change must be to count as racy.
constexpr int64_t kRacyNanos = int64_t{2} * 1000 * 1000 * 1000;

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads a whole file into one buffer of its size; refuses what is not a
// regular file or a directory (a named pipe or a device could block or never
// end) and a file over kMaxWholeFile.
Result<Held> read_held(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Error(fmt::format("read {}: not a regular file", p), ErrorKind::Invalid);
    }
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::from_errno("open " + p, errno);
  Held h;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno("stat " + p, e);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("read {}: not a regular file", p), ErrorKind::Invalid);
  }
  if (S_ISREG(st.st_mode) && st.st_size > kMaxWholeFile) {
    ::close(fd);
    return Error(fmt::format("read {}: file too large ({} bytes; files over {} bytes are not edited whole)", p,
                             st.st_size, kMaxWholeFile),
                 ErrorKind::Invalid);
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.size = st.st_size;
  h.mtime = st.st_mtim;
  h.ctime = st.st_ctim;
  h.racy = nanos(st.st_ctim) > nanos(now) - kRacyNanos || nanos(st.st_mtim) > nanos(now) - kRacyNanos;
  // The stat above is from before the read: a change during the read shows
  // as a later time.
  auto bytes = fs::read_all(fd, p);
  ::close(fd);
  if (!bytes.ok()) return bytes.error();
  h.bytes = std::make_shared<const std::string>(std::move(*bytes));
  return h;
}

// Whether `target` is still the file `held` was read from, with the same
// bytes: the same device, inode, size and times; a read that was racy (see
// Held) compares the bytes, a piece at a time.
bool unchanged_since(const std::string& target, const Held& held) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || st.st_dev != held.dev || st.st_ino != held.ino || st.st_size != held.size ||
      !same_time(st.st_mtim, held.mtime) || !same_time(st.st_ctim, held.ctime)) {
    return false;
  }
  if (static_cast<size_t>(st.st_size) != held.bytes->size()) return false;
  if (!held.racy) return true;
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string_view want = *held.bytes;
  std::unique_ptr<char[]> buf(new char[65536]);
  bool same = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (got > want.size() || want.substr(0, got) != std::string_view(buf.get(), got)) {
      same = false;
      break;
    }
    want.remove_prefix(got);
  }
  ::close(fd);
  return same && want.empty();
}

// Removes what a writer of `target` killed before its rename left beside it
// (".<name>.tmp-<pid>-XXXXXX", or an older writer's ".<name>.tmp-XXXXXX");
// called with the file's locks held, so no such file belongs to a write in
// progress.
void clear_stale_temps(const std::string& target) {
  const std::string dir = path::dir(target);
  const std::string prefix = "." + path::base(target) + ".tmp-";
  // Looked at and removed within the directory as it was opened.
  const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  auto names = fs::list_dir(fmt::format("/proc/self/fd/{}", dfd));
  if (!names.ok()) {
    ::close(dfd);
    return;
  }
  for (const auto& n : *names) {
    if (n.size() < prefix.size() + 6 || !n.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(n).substr(prefix.size());
    const size_t dash = rest.find('-');
    const bool ours =
        rest.size() == 6 || (dash != std::string_view::npos && dash > 0 && rest.size() - dash - 1 == 6 &&
                             rest.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos);
    if (!ours) continue;
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(dfd, n.c_str(), 0);
  }
  ::close(dfd);
}

// Puts back what an in-place rewrite of `p` killed midway left undone;
// called with the file's locks held.
Status recover_locked(const std::string& p) {
  auto r = fs::recover_in_place(p, undo_dir());
  if (!r.ok()) return Error::wrap("put back an interrupted write", r.error());
  return {};
}

// Writes the file `p` (through a symbolic link: the file it points to),
// keeping an existing file's mode, owner, group and extended attributes; a
// new file gets mode 0644. The file is replaced in one rename where that
// keeps all of them; where a rename would change what the user sees (a file
// with more than one hard link, a directory this process may not write, an
// owner or attribute a new file cannot be given) it is rewritten in place
// (fs::rewrite_in_place: a full disk or a kill leaves the old content). A
// file this process may not write is refused. When `expected` is given, the
// file must still be the one read then, unchanged (another program may have
// written it since): else nothing is written.
Status replace_file(const std::string& p, std::string_view data, const Held* expected = nullptr) {
  RUVAK_ASSIGN(std::string target, fs::follow_links(p));
  struct stat st {};
  bool in_place = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Error(fmt::format("open {}: {}", p, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"),
                   ErrorKind::Invalid);
    }
    if (::access(target.c_str(), W_OK) != 0) return Error::from_errno("open " + p, errno);
    in_place = st.st_nlink > 1 || ::access(path::dir(target).c_str(), W_OK) != 0;
  } else if (errno != ENOENT) {
    return Error::from_errno("open " + p, errno);
  }
  if (expected) {
    if (!unchanged_since(target, *expected)) {
      return Error(
          fmt::format("{} was changed by another program since it was read; nothing was written - read it "
                      "again and redo the change",
                      p));
    }
  }
  clear_stale_temps(target);
  fs::InPlaceOptions in_place_opts;
  if (expected) in_place_opts.expected = expected->bytes.get();
  if (in_place) return fs::rewrite_in_place(target, data, undo_dir(), in_place_opts);
  fs::WriteOptions o;
  o.mode = 0644;
  o.keep_existing_mode = true;
  o.keep_owner = true;
  o.require_same_attributes = true;
  o.follow_symlinks = true;
  Status renamed = fs::write_file_atomic(p, data, o);
  if (!renamed.ok() && renamed.error().is(ErrorKind::Permission) && fs::exists(target)) {
    return fs::rewrite_in_place(target, data, undo_dir(), in_place_opts);
  }
  return renamed;
}

// run_write with the file's locks already held; `expected` as for
// replace_file.
// With `expected` the snapshot is the content read then (the write goes
// ahead only when the file still holds it); without, the file is read for it.
WriteResult write_locked(const std::string& key, const std::string& p, std::string_view content,
                         const Held* expected = nullptr) {
  auto prior = peek(key);
  struct stat st {};
  if (expected) {
    record(key, Snapshot{false, expected->bytes});
  } else if (::stat(p.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      auto old = read_held(p);
      if (!old.ok() && st.st_size > kMaxWholeFile) {
        // No snapshot could be kept, so revert could not undo the write.
        return WriteResult{fmt::format("Error writing {}: {}", p, old.error().message()), old.error()};
      }
      if (old.ok()) record(key, Snapshot{false, std::move(old->bytes)});
    }
  } else if (errno == ENOENT) {
    record(key, Snapshot{true, nullptr});
  }
  if (auto target = fs::follow_links(p); target.ok()) (void)fs::mkdir_all(path::dir(*target), 0755);
  if (auto s = replace_file(p, content, expected); !s.ok()) {
    // A write refused because the file changed keeps the earlier snapshot.
    if (expected) put_back(key, std::move(prior));
    return WriteResult{fmt::format("Error writing {}: {}", p, s.error().message()), s.error()};
  }
  return WriteResult{fmt::format("wrote {} ({} bytes; snapshot saved - call revert to undo)", p, content.size()),
                     std::nullopt};
}

size_t count_occurrences(std::string_view s, std::string_view sub) {
  if (sub.empty()) return str::rune_count(s) + 1;
  size_t n = 0;
  size_t pos = 0;
  while ((pos = s.find(sub, pos)) != std::string_view::npos) {
    ++n;
    pos += sub.size();
  }
  return n;
}

// `s` with the first (or with `all` every) occurrence of `old_s` replaced by
// `new_s`; `count` is how many there are. The result is built in one buffer
// of its size, with `room` bytes more for later growth in place.
std::string replace(std::string_view s, std::string_view old_s, std::string_view new_s, bool all, size_t count,
                    size_t room = 0) {
  const size_t n = all ? count : 1;
  std::string out;
  out.reserve(s.size() - (old_s.empty() ? 0 : n * old_s.size()) + n * new_s.size() + room);
  if (old_s.empty()) {
    if (!all) {
      out.append(new_s).append(s);
      return out;
    }
    size_t i = 0;
    while (i < s.size()) {
      size_t w = 1;
      str::decode_rune(s, i, w);
      out.append(new_s);
      out.append(s.substr(i, w));
      i += w;
    }
    out.append(new_s);
    return out;
  }
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = s.find(old_s, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(new_s);
    start = pos + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

std::string run_read(const std::string& p, int start_line, int end_line) {
  const std::string key = file_key(p);
  auto guard = locks().lock({key});
  if (fs::undo_waiting(key, undo_dir())) {
    // An interrupted in-place write of this file is put back before it is shown.
    if (auto held = lock_dirs({key}); held.ok()) {
      if (auto s = recover_locked(key); !s.ok()) return fmt::format("Error reading {}: {}", p, s.error().message());
    }
  }
  // Another process's rewrite of the file in place ends before it is read.
  auto reading = paths::hold_workspace_reads();
  if (!reading.ok()) return fmt::format("Error reading {}: {}", p, reading.error().message());
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fmt::format("Error reading {}: read {}: not a regular file", p, p);
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("Error reading {}: {}", p, Error::from_errno("open " + p, errno).message());

  // The file is read in pieces and only the lines asked for are kept, and
  // only until the output cap is passed; the first bytes are still read in
  // full for the binary check.
  const int start = start_line < 1 ? 1 : start_line;
  const int end = end_line <= 0 ? INT_MAX : end_line;
  std::string out;
  int line = 1;
  bool at_line_start = true;
  bool line_open = false;  // the current line is in range and its number is written
  bool done = start > end;
  size_t seen = 0;
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    if (done && seen >= kBinaryProbe) break;
    ssize_t n = ::read(fd, buf.get(), 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fmt::format("Error reading {}: {}", p, Error::from_errno("read " + p, e).message());
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (seen < kBinaryProbe && chunk.substr(0, kBinaryProbe - seen).find('\0') != std::string_view::npos) {
      ::close(fd);
      return fmt::format(
          "Error: {} looks like a binary file (NUL bytes in its first 8192 bytes); Read shows text files only", p);
    }
    seen += chunk.size();
    while (!done && !chunk.empty()) {
      if (at_line_start) {
        at_line_start = false;
        line_open = line >= start;
        if (line_open) out += fmt::format("{:4d}\t", line);
      }
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line_open) out.append(piece);
      if (nl == std::string_view::npos) break;
      if (line_open) out.push_back('\n');
      chunk.remove_prefix(nl + 1);
      at_line_start = true;
      line_open = false;
      if (line++ >= end) done = true;
    }
    if (out.size() > kMaxToolOutput) done = true;
  }
  ::close(fd);
  if (seen == 0) return "(empty file)";
  if (line_open) out.push_back('\n');  // a last line without a line feed
  if (out.empty()) return "(empty range)";
  return truncate(out);
}

WriteResult run_write(const std::string& p, std::string_view content) {
  std::string key = file_key(p);
  auto guard = locks().lock({key});
  // A new file's directory is made first, so that its lock can be taken.
  if (auto target = fs::follow_links(p); target.ok()) (void)fs::mkdir_all(path::dir(*target), 0755);
  auto held = lock_dirs({file_key(p)});
  if (!held.ok()) return WriteResult{fmt::format("Error writing {}: {}", p, held.error().message()), held.error()};
  if (auto s = recover_locked(p); !s.ok()) {
    return WriteResult{fmt::format("Error writing {}: {}", p, s.error().message()), s.error()};
  }
  return write_locked(key, p, content);
}

RewriteResult run_rewrite(const std::string& p, const std::function<std::string(const std::string&)>& change) {
  std::string key = file_key(p);
  auto guard = locks().lock({key});
  RewriteResult out;
  auto held = lock_dirs({key});
  if (!held.ok()) {
    out.read_error = held.error();
    return out;
  }
  if (auto s = recover_locked(p); !s.ok()) {
    out.read_error = s.error();
    return out;
  }
  auto r = read_held(p);
  if (!r.ok()) {
    out.read_error = r.error();
    return out;
  }
  std::string updated = change(*r->bytes);
  if (updated == *r->bytes) return out;
  auto w = write_locked(key, p, updated, &*r);
  if (w.error) {
    out.write_error = w.error;
    return out;
  }
  out.changed = true;
  return out;
}

std::string run_edit(const std::string& p, std::string_view old_s, std::string_view new_s, bool replace_all) {
  std::string key = file_key(p);
  auto guard = locks().lock({key});
  auto held = lock_dirs({key});
  if (!held.ok()) return fmt::format("Error editing {}: {}", p, held.error().message());
  if (auto s = recover_locked(p); !s.ok()) return fmt::format("Error editing {}: {}", p, s.error().message());
  auto r = read_held(p);
  if (!r.ok()) return fmt::format("Error reading {}: {}", p, r.error().message());
  const std::string& content = *r->bytes;
  size_t count = count_occurrences(content, old_s);
  if (count == 0) return fmt::format("Error: old_string not found in {}", p);
  if (count > 1 && !replace_all) {
    return fmt::format(
        "Error: old_string appears {} times in {} — set replace_all:true or provide more context to make it unique",
        count, p);
  }
  if (old_s == new_s) return fmt::format("Error: old_string and new_string are identical — {} was not changed", p);
  std::string updated = replace(content, old_s, new_s, replace_all, count);
  auto prior = peek(key);
  record(key, Snapshot{false, r->bytes});
  if (auto s = replace_file(p, updated, &*r); !s.ok()) {
    put_back(key, std::move(prior));
    return fmt::format("Error writing {}: {}", p, s.error().message());
  }
  return fmt::format("edited {} ({} replacement(s); snapshot saved - call revert to undo)", p,
                     replace_all ? count : size_t{1});
}

std::string run_multi_edit(const std::vector<MultiEditFile>& files) {
  if (files.empty()) return "Error: no files supplied to MultiEdit";

  std::vector<std::string> keys(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].file_path.empty()) keys[i] = file_key(files[i].file_path);
  }
  std::vector<std::string> to_lock;
  for (const auto& k : keys) {
    if (!k.empty()) to_lock.push_back(k);
  }
  auto guard = locks().lock(to_lock);
  auto held = lock_dirs(to_lock);
  if (!held.ok()) return fmt::format("Error: {}; no file was changed", held.error().message());
  for (const auto& f : files) {
    if (f.file_path.empty()) continue;
    if (auto s = recover_locked(f.file_path); !s.ok()) {
      return fmt::format("Error: {}: {}; no file was changed", f.file_path, s.error().message());
    }
  }

  struct Plan {
    const std::string* path;
    std::string key;
    Held original;
    std::string updated;
  };
  std::vector<Plan> plans;
  std::set<std::string> seen;
  size_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string& p = f.file_path;
    if (p.empty()) return fmt::format("Error: file {} has an empty file_path", i + 1);
    if (!seen.insert(keys[i]).second) {
      return fmt::format("Error: {} appears more than once — merge its edits into a single files[] entry", p);
    }
    if (f.edits.empty()) return fmt::format("Error: {} has no edits", p);
    auto r = read_held(p);
    if (!r.ok()) return fmt::format("Error reading {}: {}", p, r.error().message());
    Plan plan{&p, keys[i], std::move(*r), {}};
    const std::string* current = plan.original.bytes.get();
    // The first edit copies the content once, with room for what the later
    // single replacements add, so that they change the copy in place.
    size_t room = 0;
    for (size_t k = 1; k < f.edits.size(); ++k) {
      const auto& e = f.edits[k];
      if (!e.replace_all && e.new_string.size() > e.old_string.size())
        room += e.new_string.size() - e.old_string.size();
    }
    for (size_t k = 0; k < f.edits.size(); ++k) {
      const auto& e = f.edits[k];
      if (e.old_string.empty()) return fmt::format("Error: {} edit {} has an empty old_string", p, k + 1);
      size_t count = count_occurrences(*current, e.old_string);
      if (count == 0) return fmt::format("Error: old_string of {} edit {} not found", p, k + 1);
      if (count > 1 && !e.replace_all) {
        return fmt::format(
            "Error: old_string of {} edit {} appears {} times — set replace_all:true or add context to make it unique",
            p, k + 1, count);
      }
      if (e.old_string == e.new_string) {
        return fmt::format("Error: old_string and new_string of {} edit {} are identical — nothing would change", p,
                           k + 1);
      }
      if (current == &plan.updated && !e.replace_all) {
        plan.updated.replace(plan.updated.find(e.old_string), e.old_string.size(), e.new_string);
      } else {
        plan.updated = replace(*current, e.old_string, e.new_string, e.replace_all, count, room);
      }
      current = &plan.updated;
      total += e.replace_all ? count : 1;
    }
    plans.push_back(std::move(plan));
  }

  // Write every file once; on a failure put back what was written.
  std::vector<std::optional<Snapshot>> prior;
  for (size_t j = 0; j < plans.size(); ++j) {
    const Plan& plan = plans[j];
    prior.push_back(peek(plan.key));
    auto w = write_locked(plan.key, *plan.path, plan.updated, &plan.original);
    if (!w.error) continue;
    // The failed file was not changed (it is replaced whole or not at all);
    // the ones before it are put back.
    std::string text = fmt::format("Error writing {}: {}", *plan.path, w.error->message());
    std::vector<std::string> unrestored;
    for (size_t m = 0; m <= j; ++m) {
      const Plan& done = plans[m];
      put_back(done.key, prior[m]);
      if (m == j) continue;
      if (auto s = replace_file(*done.path, *done.original.bytes); !s.ok()) {
        unrestored.push_back(fmt::format("could not restore {}: {}", *done.path, s.error().message()));
        record(done.key, Snapshot{false, done.original.bytes});
      }
    }
    if (unrestored.empty()) return text + "; no file was changed";
    return text + "; " + str::join(unrestored, "; ");
  }
  return fmt::format(
      "MultiEdit applied {} replacement(s) across {} file(s); snapshots saved - call revert per file to undo.", total,
      plans.size());
}

std::string run_revert(const std::string& p) {
  std::string key = file_key(p);
  auto guard = locks().lock({key});
  auto held = lock_dirs({key});
  if (!held.ok()) return fmt::format("Error reverting {}: {}", p, held.error().message());
  if (auto s = recover_locked(p); !s.ok()) return fmt::format("Error reverting {}: {}", p, s.error().message());
  auto snap = take(key);
  if (!snap) return fmt::format("Error: no snapshot for {}", p);
  if (snap->absent) {
    // The write created the file a symbolic link may point to: remove that
    // file and keep the link.
    auto target = fs::follow_links(p);
    if (!target.ok()) return fmt::format("Error removing {}: {}", p, target.error().message());
    if (auto s = fs::remove_file(*target, true); !s.ok()) {
      return fmt::format("Error removing {}: {}", p, s.error().message());
    }
    return fmt::format("reverted: removed {} (was newly created)", p);
  }
  if (auto s = replace_file(p, *snap->content); !s.ok()) {
    return fmt::format("Error reverting {}: {}", p, s.error().message());
  }
  return fmt::format("reverted {} ({} bytes restored)", p, snap->content->size());
}

int recover_interrupted_writes(const paths::Env& env) {
  int restored = 0;
  const std::string dir = undo_dir(env);
  for (const auto& target : fs::undo_targets(dir)) {
    const std::string key = file_key(target);
    auto guard = locks().lock({key});
    auto held = lock_dirs({key});
    if (!held.ok()) continue;
    if (auto r = fs::recover_in_place(key, dir); r.ok() && *r) ++restored;
  }
  return restored;
}

}  // namespace ruvak::tools
