// Trust in project-local permission files and its store in the program home.
#include "internal/permissions/trust.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

// The store names files and projects by the path the system reaches.
std::string file_key(const std::string& p) { return real_path(path::abs(p).value_or(p)); }

// What a configuration grants beyond its ask and deny rules, for the
// question and the warning; "" when nothing.
std::string grants_text(const PermSet& ps, const std::vector<const Rule*>& allow) {
  std::vector<std::string> parts;
  if (ps.default_mode != Mode::Default) parts.push_back("defaultMode " + mode_name(ps.default_mode));
  if (!ps.additional_directories.empty())
    parts.push_back("additionalDirectories " + str::join(ps.additional_directories, ", "));
  if (!allow.empty()) {
    // Every rule: a yes admits exactly the text listed, so a rule left out of
    // it could later change unseen.
    std::vector<std::string> rules;
    for (const Rule* r : allow) rules.push_back(rule_to_json(*r));
    parts.push_back(fmt::format("allow {}", str::join(rules, ", ")));
  }
  return str::visible(str::join(parts, "; "));
}

// A shown path: the project's directory or one of its files.
std::string shown_path(const std::string& p) { return str::one_line(p, {.max = 400}); }

// Items of one file on one line, each bounded on its own (a question) or
// whole (what is told held back, for the log).
std::string shown_items(const std::vector<std::string>& items, size_t max = str::OneLine{}.max) {
  std::vector<std::string> shown;
  for (const auto& i : items) shown.push_back(str::one_line(i, {.max = max, .ascii = true}));
  return str::join(shown, "; ");
}

// An item too long to show, named by the text before its first ": " (what
// it is: 'MCP server "x"', 'hook Stop'), or by its start.
std::string long_item_key(std::string_view what) {
  if (size_t colon = what.find(": "); colon != std::string_view::npos && colon <= 200) what = what.substr(0, colon);
  return str::one_line(what, {.max = 80, .ascii = true});
}

// The limit an item too long to show is measured against, and its own
// figure there when escaping lengthened it: the length stated first is the
// item's text as it stands, line breaks and all, so that it is what the user
// counts in the file.
std::string long_item_limit(std::string_view what) {
  const size_t escaped = str::one_line(what, {.max = std::string::npos, .ascii = true}).size();
  if (escaped == what.size()) return fmt::format("a question shows an item of up to {} bytes", kTrustItemShownMax);
  return fmt::format("a question shows an item of up to {} bytes as escaped; this one is {} bytes escaped",
                     kTrustItemShownMax, escaped);
}

}  // namespace

bool trust_item_shown_whole(const std::string& what) {
  return str::one_line(what, {.max = std::string::npos, .ascii = true}).size() <= kTrustItemShownMax;
}

std::string trust_item_line(const std::string& file, const std::string& what) {
  // Every character outside ASCII escaped: a server, host or command named
  // with a look-alike letter cannot pass for the user's own.
  if (trust_item_shown_whole(what))
    return fmt::format("\n  {}: {}", shown_path(file), str::one_line(what, {.max = std::string::npos, .ascii = true}));
  // Too long to read in a question: named by what it is and its length,
  // and left out of what a yes admits.
  return fmt::format(
      "\n  {}: {}: {} bytes, too long to show here: held back whatever the answer (read it in the file; {})",
      shown_path(file), long_item_key(what), what.size(), long_item_limit(what));
}

std::string trust_items_count(size_t items, size_t files) {
  return fmt::format("\n  In all: {} {} in {} {}.", items, items == 1 ? "item" : "items", files,
                     files == 1 ? "file" : "files");
}

std::string trust_listing(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string shown, long_ones;
  std::set<std::string> files;
  size_t count = 0;
  for (const auto& [file, what] : items) {
    if (trust_item_shown_whole(what)) {
      shown += trust_item_line(file, what);
      files.insert(file);
      count++;
    } else {
      long_ones += trust_item_line(file, what);
    }
  }
  if (count == 0) return "";
  return shown + long_ones + trust_items_count(count, files.size());
}

LayerTrust::LayerTrust(std::function<bool(const std::string&)> project_local, std::string project,
                       std::string store_path, Ask ask)
    : project_local_(std::move(project_local)),
      project_(std::move(project)),
      store_path_(std::move(store_path)),
      ask_(std::move(ask)) {}

bool LayerTrust::project_local(const std::string& p) const { return project_local_ && project_local_(p); }

