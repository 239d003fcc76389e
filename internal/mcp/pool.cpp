/*
 * Pools MCP toolsets by transport key and counts the shares of each. Acquiring settles where a
 * stdio process runs, folds that into the key, then shares the entry found or makes one with one
 * of three transports: a held one that fails its connections, a lazy one that checks, expands and
 * builds when first connected, or a real one built at once. One mutex guards the map and its
 * counts, while toolsets are closed outside it. Sharers get the same handle object, so a
 * successful acquire must be matched by exactly one release.
 */
#include "internal/mcp/pool.hpp"

#include <fmt/core.h>

#include "base/secrets.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/mcp_toolset.hpp"

namespace ruvak::mcp {

namespace {

// True when the transport cannot be built before a session connects: a command is required, or a
// field holds a placeholder. The fields tested here must stay the ones resolve_server_templates
// expands, or a placeholder would reach build_transport as plain text.
bool needs_preparation(const Server& s) {
  if (!s.requires_commands.empty()) return true;
  if (has_placeholder(s.command) || has_placeholder(s.url)) return true;
  for (const auto& a : s.args)
    if (has_placeholder(a)) return true;
  for (const auto& [k, v] : s.env)
    if (has_placeholder(v)) return true;
  for (const auto& [k, v] : s.headers)
    if (has_placeholder(v)) return true;
  return false;
}

// The dependency check before a server's first connection.
Status ensure_server_deps(const Context& ctx, const Server& s, InputResolver* resolver,
                          const deps::InstallFunc& installer) {
  if (s.requires_commands.empty()) return ok_status();
  auto confirmer = deps::make_askuser_confirmer(resolver ? resolver->registry() : nullptr);
  auto outcomes = deps::ensure(ctx, runtime::session_id_from(ctx), s.requires_commands, confirmer.get(), installer);
  std::string missing;
  // Missing commands gather into one message, each with its reason and parted by "; ", so that a
  // single failure names them all.
  for (const auto& o : outcomes) {
    if (o.available) continue;
    if (!missing.empty()) missing += "; ";
    missing += fmt::format("{} ({})", o.requirement.command, o.reason);
  }
  if (missing.empty()) return ok_status();
  return Error(fmt::format("mcp server {} unavailable — missing dependencies: {}", str::quote(s.name), missing));
}

Result<Server> resolve_server_templates(const Context& ctx, const Server& s, const std::vector<Input>& inputs,
                                        InputResolver* resolver) {
  // Works on a copy, so the caller's server keeps its placeholders; the first field that fails
  // ends the expansion with its error.
  Server out = s;
  auto one = [&](std::string& field) -> Status {
    RUVAK_ASSIGN(field, expand(ctx, field, s.name, inputs, resolver));
    return ok_status();
  };
  if (!out.command.empty()) RUVAK_TRY(one(out.command));
  if (!out.url.empty()) RUVAK_TRY(one(out.url));
  for (auto& a : out.args) RUVAK_TRY(one(a));
  // Only the values are expanded here and for the headers; the names stay as written.
  for (auto& [k, v] : out.env) RUVAK_TRY(one(v));
  for (auto& [k, v] : out.headers) RUVAK_TRY(one(v));
  return out;
}

// Prepares the real transport at the first connection and keeps the outcome.
class LazyTransport final : public Transport {
 public:
  LazyTransport(Server server, std::string dir, std::vector<Input> inputs, std::shared_ptr<InputResolver> resolver,
                deps::InstallFunc installer)
      : server_(std::move(server)),
        dir_(std::move(dir)),
        inputs_(std::move(inputs)),
        resolver_(std::move(resolver)),
        installer_(std::move(installer)) {}

  Result<std::unique_ptr<Connection>> connect(const Context& ctx) override {
    // The order matters: with a required command missing, the callback returns before any
    // placeholder is expanded, so no input is asked for in vain. The context is that of the
    // connection that runs the callback.
    const auto& real = real_.get([&]() -> Result<TransportPtr> {
      RUVAK_TRY(ensure_server_deps(ctx, server_, resolver_.get(), installer_));
      RUVAK_ASSIGN(Server expanded, resolve_server_templates(ctx, server_, inputs_, resolver_.get()));
      return build_transport(expanded, dir_);
    });
    if (!real.ok()) return real.error();
    return (*real)->connect(ctx);
  }

 private:
  // Held by value, since the first connection may come long after acquire has returned.
  const Server server_;
  const std::string dir_;
  const std::vector<Input> inputs_;
  const std::shared_ptr<InputResolver> resolver_;
  const deps::InstallFunc installer_;
  OnceResult<TransportPtr> real_;
};

// A server kept from starting: every connection fails with why.
class HeldTransport final : public Transport {
 public:
  explicit HeldTransport(Error why) : why_(std::move(why)) {}
  Result<std::unique_ptr<Connection>> connect(const Context&) override { return why_; }

