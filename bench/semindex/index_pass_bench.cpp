// The first indexing pass over a real tree: a one-shot turn of the ruvak
// binary whose squad calls reindex_code, against a loopback provider that
// answers every embeddings request after 20 ms (vectors of 1536 components,
// dense, as a real provider sends them). Beside it, the same pass made in this
// process one file at a time against the same provider, and a comparison of
// the two indexes (ids, codes and sketches of every slot, the file tables).
// Prints the requests, the time they would wait one after another, the turn's
// wall time and the sequential pass's.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVAK_TESTS=OFF -DRUVAK_BENCH=ON
//   ninja -C build/rel ruvak index_pass_bench
//   build/rel/bench/semindex/index_pass_bench build/rel/ruvak [tree] [--no-sequential] [--again N]
//
// The tree defaults to this repository's source directory; its index goes to
// scratch homes, the tree itself is only read.
//
// --again N runs the same turn N more times after the first, with nothing
// changed in between, and prints each re-index's wall time and the CPU time
// of its process (a re-index reads and digests every file, embeds nothing,
// and saves the index). To see how that grows with the tree, compare this
// repository with a tree ten times its size, built in a scratch directory by
//
//   bench/semindex/make_tenfold_tree.sh . /tmp/tenfold
//   build/rel/bench/semindex/index_pass_bench build/rel/ruvak /tmp/tenfold --no-sequential --again 5
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "bench/support/embeddings.hpp"
#include "bench/support/routed_turn.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"
#include "internal/semindex/corpus.hpp"
#include "platform/proc/proc.hpp"
#include "sorqel/sorqel.hpp"
#include "tests/support/http/server.hpp"
#include "tests/support/sorqel/index_content.hpp"

using namespace ruvak;

namespace {

constexpr auto kWait = std::chrono::milliseconds(20);
constexpr int64_t kDim = 1536;
constexpr const char* kModel = "bench-embed";

testsupport::Reply embeddings(const testsupport::RecordedRequest& req) {
  return benchsupport::embeddings_reply(req, kDim, kModel, kWait);
}

// The chat side: the router routes to "system", the squad calls
// reindex_code, and answers once the tool's result is in.
testsupport::Reply chat(const testsupport::RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  bool routing = false, answered = false;
  std::string result;
  if (!body.is_discarded()) {
    for (const auto& t : body.value("tools", nlohmann::json::array())) {
      if (t.contains("function") && t["function"].value("name", "") == "route_to_squad") routing = true;
    }
    for (const auto& m : body.value("messages", nlohmann::json::array())) {
      if (m.value("role", "") == "tool") {
        answered = true;
        if (m.contains("content") && m["content"].is_string()) result = m["content"].get<std::string>();
      }
    }
  }
  nlohmann::json msg;
  auto call = [](const std::string& name, const std::string& args) {
    return nlohmann::json{
        {"id", "c-" + name}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  };
  if (answered) {
    msg = {{"role", "assistant"}, {"content", "done: " + result}};
  } else if (routing) {
    msg = {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls", {call("route_to_squad", R"({"squad":"system","reason":"r"})")}}};
  } else {
    msg = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("reindex_code", "{}")}}};
  }
  nlohmann::json out = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}}}}};
  return testsupport::Reply::json(200, out.dump());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The CPU time (user and system) of the children waited for so far.
