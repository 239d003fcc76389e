#include "internal/fsutil/symlink_fs.hpp"

#include <sys/stat.h>

#include "base/path.hpp"

namespace ruvak::fsutil {

namespace {

class SymlinkDirEntry final : public fs::DirEntry {
 public:
  explicit SymlinkDirEntry(fs::DirEntryPtr link) : link_(std::move(link)) {}
  const std::string& name() const override { return link_->name(); }
  bool is_dir() const override { return true; }
  mode_t type() const override { return S_IFDIR; }
  Result<fs::FileInfo> info() const override { return link_->info(); }

 private:
  fs::DirEntryPtr link_;
};

class SymlinkFS final : public fs::ReadOnlyFS {
 public:
  explicit SymlinkFS(std::string root) : root_(std::move(root)), plain_(fs::dir_view(root_)) {}

  Result<std::string> read_file(std::string_view name) const override { return plain_->read_file(name); }
  Result<fs::FileInfo> stat(std::string_view name) const override { return plain_->stat(name); }

  Result<std::vector<fs::DirEntryPtr>> read_dir(std::string_view name) const override {
    RUVAK_ASSIGN(auto entries, plain_->read_dir(name));
    std::string dir = name == "." ? root_ : root_ + "/" + std::string(name);
    for (auto& e : entries) {
      if (!S_ISLNK(e->type())) continue;
      struct stat st {};
      std::string target = dir + "/" + e->name();
      if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) e = std::make_shared<SymlinkDirEntry>(e);
    }
    return entries;
  }

 private:
  std::string root_;
  fs::FSPtr plain_;
};

}  // namespace

fs::FSPtr make_symlink_dir_fs(const std::string& dir) {
  auto abs = path::abs(dir);
  return std::make_shared<SymlinkFS>(abs.ok() ? *abs : dir);
}

}  // namespace ruvak::fsutil
