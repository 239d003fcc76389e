// The client's transport: sockets, TLS over OpenSSL, the proxy tunnel and the
// process-wide pool of kept-alive connections. Used by http.cpp only.
//
// Every wait goes through poll() on the socket and on a wake descriptor that
// becomes readable when the caller's context ends, bounded by a deadline, so
// no call here blocks past either (name resolution excepted).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

typedef struct ssl_st SSL;

namespace ruvak::http::detail {

struct TlsLibrary;  // OpenSSL's entry points, loaded on first use

// How long a wait may last. Errors of kind Cancelled mean the wake
// descriptor fired (the caller reports its context's own error); errors of
// kind Timeout mean the deadline passed.
struct Waiter {
  int wake_fd = -1;
  Clock::time_point deadline = Clock::time_point::max();
};

// An open connection to an origin server (directly, through a proxy, or
// through a tunnel of one).
class Conn {
 public:
  Conn(int fd, std::string key) : fd_(fd), key_(std::move(key)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status write_all(const Waiter& w, std::string_view data);
  // Reads what is available (at least one byte); 0 at the end of the stream.
  Result<size_t> read_some(const Waiter& w, char* buf, size_t cap);
  // Starts TLS on this connection and checks the certificate against `host`.
  Status start_tls(const Waiter& w, const std::string& host);

  const std::string& key() const { return key_; }
  // True when the connection came from the pool.
  bool reused() const { return reused_; }
  // False when the peer has closed it or sent bytes nobody asked for.
  bool idle_and_open() const;

 private:
  friend class Pool;
  // Waits for the socket to become readable (`read`) or writable; errors as
  // described at Waiter.
  Status wait_for(const Waiter& w, bool read) const;
  Status tls_step(const Waiter& w, int ret, const char* what);

  int fd_ = -1;
  const TlsLibrary* tls_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string key_;
  bool reused_ = false;
  Clock::time_point idle_since_{};
};

// Where a connection goes.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  int port = 0;
  // An http proxy: for plain http the request goes to it in absolute form,
  // for https it opens a CONNECT tunnel.
  std::string proxy_host;
  int proxy_port = 0;
  std::string proxy_auth;  // "Basic ..." when the proxy URL has credentials

  bool via_proxy() const { return !proxy_host.empty(); }
  // "host:port", bracketed for IPv6.
  std::string authority() const;
  std::string pool_key() const;
};

// A connection to `ep`: a kept-alive one from the pool when there is one,
// else a new one; `connect_deadline` bounds a new connection's set-up.
Result<std::unique_ptr<Conn>> connect(const Waiter& w, Clock::time_point connect_deadline, const Endpoint& ep,
                                      bool allow_reuse = true);
// Hands a connection whose last exchange ended cleanly back to the pool.
void keep_alive(std::unique_ptr<Conn> conn);

}  // namespace ruvak::http::detail
