/*
 * Opens, secures, reads, writes and recycles the client's connections. connect() asks the
 * process-wide pool for an idle connection under the endpoint's key; failing that, it dials a
 * non-blocking socket, opens a CONNECT tunnel when https goes through a proxy, and runs the TLS
 * handshake, in that order. Reads and writes try the operation first, go to wait_fd only when the
 * socket or OpenSSL would block, and then try again. keep_alive() returns a finished connection to
 * the pool, whose lists are guarded by one mutex.
 */
#include "platform/http/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/dynlib.hpp"
#include "base/nosigpipe.hpp"
#include "base/strings.hpp"

namespace ruvak::http::detail {

namespace {

Error sys_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

Error timeout_error() { return Error("timed out", ErrorKind::Timeout); }

// SSL writes go through write(2), which raises SIGPIPE on a connection the
// peer closed: they run under fs::NoSigpipe.
using fs::NoSigpipe;

// OpenSSL is loaded when the first https connection needs it: a run that
// never speaks TLS (a local model server, --version) does not pay for
// loading and relocating it at start-up.
// clang-format off
#define RUVAK_TLS_FUNCTIONS(X)                                                                          \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_ctrl) X(SSL_CTX_set_options)                            \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) X(SSL_CTX_set_alpn_protos) X(SSL_new)       \
  X(SSL_free) X(SSL_set_fd) X(SSL_ctrl) X(SSL_set1_host) X(SSL_get0_param) X(SSL_connect) X(SSL_read)   \
  X(SSL_write) X(SSL_get_error) X(SSL_get_verify_result) X(X509_VERIFY_PARAM_set1_ip_asc)               \
  X(X509_verify_cert_error_string) X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n)
// clang-format on

}  // namespace

struct TlsLibrary {
  RUVAK_TLS_FUNCTIONS(RUVAK_DYNLIB_FIELD)
};

namespace {

// The soname carries the major version of the headers compiled against, so the library matches the
// declared function types: libssl.so.3 with OpenSSL 3 headers.
Result<const TlsLibrary*> load_tls_library() {
  return dynlib::load_table<TlsLibrary>(fmt::format("libssl.so.{}", OPENSSL_VERSION_MAJOR), "TLS",
                                        [](void* library, const std::string& soname, TlsLibrary& t) -> Status {
                                          RUVAK_TLS_FUNCTIONS(RUVAK_DYNLIB_BIND)
                                          return {};
                                        });
}

// The TLS settings shared by every connection: the system's certificate
// store (SSL_CERT_FILE and SSL_CERT_DIR honoured), peer verification, TLS 1.2
// at least.
SSL_CTX* tls_context(const TlsLibrary& t) {
  static SSL_CTX* ctx = [&t] {
    SSL_CTX* c = t.SSL_CTX_new(t.TLS_client_method());
    if (!c) return c;
    // SSL_CTX_set_min_proto_version is a macro over SSL_CTX_ctrl and has no symbol to load, hence
    // the direct call; the mode below is set likewise.
    t.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    t.SSL_CTX_set_default_verify_paths(c);
    t.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write return once some of the data is out, and write_all advances by
    // that count. The other mode lifts OpenSSL's demand that a retried write pass the same buffer
    // address.
    t.SSL_CTX_ctrl(c, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    // Many servers close without a close_notify; the HTTP framing decides
    // whether the answer was complete.
    t.SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // ALPN names are length-prefixed: the byte 8, then the 8 characters of http/1.1, which makes 9
    // bytes.
    t.SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    return c;
  }();
  return ctx;
}

// Takes the oldest entry of the thread's error queue and empties the rest: SSL_get_error looks at
// that queue, and a leftover would distort the verdict on a later call.
std::string tls_error_text(const TlsLibrary& t) {
  unsigned long e = t.ERR_get_error();
  t.ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  t.ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
  std::string_view s(buf);
  size_t colon = s.rfind(':');
  return std::string(colon == std::string_view::npos ? s : s.substr(colon + 1));
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Turns a deadline into poll's timeout: -1 waits without limit, 0 only looks. Rounding up matters,
// as 0.4 ms left would otherwise become 0 and make wait_fd spin. The cap of 1000000 ms keeps the
// value within an int; wait_fd loops for whatever remains.
int poll_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `events` on `fd`, the wake descriptor or the deadline.
Status wait_fd(int fd, short events, const Waiter& w) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {w.wake_fd, POLLIN, 0}};
    int nfds = w.wake_fd >= 0 ? 2 : 1;
    int timeout = poll_ms(w.deadline);
    int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("poll", errno);
    }
    // The wake descriptor is looked at first, so a cancelled caller stops even when the socket is
    // ready too.
    if (nfds == 2 && fds[1].revents != 0) return Error("woken", ErrorKind::Cancelled);
    // Errors and hang-ups count as ready as well: the caller's next socket call then reports the
    // actual cause.
    if (fds[0].revents != 0) return {};
    if (Clock::now() >= w.deadline) return timeout_error();
  }
}

