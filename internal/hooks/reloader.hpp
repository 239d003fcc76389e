// The process's hook configuration: the hooks.json layers merged, read again
// whenever a file's modification time changes (polled every 3 seconds).
// Callers take an immutable snapshot and keep it for their whole event, so a
// reload never changes the commands of an event that is already running.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filewatch.hpp"
#include "base/ticker.hpp"
#include "internal/hooks/config.hpp"

namespace ruvak::hooks {

inline constexpr std::chrono::seconds kPollInterval{3};

class Reloader {
 public:
  // Decides, at every poll, whether a layer's commands may run and its
  // "hooks_removed" apply; a layer it refuses counts for nothing. A change
  // of its answer counts as a change of the file.
  using LayerGate = std::function<bool(const std::string& path)>;

  // Loads the layers once (a forced reload whose error is dropped), through
  // `gate` when one is given; no modification time is recorded, so the first
  // poll loads them again.
  Reloader(std::string base_path, std::vector<std::string> overlay_paths, LayerGate gate = {});
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // The current merged configuration; never null. A layer that failed to
  // load keeps the hooks of its last good load in it.
  ConfigPtr snapshot() const;

  // The layers that failed to load at the last reload (a read error other
  // than absence, or a document that does not decode), with the error.
  struct Damaged {
    std::string path;
    std::string error;
  };
  std::vector<Damaged> damaged() const;

  // A forced reload. A layer that cannot be read or parsed contributes
  // nothing; the first such error is returned.
  Status refresh();
  // Reloads only when a file was created, removed or given a new
  // modification time since the last poll.
  Status poll();

  // A positive duration replaces the polling interval (before start).
  void set_interval(std::chrono::steady_clock::duration d);
  std::chrono::steady_clock::duration interval() const { return interval_; }
  // Adds a callback run after every reload, in the order added.
  void on_change(std::function<void()> fn);

  // Starts looking at the files every interval (on the process's shared
  // ticker thread) until `ctx` ends or stop(). A second start does nothing.
  void start(const Context& ctx);
  // Stops the looking; when it returns no look is under way (also done by
  // the destructor).
  void stop();

  const std::string& base_path() const { return base_path_; }
  const std::vector<std::string>& overlay_paths() const { return overlay_paths_; }

 private:
  Status reload(bool forced);
  Result<ConfigPtr> load_layer(const std::string& path, std::vector<Damaged>& damaged);
  ConfigPtr last_good(const std::string& path) const;
  bool detect_change();
  bool admitted(const std::string& path) const;

  const std::string base_path_;
  const std::vector<std::string> overlay_paths_;
  std::chrono::steady_clock::duration interval_{kPollInterval};

  mutable std::mutex cfg_mu_;
  ConfigPtr cfg_;
  std::vector<Damaged> damaged_;  // of the reload that stored cfg_

  mutable std::mutex good_mu_;
  std::map<std::string, ConfigPtr> last_good_;  // per layer file
  std::set<std::string> told_damaged_;          // named since they last loaded

  fs::FileWatch watch_;  // the base and overlay files

  std::mutex admitted_mu_;
  std::map<std::string, bool> admitted_;  // the gate's last answers

  const LayerGate gate_;  // fixed at construction

  std::mutex warned_mu_;
  std::set<std::string> warned_;  // refused layers told about

  std::mutex listeners_mu_;
  std::vector<std::function<void()>> listeners_;

  std::mutex run_mu_;
  ticker::Handle ticking_;  // the periodic look at the files, once started
};

}  // namespace ruvak::hooks
