// The members of a tar or zip archive as far as the safety floor asks
// about them: whether any is a link (symbolic or hard) or a name that
// leaves the directory it is unpacked into. Only the headers are read, by
// offsets, so a large archive costs what its member count does; a
// gzip-compressed one is inflated as a stream up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::tools {

struct ArchiveMembers {
  size_t count = 0;
  // A symbolic or hard link member (tar types 1 and 2, a pax or GNU link
  // name; a zip entry whose unix mode is a link).
  bool links = false;
  // A member named by an absolute path or climbing with "..".
  bool escapes = false;
  // The link members, each by its name as the archive holds it and the
  // name a symbolic one leads to as written (a zip's, its data when stored
  // uncompressed); a hard one (a tar member's other name) or a zip's
  // compressed one leads where the floor does not follow: "" with `hard`. `link_names_known` is false
  // where a link is told for members the reader does not name (a pax
  // global header's linkpath).
  struct Link {
    std::string name;
    std::string target;
    bool hard = false;
  };
  std::vector<Link> link_members;
  bool link_names_known = true;
};

// The most members read; an archive holding more is not read.
inline constexpr size_t kMaxArchiveMembers = 100000;

// The most bytes a gzip-compressed tar is inflated to, and the most of its
// compressed bytes read; past either it is not read.
inline constexpr uint64_t kMaxInflatedBytes = uint64_t{1} << 30;

// Reads a tar (ustar, GNU, pax, v7), uncompressed or gzip-compressed (any
// file starting with gzip's magic, members concatenated or not), or a zip
// archive. An error for a missing file, another format (a tar compressed
// otherwise included), a truncated or damaged archive or gzip stream, one
// inflating past kMaxInflatedBytes, a zip64 one, or one of too many
// members.
Result<ArchiveMembers> read_archive_members(const std::string& path);
// The same for an archive's bytes.
Result<ArchiveMembers> read_archive_members_of(std::string_view bytes);

}  // namespace ruvak::tools
