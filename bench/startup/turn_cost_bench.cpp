// What a one-shot turn costs as what is stored or configured grows, measured
// on whole processes of the ruvak binary against a loopback provider:
//
//   index: a routed text turn ("hello", no tool called) whose lead holds the
//     code index tools, in a tree with a code index of its own, against the
//     same turn with no index. Goal: at most 1.2 times.
//   squads: the routed turn with 1, 10, 50 and 100 squads configured, each
//     led by an agent of its own, and what each added squad costs between
//     those counts. Goal: flat.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVAK_TESTS=OFF -DRUVAK_BENCH=ON
//   ninja -C build/bench ruvak turn_cost_bench
//   bench/semindex/make_tenfold_tree.sh . /tmp/tenfold
//   build/bench/bench/startup/turn_cost_bench build/bench/ruvak index /tmp/tenfold [--runs N] [--callgrind]
//   build/bench/bench/startup/turn_cost_bench build/bench/ruvak squads [--runs N] [--callgrind]
//
// squads --members K gives every squad K sub-agents of its own (read, grep,
// glob and bash each) that the turn never calls.
// --keep-profiles DIR (implies --callgrind) keeps each case's callgrind
// output as DIR/callgrind.<case>.out, for callgrind_annotate.
//
// Every figure is the median over the runs, which alternate between the
// cases so that all see the same machine load: the process's CPU time (user
// and system, from wait4), its wall time and its own peak resident set (each
// run under /usr/bin/time, so that this process's peak is not counted). With
// --callgrind each case also runs once under valgrind's callgrind, whose
// instruction count the load does not move. The index is built once, in this
// process, into a scratch home (--scratch DIR keeps it there for later runs).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "bench/support/embeddings.hpp"
#include "bench/support/routed_turn.hpp"
#include "bench/support/run_program.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"

using namespace ruvak;

