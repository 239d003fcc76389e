// The compaction plugin's before-model step on a history of about 1 MiB,
// for instruction counts under callgrind: only the step itself is collected
// (the history is built and the tokenizer loaded outside the collected
// region), so that
//
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=out
//       build/bench/bench/compress/compact_count_bench <scenario>
//   callgrind_annotate --inclusive=yes out | grep -E 'PROGRAM TOTALS|Tokenizer::count'
//
// gives the step's instructions and those spent in counting tokens. The
// scenarios:
//   full-count   one count_contents of the "unchanged" history: the unit
//   unchanged    soft limit passed; no pass finds anything to change
//   few-changed  soft limit passed; three repeated reads and two long results
//                (the de-duplicating and truncating passes change five parts)
//   summarised   hard limit passed; the middle is summarised offline
//   write-1mib   a turn that wrote a 1 MiB file: the call's arguments hold it
//                (default window; the request stays over the hard limit, as
//                no pass can shrink a call's arguments)
// Without valgrind the program runs the step and prints the counts before
// and after it.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "internal/compress/compress.hpp"
#include "internal/compress/count.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

using namespace ruvak;

namespace {

using Contents = std::vector<genai::Content>;

// Prose-like text of about `bytes` bytes, different for each `seed`.
std::string prose(size_t bytes, int seed) {
  static const char* words[] = {"reading", "the",   "configuration", "and",   "checking", "every",
                                "module",  "for",   "failing",       "case",  "parser",   "returns",
                                "value",   "while", "building",      "index", "of",       "files"};
  std::string out;
  uint64_t s = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + 1;
  while (out.size() < bytes) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out += words[s % (sizeof words / sizeof *words)];
    out += (s >> 20) % 11 == 0 ? ".\n" : " ";
  }
  return out;
}

// About 1 MiB: text turns and reads of distinct files whose results stay
// under the truncating pass's cap; `repeats` reads are repeated later with
// the same arguments and `long_results` results are over the cap.
Contents history(int repeats, int long_results) {
  Contents out;
  size_t bytes = 0;
  for (int i = 0; bytes < (1u << 20); ++i) {
    std::string t = prose(400, i);
    bytes += t.size();
    out.push_back(genai::Content::user_text(std::move(t)));
    const std::string id = "c" + std::to_string(i);
    const int file = i < 2 * repeats && i % 2 == 1 ? i - 1 : i;  // reads 1, 3, 5 ... repeat 0, 2, 4 ...
    out.push_back(genai::Content{
        "model", {genai::Part::from_function_call("Read", {{"file_path", "src/f" + std::to_string(file)}}, id)}});
    std::string body = prose(i >= 2 * repeats && i < 2 * repeats + long_results ? 6000 : 3000, 1000 + i);
    bytes += body.size();
    out.push_back(genai::Content{"user", {genai::Part::from_function_response("Read", {{"output", body}}, id)}});
    out.push_back(genai::Content::model_text("Noted."));
  }
  for (int i = 0; i < 4; ++i) out.push_back(genai::Content::user_text("recent turn " + std::to_string(i)));
  return out;
}

Contents write_turn() {
  Contents out;
  out.push_back(genai::Content::user_text("write the data file"));
  out.push_back(genai::Content{
      "model",
      {genai::Part::from_function_call("Write", {{"file_path", "data.txt"}, {"content", prose(1u << 20, 7)}}, "w1")}});
  out.push_back(genai::Content{
      "user", {genai::Part::from_function_response("Write", {{"result", "wrote data.txt (1048576 bytes)"}}, "w1")}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "unchanged";
  if (!compress::shared_tokenizer()) {
    std::fprintf(stderr, "no cl100k_base ranks file; run scripts/setup\n");
    return 2;
  }
  Contents contents;
  double ratio = 0;  // of the window the history's count stands at; 0: the default window
  if (scenario == "full-count" || scenario == "unchanged") {
    contents = history(0, 0);
    ratio = 0.8;
  } else if (scenario == "few-changed") {
    contents = history(3, 2);
    ratio = 0.8;
  } else if (scenario == "summarised") {
    contents = history(0, 0);
    ratio = 0.95;
  } else if (scenario == "write-1mib") {
    contents = write_turn();
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  const int64_t tokens = compress::count_contents(contents);
  if (scenario == "full-count") {
    CALLGRIND_TOGGLE_COLLECT;
    const int64_t again = compress::count_contents(contents);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s: %lld tokens\n", scenario.c_str(), static_cast<long long>(again));
    return 0;
  }
  compress::Config cfg;
  if (ratio > 0) cfg.window_tokens = static_cast<int64_t>(static_cast<double>(tokens) / ratio);
  cfg.audit_path = "/dev/null";
  auto p = compress::plugin_with_tools("compress", cfg);
  runtime::InvocationContext inv;
  inv.ctx = Context::background();
  inv.session = std::make_shared<runtime::Session>("bench", "u", "s", nlohmann::json::object());
  runtime::CallbackContext cc(inv);
  genai::LLMRequest req;
  req.contents = contents;
  CALLGRIND_TOGGLE_COLLECT;
  (void)p.plugin->before_model(cc, req);
  CALLGRIND_TOGGLE_COLLECT;
  std::printf("%s: %zu contents, %lld tokens before, %lld after\n", scenario.c_str(), contents.size(),
              static_cast<long long>(tokens), static_cast<long long>(compress::count_contents(req.contents)));
  return 0;
}
