/*
 * Builds a plain-text identity card for one file, setting what its bytes say it is against what
 * its name claims. The tool handler checks and resolves the path, then run_mime does a stat, asks
 * libmagic for the type and assembles the card line by line. For image types it adds the
 * dimensions, parsed here from the raw headers, and a tag listing read through libexif. Only a
 * failed stat, a directory or a failed detection replaces the card with an error text; the later
 * steps add a line when they have something to say and are skipped when they come back empty.
 */
#include "internal/tools/mime.hpp"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/dynlib.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/tools/builder.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/tools.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::tools {

namespace {

constexpr const char* kMimeDescription =
    "Inspect a file's content (magic bytes) to detect its true MIME type and canonical extension, then compare "
    "against the filename extension. Returns a formatted identity card. Arguments: `file_path` (string, required).";

// Tags that exif_listing prints first, in this order; the remaining ones follow in the order
// libexif holds them.
constexpr const char* kExifFirst[] = {"Make",
                                      "Model",
                                      "Software",
                                      "DateTime",
                                      "DateTimeOriginal",
                                      "DateTimeDigitized",
                                      "ImageWidth",
                                      "ImageLength",
                                      "Orientation",
                                      "XResolution",
                                      "YResolution",
                                      "ResolutionUnit",
                                      "ExposureTime",
                                      "FNumber",
                                      "ISOSpeedRatings",
                                      "FocalLength",
                                      "Flash",
                                      "GPSLatitude",
                                      "GPSLongitude",
                                      "GPSAltitude",
                                      "PixelXDimension",
                                      "PixelYDimension",
                                      "ColorSpace"};

// Longest value text, in bytes, that the EXIF listing prints. It also caps the element count in
// exif_value: each element adds at least one character, so a list of more than 200 elements is
// sure to exceed the limit.
constexpr size_t kMaxExifValue = 200;

struct Detected {
  std::string type;  // with "; charset=..." for text types
  std::string ext;   // ".png", or ""
};

// Extensions for the text types the detector gives none for.
std::string fallback_extension(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kExt = {
      {"text/plain", ".txt"}, {"text/html", ".html"},           {"text/css", ".css"},          {"text/csv", ".csv"},
      {"text/xml", ".xml"},   {"application/json", ".json"},    {"text/x-shellscript", ".sh"}, {"text/x-python", ".py"},
      {"text/x-c", ".c"},     {"application/javascript", ".js"}};
  // The key must be the bare type. detect calls this before it appends the charset, since
  // "text/plain; charset=utf-8" would find nothing here.
  auto it = kExt.find(type);
  return it == kExt.end() ? "" : std::string(it->second);
}

Result<Detected> detect(const std::string& path) {
  // Closes the libmagic handle on every return path of query, the failed load included.
  struct Cookie {
    magic_t m;
    ~Cookie() {
      if (m != nullptr) magic_close(m);
    }
  };
  auto query = [&path](int flags) -> Result<std::string> {
    // A cookie per question: the library's cookies are not shared between threads.
    Cookie c{magic_open(flags | MAGIC_ERROR | MAGIC_SYMLINK)};
    if (c.m == nullptr) return Error::from_errno("magic_open", errno);
    // A null file name makes libmagic load its default database.
    if (magic_load(c.m, nullptr) != 0) return Error(magic_error(c.m) ? magic_error(c.m) : "cannot load magic database");
    const char* r = magic_file(c.m, path.c_str());
    if (r == nullptr) return Error(magic_error(c.m) ? magic_error(c.m) : "cannot detect type");
    // The result string belongs to the cookie, so it is copied before the cookie closes on return.
    return std::string(r);
  };
  Detected d;
  RUVAK_ASSIGN(d.type, query(MAGIC_MIME_TYPE));
  RUVAK_ASSIGN(std::string ext, query(MAGIC_EXTENSION));
  // libmagic separates alternatives with slashes and the first one is kept: "jpeg/jpg/jpe/jfif"
  // becomes "jpeg". Without a slash, find gives npos and the whole text stays.
  ext = ext.substr(0, ext.find('/'));
  if (!ext.empty() && ext != "???") d.ext = "." + ext;
  if (d.ext.empty()) d.ext = fallback_extension(d.type);
  if (d.type.starts_with("text/")) {
    // The charset is optional: if this query fails, the type stands without it and detection still
    // succeeds.
    auto enc = query(MAGIC_MIME_ENCODING);
    if (enc.ok() && !enc->empty()) d.type += "; charset=" + *enc;
  }
  return d;
}

// The trimmed output of `file -b -- path`, "" when it fails.
std::string file_command_desc(const std::string& path) {
  proc::Command cmd;
  // The "--" ends option parsing, so a path that starts with a dash is still taken as a file name.
  cmd.argv = {"file", "-b", "--", path};
  proc::RunResult r = proc::run(Context(), cmd);
  if (!r.ok()) return "";
  return std::string(str::trim_space(r.out));
}

// The first bytes of a regular file.
std::string read_head(const std::string& path, size_t n) {
  // O_NONBLOCK keeps the open from hanging if the path has come to name a FIFO with no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string buf(n, '\0');
  ssize_t got = ::read(fd, buf.data(), n);
  ::close(fd);
  // Shrinks the buffer to what was read, so callers can rely on size() to tell a short file; a
  // failed read gives an empty string.
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

// The byte readers do no bounds check, so callers verify the length first. The casts through
// uint8_t matter where char is signed: byte 0x89 would otherwise turn negative and spoil the upper
// bits. Bytes 01 02 give 258 here and 513 in le16.
uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le24(std::string_view b, size_t at) { return le16(b, at) | (static_cast<uint8_t>(b[at + 2]) << 16); }

std::optional<ImageConfig> png_config(std::string_view b) {
  // The signature takes 8 bytes, the chunk length 4 and the chunk name 4, which puts the 13 bytes
  // of IHDR data at offsets 16 to 28, hence the minimum of 29.
  if (b.size() < 29 || b.substr(12, 4) != "IHDR") return std::nullopt;
  // A width with its top bit set turns negative in the cast, and run_mime then leaves the
  // dimensions out.
  ImageConfig c{static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20)), ""};
  int depth = static_cast<uint8_t>(b[24]), type = static_cast<uint8_t>(b[25]);
  switch (type) {
    case 0: c.color_model = depth == 16 ? "Gray16" : "Gray"; break;
    case 2: c.color_model = depth == 16 ? "RGBA64" : "RGBA"; break;
    case 3: c.color_model = "Paletted"; break;
    // Types 4 and 6 are the ones with an alpha channel, gray and colour alike, and share one name.
    case 4:
    case 6: c.color_model = depth == 16 ? "NRGBA64" : "NRGBA"; break;
    default: return std::nullopt;
  }
  return c;
}

