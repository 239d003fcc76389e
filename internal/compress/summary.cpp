/*
 * Has a model summarise the middle of a conversation and keeps the results under a hash of that
 * middle. cached_summariser splits the contents, derives the key and returns a callable that tries
 * the cache first and then the plain summariser, which cuts the transcript to its token budget
 * before sending it. The callable holds the cache by plain pointer, so the cache must outlive it.
 * The cache lock is not held during the model call, so two callers missing the same key may both
 * ask the model.
 */
#include "internal/compress/summary.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "internal/compress/count.hpp"

namespace ruvak::compress {

namespace {

// The five primes of xxHash64. Changing one changes the hash of all inputs.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// `r` must lie between 1 and 63, since 0 would shift by the full 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Takes the lowest address as the lowest byte, so 01 02 followed by zeros gives 0x0201. Going byte
// by byte gives the same hash on any host and needs no alignment.
uint64_t read64(const unsigned char* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

uint32_t read32(const unsigned char* p) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// Overflow is part of the hash: unsigned arithmetic wraps modulo 2^64.
uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = rotl(acc, 31);
  return acc * kP1;
}

uint64_t merge_round(uint64_t acc, uint64_t val) {
  acc ^= round(0, val);
  return acc * kP1 + kP4;
}

}  // namespace

uint64_t xxh64(std::string_view data, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = p + data.size();
  uint64_t h;
  if (data.size() >= 32) {
    uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
    // Valid as a pointer only because this branch has at least 32 bytes; the same fact lets the
    // loop run once before its test. For 70 bytes it takes two blocks and leaves 6.
    const auto* limit = end - 32;
    do {
      v1 = round(v1, read64(p));
      v2 = round(v2, read64(p + 8));
      v3 = round(v3, read64(p + 16));
      v4 = round(v4, read64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge_round(h, v1);
    h = merge_round(h, v2);
    h = merge_round(h, v3);
    h = merge_round(h, v4);
  } else {
    h = seed + kP5;
  }
  h += data.size();
  // Takes what the blocks left, or the whole of a short input, in steps of 8, 4 and 1. The 6 bytes
  // left of 70 go as one group of 4 and two single bytes.
  while (end - p >= 8) {
    h ^= round(0, read64(p));
    h = rotl(h, 27) * kP1 + kP4;
    p += 8;
  }
  if (end - p >= 4) {
    h ^= static_cast<uint64_t>(read32(p)) * kP1;
    h = rotl(h, 23) * kP2 + kP3;
    p += 4;
  }
  while (p < end) {
    h ^= (*p) * kP5;
    h = rotl(h, 11) * kP1;
    ++p;
  }
  // The final mixing lets the high bits reach the low ones, so that a small change in the input
  // affects the whole result.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// The separators keep settings apart that would run together as digits: head 1 with recent 23 is
// not head 12 with recent 3.
uint64_t summary_key(int keep_head, int keep_recent, const Contents& middle) {
  return xxh64(fmt::format("h={};r={};n={};", keep_head, keep_recent, middle.size()) + render_transcript(middle));
}

std::optional<std::string> SummaryCache::get(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing moves the node itself, so the iterator stored in the index stays valid and needs no
  // update.
  order_.splice(order_.begin(), order_, it->second);
  // Returns a copy made under the lock, so a later eviction cannot touch the caller's text.
  return it->second->second;
}

void SummaryCache::put(uint64_t key, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  // A known key gets the new text and moves to the front; the size does not grow, so no eviction
  // is needed.
  if (it != index_.end()) {
    it->second->second = std::move(text);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(text));
  index_[key] = order_.begin();
  // The index entry goes first because its key is read from the node about to be removed. At
  // capacity 16 the 17th key drops the one unused longest; at capacity 0 the new entry itself is
  // dropped.
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

namespace {
constexpr char kSummaryInstruction[] =
    "Summarise the following agent transcript in fewer than 500 words. Keep the file paths touched, the tool "
    "names invoked, the decisions made, the open questions and the errors met. Leave out small talk, "
    "intermediate reasoning and verbose tool output. Write past-tense bullet points.";
}  // namespace

std::string bound_transcript(std::string_view transcript, int64_t max_tokens) {
  if (max_tokens <= 0) return std::string(transcript);
  const int64_t tokens = count_text(transcript);
  if (tokens <= max_tokens) return std::string(transcript);
  // The share of bytes kept follows the share of tokens allowed, lowered
  // until the cut text fits; the end (the latest turns) gets the larger part.
  double share = static_cast<double>(max_tokens) / static_cast<double>(tokens);
  // One cut may not fit, since tokens are not spread evenly over the bytes and the note costs some
  // too. With 500 of 1000 tokens allowed, the shares tried are 0.5, 0.4, 0.32 and so on.
  for (int attempt = 0; attempt < 12; ++attempt, share *= 0.8) {
    const auto budget = static_cast<size_t>(static_cast<double>(transcript.size()) * share);
    // Two fifths go to the beginning: a budget of 1000 bytes gives 400 to the head and 600 to the
    // tail.
    size_t head = budget * 2 / 5;
    size_t tail = budget - head;
    // Cut at line ends when there are any in reach.
    if (size_t nl = transcript.rfind('\n', head); nl != std::string_view::npos && nl > 0) head = nl + 1;
    size_t tail_from = transcript.size() - tail;
    // Searching forward can only shorten the tail. A newline that is the last byte is passed over,
    // as cutting there would leave no tail.
    if (size_t nl = transcript.find('\n', tail_from); nl != std::string_view::npos && nl + 1 < transcript.size())
      tail_from = nl + 1;
    // Keeps the two parts from overlapping, which would repeat bytes and make the difference below
    // wrap.
    if (tail_from < head) tail_from = head;
    std::string out(transcript.substr(0, head));
    out += fmt::format("\n[... {} bytes of the transcript left out here to fit the summarising model ...]\n\n",
                       tail_from - head);
    out.append(transcript.substr(tail_from));
    if (count_text(out) <= max_tokens) return out;
  }
  // No attempt fitted, so the note alone stands for the transcript.
  return fmt::format("[... {} bytes of the transcript left out here to fit the summarising model ...]\n",
                     transcript.size());
}

Summariser summariser(genai::ModelPtr model, Context ctx, int64_t max_request_tokens) {
  return [model = std::move(model), ctx = std::move(ctx),
          max_request_tokens](const std::string& transcript) -> Result<std::string> {
    const std::string lead = std::string(kSummaryInstruction) + "\n\n";
    // What the request holds besides the transcript: the instruction and
    // the content itself.
    const int64_t fixed = count_contents({genai::Content::user_text(lead)});
    // The floor of 1 matters because bound_transcript takes 0 or less as no bound. A limit of 100
    // with 120 fixed tokens gives 1, not -20.
    const int64_t room = max_request_tokens > 0 ? std::max<int64_t>(max_request_tokens - fixed, 1) : 0;
    genai::LLMRequest req;
    req.contents.push_back(genai::Content::user_text(lead + bound_transcript(transcript, room)));
    std::string text;
    Status st = model->generate(ctx, req, false, [&](const genai::LLMResponse& r) {
      if (r.content)
        for (const auto& p : r.content->parts) text += p.text;
      return true;
    });
    // Text collected before the failure is dropped with it.
    if (!st.ok()) return st.error();
    return text;
  };
}

Summariser cached_summariser(genai::ModelPtr model, Context ctx, int64_t max_request_tokens, SummaryCache* cache,
                             int keep_head, int keep_recent, const Contents& contents) {
  if (!model) return {};
  Summariser plain = summariser(std::move(model), std::move(ctx), max_request_tokens);
  // Negative settings count as 0; cast directly to size_t they would become huge.
  const size_t h = static_cast<size_t>(std::max(keep_head, 0)), r = static_cast<size_t>(std::max(keep_recent, 0));
  // With 5 contents, head 2 and recent 3 leave no middle, so there is nothing to build a key from.
  if (!cache || h + r >= contents.size()) return plain;
  // The key is fixed here, from the contents, and not from the transcript passed later. The
  // callable must therefore be given the transcript of this same middle, or it would store a
  // summary under the wrong key.
  Split s = split_middle(contents, keep_head, keep_recent);
  const uint64_t key = summary_key(keep_head, keep_recent, s.middle);
  return [plain = std::move(plain), cache, key](const std::string& transcript) -> Result<std::string> {
    if (auto hit = cache->get(key)) return *hit;
    auto reply = plain(transcript);
    // A blank reply is returned but not stored, and neither is an error, so the next call asks the
    // model again.
    if (reply.ok() && !str::trim_space(*reply).empty()) cache->put(key, *reply);
    return reply;
  };
}

}  // namespace ruvak::compress
