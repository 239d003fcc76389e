// The merged view of a squad's permission files, re-read while the program
// runs.
//
// A Reloader merges a base file, overlay files (merged after the base, in
// order) and fixed overlay configurations; it polls the files every 3 seconds
// and rebuilds the view when one changed. A file that no longer loads keeps
// its last good rules in force until it is fixed (the error is logged with
// the file's path). A file that fails with no good rules to keep (a broken
// file at start-up) may have held deny rules that are now missing, so while
// one does, no allow rule and no mode that allows more (acceptEdits,
// bypassPermissions) applies from any file: every call that the deny and ask
// rules leave is asked. A legacy-layout file is upgraded in place once, with
// a ".bak" backup; a file of the project-local layer only once its project
// is trusted (until then it is read as it stands). Files of the
// project-local layer are limited by their LayerTrust and never switch the
// mode to bypassPermissions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filewatch.hpp"
#include "base/ticker.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/permissions/trust.hpp"

namespace ruvak::permissions {

// Where the gate reads its rules: the current configuration, never null.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::shared_ptr<const Config> snapshot() const = 0;
};

class Reloader final : public Source {
 public:
  // Loads everything once (a forced reload whose error is dropped). `trust`
  // tells and limits the files of the project-local layer; without one, the
  // working directory's ".agents" and "agents" are that layer and no project
  // is trusted. Fixed overlays never switch the mode to bypassPermissions.
  // `broken_static_paths` names the files of fixed overlays that could not
  // be loaded: their rules are missing for the reloader's life, so no allow
  // rule applies while it lives.
  Reloader(std::string base_path, std::vector<std::string> overlay_paths, std::vector<Config> static_overlays,
           std::shared_ptr<LayerTrust> trust = {}, std::vector<std::string> broken_static_paths = {});
  ~Reloader() override;
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // A positive duration replaces the polling interval (a running poller keeps
  // its own).
  void set_interval(std::chrono::steady_clock::duration d);
  // Adds a callback run after every reload; add them before start.
  void on_change(std::function<void()> fn);

  std::shared_ptr<const Config> snapshot() const override;

  // A forced reload: "reload (partial): <first error>" when a file failed.
  Status refresh();

  // Starts looking at the files every interval (on the process's shared
  // ticker thread) until `ctx` ends or the reloader stops. A second start
  // does nothing.
  void start(const Context& ctx);
  // Stops the looking; when it returns no look is under way (also done by
  // the destructor).
  void stop();

 private:
  Status reload(bool forced);
  void upgrade_if_legacy(const std::string& path);
  // The file's configuration, or its last good one after a failure; none
  // when it failed and never loaded (the path is then added to `broken`). A
  // failure is recorded in `first_err`.
  std::optional<Config> load_layer(const std::string& path, std::optional<Error>& first_err,
                                   std::vector<std::string>& broken);

  const std::string base_path_;
  const std::vector<std::string> overlay_paths_;
  std::vector<Config> static_overlays_;
  const std::vector<std::string> broken_static_paths_;
  std::shared_ptr<LayerTrust> trust_;
  std::chrono::steady_clock::duration interval_{std::chrono::seconds(3)};

  mutable std::mutex rules_mu_;
  std::shared_ptr<const Config> rules_;

  fs::FileWatch watch_;  // the base and overlay files

  std::mutex upgraded_mu_;
  std::map<std::string, bool> upgraded_;

  std::mutex good_mu_;  // last_good_
  std::map<std::string, Config> last_good_;

  std::vector<std::function<void()>> on_change_;

  std::mutex run_mu_;
  ticker::Handle ticking_;  // the periodic look at the files, once started
};

// The permission file that approvals are written to: "permissions.json" in the
// project-local write directory when the configuration search finds that file
// in the local layer, else in the program home.
std::string approval_file_path(const paths::Env& env = {});

}  // namespace ruvak::permissions
