/*
 * Completes the last word of a command line from directory listings read afresh. complete cuts the
 * line at its last blank or tab, settles the working directory and hands the word to
 * complete_paths or complete_commands; complete_path is the way in for a lone path. Both listings
 * go through read_entries, filter by prefix and finish in sorted_and_cut. No state is kept between
 * calls, and a directory that cannot be read adds no candidates instead of raising an error.
 */
#include "internal/shellcomplete/shellcomplete.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::shellcomplete {

namespace {

struct Entry {
  std::string name;
  bool dir = false;  // listed as a directory (a link is not)
};

// The entries of a directory; nothing when it cannot be read.
std::vector<Entry> read_entries(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type in d_type, and only then is a stat call spent. lstat keeps
    // a link to a directory from counting as one, just as DT_DIR does.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::move(name), is_dir});
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> sorted_and_cut(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  // The cut follows the sort, so what stays is the first part in byte order and not whatever
  // readdir returned first.
  if (v.size() > kMaxCandidates) v.resize(kMaxCandidates);
  return v;
}

std::string work_dir_or_process(std::string_view work_dir) {
  if (!work_dir.empty()) return std::string(work_dir);
  auto wd = path::getwd();
  return wd.ok() ? *wd : "";
}

bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::pair<std::string, std::string> split_path(std::string_view partial) {
  size_t slash = partial.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(partial)};
  return {std::string(partial.substr(0, slash + 1)), std::string(partial.substr(slash + 1))};
}

std::string expand_tilde(std::string_view dir_part, const env::Getenv& getenv) {
  if (dir_part != "~" && !begins_with(dir_part, "~/")) return std::string(dir_part);
  auto home = path::home_dir(getenv);
  if (!home.ok() || home->empty()) return std::string(dir_part);
  return *home + std::string(dir_part.substr(1));
}

std::vector<std::string> complete_commands(std::string_view prefix, const env::Getenv& getenv) {
  auto value = getenv("PATH");
  if (!value || value->empty()) return {};
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto dir : str::split(*value, ":")) {
    // An empty PATH element, as in "/bin::/usr/bin", means the current directory.
    std::string d = dir.empty() ? "." : std::string(dir);
    for (const auto& e : read_entries(d)) {
      if (!begins_with(e.name, prefix) || e.dir || seen.count(e.name)) continue;
      struct stat st;
      if (::lstat((d + "/" + e.name).c_str(), &st) != 0) continue;
      if ((st.st_mode & 0111) == 0) continue;
      // Recorded only after the execute test, so a plain file in an early directory does not hide
      // a program of the same name in a later one.
      seen.insert(e.name);
      out.push_back(e.name);
    }
  }
  return sorted_and_cut(std::move(out));
}

std::vector<std::string> complete_paths(std::string_view partial, std::string_view work_dir,
                                        const env::Getenv& getenv) {
  auto [dir_part, base] = split_path(partial);
  std::string expanded = expand_tilde(dir_part, getenv);
  std::string dir;
  if (expanded.empty()) {
    dir = std::string(work_dir);
  } else if (expanded[0] == '/') {
    dir = expanded;
  } else {
    dir = path::join({work_dir, expanded});
  }
  if (dir.empty()) return {};
  bool dots = begins_with(base, ".");
  std::vector<std::string> out;
  for (const auto& e : read_entries(dir)) {
    if (!begins_with(e.name, base)) continue;
    if (!dots && begins_with(e.name, ".")) continue;
    // dir_part goes in front, not expanded: "~/s" completes to "~/status.md", which keeps the text
    // the user typed.
    out.push_back(dir_part + e.name + (e.dir ? "/" : ""));
  }
  return sorted_and_cut(std::move(out));
}

std::vector<std::string> complete_path(std::string_view partial, std::string_view work_dir, const env::Getenv& getenv) {
  return complete_paths(partial, work_dir_or_process(work_dir), getenv);
}

Completion complete(std::string_view line, std::string_view work_dir, const env::Getenv& getenv) {
  size_t cut = line.find_last_of(" \t");
  size_t start = cut == std::string_view::npos ? 0 : cut + 1;
  std::string_view word = line.substr(start);
  std::string_view before = line.substr(0, start);
  std::string wd = work_dir_or_process(work_dir);
  Completion c;
  c.start = start;
  // "git sta" has "git " before the word, so "sta" is a path; in "  gi" only blanks come before,
  // so "gi" is a command.
  bool path_word = !str::trim_space(before).empty() || word.find('/') != std::string_view::npos ||
                   begins_with(word, ".") || begins_with(word, "~");
  c.candidates = path_word ? complete_paths(word, wd, getenv) : complete_commands(word, getenv);
  return c;
}

}  // namespace ruvak::shellcomplete
