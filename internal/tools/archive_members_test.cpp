#include "internal/tools/archive_members.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::tools {
namespace {

// One tar header block of a member, its checksum set; `data` follows it,
// padded to whole blocks. `ustar_prefix`: the ustar prefix field.
std::string tar_member(const std::string& name, char type, const std::string& data = "", const std::string& link = "",
                       const std::string& ustar_prefix = "") {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 7, "0000644");
  char size[13];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
  h.replace(124, 11, size);
  h[156] = type;
  h.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(345, ustar_prefix.size(), ustar_prefix);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

std::string tar_end() { return std::string(1024, '\0'); }

// A member's header with its size field set to `octal_size`, the checksum
// made again to match.
std::string tar_header_sized(const std::string& name, const char* octal_size) {
  std::string h = tar_member(name, '0');
  h.replace(124, 11, octal_size);
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += static_cast<unsigned char>(h[i]);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  return h;
}

std::string pax(const std::string& key, const std::string& value) {
  std::string rec = " " + key + "=" + value + "\n";
  size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) len++;
  return std::to_string(len) + rec;
}

void put16(std::string& b, uint32_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

struct ZipEntry {
  std::string name;
  uint32_t mode;  // the unix mode kept in the external attributes
};

// A zip archive of empty stored members: local headers, the central
// directory and its end record.
std::string zip_of(const std::vector<ZipEntry>& entries) {
  std::string local, central;
  for (const auto& e : entries) {
    const auto at = static_cast<uint32_t>(local.size());
    local += "PK\x03\x04";
    put16(local, 10);
    for (int i = 0; i < 5; i++) put16(local, 0);  // flags, method, time, date; crc low half
    put16(local, 0);
    put32(local, 0);  // sizes
    put32(local, 0);
    put16(local, static_cast<uint32_t>(e.name.size()));
    put16(local, 0);
    local += e.name;
    central += "PK\x01\x02";
    put16(central, 3u << 8 | 30);  // made on unix
    put16(central, 10);
    for (int i = 0; i < 4; i++) put16(central, 0);
    for (int i = 0; i < 3; i++) put32(central, 0);
    put16(central, static_cast<uint32_t>(e.name.size()));
    for (int i = 0; i < 4; i++) put16(central, 0);  // extra, comment, disk, internal attributes
    put32(central, e.mode << 16);
    put32(central, at);
    central += e.name;
  }
  std::string end = "PK\x05\x06";
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(entries.size()));
  put16(end, static_cast<uint32_t>(entries.size()));
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(local.size()));
  put16(end, 0);
  return local + central + end;
}

// One gzip member holding `bytes`, made by zlib (31: gzip's wrapping).
std::string gzip_of(const std::string& bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

struct MembersCase {
  const char* what;
  std::string bytes;
  size_t count;
  bool links;
  bool escapes;
};

// Each case read from its bytes: what it counts, and whether it holds a
// link or a name that climbs out.
void expect_members(std::span<const MembersCase> cases) {
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    auto r = read_archive_members_of(c.bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->count, c.count) << c.what;
    EXPECT_EQ(r->links, c.links) << c.what;
    EXPECT_EQ(r->escapes, c.escapes) << c.what;
  }
}

