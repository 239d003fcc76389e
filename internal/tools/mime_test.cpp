#include "internal/tools/mime.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/tools/cwd.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::tools {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// A PNG header: signature and IHDR (the checksum is not looked at).
std::string png(int w, int h, int depth, int type) {
  return bytes({0x89, 'P',    'N',     'G', '\r', '\n',   0x1a,    '\n',  0,    0, 0, 13, 'I', 'H', 'D', 'R', 0,
                0,    w >> 8, w & 255, 0,   0,    h >> 8, h & 255, depth, type, 0, 0, 0,  0,   0,   0,   0});
}

// A JPEG with an EXIF block (Make, Orientation, XResolution; little-endian)
// and a baseline frame header of 3 × 2 pixels with `components` components.
std::string jpeg(int components, bool with_exif) {
  std::string tiff = bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0, 3, 0});
  tiff += bytes({0x0F, 0x01, 2, 0, 6, 0, 0, 0, 50, 0, 0, 0});  // Make, ASCII, 6, at 50
  tiff += bytes({0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0});   // Orientation, SHORT, 1
  tiff += bytes({0x1A, 0x01, 5, 0, 1, 0, 0, 0, 56, 0, 0, 0});  // XResolution, RATIONAL, at 56
  tiff += bytes({0, 0, 0, 0});                                 // no next IFD
  tiff += std::string("Canon\0", 6);
  tiff += bytes({72, 0, 0, 0, 1, 0, 0, 0});
  std::string out = bytes({0xFF, 0xD8});
  if (with_exif) {
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    size_t len = app1.size() + 2;
    out += bytes({0xFF, 0xE1, static_cast<int>(len >> 8), static_cast<int>(len & 255)}) + app1;
  }
  int len = 8 + 3 * components;
  out += bytes({0xFF, 0xC0, 0, len, 8, 0, 2, 0, 3, components});
  for (int i = 0; i < components; i++) out += bytes({i + 1, 0x11, 0});
  out += bytes({0xFF, 0xD9});
  return out;
}

class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("mime-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::write_file(p, content).ok());
    return p;
  }
  std::string dir_;
};

TEST(FormatSize, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  const Case cases[] = {{0, "0 bytes"},
                        {1023, "1023 bytes"},
                        {1024, "1.00 KB (1024 bytes)"},
                        {1536, "1.50 KB (1536 bytes)"},
                        {1048575, "1024.00 KB (1048575 bytes)"},
                        {1048576, "1.00 MB (1048576 bytes)"},
                        {1073741824, "1.00 GB (1073741824 bytes)"},
                        {5ull << 40, "5120.00 GB (5497558138880 bytes)"}};
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.want) << c.n;
}

TEST_F(MimeTest, APngNamedJpgGetsAnHonestCard) {
  std::string p = put("photo.JPG", png(3, 2, 8, 6));
  std::string card = run_mime(p);
  const std::string head =
      "File      : photo.JPG\nPath      : " + p +
      "\nSize      : 33 bytes\nMIME type : image/png\nMIME ext  : .png\nFile ext  : .jpg\n"
      "Match     : NO — content is image/png (.png) but filename claims .jpg\nfile -b   : PNG image data";
  EXPECT_TRUE(card.starts_with(head)) << card;
  EXPECT_TRUE(card.ends_with("\nDimensions: 3 × 2 px\nColor mode: NRGBA")) << card;
}