std::optional<ImageConfig> gif_config(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  // The logical screen width and height follow the 6-byte signature, little-endian.
  return ImageConfig{static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8)), "Paletted"};
}

std::optional<ImageConfig> jpeg_config(const std::string& path) {
  // The frame header may follow large metadata segments: walk the markers.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Reads at an explicit offset, so the walk can jump over a segment without reading it. A short
  // result means the end of the file or an error.
  auto read_at = [fd](off_t at, size_t n) {
    std::string buf(n, '\0');
    ssize_t got = ::pread(fd, buf.data(), n, at);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  };
  std::optional<ImageConfig> out;
  // Starts just past the two-byte start-of-image marker that image_config has already matched.
  off_t at = 2;
  // The cap bounds the work on a malformed file; fill bytes and bare markers count toward it too.
  // The loop is left by break, not return, so that the descriptor is closed below.
  for (int segments = 0; segments < 10000; segments++) {
    std::string m = read_at(at, 4);
    if (m.size() < 4 || static_cast<uint8_t>(m[0]) != 0xFF) break;
    uint8_t marker = static_cast<uint8_t>(m[1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, because the second 0xFF may itself be the start of the real marker.
      at += 1;
      continue;
    }
    // These markers stand alone with no length field, so reading one would misplace the rest of
    // the walk.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    uint32_t len = be16(m, 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) break;
    // Frame headers use 0xC0 to 0xCF, except 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic coding conditioning).
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      std::string f = read_at(at + 4, 6);
      if (f.size() < 6) break;
      // The payload is one byte of precision, then height, width and the component count, so
      // height comes before width.
      ImageConfig c{static_cast<int>(be16(f, 3)), static_cast<int>(be16(f, 1)), ""};
      switch (static_cast<uint8_t>(f[5])) {
        case 1: c.color_model = "Gray"; break;
        case 3: c.color_model = "YCbCr"; break;
        case 4: c.color_model = "CMYK"; break;
        // The colour model stays empty, and run_mime then omits that line.
        default: break;
      }
      out = c;
      break;
    }
    // Compressed data follows a start of scan and cannot be stepped over by length, and the frame
    // header has to come before it.
    if (marker == 0xD9 || marker == 0xDA) break;
    // The length excludes the two marker bytes: a segment at offset 2 with length 16 puts the next
    // marker at 20.
    at += 2 + static_cast<off_t>(len);
  }
  ::close(fd);
  return out;
}

