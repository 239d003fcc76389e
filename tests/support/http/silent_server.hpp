// A loopback server that accepts connections, reads what clients send and
// never answers: the peer of tests that cancel a request in flight.
//
//   testsupport::SilentServer srv;
//   ... start a request to srv.base_url() on another thread ...
//   srv.wait_received("\r\n\r\n");  // the request is on the wire
//   cancel();                      // the caller gives up
//   EXPECT_TRUE(srv.wait_closed(1));  // and the client dropped the connection
//
// `closed` counts connections the client ended (end of stream or reset);
// the server itself closes nothing until it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace ruvak::testsupport {

class SilentServer {
 public:
  // Listens on 127.0.0.1 at a free port; aborts the test binary when it
  // cannot (the tests cannot go on without their peer).
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  size_t accepted() const;
  size_t closed() const;
  // The bytes received so far on every connection, in arrival order.
  std::string received() const;
  // Wait until at least `n` connections were accepted / closed by their
  // client; false when the limit passes first.
  bool wait_accepted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_closed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Wait until the bytes received hold `text` (an accepted connection may
  // not have carried its request yet); false when the limit passes first.
  bool wait_received(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t accepted_ = 0;
  size_t closed_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace ruvak::testsupport
