// Rewriting a file in place without losing its old content to a full disk
// or a kill: reserve, copy the old bytes aside, overwrite, cut, flush, drop
// the copy. See fs.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"

namespace ruvak::fs {

namespace {

// Version 2 adds what tells a copy's own interrupted write from a later
// write of the file: the digest of the bytes before the first difference and
// the digests of the new content's pieces. Version 1 copies are still read.
constexpr std::string_view kUndoMagic = "ruvak in-place undo 2\n";
constexpr std::string_view kUndoMagicV1 = "ruvak in-place undo 1\n";
// A version 2 copy that a recovery (or a failed write) has begun to put
// back: the file then holds parts of three states, and the copy is applied
// whatever it holds.
constexpr std::string_view kUndoMagicRestoring = "ruvak in-place undo R\n";
constexpr std::string_view kUndoSuffix = ".ruvak-undo";
// Written and restored in pieces of this size, so that the test probe sees
// many moments of one write.
constexpr size_t kInPlaceChunk = 64 * 1024;

std::atomic<InPlaceProbe> g_in_place_probe{nullptr};

void in_place_step(std::string_view step) {
  if (auto p = g_in_place_probe.load()) p(step);
}

// What an undo file records: the file it was made for, where the old and
// the new content first differ, both lengths, the new content's digest and
// the old bytes from the first difference on.
struct UndoRecord {
  std::string path;
  unsigned long long dev = 0, ino = 0;
  uint64_t offset = 0, old_size = 0, new_size = 0;
  std::string new_digest;
  // The digest of the unchanged bytes before `offset`, and of each piece of
  // kInPlaceChunk bytes of the new content from `offset` on (the pieces the
  // write goes in); kNoDigest / empty when not taken.
  std::string prefix_digest;
  std::vector<std::string> piece_digests;
  bool restoring = false;  // putting it back had begun
  std::string copy;
};

// A digest written as this was not taken (a rewrite without flushes): the
// copy's length alone tells whether it is whole, and the recovery puts the
// old content back.
constexpr std::string_view kNoDigest = "-";

std::string encode_undo_header(const UndoRecord& r, std::string_view copy_digest) {
  std::string pieces;
  for (const auto& d : r.piece_digests) pieces += (pieces.empty() ? "" : ",") + d;
  if (pieces.empty()) pieces = std::string(kNoDigest);
  return fmt::format(
      "{}dev {} ino {} offset {} old {} new {}\nnew-sha256 {}\ncopy-sha256 {}\nprefix-sha256 {}\npieces-sha256 "
      "{}\npath {}\n{}\n",
      kUndoMagic, r.dev, r.ino, r.offset, r.old_size, r.new_size, r.new_digest, copy_digest, r.prefix_digest, pieces,
      r.path.size(), r.path);
}

// Reads the next "<word> " field of a header line.
bool take_word(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size() + 1) != std::string(word) + " ") return false;
  s.remove_prefix(word.size() + 1);
  return true;
}

template <typename T>
bool take_number(std::string_view& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  if (!s.empty() && (s[0] == ' ' || s[0] == '\n')) s.remove_prefix(1);
  return true;
}

bool take_line(std::string_view& s, std::string_view word, std::string& out) {
  if (!take_word(s, word)) return false;
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return false;
  out = std::string(s.substr(0, nl));
  s.remove_prefix(nl + 1);
  return true;
}

enum class UndoState { NotOurs, Incomplete, Whole };

