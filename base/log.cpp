#include "base/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "base/fs.hpp"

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
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> l(g_mu);
  if (g_sink) {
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

}  // namespace ruvak::log
