#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/path.hpp"

namespace ruvak::fs {

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = o.fd_;
    dir_fd_ = o.dir_fd_;
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    o.fd_ = o.dir_fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<std::string> LockedFile::read_all(std::string_view what) const {
  std::string out;
  RUVAK_TRY(read_into(out, what));
  return out;
}

Status LockedFile::read_into(std::string& out, std::string_view what) const {
  out.clear();
  RUVAK_TRY(check_config_fd(fd_, path_, kMaxStateBytes));
  char buf[16384];
  for (off_t off = 0;;) {
    if (static_cast<size_t>(off) > kMaxStateBytes)
      return Error(fmt::format("read {}: too large", what), ErrorKind::Invalid);
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(fmt::format("read {}", what), errno);
    }
    if (n == 0) return ok_status();
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

Status LockedFile::rewrite(std::string_view data) const { return rewrite(data, InPlaceOptions{}); }

namespace {

// A descriptor that writes at any offset on the file held as `fd` in the
// held directory `dir`: `fd` itself when it does, else (read-only or
// appending) the file opened again within `dir`, which must be the same
// file. `own` keeps a descriptor opened here.
Result<int> writable(int dir, const std::string& name, int fd, const std::string& path, int& own) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_ACCMODE) == O_RDWR && !(fl & O_APPEND)) return fd;
  own = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (own < 0) return Error::from_errno("open " + path, errno);
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::fstat(own, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return Error(path + ": replaced while it was held");
  return own;
}

struct CloseIfOpen {
  int fd = -1;
  ~CloseIfOpen() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status LockedFile::rewrite(std::string_view data, const InPlaceOptions& opts) const {
  // The caller holds the lock of the file, under which every opener puts
  // back what a killed rewrite left; the copy goes beside the file, in the
  // directory held since the open.
  if (fd_ < 0 || dir_fd_ < 0) return Error("write " + path_ + ": file is not open");
  CloseIfOpen own;
  RUVAK_ASSIGN(int wfd, writable(dir_fd_, name_, fd_, path_, own.fd));
  return rewrite_in_place_at(dir_fd_, name_, wfd, path_, data, opts);
}

Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode, Interrupted interrupted,
                               const std::string& beneath) {
  const bool confined = !beneath.empty();
  for (;;) {
    std::string target = path;
    if (!confined && !(flags & O_NOFOLLOW)) {
      RUVAK_ASSIGN(target, follow_links(path));
    }
    LockedFile f;
    f.path_ = path;
    f.name_ = path::base(path::clean(target));
    RUVAK_ASSIGN(f.dir_fd_, hold_dir_beneath(beneath, path::dir(path::clean(target))));
    const int fd = ::openat(f.dir_fd_, f.name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
      const int e = errno;
      if (e == ELOOP) return Error(path + ": a symbolic link: not followed", ErrorKind::Permission);
      return Error::from_errno("open " + path, e);
    }
    if (flags & O_CREAT) note_change();
    f.fd_ = fd;
    // Opened without waiting (a FIFO in the file's place would block the
    // open) and then checked to be a regular file.
    RUVAK_TRY(check_config_fd(fd, path, static_cast<size_t>(-1)));
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::from_errno("lock " + path, errno);
    }
    // The name may stand for another file by now (replaced while we waited).
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return Error::from_errno("stat " + path, errno);
    if (::fstatat(f.dir_fd_, f.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        if (interrupted == Interrupted::PutBack && undo_waiting_at(f.dir_fd_, f.name_)) {
          CloseIfOpen own;
          auto wfd = writable(f.dir_fd_, f.name_, fd, path, own.fd);
          if (!wfd.ok()) return Error::wrap("put back the interrupted rewrite of " + path, wfd.error());
          if (auto r = recover_in_place_at(f.dir_fd_, f.name_, *wfd, path); !r.ok()) {
            return Error::wrap("put back the interrupted rewrite of " + path, r.error());
          }
        }
        return f;
      }
    } else if (errno == ENOENT && !(flags & O_CREAT)) {
      return Error::from_errno("open " + path, ENOENT);
    }
  }
}

}  // namespace ruvak::fs
