// The entries of git configuration that make git run programs, and the
// repository git finds from a directory.
#include "internal/permissions/git_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/shell/git_config.hpp"

namespace ruvak::permissions {

namespace {

bool git_lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Where `p` physically leads: every symbolic link followed and each ".."
// applied to the directory reached so far, as the kernel resolves a path
// and git a directory it enters. An error for a path that does not exist
// (a dangling link among it), a loop of links, or one that cannot be read:
// where git would then look cannot be known.
Result<std::string> git_physical(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return Error::from_errno(p, errno);
  std::string out(real);
  std::free(real);
  return out;
}

// The directory git starts its walk up from when run in `dir`: where it
// physically leads, or, for a tail of plain names that does not exist
// (which holds no .git), where its existing part leads. An error for a
// dangling link, a loop, or ".." out of a part that does not exist.
Result<std::string> git_physical_start(const std::string& dir) {
  auto real = git_physical(dir);
  if (real.ok()) return real;
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  const std::string name = path::base(d);
  if (d.empty() || name == "." || name == "..") return real;
  struct stat st {};
  if (::lstat(d.c_str(), &st) == 0 || errno != ENOENT) return real;
  // The parent as written: cleaning it would drop a ".." after a link.
  const size_t slash = d.rfind('/');
  if (slash == std::string::npos) return real;
  auto parent = git_physical_start(slash == 0 ? std::string("/") : d.substr(0, slash));
  if (!parent.ok()) return parent;
  return path::join({*parent, name});
}

// `rel` taken from the directory `base` as the kernel takes it: joined
// without cleaning, then resolved physically (`lnk/../g` is the parent of
// lnk's target, not `g` beside lnk).
Result<std::string> git_physical_from(const std::string& base, const std::string& rel) {
  return git_physical(path::is_abs(rel) ? rel : base + "/" + rel);
}

// A small file's text without the line ends git strips from its end (and
// nothing else: git keeps other blanks).
Result<std::string> git_read_pointer(const std::string& file) {
  auto text = fs::read_file_limited(file, 4096, nullptr);
  if (!text.ok()) return text.error();
  std::string t = std::move(*text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The common directory of `gitdir`: the one its commondir file names, else
// itself.
Result<std::string> git_common_dir(const std::string& gitdir) {
  const std::string file = path::join({gitdir, "commondir"});
  if (!git_lexists(file)) return gitdir;
  auto common = git_read_pointer(file);
  if (!common.ok()) return common.error();
  if (common->empty()) return Error::format("{}: empty", file);
  auto dir = git_physical_from(gitdir, *common);
  if (!dir.ok()) return Error::format("{}: {}", file, dir.error().message());
  if (!fs::is_dir(*dir)) return Error::format("{}: {} is no directory", file, *dir);
  return *dir;
}

bool git_hex(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class GitDirKind { None, Repository, Unsure };

// Whether `d` is a repository as git would take it: HEAD naming a ref or an
// object, objects and refs directories (in its common directory). None
// when it has none of the three, so that git passes over it; Unsure for
// anything between, where git and this reading might part ways.
GitDirKind git_dir_kind(const std::string& d, bool need_all) {
  auto common = git_common_dir(d);
  if (!common.ok()) return GitDirKind::Unsure;
  const std::string head = path::join({d, "HEAD"}), objects = path::join({*common, "objects"}),
                    refs = path::join({*common, "refs"});
  const bool h = git_lexists(head), o = git_lexists(objects), r = git_lexists(refs);
  if (need_all ? !(h && o && r) : !(h || o || r)) return GitDirKind::None;
  if (!h || !fs::is_dir(objects) || !fs::is_dir(refs)) return GitDirKind::Unsure;
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return GitDirKind::Unsure;
  auto text = git_read_pointer(head);
  if (!text.ok()) return GitDirKind::Unsure;
  if (text->starts_with("ref: refs/") || git_hex(*text)) return GitDirKind::Repository;
  return GitDirKind::Unsure;
}

// Hooks that commands taken for read-only may run: status and diff refresh
// the index and then run post-index-change.
constexpr std::array<std::string_view, 1> kReadHooks = {"post-index-change"};

void git_read_hooks(const std::string& gitdir, RepositoryPrograms& out) {
  std::vector<std::string> dirs = {gitdir};
  if (auto common = git_common_dir(gitdir); common.ok() && *common != gitdir) dirs.push_back(*common);
  for (const auto& d : dirs) {
    out.git_dirs.push_back(d);
    for (auto hook : kReadHooks) {
      const std::string file = path::join({d, "hooks", std::string(hook)});
      if (git_lexists(file)) out.entries.push_back({"hook " + std::string(hook), std::nullopt, file});
    }
  }
}

// An entry as "key = value" (a bare key alone).
std::string git_program_text(const std::string& key, const std::optional<std::string>& value) {
  return value ? key + " = " + *value : key;
}

// The entries of configuration that make git run something, as "key =
// value" (a bare key alone).
std::vector<std::string> git_programs_of(const std::vector<shell::GitConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const std::string* v = e.value ? &*e.value : nullptr;
    if (git_entry_runs(e.key, v)) out.push_back(git_program_text(e.key, e.value));
  }
  return out;
}

// The entries naming programs of one configuration file; none when there is
// no such file.
Status git_read_config(const std::string& file, RepositoryPrograms& out) {
  auto entries = shell::read_git_config_file(file);
  if (!entries.ok()) return entries.error();
  if (!*entries) return {};
  for (const auto& e : **entries) {
    const std::string* v = e.value ? &*e.value : nullptr;
    if (git_entry_runs(e.key, v)) out.entries.push_back({e.key, e.value, file});
  }
  return {};
}

// The configuration files of the repository in `gitdir`: its own, the one
// of its worktree and the common directory's.
Status git_read_repository(const std::string& gitdir, RepositoryPrograms& out) {
  if (auto s = git_read_config(path::join({gitdir, "config"}), out); !s.ok()) return s;
  if (auto s = git_read_config(path::join({gitdir, "config.worktree"}), out); !s.ok()) return s;
  git_read_hooks(gitdir, out);
  auto common = git_common_dir(gitdir);
  if (!common.ok()) return common.error();
  if (*common == gitdir) return {};
  return git_read_config(path::join({*common, "config"}), out);
}

uint32_t git_be32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The paths of the entries an index lists whose mode is of `kind`
// (0160000 submodules, 0120000 symbolic links), reading object names of
// `hash` bytes; none when the entries do not read as an index.
std::optional<std::vector<std::string>> git_index_entries_with(std::string_view s, size_t hash, uint32_t kind) {
  const uint32_t version = git_be32(s, 4), count = git_be32(s, 8);
  std::vector<std::string> out;
  std::string name;
  size_t at = 12;
  for (uint32_t e = 0; e < count; e++) {
    const size_t start = at;
    if (at + 40 + hash + 2 > s.size()) return std::nullopt;
    const uint32_t mode = git_be32(s, at + 24);
    at += 40 + hash;
    const unsigned flags = (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
    at += 2;
    if (flags & 0x4000) {
      if (version < 3) return std::nullopt;
      at += 2;
    }
    if (version == 4) {
      // The number of bytes to drop from the previous name, then the rest.
      if (at >= s.size()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(s[at++]);
      size_t drop = c & 127;
      while (c & 128) {
        if (at >= s.size() || drop > s.size()) return std::nullopt;
        c = static_cast<unsigned char>(s[at++]);
        drop = ((drop + 1) << 7) + (c & 127);
      }
      if (drop > name.size()) return std::nullopt;
      name.resize(name.size() - drop);
    } else {
      name.clear();
    }
    const size_t end = s.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    name.append(s.substr(at, end - at));
    at = end + 1;
    if ((flags & 0xFFF) != 0xFFF && (flags & 0xFFF) != name.size()) return std::nullopt;
    if (version != 4) {
      // NULs pad the entry to a multiple of eight.
      const size_t len = at - start;
      at = start + ((len + 7) / 8) * 8;
      if (at > s.size()) return std::nullopt;
    }
    if ((mode & 0170000) == kind) out.push_back(name);
  }
  // The extensions, then the checksum. A split index keeps entries in
  // another file, a sparse one folds directories into single entries.
  while (at + 8 <= s.size() - hash) {
    if (s.substr(at, 4) == "link" || s.substr(at, 4) == "sdir") return std::nullopt;
    const size_t size = git_be32(s, at + 4);
    if (size > s.size()) return std::nullopt;
    at += 8 + size;
  }
  if (at != s.size() - hash) return std::nullopt;
  return out;
}

// The paths of the entries of the index of `gitdir` whose mode is of
// `kind`; none when there is no index, an error when it cannot be read.
Result<std::vector<std::string>> git_index_entries(const std::string& gitdir, uint32_t kind) {
  const std::string index = path::join({gitdir, "index"});
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Error::from_errno(index, errno);
  }
  bool truncated = false;
  auto text = fs::read_file_limited(index, 256u << 20, &truncated);
  if (!text.ok()) return text.error();
  const std::string_view s = *text;
  if (truncated || s.size() < 12 + 20 || s.substr(0, 4) != "DIRC") return Error::format("{}: cannot read", index);
  for (size_t hash : {20, 32}) {
    if (s.size() < 12 + hash) continue;
    if (auto entries = git_index_entries_with(s, hash, kind)) return *entries;
  }
  return Error::format("{}: cannot read", index);
}

Status git_repository_programs(const std::string& dir, int depth, RepositoryPrograms& out);

// git status and diff look into the submodules checked out in the working
// tree `top`, each with its own configuration: the gitlinks of the index
// whose directory holds a .git are judged too.
Status git_submodule_programs(const std::string& gitdir, const std::string& top, int depth, RepositoryPrograms& out) {
  auto links = git_index_entries(gitdir, 0160000);
  if (!links.ok()) return links.error();
  for (const auto& l : *links) {
    const std::string sub = path::join({top, l});
    struct stat ls {};
    if (::lstat(path::join({sub, ".git"}).c_str(), &ls) != 0) continue;  // not checked out
    if (depth >= 8) return Error::format("{}: submodules nested too deep", sub);
    if (auto r = git_repository_programs(sub, depth + 1, out); !r.ok()) return r;
  }
  return {};
}

// The repository configuration as git finds it from `dir`, with that of its
// submodules.
Status git_repository_programs(const std::string& dir, int depth, RepositoryPrograms& out) {
  // git walks up from the directory it runs in as the system has it (after
  // a cd into a link, the link's target), not from the path as written.
  auto physical = git_physical_start(dir);
  if (!physical.ok()) return physical.error();
  std::string d = std::move(*physical);
  while (true) {
    const std::string dotgit = path::join({d, ".git"});
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        // A .git link to a directory: its commondir and the rest are read
        // from where the link leads.
        auto gitdir = git_physical(dotgit);
        if (!gitdir.ok()) return gitdir.error();
        if (auto s = git_read_repository(*gitdir, out); !s.ok()) return s;
        // git passes over a .git directory with nothing of a repository and
        // looks further up (the configurations read so far stay counted);
        // one that is partly a repository may be read differently by git.
        switch (git_dir_kind(*gitdir, false)) {
          case GitDirKind::Repository: return git_submodule_programs(*gitdir, d, depth, out);
          case GitDirKind::Unsure: return Error::format("{}: not certainly a repository", dotgit);
          case GitDirKind::None: break;
        }
      } else {
        // As git reads it: "gitdir: " and the path to the line end, blanks
        // included.
        auto t = git_read_pointer(dotgit);
        if (!t.ok()) return t.error();
        if (!t->starts_with("gitdir: ")) return Error::format("{}: not a gitdir file", dotgit);
        const std::string target = t->substr(8);
        if (target.empty()) return Error::format("{}: no gitdir", dotgit);
        auto found = git_physical_from(d, target);
        if (!found.ok()) return Error::format("{}: {}", dotgit, found.error().message());
        const std::string& gitdir = *found;
        if (!fs::is_dir(gitdir)) return Error::format("{}: {} is no directory", dotgit, gitdir);
        if (git_dir_kind(gitdir, false) != GitDirKind::Repository)
          return Error::format("{}: {} is not certainly a repository", dotgit, gitdir);
        if (auto s = git_read_repository(gitdir, out); !s.ok()) return s;
        return git_submodule_programs(gitdir, d, depth, out);
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Error::from_errno(dotgit, errno);
    }
    // A bare repository: the directory itself, without a working tree.
    switch (git_dir_kind(d, true)) {
      case GitDirKind::Repository: return git_read_repository(d, out);
      case GitDirKind::Unsure: return Error::format("{}: not certainly a repository", d);
      case GitDirKind::None: break;
    }
    const std::string parent = path::dir(d);
    if (parent == d) return {};
    d = parent;
  }
}

// Whether the physical path `p` is `root` or below it.
bool git_within(const std::string& root, const std::string& p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// Whether `gitdir`, outside the project `root`, is the git directory of a
// worktree the repository itself registered inside the project (git
// worktree add): its "gitdir" file names a .git file below `root` that leads
// back to it. Only the repository writes that file, so a project cannot
// claim another repository's directory this way; the index kept there is
// the project's own.
bool git_project_worktree(const std::string& gitdir, const std::string& root) {
  const std::string back = path::join({gitdir, "gitdir"});
  struct stat st {};
  if (::lstat(back.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto named = git_read_pointer(back);
  if (!named.ok() || named->empty()) return false;
  auto file = git_physical_from(gitdir, *named);
  if (!file.ok() || !git_within(root, *file) || path::base(*file) != ".git") return false;
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = git_read_pointer(*file);
  if (!text.ok() || !text->starts_with("gitdir: ")) return false;
  auto leads = git_physical_from(path::dir(*file), text->substr(8));
  return leads.ok() && *leads == gitdir;
}

// The entries of the user's own configuration (system and global) that
// git acts on in commands that only read. The user's settings are theirs,
// but a program they name still runs under a line the gate lets through
// with no question, so they are judged as the repository's are, except
// for the keys below: those take effect only in commands that write, talk
// to a remote, start an editor or a browser, or page to a terminal (git
// starts no pager without one, and the tool's commands have none), none of
// which the gate calls read-only. A key not listed counts, so a new
// program-naming key of git's is asked until it is classified here.
struct UserKeyOutsideReading {
  std::string_view pattern;  // as in the key table
  std::string_view why;
};
constexpr UserKeyOutsideReading kUserKeysOutsideReading[] = {
    {"core.pager", "pages to a terminal only"},
    {"pager.*", "pages to a terminal only"},
    {"core.editor", "an editor: commit, rebase, tag"},
    {"sequence.editor", "rebase -i"},
    {"core.sshcommand", "talks to a remote"},
    {"core.askpass", "asks for a password: remotes"},
    {"core.gitproxy", "talks to a remote"},
    {"core.alternaterefscommand", "fetch and receive-pack"},
    {"interactive.difffilter", "add -p"},
    {"credential.helper", "remotes"},
    {"credential.*.helper", "remotes"},
    {"uploadpack.packobjectshook", "serving a fetch"},
    {"remote.*.uploadpack", "fetch"},
    {"remote.*.receivepack", "push"},
    {"remote.*.vcs", "fetch and push"},
    {"http.cookiefile", "remotes"},
    {"http.*.cookiefile", "remotes"},
    {"submodule.*.update", "submodule update"},
    {"trailer.*.command", "interpret-trailers and commit"},
    {"trailer.*.cmd", "interpret-trailers and commit"},
    {"diff.tool", "difftool"},
    {"diff.guitool", "difftool"},
    {"difftool.*.cmd", "difftool"},
    {"difftool.*.path", "difftool"},
    {"merge.*.driver", "merge"},
    {"merge.tool", "mergetool"},
    {"merge.guitool", "mergetool"},
    {"mergetool.*.cmd", "mergetool"},
    {"mergetool.*.path", "mergetool"},
    // Signatures are checked only where a line or a setting asks for them
    // (--show-signature, %G, log.showSignature, format.pretty): those are
    // asked or counted themselves.
    {"gpg.program", "signing and checking signatures"},
    {"gpg.ssh.defaultkeycommand", "signing"},
    {"gpg.*.program", "signing and checking signatures"},
    {"help.browser", "help -w"},
    {"web.browser", "help -w, instaweb"},
    {"instaweb.browser", "instaweb"},
    {"instaweb.httpd", "instaweb"},
    {"instaweb.modulepath", "instaweb"},
    {"man.viewer", "help"},
    {"man.*.cmd", "help"},
    {"man.*.path", "help"},
    {"browser.*.cmd", "help -w, instaweb"},
    {"browser.*.path", "help -w, instaweb"},
    {"imap.tunnel", "imap-send"},
    {"sendemail.*.tocmd", "send-email"},
    {"sendemail.*.cccmd", "send-email"},
    {"sendemail.*.sendmailcmd", "send-email"},
    {"sendemail.*.smtpserver", "send-email"},
    {"sendemail.tocmd", "send-email"},
    {"sendemail.cccmd", "send-email"},
    {"sendemail.sendmailcmd", "send-email"},
    {"sendemail.smtpserver", "send-email"},
    // An alias is a subcommand the gate does not know, so it is asked.
    {"alias.*", "a subcommand of its own"},
    {"guitool.*.cmd", "git gui"},
    {"gitcvs.dbdriver", "cvsserver"},
    {"gitcvs.logfile", "cvsserver"},
};

bool user_key_outside_reading(std::string_view key) {
  const GitKeyClass* c = classify_git_key(key);
  if (c == nullptr) return false;
  for (const auto& k : kUserKeysOutsideReading)
    if (k.pattern == c->pattern) return true;
  return false;
}

constexpr int kMaxUserIncludeDepth = 10;

// An include's path as git takes it: `~/` from the home directory, a
// relative path from the directory of the file that names it.
std::string user_include_path(const std::string& value, const std::string& from, const std::string& home) {
  if (value.starts_with("~/")) return home.empty() ? std::string() : path::join({home, value.substr(2)});
  if (path::is_abs(value)) return value;
  return path::join({path::dir(from), value});
}

Status user_config_file(const std::string& file, const std::string& home, int depth, RepositoryPrograms& out) {
  auto entries = shell::read_git_config_file(file);
  if (!entries.ok()) return entries.error();
  if (!*entries) return {};
  for (const auto& e : **entries) {
    const std::string* v = e.value ? &*e.value : nullptr;
    const GitKeyClass* c = classify_git_key(e.key);
    if (c != nullptr && c->kind == GitKeyKind::Includes) {
      // Every include is followed, its condition (includeIf) taken as met.
      if (v == nullptr || v->empty()) continue;
      const std::string next = user_include_path(*v, file, home);
      if (next.empty() || depth >= kMaxUserIncludeDepth) {
        out.entries.push_back({e.key, e.value, file});
        continue;
      }
      if (auto s = user_config_file(next, home, depth + 1, out); !s.ok()) return s;
      continue;
    }
    if (user_key_outside_reading(e.key)) continue;
    if (git_entry_runs(e.key, v)) out.entries.push_back({e.key, e.value, file});
  }
  return {};
}

}  // namespace

std::span<const std::string_view> user_git_key_exceptions() {
  static const auto* v = [] {
    auto* out = new std::vector<std::string_view>;
    for (const auto& k : kUserKeysOutsideReading) out->push_back(k.pattern);
    return out;
  }();
  return *v;
}

Result<RepositoryPrograms> user_config_programs(const env::Getenv& getenv) {
  RepositoryPrograms out;
  const std::string home = getenv("HOME").value_or("");
  std::vector<std::string> files;
  // git's order: the system file, then the global ones.
  // GIT_CONFIG_NOSYSTEM skips the system file when true; any other value
  // (or one git would refuse) keeps it read, the safe side.
  const std::string nosys = str::ascii_lower(getenv("GIT_CONFIG_NOSYSTEM").value_or(""));
  if (!(nosys == "1" || nosys == "true" || nosys == "yes" || nosys == "on"))
    files.push_back(getenv("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  if (auto global = getenv("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    std::string xdg = getenv("XDG_CONFIG_HOME").value_or("");
    if (xdg.empty() && !home.empty()) xdg = path::join({home, ".config"});
    if (!xdg.empty()) files.push_back(path::join({xdg, "git", "config"}));
    if (!home.empty()) files.push_back(path::join({home, ".gitconfig"}));
  }
  for (const auto& f : files) {
    if (f.empty()) continue;
    if (auto s = user_config_file(f, home, 0, out); !s.ok()) return s.error();
  }
  // Entries the environment gives every git command.
  if (auto count = getenv("GIT_CONFIG_COUNT"); count && !count->empty()) {
    int n = 0;
    for (char ch : *count) {
      if (ch < '0' || ch > '9' || n > 10000) return Error::format("GIT_CONFIG_COUNT={}: not a count", *count);
      n = n * 10 + (ch - '0');
    }
    for (int i = 0; i < n; i++) {
      auto key = getenv(fmt::format("GIT_CONFIG_KEY_{}", i));
      if (!key) return Error::format("GIT_CONFIG_KEY_{} missing", i);
      auto value = getenv(fmt::format("GIT_CONFIG_VALUE_{}", i));
      const std::string* v = value ? &*value : nullptr;
      if (user_key_outside_reading(*key)) continue;
      if (git_entry_runs(*key, v)) out.entries.push_back({*key, value, "GIT_CONFIG_KEY_" + std::to_string(i)});
    }
  }
  if (auto params = getenv("GIT_CONFIG_PARAMETERS"); params && !params->empty())
    out.entries.push_back({"GIT_CONFIG_PARAMETERS", *params, "the environment"});
  return out;
}

bool git_repository_beyond_reading(const std::string& dir, const std::string& root) {
  auto found = repository_programs(dir);
  if (!found.ok() || !found->entries.empty()) return true;
  if (found->git_dirs.empty()) return false;
  // git reads the user's own configuration in every repository.
  auto user = user_config_programs();
  if (!user.ok() || !user->entries.empty()) return true;
  auto real_root = git_physical(root);
  if (!real_root.ok()) return true;
  // A git directory elsewhere is another repository's: its configuration
  // is not the project's, and diff refreshes its index, which is a write
  // there. The project's own index is refreshed too (stat data of the
  // project's files only, their content unchanged), which stays reading.
  std::vector<std::string> own;
  for (const auto& g : found->git_dirs) {
    if (git_within(*real_root, g) || !git_project_worktree(g, *real_root)) continue;
    own.push_back(g);
    if (auto common = git_common_dir(g); common.ok()) own.push_back(*common);
  }
  for (const auto& g : found->git_dirs)
    if (!git_within(*real_root, g) && std::find(own.begin(), own.end(), g) == own.end()) return true;
  return false;
}

Result<std::vector<std::string>> git_config_programs(std::string_view text) {
  auto entries = shell::read_git_config(text);
  if (!entries.ok()) return entries.error();
  return git_programs_of(*entries);
}

Result<RepositoryPrograms> repository_programs(const std::string& dir) {
  if (dir.empty() || !path::is_abs(dir)) return Error("no absolute directory to find the repository from");
  RepositoryPrograms out;
  if (auto s = git_repository_programs(dir, 0, out); !s.ok()) return s.error();
  return out;
}

Result<std::vector<std::string>> repository_config_programs(const std::string& dir) {
  auto found = repository_programs(dir);
  if (!found.ok()) return found.error();
  std::vector<std::string> out;
  for (const auto& e : found->entries) out.push_back(git_program_text(e.key, e.value));
  return out;
}

Result<std::vector<std::string>> git_index_symlinks(const std::string& gitdir) {
  return git_index_entries(gitdir, 0120000);
}

}  // namespace ruvak::permissions
