// Times whole one-shot routed turns: process start to exit of the ruvak
// binary, against a loopback provider that answers at once (the router
// routes to "system", the squad answers). Prints the median and the 90th
// percentile wall time and the peak resident memory of one process.
//
//   oneshot_bench <path to ruvak> [runs]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

using namespace ruvak;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oneshot_bench <ruvak binary> [runs]\n");
    return 2;
  }
  std::string bin = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (runs < 1) runs = 1;
  testsupport::ScriptedServer srv;
  std::atomic<int> n{0};
  srv.set_handler([&](const testsupport::RecordedRequest&) {
    nlohmann::json msg;
    if (n++ % 2 == 0) {
      nlohmann::json call = {
          {"id", "c"},
          {"type", "function"},
          {"function", {{"name", "route_to_squad"}, {"arguments", R"({"squad":"system","reason":"r"})"}}}};
      msg = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
    } else {
      msg = {{"role", "assistant"}, {"content", "hello"}};
    }
    nlohmann::json body = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}}}}};
    return testsupport::Reply::json(200, body.dump());
  });
  auto home = fs::make_temp_dir("ruvak-bench-");
  if (!home.ok()) return 1;
  proc::Command cmd;
  cmd.argv = {bin, "hello"};
  cmd.env = proc::environ_with({{"RUVAK_HOME", *home + "/.ruvak"},
                                {"RUVAK_SYSTEM_CONFIG_DIR", *home + "/sys"},
                                {"OPENAI_BASE_URL", srv.base_url()},
                                {"OPENAI_API_KEY", "k"},
                                {"RUVAK_PATH_AUGMENT", "0"}});
  cmd.dir = *home;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = proc::run(Context(), cmd, {});
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok() || r.out != "hello\n") {
      std::fprintf(stderr, "run failed: %s\n%s\n", r.failure().c_str(), r.err.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank: the smallest time that at least p percent of the runs
  // did not exceed.
  auto percentile = [&](size_t p) { return ms[std::max<size_t>((ms.size() * p + 99) / 100, 1) - 1]; };
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("one-shot routed turn, %d runs: median %.1f ms, p90 %.1f ms, peak RSS %.1f MiB\n", runs, median,
              percentile(90), ru.ru_maxrss / 1024.0);
  (void)fs::remove_all(*home);
  return 0;
}
