/*
 * Presents a directory on disk as a tree addressed by relative paths, and walks such trees depth
 * first. DirView turns names into disk paths through full_path, which applies valid_view_path
 * before joining the name to the root. A listing yields PlainEntry objects that hold their own
 * name, full path and type, so they outlive the view. walk_from uses only read_dir and the entries
 * it returns, so it works on any ReadOnlyFS.
 */
#include "base/fsview.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::fs {

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }

bool valid_view_path(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash yields one last, empty element: for "a/" the first
  // pass leaves start at 2, equal to the size, and the second finds "" and rejects the path.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

Result<FileInfo> info_of(const std::string& full, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(full.c_str(), &st) : ::lstat(full.c_str(), &st);
  if (r != 0) return Error::from_errno((follow ? "stat " : "lstat ") + full, errno);
  FileInfo fi;
  fi.name = path::base(full);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode;
  return fi;
}

class PlainEntry final : public DirEntry {
 public:
  PlainEntry(std::string name, std::string full, mode_t type)
      : name_(std::move(name)), full_(std::move(full)), type_(type) {}
  const std::string& name() const override { return name_; }
  bool is_dir() const override { return S_ISDIR(type_); }
  mode_t type() const override { return type_; }
  // Looked up when called, so it can fail, or differ from type(), if the entry changed after the
  // listing.
  Result<FileInfo> info() const override { return info_of(full_, false); }

 private:
  std::string name_, full_;
  mode_t type_;
};

mode_t type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

class DirView final : public ReadOnlyFS {
 public:
  explicit DirView(std::string root) : root_(std::move(root)) {}

  Result<std::string> read_file(std::string_view name) const override {
    RUVAK_ASSIGN(std::string full, full_path(name));
    return fs::read_config_file(full);
  }

  Result<std::vector<DirEntryPtr>> read_dir(std::string_view name) const override {
    RUVAK_ASSIGN(std::string full, full_path(name));
    DIR* d = ::opendir(full.c_str());
    if (!d) return Error::from_errno("open " + full, errno);
    std::vector<DirEntryPtr> out;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = full + "/" + n;
      mode_t type = type_from_dirent(e->d_type);
      // Some file systems report DT_UNKNOWN, which maps to 0, so lstat supplies the type. If that
      // fails too, the type stays 0 and a walk does not descend.
      if (type == 0) {
        struct stat st {};
        if (::lstat(child.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
      }
      out.push_back(std::make_shared<PlainEntry>(std::move(n), std::move(child), type));
    }
    ::closedir(d);
    // readdir promises no order; walk_from takes its order from this sort.
    std::sort(out.begin(), out.end(), [](const DirEntryPtr& a, const DirEntryPtr& b) { return a->name() < b->name(); });
    return out;
  }

  Result<FileInfo> stat(std::string_view name) const override {
    RUVAK_ASSIGN(std::string full, full_path(name));
    return info_of(full, true);
  }

 private:
  Result<std::string> full_path(std::string_view name) const {
    if (!valid_view_path(name)) return Error("open " + std::string(name) + ": invalid argument", ErrorKind::Invalid);
    if (name == ".") return root_;
    return root_ + "/" + std::string(name);
  }
  std::string root_;
};

Status walk_from(const ReadOnlyFS& view, const std::string& dir,
                 const std::function<Status(const std::string&, const DirEntry&)>& fn) {
  RUVAK_ASSIGN(auto entries, view.read_dir(dir));
  for (const auto& e : entries) {
    // The "." prefix is dropped because read_dir would reject "./sub" as an invalid path.
    std::string p = dir == "." ? e->name() : dir + "/" + e->name();
    RUVAK_TRY(fn(p, *e));
    // A directory's contents come before its next sibling, giving "a", "a/x", "a.b" although '.'
    // sorts before '/'. DirView lists links as non-directories, so a link cycle cannot make this
    // recurse forever.
    if (e->is_dir()) RUVAK_TRY(walk_from(view, p, fn));
  }
  return {};
}

}  // namespace

FSPtr dir_view(std::string root) { return std::make_shared<DirView>(std::move(root)); }

Status walk_view(const ReadOnlyFS& view, std::string_view root,
                 const std::function<Status(const std::string& path, const DirEntry& entry)>& fn) {
  return walk_from(view, std::string(root), fn);
}

}  // namespace ruvak::fs
