// A loopback embeddings provider for the whole-process benchmarks: dense
// vectors drawn from each input's text, written with the nine significant
// digits a real provider sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ruvak::testsupport {
struct RecordedRequest;
struct Reply;
}  // namespace ruvak::testsupport

namespace ruvak::benchsupport {

// One vector of `dim` components for `text` (SplitMix64 over its FNV-1a
// digest), as a JSON array.
std::string vector_json(const std::string& text, int64_t dim);

// The answer to an OpenAI-style embeddings request, sent after `wait`.
testsupport::Reply embeddings_reply(const testsupport::RecordedRequest& req, int64_t dim, const std::string& model,
                                    std::chrono::milliseconds wait);

}  // namespace ruvak::benchsupport
