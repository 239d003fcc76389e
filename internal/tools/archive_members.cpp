#include "internal/tools/archive_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

namespace ruvak::tools {
namespace {

// Reads `n` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t n, std::string* out)>;
// True when the bytes end exactly at `offset`.
using EndsAt = std::function<bool(uint64_t offset)>;

constexpr size_t kBlock = 512;
// The largest pax header or GNU long name read.
constexpr uint64_t kMaxHeaderText = uint64_t{1} << 20;
// The largest zip central directory read.
constexpr uint64_t kMaxCentralDirectory = uint64_t{64} << 20;

bool name_escapes(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

std::string_view field(const std::string& h, size_t at, size_t len) {
  std::string_view f(h.data() + at, len);
  return f.substr(0, f.find('\0'));
}

// A tar number field: octal digits (blanks and NULs around them), or
// base-256 when the first byte's high bit is set.
bool tar_number(const std::string& h, size_t at, size_t len, uint64_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(h.data() + at);
  uint64_t v = 0;
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return false;  // negative
    v = p[0] & 0x3f;
    for (size_t i = 1; i < len; i++) {
      if (v >> 55) return false;
      v = (v << 8) | p[i];
    }
    *out = v;
    return true;
  }
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == '\0')) i++;
  bool digits = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; i++) {
    if (v >> 60) return false;
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  for (; i < len; i++)
    if (p[i] != ' ' && p[i] != '\0') return false;
  *out = digits ? v : 0;
  return true;
}

bool tar_checksum_ok(const std::string& h) {
  uint64_t stored = 0;
  if (!tar_number(h, 148, 8, &stored)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == stored;
}

// The records of a pax header ("LEN key=value\n"): `path` and whether a
// link name is given (`link_path`, its value).
bool read_pax(std::string_view text, std::string* path, bool* link, std::string* link_path) {
  while (!text.empty()) {
    size_t len = 0, i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      len = len * 10 + static_cast<size_t>(text[i] - '0');
      if (len > text.size()) return false;
      i++;
    }
    if (i == 0 || i >= text.size() || text[i] != ' ' || len <= i + 1 || len > text.size() || text[len - 1] != '\n')
      return false;
    const std::string_view record = text.substr(i + 1, len - i - 2);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq);
    if (key == "path") *path = std::string(record.substr(eq + 1));
    if (key == "linkpath") {
      *link = true;
      *link_path = std::string(record.substr(eq + 1));
    }
    text.remove_prefix(len);
  }
  return true;
}

// Reads the headers in order, each offset past the last one: a stream
// read forward serves as well as a file.
Result<ArchiveMembers> read_tar(const ReadAt& read, const EndsAt& ends_at) {
  ArchiveMembers out;
  std::string long_name;
  bool long_link = false;
  std::string long_link_name;
  uint64_t off = 0;
  std::string h;
  while (true) {
    if (off > 0 && ends_at(off)) break;  // no end blocks: the members read are all
    if (!read(off, kBlock, &h)) return Error("a truncated tar archive", ErrorKind::Invalid);
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) {
      if (off == 0) return Error("not a tar archive", ErrorKind::Invalid);
      break;
    }
    if (!tar_checksum_ok(h)) return Error("not a tar archive, or a damaged one", ErrorKind::Invalid);
    uint64_t member_size = 0;
    if (!tar_number(h, 124, 12, &member_size)) return Error("a damaged tar header", ErrorKind::Invalid);
    const uint64_t data = off + kBlock;
    const uint64_t padded = (member_size + kBlock - 1) / kBlock * kBlock;
    // Data running past the end fails the next header's read.
    if (padded < member_size || data + padded < data) return Error("a truncated tar archive", ErrorKind::Invalid);
    const char type = h[156];
    std::string text;
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (member_size > kMaxHeaderText || !read(data, static_cast<size_t>(member_size), &text))
        return Error("a tar header text too large to read", ErrorKind::Invalid);
    }
    switch (type) {
      case 'L': long_name = text.substr(0, text.find('\0')); break;
      case 'K':
        long_link = true;
        long_link_name = text.substr(0, text.find('\0'));
        break;
      case 'x':
      case 'g': {
        std::string path, link_path;
        bool link = false;
        if (!read_pax(text, &path, &link, &link_path)) return Error("a damaged pax header", ErrorKind::Invalid);
        out.links = out.links || link;
        if (type == 'x' && !path.empty()) long_name = path;
        if (type == 'x' && link) {
          long_link = true;
          long_link_name = link_path;
        }
        if (type == 'g' && link) out.link_names_known = false;
        break;
      }
      case 'V': break;  // a volume label names no file
      case '1':
      case '2':
      case '0':
      case '\0':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case 'S': {
        if (++out.count > kMaxArchiveMembers) return Error("a tar archive of too many members", ErrorKind::Invalid);
        std::string name = long_name;
        if (name.empty()) {
          const std::string_view prefix = field(h, 345, 155);
          name = std::string(field(h, 0, 100));
          if (field(h, 257, 5) == "ustar" && !prefix.empty() && h[257 + 5] == '\0')
            name = std::string(prefix) + "/" + name;
        }
        out.escapes = out.escapes || name_escapes(name);
        out.links = out.links || long_link || type == '1' || type == '2';
        if (long_link || type == '1' || type == '2') {
          const bool hard = type == '1';
          std::string target = long_link ? long_link_name : std::string(field(h, 157, 100));
          out.link_members.push_back({name, hard ? std::string() : std::move(target), hard});
        }
        long_name.clear();
        long_link = false;
        long_link_name.clear();
        break;
      }
      default: return Error(std::string("a tar member of an unknown type '") + type + "'", ErrorKind::Invalid);
    }
    off = data + padded;
  }
  return out;
}

