// Stream parsing throughput and per-request overhead of the model providers.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVAK_BENCH=ON
//   cmake --build build/bench --target llm_stream_bench && build/bench/bench/llm/llm_stream_bench
//
// Parse*: event-stream bodies held in memory, fed in 16 KiB or 1-byte pieces
// (bytes/s is the parsing rate). Loopback*: whole calls against a local scripted
// server, timed by the wall clock, since the server and the transfer run on
// other threads than the benchmark's (bytes/s includes HTTP; time per
// iteration is the call's cost). encode_openai_request: the body of one
// call of an agent with 40 tools of five fields each (a list of records among
// them) and a 12 KB instruction; mode 0: the request as a JSON tree, then
// written out; 1: a call whose tools differ from the last call's (the tool
// list written straight from the declarations); 2: a later call with the same
// tools (the tool list's text kept).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "internal/llm/anthropic.hpp"
#include "internal/llm/gemini.hpp"
#include "internal/llm/llm.hpp"
#include "internal/llm/openai.hpp"
#include "tests/support/http/server.hpp"

namespace {

using ruvak::Context;
using ruvak::testsupport::Reply;
using ruvak::testsupport::ScriptedServer;
namespace genai = ruvak::genai;
namespace llm = ruvak::llm;

constexpr int64_t kPiece = 16 * 1024;

std::string piece_text(int i) { return "token " + std::to_string(i) + " with some text, "; }

std::vector<std::string> openai_chunks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    nlohmann::json c = {{"choices", {{{"index", 0}, {"delta", {{"content", piece_text(i)}}}}}}};
    out.push_back("data: " + ruvak::json::dump(c) + "\n\n");
  }
  out.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"
                "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::vector<std::string> anthropic_chunks(int n) {
  std::vector<std::string> out;
  out.push_back("event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n");
  out.push_back("event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n");
  for (int i = 0; i < n; ++i) {
    nlohmann::json d = {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece_text(i)}}}};
    out.push_back("event: content_block_delta\ndata: " + ruvak::json::dump(d) + "\n\n");
  }
  out.push_back("event: message_delta\ndata: {\"usage\":{\"output_tokens\":5}}\n\n");
  out.push_back("event: message_stop\ndata: {}\n\n");
  return out;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string s;
  for (const auto& c : chunks) s += c;
  return s;
}

