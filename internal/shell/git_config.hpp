// git configuration text read as git reads it: the entries of a file, for
// every reader of a repository's configuration (the permission gate's
// programs, the safety floor's work tree).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::shell {

// One entry: its key ("section.name" or "section.subsection.name", the
// section and the name in lower case, a subsection as written) and its
// value, none for a bare key (boolean true).
struct GitConfigEntry {
  std::string key;
  std::optional<std::string> value;
};

// The entries of configuration text in their order: "\r\n" as "\n", a
// byte order mark skipped, comments, quotes, escapes and continued lines as
// git reads them. An error when git would not read the text.
Result<std::vector<GitConfigEntry>> read_git_config(std::string_view text);

// The entries of a configuration file; none when there is no such file (nor
// a directory on its way). An error when it cannot be read, is longer than
// 1 MiB, or git would not read it.
Result<std::optional<std::vector<GitConfigEntry>>> read_git_config_file(const std::string& file);

}  // namespace ruvak::shell