TEST(ArchiveMembers, LinksAndEscapingNamesAreFoundInTarAndZip) {
  const std::string link_member = tar_member("up", '2', "", "..");
  const MembersCase cases[] = {
      {"plain tar", tar_member("a/", '5') + tar_member("a/x.txt", '0', "hello\n") + tar_end(), 2, false, false},
      {"old type NUL, no end blocks", tar_member("x", '\0', "abc"), 1, false, false},
      {"symbolic link, then a file through it", link_member + tar_member("up/.bashrc", '0', "echo\n") + tar_end(), 2,
       true, false},
      {"hard link", tar_member("hb", '1', "", "../.bashrc") + tar_end(), 1, true, false},
      {"GNU long link name before a link",
       tar_member("././@LongLink", 'K', std::string(120, 'l')) + tar_member("x", '2', "", std::string(100, 'l')) +
           tar_end(),
       1, true, false},
      {"pax linkpath", tar_member("PaxHeaders/x", 'x', pax("linkpath", "..")) + tar_member("x", '0') + tar_end(), 1,
       true, false},
      {"absolute name", tar_member("/etc/x", '0', "x") + tar_end(), 1, false, true},
      {"climbing name", tar_member("a/../../x", '0', "x") + tar_end(), 1, false, true},
      {"GNU long name climbing",
       tar_member("././@LongLink", 'L', "../" + std::string(150, 'n')) + tar_member("short", '0') + tar_end(), 1, false,
       true},
      {"pax path climbing", tar_member("PaxHeaders/x", 'x', pax("path", "../x")) + tar_member("x", '0') + tar_end(), 1,
       false, true},
      {"ustar prefix climbing", tar_member("x", '0', "", "", "..") + tar_end(), 1, false, true},
      {"a dotted name is no climb", tar_member("a/..b/.x", '0') + tar_end(), 1, false, false},
      {"zip of files", zip_of({{"a/", S_IFDIR | 0755}, {"a/x", S_IFREG | 0644}}), 2, false, false},
      {"zip symbolic link", zip_of({{"up", S_IFLNK | 0777}, {"up/.bashrc", S_IFREG | 0644}}), 2, true, false},
      {"zip climbing name", zip_of({{"../x", S_IFREG | 0644}}), 1, false, true},
      {"empty zip", zip_of({}), 0, false, false},
  };
  expect_members(cases);
}

// What cannot be read is an error, never a guess nor a crash: other
// formats, every cut of a good archive, damaged headers and counts.
TEST(ArchiveMembers, UnreadableArchivesAreErrors) {
  const std::string tar = tar_member("a", '0', std::string(700, 'a')) + tar_member("up", '2', "", "..") + tar_end();
  const std::string zip = zip_of({{"a", S_IFREG | 0644}, {"b", S_IFLNK | 0777}});
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"gzip", std::string("\x1f\x8b\x08\x00", 4) + std::string(600, '\0')},
      {"text", std::string(2048, 'x')},
      {"only zero blocks", tar_end()},
      {"unknown member type", tar_member("x", 'Q') + tar_end()},
      {"damaged pax record", tar_member("p", 'x', "99 path=x\n") + tar_member("x", '0') + tar_end()},
      {"zip64 end",
       [] {
         std::string z = zip_of({});
         z.replace(z.size() - 12, 4, "\xff\xff\xff\xff");
         return z;
       }()},
  };
  std::string damaged = tar;
  damaged[10] ^= 1;  // the checksum no longer holds
  bad.emplace_back("checksum", damaged);
  std::string huge = tar_member("a", '0');
  huge.replace(124, 11, "77777777777");  // a size past the end
  bad.emplace_back("size past the end", huge + tar_end());
  ASSERT_TRUE(read_archive_members_of(tar_header_sized("a", "00000000000") + tar_end()).ok());
  bad.emplace_back("size past the end, checksum right", tar_header_sized("a", "77777777777") + tar_end());
  std::string counted = zip;
  counted[counted.size() - 12] = 5;  // more entries than the directory holds
  bad.emplace_back("zip entry count", counted);
  for (size_t cut = 1; cut < tar.size() - 1024; cut += 97)
    bad.emplace_back("tar cut " + std::to_string(cut), tar.substr(0, cut));
  for (size_t cut = 4; cut < zip.size(); cut += 7)
    bad.emplace_back("zip cut " + std::to_string(cut), zip.substr(0, cut));
  for (const auto& [what, bytes] : bad) EXPECT_FALSE(read_archive_members_of(bytes).ok()) << what;
  // Garbage of every length reads as an error or as members, without a crash.
  std::string noise;
  for (int i = 0; i < 3000; i++) noise += static_cast<char>((i * 7919) % 251);
  for (size_t n = 0; n < noise.size(); n += 61)
    (void)read_archive_members_of(std::string("PK\x03\x04", 4) + noise.substr(0, n));
}

