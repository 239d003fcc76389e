// The token measure and the compaction plugin:
//   bm_count               cl100k_base counting throughput (bytes per second
//                          over a mix of prose, code, JSON and non-Latin text);
//   bm_count_real          the same over up to 50 MiB of real mixed text
//                          built from files on this machine: this
//                          repository's sources (code), the texts under
//                          /usr/share/doc and /usr/share/common-licenses
//                          (prose), JSON files under this repository's .deps
//                          and /usr/share (data), and generated sentences in
//                          Cyrillic, Greek, Arabic, Devanagari, Chinese,
//                          Japanese, Korean and emoji (other scripts), in
//                          pieces of 64 KiB taken from each kind in turn;
//                          the counters give each kind's share;
//   bm_count_run           the same over 1 MiB of one letter, the worst case
//                          of the pair merge (one piece cut into slices);
//   bm_compact_200k        one compaction of a 200,000-token history (text
//                          turns, tool calls and large tool results) past the
//                          hard limit: every pass (the results are cut, the
//                          middle summarised by a model that answers at once)
//                          and the count. Each iteration is a new session, so the
//                          summary cache never answers.
//
// The ranks file must be present (scripts/setup writes it). Build with
// -DRUVAK_BENCH=ON -DCMAKE_BUILD_TYPE=Release; run
// build/<dir>/bench/compress/bench_compress.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/compress/compress.hpp"
#include "internal/compress/count.hpp"
#include "internal/compress/tokenizer.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace {

using namespace ruvak;

// Repeats one fixed mix until it reaches 1 MiB. Only whole rounds are added, so the text ends
// slightly over that size and is the same on every run.
std::string corpus() {
  const std::string prose =
      "The quick brown fox jumps over the lazy dog, and then it's gone; we'll see what they've done. ";
  const std::string code =
      "for (size_t i = 0; i < items.size(); ++i) {\n    if (items[i].id == 42) return items[i];\n}\n";
  const std::string data = R"({"path": "src/main.cpp", "lines": [1, 2, 3], "ok": true, "size": 123456})";
  const std::string other = "Привет, мир! 日本語のテキスト 😀 naïve résumé\n";
  std::string out;
  while (out.size() < (1 << 20)) out += prose + code + data + "\n" + other;
  return out;
}

