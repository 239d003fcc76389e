// Lasting approvals and atomic replacement of permission files.
#include "internal/permissions/persist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

std::mutex& lock_for(const std::string& p) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::string key = path::clean(p);
  if (auto a = path::abs(key); a.ok()) key = *a;
  std::lock_guard<std::mutex> l(registry_mu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Writes all of `data` to `fd`.
Status write_all_fd(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("write " + name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Temporary files of a replacement: ".permissions-<random>.json". Those older
// than a minute were left by a writer that died before its rename.
constexpr std::string_view kTempPrefix = ".permissions-";
constexpr std::string_view kTempSuffix = ".json";
constexpr int kStaleTempSeconds = 60;

// How many numbered backups are tried before giving up.
constexpr int kMaxBackups = 1000;

}  // namespace

Result<std::string> write_backup(const std::string& p, std::string_view data) {
  // Beside a project's file only where that resolves inside the project,
  // made below it with no link followed.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(p));
  for (int n = 0; n < kMaxBackups; n++) {
    std::string name = n == 0 ? to.path + ".bak" : fmt::format("{}.bak.{}", to.path, n);
    auto opened = fs::open_beneath(to.root, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!opened.ok()) {
      if (opened.error().is(ErrorKind::Exists)) continue;
      return opened.error();
    }
    const int fd = *opened;
    Status st = write_all_fd(fd, data, name);
    if (st.ok() && ::fsync(fd) != 0) st = Error::from_errno("sync " + name, errno);
    if (::close(fd) != 0 && st.ok()) st = Error::from_errno("close " + name, errno);
    if (!st.ok()) {
      if (auto made = paths::check_removal_target(name); made.ok())
        (void)fs::remove_beneath(made->root, made->path, fs::Removal::File);
      return st.error();
    }
    return name;
  }
  return Error(fmt::format("no free backup name: {}.bak to {}.bak.{} all exist", p, p, kMaxBackups - 1),
               ErrorKind::Exists);
}

void with_file_lock(const std::string& p, const std::function<void()>& fn) {
  std::lock_guard<std::mutex> l(lock_for(p));
  // Without the directory (or its lock) the file cannot be written either.
  auto dir_lock = fs::lock_dir_of(p);
  fn();
}

namespace {
// Expressions are compiled ignoring case; an approval covers exactly the call
// that was approved, so its expression switches that off again.
constexpr std::string_view kExactCase = "(?-i)";
}  // namespace

Rule build_approval_rule(std::string_view tool, std::string_view args_text, std::string_view cwd) {
  nlohmann::json args = nlohmann::json::object();
  if (auto parsed = ruvak::json::parse(args_text); parsed.ok() && parsed->is_object()) args = std::move(*parsed);
  std::string scope = cwd.empty() ? std::string("always") : "for this project (" + std::string(cwd) + ")";
  std::string name = judged_name(tool);
  Rule r;
  r.cwd = std::string(cwd);
  std::string command;
  if (auto it = args.find("command"); it != args.end() && it->is_string()) command = it->get<std::string>();
  if (name == "Bash" && !command.empty()) {
    std::string encoded = ruvak::json::quote_string(command, false);
    encoded = encoded.substr(1, encoded.size() - 2);
    r.tools = {"Bash"};
    r.reason = "User-approved shell command " + scope;
    r.regex = std::string(kExactCase) + "^Bash \\{\"command\":\"" + quote_meta(encoded) + "\"";
    return r;
  }
  if (name == "Read" || name == "Write") {
    r.rule = name;
    r.reason = "User-approved " + name + " on any file " + scope;
    return r;
  }
  if (name == "Edit" || name == "MultiEdit" || name == "revert") {
    r.rule = "Edit";
    r.reason = "User-approved Edit on any file " + scope;
    return r;
  }
  r.regex = std::string(kExactCase) + "^" + quote_meta(name + " " + flatten_args(args)) + "$";
  r.reason = "User-approved tool call " + scope;
  return r;
}

Status write_config_atomic(const std::string& p, const Config& cfg, const paths::Env& env) {
  // A cloned repository's file may be a link out of it: written only where
  // it resolves inside the project; the user's own links are followed.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(p, env));
  std::string dir = path::dir(to.path);
  if (to.path.find('/') != std::string::npos) {
    if (auto st = fs::mkdir_all_beneath(to.root, dir, 0755); !st.ok())
      return Error::wrap(fmt::format("mkdir {}", dir), st.error());
  }
  fs::WriteOptions opts;
  opts.mode = 0600;
  opts.keep_owner = true;
  opts.temp_prefix = kTempPrefix;
  opts.temp_suffix = kTempSuffix;
  opts.clear_stale_after_seconds = kStaleTempSeconds;
  // A linked file of the user's is updated where it lives; a project's file
  // is written below the project, no link followed.
  return fs::write_file_atomic(to.path, marshal_config(cfg, false), to.confine(opts));
}

Status update_file(const std::string& p, const std::function<bool(Config&)>& mutate, const paths::Env& env) {
  std::lock_guard<std::mutex> l(lock_for(p));
  // Checked before anything is read or made: a link out of the project is
  // neither read nor written.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(p, env));
  if (p.find('/') != std::string::npos) {
    std::string dir = path::dir(to.path);
    if (auto st = fs::mkdir_all_beneath(to.root, dir, 0755); !st.ok())
      return Error::wrap(fmt::format("mkdir {}", dir), st.error());
  }
  // Other processes write the file too: it is read again under their lock.
  RUVAK_ASSIGN(auto dir_lock, fs::lock_dir_of(p));
  Config cfg;
  auto data = fs::read_config_file(p);
  if (!data.ok()) {
    if (!data.error().is(ErrorKind::NotFound)) return Error::wrap(fmt::format("read {}", p), data.error());
  } else {
    auto parsed = parse_config(*data);
    if (!parsed.ok()) return Error::wrap(fmt::format("parse existing {}", p), parsed.error());
    cfg = std::move(*parsed);
  }
  if (!mutate(cfg)) return {};
  return write_config_atomic(p, cfg, env);
}

Status persist_approval(const std::string& p, std::string_view tool, std::string_view args_text, std::string_view cwd,
                        const paths::Env& env) {
  if (p.empty()) return Error("user config path not configured");
  Rule rule = build_approval_rule(tool, args_text, cwd);
  return update_file(
      p,
      [&](Config& cfg) {
        for (const auto& r : cfg.permissions.allow)
          if (r.rule == rule.rule && r.regex == rule.regex && r.cwd == rule.cwd) return false;
        cfg.permissions.allow.push_back(rule);
        cfg.permissions.has_allow = true;
        return true;
      },
      env);
}

}  // namespace ruvak::permissions