// A gzip-compressed tar reads as the tar it inflates to: members
// concatenated (split anywhere, even inside a header), a member larger than
// one inflated chunk passed over, no end blocks.
TEST(ArchiveMembers, GzipCompressedTarsReadAsTheirTar) {
  const std::string plain = tar_member("a/", '5') + tar_member("a/x.txt", '0', "hello\n") + tar_end();
  const std::string linked = tar_member("a", '0', std::string(700, 'a')) + tar_member("up", '2', "", "..") +
                             tar_member("up/.bashrc", '0', "echo\n") + tar_end();
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const MembersCase cases[] = {
      {"plain", gzip_of(plain), 2, false, false},
      {"a link member", gzip_of(linked), 3, true, false},
      {"members split inside a header", gzip_of(linked.substr(0, 700)) + gzip_of(linked.substr(700)), 3, true, false},
      {"one member per byte block",
       [&] {
         std::string z;
         for (size_t at = 0; at < linked.size(); at += 512) z += gzip_of(linked.substr(at, 512));
         return z;
       }(),
       3, true, false},
      {"an empty member between", gzip_of(plain.substr(0, 512)) + gzip_of("") + gzip_of(plain.substr(512)), 2, false,
       false},
      {"a link after a member of 3 MiB",
       gzip_of(tar_member("big", '0', big) + tar_member("hb", '1', "", "../.bashrc") + tar_end()), 2, true, false},
      {"no end blocks", gzip_of(tar_member("x", '\0', "abc")), 1, false, false},
      {"climbing name", gzip_of(tar_member("../x", '0', "x") + tar_end()), 1, false, true},
  };
  expect_members(cases);
}

// A gzip stream that cannot be read whole is an error, never a crash nor
// a guess: every cut, damaged bytes, garbage after the magic or after a
// member, another wrapping, and a tar inflating to what is no tar.
TEST(ArchiveMembers, DamagedGzipStreamsAreErrors) {
  const std::string tar = tar_member("a", '0', std::string(700, 'a')) + tar_member("up", '2', "", "..") + tar_end();
  const std::string gz = gzip_of(tar);
  ASSERT_GT(gz.size(), 30u);
  ASSERT_TRUE(read_archive_members_of(gz).ok());
  std::vector<std::pair<std::string, std::string>> bad;
  for (size_t cut = 1; cut < gz.size(); cut++) bad.emplace_back("cut " + std::to_string(cut), gz.substr(0, cut));
  // The last deflate byte, a checksum byte and the length byte: what the
  // tar reader stops before is still checked.
  for (size_t at : {gz.size() / 2, gz.size() - 9, gz.size() - 5, gz.size() - 4, gz.size() - 1}) {
    std::string flipped = gz;
    flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
    bad.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  bad.emplace_back("garbage after a member", gz + "garbage");
  bad.emplace_back("zeros after a member", gz + std::string(512, '\0'));
  bad.emplace_back("a zlib stream after a member", [&] {
    std::string z(compressBound(10), '\0');
    uLongf n = z.size();
    compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>("0123456789"), 10);
    z.resize(n);
    return gz + z;
  }());
  bad.emplace_back("not a tar inside", gzip_of(std::string(2048, 'x')));
  bad.emplace_back("zeros inside", gzip_of(std::string(4096, '\0')));
  bad.emplace_back("a gzip inside", gzip_of(gz));
  bad.emplace_back("only the magic", "\x1f\x8b");
  bad.emplace_back("an unknown method", std::string("\x1f\x8b\x07\x00", 4) + gz.substr(4));
  std::string noise;
  for (int i = 0; i < 3000; i++) noise += static_cast<char>((i * 7919) % 251);
  for (size_t n = 0; n < noise.size(); n += 61)
    bad.emplace_back("garbage after the magic, " + std::to_string(n), "\x1f\x8b" + noise.substr(0, n));
  for (size_t n = 0; n < noise.size(); n += 61)
    bad.emplace_back("garbage after a deflate header, " + std::to_string(n),
                     std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + noise.substr(0, n));
  for (const auto& [what, bytes] : bad) EXPECT_FALSE(read_archive_members_of(bytes).ok()) << what;
}

