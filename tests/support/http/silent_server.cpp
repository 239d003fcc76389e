/*
 * Runs a loopback TCP listener on one background thread that accepts clients, stores the bytes
 * they send and writes nothing back. The constructor opens the socket and the wake pipe before it
 * starts the thread, and the thread then loops in poll over the pipe, the listener and the open
 * clients. Counts and bytes are shared under one mutex, and each change notifies the condition
 * variable that the wait functions sleep on. The destructor writes to the pipe, joins the thread
 * and only then closes the descriptors.
 */
#include "tests/support/http/silent_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ruvak::testsupport {

namespace {

[[noreturn]] void silent_server_fail(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) silent_server_fail("silent server: socket");
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one. getsockname
  // then overwrites addr with the port chosen, which is where port_ comes from.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    silent_server_fail("silent server: listen");
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) silent_server_fail("silent server: pipe");
  // Started last, because serve() uses listen_fd_ and wake_ at once and without a lock.
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  char b = 1;
  // The value of the byte does not matter: serve() stops as soon as the pipe's read end reports an
  // event, even when it was blocked in poll.
  while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {}
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listen_fd_);
}

std::string SilentServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t SilentServer::accepted() const {
  std::lock_guard<std::mutex> l(mu_);
  return accepted_;
}

size_t SilentServer::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

std::string SilentServer::received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

bool SilentServer::wait_accepted(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return accepted_ >= n; });
}

bool SilentServer::wait_closed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return closed_ >= n; });
}

// The search covers the whole accumulated text, so a match split over two reads is still found,
// such as "\r\n" followed by another "\r\n". Bytes that arrived before the call count too.
bool SilentServer::wait_received(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return received_.find(text) != std::string::npos; });
}

void SilentServer::serve() {
  std::vector<int> conns;
  for (;;) {
    // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and clients start at slot
    // 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    std::vector<int> still;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // A new client is only remembered here. Its first bytes are read in a later round, once
        // poll reports them.
        still.push_back(c);
        std::lock_guard<std::mutex> l(mu_);
        accepted_++;
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      int c = fds[i].fd;
      if (fds[i].revents == 0) {
        still.push_back(c);
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) {
        still.push_back(c);
        continue;
      }
      // Taken after recv, so the lock covers only the shared state. The descriptor lists belong to
      // this thread and need none.
      std::lock_guard<std::mutex> l(mu_);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
        still.push_back(c);
        continue;
      }
      // End of stream or a reset: the client gave the connection up.
      ::close(c);
      closed_++;
      cv_.notify_all();
    }
    conns = std::move(still);
  }
  // Clients still connected at shutdown are closed without raising closed_, which counts only
  // connections that ended from the client's side.
  for (int c : conns) ::close(c);
}

}  // namespace ruvak::testsupport