TEST_F(MimeTest, Cards) {
  put("notes", "just some words\n");
  put("notes.txt", "just some words\n");
  put(".bashrc", "export A=1\n");
  put("pic.jpeg", jpeg(3, true));
  put("nopng.png", "");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // lines the card must hold
  };
  const std::vector<Case> cases = {
      {"notes",
       {"MIME type : text/plain; charset=us-ascii", "MIME ext  : .txt",
        "File ext  : ", "Match     : UNKNOWN — file has no extension", "file -b   : ASCII text"}},
      {"notes.txt", {"Size      : 16 bytes", "Match     : YES"}},
      {".bashrc",
       {"File ext  : .bashrc",
        "Match     : NO — content is text/plain; charset=us-ascii (.txt) but "
        "filename claims .bashrc"}},
      {"pic.jpeg",
       {"MIME type : image/jpeg", "MIME ext  : .jpeg", "Match     : YES", "Dimensions: 3 × 2 px", "Color mode: YCbCr",
        "EXIF", "----", "Make                    : \"Canon\"", "Orientation             : 1",
        "XResolution             : \"72/1\""}},
      {"nopng.png", {"Size      : 0 bytes", "MIME type : inode/x-empty"}},
  };
  for (const auto& c : cases) {
    std::string card = run_mime(dir_ + "/" + c.name);
    for (const auto& line : c.lines)
      EXPECT_NE(("\n" + card + "\n").find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line << "\n"
                                                                                  << card;
  }
  // The EXIF block closes the card, well-known tags in their fixed order.
  EXPECT_TRUE(run_mime(dir_ + "/pic.jpeg")
                  .ends_with("\n\nEXIF\n----\nMake                    : \"Canon\"\nOrientation             : "
                             "1\nXResolution             : \"72/1\""));

  EXPECT_EQ(run_mime(dir_ + "/sub"), "Error: " + dir_ + "/sub is a directory, not a file");
  std::string missing = run_mime(dir_ + "/missing");
  EXPECT_TRUE(missing.starts_with("Error: stat " + dir_ + "/missing: ")) << missing;
}

TEST_F(MimeTest, SpecialFilesAreNotRead) {
  std::string fifo = dir_ + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string card = run_mime(fifo);
  EXPECT_NE(card.find("MIME type : inode/fifo"), std::string::npos) << card;
  EXPECT_EQ(card.find("Dimensions"), std::string::npos);
}

TEST_F(MimeTest, ImageHeaders) {
  struct Case {
    std::string content;
    std::optional<ImageConfig> want;
  };
  auto cfg = [](int w, int h, std::string m) { return std::optional<ImageConfig>(ImageConfig{w, h, std::move(m)}); };
  std::string webp_lossy = "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8 " +
                           bytes({0, 0, 0, 0, 0, 0, 0, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00, 0, 0});
  std::string webp_x =
      "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8X" + bytes({10, 0, 0, 0, 0x10, 0, 0, 0, 99, 0, 0, 49, 0, 0, 0, 0});
  const std::vector<Case> cases = {
      {png(640, 480, 8, 2), cfg(640, 480, "RGBA")},
      {png(1, 1, 16, 0), cfg(1, 1, "Gray16")},
      {png(1, 1, 8, 3), cfg(1, 1, "Paletted")},
      {png(1, 1, 16, 6), cfg(1, 1, "NRGBA64")},
      {"GIF89a" + bytes({10, 0, 20, 0, 0, 0, 0}), cfg(10, 20, "Paletted")},
      {jpeg(1, false), cfg(3, 2, "Gray")},
      {jpeg(4, true), cfg(3, 2, "CMYK")},
      {webp_lossy, cfg(320, 240, "YCbCr")},
      {webp_x, cfg(100, 50, "NYCbCrA")},
      {"plain text", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    std::string p = put("img" + std::to_string(i), cases[i].content);
    auto got = image_config(p);
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
    if (!got) continue;
    EXPECT_EQ(got->width, cases[i].want->width) << i;
    EXPECT_EQ(got->height, cases[i].want->height) << i;
    EXPECT_EQ(got->color_model, cases[i].want->color_model) << i;
  }
}

TEST_F(MimeTest, ThroughTheTool) {
  put("a.txt", "hello\n");
  auto tool = make_mime_tool();
  EXPECT_EQ(tool->name(), "mime");
  runtime::InvocationContext inv;
  inv.ctx = with_cwd(Context(), dir_);
  runtime::ToolContext tc(inv, "call-1");
  auto r = tool->run(tc, {{"file_path", "a.txt"}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->value("result", "").starts_with("File      : a.txt\nPath      : " + dir_ + "/a.txt\n"));
  auto decl = tool->declaration();
  ASSERT_TRUE(decl && decl->parameters);
  EXPECT_EQ(decl->parameters->properties.at("file_path").description, "required,path to the file to inspect");
}

}  // namespace
}  // namespace ruvak::tools