// A member claiming 8 GiB of zeros, inflated from about a megabyte of
// concatenated members: reading stops at the cap with an error.
TEST(ArchiveMembers, AGzipStreamInflatingPastTheCapIsAnError) {
  const std::string head = tar_header_sized("bomb", "77777777777");
  // The same header of a small size reads: the cap, not the header, stops it.
  ASSERT_TRUE(read_archive_members_of(gzip_of(tar_header_sized("bomb", "00000000000") + tar_end())).ok());
  const std::string zeros = gzip_of(std::string(size_t{64} << 20, '\0'));
  ASSERT_FALSE(zeros.empty());
  std::string bomb = gzip_of(head);
  const uint64_t members = kMaxInflatedBytes / (uint64_t{64} << 20) + 2;
  for (uint64_t i = 0; i < members; i++) bomb += zeros;
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  auto r = read_archive_members_of(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("inflating past 1024 MiB"), std::string::npos) << r.error().message();
}

// Archives made by the system's own tar and zip, read from files; a
// missing file and a directory are errors.
TEST(ArchiveMembers, ArchivesOfTheSystemToolsAreReadFromFiles) {
  auto d = fs::make_temp_dir("ruvak-archive-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  const std::string long_dir(120, 'd');
  const std::string make = "cd '" + dir + "' && mkdir -p t/" + long_dir + " && echo x > t/" + long_dir +
                           "/f && ln -s .. t/up && tar -C t -cf files.tar " + long_dir +
                           " && tar -C t -cf link.tar up " + long_dir + " && tar -C t --format=pax -cf pax.tar up";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct FileCase {
    const char* name;
    bool ok, links;
  };
  std::vector<FileCase> cases = {{"files.tar", true, false},
                                 {"link.tar", true, true},
                                 {"pax.tar", true, true},
                                 {"missing.tar", false, false},
                                 {"t", false, false}};
  if (std::system(("cd '" + dir + "/t' && zip -qry ../link.zip up " + long_dir + " && zip -qr ../files.zip " +
                   long_dir + " 2>/dev/null")
                      .c_str()) == 0) {
    cases.push_back({"link.zip", true, true});
    cases.push_back({"files.zip", true, false});
  }
  for (const auto& c : cases) {
    auto r = read_archive_members(dir + "/" + c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->links, c.links) << c.name;
      EXPECT_FALSE(r->escapes) << c.name;
      EXPECT_GE(r->count, 1u) << c.name;
    }
  }
  (void)fs::remove_all(dir);
}

// Gzip-compressed tars made by the system's tar and gzip, read from
// files, and every cut of one; tars compressed by xz, bzip2 or zstd stay
// unreadable.
TEST(ArchiveMembers, GzipArchivesOfTheSystemToolsAreReadFromFiles) {
  auto d = fs::make_temp_dir("ruvak-archive-gz-");
  ASSERT_TRUE(d.ok());
  const std::string dir = *d;
  const std::string make = "cd '" + dir + "' && mkdir -p t/a && echo x > t/a/f && ln -s .. t/up && " +
                           "tar -C t -czf files.tar.gz a && tar -C t -czf link.tgz up a && tar -C t -cf link.tar up a" +
                           " && gzip -c link.tar > link.tar.gz && gzip -9 -c link.tar > link9.gz" +
                           " && (gzip -c files.tar.gz; gzip -c link.tar) > nested.tar.gz";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct FileCase {
    std::string name;
    bool ok, links;
  };
  std::vector<FileCase> cases = {{"files.tar.gz", true, false},
                                 {"link.tgz", true, true},
                                 {"link.tar.gz", true, true},
                                 {"link9.gz", true, true},
                                 {"nested.tar.gz", false, false}};
  for (const char* other : {"xz", "bzip2", "zstd"}) {
    const std::string out = std::string("link.tar.") + other;
    if (std::system(("cd '" + dir + "' && " + other + " -c link.tar > " + out + " 2>/dev/null").c_str()) == 0)
      cases.push_back({out, false, false});
  }
  for (const auto& c : cases) {
    auto r = read_archive_members(dir + "/" + c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->links, c.links) << c.name;
      EXPECT_EQ(r->count, c.links ? 3u : 2u) << c.name;
    }
  }
  auto gz = fs::read_file(dir + "/link.tgz");
  ASSERT_TRUE(gz.ok());
  for (size_t cut = 1; cut < gz->size(); cut++)
    EXPECT_FALSE(read_archive_members_of(gz->substr(0, cut)).ok()) << "link.tgz cut at " << cut;
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::tools
