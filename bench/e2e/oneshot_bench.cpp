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

#include "base/fs.hpp"
#include "base/path.hpp"
#include "bench/support/routed_turn.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

using namespace ruvak;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oneshot_bench <ruvak binary> [runs]\n");
    return 2;
  }
  // The runs start in a scratch directory: a relative path is made absolute
  // here.
  auto bin_abs = path::abs(argv[1]);
  if (!bin_abs.ok()) {
    std::fprintf(stderr, "%s\n", bin_abs.error().message().c_str());
    return 2;
  }
  std::string bin = *bin_abs;
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (runs < 1) runs = 1;
  testsupport::ScriptedServer srv;
  std::atomic<int> n{0};
  benchsupport::script_routed_turn(srv, n);
  auto home = fs::make_temp_dir("ruvak-bench-");
  if (!home.ok()) return 1;
  proc::Command cmd;
  cmd.argv = {bin, "hello"};
  cmd.env = benchsupport::routed_turn_env(*home, srv.base_url());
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
