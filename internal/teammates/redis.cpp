// Mailboxes over Redis publish and subscribe (hiredis): one connection for
// commands, one per address that has been received from, subscribed to the
// address's channel until the back-end is closed.
#include <poll.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "internal/teammates/mailbox.hpp"

namespace ruvak::teammates {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kCommandTimeout = std::chrono::seconds(10);
// A receiver looks at the context and at the back-end's closing this often.
constexpr auto kSlice = std::chrono::milliseconds(100);

struct RedisUrl {
  std::string host = "localhost";
  int port = 6379;
  std::string user, password;
  int db = 0;
};

Error bad_url(std::string_view why) { return Error(fmt::format("redis: invalid URL: {}", why), ErrorKind::Invalid); }

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// redis://[[user]:password@]host[:port][/db]
Result<RedisUrl> parse_url(std::string_view url) {
  RedisUrl u;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return bad_url(fmt::format("missing scheme in {}", str::quote(url)));
  std::string_view sch = url.substr(0, scheme);
  if (sch != "redis") return Error(fmt::format("redis: invalid URL scheme: {}", sch), ErrorKind::Invalid);
  std::string_view rest = url.substr(scheme + 3);
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
      u.user = unescape(info);
    } else {
      u.user = unescape(info.substr(0, colon));
      u.password = unescape(info.substr(colon + 1));
    }
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return bad_url(fmt::format("bad host in {}", str::quote(url)));
    host = rest.substr(1, end - 1);
    std::string_view after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_url(fmt::format("bad host in {}", str::quote(url)));
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) u.host = std::string(host);
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || u.port < 1 || u.port > 65535)
      return bad_url(fmt::format("invalid port {}", str::quote(port)));
  }
  if (!path.empty()) {
    auto r = std::from_chars(path.data(), path.data() + path.size(), u.db);
    if (r.ec != std::errc() || r.ptr != path.data() + path.size() || u.db < 0)
      return bad_url(fmt::format("invalid database number {}", str::quote(path)));
  }
  return u;
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

Error context_error(redisContext* c) {
  return Error(fmt::format("redis: {}", c && c->errstr[0] ? c->errstr : "connection error"));
}

// Runs one command; a reply of kind error becomes an Error.
Result<ReplyPtr> command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!r) return context_error(c);
  if (r->type == REDIS_REPLY_ERROR) return Error(std::string(r->str, r->len));
  return r;
}

Result<ContextPtr> connect(const RedisUrl& u) {
  ContextPtr c(redisConnectWithTimeout(u.host.c_str(), u.port, to_timeval(kConnectTimeout)));
  if (!c) return Error("redis: cannot allocate a connection");
  if (c->err) return Error(fmt::format("dial tcp {}:{}: {}", u.host, u.port, c->errstr));
  redisSetTimeout(c.get(), to_timeval(kCommandTimeout));
  if (!u.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!u.user.empty()) auth.push_back(u.user);
    auth.push_back(u.password);
    RUVAK_TRY(command(c.get(), auth));
  }
  if (u.db != 0) RUVAK_TRY(command(c.get(), {"SELECT", std::to_string(u.db)}));
  return c;
}

std::string channel(const std::string& address) { return "agent:" + address + ":inbox"; }

}  // namespace

class RedisBackend final : public Backend {
 public:
  RedisBackend(RedisUrl url, ContextPtr client) : url_(std::move(url)), client_(std::move(client)) {}
  ~RedisBackend() override { (void)close(); }

  Status close() override;
  Result<std::optional<Message>> receive(const Context& ctx, const std::string& address, Duration limit) override;
  Status send(const Context& ctx, const std::string& address, Message m) override;

 private:
  struct Subscription {
    std::mutex mu;  // one receiver at a time reads the connection
    ContextPtr conn;
  };
  Result<std::shared_ptr<Subscription>> subscription(const std::string& address);

  const RedisUrl url_;
  std::mutex client_mu_;
  ContextPtr client_;
  std::atomic<bool> closed_{false};
  std::mutex subs_mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
};

Error closed_error() { return Error("redis: client is closed", ErrorKind::Closed); }

Status RedisBackend::close() {
  bool was = closed_.exchange(true);
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard<std::mutex> l(subs_mu_);
    subs.swap(subs_);
  }
  // Receivers notice the closing within one slice and let go.
  for (auto& [addr, s] : subs) {
    std::lock_guard<std::mutex> l(s->mu);
    s->conn.reset();
  }
  std::lock_guard<std::mutex> l(client_mu_);
  client_.reset();
  if (was) return closed_error();
  return ok_status();
}

Status RedisBackend::send(const Context& ctx, const std::string& address, Message m) {
  if (auto e = ctx.err()) return *e;
  if (m.when == TimePoint{}) m.when = now();
  std::lock_guard<std::mutex> l(client_mu_);
  if (!client_) return closed_error();
  auto r = command(client_.get(), {"PUBLISH", channel(address), encode_message(m)});
  if (!r.ok()) {
    // A broken connection is replaced for the next call.
    if (client_->err) {
      auto fresh = connect(url_);
      if (fresh.ok()) client_ = std::move(*fresh);
    }
    return r.error();
  }
  return ok_status();
}

Result<std::shared_ptr<RedisBackend::Subscription>> RedisBackend::subscription(const std::string& address) {
  std::lock_guard<std::mutex> l(subs_mu_);
  if (closed_) return closed_error();
  if (auto it = subs_.find(address); it != subs_.end()) return it->second;
  RUVAK_ASSIGN(ContextPtr conn, connect(url_));
  RUVAK_ASSIGN(ReplyPtr r, command(conn.get(), {"SUBSCRIBE", channel(address)}));
  (void)r;  // the confirmation: the channel is live from here on
  auto s = std::make_shared<Subscription>();
  s->conn = std::move(conn);
  subs_[address] = s;
  return s;
}

Result<std::optional<Message>> RedisBackend::receive(const Context& ctx, const std::string& address, Duration limit) {
  RUVAK_ASSIGN(auto sub, subscription(address));
  auto deadline = Clock::now() + limit;
  std::lock_guard<std::mutex> l(sub->mu);
  for (;;) {
    if (!sub->conn) return closed_error();
    redisContext* c = sub->conn.get();
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return context_error(c);
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply) {
      // ["message", channel, payload]; anything else is not for us.
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(reply->element[0]->str, reply->element[0]->len) == "message") {
        auto m = decode_message(std::string_view(reply->element[2]->str, reply->element[2]->len));
        if (!m.ok()) return m.error();
        return std::optional<Message>(std::move(*m));
      }
      continue;
    }
    if (auto e = ctx.err()) return *e;
    if (closed_) return closed_error();
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<Message>();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, kSlice));
    pollfd p{c->fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return Error::from_errno("redis: poll", errno);
    if (n > 0 && redisBufferRead(c) != REDIS_OK) return context_error(c);
  }
}

Result<std::shared_ptr<Backend>> make_redis_backend(const std::string& url) {
  RUVAK_ASSIGN(RedisUrl u, parse_url(url));
  auto c = connect(u);
  if (!c.ok()) return Error::wrap("redis ping", c.error());
  auto pong = command(c->get(), {"PING"});
  if (!pong.ok()) return Error::wrap("redis ping", pong.error());
  return std::shared_ptr<Backend>(std::make_shared<RedisBackend>(std::move(u), std::move(*c)));
}

}  // namespace ruvak::teammates
