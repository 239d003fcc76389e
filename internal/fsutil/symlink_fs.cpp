#include "internal/fsutil/symlink_fs.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/path.hpp"
#include "base/strings.hpp"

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
    std::optional<std::vector<std::string>> on_the_way;
    for (auto& e : entries) {
      if (!S_ISLNK(e->type())) continue;
      struct stat st {};
      std::string target = dir + "/" + e->name();
      if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!on_the_way) on_the_way = real_dirs_on_the_way(name);
      if (walked_anyway(real(target), *on_the_way)) continue;
      e = std::make_shared<SymlinkDirEntry>(e);
    }
    return entries;
  }

 private:
  static std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  }

  // The real directories a walk passes through to reach `name`: the root
  // and each of its prefixes.
  std::vector<std::string> real_dirs_on_the_way(std::string_view name) const {
    std::vector<std::string> out{real(root_)};
    if (name == ".") return out;
    std::string sub = root_;
    for (const auto& part : str::split(name, "/")) {
      sub += "/" + part;
      out.push_back(real(sub));
    }
    return out;
  }

  // A link whose target is a directory on the way to it closes a loop, and
  // one whose target lies inside the root is reached as itself: a walk
  // that descended into either would see one real directory again.
  bool walked_anyway(const std::string& target, const std::vector<std::string>& on_the_way) const {
    if (target.empty()) return true;
    for (const auto& d : on_the_way) {
      if (d == target) return true;
    }
    const std::string& root = on_the_way.front();
    return !root.empty() && (root == "/" || target.compare(0, root.size() + 1, root + "/") == 0);
  }

  std::string root_;
  fs::FSPtr plain_;
};

}  // namespace

fs::FSPtr make_symlink_dir_fs(const std::string& dir) {
  auto abs = path::abs(dir);
  return std::make_shared<SymlinkFS>(abs.ok() ? *abs : dir);
}

}  // namespace ruvak::fsutil