 private:
  const Error why_;
};

}  // namespace

Result<TransportPtr> build_transport(const Server& s, const std::string& dir) {
  if (s.transport_kind() == "http") {
    // A url of nothing but spaces counts as missing, as does such a command below.
    if (str::trim_space(s.url).empty())
      return Error(fmt::format("mcp server {}: http transport requires `url`", str::quote(s.name)), ErrorKind::Invalid);
    HttpOptions opts{.url = s.url};
    for (const auto& [k, v] : s.headers) {
      // A header value (a token, a key) never shows in what is printed.
      secrets::add(v);
      opts.headers.set(k, v);
    }
    return streamable_http_transport(std::move(opts));
  }
  if (str::trim_space(s.command).empty())
    return Error(fmt::format("mcp server {}: stdio transport requires `command`", str::quote(s.name)),
                 ErrorKind::Invalid);
  proc::Command cmd;
  // The command and each argument stay separate elements, so an argument with spaces in it remains
  // one argument.
  cmd.argv.push_back(s.command);
  cmd.argv.insert(cmd.argv.end(), s.args.begin(), s.args.end());
  // The server's variables replace inherited ones of the same name.
  std::vector<std::pair<std::string, std::string>> set(s.env.begin(), s.env.end());
  if (!dir.empty()) {
    cmd.dir = dir;
    // Nothing tells it of the program's own directory either.
    set.insert(set.begin(), {"PWD", dir});
  }
  cmd.env = proc::environ_with(set);
  return command_transport(std::move(cmd));
}

Pool::Pool(std::shared_ptr<InputResolver> resolver, deps::InstallFunc installer, StartDir start_dir)
    : resolver_(std::move(resolver)), installer_(std::move(installer)), start_dir_(std::move(start_dir)) {}

// Closes the toolsets whatever their share counts. The entries leave the map under the lock and
// are closed after it is dropped.
Pool::~Pool() {
  std::map<std::string, Entry> entries;
  {
    std::lock_guard<std::mutex> l(mu_);
    entries.swap(entries_);
  }
  for (auto& [key, e] : entries) (void)e.handle->toolset->close();
}

Result<HandlePtr> Pool::acquire(const std::vector<Input>& inputs, const Server& s) {
  std::string key = transport_key(s);
  std::string dir;
  std::optional<Error> held;
  // An http server has no process to place, so its key stays the plain transport key.
  if (start_dir_ && s.transport_kind() != "http") {
    auto placed = start_dir_(s);
    if (placed.ok()) {
      dir = std::move(*placed);
    } else {
      // A refused place does not fail the acquire. It becomes a transport whose connections fail,
      // so acquire_all can still give the other servers.
      held = placed.error();
    }
  }
  if (held) {
    // The tag with a NUL on each side keeps held and placed entries apart. Its length is passed
    // because a plain literal would end at its first NUL: "held" with both NULs is 6 bytes, "dir"
    // is 5. The message is part of the key, so servers held for different reasons do not share.
    key = hash::sha256_hex(key + std::string("\0held\0", 6) + held->message());
  } else if (!dir.empty()) {
    key = hash::sha256_hex(key + std::string("\0dir\0", 5) + dir);
  }
  // Lookup and insertion happen under one lock, so two callers with the same key cannot both make
  // an entry. start_dir_ has been called before it is taken.
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++it->second.refcount;
    return it->second.handle;
  }
  TransportPtr transport;
  if (held) {
    transport = std::make_shared<HeldTransport>(*held);
  } else if (needs_preparation(s)) {
    transport = std::make_shared<LazyTransport>(s, dir, inputs, resolver_, installer_);
  } else {
    // A failure here returns before entries_ is touched, so no entry is left behind.
    RUVAK_ASSIGN(transport, build_transport(s, dir));
  }
  auto toolset = runtime::make_mcp_toolset(s.name, transport);
  if (!toolset) return Error(fmt::format("mcp server {}: cannot build its toolset", str::quote(s.name)));
  auto h = std::make_shared<Handle>(Handle{s.name, std::move(toolset), key});
  entries_[key] = Entry{h, 1};
  return h;
}

Result<Pool::Acquired> Pool::acquire_all(const Config* cfg) {
  Acquired out;
  if (!cfg) return out;
  for (const auto& s : cfg->server_list()) {
    auto h = acquire(cfg->inputs, s);
    if (!h.ok()) {
      for (const auto& got : out.handles) release(got);
      return h.error();
    }
    out.toolsets.push_back((*h)->toolset);
    out.handles.push_back(*h);
  }
  return out;
}

void Pool::release(const HandlePtr& h) {
  if (!h) return;
  runtime::ToolsetPtr to_close;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(h->key);
    // The handle is compared as well as the key: after a last release the key may have gained a
    // new entry, whose count an old handle must not lower.
    if (it == entries_.end() || it->second.handle != h) return;
    // After two acquires the count is 2: the first release leaves 1 and stops here, the second
    // reaches 0 and goes on to close.
    if (--it->second.refcount > 0) return;
    to_close = it->second.handle->toolset;
    entries_.erase(it);
  }
  // The toolset closes once its running calls are done.
  (void)to_close->close();
}

// Expects the key as stored in the handle; for a placed or held server the plain transport key
// does not lead to its entry.
int Pool::refcount(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.refcount;
}

}  // namespace ruvak::mcp