template <typename Stream>
void parse_body(benchmark::State& state, const std::string& body, size_t piece) {
  size_t partials = 0;
  genai::YieldFn yield = [&](const genai::LLMResponse&) {
    ++partials;
    return true;
  };
  for (auto _ : state) {
    Stream s(yield);
    for (size_t off = 0; off < body.size(); off += piece) {
      if (!s.feed(std::string_view(body).substr(off, piece))) break;
    }
    s.finish();
    auto final_response = s.final_response();
    benchmark::DoNotOptimize(final_response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["partials/iter"] = static_cast<double>(partials) / static_cast<double>(state.iterations());
}

// Arguments: events, then the size of the pieces fed (1: byte by byte, as
// a slow connection may deliver them).
void parse_openai_stream(benchmark::State& state) {
  parse_body<llm::OpenAIStream>(state, joined(openai_chunks(static_cast<int>(state.range(0)))),
                                static_cast<size_t>(state.range(1)));
}
BENCHMARK(parse_openai_stream)->Args({1000, kPiece})->Args({20000, kPiece})->Args({1000, 1});

void parse_anthropic_stream(benchmark::State& state) {
  parse_body<llm::AnthropicStream>(state, joined(anthropic_chunks(static_cast<int>(state.range(0)))),
                                   static_cast<size_t>(state.range(1)));
}
BENCHMARK(parse_anthropic_stream)->Args({1000, kPiece})->Args({20000, kPiece})->Args({1000, 1});

genai::LLMRequest small_request() {
  genai::LLMRequest req;
  req.contents.push_back(genai::Content::user_text("hello"));
  return req;
}

void loopback_openai_stream(benchmark::State& state) {
  ScriptedServer srv;
  auto chunks = openai_chunks(static_cast<int>(state.range(0)));
  size_t bytes = joined(chunks).size();
  srv.set_fallback(Reply::stream(chunks));
  auto model = llm::make_openai("bench", "k", srv.base_url());
  auto req = small_request();
  for (auto _ : state) {
    auto st = model->generate(Context(), req, true, [](const genai::LLMResponse&) { return true; });
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(loopback_openai_stream)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> gemini_chunks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    nlohmann::json c = {{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", piece_text(i)}}}}}}}}}};
    if (i == n - 1) c["candidates"][0]["finishReason"] = "STOP";
    out.push_back("data: " + ruvak::json::dump(c) + "\r\n\r\n");
  }
  return out;
}

void loopback_gemini_stream(benchmark::State& state) {
  ScriptedServer srv;
  auto chunks = gemini_chunks(static_cast<int>(state.range(0)));
  size_t bytes = joined(chunks).size();
  srv.set_fallback(Reply::stream(chunks));
  auto model = llm::gemini::make_model(Context(), "bench", {.api_key = "k", .base_url = srv.base_url()});
  if (!model.ok()) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  auto req = small_request();
  for (auto _ : state) {
    auto st = (*model)->generate(Context(), req, true, [](const genai::LLMResponse&) { return true; });
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(loopback_gemini_stream)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void loopback_request_overhead(benchmark::State& state) {
  ScriptedServer srv;
  bool anthropic = state.range(0) == 1;
  srv.set_fallback(Reply::json(200, anthropic ? R"({"content":[{"type":"text","text":"ok"}]})"
                                              : R"({"choices":[{"message":{"content":"ok"}}]})"));
  auto model =
      anthropic ? llm::make_anthropic("bench", "k", srv.base_url()) : llm::make_openai("bench", "k", srv.base_url());
  auto req = small_request();
  for (auto _ : state) {
    auto st = model->generate(Context(), req, false, [](const genai::LLMResponse&) { return true; });
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetLabel(anthropic ? "anthropic" : "openai");
}
BENCHMARK(loopback_request_overhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

genai::LLMRequest agent_request(int tools) {
  genai::LLMRequest req;
  req.config.system_instruction = genai::Content{"system", {genai::Part::from_text(std::string(12000, 'x'))}};
  req.contents.push_back(genai::Content::user_text("hello"));
  genai::Tool t;
  for (int i = 0; i < tools; ++i) {
    genai::FunctionDeclaration d{"tool_" + std::to_string(i), "Does thing " + std::to_string(i) + " to the files."};
    genai::Schema p;
    p.type = genai::Type::Object;
    for (const char* f : {"path", "pattern", "mode"}) {
      p.properties[f].type = genai::Type::String;
      p.properties[f].description = std::string("the ") + f + " to use";
    }
    p.properties["limit"].type = genai::Type::Integer;
    p.properties["mode"].enum_values = {"read", "write", "append"};
    genai::Schema entry;
    entry.type = genai::Type::Object;
    entry.properties["old"].type = genai::Type::String;
    entry.properties["new"].type = genai::Type::String;
    entry.required = {"old", "new"};
    p.properties["edits"].type = genai::Type::Array;
    p.properties["edits"].items = std::make_shared<genai::Schema>(entry);
    p.required = {"path"};
    d.parameters = std::move(p);
    t.function_declarations.push_back(std::move(d));
  }
  req.config.tools.push_back(std::move(t));
  return req;
}

void encode_openai_request(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const genai::LLMRequest req = agent_request(static_cast<int>(state.range(1)));
  llm::OpenAIProvider kept("m", "k", "http://127.0.0.1:1", {});
  genai::LLMRequest other = req;
  other.config.tools.at(0).function_declarations.at(0).description += " Twice.";
  bool flip = false;
  if (mode == 2) benchmark::DoNotOptimize(kept.encode_request(req, false));
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    if (mode == 0) {
      body = ruvak::json::dump(kept.build_request(req, false));
    } else if (mode == 1) {
      // Two tool lists in turn: the kept text never fits.
      body = kept.encode_request((flip = !flip) ? req : other, false);
    } else {
      body = kept.encode_request(req, false);
    }
    bytes += static_cast<int64_t>(body.size());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(encode_openai_request)
    ->ArgsProduct({{0, 1, 2}, {40}})
    ->ArgNames({"mode", "tools"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
