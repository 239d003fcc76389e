// Polling and merging of permission files.
#include "internal/permissions/reloader.hpp"

#include <cstdio>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/persist.hpp"

namespace ruvak::permissions {

std::string approval_file_path(const paths::Env& env) {
  constexpr const char* kFile = "permissions.json";
  std::string found = paths::find_config(kFile, env);
  std::string layer = paths::layer(found, env) == paths::kLayerLocal ? paths::kLayerLocal : paths::kLayerUser;
  return path::join({paths::write_dir_for_layer(layer, env), kFile});
}

namespace {

// Every squad's gate has a reloader of its own, all reading the same files:
// the user is told once per process that a file is broken, and again only
// after it loaded in between. True when the warning is due.
bool warned_broken(const std::string& path, bool broken) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> l(mu);
  if (!broken) {
    warned.erase(path);
    return false;
  }
  return warned.insert(path).second;
}

// What is left of a view when a file that may hold deny rules is missing
// from it: deny and ask rules, and the modes that allow nothing more.
void withhold_grants(Config& cfg) {
  PermSet& ps = cfg.permissions;
  ps.allow.clear();
  ps.additional_directories.clear();
  if (ps.default_mode == Mode::AcceptEdits || ps.default_mode == Mode::BypassPermissions)
    ps.default_mode = Mode::Default;
}

// The files a reloader looks at: the base, then the overlays.
std::vector<std::string> with_base(const std::string& base, const std::vector<std::string>& overlays) {
  std::vector<std::string> all{base};
  all.insert(all.end(), overlays.begin(), overlays.end());
  return all;
}

}  // namespace

Reloader::Reloader(std::string base_path, std::vector<std::string> overlay_paths, std::vector<Config> static_overlays,
                   std::shared_ptr<LayerTrust> trust, std::vector<std::string> broken_static_paths)
    : base_path_(std::move(base_path)),
      overlay_paths_(std::move(overlay_paths)),
      static_overlays_(std::move(static_overlays)),
      broken_static_paths_(std::move(broken_static_paths)),
      trust_(trust ? std::move(trust)
                   : std::make_shared<LayerTrust>(
                         [](const std::string& p) { return paths::layer(p) == paths::kLayerLocal; }, "", "",
                         LayerTrust::Ask{})),
      rules_(std::make_shared<const Config>()),
      watch_(with_base(base_path_, overlay_paths_)) {
  for (size_t i = 0; i < static_overlays_.size(); i++)
    drop_bypass_mode(static_overlays_[i], "skill permission overlay " + std::to_string(i + 1));
  for (const auto& p : broken_static_paths_) {
    if (!warned_broken(p, true)) continue;
    std::fprintf(stderr,
                 "permissions: cannot load %s\n  No allow rule applies until the program is started again with the "
                 "file mended: every call that no deny rule refuses is asked.\n",
                 str::visible(p).c_str());
  }
  (void)reload(true);
}

Reloader::~Reloader() { stop(); }

void Reloader::set_interval(std::chrono::steady_clock::duration d) {
  if (d > std::chrono::steady_clock::duration::zero()) interval_ = d;
}

void Reloader::on_change(std::function<void()> fn) { on_change_.push_back(std::move(fn)); }

std::shared_ptr<const Config> Reloader::snapshot() const {
  std::lock_guard<std::mutex> l(rules_mu_);
  return rules_;
}

Status Reloader::refresh() { return reload(true); }

void Reloader::start(const Context& ctx) {
  std::lock_guard<std::mutex> l(run_mu_);
  if (ticking_) return;
  ticking_ = ticker::every(ctx, interval_, [this] { (void)reload(false); });
}

void Reloader::stop() {
  std::lock_guard<std::mutex> l(run_mu_);
  ticking_.reset();
}

