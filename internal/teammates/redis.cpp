// Mailboxes over Redis publish and subscribe (hiredis): one connection for
// commands, one per address that has been received from, subscribed to the
// address's channel until the back-end is closed (and subscribed again when
// it breaks).
#include <poll.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Between attempts to connect again after a failure: 100 ms, doubling up to
// this bound.
constexpr Duration kMaxBackoff = std::chrono::seconds(5);

Duration backoff(int failures) {
  Duration d = std::chrono::milliseconds(100);
  for (int i = 1; i < failures && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

class RedisBackend final : public Backend {
 public:
  RedisBackend(RedisUrl url, ContextPtr client) : url_(std::move(url)), client_(std::move(client)) {}
  ~RedisBackend() override { (void)close(); }

  Status close() override;
  Status send(const Context& ctx, const std::string& address, Message m) override;

 protected:
  Result<std::optional<Message>> take(const Context& ctx, const std::string& address, Duration limit,
                                      bool claimant) override;

 private:
  // The subscription of one address. One receiver at a time reads the
  // connection, a slice at a time and without the lock; what it reads
  // waits in `pending` for whoever may take it.
  struct Subscription {
    std::mutex mu;
    std::condition_variable cv;  // a slice ended, a message arrived
    ContextPtr conn;             // none until subscribed, and after a failure
    bool reading = false;        // a receiver uses `conn` (or connects) without the lock
    std::deque<Result<Message>> pending;
    int failures = 0;  // failed connections or reads since the last success
    Clock::time_point retry_at{};
    std::optional<Error> last_error;  // why there is no connection
  };
  Result<std::shared_ptr<Subscription>> subscription(const std::string& address);
  Result<ContextPtr> subscribe(const std::string& address) const;

  const RedisUrl url_;
  std::mutex client_mu_;
  ContextPtr client_;
  std::atomic<bool> closed_{false};
  std::mutex subs_mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
};

Error closed_error() { return Error("redis: client is closed", ErrorKind::Closed); }

Error not_delivered_error(const std::string& address) {
  return Error(fmt::format("not delivered: no one is listening at {} (the message was not kept)", str::quote(address)),
               ErrorKind::NotFound);
}

Status RedisBackend::close() {
  bool was = closed_.exchange(true);
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard<std::mutex> l(subs_mu_);
    subs.swap(subs_);
  }
  // A receiver reading a connection finishes its slice first.
  for (auto& [addr, s] : subs) {
    std::unique_lock<std::mutex> l(s->mu);
    s->cv.wait(l, [&] { return !s->reading; });
    s->conn.reset();
    s->cv.notify_all();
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
  if (closed_) return closed_error();
  // A connection the server closed (it restarted) is found broken by the
  // first command; the message goes out once more on a new one.
  for (int attempt = 0;; ++attempt) {
    if (!client_) {
      RUVAK_ASSIGN(client_, connect(url_));
    }
    auto r = command(client_.get(), {"PUBLISH", channel(address), encode_message(m)});
    if (r.ok()) {
      // PUBLISH answers how many subscribers got the message; with none it
      // is gone (nothing is kept), and saying it was delivered would be false.
      if ((*r)->type == REDIS_REPLY_INTEGER && (*r)->integer == 0) return not_delivered_error(address);
      return ok_status();
    }
    if (!client_->err) return r.error();  // the server refused the command
    client_.reset();
    if (attempt > 0) return r.error();
  }
}

Result<ContextPtr> RedisBackend::subscribe(const std::string& address) const {
  RUVAK_ASSIGN(ContextPtr conn, connect(url_));
  RUVAK_ASSIGN(ReplyPtr r, command(conn.get(), {"SUBSCRIBE", channel(address)}));
  (void)r;  // the confirmation: the channel is live from here on
  return conn;
}

Result<std::shared_ptr<RedisBackend::Subscription>> RedisBackend::subscription(const std::string& address) {
  std::lock_guard<std::mutex> l(subs_mu_);
  if (closed_) return closed_error();
  auto& s = subs_[address];
  if (!s) s = std::make_shared<Subscription>();
  return s;
}

namespace {

// Reads the messages of a subscribed connection: those already buffered,
// else waits up to `wait` for more. An error when the connection failed.
Status read_messages(redisContext* c, Duration wait, std::vector<Result<Message>>& out) {
  bool waited = false;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return context_error(c);
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply) {
      // ["message", channel, payload]; anything else is not for us.
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(reply->element[0]->str, reply->element[0]->len) == "message") {
        out.push_back(decode_message(std::string_view(reply->element[2]->str, reply->element[2]->len)));
      }
      continue;
    }
    if (!out.empty() || waited) return ok_status();
    waited = true;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Duration(0)));
    pollfd p{c->fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms.count()));
    if (n < 0 && errno != EINTR) return Error::from_errno("redis: poll", errno);
    if (n > 0 && redisBufferRead(c) != REDIS_OK) return context_error(c);
  }
}

}  // namespace