namespace {

constexpr int64_t kDim = 1536;
constexpr const char* kModel = "bench-embed";

using benchsupport::median;
using benchsupport::run_program;

// Where --keep-profiles leaves each case's callgrind output; empty: removed.
std::string g_profiles;

// The instructions callgrind counts for one run; 0 when it cannot run.
double callgrind_instructions(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& dir, const std::string& scratch, const std::string& name) {
  std::string kept;
  if (!g_profiles.empty()) {
    kept = name;
    for (char& ch : kept)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_') ch = '-';
    kept = g_profiles + "/callgrind." + kept + ".out";
  }
  const std::string out = kept.empty() ? scratch + "/callgrind.out" : kept;
  std::vector<std::string> vg = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
  vg.insert(vg.end(), argv.begin(), argv.end());
  if (!run_program(vg, env, {.dir = dir}).ok) return 0;
  auto text = fs::read_file(out);
  if (kept.empty()) (void)fs::remove_file(out);
  if (!text.ok()) return 0;
  for (const char* key : {"\nsummary: ", "\ntotals: "}) {
    if (auto at = text->find(key); at != std::string::npos)
      return std::strtod(text->c_str() + at + std::strlen(key), nullptr);
  }
  return 0;
}

struct Case {
  std::string name;
  std::string home;
  std::string dir;  // where the turn runs
  std::vector<double> wall, cpu, rss;
  double instructions = 0;
};

// The provider: embeddings at once; the router's call routes to "system",
// every other call answers "hello".
void serve(testsupport::ScriptedServer& srv) {
  srv.set_handler([](const testsupport::RecordedRequest& req) {
    if (req.path.ends_with("/embeddings")) return benchsupport::embeddings_reply(req, kDim, kModel, {});
    return benchsupport::routed_turn_reply(benchsupport::offers_route_to_squad(req));
  });
}

std::vector<std::string> turn_env(const std::string& home, const std::string& url, bool embedder) {
  auto env = benchsupport::routed_turn_env(home, url);
  if (embedder) {
    for (auto kv : {"RUVAK_EMBED_PROVIDER=openai_compat", "RUVAK_EMBED_API_KEY=k"}) env.push_back(kv);
    env.push_back("RUVAK_EMBED_BASE_URL=" + url);
    env.push_back(std::string("RUVAK_EMBED_MODEL=") + kModel);
  }
  return env;
}

bool write(const std::string& p, const std::string& text) {
  if (fs::write_file_atomic(p, text, fs::WriteOptions{.make_parents = true}).ok()) return true;
  std::fprintf(stderr, "cannot write %s\n", p.c_str());
  return false;
}

// Runs every case `runs` times in turns, after one checked run each.
bool measure(std::vector<Case>& cases, const std::string& bin, const std::string& url, bool embedder, int runs,
             bool callgrind, const std::string& scratch) {
  for (auto& c : cases) {
    proc::Command check;
    check.argv = {bin, "hello"};
    check.env = turn_env(c.home, url, embedder);
    check.dir = c.dir;
    auto r = proc::run(Context(), check, {});
    if (!r.ok() || r.out != "hello\n") {
      std::fprintf(stderr, "%s: the turn did not answer: %s\n%s%s\n", c.name.c_str(), r.failure().c_str(),
                   r.out.c_str(), r.err.c_str());
      return false;
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& c : cases) {
      auto r = run_program({bin, "hello"}, turn_env(c.home, url, embedder), {.dir = c.dir, .peak_rss = true});
      if (!r.ok || r.peak_rss_mib < 0) {
        std::fprintf(stderr, "%s: a run failed\n", c.name.c_str());
        return false;
      }
      c.wall.push_back(r.wall_ms);
      c.cpu.push_back(r.cpu_ms);
      c.rss.push_back(r.peak_rss_mib);
    }
  }
  if (callgrind) {
    for (auto& c : cases)
      c.instructions = callgrind_instructions({bin, "hello"}, turn_env(c.home, url, embedder), c.dir, scratch, c.name);
  }
  return true;
}

void print(const Case& c) {
  std::printf("%-24s CPU %8.1f ms  wall %8.1f ms  peak RSS %7.1f MiB", c.name.c_str(), median(c.cpu), median(c.wall),
              median(c.rss));
  if (c.instructions > 0) std::printf("  instructions %7.1f M", c.instructions / 1e6);
  std::printf("\n");
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The leader of the turn holds the code index tools.
bool write_leader(const std::string& home) {
  return write(home + "/.ruvak/registry/agents/leader/agent.json",
               R"({"leader": true, "instruction": "You answer.", "tools": ["code_search"]})") &&
         write(home + "/.ruvak/agents.json", R"({"agents": ["leader"]})");
}

int index_mode(const std::string& bin, const std::string& tree, int runs, bool callgrind, const std::string& scratch) {
  testsupport::ScriptedServer srv;
  serve(srv);
  Case empty{"no index", scratch + "/empty", tree};
  Case indexed{"next to the tree's index", scratch + "/indexed", tree};
  if (!write_leader(empty.home) || !write_leader(indexed.home)) return 1;
  auto env = paths::Env::fixed({{"RUVAK_HOME", indexed.home + "/.ruvak"}}, tree, indexed.home);
  auto emb = embed::make_embedder_with_selection(
      {.provider = "openai_compat", .model = kModel, .base_url = srv.base_url(), .api_key = "k"}, env);
  if (!emb.ok()) return 1;
  auto ix = codeindex::Index::open(tree, *emb, env);
  if (!ix.ok() || !*ix) return 1;
  const std::string dir = (*ix)->dir();
  if ((*ix)->len() == 0) {
    std::printf("building the index of %s ...\n", tree.c_str());
    std::fflush(stdout);
    auto c = (*ix)->reindex(Context());
    if (!c.ok()) {
      std::fprintf(stderr, "index: %s\n", c.error().message().c_str());
      return 1;
    }
  }
  auto size = [](const std::string& p) { return static_cast<double>(fs::read_file(p).value_or("").size()) / 1e6; };
  std::printf("index of %s: %lld chunks; vector file %.1f MB, meta file %.1f MB, file table %.1f MB\n", tree.c_str(),
              static_cast<long long>((*ix)->len()), size(dir + "/codebase.sqim"), size(dir + "/codebase.meta.json"),
              size(dir + "/codebase.files.json"));
  ix->reset();
  std::printf("load average at the start: %.1f; %d runs each\n", load_average(), runs);
  std::vector<Case> cases{empty, indexed};
  if (!measure(cases, bin, srv.base_url(), true, runs, callgrind, scratch)) return 1;
  for (const auto& c : cases) print(c);
  std::printf("ratio, CPU %.2f, wall %.2f", median(cases[1].cpu) / median(cases[0].cpu),
              median(cases[1].wall) / median(cases[0].wall));
  if (cases[0].instructions > 0) std::printf(", instructions %.2f", cases[1].instructions / cases[0].instructions);
  std::printf(" (goal: at most 1.2)\nload average at the end: %.1f\n", load_average());
  return 0;
}

int squads_mode(const std::string& bin, int runs, bool callgrind, const std::string& scratch, int members) {
  testsupport::ScriptedServer srv;
  serve(srv);
  const std::vector<int> counts = {1, 10, 50, 100};
  std::vector<Case> cases;
  for (int n : counts) {
    Case c{fmt::format("{} squads", n), fmt::format("{}/squads{}", scratch, n), ""};
    c.dir = c.home;
    // "system" and n - 1 more, each led by an agent of its own; the built-in
    // leader, which every configuration names, leads none.
    nlohmann::json agents = nlohmann::json::array({"leader"}), squads = nlohmann::json::array();
    if (!write(c.home + "/.ruvak/registry/agents/leader/agent.json", R"({"leader": true, "instruction": "You lead."})"))
      return 1;
    for (int i = 1; i <= n; ++i) {
      const std::string lead = fmt::format("lead{}", i);
      agents.push_back(lead);
      // --members K: K sub-agents of its own under each lead, which the
      // turn never calls.
      nlohmann::json names = nlohmann::json::array();
      for (int m = 1; m <= members; ++m) {
        const std::string member = fmt::format("member{}x{}", i, m);
        agents.push_back(member);
        names.push_back(member);
        if (!write(fmt::format("{}/.ruvak/registry/agents/{}/agent.json", c.home, member),
                   fmt::format(R"({{"instruction": "You help with kind {}.", "description": "Helper {}", )"
                               R"("tools": ["read", "grep", "glob", "bash"]}})",
                               i, m)))
          return 1;
      }
      squads.push_back({{"name", i == 1 ? std::string("system") : fmt::format("squad{}", i)},
                        {"leader", lead},
                        {"description", fmt::format("Work of kind {}", i)}});
      if (members > 0) squads.back()["members"] = names;
      if (!write(
              fmt::format("{}/.ruvak/registry/agents/{}/agent.json", c.home, lead),
              fmt::format(R"({{"leader": true, "instruction": "You lead squad {}.", "tools": ["read", "bash"]}})", i)))
        return 1;
    }
    if (!write(c.home + "/.ruvak/agents.json", nlohmann::json{{"agents", agents}, {"squads", squads}}.dump())) return 1;
    cases.push_back(std::move(c));
  }
  std::printf("load average at the start: %.1f; %d runs each\n", load_average(), runs);
  if (!measure(cases, bin, srv.base_url(), false, runs, callgrind, scratch)) return 1;
  for (const auto& c : cases) print(c);
  for (size_t i = 1; i < cases.size(); ++i) {
    const double added = counts[i] - counts[i - 1];
    std::printf("per added squad, %3d to %3d: CPU %.3f ms", counts[i - 1], counts[i],
                (median(cases[i].cpu) - median(cases[i - 1].cpu)) / added);
    if (cases[i].instructions > 0)
      std::printf(", instructions %.0f k", (cases[i].instructions - cases[i - 1].instructions) / added / 1e3);
    std::printf(", peak RSS %.3f MiB\n", (median(cases[i].rss) - median(cases[i - 1].rss)) / added);
  }
  std::printf("load average at the end: %.1f\n", load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: turn_cost_bench <ruvak binary> index <tree> [--runs N] [--callgrind] [--scratch DIR]\n"
                 "       turn_cost_bench <ruvak binary> squads [--runs N] [--callgrind] [--members K]\n"
                 "       (--keep-profiles DIR: callgrind, and each case's output kept in DIR)\n");
    return 2;
  }
  auto bin = path::abs(argv[1]);
  if (!bin.ok()) return 2;
  const std::string mode = argv[2];
  std::string tree, scratch;
  int runs = 20, members = 0;
  bool callgrind = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--callgrind") == 0) {
      callgrind = true;
    } else if (std::strcmp(argv[i], "--members") == 0 && i + 1 < argc) {
      members = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--keep-profiles") == 0 && i + 1 < argc) {
      g_profiles = argv[++i];
      callgrind = true;
    } else if (std::strcmp(argv[i], "--scratch") == 0 && i + 1 < argc) {
      scratch = argv[++i];
    } else {
      tree = argv[i];
    }
  }
  if (!g_profiles.empty() && !fs::mkdir_all(g_profiles).ok()) return 1;
  const bool own_scratch = scratch.empty();
  if (own_scratch) {
    auto made = fs::make_temp_dir("ruvak-turn-cost-");
    if (!made.ok()) return 1;
    scratch = *made;
  } else if (!fs::mkdir_all(scratch).ok()) {
    return 1;
  }
  int rc = 2;
  if (mode == "index" && !tree.empty()) {
    auto root = path::abs(tree);
    rc = root.ok() ? index_mode(*bin, *root, runs, callgrind, scratch) : 2;
  } else if (mode == "squads") {
    rc = squads_mode(*bin, runs, callgrind, scratch, members);
  }
  if (own_scratch) (void)fs::remove_all(scratch);
  return rc;
}
