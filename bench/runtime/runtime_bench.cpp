// The agent runtime's own overhead, with a scripted model that answers at
// once and a tool that does nothing:
//   bm_model_round_trip       one turn with one model call (a text answer);
//                           time per iteration = time per round trip.
//   bm_tool_calls/N           one turn whose first answer holds N+1 tool calls,
//                           then a text answer. Every iteration also runs the
//                           same turn with one call; us_per_tool_call is the
//                           median paired difference divided by N, so the round
//                           trips and the turn's own set-up cancel out in the
//                           same loop.
//   bm_sequential_tool_calls  one turn of 8 answers with one tool call each,
//                           paired the same way with a turn of one such
//                           answer; us_per_step is what each further answer
//                           and its call cost (a round trip and a call).
//
// Build with -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/runtime/bench_runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace {

using namespace ruvak;
using nlohmann::json;

struct Bench {
  std::shared_ptr<testmodel::ScriptedModel> model = testmodel::ScriptedModel::make();
  std::shared_ptr<runtime::InMemorySessionService> svc = runtime::make_in_memory_session_service();
  runtime::RunnerPtr runner;
  genai::Content msg = genai::Content::user_text("go");

  explicit Bench(std::vector<runtime::ToolPtr> tools) {
    model->set_recording(false);
    auto agent = runtime::make_llm_agent(
        {.name = "lead", .instruction = "Be brief.", .model = model, .tools = std::move(tools)});
    runner = *runtime::Runner::create(
        {.app_name = "bench", .agent = *agent, .session_service = svc, .auto_create_session = true});
  }

  // One turn in a fresh session.
  bool turn() {
    Status st = runner->run(Context(), "u", "s", msg, {}, [](const runtime::Event& e) {
      benchmark::DoNotOptimize(e.id.data());
      return true;
    });
    (void)svc->remove(Context(), "bench", "u", "s");
    return st.ok();
  }
};

runtime::ToolPtr noop_tool() {
  return *runtime::make_function_tool(
      {.name = "noop", .description = "does nothing", .args = {runtime::arg::string("x", "anything").opt()}},
      [](runtime::ToolContext&, const json&) -> Result<json> { return json::object(); });
}

// A model that calls `n` tools `rounds` times, then answers with text.
void script_calls(testmodel::ScriptedModel& m, int n, int rounds) {
  std::vector<genai::FunctionCall> calls;
  for (int i = 0; i < n; ++i) {
    std::string id = "c";
    id += std::to_string(i);
    calls.push_back(testmodel::call("noop", {{"x", std::to_string(i)}}, std::move(id)));
  }
  m.set_responder([calls, rounds](const genai::LLMRequest& req, size_t) {
    int done = 0;
    for (const auto& c : req.contents) {
      for (const auto& p : c.parts) done += p.function_response ? 1 : 0;
    }
    if (done < rounds * static_cast<int>(calls.size())) return testmodel::Reply::calls(calls);
    return testmodel::Reply::text("done");
  });
}

double turn_us(Bench& b, benchmark::State& state) {
  auto start = std::chrono::steady_clock::now();
  if (!b.turn()) state.SkipWithError("turn failed");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Runs the baseline turn and the measured one in every iteration; the
// iteration's time is the measured turn's. Returns the median of the
// paired differences, which a stray slow turn on a busy machine does not
// move.
double paired_difference_us(benchmark::State& state, Bench& base, Bench& measured) {
  std::vector<double> diffs;
  for (auto _ : state) {
    double b = turn_us(base, state);
    double m = turn_us(measured, state);
    diffs.push_back(m - b);
    state.SetIterationTime(m / 1e6);
  }
  if (diffs.empty()) return 0;
  std::sort(diffs.begin(), diffs.end());
  size_t n = diffs.size();
  return n % 2 ? diffs[n / 2] : (diffs[n / 2 - 1] + diffs[n / 2]) / 2;
}

void bm_model_round_trip(benchmark::State& state) {
  Bench b({});
  b.model->set_fallback(testmodel::Reply::text("ok"));
  for (auto _ : state) {
    if (!b.turn()) state.SkipWithError("turn failed");
  }
}
BENCHMARK(bm_model_round_trip)->Unit(benchmark::kMicrosecond);

void bm_tool_calls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench base({noop_tool()});
  script_calls(*base.model, 1, 1);
  Bench b({noop_tool()});
  script_calls(*b.model, n + 1, 1);
  state.counters["us_per_tool_call"] = paired_difference_us(state, base, b) / n;
}
BENCHMARK(bm_tool_calls)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

void bm_sequential_tool_calls(benchmark::State& state) {
  Bench base({noop_tool()});
  script_calls(*base.model, 1, 1);
  Bench b({noop_tool()});
  script_calls(*b.model, 1, 8);
  state.counters["us_per_step"] = paired_difference_us(state, base, b) / 7;
}
BENCHMARK(bm_sequential_tool_calls)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
