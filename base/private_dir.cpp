/*
 * Creates or tightens directories and open files so that group and others have no access. Both
 * functions change only what the effective user owns, leave modes that are already private alone,
 * and report success for another owner's entry without altering it.
 */
#include "base/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::fs {

Status make_private_dir(const std::string& dir) {
  const std::string parent = path::dir(dir);
  // The parents come first with ordinary access; only the last directory is private.
  if (parent != dir && parent != "." && parent != "/") RUVAK_TRY(mkdir_all(parent, 0755));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    note_change();
  } else if (errno != EEXIST) {
    return Error::from_errno("mkdir " + dir, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno("stat " + dir, errno);
  // mkdir also reports EEXIST for a file of that name, which ends here.
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory", ErrorKind::Exists);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return ok_status();
  // The mask keeps the owner's bits as they are and never adds any: 0750 becomes 0700, 0500 stays
  // 0500.
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return Error::from_errno("chmod " + dir, errno);
  return ok_status();
}

Status make_private_file(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno("stat " + path, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return ok_status();
  if (::fchmod(fd, st.st_mode & 0700) != 0) return Error::from_errno("chmod " + path, errno);
  return ok_status();
}

}  // namespace ruvak::fs
