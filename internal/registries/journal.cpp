#include "internal/registries/journal.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::registries {

namespace {

const ContextKey<std::shared_ptr<InstallJournal>> kInstallJournalKey{"install journal"};

}  // namespace

bool InstallJournal::recorded(const std::string& path) const {
  for (const auto& e : entries_)
    if (e.path == path) return true;
  return false;
}

Status InstallJournal::will_write(const std::string& target) {
  const std::string p = path::clean(target);
  if (recorded(p)) return ok_status();
  Entry e;
  e.path = p;
  e.history = configedit::mark_history();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", p));
    auto bytes = fs::read_config_file(p);
    if (!bytes.ok()) return Error::wrap("keep the content of " + p + " before the install writes it", bytes.error());
    e.bytes = std::move(*bytes);
    e.mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Error::from_errno("stat " + p, errno);
  }
  entries_.push_back(std::move(e));
  return ok_status();
}

Status InstallJournal::will_make_dir(const std::string& dir) {
  std::string p = path::clean(dir);
  std::string outermost;
  // A link counts as there, dangling or not: it is not the install's to
  // remove.
  struct stat st {};
  while (::lstat(p.c_str(), &st) != 0) {
    outermost = p;
    const std::string up = path::dir(p);
    if (up == p) break;
    p = up;
  }
  if (outermost.empty() || recorded(outermost)) return ok_status();
  Entry e;
  e.dir = true;
  e.path = outermost;
  e.history = configedit::mark_history();
  entries_.push_back(std::move(e));
  return ok_status();
}

std::vector<std::string> InstallJournal::undo(size_t keep) {
  std::vector<std::string> failed;
  if (entries_.size() <= keep) return failed;
  // The history as it stood before the first write taken back.
  const configedit::HistoryMark mark = entries_[keep].history;
  std::vector<std::string> undone;
  while (entries_.size() > keep) {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    Status st;
    if (e.dir) {
      // The files written inside a directory the install made go with it,
      // and so do their history entries. A directory of the project goes
      // only below it: a link on the way is not followed, and one put in
      // the tree (or in the directory's place) since is removed as a link.
      auto to = paths::check_removal_target(e.path);
      std::vector<std::string> removed;
      st = to.ok() ? fs::remove_beneath(to->root, to->path, fs::Removal::Tree, &removed) : Status(to.error());
      // Named as the install recorded them, for the history.
      for (auto& r : removed) {
        if (to.ok() && r.starts_with(to->path)) r = e.path + r.substr(to->path.size());
        undone.push_back(std::move(r));
      }
    } else {
      st = configedit::put_back_unrecorded(configedit::FileSnapshot{e.path, e.bytes, true, e.mode});
    }
    undone.push_back(e.path);
    if (!st.ok()) {
      log::printf("registries: put back {}: {}", e.path, st.error().message());
      failed.push_back(e.path + ": " + st.error().message());
    }
  }
  configedit::drop_history_since(mark, undone);
  return failed;
}

Context with_install_journal(const Context& ctx, std::shared_ptr<InstallJournal> journal) {
  return ctx.with_value(kInstallJournalKey, std::move(journal));
}

InstallJournal* install_journal(const Context& ctx) {
  const auto* j = ctx.value(kInstallJournalKey);
  return j ? j->get() : nullptr;
}

Status journal_will_write(const Context& ctx, const std::string& path) {
  InstallJournal* j = install_journal(ctx);
  return j ? j->will_write(path) : ok_status();
}

Status journal_will_make_dir(const Context& ctx, const std::string& dir) {
  InstallJournal* j = install_journal(ctx);
  return j ? j->will_make_dir(dir) : ok_status();
}

}  // namespace ruvak::registries