// Parses an undo file. Incomplete: it begins as ours but was cut short
// while it was written (before the file itself was touched).
UndoState parse_undo(std::string_view s, UndoRecord& r) {
  // Empty or a part of the first line: made by a writer killed before it
  // wrote its header.
  if (s.size() < kUndoMagic.size()) {
    return kUndoMagic.starts_with(s) || kUndoMagicV1.starts_with(s) ? UndoState::Incomplete : UndoState::NotOurs;
  }
  const bool v1 = s.substr(0, kUndoMagicV1.size()) == kUndoMagicV1;
  r.restoring = s.substr(0, kUndoMagicRestoring.size()) == kUndoMagicRestoring;
  if (!v1 && !r.restoring && s.substr(0, kUndoMagic.size()) != kUndoMagic) return UndoState::NotOurs;
  s.remove_prefix(kUndoMagic.size());
  std::string copy_digest, pieces;
  size_t path_len = 0;
  if (!take_word(s, "dev") || !take_number(s, r.dev) || !take_word(s, "ino") || !take_number(s, r.ino) ||
      !take_word(s, "offset") || !take_number(s, r.offset) || !take_word(s, "old") || !take_number(s, r.old_size) ||
      !take_word(s, "new") || !take_number(s, r.new_size) || !take_line(s, "new-sha256", r.new_digest) ||
      !take_line(s, "copy-sha256", copy_digest)) {
    return UndoState::Incomplete;
  }
  r.prefix_digest = std::string(kNoDigest);
  if (!v1) {
    if (!take_line(s, "prefix-sha256", r.prefix_digest) || !take_line(s, "pieces-sha256", pieces)) {
      return UndoState::Incomplete;
    }
    if (pieces != kNoDigest) {
      for (size_t at = 0; at <= pieces.size();) {
        size_t comma = pieces.find(',', at);
        if (comma == std::string::npos) comma = pieces.size();
        r.piece_digests.push_back(pieces.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  if (!take_word(s, "path") || !take_number(s, path_len) || s.size() < path_len + 1 || s[path_len] != '\n') {
    return UndoState::Incomplete;
  }
  r.path = std::string(s.substr(0, path_len));
  s.remove_prefix(path_len + 1);
  if (r.offset > r.old_size || s.size() != r.old_size - r.offset ||
      (copy_digest != kNoDigest && hash::sha256_hex(s) != copy_digest)) {
    return UndoState::Incomplete;
  }
  r.copy = std::string(s);
  return UndoState::Whole;
}

std::string beside_undo_name(const std::string& name) { return "." + name + std::string(kUndoSuffix); }

std::string beside_undo_path(const std::string& target) {
  return path::join({path::dir(target), beside_undo_name(path::base(target))});
}

std::string home_undo_name(const struct stat& st) {
  return fmt::format("{}-{}{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     kUndoSuffix);
}

std::string home_undo_path(const std::string& undo_dir, const struct stat& st) {
  return path::join({undo_dir, home_undo_name(st)});
}

// A descriptor, closed when it goes.
struct HeldFd {
  int fd = -1;
  HeldFd() = default;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(HeldFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  HeldFd& operator=(HeldFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file named within a directory held open: every step on an undo copy
// (made, read, marked, removed) is taken relative to the directory as it
// was when opened, never through its path again, and no link there is
// followed.
struct At {
  int dir = -1;
  std::string name;
  std::string shown;  // its path, for messages
};

Result<std::string> read_at(const At& a) {
  const int fd = ::openat(a.dir, a.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in a copy's place is no copy of ours: passed over.
    if (errno == ELOOP) return Error(a.shown + ": a symbolic link, not an undo copy", ErrorKind::NotFound);
    return Error::from_errno("open " + a.shown, errno);
  }
  auto out = read_all(fd, a.shown);
  ::close(fd);
  return out;
}

bool exists_at(const At& a) {
  struct stat st {};
  return ::fstatat(a.dir, a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status remove_at(const At& a) {
  if (::unlinkat(a.dir, a.name.c_str(), 0) != 0 && errno != ENOENT)
    return Error::from_errno("remove " + a.shown, errno);
  note_change();
  return {};
}

// Flushes the entries of a held directory (best effort: a directory that
// cannot be opened for reading is skipped).
void sync_dir_at(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `data` at `offset` in pieces, calling the probe after each.
Status pwrite_all(int fd, std::string_view data, uint64_t offset, const std::string& what, std::string_view step) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kInPlaceChunk);
    ssize_t w = ::pwrite(fd, data.data(), n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("write " + what, errno);
    }
    if (w == 0) return Error("write " + what + ": short write");
    data.remove_prefix(static_cast<size_t>(w));
    offset += static_cast<uint64_t>(w);
    in_place_step(step);
  }
  return {};
}

Result<std::string> read_whole_fd(int fd, const std::string& what) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("read " + what, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// Whether the open file holds exactly `want`, read a piece at a time.
bool fd_holds(int fd, std::string_view want) {
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return want.empty();
    const size_t got = static_cast<size_t>(n);
    if (got > want.size() || want.substr(0, got) != std::string_view(buf, got)) return false;
    want.remove_prefix(got);
    off += n;
  }
}

// Marks the copy `undo` as being put back (see kUndoMagicRestoring).
Status mark_restoring(const At& undo) {
  int fd = ::openat(undo.dir, undo.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + undo.shown, errno);
  Status st = pwrite_all(fd, kUndoMagicRestoring, 0, undo.shown, "mark");
  if (st.ok() && ::fsync(fd) != 0) st = Error::from_errno("sync " + undo.shown, errno);
  ::close(fd);
  return st;
}

// Puts the old bytes of `r` back into the open file.
Status apply_undo(int fd, const UndoRecord& r, const std::string& what) {
  RUVAK_TRY(pwrite_all(fd, r.copy, r.offset, what, "restore"));
  if (::ftruncate(fd, static_cast<off_t>(r.old_size)) != 0) return Error::from_errno("truncate " + what, errno);
  if (::fsync(fd) != 0) return Error::from_errno("sync " + what, errno);
  in_place_step("restored");
  return {};
}

// Whether `now` is what the write that made `r` may have left when it was
// stopped: the bytes before the first difference unchanged, then the new
// content's pieces written in order up to one piece that may be part written,
// and after it the old bytes of the copy up to the old length; the length the
// old one, or the end of what was written when that lies beyond it. A record
// without digests cannot tell and counts as such.
bool left_by_interrupted_write(std::string_view now, const UndoRecord& r) {
  if (r.prefix_digest == kNoDigest) return true;
  if (now.size() < r.offset || hash::sha256_hex(now.substr(0, r.offset)) != r.prefix_digest) return false;
  const uint64_t new_len = r.new_size - r.offset;
  const size_t pieces = static_cast<size_t>((new_len + kInPlaceChunk - 1) / kInPlaceChunk);
  if (r.piece_digests.size() != pieces) return false;
  // Pieces found whole from the start.
  size_t whole = 0;
  while (whole < pieces) {
    const uint64_t from = r.offset + whole * kInPlaceChunk;
    const uint64_t len = std::min<uint64_t>(kInPlaceChunk, r.new_size - from);
    if (from + len > now.size() || hash::sha256_hex(now.substr(from, len)) != r.piece_digests[whole]) break;
    ++whole;
  }
  // Written at least the whole pieces, at most one piece more.
  const uint64_t least = std::min<uint64_t>(whole * kInPlaceChunk, new_len);
  const uint64_t most = std::min<uint64_t>((whole + 1) * kInPlaceChunk, new_len);
  const uint64_t len = now.size();
  if (len > r.old_size) {
    if (len < r.offset + least || len > r.offset + most) return false;
  } else if (len != r.old_size) {
    return false;
  }
  // Past the piece that may be part written, the old bytes are untouched.
  for (uint64_t p = r.offset + most; p < r.old_size; ++p) {
    if (now[p] != r.copy[p - r.offset]) return false;
  }
  return true;
}

// Applies one undo file to `target` (open as `fd`, examined as `st`).
Result<bool> apply_undo_file(const At& undo, const std::string& target, int fd, const struct stat& st) {
  auto bytes = read_at(undo);
  if (!bytes.ok()) {
    if (bytes.error().is(ErrorKind::NotFound)) return false;
    return Error::wrap("read undo copy", bytes.error());
  }
  UndoRecord r;
  switch (parse_undo(*bytes, r)) {
    case UndoState::NotOurs: return false;
    case UndoState::Incomplete:
      // Cut short before the file was touched.
      RUVAK_TRY(remove_at(undo));
      return true;
    case UndoState::Whole: break;
  }
  if (r.dev != static_cast<unsigned long long>(st.st_dev) || r.ino != static_cast<unsigned long long>(st.st_ino)) {
    // The path names another file now: the one the copy was made for was
    // replaced or removed since, and the copy has nothing to go back to.
    RUVAK_TRY(remove_at(undo));
    return true;
  }
  if (r.new_digest != kNoDigest) {
    auto now = read_whole_fd(fd, target);
    if (!now.ok()) return now.error();
    if (now->size() == r.new_size && hash::sha256_hex(*now) == r.new_digest) {
      // The new content was written whole; only the copy's removal was missed.
      RUVAK_TRY(remove_at(undo));
      return true;
    }
    if (!r.restoring && !left_by_interrupted_write(*now, r)) {
      // The file was written since (by another program, or through a name
      // whose copy this is not): the copy is of an older state, and putting
      // it back would undo that write.
      RUVAK_TRY(remove_at(undo));
      in_place_step("stale");
      return true;
    }
  }
  if (!r.restoring) RUVAK_TRY(mark_restoring(undo));
  if (auto s = apply_undo(fd, r, target); !s.ok())
    return Error::wrap("restore " + target + " from " + undo.shown, s.error());
  RUVAK_TRY(remove_at(undo));
  sync_dir_at(undo.dir);
  return true;
}

// Reserves the bytes a longer content needs past the file's end, without
// changing its length; where reserving is not supported, checks that the
// free space suffices. `also` is what else the write will take on the same
// file system (the undo copy).
Status reserve_space(int fd, uint64_t old_size, uint64_t new_size, uint64_t also, const std::string& what) {
  if (new_size > old_size) {
#if defined(__linux__)
    int rc;
    do {
      rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size), static_cast<off_t>(new_size - old_size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      const int e = errno;
      (void)::ftruncate(fd, static_cast<off_t>(old_size));  // gives back a part reserved
      return Error::from_errno("write " + what, e);
    }
#endif
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return {};
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t need = (new_size > old_size ? new_size - old_size : 0) + also;
  if (need > free_bytes) return Error::from_errno("write " + what, ENOSPC);
  return {};
}

}  // namespace

void set_in_place_probe(InPlaceProbe p) { g_in_place_probe.store(p); }

RewriteHold::RewriteHold(RewriteHold&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
RewriteHold& RewriteHold::operator=(RewriteHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
RewriteHold::~RewriteHold() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

Result<RewriteHold> hold_rewrites(const std::string& undo_dir, bool exclusive, int wait_seconds) {
  RewriteHold hold;
  if (undo_dir.empty()) return hold;
  const std::string lock = undo_dir + ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && mkdir_all(path::dir(undo_dir), 0700).ok()) {
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    // No rewrite can keep a copy there either: none is running to wait for.
    if (!exclusive) return hold;
    return Error::from_errno("open " + lock, errno);
  }
  hold.fd_ = fd;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, op) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::from_errno("lock " + lock, errno);
    if (std::chrono::steady_clock::now() >= until) {
      return Error(fmt::format("lock {}: a file is being rewritten in place for more than {} s", lock, wait_seconds),
                   ErrorKind::Timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return hold;
}

namespace {

// The directory of `target` (the file's own name in it) and the undo
// directory, held open for one recovery or rewrite.
struct HeldPlaces {
  HeldFd dir;
  std::string name;
  HeldFd undo_dir;  // -1: none
};

Result<HeldPlaces> hold_places(const std::string& target, const std::string& undo_dir, bool make_undo_dir) {
  HeldPlaces h;
  const std::string d = path::dir(target);
  h.dir = HeldFd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (h.dir.fd < 0) return Error::from_errno("open " + d, errno);
  h.name = path::base(target);
  if (!undo_dir.empty()) {
    if (make_undo_dir) RUVAK_TRY(mkdir_all(undo_dir, 0700));
    h.undo_dir = HeldFd(::open(undo_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (h.undo_dir.fd < 0 && (make_undo_dir || errno != ENOENT)) return Error::from_errno("open " + undo_dir, errno);
  }
  return h;
}

// Puts back what an interrupted rewrite of the file `name` in the held
// directory `dir` left (`fd`: the file open for writing, or -1 to open it
// there); `udir` the held undo directory or -1. `target` names the file.
Result<bool> recover_at(int dir, const std::string& name, int fd, int udir, const std::string& undo_dir,
                        const std::string& target) {
  const At beside{dir, beside_undo_name(name), beside_undo_path(target)};
  struct stat st {};
  HeldFd own;
  if (fd < 0) {
    own = HeldFd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    fd = own.fd;
  }
  if (fd < 0) {
    const int e = errno;
    // No file to put back: a copy beside it is of no use any more.
    if (e == ENOENT) {
      UndoRecord r;
      auto bytes = read_at(beside);
      if (bytes.ok() && parse_undo(*bytes, r) != UndoState::NotOurs) {
        RUVAK_TRY(remove_at(beside));
        return true;
      }
      return false;
    }
    // A file this process may not write: nothing to do unless a copy waits.
    bool waiting = exists_at(beside);
    if (!waiting && udir >= 0 && ::fstatat(dir, name.c_str(), &st, 0) == 0) {
      waiting = exists_at(At{udir, home_undo_name(st), ""});
    }
    if (!waiting) return false;
    return Error::from_errno("open " + target, e);
  }
  bool found = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<At> candidates{beside};
    if (udir >= 0) candidates.push_back(At{udir, home_undo_name(st), home_undo_path(undo_dir, st)});
    for (const auto& undo : candidates) {
      RUVAK_ASSIGN(bool applied, apply_undo_file(undo, target, fd, st));
      found = found || applied;
      if (applied && ::fstat(fd, &st) != 0) break;
    }
  }
  return found;
}

Result<bool> recover_held(const std::string& path, const std::string& undo_dir) {
  RUVAK_ASSIGN(std::string target, follow_links(path));
  auto h = hold_places(target, undo_dir, false);
  if (!h.ok()) {
    // No directory, no file and no copy beside it.
    if (h.error().is(ErrorKind::NotFound)) return false;
    return h.error();
  }
  return recover_at(h->dir.fd, h->name, -1, h->undo_dir.fd, undo_dir, target);
}

}  // namespace

Result<bool> recover_in_place(const std::string& path, const std::string& undo_dir) {
  RUVAK_ASSIGN(RewriteHold hold, hold_rewrites(undo_dir, true));
  return recover_held(path, undo_dir);
}

bool undo_waiting(const std::string& path, const std::string& undo_dir) {
  auto target = follow_links(path);
  if (!target.ok()) return false;
  if (exists(beside_undo_path(*target))) return true;
  struct stat st {};
  return !undo_dir.empty() && ::stat(target->c_str(), &st) == 0 && exists(home_undo_path(undo_dir, st));
}

std::vector<std::string> undo_targets(const std::string& undo_dir) {
  std::vector<std::string> out;
  auto names = list_dir(undo_dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    if (n.size() <= kUndoSuffix.size() || !n.ends_with(kUndoSuffix)) continue;
    auto bytes = read_file(path::join({undo_dir, n}));
    UndoRecord r;
    if (!bytes.ok()) continue;
    switch (parse_undo(*bytes, r)) {
      case UndoState::Whole: out.push_back(r.path); break;
      case UndoState::Incomplete:
        // Cut short before its file was touched.
        (void)remove_file(path::join({undo_dir, n}), true);
        break;
      case UndoState::NotOurs: break;
    }
  }
  return out;
}

namespace {

// rewrite_in_place on held places: the file `name` in the directory `dir`,
// open as `fd`; the undo copy made beside it in `dir`, or in `udir` when
// that is held (>= 0). `path` names the file in messages, `target` in the
// copy's record.
Status rewrite_at(int dir, const std::string& name, int fd, int udir, const std::string& undo_dir,
                  const std::string& path, const std::string& target, std::string_view data,
                  const InPlaceOptions& opts) {
  // What an earlier write left undone goes first.
  RUVAK_TRY(recover_at(dir, name, fd, udir, undo_dir, target));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", ErrorKind::Invalid);
  std::string read_old;
  std::string_view old;
  if (opts.expected && static_cast<size_t>(st.st_size) == opts.expected->size() && fd_holds(fd, *opts.expected)) {
    old = *opts.expected;
  } else {
    RUVAK_ASSIGN(read_old, read_whole_fd(fd, path));
    old = read_old;
  }
  size_t first_diff = 0;
  const size_t common = std::min(old.size(), data.size());
  while (first_diff < common && old[first_diff] == data[first_diff]) ++first_diff;
  if (first_diff == old.size() && old.size() == data.size()) return {};

  UndoRecord r;
  r.path = target;
  r.dev = static_cast<unsigned long long>(st.st_dev);
  r.ino = static_cast<unsigned long long>(st.st_ino);
  r.offset = first_diff;
  r.old_size = old.size();
  r.new_size = data.size();
  // Without the flushes the digests go too: a kill cuts a copy short (its
  // length tells), it does not garble it, and hashing the content at every
  // rewrite of a file rewritten often costs more than the rest.
  r.new_digest = opts.sync ? hash::sha256_hex(data) : std::string(kNoDigest);
  r.prefix_digest = opts.sync ? hash::sha256_hex(std::string_view(old).substr(0, first_diff)) : std::string(kNoDigest);
  if (opts.sync) {
    for (size_t at = first_diff; at < data.size(); at += kInPlaceChunk) {
      r.piece_digests.push_back(hash::sha256_hex(data.substr(at, kInPlaceChunk)));
    }
  }
  const std::string_view copy = std::string_view(old).substr(first_diff);

  // With an undo_dir the copy goes there, named by the file's device and
  // inode: whichever of its names the file is reached by next (another hard
  // link, at the next start), the copy is found. Without one it goes beside
  // the file, found by the next rewrite through that name. Either way it is
  // made within its directory as held, no link followed.
  At undo{dir, beside_undo_name(name), beside_undo_path(target)};
  int ufd = -1;
  if (udir < 0) {
    ufd = ::openat(dir, undo.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ufd < 0) {
      return Error(fmt::format("write {}: no place to keep a copy of the old content", path), ErrorKind::Permission);
    }
  } else {
    undo = At{udir, home_undo_name(st), home_undo_path(undo_dir, st)};
    ufd = ::openat(udir, undo.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ufd < 0) return Error::from_errno("write " + path + ": keep a copy of the old content as " + undo.shown, errno);
  }
  note_change();
  struct stat ust {};
  const bool same_fs = ::fstat(ufd, &ust) == 0 && ust.st_dev == st.st_dev;
  auto drop_undo = [&] {
    ::close(ufd);
    (void)remove_at(undo);
  };
  if (auto s = reserve_space(fd, old.size(), data.size(), same_fs ? copy.size() + 4096 : 0, path); !s.ok()) {
    drop_undo();
    return s.error();
  }
  in_place_step("reserved");
  const std::string header = encode_undo_header(r, opts.sync ? hash::sha256_hex(copy) : std::string(kNoDigest));
  Status copied = pwrite_all(ufd, header, 0, undo.shown, "copy");
  if (copied.ok()) copied = pwrite_all(ufd, copy, header.size(), undo.shown, "copy");
  if (copied.ok() && opts.sync && ::fsync(ufd) != 0) copied = Error::from_errno("sync " + undo.shown, errno);
  if (!copied.ok()) {
    drop_undo();
    (void)::ftruncate(fd, static_cast<off_t>(old.size()));  // gives back what was reserved
    return Error::wrap("write " + path + ": keep a copy of the old content", copied.error());
  }
  ::close(ufd);
  if (opts.sync) sync_dir_at(undo.dir);
  in_place_step("copied");

  Status wrote = pwrite_all(fd, data.substr(first_diff), first_diff, path, "write");
  if (wrote.ok() && data.size() < old.size() && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    wrote = Error::from_errno("truncate " + path, errno);
  }
  if (wrote.ok()) in_place_step("cut");
  if (wrote.ok() && opts.sync && ::fsync(fd) != 0) wrote = Error::from_errno("sync " + path, errno);
  if (!wrote.ok()) {
    // Put the old bytes back from memory; the copy stays until that worked.
    r.copy = std::string(copy);
    Status put_back = opts.sync ? mark_restoring(undo) : Status{};
    if (put_back.ok()) put_back = apply_undo(fd, r, path);
    if (auto s = put_back; !s.ok()) {
      return Error(fmt::format("{}; the old content could not be put back ({}) and is kept in {}",
                               wrote.error().message(), s.error().message(), undo.shown),
                   wrote.error().kind());
    }
    (void)remove_at(undo);
    return wrote.error();
  }
  in_place_step("synced");
  if (::unlinkat(undo.dir, undo.name.c_str(), 0) != 0) return Error::from_errno("remove " + undo.shown, errno);
  if (opts.sync) sync_dir_at(undo.dir);
  in_place_step("done");
  return {};
}

}  // namespace

Status rewrite_in_place(const std::string& path, std::string_view data, const std::string& undo_dir,
                        const InPlaceOptions& opts) {
  RUVAK_ASSIGN(std::string target, follow_links(path));
  // Readers that hold the rewrites shared wait until the file is whole.
  RUVAK_ASSIGN(RewriteHold hold, hold_rewrites(undo_dir, true));
  // The file's directory and the undo directory are held from here on: the
  // file, its copy and the copy's removal are all reached through them.
  RUVAK_ASSIGN(HeldPlaces h, hold_places(target, undo_dir, true));
  HeldFd fd(::openat(h.dir.fd, h.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return Error::from_errno("open " + path, errno);
  return rewrite_at(h.dir.fd, h.name, fd.fd, h.undo_dir.fd, undo_dir, path, target, data, opts);
}

Status rewrite_in_place_at(int dir, const std::string& name, int fd, const std::string& path, std::string_view data,
                           const InPlaceOptions& opts) {
  return rewrite_at(dir, name, fd, -1, "", path, path, data, opts);
}

Result<bool> recover_in_place_at(int dir, const std::string& name, int fd, const std::string& path) {
  return recover_at(dir, name, fd, -1, "", path);
}

bool undo_waiting_at(int dir, const std::string& name) { return exists_at(At{dir, beside_undo_name(name), ""}); }

}  // namespace ruvak::fs
