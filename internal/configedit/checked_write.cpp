// Configuration writes judged by the loader the next start uses.
#include "base/log.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/configedit/detail.hpp"

namespace ruvak::configedit {

// The check runs at once and its failure text is kept as the baseline, so a guard has to be built
// before the files change.
StartGuard::StartGuard(StartCheck check) : check_(std::move(check)) {
  if (!check_) return;
  if (Status st = check_(); !st.ok()) refused_before_ = st.error().message();
}

// Faults are compared by message alone. If the check said "fault in a.json" before and says the
// same now, the write stands; a different text is a refusal.
std::optional<Error> StartGuard::refusal() const {
  if (!check_) return std::nullopt;
  Status st = check_();
  if (st.ok()) return std::nullopt;
  if (refused_before_ && *refused_before_ == st.error().message()) return std::nullopt;
  return st.error();
}

// Must run before the first write, with each file to be changed listed. One failed snapshot ends
// it before the check has run.
Result<CheckedWrite> CheckedWrite::begin(StartCheck check, std::vector<std::string> paths) {
  CheckedWrite w;
  for (auto& p : paths) {
    auto snap = detail::take_snapshot(p);
    if (!snap.ok()) return Error::wrap("read " + p, snap.error());
    w.saved_.push_back(std::move(*snap));
  }
  w.history_ = mark_history();
  // The verdict last: it is the one on the files just remembered.
  w.guard_ = StartGuard(std::move(check));
  return w;
}

std::optional<Error> CheckedWrite::finish() {
  auto refused = guard_.refusal();
  if (refused) undo();
  return refused;
}

void CheckedWrite::undo() {
  // Newest first, so that a directory is emptied before it is removed.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // A failure is logged and the loop goes on, so one file does not keep the others from being
    // restored.
    if (Status st = put_back_unrecorded(*it); !st.ok())
      log::printf("configuration: put back {}: {}", it->path, st.error().message());
  }
  std::vector<std::string> paths;
  for (const auto& s : saved_) paths.push_back(s.path);
  drop_history_since(history_, paths);
}

HistoryMark mark_history() {
  HistoryMark m;
  m.newest = detail::history_mark(&m.on);
  return m;
}

void drop_history_since(const HistoryMark& mark, const std::vector<std::string>& paths) {
  // If history was off at the mark, there is no position to cut back to.
  if (mark.on) detail::drop_history_after(mark.newest, paths);
}

Status put_back_unrecorded(const FileSnapshot& snap) { return detail::restore_unrecorded(snap); }

std::string CheckedWrite::refusal_text(const Error& refusal) {
  return "the configuration would not load at the next start: " + refusal.message();
}

}  // namespace ruvak::configedit
