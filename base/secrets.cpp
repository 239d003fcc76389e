/*
 * Keeps a process-wide list of secret values and replaces each occurrence of them in outgoing
 * text. Values enter through add, directly or from an environment block, and redact reads the list
 * under a shared lock, so threads can redact at the same time while add is exclusive. Text passed
 * out before its value was added is not covered, so values need adding first.
 */
#include "base/secrets.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::secrets {

namespace {

std::shared_mutex g_secrets_mu;
// Lets redact return without taking the lock while no value is held.
std::atomic<bool> g_any_secret{false};
// Made at first use and never destroyed: no work at exit.
std::vector<std::string>& secret_values() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

bool names_a_secret(std::string_view name) {
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view end : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    // Only the end of the name counts: "my_secret" matches, "KEYBOARD" does not.
    if (up.size() >= end.size() && up.compare(up.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

}  // namespace

void add(std::string_view value) {
  std::string v(str::trim_space(value));
  // Measured after trimming, so padding cannot lift a short value over the limit.
  if (v.size() < kMinLength) return;
  std::unique_lock<std::shared_mutex> l(g_secrets_mu);
  auto& all = secret_values();
  if (std::find(all.begin(), all.end(), v) != all.end()) return;
  all.push_back(std::move(v));
  // The longest first: a value that holds another is replaced whole.
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Set after the list is filled and still under the lock, so a reader that sees it finds the
  // value.
  g_any_secret.store(true);
}

void add_from_environment(char** envp) {
  for (char** e = envp; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (names_a_secret(entry.substr(0, eq))) add(entry.substr(eq + 1));
  }
}

std::string redact(std::string_view text) {
  std::string out(text);
  if (!g_any_secret.load()) return out;
  std::shared_lock<std::shared_mutex> l(g_secrets_mu);
  for (const auto& v : secret_values()) {
    // Resumes behind the three stars just written, so the replacement itself is not searched
    // again.
    for (size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + 3)) out.replace(at, v.size(), "***");
  }
  return out;
}

void write_stderr(std::string_view text) { (void)fs::write_all(STDERR_FILENO, redact(text), "stderr"); }

void clear_for_tests() {
  std::unique_lock<std::shared_mutex> l(g_secrets_mu);
  secret_values().clear();
  g_any_secret.store(false);
}

}  // namespace ruvak::secrets