Result<LayerTrust::Store> LayerTrust::read_store() const {
  Store s;
  if (store_path_.empty()) return s;
  auto data = fs::read_config_file(store_path_);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return s;
    return data.error();
  }
  RUVAK_ASSIGN(nlohmann::json doc, ruvak::json::parse(*data));
  if (!doc.is_object()) return Error("not a JSON object", ErrorKind::Invalid);
  if (auto it = doc.find("trusted"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) s.trusted.insert(p.get<std::string>());
  }
  if (auto it = doc.find("admitted"); it != doc.end() && it->is_object()) {
    for (const auto& [project, keys] : it->items()) {
      if (!keys.is_array()) continue;
      for (const auto& k : keys)
        if (k.is_string()) s.admitted[project].insert(k.get<std::string>());
    }
  }
  if (auto it = doc.find("approved"); it != doc.end() && it->is_object()) {
    for (const auto& [file, keys] : it->items()) {
      if (!keys.is_array()) continue;
      for (const auto& k : keys)
        if (k.is_string()) s.approved[file].insert(k.get<std::string>());
    }
  }
  return s;
}

Status LayerTrust::write_store(const Store& s) const {
  nlohmann::json doc = nlohmann::json::object();
  doc["trusted"] = s.trusted;
  doc["approved"] = nlohmann::json::object();
  for (const auto& [file, keys] : s.approved) doc["approved"][file] = keys;
  bool any_admitted = false;
  for (const auto& [project, keys] : s.admitted) any_admitted = any_admitted || !keys.empty();
  if (any_admitted) {
    doc["admitted"] = nlohmann::json::object();
    for (const auto& [project, keys] : s.admitted)
      if (!keys.empty()) doc["admitted"][project] = keys;
  }
  fs::WriteOptions opts;
  opts.mode = 0600;
  opts.make_parents = true;
  return fs::write_file_atomic(store_path_, ruvak::json::dump(doc, 2) + "\n", opts);
}

bool LayerTrust::trusted() {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = answered_.find(project_); it != answered_.end() && it->second) return true;
  auto store = read_store();
  return store.ok() && store->trusted.count(project_) > 0;
}

std::string LayerTrust::pending_grants(const Config& cfg, const std::string& p) {
  if (!project_local(p)) return "";
  std::lock_guard<std::mutex> l(mu_);
  auto store = read_store();
  if (!store.ok()) store = Store{};
  const auto approved_it = store->approved.find(file_key(p));
  std::vector<const Rule*> granting;
  for (const auto& r : cfg.permissions.allow)
    if (approved_it == store->approved.end() || approved_it->second.count(rule_key(r)) == 0) granting.push_back(&r);
  return grants_text(cfg.permissions, granting);
}

void LayerTrust::limit(Config& cfg, const std::string& p) {
  if (!project_local(p)) return;
  const std::string grants = pending_grants(cfg, p);
  if (grants.empty()) return;
  PermSet& ps = cfg.permissions;
  std::lock_guard<std::mutex> l(mu_);
  auto store = read_store();
  if (!store.ok()) {
    log::printf("permissions: {}: {} (no project counts as trusted)", store_path_, store.error().message());
    store = Store{};
  }
  const std::string file = file_key(p);
  // A project trusted as a whole (the store's list, read afresh) admits
  // everything; otherwise what a yes listed, or the answer asked now.
  if (store->trusted.count(project_)) return;
  if (auto listed = listed_locked(p, {grants})) {
    if (*listed) return;
  } else {
    const std::optional<bool> yes = ask_once_locked(*store, p, {grants});
    if (yes && *yes) return;
  }
  if (warned_.insert(file).second && held_told_.insert(file + "\n" + grants).second) {
    std::string why = yes_given_                  ? "not in the trust question that was answered"
                      : answered_.count(project_) ? "the project is not trusted"
                                                  : "the project is not trusted and there is no terminal to ask";
    log::printf("permissions: {}: {}; not applied: {}", shown_path(p), why, shown_items({grants}, std::string::npos));
  }
  const auto approved_it = store->approved.find(file);
  auto approved = [&](const Rule& r) {
    return approved_it != store->approved.end() && approved_it->second.count(rule_key(r)) > 0;
  };
  ps.default_mode = Mode::Default;
  ps.additional_directories.clear();
  std::vector<Rule> kept;
  for (auto& r : ps.allow)
    if (approved(r)) kept.push_back(std::move(r));
  ps.allow = std::move(kept);
}

