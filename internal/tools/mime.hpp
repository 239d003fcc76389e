// mime of the "fs" group: an identity card of one file — its type detected
// from the content against the type its name claims, the `file` program's
// description and, for images, dimensions, colour model and EXIF tags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tools {

inline constexpr std::string_view kMimeName = "mime";

struct MimeIn {
  std::string file_path;
};
struct MimeOut {
  std::string result;
};

// The card, or "Error: ..." for a missing path, a directory or a failed
// detection. Special files (pipes, devices) are typed by what they are,
// never read.
std::string run_mime(const std::string& path);

// "1023 bytes", "1.50 KB (1536 bytes)", "1.00 MB (1048576 bytes)", ... in
// units of 1024.
std::string format_size(uint64_t bytes);

struct ImageConfig {
  int width = 0;
  int height = 0;
  std::string color_model;  // "RGBA", "NRGBA", "Gray", "YCbCr", "Paletted", ...
};
// Dimensions and colour model from the header of a GIF, JPEG, PNG or WebP
// file; nothing for anything else.
std::optional<ImageConfig> image_config(const std::string& path);

// "%-24s: %s" lines of the file's EXIF tags, the well-known ones first,
// values longer than 200 bytes left out; "" without EXIF data.
std::string exif_listing(const std::string& path);

std::shared_ptr<runtime::Tool> make_mime_tool();

}  // namespace ruvak::tools
