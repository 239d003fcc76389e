// The summariser of the middle of a long request and the per-session cache
// that serves a summary again while the same middle comes back.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "internal/compress/passes.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::compress {

// xxHash64 of `data`.
uint64_t xxh64(std::string_view data, uint64_t seed = 0);

// The cache key of a middle: xxHash64 of "h=<head>;r=<recent>;n=<size>;"
// followed by the middle's transcript (the settings as configured).
uint64_t summary_key(int keep_head, int keep_recent, const Contents& middle);

// A least-recently-used map from key to summary, safe for concurrent use.
class SummaryCache {
 public:
  explicit SummaryCache(size_t capacity = 16) : capacity_(capacity) {}
  std::optional<std::string> get(uint64_t key);
  void put(uint64_t key, std::string text);

 private:
  using Entry = std::pair<uint64_t, std::string>;
  std::mutex mu_;
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};

// The transcript cut to at most `max_tokens` tokens: its beginning and its
// end, each at a line end, and between them a note of how many bytes were
// left out. A transcript within the bound, or a bound of 0 or less, is kept
// whole.
std::string bound_transcript(std::string_view transcript, int64_t max_tokens);

// Asks `model`, without streaming and under `ctx`, for a summary of a
// transcript: the texts of every response joined. The request counts at
// most `max_request_tokens` tokens (0 or less: no bound): a longer
// transcript is cut with bound_transcript.
Summariser summariser(genai::ModelPtr model, Context ctx, int64_t max_request_tokens);

// The summariser for these contents: none without a model; the plain one
// when the split leaves no middle; else one that answers from `cache` for
// the same middle and stores new non-blank summaries there.
Summariser cached_summariser(genai::ModelPtr model, Context ctx, int64_t max_request_tokens, SummaryCache* cache,
                             int keep_head, int keep_recent, const Contents& contents);

}  // namespace ruvak::compress
