// The session registry: readable session names to mailbox addresses, in
// sessions.json, shared by every process of the program.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/teammates/mailbox.hpp"

namespace ruvak::teammates {

namespace {

using Map = std::map<std::string, std::string>;

// Decodes the file's text; empty text is an empty registry.
Result<Map> decode(std::string_view text) {
  Map out;
  if (str::trim_space(text).empty()) return out;
  RUVAK_ASSIGN(nlohmann::json j, ruvak::json::parse(text));
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "map[string]string");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return ruvak::json::unmarshal_error(it.value(), "string");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::string encode(const Map& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return ruvak::json::dump(j, 2);
}

}  // namespace

SessionRegistry::SessionRegistry(std::string dir) : path_(path::join({dir, "sessions.json"})) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Read under the file's lock, after a change that a kill interrupted has
  // been put back.
  auto f = fs::open_locked(path_, O_RDONLY, 0600, fs::Interrupted::PutBack);
  auto text = f.ok() ? f->read_all(path_) : Result<std::string>(f.error());
  if (!text.ok()) {
    if (!text.error().is(ErrorKind::NotFound)) log::printf("session registry: {}", text.error().message());
    return;
  }
  auto m = decode(*text);
  if (!m.ok()) {
    // Kept as it is until the next change moves it aside.
    log::printf("session registry: {}: {}", path_, m.error().message());
    return;
  }
  cache_ = std::move(*m);
}

Status SessionRegistry::register_name(const std::string& name, const std::string& address) {
  return change(name, address);
}

Status SessionRegistry::unregister(const std::string& name) { return change(name, std::nullopt); }

Status SessionRegistry::change(const std::string& name, const std::optional<std::string>& address) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Served from memory even when the file cannot be written.
  if (address) {
    cache_[name] = *address;
  } else {
    cache_.erase(name);
  }
  RUVAK_TRY(fs::make_private_dir(path::dir(path_)));
  for (;;) {
    RUVAK_ASSIGN(fs::LockedFile f, fs::open_locked(path_, O_RDWR | O_CREAT, 0600, fs::Interrupted::PutBack));
    RUVAK_TRY(fs::make_private_file(f.fd(), path_));
    RUVAK_ASSIGN(std::string text, f.read_all(path_));
    auto current = decode(text);
    if (!current.ok()) {
      // Never replaced silently: the undecodable file is renamed aside and
      // the change starts again on a fresh file. Processes waiting for the
      // lock of the old file open the path again once they get it.
      std::string aside = fmt::format("{}.bad-{}-{}", path_, format_stamp(now()), rnd::hex(3));
      if (::rename(path_.c_str(), aside.c_str()) != 0) return Error::from_errno("rename " + path_, errno);
      fs::note_change();
      log::printf("session registry: {}: {}; kept as {}", path_, current.error().message(), aside);
      continue;
    }
    Map m = std::move(*current);
    if (address) {
      m[name] = *address;
    } else {
      m.erase(name);
    }
    RUVAK_TRY(f.rewrite(encode(m)));
    cache_ = std::move(m);
    return ok_status();
  }
}

std::optional<std::string> SessionRegistry::lookup(const std::string& name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> SessionRegistry::list() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return cache_;
}

}  // namespace ruvak::teammates
