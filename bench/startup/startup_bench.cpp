// Start-up cost of the ruvak binary, paired with an empty C++ program built
// with the same flags: every iteration runs the empty program and then the
// measured command, so both see the same machine load.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVAK_TESTS=OFF -DRUVAK_BENCH=ON
//   ninja -C build/rel startup_bench && build/rel/bench/startup/startup_bench
//
// bm_version: `ruvak --version`. bm_routed_turn: `ruvak hello`, a one-shot
// turn that the router sends to a squad, against a loopback server that
// answers at once. bm_routed_turn_squads/N: the same turn with N squads
// configured (the router's and "system" among them), which every turn builds. Time per iteration is the measured
// command's wall time; the counters give the medians of both programs' wall times and their ratio, the same for the
// processes' CPU time, and both page-fault counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "bench/support/routed_turn.hpp"
#include "bench/support/run_program.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

namespace {

using namespace ruvak;

using benchsupport::median;
using benchsupport::run_program;

// The binary timed: the one built beside this benchmark, or the one that
// RUVAK_BENCH_BIN names (to compare two builds on the same machine load).
std::string ruvak_bin() {
  const char* other = std::getenv("RUVAK_BENCH_BIN");
  return other && *other ? other : RUVAK_BIN;
}

// Runs the empty program and the command in turns and reports both.
void paired(benchmark::State& state, const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir) {
  std::vector<double> empty, measured, empty_cpu, measured_cpu, empty_faults, measured_faults;
  for (auto _ : state) {
    auto e = run_program({EMPTY_BIN}, {});
    auto m = run_program(argv, env, {.dir = dir});
    if (!e.ok || !m.ok) {
      state.SkipWithError("a program failed");
      return;
    }
    empty.push_back(e.wall_ms);
    measured.push_back(m.wall_ms);
    empty_cpu.push_back(e.cpu_ms);
    measured_cpu.push_back(m.cpu_ms);
    empty_faults.push_back(e.faults);
    measured_faults.push_back(m.faults);
    state.SetIterationTime(m.wall_ms / 1000);
  }
  double me = median(empty), mm = median(measured);
  state.counters["empty_ms"] = me;
  state.counters["ruvak_ms"] = mm;
  state.counters["ratio"] = mm / me;
  // CPU time, which a busy machine disturbs less than the wall clock.
  double ce = median(empty_cpu), cm = median(measured_cpu);
  state.counters["empty_cpu_ms"] = ce;
  state.counters["ruvak_cpu_ms"] = cm;
  state.counters["cpu_ratio"] = ce > 0 ? cm / ce : 0;
  // Page faults: what start-up costs on machines where each first touch of a
  // page is dear, and a figure the load does not move.
  state.counters["empty_faults"] = median(empty_faults);
  state.counters["ruvak_faults"] = median(measured_faults);
}

void bm_version(benchmark::State& state) { paired(state, {ruvak_bin(), "--version"}, {}, ""); }
BENCHMARK(bm_version)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The router's call routes to "system"; the squad's call answers "hello".
// `agents` is the user's agents.json (none when empty).
void routed_turn(benchmark::State& state, const std::string& agents) {
  testsupport::ScriptedServer srv;
  std::atomic<int> n{0};
  benchsupport::script_routed_turn(srv, n);
  auto home = fs::make_temp_dir("ruvak-bench-");
  if (!home.ok()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  if (!agents.empty() &&
      !fs::write_file_atomic(*home + "/.ruvak/agents.json", agents, fs::WriteOptions{.make_parents = true}).ok()) {
    state.SkipWithError("cannot write agents.json");
  } else {
    auto env = benchsupport::routed_turn_env(*home, srv.base_url());
    // One checked run first: the turn must really answer.
    proc::Command check;
    check.argv = {ruvak_bin(), "hello"};
    check.env = env;
    check.dir = *home;
    auto r = proc::run(Context(), check, {});
    if (!r.ok() || r.out != "hello\n") {
      state.SkipWithError(("the turn did not answer: " + r.failure() + " " + r.err).c_str());
    } else {
      paired(state, {ruvak_bin(), "hello"}, env, *home);
    }
  }
  (void)fs::remove_all(*home);
}

void bm_routed_turn(benchmark::State& state) { routed_turn(state, ""); }
BENCHMARK(bm_routed_turn)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The routed turn with N squads in agents.json: "system" and N - 1 more,
// all led by the built-in leader (agents.json lists no agents, so the four
// built-in agents are used).
void bm_routed_turn_squads(benchmark::State& state) {
  const int squads = static_cast<int>(state.range(0));
  std::string list = R"({"name": "system", "leader": "leader", "description": "General work"})";
  for (int i = 2; i <= squads; ++i) {
    list += ", {\"name\": \"squad" + std::to_string(i) +
            "\", \"leader\": \"leader\", \"description\": \"Work of kind " + std::to_string(i) + "\"}";
  }
  routed_turn(state, R"({"squads": [)" + list + "]}");
}
BENCHMARK(bm_routed_turn_squads)->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