std::optional<ImageConfig> webp_config(std::string_view b) {
  // The furthest read below touches offset 29, hence the 30 bytes.
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // The chunk data starts at 20 with a 3-byte frame tag and a 3-byte start code. Each size field
    // holds 14 bits of size under 2 bits of scaling, which the mask removes.
    return ImageConfig{static_cast<int>(le16(b, 26) & 0x3FFF), static_cast<int>(le16(b, 28) & 0x3FFF), "YCbCr"};
  }
  if (chunk == "VP8L") {
    // After one signature byte at 20 come two packed 14-bit fields, width minus one and then
    // height minus one. Bytes FF 00 00 00 give 256 by 1.
    uint32_t bits = static_cast<uint8_t>(b[21]) | (static_cast<uint8_t>(b[22]) << 8) |
                    (static_cast<uint8_t>(b[23]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[24])) << 24);
    return ImageConfig{static_cast<int>((bits & 0x3FFF) + 1), static_cast<int>(((bits >> 14) & 0x3FFF) + 1), "NRGBA"};
  }
  if (chunk == "VP8X") {
    bool alpha = (static_cast<uint8_t>(b[20]) & 0x10) != 0;
    // The canvas size is stored minus one in 24 bits: bytes 7F 07 00 are 1919, so the width is
    // 1920.
    return ImageConfig{static_cast<int>(le24(b, 24) + 1), static_cast<int>(le24(b, 27) + 1),
                       alpha ? "NYCbCrA" : "YCbCr"};
  }
  return std::nullopt;
}

// libexif's functions, opened by the first image whose metadata is read:
// most runs read none.
// clang-format off
#define RUVAK_EXIF_FUNCTIONS(X)                                                                      \
  X(exif_loader_new) X(exif_loader_write_file) X(exif_loader_get_buf) X(exif_loader_unref)          \
  X(exif_data_new) X(exif_data_unset_option) X(exif_data_load_data) X(exif_data_get_byte_order)     \
  X(exif_data_unref) X(exif_tag_get_name_in_ifd) X(exif_format_get_size) X(exif_get_short)          \
  X(exif_get_sshort) X(exif_get_long) X(exif_get_slong) X(exif_get_rational) X(exif_get_srational)
// clang-format on

struct Exif {
  // The same list declares the fields here and binds them in load_exif, so a function added to it
  // gets both.
  RUVAK_EXIF_FUNCTIONS(RUVAK_DYNLIB_FIELD)
};

Result<const Exif*> load_exif() {
  return dynlib::load_table<Exif>(RUVAK_EXIF_SONAME, "exif",
                                  [](void* library, const std::string& soname, Exif& t) -> Status {
                                    RUVAK_EXIF_FUNCTIONS(RUVAK_DYNLIB_BIND)
                                    return {};
                                  });
}