// Tries the resolved addresses in order and returns the first descriptor that connects, owned by
// the caller. All attempts share one time limit. A refused address leads on to the next; when none
// connects, the last failure is reported.
Result<int> dial(const Waiter& w, Clock::time_point connect_deadline, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address needs no lookup (nor the interface scan AI_ADDRCONFIG does).
  hints.ai_flags = is_ip_literal(host) ? AI_NUMERICHOST : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Error(fmt::format("resolve {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Waiter cw = w;
  if (connect_deadline < cw.deadline) cw.deadline = connect_deadline;
  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sys_error("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A non-blocking connect turns writable when it has finished, whether it succeeded or
        // failed, so SO_ERROR below has to tell which.
        auto st = wait_fd(fd, POLLOUT, cw);
        if (!st.ok()) {
          ::close(fd);
          if (st.error().is(ErrorKind::Timeout)) {
            // The connect limit is a timeout of its own; past the whole
            // exchange's deadline it is that one.
            return Error(fmt::format("connect to {}:{}: timed out", host, port), ErrorKind::Timeout);
          }
          return st.error();
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    last = Error(fmt::format("connect to {}:{}: {}", host, port, std::strerror(err)));
  }
  return last ? *last : Error(fmt::format("resolve {}: no address", host));
}

// Reads the proxy's answer to CONNECT up to the empty line, byte by byte so
// that nothing of the tunnelled stream is consumed.
Status open_tunnel(const Waiter& w, Conn& c, const Endpoint& ep) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", ep.authority());
  if (!ep.proxy_auth.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", ep.proxy_auth);
  req += "\r\n";
  if (auto st = c.write_all(w, req); !st.ok()) return st;
  std::string head;
  while (head.size() < 64 * 1024) {
    char ch;
    auto n = c.read_some(w, &ch, 1);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("proxy closed the connection during CONNECT");
    head += ch;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  // For "HTTP/1.1 200 Connection established" the rest after the first blank starts with 200, and
  // the tunnel is open. A 407 is refused, and the error text carries the proxy's own code and
  // reason.
  size_t sp = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || sp == std::string_view::npos) {
    return Error("proxy sent a malformed answer to CONNECT");
  }
  std::string_view rest = str::trim_space(line.substr(sp + 1));
  if (rest.size() < 3 || rest[0] != '2') return Error(fmt::format("proxy refused CONNECT: {}", rest));
  return {};
}

}  // namespace

// Idle connections by endpoint key. A connection belongs either to the pool or to one caller,
// moved in and out by unique_ptr. mu_ guards both idle_ and total_.
class Pool {
 public:
  std::unique_ptr<Conn> take(const std::string& key) {
    std::unique_ptr<Conn> found;
    // Declared outside the locked block, so stale connections are closed after the mutex is
    // released and do not hold up other threads.
    std::vector<std::unique_ptr<Conn>> dead;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      auto now = Clock::now();
      // Lists are filled at the back, so the most recently returned connection is tried first, the
      // likeliest to be still open. Those idle for 50 s or more, or failing the poll check, are
      // discarded on the way.
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        --total_;
        if (now - c->idle_since_ < kMaxIdleTime && c->idle_and_open()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
      if (list.empty()) idle_.erase(it);
    }
    if (found) found->reused_ = true;
    return found;
  }

  void give(std::unique_ptr<Conn> c) {
    c->idle_since_ = Clock::now();
    // Must come before the lock: locals are destroyed in reverse order, so a refused connection is
    // closed after the mutex is free.
    std::unique_ptr<Conn> dropped;
    std::lock_guard<std::mutex> l(mu_);
    auto& list = idle_[c->key()];
    if (list.size() >= kMaxIdlePerKey || total_ >= kMaxIdle) {
      dropped = std::move(c);
      return;
    }
    list.push_back(std::move(c));
    ++total_;
  }

 private:
  static constexpr size_t kMaxIdlePerKey = 8;
  static constexpr size_t kMaxIdle = 64;
  static constexpr auto kMaxIdleTime = std::chrono::seconds(50);

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  size_t total_ = 0;
};

// One pool for the whole process, whichever client asks. It is never
// destroyed: its connections end with the process, after OpenSSL's own
// exit-time clean-up, which a destructor here could otherwise follow.
Pool& process_pool() {
  static Pool* pool = new Pool();
  return *pool;
}

// SSL_free comes first, while the descriptor is still open. SSL_set_fd does not hand over
// ownership of the descriptor, so it is closed separately.
Conn::~Conn() {
  if (ssl_) tls_->SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Status Conn::wait_for(const Waiter& w, bool read) const { return wait_fd(fd_, read ? POLLIN : POLLOUT, w); }

// Turns an unfinished SSL call into a wait or an error; an ok status means the caller must repeat
// the call. A write may have to wait for reading, and the reverse. The callers set errno to 0
// beforehand, so a non-zero value comes from the SSL call itself.
Status Conn::tls_step(const Waiter& w, int ret, const char* what) {
  int e = tls_->SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_WANT_READ) return wait_for(w, true);
  if (e == SSL_ERROR_WANT_WRITE) return wait_for(w, false);
  if (e == SSL_ERROR_SYSCALL && errno != 0) {
    int err = errno;
    tls_->ERR_clear_error();
    return sys_error(what, err);
  }
  return Error(fmt::format("{}: {}", what, tls_error_text(*tls_)));
}

Status Conn::start_tls(const Waiter& w, const std::string& host) {
  auto lib = load_tls_library();
  if (!lib.ok()) return lib.error();
  tls_ = *lib;
  const TlsLibrary& t = *tls_;
  SSL_CTX* ctx = tls_context(t);
  if (!ctx) return Error("TLS set-up: " + tls_error_text(t));
  ssl_ = t.SSL_new(ctx);
  if (!ssl_) return Error("TLS set-up: " + tls_error_text(t));
  t.SSL_set_fd(ssl_, fd_);
  // Decides what the certificate has to match, so it must precede SSL_connect. An address is
  // matched against the certificate's IP entries and sends no SNI, which carries host names only;
  // a name is both sent as SNI and checked.
  if (is_ip_literal(host)) {
    t.X509_VERIFY_PARAM_set1_ip_asc(t.SSL_get0_param(ssl_), host.c_str());
  } else {
    t.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    t.SSL_set1_host(ssl_, host.c_str());
  }
  while (true) {
    int r;
    {
      NoSigpipe guard;
      errno = 0;
      r = t.SSL_connect(ssl_);
    }
    if (r == 1) return {};
    // Looked at before tls_step, whose text would only say that verification failed; this gives
    // the cause, such as an expired certificate. While the handshake merely waits for data, the
    // result is still X509_V_OK.
    long verify = t.SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      t.ERR_clear_error();
      return Error(fmt::format("TLS handshake with {}: certificate verify failed: {}", host,
                               t.X509_verify_cert_error_string(verify)));
    }
    auto st = tls_step(w, r, "TLS handshake");
    if (!st.ok()) return st;
  }
}

Status Conn::write_all(const Waiter& w, std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      int r;
      {
        NoSigpipe guard;
        errno = 0;
        r = tls_->SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      }
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (auto st = tls_step(w, r, "send"); !st.ok()) return st;
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sys_error("send", errno);
    if (auto st = wait_for(w, false); !st.ok()) return st;
  }
  return {};
}

