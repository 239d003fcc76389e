#include "internal/hooks/reloader.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace ruvak::hooks {

Reloader::Reloader(std::string base_path, std::vector<std::string> overlay_paths, LayerGate gate)
    : base_path_(std::move(base_path)),
      overlay_paths_(std::move(overlay_paths)),
      cfg_(empty_config()),
      watch_([this] {
        std::vector<std::string> all{base_path_};
        all.insert(all.end(), overlay_paths_.begin(), overlay_paths_.end());
        return all;
      }()),
      gate_(std::move(gate)) {
  (void)refresh();
}

Reloader::~Reloader() { stop(); }

ConfigPtr Reloader::snapshot() const {
  std::lock_guard<std::mutex> lock(cfg_mu_);
  return cfg_ ? cfg_ : empty_config();
}

Status Reloader::refresh() { return reload(true); }
Status Reloader::poll() { return reload(false); }

void Reloader::set_interval(std::chrono::steady_clock::duration d) {
  if (d > std::chrono::steady_clock::duration::zero()) interval_ = d;
}

bool Reloader::admitted(const std::string& path) const { return !gate_ || gate_(path); }

void Reloader::on_change(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  listeners_.push_back(std::move(fn));
}

Status Reloader::reload(bool forced) {
  if (!forced && !detect_change()) return ok_status();
  Status kept = ok_status();
  // A refused layer counts for nothing: neither its hooks nor its removals
  // of the hooks below it.
  auto gated = [&](const std::string& p, ConfigPtr cfg) -> ConfigPtr {
    if ((cfg->events().empty() && cfg->removed().empty()) || admitted(p)) return cfg;
    bool first;
    {
      std::lock_guard<std::mutex> lock(warned_mu_);
      first = warned_.insert(p).second;
    }
    if (first) log::printf("[hooks] {}: the layer is not trusted, so its hooks and removals do not apply", p);
    return empty_config();
  };
  std::vector<Damaged> damaged;
  ConfigPtr base = empty_config();
  if (auto b = load_layer(base_path_, damaged); b.ok()) {
    base = gated(base_path_, *b);
  } else {
    kept = b.error();
    if (auto good = last_good(base_path_)) base = gated(base_path_, good);
  }
  std::vector<ConfigPtr> overlays;
  for (const auto& p : overlay_paths_) {
    auto o = load_layer(p, damaged);
    if (o.ok()) {
      overlays.push_back(gated(p, *o));
      continue;
    }
    if (kept.ok()) kept = o.error();
    if (auto good = last_good(p)) overlays.push_back(gated(p, good));
  }
  // A file that moved while it was read is read again at the next look.
  watch_.settle();
  ConfigPtr merged = merge(base, overlays);
  {
    std::lock_guard<std::mutex> lock(cfg_mu_);
    cfg_ = std::move(merged);
    damaged_ = std::move(damaged);
  }
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    listeners = listeners_;
  }
  for (auto& fn : listeners) fn();
  return kept;
}

// A layer that cannot be read or decoded (a file cut short while an editor
// writes it, garbage, a list) may have held the hooks that guard tool calls:
// it is named once on standard error until it loads again, and the
// reloader reports it as damaged, so that tool calls are asked meanwhile.
Result<ConfigPtr> Reloader::load_layer(const std::string& path, std::vector<Damaged>& damaged) {
  auto cfg = load(path);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(good_mu_);
    if (cfg.ok()) {
      last_good_[path] = *cfg;
      told_damaged_.erase(path);
      return cfg;
    }
    first = told_damaged_.insert(path).second;
  }
  damaged.push_back(Damaged{path, cfg.error().message()});
  log::printf("[hooks] cannot load {}: {}", path, cfg.error().message());
  if (first) {
    std::fprintf(stderr,
                 "hooks: cannot load %s: %s\n  Every tool call is asked until it loads (the hooks it held before stay "
                 "in force).\n",
                 str::visible(path).c_str(), str::visible(cfg.error().message()).c_str());
  }
  return cfg;
}

ConfigPtr Reloader::last_good(const std::string& path) const {
  std::lock_guard<std::mutex> lock(good_mu_);
  auto it = last_good_.find(path);
  return it == last_good_.end() ? nullptr : it->second;
}

std::vector<Reloader::Damaged> Reloader::damaged() const {
  std::lock_guard<std::mutex> lock(cfg_mu_);
  return damaged_;
}

bool Reloader::detect_change() {
  bool changed = watch_.changed();
  std::lock_guard<std::mutex> lock(admitted_mu_);
  for (const auto& p : watch_.paths()) {
    const bool in = admitted(p);
    auto a = admitted_.find(p);
    if (a == admitted_.end() || a->second != in) {
      admitted_[p] = in;
      changed = true;
    }
  }
  return changed;
}

void Reloader::start(const Context& ctx) {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (ticking_) return;
  ticking_ = ticker::every(ctx, interval_, [this] { (void)reload(false); });
}

void Reloader::stop() {
  std::lock_guard<std::mutex> lock(run_mu_);
  ticking_.reset();
}

}  // namespace ruvak::hooks
