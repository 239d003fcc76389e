// What one install wrote, so that a refused or failed install (with every
// dependency its cascade brought) can be taken back as a whole.
//
// Every install step records, before it writes, the file it is about to
// create or change (with the bytes and mode it had) and the directory it is
// about to make. Undoing walks the record newest first: changed files get
// their old bytes back, new files and new directories go. Whatever existed
// before the install is left as it was, and so is the configuration change
// history: the undo is not recorded, and the entries the undone writes
// recorded are dropped from it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/configedit/configedit.hpp"

namespace ruvak::registries {

class InstallJournal {
 public:
  // Before the install writes the file `path` (only the first record of a
  // path counts). An error (the old content cannot be read) means the write
  // must not happen.
  Status will_write(const std::string& path);
  // Before the install makes the directory `dir` and its missing parents:
  // the outermost missing one is removed on undo.
  Status will_make_dir(const std::string& dir);
  // How many records there are; undo(mark) takes back only later ones.
  size_t mark() const { return entries_.size(); }
  // Takes back what was recorded after the first `keep` records, newest
  // first; returns what could not be put back (also logged).
  std::vector<std::string> undo(size_t keep = 0);

 private:
  struct Entry {
    bool dir = false;
    std::string path;
    std::optional<std::string> bytes;  // a file's old content; none: it was absent
    mode_t mode = 0644;
    configedit::HistoryMark history;  // where the history stood before this record
  };
  bool recorded(const std::string& path) const;
  std::vector<Entry> entries_;
};

// The context of an install whose steps record into `journal`.
Context with_install_journal(const Context& ctx, std::shared_ptr<InstallJournal> journal);
// The journal of the install `ctx` belongs to, or null (nothing is recorded).
InstallJournal* install_journal(const Context& ctx);
// will_write / will_make_dir on the journal of `ctx`, when there is one.
Status journal_will_write(const Context& ctx, const std::string& path);
Status journal_will_make_dir(const Context& ctx, const std::string& dir);

// Takes the whole install back when it goes out of scope unless kept.
class InstallRollback {
 public:
  explicit InstallRollback(std::shared_ptr<InstallJournal> j) : journal_(std::move(j)) {}
  InstallRollback(const InstallRollback&) = delete;
  InstallRollback& operator=(const InstallRollback&) = delete;
  ~InstallRollback() {
    if (!kept_ && journal_) journal_->undo();
  }
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<InstallJournal> journal_;
  bool kept_ = false;
};

}  // namespace ruvak::registries