// Reads before it waits: OpenSSL may hold decrypted bytes already taken off the socket, which poll
// would not show. cap must be above 0, as recv returns 0 for an empty buffer, which looks like the
// end of the stream.
Result<size_t> Conn::read_some(const Waiter& w, char* buf, size_t cap) {
  while (true) {
    if (ssl_) {
      int r;
      {
        NoSigpipe guard;
        errno = 0;
        r = tls_->SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
      }
      if (r > 0) return static_cast<size_t>(r);
      int e = tls_->SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        tls_->ERR_clear_error();
        return size_t{0};
      }
      if (auto st = tls_step(w, r, "receive"); !st.ok()) return st.error();
      continue;
    }
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sys_error("receive", errno);
    if (auto st = wait_for(w, true); !st.ok()) return st.error();
  }
}

bool Conn::idle_and_open() const {
  pollfd p{fd_, POLLIN, 0};
  // Readable while idle means end of stream, an error or stray bytes: none
  // leaves the connection usable.
  return ::poll(&p, 1, 0) == 0;
}

std::string Endpoint::authority() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Connections are interchangeable only when scheme, host, port, proxy and proxy credentials agree,
// so all are part of the key: a tunnel opened with one login is not handed to a request using
// another.
std::string Endpoint::pool_key() const {
  std::string k = fmt::format("{}://{}", tls ? "https" : "http", authority());
  if (via_proxy()) k += fmt::format(" via {}:{} {}", proxy_host, proxy_port, proxy_auth);
  return k;
}

Result<std::unique_ptr<Conn>> connect(const Waiter& w, Clock::time_point connect_deadline, const Endpoint& ep,
                                      bool allow_reuse) {
  std::string key = ep.pool_key();
  if (allow_reuse) {
    if (auto c = process_pool().take(key)) return c;
  }
  const std::string& host = ep.via_proxy() ? ep.proxy_host : ep.host;
  int port = ep.via_proxy() ? ep.proxy_port : ep.port;
  auto fd = dial(w, connect_deadline, host, port);
  if (!fd.ok()) return fd.error();
  // From here the Conn owns the descriptor, so the early returns below close it.
  auto c = std::make_unique<Conn>(*fd, std::move(key));
  Waiter cw = w;
  if (connect_deadline < cw.deadline) cw.deadline = connect_deadline;
  // The tunnel has to stand before the handshake: the TLS peer is the origin, checked against
  // ep.host, not the proxy. Plain http needs no tunnel.
  if (ep.via_proxy() && ep.tls) {
    if (auto st = open_tunnel(cw, *c, ep); !st.ok()) return st.error();
  }
  if (ep.tls) {
    if (auto st = c->start_tls(cw, ep.host); !st.ok()) {
      if (st.error().is(ErrorKind::Timeout)) return Error("TLS handshake: timed out", ErrorKind::Timeout);
      return st.error();
    }
  }
  return c;
}

void keep_alive(std::unique_ptr<Conn> conn) { process_pool().give(std::move(conn)); }

}  // namespace ruvak::http::detail
