/*
 * Builds each line from a local time prefix and the redacted message, then hands it to one
 * process-wide sink, or to standard error when none is set. A single mutex covers both the sink
 * pair and the write, so threads log one line at a time. Capture installs itself as that sink and
 * gathers lines under its own mutex, which is taken while the logger's is held.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "base/fs.hpp"
#include "base/secrets.hpp"

namespace ruvak::log {
namespace {
std::mutex g_mu;
Sink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

std::string prefix_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void line(std::string_view message) {
  std::string out = prefix_now();
  out.append(secrets::redact(message));
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> l(g_mu);
  if (g_sink) {
    // Runs with g_mu held, so a sink that logs or calls set_sink would deadlock.
    g_sink(out, g_user);
    return;
  }
  (void)fs::write_all(STDERR_FILENO, out, "stderr");  // nowhere left to report a failure
}

void set_sink(Sink sink, void* user) {
  std::lock_guard<std::mutex> l(g_mu);
  g_sink = sink;
  g_user = user;
}

Capture::Capture() {
  set_sink(
      [](std::string_view l, void* self) {
        auto* c = static_cast<Capture*>(self);
        std::lock_guard<std::mutex> lock(c->mu_);
        c->lines_.emplace_back(l);
      },
      this);
}

// Waits on g_mu for a sink call in progress, so none touches this object afterwards.
Capture::~Capture() { set_sink(nullptr, nullptr); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Capture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  // The prefix has a fixed width, 20 characters for a four-digit year, so a fresh one measures
  // what to cut from older lines.
  const size_t prefix = prefix_now().size();
  for (const auto& l : lines()) {
    std::string_view m = l;
    if (m.size() >= prefix) m.remove_prefix(prefix);
    while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    out.emplace_back(m);
  }
  return out;
}

}  // namespace ruvak::log