uint32_t le16(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The longest stored link target read from a zip; a longer one is untold.
constexpr uint32_t kMaxStoredTarget = 4096;

Result<ArchiveMembers> read_zip(const ReadAt& read, uint64_t size) {
  constexpr size_t kEnd = 22;
  if (size < kEnd) return Error("a truncated zip archive", ErrorKind::Invalid);
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEnd + 0xffff));
  std::string tail;
  if (!read(size - tail_len, tail_len, &tail)) return Error("a truncated zip archive", ErrorKind::Invalid);
  size_t end = std::string::npos;
  for (size_t i = tail_len - kEnd + 1; i-- > 0;)
    if (tail.compare(i, 4, "PK\x05\x06") == 0) {
      end = i;
      break;
    }
  if (end == std::string::npos) return Error("a zip archive without its central directory", ErrorKind::Invalid);
  const uint64_t end_at = size - tail_len + end;
  const uint32_t entries = le16(tail, end + 10);
  const uint64_t cd_size = le32(tail, end + 12), cd_off = le32(tail, end + 16);
  if (entries == 0xffff || cd_size == 0xffffffff || cd_off == 0xffffffff)
    return Error("a zip64 archive", ErrorKind::Invalid);
  if (cd_off + cd_size > end_at || cd_size > kMaxCentralDirectory)
    return Error("a damaged zip central directory", ErrorKind::Invalid);
  std::string cd;
  if (!read(cd_off, static_cast<size_t>(cd_size), &cd)) return Error("a truncated zip archive", ErrorKind::Invalid);
  ArchiveMembers out;
  size_t at = 0;
  for (uint32_t n = 0; n < entries; n++) {
    constexpr size_t kEntry = 46;
    if (at + kEntry > cd.size() || cd.compare(at, 4, "PK\x01\x02") != 0)
      return Error("a damaged zip central directory", ErrorKind::Invalid);
    const size_t name_len = le16(cd, at + 28), extra = le16(cd, at + 30), comment = le16(cd, at + 32);
    if (at + kEntry + name_len + extra + comment > cd.size())
      return Error("a damaged zip central directory", ErrorKind::Invalid);
    if (++out.count > kMaxArchiveMembers) return Error("a zip archive of too many members", ErrorKind::Invalid);
    // The unix mode in the high half of the external attributes, whatever
    // system the entry claims to come from.
    const uint32_t mode = le32(cd, at + 38) >> 16;
    if ((mode & S_IFMT) == S_IFLNK) {
      out.links = true;
      ArchiveMembers::Link link{std::string(std::string_view(cd).substr(at + kEntry, name_len)), "", true};
      // A stored link's target is its data, after the local header.
      const uint32_t method = le16(cd, at + 10), stored = le32(cd, at + 20);
      const uint64_t local = le32(cd, at + 42);
      std::string head, target;
      if (method == 0 && stored > 0 && stored <= kMaxStoredTarget && read(local, 30, &head) &&
          head.compare(0, 4, "PK\x03\x04") == 0 &&
          read(local + 30 + le16(head, 26) + le16(head, 28), stored, &target) &&
          target.find('\0') == std::string::npos) {
        link.target = std::move(target);
        link.hard = false;
      }
      out.link_members.push_back(std::move(link));
    }
    out.escapes = out.escapes || name_escapes(std::string_view(cd).substr(at + kEntry, name_len));
    at += kEntry + name_len + extra + comment;
  }
  return out;
}