void Reloader::upgrade_if_legacy(const std::string& path) {
  if (path.empty()) return;
  {
    std::lock_guard<std::mutex> l(upgraded_mu_);
    if (upgraded_.count(path)) return;
  }
  auto mark = [&] {
    std::lock_guard<std::mutex> l(upgraded_mu_);
    upgraded_[path] = true;
  };
  // The file is replaced whole (renamed into place), so a read without the
  // lock sees one version of it: a file that is missing, unreadable or not in
  // the old format needs neither the lock nor an upgrade.
  if (auto peek = fs::read_config_file(path); !peek.ok() || !is_legacy_format(*peek)) {
    mark();
    return;
  }
  // A repository's own file is not rewritten before the user trusts the
  // project: it is read as it stands (its deny and ask rules apply) and
  // upgraded at the first reload after the yes.
  if (trust_->project_local(path) && !trust_->trusted()) return;
  bool retry = false;
  with_file_lock(path, [&] {
    auto data = fs::read_config_file(path);
    if (!data.ok() || !is_legacy_format(*data)) return;
    auto legacy = parse_legacy(*data);
    if (!legacy.ok()) {
      retry = true;
      return;
    }
    Config cfg = convert_legacy(&*legacy);
    // A project's file that leads out of the project is left as it is.
    if (!paths::check_write_target(path).ok()) return;
    // Without a backup of the original the file stays as it is (it is still
    // read); an earlier backup is never replaced.
    auto backup = write_backup(path, *data);
    if (!backup.ok()) return;
    if (write_config_atomic(path, cfg).ok()) {
      std::fprintf(stderr, "permissions: upgraded %s to the new nomenclature (backup at %s)\n", path.c_str(),
                   backup->c_str());
    }
  });
  if (!retry) mark();
}

std::optional<Config> Reloader::load_layer(const std::string& path, std::optional<Error>& first_err,
                                           std::vector<std::string>& broken) {
  if (path.empty()) return Config{};
  auto loaded = load(path);
  if (loaded.ok()) {
    Config cfg = std::move(*loaded);
    if (trust_->project_local(path)) {
      drop_bypass_mode(cfg, path);
      trust_->limit(cfg, path);
    }
    std::lock_guard<std::mutex> l(good_mu_);
    last_good_[path] = cfg;
    warned_broken(path, false);
    return cfg;
  }
  if (!first_err) first_err = loaded.error();
  std::lock_guard<std::mutex> l(good_mu_);
  auto it = last_good_.find(path);
  if (it != last_good_.end()) {
    log::printf("permissions: reload {}: {} (keeping the last good rules of this file)", path,
                loaded.error().message());
    return it->second;
  }
  log::printf("permissions: reload {}: {} (the file's rules are not in force)", path, loaded.error().message());
  broken.push_back(path);
  if (warned_broken(path, true)) {
    std::fprintf(stderr,
                 "permissions: cannot load %s: %s\n  No allow rule applies until it loads: every call that no deny "
                 "rule refuses is asked.\n",
                 str::visible(path).c_str(), str::visible(loaded.error().message()).c_str());
  }
  return std::nullopt;
}

Status Reloader::reload(bool forced) {
  if (!forced && !watch_.changed()) return {};
  std::optional<Error> first_err;
  std::vector<std::string> broken;
  // Each file is loaded before it is upgraded: loading a project's file
  // settles whether the project is trusted (its question comes then).
  Config base = load_layer(base_path_, first_err, broken).value_or(Config{});
  upgrade_if_legacy(base_path_);
  std::vector<Config> layers;
  layers.reserve(overlay_paths_.size());
  for (const auto& p : overlay_paths_) {
    if (auto c = load_layer(p, first_err, broken)) layers.push_back(std::move(*c));
    upgrade_if_legacy(p);
  }
  // A file that moved while it was read is read again at the next look.
  watch_.settle();
  std::vector<const Config*> overlays;
  for (const auto& c : layers) overlays.push_back(&c);
  for (const auto& c : static_overlays_) overlays.push_back(&c);
  Config view = merge(base, overlays);
  if (!broken.empty() || !broken_static_paths_.empty()) withhold_grants(view);
  auto merged = std::make_shared<const Config>(std::move(view));
  {
    std::lock_guard<std::mutex> l(rules_mu_);
    rules_ = std::move(merged);
  }
  for (const auto& fn : on_change_) fn();
  if (first_err) return Error::wrap("reload (partial)", *first_err);
  return {};
}

}  // namespace ruvak::permissions
