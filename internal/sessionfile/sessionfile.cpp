#include "internal/sessionfile/sessionfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::sessionfile {

std::string Files::resolve(const runtime::ToolContext* tc) const {
  if (!tc) return default_path_;
  return resolve(tc->user_id(), tc->session_id());
}

std::string Files::resolve(std::string_view user, std::string_view session) const {
  if (!path_for_ || (user.empty() && session.empty())) return default_path_;
  return path_for_(user, session);
}

std::mutex& Files::lock_for(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  auto& m = muxes_[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<LockedFile> LockedFile::open(const std::string& path, bool create, unsigned mode) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == ENOENT && !create) return LockedFile(-1, path);
    return Error::from_errno("open " + path, errno);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::from_errno("lock " + path, errno);
    ::close(fd);
    return e;
  }
  return LockedFile(fd, path);
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::string> LockedFile::read() const {
  if (fd_ < 0) return std::string();
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::from_errno("read " + path_, errno);
  return fs::read_all(fd_, path_);
}

Status LockedFile::rewrite(std::string_view data) const {
  if (fd_ < 0) return Error("write " + path_ + ": file is not open");
  if (::ftruncate(fd_, 0) != 0) return Error::from_errno("write " + path_, errno);
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::from_errno("write " + path_, errno);
  return fs::write_all(fd_, data, path_);
}

}  // namespace ruvak::sessionfile
