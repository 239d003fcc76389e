// The vector file reader. Each input is read as it is and once more with
// the file checksum it should end with put in place of its last four bytes,
// so that the fuzzer gets past the trailer to the sections and their checks.
// Files of more than kMaxFuzzDim dimensions are skipped: rebuilding their
// matrices costs d^3 operations by design, which is time, not a fault.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"
#include "sorqel/internal/codec/codec.hpp"
#include "sorqel/sorqel.hpp"

namespace {

constexpr int64_t kMaxFuzzDim = 512;

// The "dim" of the header, when the input has one that decodes.
std::optional<int64_t> header_dim(std::string_view file) {
  if (file.size() < 12) return std::nullopt;
  uint32_t len = ruvak::sorqel::codec::get_u32(reinterpret_cast<const uint8_t*>(file.data()) + 8);
  if (len > file.size() - 12) return std::nullopt;
  auto header = ruvak::json::parse(file.substr(12, len));
  if (!header.ok() || !header->is_object()) return std::nullopt;
  auto it = header->find("dim");
  if (it == header->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

void load(std::string_view file) {
  using namespace ruvak;
  using namespace ruvak::sorqel;
  if (auto dim = header_dim(file); dim && *dim > kMaxFuzzDim) return;
  codec::MemorySource source(file);
  auto idx = sorqel::load_id_map(source);
  if (!idx.ok()) return;
  // What was read writes back and reads again as the same index.
  std::string written;
  codec::StringSink sink(written);
  fuzz::require(idx->write(sink).ok(), "a loaded index writes", file);
  codec::MemorySource again_source(written);
  auto again = sorqel::load_id_map(again_source);
  fuzz::require(again.ok(), "a written index loads", file);
  fuzz::require(again->len() == idx->len() && again->slot_count() == idx->slot_count(),
                "a written index keeps its slots", file);
  const auto& cfg = idx->base().config();
  std::vector<float> query(static_cast<size_t>(cfg.dim), 0.5f);
  auto found = idx->search(query, 3);
  if (found.ok()) {
    fuzz::require(found->ids.size() == found->scores.size() && found->ids.size() <= 3, "a search gives at most k",
                  file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  using namespace ruvak::sorqel;
  std::string_view file = fuzz::as_text(data, size);
  load(file);
  if (file.size() > 4) {
    std::string sealed(file.substr(0, file.size() - 4));
    uint32_t crc = codec::crc32(std::span(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
    uint8_t trailer[4];
    codec::put_u32(trailer, crc);
    sealed.append(reinterpret_cast<const char*>(trailer), 4);
    if (sealed != file) load(sealed);
  }
  return 0;
}