// One EXIF value as text: numbers bare, rationals and texts quoted, several
// values as a bracketed list.
std::string exif_value(const Exif& x, const ExifEntry* e, ExifByteOrder order) {
  if (e->format == EXIF_FORMAT_ASCII) {
    // The stored size normally includes the terminating NUL, so trailing ones are stripped before
    // quoting.
    std::string s(reinterpret_cast<const char*>(e->data), e->size);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return str::quote(s);
  }
  std::vector<std::string> parts;
  const size_t size = x.exif_format_get_size(e->format);
  if (size == 0 || e->data == nullptr) return "";
  // The second condition stops at the bytes actually stored, whatever count the entry claims: 4
  // shorts declared over 6 bytes yield 3 values.
  for (unsigned long i = 0; i < e->components && (i + 1) * size <= e->size; i++) {
    const unsigned char* p = e->data + i * size;
    switch (e->format) {
      case EXIF_FORMAT_BYTE:
      case EXIF_FORMAT_UNDEFINED: parts.push_back(std::to_string(*p)); break;
      case EXIF_FORMAT_SBYTE: parts.push_back(std::to_string(static_cast<int8_t>(*p))); break;
      case EXIF_FORMAT_SHORT: parts.push_back(std::to_string(x.exif_get_short(p, order))); break;
      case EXIF_FORMAT_SSHORT: parts.push_back(std::to_string(x.exif_get_sshort(p, order))); break;
      case EXIF_FORMAT_LONG: parts.push_back(std::to_string(x.exif_get_long(p, order))); break;
      case EXIF_FORMAT_SLONG: parts.push_back(std::to_string(x.exif_get_slong(p, order))); break;
      case EXIF_FORMAT_RATIONAL: {
        ExifRational r = x.exif_get_rational(p, order);
        // The fraction is printed as stored, not divided, so a zero denominator needs no special
        // case.
        parts.push_back(fmt::format("\"{}/{}\"", r.numerator, r.denominator));
        break;
      }
      case EXIF_FORMAT_SRATIONAL: {
        ExifSRational r = x.exif_get_srational(p, order);
        parts.push_back(fmt::format("\"{}/{}\"", r.numerator, r.denominator));
        break;
      }
      default: return "";
    }
    // Past the cap the value is left out anyway.
    if (parts.size() > kMaxExifValue) break;
  }
  if (parts.size() == 1) return parts[0];
  return "[" + str::join(parts, ",") + "]";
}

}  // namespace

// Units are powers of 1024 and the exact count is kept beside them: 1536 gives "1.50 KB (1536
// bytes)", while 1023 gives just "1023 bytes".
std::string format_size(uint64_t bytes) {
  constexpr uint64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10;
  if (bytes >= kGB) return fmt::format("{:.2f} GB ({} bytes)", static_cast<double>(bytes) / kGB, bytes);
  if (bytes >= kMB) return fmt::format("{:.2f} MB ({} bytes)", static_cast<double>(bytes) / kMB, bytes);
  if (bytes < kKB) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.2f} KB ({} bytes)", static_cast<double>(bytes) / kKB, bytes);
}

// Chooses the parser by the leading bytes, not by the file name or the detected type. The head is
// enough for PNG, GIF and WebP; JPEG gets the path because its frame header can lie anywhere
// further on.
std::optional<ImageConfig> image_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head = read_head(path, 64);
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return png_config(head);
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return gif_config(head);
  if (head.starts_with("\xFF\xD8")) return jpeg_config(path);
  if (head.starts_with("RIFF")) return webp_config(head);
  return std::nullopt;
}