// The user's answer for this project (asked once per process; none without a
// way to ask). A yes is remembered in `store` and written to its file.
std::optional<bool> LayerTrust::ask_once_locked(Store& store, const std::string& file,
                                                const std::vector<std::string>& held) {
  std::optional<bool> yes;
  if (auto answer = answered_.find(project_); answer != answered_.end()) {
    yes = answer->second;
  } else if (!std::all_of(held.begin(), held.end(), [](const std::string& h) { return trust_item_shown_whole(h); })) {
    // A yes here trusts the project as a whole: not asked while the file
    // holds what the question could not show.
    return false;
  } else if (ask_ && !gathered_) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& h : held) items.emplace_back(file, h);
    yes = ask_(project_, file, trust_listing(items));
    // The user may have changed files while the question was open.
    paths::LookupScope::forget();
    if (yes) answered_[project_] = *yes;
  }
  if (yes && *yes) {
    store.trusted.insert(project_);
    if (!store_path_.empty()) {
      if (auto st = write_store(store); !st.ok()) {
        std::fprintf(stderr, "permissions: remember trusted project %s: %s\n", str::visible(project_).c_str(),
                     st.error().message().c_str());
      }
    }
  }
  return yes;
}

std::optional<bool> LayerTrust::listed_locked(const std::string& file, const std::vector<std::string>& held) const {
  if (!listed_) return std::nullopt;
  for (const auto& h : held)
    if (!listed_->count(file_key(file) + "\n" + h)) return false;
  return true;
}

// Tells once per item, in one line per file, that `held` of `file` waits
// for trust.
void LayerTrust::tell_locked(const std::string& file, const std::vector<std::string>& held, bool asked) {
  std::vector<std::string> untold;
  for (const auto& h : held) {
    if (!held_told_.insert(file_key(file) + "\n" + h).second) continue;
    if (trust_item_shown_whole(h)) {
      untold.push_back(h);
      continue;
    }
    // No answer admits what could not be shown: only the "trusted" list does.
    log::printf(
        "{}: {}: {} bytes, too long to be shown whole in the trust question ({}); held back until the project "
        "is trusted as a whole: read it in the file, then add {} to the \"trusted\" list of {}",
        shown_path(file), long_item_key(h), h.size(), long_item_limit(h), shown_path(project_),
        shown_path(store_path_));
  }
  if (untold.empty()) return;
  std::string why = yes_given_ ? "not in the trust question that was answered"
                    : asked    ? "the project is not trusted"
                               : "the project is not trusted and there is no terminal to ask";
  log::printf("{}: {}; held back: {}. {}", shown_path(file), why, shown_items(untold, std::string::npos),
              how_to_trust(project_, store_path_));
}