double children_cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_pass_bench <ruvak binary> [tree] [--no-sequential] [--again N]\n");
    return 2;
  }
  std::string tree = RUVAK_SOURCE_DIR;
  bool sequential = true;
  int again = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-sequential") == 0) {
      sequential = false;
    } else if (std::strcmp(argv[i], "--again") == 0 && i + 1 < argc) {
      again = std::atoi(argv[++i]);
    } else {
      tree = argv[i];
    }
  }
  auto bin = path::abs(argv[1]);
  auto root = path::abs(tree);
  if (!bin.ok() || !root.ok()) return 2;

  testsupport::ScriptedServer srv;
  std::atomic<int> embed_requests{0};
  srv.set_handler([&](const testsupport::RecordedRequest& req) {
    if (req.path.ends_with("/embeddings")) {
      ++embed_requests;
      return embeddings(req);
    }
    return chat(req);
  });
  auto scratch = fs::make_temp_dir("ruvak-index-bench-");
  if (!scratch.ok()) return 1;
  const std::string turn_home = *scratch + "/turn", seq_home = *scratch + "/seq";
  (void)fs::mkdir_all(turn_home);
  // The default leader mounts no code index: give it the "code_search" group.
  if (!fs::write_file_atomic(turn_home + "/.ruvak/registry/agents/leader/agent.json",
                             R"({"leader": true, "instruction": "You index code.", "tools": ["code_search"]})",
                             fs::WriteOptions{.make_parents = true})
           .ok()) {
    std::fprintf(stderr, "cannot write the leader's agent.json\n");
    return 1;
  }
  if (!fs::write_file_atomic(turn_home + "/.ruvak/agents.json", R"({"agents": ["leader"]})").ok() ||
      !fs::write_file_atomic(turn_home + "/.ruvak/permissions.json", R"({"allow": ["reindex_code"]})").ok()) {
    std::fprintf(stderr, "cannot write agents.json or permissions.json\n");
    return 1;
  }

  // The one-shot turn.
  proc::Command cmd;
  cmd.argv = {*bin, "index the code"};
  std::vector<std::string> turn_env = benchsupport::routed_turn_env(turn_home, srv.base_url());
  for (auto kv : {"RUVAK_EMBED_PROVIDER=openai_compat", "RUVAK_EMBED_API_KEY=k"}) turn_env.push_back(kv);
  turn_env.push_back("RUVAK_EMBED_BASE_URL=" + srv.base_url());
  turn_env.push_back(std::string("RUVAK_EMBED_MODEL=") + kModel);
  cmd.env = std::move(turn_env);
  cmd.dir = *root;
  auto t0 = std::chrono::steady_clock::now();
  auto r = proc::run(Context(), cmd, {});
  const double turn_s = seconds_since(t0);
  if (!r.ok() || r.out.find("total_chunks") == std::string::npos) {
    std::fprintf(stderr, "turn failed: %s\n%s\n%s\n", r.failure().c_str(), r.out.c_str(), r.err.c_str());
    return 1;
  }
  const int turn_requests = embed_requests.exchange(0);
  const double waits_s = turn_requests * std::chrono::duration<double>(kWait).count();
  std::printf("tree %s\n", root->c_str());
  std::printf("one-shot turn calling reindex_code: %s", r.out.c_str());
  std::printf("  %d embeddings requests, %.1f s of waits one after another\n", turn_requests, waits_s);
  const double cpu_s = children_cpu_seconds();
  std::printf("  wall time %.2f s = %.2f of the waits (goal: at most 0.25); the process's CPU time %.2f s\n", turn_s,
              turn_s / waits_s, cpu_s);

  // The same turn again, nothing changed: a re-index that embeds nothing.
  for (int i = 0; i < again; ++i) {
    const double cpu0 = children_cpu_seconds();
    auto t = std::chrono::steady_clock::now();
    auto re = proc::run(Context(), cmd, {});
    const double re_s = seconds_since(t);
    const double re_cpu = children_cpu_seconds() - cpu0;
    const int re_requests = embed_requests.exchange(0);
    if (!re.ok() || re.out.find("\"indexed\":0") == std::string::npos) {
      std::fprintf(stderr, "re-index failed or indexed files again: %s\n%s\n%s\n", re.failure().c_str(), re.out.c_str(),
                   re.err.c_str());
      return 1;
    }
    std::printf(
        "re-index %d with nothing changed: wall time %.3f s, the process's CPU time %.3f s, %d embeddings "
        "requests\n",
        i + 1, re_s, re_cpu, re_requests);
  }

  if (sequential) {
    auto env = paths::Env::fixed({{"RUVAK_HOME", seq_home + "/.ruvak"}}, *root, seq_home);
    auto emb = embed::make_embedder_with_selection(
        {.provider = "openai_compat", .model = kModel, .base_url = srv.base_url(), .api_key = "k"}, env);
    if (!emb.ok()) return 1;
    auto ix = codeindex::Index::open(*root, *emb, env);
    if (!ix.ok() || !*ix) return 1;
    auto t1 = std::chrono::steady_clock::now();
    auto c = (*ix)->reindex(Context(), 1);
    const double seq_s = seconds_since(t1);
    if (!c.ok()) {
      std::fprintf(stderr, "sequential pass: %s\n", c.error().message().c_str());
      return 1;
    }
    const int seq_requests = embed_requests.exchange(0);
    std::printf("sequential pass in this process (one request at a time): %d files, %d requests, %.2f s\n", c->indexed,
                seq_requests, seq_s);
    const std::string turn_dir = path::join({turn_home + "/.ruvak/index", path::base((*ix)->dir())});
    const bool same = test_support::index_content(turn_dir + "/codebase.sqim") ==
                          test_support::index_content((*ix)->dir() + "/codebase.sqim") &&
                      !test_support::index_content((*ix)->dir() + "/codebase.sqim").empty() &&
                      fs::read_file(turn_dir + "/codebase.files.json").value_or("x") ==
                          fs::read_file((*ix)->dir() + "/codebase.files.json").value_or("y");
    std::printf("same index (slot ids, codes, sketches, file table): %s\n", same ? "yes" : "NO");
    if (!same) return 1;
  }
  (void)fs::remove_all(*scratch);
  return 0;
}
