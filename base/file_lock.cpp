#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace ruvak::fs {

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::string> LockedFile::read_all(std::string_view what) const {
  std::string out;
  RUVAK_TRY(read_into(out, what));
  return out;
}

Status LockedFile::read_into(std::string& out, std::string_view what) const {
  out.clear();
  char buf[16384];
  for (off_t off = 0;;) {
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

Status LockedFile::rewrite(std::string_view data, const InPlaceOptions& opts) const {
  // The caller holds the lock of the file, under which every opener puts
  // back what a killed rewrite left; the copy goes beside the file.
  return rewrite_in_place(path_, data, "", opts);
}

Result<LockedFile> open_locked(const std::string& path, int flags, mode_t mode, Interrupted interrupted) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_errno("open " + path, errno);
    LockedFile f(fd, path);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::from_errno("lock " + path, errno);
    }
    // The path may name another file by now (replaced while we waited).
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return Error::from_errno("stat " + path, errno);
    if (::stat(path.c_str(), &named) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        if (interrupted == Interrupted::PutBack && undo_waiting(path, "")) {
          if (auto r = recover_in_place(path, ""); !r.ok()) {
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