// Returns "" when there is nothing to list, but a short note in parentheses when libexif cannot be
// loaded, so that the card shows why the tags are absent.
std::string exif_listing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  auto lib = load_exif();
  if (!lib.ok()) return fmt::format("(not read: {})", lib.error().message());
  const Exif& x = **lib;
  // The block as the file holds it: no tags added or dropped to follow the
  // standard.
  ExifLoader* loader = x.exif_loader_new();
  if (loader == nullptr) return "";
  x.exif_loader_write_file(loader, path.c_str());
  const unsigned char* buf = nullptr;
  unsigned int size = 0;
  x.exif_loader_get_buf(loader, &buf, &size);
  // The size stays 0 when the loader found no EXIF block, and the function then ends with an empty
  // result.
  ExifData* data = size > 0 ? x.exif_data_new() : nullptr;
  if (data != nullptr) {
    // Both options must be cleared before the load, since they take effect while the block is
    // parsed.
    x.exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    x.exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    x.exif_data_load_data(data, buf, size);
  }
  // buf belongs to the loader, so the loader is released only after the data has been parsed from
  // it.
  x.exif_loader_unref(loader);
  if (data == nullptr) return "";
  const ExifByteOrder order = x.exif_data_get_byte_order(data);
  // Every tag with its name, in the reader's order.
  std::vector<std::pair<std::string, std::string>> tags;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    const ExifContent* c = data->ifd[ifd];
    if (c == nullptr) continue;
    for (unsigned i = 0; i < c->count; i++) {
      const ExifEntry* e = c->entries[i];
      // The directory is part of the lookup because tag numbers repeat between them: 0x0001 is one
      // tag under GPS and another under interoperability. Numbers without a name are shown in hex,
      // such as "TagABCD".
      const char* name = x.exif_tag_get_name_in_ifd(e->tag, static_cast<ExifIfd>(ifd));
      tags.emplace_back(name ? name : fmt::format("Tag{:04X}", static_cast<unsigned>(e->tag)), exif_value(x, e, order));
    }
  }
  // The names and values were copied into strings above, so nothing refers to the parsed data any
  // more.
  x.exif_data_unref(data);

  std::string out;
  std::set<std::string> printed;
  auto line = [&](const std::string& name, const std::string& value) {
    // An overlong value is not marked as printed, so a shorter one under the same name in a later
    // directory can still appear.
    if (value.size() > kMaxExifValue) return;
    out += fmt::format("{:<24}: {}\n", name, value);
    printed.insert(name);
  };
  for (const char* want : kExifFirst) {
    for (const auto& [name, value] : tags) {
      if (name == want) {
        line(name, value);
        break;
      }
    }
  }
  for (const auto& [name, value] : tags) {
    // The first printed value for a name wins. The main image's directory comes before the
    // thumbnail's, so its resolution is the one kept when both have it.
    if (!printed.contains(name)) line(name, value);
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Failures come back as text starting with "Error", so the handler returns them in the same
// "result" field as a card.
std::string run_mime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "Error: " + Error::from_errno("stat " + path, errno).message();
  if (S_ISDIR(st.st_mode)) return fmt::format("Error: {} is a directory, not a file", path);
  auto detected = detect(path);
  if (!detected.ok()) return "Error detecting MIME type: " + detected.error().message();

  std::string name = path::base(path);
  std::string file_ext;
  // Takes the last dot onward, so "a.tar.gz" gives ".gz". Lowercasing both sides lets "PHOTO.PNG"
  // match ".png".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) file_ext = str::ascii_lower(name.substr(dot));
  std::string mime_ext = str::ascii_lower(detected->ext);
  std::string match;
  if (file_ext.empty()) {
    match = "UNKNOWN — file has no extension";
  } else if (file_ext == mime_ext) {
    match = "YES";
  } else {
    match = fmt::format("NO — content is {} ({}) but filename claims {}", detected->type, mime_ext, file_ext);
  }
  std::string card = fmt::format(
      "File      : {}\nPath      : {}\nSize      : {}\nMIME type : {}\nMIME ext  : {}\nFile ext  : {}\nMatch     : {}",
      name, path, format_size(static_cast<uint64_t>(st.st_size)), detected->type, mime_ext, file_ext, match);
  if (std::string desc = file_command_desc(path); !desc.empty()) card += "\nfile -b   : " + desc;
  if (detected->type.starts_with("image/")) {
    // The type came from libmagic while image_config parses only four formats, so other images
    // simply get no dimensions line.
    if (auto img = image_config(path); img && img->width > 0) {
      card += fmt::format("\nDimensions: {} × {} px", img->width, img->height);
      if (!img->color_model.empty()) card += "\nColor mode: " + img->color_model;
    }
    if (std::string exif = exif_listing(path); !exif.empty()) card += "\n\nEXIF\n----\n" + exif;
  }
  return card;
}

// Argument problems are returned as an Error, unlike failures on the file itself. A relative path
// is resolved against the working directory of the calling context.
std::shared_ptr<runtime::Tool> make_mime_tool() {
  return must_tool(
      kMimeName, kMimeDescription,
      [] { return runtime::Fields{runtime::arg::string("file_path", "required,path to the file to inspect")}; },
      "result",
      [](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        MimeIn in;
        RUVAK_TRY(ruvak::json::read_field(args, "file_path", in.file_path));
        // The system calls stop at the first NUL, so such a path would open a different file from
        // the one named on the card.
        if (in.file_path.find('\0') != std::string::npos)
          return Error("field \"file_path\": path holds a NUL byte", ErrorKind::Invalid);
        return nlohmann::json{{"result", run_mime(resolve_against(cwd_for_context(&tc), in.file_path))}};
      });
}

}  // namespace ruvak::tools
