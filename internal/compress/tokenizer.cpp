#include "internal/compress/tokenizer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <limits>

#include <utf8proc.h>

#include "base/fs.hpp"
#include "base/path.hpp"

#ifndef RUVAK_DATA_DIR
#define RUVAK_DATA_DIR ""
#endif

namespace ruvak::compress {

namespace {

// Version 1 holds the ranks alone; version 2 adds the lookup table (see
// scripts/cl100k-data.mjs), so that a start reads it instead of building it.
constexpr std::string_view kMagic = "ruvak-bpe 1\n";
constexpr std::string_view kMagicIndexed = "ruvak-bpe 2\n";
// The magic, then u32 tokens, u32 log2 of the slot count, u32 bytes of the
// records, u32 0.
constexpr size_t kIndexedHeader = 12 + 16;
// Pieces longer than this are merged in slices of this size: the merge is
// quadratic in the piece's length, and such pieces (a long run of letters or
// signs, an encoded blob) would otherwise stall the count.
constexpr size_t kMaxPiece = 512;

enum class Class { Letter, Number, Space, Other };

struct Rune {
  Class cls;
  char32_t r;
  size_t width;
};

// The white space of the encoding's pattern (its \s): the ECMAScript set.
bool pattern_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

Rune rune_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    char32_t r = c;
    Class cls = Class::Other;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      cls = Class::Letter;
    else if (c >= '0' && c <= '9')
      cls = Class::Number;
    else if (pattern_space(r))
      cls = Class::Space;
    return {cls, r, 1};
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {Class::Other, 0xFFFD, 1};  // an invalid byte stands alone
  Class cls = Class::Other;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: cls = Class::Letter; break;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: cls = Class::Number; break;
    default:
      if (pattern_space(static_cast<char32_t>(cp))) cls = Class::Space;
  }
  return {cls, static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

bool is_newline(char32_t r) { return r == '\r' || r == '\n'; }

// The length of a contraction ('s 't 're 've 'm 'll 'd, any letter case) at
// s[i], 0 when none.
size_t contraction_at(std::string_view s, size_t i) {
  if (s[i] != '\'' || i + 1 >= s.size()) return 0;
  auto lower = [&](size_t k) -> char {
    if (k >= s.size()) return 0;
    char c = s[k];
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  char a = lower(i + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  char b = lower(i + 2);
  if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
  return 0;
}

// The length of the piece that starts at s[i]. The alternatives are tried
// in the order of the encoding's pattern:
//   contractions | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} |
//    ?[^\s\p{L}\p{N}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
size_t piece_at(std::string_view s, size_t i) {
  if (size_t n = contraction_at(s, i)) return n;
  const Rune cur = rune_at(s, i);
  auto letters_from = [&](size_t k) {
    while (k < s.size()) {
      Rune r = rune_at(s, k);
      if (r.cls != Class::Letter) break;
      k += r.width;
    }
    return k;
  };
  if (cur.cls == Class::Letter) return letters_from(i + cur.width) - i;
  const size_t next = i + cur.width;
  if (cur.cls != Class::Number && !is_newline(cur.r) && next < s.size() && rune_at(s, next).cls == Class::Letter)
    return letters_from(next) - i;
  if (cur.cls == Class::Number) {
    size_t k = next;
    for (int taken = 1; taken < 3 && k < s.size(); ++taken) {
      Rune r = rune_at(s, k);
      if (r.cls != Class::Number) break;
      k += r.width;
    }
    return k - i;
  }
  size_t others = 0;  // where the run of signs starts
  if (cur.cls == Class::Other)
    others = i;
  else if (cur.r == ' ' && next < s.size() && rune_at(s, next).cls == Class::Other)
    others = next;
  else
    others = std::string_view::npos;
  if (others != std::string_view::npos) {
    size_t k = others;
    while (k < s.size()) {
      Rune r = rune_at(s, k);
      if (r.cls != Class::Other) break;
      k += r.width;
    }
    while (k < s.size() && is_newline(static_cast<unsigned char>(s[k]))) ++k;
    return k - i;
  }
  // White space: the run [i, end).
  size_t end = i;
  size_t last_newline_end = 0;  // just past the last CR or LF of the run
  size_t last_start = i;        // where the run's last character starts
  while (end < s.size()) {
    Rune r = rune_at(s, end);
    if (r.cls != Class::Space) break;
    last_start = end;
    end += r.width;
    if (is_newline(r.r)) last_newline_end = end;
  }
  if (last_newline_end != 0) return last_newline_end - i;
  if (end == s.size()) return end - i;
  if (last_start > i) return last_start - i;  // leave the last space to the word after it
  return end - i;
}

uint32_t read_u32(const char* p) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(p[k]);
  return v;
}

// The table's hash, the one scripts/cl100k-data.mjs writes the table with.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
  return h;
}

// Room for the table of a version 1 file of `bytes` (none for version 2,
// whose table is in the file).
size_t table_room(std::string_view head, size_t bytes) {
  if (head.substr(0, kMagicIndexed.size()) == kMagicIndexed) return 0;
  size_t slots = 512;
  while (slots < (bytes / 6) * 2) slots <<= 1;
  return slots;
}

}  // namespace

std::vector<std::string_view> Tokenizer::split(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = piece_at(text, i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

class Tokenizer::Arena {
 public:
  // Room for a ranks file of `bytes` and a table of `slots`.
  static std::shared_ptr<Arena> make(size_t bytes, size_t slots) {
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t want = ((bytes + 7) & ~size_t(7)) + slots * sizeof(Slot);
    const size_t size = (want + kHuge - 1) & ~(kHuge - 1);
    // Twice the alignment more than needed, to start on a huge-page boundary.
    void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (at + kHuge - 1) & ~uintptr_t(kHuge - 1);
    if (aligned > at) ::munmap(raw, aligned - at);
    if (const uintptr_t end = at + size + kHuge; end > aligned + size)
      ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; fine when refused
    auto a = std::make_shared<Arena>();
    a->base_ = reinterpret_cast<char*>(aligned);
    a->size_ = size;
    a->data_room_ = (bytes + 7) & ~size_t(7);
    return a;
  }
  // The file itself, mapped read-only: a version 2 file is used as it is
  // stored, so its pages are read from the page cache at first touch
  // instead of copied into fresh zeroed ones.
  static std::shared_ptr<Arena> map(int fd, size_t bytes) {
    if (bytes == 0) return nullptr;
    void* raw = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto a = std::make_shared<Arena>();
    a->base_ = static_cast<char*>(raw);
    a->size_ = bytes;
    a->data_room_ = bytes;
    return a;
  }
  ~Arena() {
    if (base_) ::munmap(base_, size_);
  }
  char* data() { return base_; }
  Slot* slots() { return reinterpret_cast<Slot*>(base_ + data_room_); }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t data_room_ = 0;
};

Result<std::unique_ptr<Tokenizer>> Tokenizer::load(const std::string& path) {
  // Read straight into the arena: a string in between would touch as many
  // pages again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::wrap("tokenizer", Error::from_errno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (int64_t(64) << 20)) {
    ::close(fd);
    return Error("tokenizer " + path + ": not a ranks file of a plausible size");
  }
  const size_t bytes = static_cast<size_t>(st.st_size);
  char head[kMagicIndexed.size()] = {};
  const ssize_t head_n = ::pread(fd, head, sizeof head, 0);
  const std::string_view head_text(head, head_n > 0 ? size_t(head_n) : 0);
  if (head_text == kMagicIndexed) {
    auto mapped = Arena::map(fd, bytes);
    ::close(fd);
    if (!mapped) return Error("tokenizer " + path + ": cannot map the file");
    auto t = build(std::move(mapped), bytes);
    if (!t.ok()) return Error::wrap("tokenizer " + path, t.error());
    return t;
  }
  auto arena = Arena::make(bytes, table_room(head_text, bytes));
  if (!arena) {
    ::close(fd);
    return Error("tokenizer " + path + ": out of memory");
  }
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::read(fd, arena->data() + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes) return Error("tokenizer " + path + ": short read");
  auto t = build(std::move(arena), bytes);
  if (!t.ok()) return Error::wrap("tokenizer " + path, t.error());
  return t;
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_data(std::string data) {
  auto arena = Arena::make(data.size(), table_room(data, data.size()));
  if (!arena) return Error("tokenizer: out of memory");
  std::memcpy(arena->data(), data.data(), data.size());
  return build(std::move(arena), data.size());
}

uint32_t Tokenizer::rank_of(std::string_view token) const {
  if (!slots_) return kNoRank;
  // A table read from a file is not trusted: every offset is checked, and
  // the probe stops after a full turn even if no slot is empty.
  size_t i = fnv1a(token) & mask_;
  for (size_t probes = 0; probes <= mask_; ++probes, i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.off == 0) return kNoRank;
    if (s.off >= data_.size() || data_.size() - s.off < token.size()) continue;
    if (static_cast<unsigned char>(data_[s.off - 1]) == token.size() &&
        std::memcmp(data_.data() + s.off, token.data(), token.size()) == 0)
      return s.rank;
  }
  return kNoRank;
}

void Tokenizer::add_rank(uint32_t off, size_t len, uint32_t rank) {
  const std::string_view token(data_.data() + off, len);
  for (size_t i = fnv1a(token) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.off == 0) {
      s = Slot{off, rank};
      ++size_;
      return;
    }
    if (static_cast<unsigned char>(data_[s.off - 1]) == len &&
        std::memcmp(data_.data() + s.off, token.data(), len) == 0)
      return;
  }
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::build(std::shared_ptr<Arena> arena, size_t bytes) {
  const std::string_view d(arena->data(), bytes);
  if (d.size() > std::numeric_limits<uint32_t>::max()) return Error("ranks file too large");
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  t->arena_ = arena;
  t->data_ = d;
  if (d.substr(0, kMagicIndexed.size()) == kMagicIndexed) {
    auto st = t->use_table();
    if (!st.ok()) return st.error();
  } else {
    auto st = t->build_table();
    if (!st.ok()) return st.error();
  }
  // Every single byte is a token of the encoding; without them the merge
  // below could not start.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (t->rank_of(std::string_view(&c, 1)) == kNoRank) return Error("ranks lack a single-byte token");
  }
  return t;
}

Status Tokenizer::use_table() {
  static_assert(std::endian::native == std::endian::little, "the table is read as it is stored");
  const std::string_view d = data_;
  if (d.size() < kIndexedHeader) return Error("truncated header");
  const uint32_t tokens = read_u32(d.data() + 12);
  const uint32_t bits = read_u32(d.data() + 16);
  const uint32_t records = read_u32(d.data() + 20);
  if (read_u32(d.data() + 24) != 0) return Error("unknown header field");
  if (bits < 9 || bits > 28) return Error("implausible table size");
  const size_t slots = size_t(1) << bits;
  if (tokens == 0 || size_t(tokens) * 2 > slots) return Error("table more than half full");
  if (records > d.size() - kIndexedHeader) return Error("truncated records");
  const size_t table_at = (kIndexedHeader + records + 7) & ~size_t(7);
  if (d.size() < table_at || d.size() - table_at != slots * sizeof(Slot)) return Error("table size mismatch");
  slots_ = reinterpret_cast<Slot*>(arena_->data() + table_at);
  mask_ = slots - 1;
  size_ = tokens;
  return {};
}

Status Tokenizer::build_table() {
  const std::string_view d = data_;
  if (d.substr(0, kMagic.size()) != kMagic) return Error("not a ranks file");
  // A first pass counts the records (and finds a truncated one); the table
  // is then made at most half full.
  size_t records = 0;
  for (size_t i = kMagic.size(); i < d.size(); ++records) {
    if (d.size() - i < 5) return Error("truncated record");
    size_t len = static_cast<unsigned char>(d[i + 4]);
    if (len == 0 || d.size() - i - 5 < len) return Error("truncated record");
    i += 5 + len;
  }
  size_t cap = 512;
  while (cap < records * 2) cap <<= 1;
  // The arena's pages are zero: every slot starts empty.
  slots_ = arena_->slots();
  mask_ = cap - 1;
  for (size_t i = kMagic.size(); i < d.size();) {
    if (d.size() - i < 5) return Error("truncated record");
    uint32_t rank = read_u32(d.data() + i);
    size_t len = static_cast<unsigned char>(d[i + 4]);
    i += 5;
    if (len == 0 || d.size() - i < len) return Error("truncated record");
    add_rank(static_cast<uint32_t>(i), len, rank);
    i += len;
  }
  return {};
}

size_t Tokenizer::count_piece(std::string_view piece) const {
  if (piece.size() > kMaxPiece) {
    size_t n = 0;
    for (size_t i = 0; i < piece.size(); i += kMaxPiece) n += count_piece(piece.substr(i, kMaxPiece));
    return n;
  }
  if (piece.size() <= 1 || rank_of(piece) != kNoRank) return 1;
  // bounds[k] is where part k starts; rank[k] the rank of parts k and k+1
  // taken together.
  std::vector<size_t> bounds(piece.size() + 1);
  for (size_t k = 0; k <= piece.size(); ++k) bounds[k] = k;
  auto pair_rank = [&](size_t k) -> uint32_t {
    if (k + 2 >= bounds.size()) return kNoRank;
    return rank_of(piece.substr(bounds[k], bounds[k + 2] - bounds[k]));
  };
  std::vector<uint32_t> rank(bounds.size());
  for (size_t k = 0; k < rank.size(); ++k) rank[k] = pair_rank(k);
  while (bounds.size() > 2) {
    size_t best = 0;
    uint32_t best_rank = kNoRank;
    for (size_t k = 0; k + 2 < bounds.size(); ++k)
      if (rank[k] < best_rank) best_rank = rank[k], best = k;
    if (best_rank == kNoRank) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    rank.erase(rank.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    rank[best] = pair_rank(best);
    if (best > 0) rank[best - 1] = pair_rank(best - 1);
  }
  return bounds.size() - 1;
}

size_t Tokenizer::count(std::string_view text) const {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = piece_at(text, i);
    n += count_piece(text.substr(i, len));
    i += len;
  }
  return n;
}

std::vector<std::string> default_tokenizer_paths() {
  std::vector<std::string> out;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string dir = path::dir(std::string(buf, static_cast<size_t>(n)));
    out.push_back(path::join({dir, "cl100k_base.bpe"}));
    out.push_back(path::join({dir, "..", "share", "ruvak", "cl100k_base.bpe"}));
  }
  std::string_view data_dir = RUVAK_DATA_DIR;
  if (!data_dir.empty()) out.push_back(path::join({std::string(data_dir), "cl100k_base.bpe"}));
  return out;
}

}  // namespace ruvak::compress