// The bytes a gzip stream of one or more members inflates to, read
// forward only: what a read passes over is inflated and dropped, so memory
// stays at the largest read. A damaged, cut or too large stream, or bytes
// after a member that start no other member, make it fail for good.
class Inflated {
 public:
  Inflated(const ReadAt& compressed, uint64_t size) : compressed_(compressed), size_(size) {
    // 15 + 32: the largest window, a gzip or zlib header told apart.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK)
      fail("zlib cannot start inflating");
    else
      started_ = true;
  }
  ~Inflated() {
    if (started_) inflateEnd(&zs_);
  }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  bool read(uint64_t offset, size_t n, std::string* out) {
    if (!skip_to(offset)) return false;
    while (buf_.size() < n)
      if (!more()) return false;
    out->assign(buf_, 0, n);
    return true;
  }
  bool ends_at(uint64_t offset) {
    if (!skip_to(offset)) return false;
    while (buf_.empty())
      if (!more()) return ended_;
    return false;
  }
  // Inflates the rest: the stream must end whole (its checksums hold).
  Status finish() {
    do {
      start_ += buf_.size();
      buf_.clear();
    } while (more());
    if (error_) return *error_;
    return ok_status();
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  static constexpr size_t kChunk = size_t{64} << 10;

  void fail(std::string why) {
    if (!error_) error_ = Error(std::move(why), ErrorKind::Invalid);
  }
  // Drops the bytes before `offset`.
  bool skip_to(uint64_t offset) {
    if (offset < start_) {
      fail("a gzip stream read backward");
      return false;
    }
    while (start_ + buf_.size() < offset) {
      start_ += buf_.size();
      buf_.clear();
      if (!more()) return false;
    }
    buf_.erase(0, static_cast<size_t>(offset - start_));
    start_ = offset;
    return true;
  }
  // Inflates one step into buf_; false at the end of the stream or on an
  // error. Each step consumes input or yields output, so a finite input
  // ends.
  bool more() {
    if (ended_ || error_) return false;
    if (zs_.avail_in == 0) {
      if (in_off_ == size_) {
        fail("a truncated gzip stream");
        return false;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - in_off_));
      if (!compressed_(in_off_, n, &in_)) {
        fail("a gzip stream that cannot be read");
        return false;
      }
      in_off_ += n;
      if (in_off_ > kMaxInflatedBytes) {
        fail("a gzip stream too long to read");
        return false;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(n);
    }
    const size_t had = buf_.size();
    buf_.resize(had + kChunk);
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data() + had);
    zs_.avail_out = static_cast<uInt>(kChunk);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t got = kChunk - zs_.avail_out;
    buf_.resize(had + got);
    inflated_ += got;
    if (inflated_ > kMaxInflatedBytes) {
      fail("a gzip stream inflating past " + std::to_string(kMaxInflatedBytes >> 20) + " MiB");
      return false;
    }
    if (rc == Z_STREAM_END) {
      const uint64_t next = in_off_ - zs_.avail_in;
      if (next == size_) {
        ended_ = true;
        return got > 0;
      }
      // Another member follows, or the bytes are not gzip's.
      std::string magic;
      if (!compressed_(next, 2, &magic) || magic != "\x1f\x8b" || inflateReset(&zs_) != Z_OK) {
        fail("bytes after a gzip member that start no other one");
        return false;
      }
      return true;
    }
    if (rc != Z_OK) {
      fail(std::string("a damaged gzip stream") + (zs_.msg ? std::string(" (") + zs_.msg + ")" : ""));
      return false;
    }
    return true;
  }

  const ReadAt& compressed_;
  const uint64_t size_;
  z_stream zs_{};
  bool started_ = false;
  std::string in_;
  uint64_t in_off_ = 0;    // compressed bytes read into in_ so far
  uint64_t inflated_ = 0;  // bytes inflated so far
  std::string buf_;        // inflated bytes from start_ on
  uint64_t start_ = 0;
  bool ended_ = false;  // the last member ended at the end of the input
  std::optional<Error> error_;
};

// A gzip-compressed tar: its headers as they inflate, then the rest of the
// stream, which must end whole.
Result<ArchiveMembers> read_gzip_tar(const ReadAt& read, uint64_t size) {
  Inflated in(read, size);
  auto r = read_tar([&in](uint64_t offset, size_t n, std::string* out) { return in.read(offset, n, out); },
                    [&in](uint64_t offset) { return in.ends_at(offset); });
  if (in.error()) return *in.error();  // what made the tar reader stop
  if (!r.ok()) return r;
  if (auto done = in.finish(); !done.ok()) return done.error();
  return r;
}

Result<ArchiveMembers> read_members(const ReadAt& read, uint64_t size) {
  std::string head;
  if (size >= 4 && read(0, 4, &head) && (head == std::string("PK\x03\x04", 4) || head == std::string("PK\x05\x06", 4)))
    return read_zip(read, size);
  if (size >= 2 && read(0, 2, &head) && head == "\x1f\x8b") return read_gzip_tar(read, size);
  return read_tar(read, [size](uint64_t offset) { return offset == size; });
}

}  // namespace

Result<ArchiveMembers> read_archive_members_of(std::string_view bytes) {
  return read_members(
      [bytes](uint64_t offset, size_t n, std::string* out) {
        if (offset > bytes.size() || n > bytes.size() - offset) return false;
        out->assign(bytes.data() + offset, n);
        return true;
      },
      bytes.size());
}

Result<ArchiveMembers> read_archive_members(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": not a regular file", ErrorKind::Invalid);
  }
  auto r = read_members(
      [fd](uint64_t offset, size_t n, std::string* out) {
        out->resize(n);
        size_t got = 0;
        while (got < n) {
          const ssize_t k = ::pread(fd, out->data() + got, n - got, static_cast<off_t>(offset + got));
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) return false;
          got += static_cast<size_t>(k);
        }
        return true;
      },
      static_cast<uint64_t>(st.st_size));
  ::close(fd);
  if (!r.ok()) return Error::wrap("read " + path, r.error());
  return r;
}

}  // namespace ruvak::tools