Result<std::optional<Message>> RedisBackend::take(const Context& ctx, const std::string& address, Duration limit,
                                                  bool claimant) {
  RUVAK_ASSIGN(auto sub, subscription(address));
  const auto deadline = Clock::now() + limit;
  // Once the limit has passed: nothing, or why the mailbox cannot be read.
  auto nothing = [&]() -> Result<std::optional<Message>> {
    if (!sub->conn && sub->last_error) return *sub->last_error;
    return std::optional<Message>();
  };
  bool looked = false;  // this receiver has read the connection (or tried to) once
  std::unique_lock<std::mutex> l(sub->mu);
  for (;;) {
    if (!sub->pending.empty()) {
      auto claims = lock_claims();
      if (may_take(address, claimant)) {
        Result<Message> m = std::move(sub->pending.front());
        sub->pending.pop_front();
        if (!m.ok()) return m.error();
        return std::optional<Message>(std::move(*m));
      }
    }
    if (auto e = ctx.err()) return *e;
    if (closed_) return closed_error();
    const auto now = Clock::now();
    const bool due = now >= deadline;
    if (looked && due) return nothing();
    const auto slice_end = std::min<Clock::time_point>(deadline, now + kSlice);
    if (sub->reading) {
      // Another receiver reads for a slice at most: wait for it, or for
      // this receiver's own limit.
      if (due) return nothing();
      sub->cv.wait_until(l, slice_end);
      continue;
    }
    if (!sub->conn && now < sub->retry_at) {
      // The last attempt failed a moment ago: pause before the next one.
      looked = true;
      if (due) return nothing();
      sub->cv.wait_until(l, std::min(deadline, sub->retry_at));
      continue;
    }
    sub->reading = true;
    looked = true;
    if (!sub->conn) {
      l.unlock();
      auto conn = subscribe(address);
      l.lock();
      if (!conn.ok()) {
        sub->failures++;
        sub->retry_at = Clock::now() + backoff(sub->failures);
        sub->last_error = conn.error();
        sub->reading = false;
        sub->cv.notify_all();
        continue;
      }
      sub->conn = std::move(*conn);
      sub->failures = 0;
      sub->last_error.reset();
    }
    redisContext* c = sub->conn.get();
    l.unlock();
    std::vector<Result<Message>> got;
    Status st = read_messages(c, due ? Duration(0) : Duration(slice_end - Clock::now()), got);
    l.lock();
    sub->reading = false;
    for (auto& m : got) sub->pending.push_back(std::move(m));
    if (!st.ok()) {
      // Subscribed again at the next look, after a pause.
      sub->conn.reset();
      sub->failures++;
      sub->retry_at = Clock::now() + backoff(sub->failures);
      sub->last_error = st.error();
    }
    sub->cv.notify_all();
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