void bm_count(benchmark::State& state) {
  const compress::Tokenizer* tok = compress::shared_tokenizer();
  // The tokenizer is null when its ranks could not be loaded. The benchmark is then reported as
  // skipped, and the return keeps the null pointer from being used.
  if (!tok) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  const std::string text = corpus();
  size_t tokens = 0;
  // Only this loop is timed, so building the text does not count. Each round counts the same text,
  // so tokens ends as the count of a single pass.
  for (auto _ : state) {
    tokens = tok->count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(bm_count)->Unit(benchmark::kMillisecond);

// Every regular file under `root` whose name `keep` accepts, sorted.
template <class Keep>
std::vector<std::string> files_under(const std::string& root, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  // A root that is missing or cannot be opened sets ec and gives an empty list. An error further
  // on ends the walk but keeps the files found so far.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed check on one entry from ending the whole walk.
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec) && keep(it->path())) out.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting gives the corpus the same order from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Sentences of words drawn from the letters of several scripts.
std::string other_scripts(size_t bytes) {
  // A script is a run of count code points from first on, with the shortest and longest word to
  // make from it, both inclusive.
  struct Block {
    char32_t first, count;
    int min_len, max_len;
  };
  const Block blocks[] = {{0x0430, 32, 3, 9},   {0x03B1, 25, 3, 9}, {0x0627, 36, 2, 7},   {0x0915, 37, 2, 6},
                          {0x4E00, 3000, 1, 3}, {0x3041, 83, 2, 5}, {0xAC00, 2000, 1, 3}, {0x1F600, 64, 1, 1}};
  // The fixed seed makes the generated text the same on every run, so results can be compared.
  uint64_t s = 0x5EED;
  auto next = [&] {
    s += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  // Appends c as UTF-8. There is no one-byte case because every block starts above U+007F. U+0430
  // takes the first branch: 0xC0 | 0x10 and then 0x80 | 0x30 give D0 B0.
  auto put = [](std::string& out, char32_t c) {
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
  };
  std::string out;
  // Each round writes one sentence of 4 to 15 words in a single script. The size is tested between
  // sentences, so the result can run a little past bytes but never ends inside a character.
  while (out.size() < bytes) {
    const Block& b = blocks[next() % std::size(blocks)];
    const int words = 4 + static_cast<int>(next() % 12);
    for (int w = 0; w < words; ++w) {
      // The + 1 makes max_len reachable: lengths 3 to 9 come from 3 + (0 to 6). With both limits
      // at 1, each emoji is a word of its own.
      const int len = b.min_len + static_cast<int>(next() % static_cast<uint64_t>(b.max_len - b.min_len + 1));
      for (int i = 0; i < len; ++i) put(out, b.first + static_cast<char32_t>(next() % b.count));
      // The Chinese and Japanese blocks get no blanks between words and end in an ideographic full
      // stop. Korean starts at 0xAC00 and is spaced like the rest.
      if (b.first < 0x3000 || b.first >= 0xAC00) out += ' ';
    }
    out += (b.first >= 0x3000 && b.first < 0xAC00) ? "\u3002\n" : ".\n";
  }
  return out;
}

// The joined text and the bytes each kind gave to it. Every piece is added to both, so the four
// counts sum to text.size().
struct RealCorpus {
  std::string text;
  size_t code = 0, prose = 0, data = 0, other = 0;
};

const RealCorpus& real_corpus() {
  // Built on the first call and kept for the life of the process. The library may call a benchmark
  // function several times while it settles the number of iterations, and the files are read just
  // once.
  static const RealCorpus* built = [] {
    constexpr size_t kLimit = 50u << 20, kPiece = 64u << 10;
    auto ends = [](const std::filesystem::path& p, std::initializer_list<const char*> exts) {
      const std::string e = p.extension().string();
      return std::any_of(exts.begin(), exts.end(), [&](const char* x) { return e == x; });
    };
    auto under = [](const std::filesystem::path& p, const char* part) {
      return p.string().find(part) != std::string::npos;
    };
    // The path is fixed at build time. The corpus follows the contents of this tree and of
    // /usr/share, so figures compare well only on the same machine and checkout.
    const std::string repo = RUVAK_SOURCE_DIR;
    std::vector<std::string> code_files;
    for (const char* d : {"/base", "/platform", "/internal", "/agent", "/cmd", "/sorqel", "/tests", "/bench"}) {
      for (auto& f : files_under(repo + d, [&](const std::filesystem::path& p) { return ends(p, {".cpp", ".hpp"}); }))
        code_files.push_back(f);
    }
    std::vector<std::string> prose_files;
    for (const char* d : {"/usr/share/doc", "/usr/share/common-licenses"}) {
      for (auto& f : files_under(d, [&](const std::filesystem::path& p) {
             const std::string n = p.filename().string();
             // Names decide here, except under common-licenses, where files are taken whatever
             // they are called.
             return n == "copyright" || n.starts_with("README") || ends(p, {".txt", ".md"}) ||
                    under(p, "common-licenses");
           }))
        prose_files.push_back(f);
    }
    std::vector<std::string> data_files;
    for (const std::string d : {repo + "/.deps", std::string("/usr/share")}) {
      for (auto& f : files_under(d, [&](const std::filesystem::path& p) { return ends(p, {".json"}); }))
        data_files.push_back(f);
    }
    // Each kind as one stream of its files' contents, read as needed.
    struct Stream {
      // Points at a list owned by the enclosing lambda, which outlives the stream. In buf, the
      // bytes before at have been handed out already.
      const std::vector<std::string>* files;
      size_t next = 0;
      std::string buf;
      size_t at = 0;
      // Returns the next n bytes, loading files until enough are unread. Once the files run out
      // the piece is shorter, and after that empty, which tells the caller this kind is used up.
      std::string take(size_t n) {
        while (buf.size() - at < n && next < files->size()) {
          auto t = ruvak::fs::read_file((*files)[next++]);
          // Unreadable files are passed over, and so are those with a NUL byte, since the README
          // prefix can match compressed files too.
          if (t.ok() && t->find('\0') == std::string::npos) {
            // Dropping the used bytes before appending keeps buf down to the unread rest and the
            // new file.
            buf.erase(0, at);
            at = 0;
            buf += *t;
            buf += '\n';
          }
        }
        std::string out = buf.substr(at, n);
        at += out.size();
        return out;
      }
    };
    Stream code{&code_files}, prose{&prose_files}, data{&data_files};
    // A quarter of the limit is this kind's even share: 50 MiB is 800 pieces of 64 KiB, 200 from
    // each of the four kinds.
    const std::string others = other_scripts(kLimit / 4);
    size_t other_at = 0;
    auto* c = new RealCorpus();
    bool more = true;
    // A kind that runs dry is skipped and the others fill its place. The loop ends at the limit,
    // or after a round in which no kind had anything left, so the text may be smaller than 50 MiB.
    while (c->text.size() < kLimit && more) {
      more = false;
      for (int kind = 0; kind < 4 && c->text.size() < kLimit; ++kind) {
        std::string piece;
        if (kind == 0) piece = code.take(kPiece);
        if (kind == 1) piece = prose.take(kPiece);
        if (kind == 2) piece = data.take(kPiece);
        if (kind == 3) {
          piece = others.substr(std::min(other_at, others.size()), kPiece);
          other_at += piece.size();
        }
        if (piece.empty()) continue;
        more = true;
        (kind == 0 ? c->code : kind == 1 ? c->prose : kind == 2 ? c->data : c->other) += piece.size();
        c->text += piece;
      }
    }
    return c;
  }();
  return *built;
}

void bm_count_real(benchmark::State& state) {
  const compress::Tokenizer* tok = compress::shared_tokenizer();
  if (!tok) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  // Fetched before the timed loop, so reading the files is not measured.
  const RealCorpus& c = real_corpus();
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tok->count(c.text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
  // The generated scripts are part of the corpus even where no files are found, so this divisor is
  // not zero.
  const double all = static_cast<double>(c.text.size());
  state.counters["MiB"] = all / (1 << 20);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["code%"] = 100.0 * static_cast<double>(c.code) / all;
  state.counters["prose%"] = 100.0 * static_cast<double>(c.prose) / all;
  state.counters["json%"] = 100.0 * static_cast<double>(c.data) / all;
  state.counters["other%"] = 100.0 * static_cast<double>(c.other) / all;
}
BENCHMARK(bm_count_real)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void bm_count_run(benchmark::State& state) {
  const compress::Tokenizer* tok = compress::shared_tokenizer();
  if (!tok) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  const std::string text(1 << 20, 'a');
  // DoNotOptimize keeps the compiler from dropping a count whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(tok->count(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(bm_count_run)->Unit(benchmark::kMillisecond);

// Answers every request at once with a short summary.
class InstantModel final : public genai::Model {
 public:
  std::string name() const override { return "instant"; }
  // Ignores the request and yields one complete response, so the time measured for a summary holds
  // no waiting for a model.
  Status generate(const Context&, const genai::LLMRequest&, bool, const genai::YieldFn& yield) override {
    genai::LLMResponse r;
    r.content = genai::Content::model_text("- read and edited the files");
    r.turn_complete = true;
    yield(r);
    return ok_status();
  }
};

// Adds whole turns of four contents: user text, a Read call, its result under the same id, and a
// model reply. The last turn carries the count to the target or past it.
std::vector<genai::Content> history(int64_t target_tokens) {
  std::vector<genai::Content> out;
  const std::string words = " reading the configuration and checking every module for the failing case";
  const size_t result_bytes = 5000;  // above the 4096-byte cap of the truncating pass
  // The whole history is counted again before each turn, which makes building slow for large
  // targets. Call this outside timed code.
  for (int i = 0; compress::count_contents(out) < target_tokens; ++i) {
    std::string t = "step " + std::to_string(i);
    for (int k = 0; k < 20; ++k) t += words;
    out.push_back(genai::Content::user_text(t));
    std::string id = "c" + std::to_string(i);
    // Each turn reads a different path, so no read repeats an earlier one.
    nlohmann::json args = {{"path", "src/file" + std::to_string(i) + ".cpp"}};
    out.push_back(genai::Content{"model", {genai::Part::from_function_call("Read", args, id)}});
    std::string body = "line " + std::to_string(i) + "\n";
    while (body.size() < result_bytes) body += words;
    out.push_back(genai::Content{"user", {genai::Part::from_function_response("Read", {{"output", body}}, id)}});
    out.push_back(genai::Content::model_text("Noted." + words));
  }
  return out;
}

void bm_compact_200k(benchmark::State& state) {
  if (!compress::shared_tokenizer()) {
    state.SkipWithError("no cl100k_base ranks file; run scripts/setup");
    return;
  }
  // The window stays at its default, so the size of the history alone decides which limits are
  // passed. Changing that default or the 200000 below can change which passes run.
  compress::Config cfg;
  cfg.llm = std::make_shared<InstantModel>();
  cfg.audit_path = "/dev/null";
  // One plugin serves all iterations of a call, so anything it keeps per session must be told
  // apart by the session id.
  auto p = compress::plugin_with_tools("compress", cfg);
  const auto contents = history(200000);
  const int64_t before = compress::count_contents(contents);
  int64_t after = 0;
  int64_t session = 0;
  for (auto _ : state) {
    // Making the session and copying the history are setup, so the clock is stopped for them.
    state.PauseTiming();
    runtime::InvocationContext inv;
    inv.ctx = Context::background();
    inv.session =
        std::make_shared<runtime::Session>("bench", "u", "s" + std::to_string(session++), nlohmann::json::object());
    runtime::CallbackContext cc(inv);
    genai::LLMRequest req;
    // A fresh copy is needed each time because before_model changes the request's contents in
    // place. Without it, later iterations would start from a history already compacted.
    req.contents = contents;
    state.ResumeTiming();
    (void)p.plugin->before_model(cc, req);
    state.PauseTiming();
    after = compress::count_contents(req.contents);
    // The clock must run again when the iteration ends, since the next one begins by pausing it.
    state.ResumeTiming();
  }
  // The real starting count is reported because the history can be somewhat over 200000 tokens.
  // The count after is that of the last iteration.
  state.counters["tokens_before"] = static_cast<double>(before);
  state.counters["tokens_after"] = static_cast<double>(after);
}
BENCHMARK(bm_compact_200k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
