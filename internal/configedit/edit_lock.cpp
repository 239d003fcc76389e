/*
 * Serialises edits of configuration files and decides which JSON texts count as credentials. A
 * caller keeps the EditLock for its whole read, change and write: the mutexes hold back other
 * threads, the directory locks other processes. Credentials are judged in two ways:
 * holds_credential walks a document with a broad test on key endings, while question_value masks
 * by a shorter list of whole key names. A key such as github_host_token therefore counts as a
 * credential in the first and is shown in the second.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/configedit/configedit.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::configedit {

namespace {

// One mutex per configuration path, made on first use and kept: the set of
// configuration files is small.
std::mutex& path_mutex(const std::string& p) {
  static std::mutex table_mu;
  // The map is never freed, so a lock still held while the process exits refers to a live mutex.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(table_mu);
  auto& m = (*table)[p];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

EditLock::~EditLock() {
  // Directories first, then the paths, the reverse of taking them.
  dirs_.clear();
  while (!held_.empty()) held_.pop_back();
}

Result<EditLock> lock_for_edit(std::vector<std::string> paths) {
  for (auto& p : paths) p = path::clean(p);
  std::sort(paths.begin(), paths.end());
  // Cleaning and sorting bring equal paths together. A duplicate left here would make this thread
  // lock the same std::mutex twice, which is undefined behaviour.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  EditLock out;
  // Every path's mutex before any directory lock: a holder of a directory
  // lock never waits for a mutex, so the two kinds cannot deadlock.
  for (const auto& p : paths) out.held_.emplace_back(path_mutex(p));
  for (const auto& p : paths) {
    // A project's file that leads out of the project is not edited at all.
    RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(p));
    // The directory must exist before it can be locked, and it is made only after the target has
    // passed the check. An error here returns early, and the destructor of `out` releases what was
    // taken so far.
    RUVAK_TRY(fs::mkdir_all_beneath(to.root, path::dir(to.path), 0755));
    RUVAK_ASSIGN(auto lock, fs::lock_dir_of(p));
    out.dirs_.push_back(std::move(lock));
  }
  return out;
}

bool is_secret_key(std::string_view key) {
  const std::string k = str::to_lower(key);
  if (k == "authorization") return true;
  // Matches endings, so "client_secret" and even "monkey" count, but "keys" does not.
  // holds_credential also asks for a string value, which is why "monkey":3 is no credential.
  for (std::string_view end : {"token", "secret", "password", "key"})
    if (k.size() >= end.size() && k.compare(k.size() - end.size(), end.size(), end) == 0) return true;
  return false;
}

bool is_secret_container(std::string_view key) {
  const std::string k = str::to_lower(key);
  return k == "env" || k == "headers";
}

namespace {
// Looks through nested lists and objects, so {"X":["v"]} counts; numbers and blank strings do not.
bool any_string(const nlohmann::json& v) {
  if (v.is_string()) return !str::trim_space(v.get_ref<const std::string&>()).empty();
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v)
      if (any_string(e)) return true;
  }
  return false;
}
}  // namespace

bool holds_credential(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& e : value)
      if (holds_credential(e)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (is_secret_container(it.key()) && it.value().is_object() && any_string(it.value())) return true;
    if (is_secret_key(it.key()) && it.value().is_string() &&
        !str::trim_space(it.value().get_ref<const std::string&>()).empty())
      return true;
    if (holds_credential(it.value())) return true;
  }
  return false;
}

bool credential_shown_key(std::string_view key) {
  static const std::set<std::string, std::less<>> keys{"api_key", "apikey",       "password",     "secret",
                                                       "token",   "access_token", "authorization"};
  return keys.count(str::to_lower(key)) > 0;
}

namespace {
void mask_for_question(nlohmann::json& v, bool in_headers) {
  if (v.is_string()) {
    // A line feed becomes a backslash and an n here; the final dump then escapes that backslash,
    // so the question shows \\n.
    v = str::one_line(v.get_ref<const std::string&>());
    return;
  }
  if (v.is_array()) {
    for (auto& e : v) mask_for_question(e, false);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    nlohmann::json& val = it.value();
    // A blank text is not masked: "api_key":"  " stays visible as unset.
    if ((in_headers || credential_shown_key(it.key())) && val.is_string() &&
        !str::trim_space(val.get_ref<const std::string&>()).empty()) {
      val = "(masked " + str::one_line(it.key()) + ")";
      continue;
    }
    mask_for_question(val, str::to_lower(it.key()) == "headers" && val.is_object());
  }
}
}  // namespace

std::string question_value(const nlohmann::json& value) {
  nlohmann::json shown = value;
  // Masking runs before the keys are rewritten, because it compares them as the file spells them.
  mask_for_question(shown, false);
  // Keys are a file's text too.
  std::function<nlohmann::json(const nlohmann::json&)> keys = [&](const nlohmann::json& v) -> nlohmann::json {
    if (v.is_array()) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(keys(e));
      return out;
    }
    if (!v.is_object()) return v;
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[str::one_line(it.key())] = keys(it.value());
    return out;
  };
  return ruvak::json::dump(keys(shown));
}

}  // namespace ruvak::configedit
