#include "internal/tools/archive_members.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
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

struct MembersCase {
  const char* what;
  std::string bytes;
  size_t count;
  bool links;
  bool escapes;
};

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
  for (const auto& c : cases) {
    auto r = read_archive_members_of(c.bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->count, c.count) << c.what;
    EXPECT_EQ(r->links, c.links) << c.what;
    EXPECT_EQ(r->escapes, c.escapes) << c.what;
  }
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

}  // namespace
}  // namespace ruvak::tools