void LayerTrust::gather(const std::vector<Item>& items) {
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> by_file;
  for (const auto& it : items) {
    if (it.what.empty()) continue;
    auto& list = by_file[it.file];
    if (list.empty()) files.push_back(it.file);
    if (std::find(list.begin(), list.end(), it.what) == list.end()) list.push_back(it.what);
  }
  if (files.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  auto store = read_store();
  if (!store.ok()) {
    log::printf("permissions: {}: {} (no project counts as trusted)", store_path_, store.error().message());
    store = Store{};
  }
  if (store->trusted.count(project_) || answered_.count(project_)) return;
  // What an earlier yes admitted stays admitted; only the rest is asked about.
  std::set<std::string>& admitted = store->admitted[project_];
  listed_.emplace();
  std::vector<std::pair<std::string, std::string>> asked;
  // A yes admits only what the question shows whole; an item too long to be
  // read there stays held back whatever the answer.
  std::vector<std::string> pending_files, long_files;
  std::map<std::string, std::vector<std::string>> pending, too_long;
  for (const auto& f : files) {
    for (const auto& w : by_file[f]) {
      const std::string key = file_key(f) + "\n" + w;
      if (admitted.count(key)) {
        listed_->insert(key);
        continue;
      }
      asked.emplace_back(f, w);
      if (trust_item_shown_whole(w)) {
        if (pending[f].empty()) pending_files.push_back(f);
        pending[f].push_back(w);
      } else {
        if (too_long[f].empty()) long_files.push_back(f);
        too_long[f].push_back(w);
      }
    }
  }
  // The one question is put now or never: nothing is asked later.
  gathered_ = true;
  // What could not be shown is told after the answer (or at once when there
  // is nothing to ask about), whatever it was.
  auto tell_long = [&] {
    for (const auto& f : long_files) tell_locked(f, too_long[f], false);
  };
  if (pending_files.empty()) {
    tell_long();
    return;
  }
  const std::string listing = trust_listing(asked);
  std::optional<bool> yes;
  if (ask_) {
    yes = ask_(project_, "", listing);
    paths::LookupScope::forget();
  }
  tell_long();
  if (yes && *yes) {
    yes_given_ = true;
    for (const auto& f : pending_files)
      for (const auto& w : pending[f]) {
        listed_->insert(file_key(f) + "\n" + w);
        admitted.insert(file_key(f) + "\n" + w);
      }
    if (!store_path_.empty()) {
      if (auto st = write_store(*store); !st.ok())
        log::printf("permissions: remember the trusted items of {}: {}", str::visible(project_), st.error().message());
    }
    return;
  }
  if (yes) answered_[project_] = false;
  for (const auto& f : pending_files) tell_locked(f, pending[f], yes.has_value());
}

bool LayerTrust::admitted_quietly(const std::string& file, const std::vector<std::string>& held) {
  if (held.empty()) return true;
  std::lock_guard<std::mutex> l(mu_);
  auto store = read_store();
  if (store.ok() && store->trusted.count(project_) > 0) return true;
  auto listed = listed_locked(file, held);
  return listed && *listed;
}

bool LayerTrust::admit(const std::string& file, const std::vector<std::string>& held) {
  if (held.empty()) return true;
  std::lock_guard<std::mutex> l(mu_);
  auto store = read_store();
  if (!store.ok()) {
    log::printf("permissions: {}: {} (no project counts as trusted)", store_path_, store.error().message());
    store = Store{};
  }
  if (store->trusted.count(project_)) return true;
  if (auto listed = listed_locked(file, held)) {
    if (*listed) return true;
    std::vector<std::string> unlisted;
    for (const auto& h : held)
      if (!listed_->count(file_key(file) + "\n" + h)) unlisted.push_back(h);
    tell_locked(file, unlisted, yes_given_ || answered_.count(project_) > 0);
    return false;
  }
  const std::optional<bool> yes = ask_once_locked(*store, file, held);
  if (yes && *yes) return true;
  tell_locked(file, held, yes.has_value());
  return false;
}

Status LayerTrust::record_approval(const std::string& p, const Rule& rule) {
  if (!project_local(p) || store_path_.empty()) return {};
  std::lock_guard<std::mutex> l(mu_);
  // A store that cannot be read is not replaced: it may hold trust the user gave.
  RUVAK_ASSIGN(Store s, read_store());
  if (!s.approved[file_key(p)].insert(rule_key(rule)).second) return {};
  return write_store(s);
}

std::shared_ptr<LayerTrust> layer_trust(const paths::Env& env, LayerTrust::Ask ask) {
  std::string cwd = env.cwd.empty() ? path::getwd().value_or("") : env.cwd;
  std::string project = cwd.empty() ? std::string() : file_key(cwd);
  return std::make_shared<LayerTrust>(
      [env](const std::string& p) { return paths::layer(p, env) == paths::kLayerLocal; }, std::move(project),
      path::join({paths::home(env), "trusted_projects.json"}), ask ? std::move(ask) : terminal_trust_asker());
}

LayerTrust::Ask terminal_trust_asker() {
  return [](const std::string& project, const std::string& file, const std::string& grants) -> std::optional<bool> {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return std::nullopt;
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    std::cerr << trust_question(project, file, grants);
    std::cerr.flush();
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    return trust_answer_is_yes(line);
  };
}

std::string trust_question(const std::string& project, const std::string& file, const std::string& listing) {
  if (file.empty()) {
    return fmt::format(
        "\n[PERMISSION] The project {} has its own configuration, held back until you trust the project:{}\n"
        "  Trust this project (exactly the items listed; remembered for this project)? [y/N]: ",
        shown_path(project), listing);
  }
  if (path::base(file) != "permissions.json") {
    return fmt::format(
        "\n[PERMISSION] The project {} has its own configuration {}, which would start or connect to:{}\n"
        "  Trust this project (its programs, servers and permission settings; remembered for this project)? "
        "[y/N]: ",
        shown_path(project), shown_path(file), listing);
  }
  return fmt::format(
      "\n[PERMISSION] The project {} has its own permission file {}, which sets:{}\n"
      "  Trust this project's permission settings (remembered for this project)? [y/N]: ",
      shown_path(project), shown_path(file), listing);
}

std::string how_to_trust(const std::string& project, const std::string& store_path) {
  return fmt::format(
      "To trust the project, start ruvak in {} from a terminal and answer yes to the trust question, or add that "
      "directory to the \"trusted\" list of {}",
      shown_path(project), shown_path(store_path));
}

bool trust_answer_is_yes(std::string_view line) {
  std::string a = str::to_lower(str::trim_space(line));
  return a == "y" || a == "yes";
}

}  // namespace ruvak::permissions
