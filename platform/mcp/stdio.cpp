// The child-process transport: one JSON-RPC message per line on the child's
// standard input and output. One reader thread per connection takes every
// line the server writes, answers its requests and hands responses to the
// waiting requests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/nosigpipe.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/mcp/rpc.hpp"

namespace ruvak::mcp {
namespace {

constexpr size_t kStderrTail = 2048;
// How long answers of the reader thread (to pings and other requests of the
// server) may wait for the server to take them.
constexpr auto kReplyWriteLimit = std::chrono::seconds(10);
// How long close gives the server to exit once its input is closed.
constexpr auto kExitGrace = std::chrono::seconds(2);

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  // Requests waiting for their answer; the answer lands in the slot.
  std::map<int64_t, std::optional<Result<nlohmann::json>>> pending;
  // Why the channel can carry nothing more; set once.
  std::optional<Error> broken;
};

class StdioConnection final : public Connection {
 public:
  StdioConnection(std::unique_ptr<proc::Process> p, std::string program, int wake_r, int wake_w)
      : proc_(std::move(p)), program_(std::move(program)), wake_r_(wake_r), wake_w_(wake_w) {
    reader_ = std::thread([this] { read_loop(); });
  }
  ~StdioConnection() override { (void)close(); }

  Result<nlohmann::json> request(const Context& ctx, const std::string& method, const nlohmann::json& params) override {
    if (auto e = ctx.err()) return *e;
    const int64_t id = next_id_++;
    {
      std::lock_guard<std::mutex> l(sh_->mu);
      if (sh_->broken) return detail::with_method(method, *sh_->broken);
      sh_->pending.emplace(id, std::nullopt);
    }
    auto forget = [&] {
      std::lock_guard<std::mutex> l(sh_->mu);
      sh_->pending.erase(id);
    };
    if (auto w = write_line(ctx, detail::request_text(id, method, params), Clock::duration::max()); !w.ok()) {
      forget();
      return detail::with_method(method, w.error());
    }
    auto reg = ctx.on_cancel([sh = sh_] {
      std::lock_guard<std::mutex> l(sh->mu);
      sh->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(sh_->mu);
    sh_->cv.wait(l, [&] { return sh_->pending[id].has_value() || sh_->broken || ctx.done(); });
    if (auto& slot = sh_->pending[id]; slot.has_value()) {
      Result<nlohmann::json> out = std::move(*slot);
      sh_->pending.erase(id);
      if (!out.ok()) return detail::with_method(method, out.error());
      return out;
    }
    sh_->pending.erase(id);
    if (sh_->broken) return detail::with_method(method, *sh_->broken);
    l.unlock();
    // The caller gave up: tell the server, without waiting long for it.
    auto [short_ctx, cancel] = with_timeout(Context(), std::chrono::seconds(2));
    (void)write_line(short_ctx, detail::cancelled_text(id, "the request was cancelled"), Clock::duration::max());
    cancel();
    return *ctx.err();
  }

  Status notify(const Context& ctx, const std::string& method, const nlohmann::json& params) override {
    {
      std::lock_guard<std::mutex> l(sh_->mu);
      if (sh_->broken) return detail::with_method(method, *sh_->broken);
    }
    auto w = write_line(ctx, detail::notification_text(method, params), Clock::duration::max());
    if (!w.ok()) return detail::with_method(method, w.error());
    return ok_status();
  }

  bool closed() const override {
    std::lock_guard<std::mutex> l(sh_->mu);
    return sh_->broken.has_value();
  }

  Status close() override {
    std::call_once(close_once_, [&] {
      fail(Error("mcp: connection closed", ErrorKind::Closed));
      {
        std::lock_guard<std::mutex> w(write_mu_);
        proc_->close_stdin();
      }
      // A server that ends on the end of its input gets a moment to do so;
      // the process's destructor kills whatever is left.
      auto until = Clock::now() + kExitGrace;
      while (!proc_->exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      char b = 1;
      while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {}
      if (reader_.joinable()) reader_.join();
      proc_.reset();
      ::close(wake_r_);
      ::close(wake_w_);
    });
    return ok_status();
  }

 private:
  // Marks the channel broken (the first reason wins) and wakes every waiter.
  void fail(Error e) {
    std::lock_guard<std::mutex> l(sh_->mu);
    if (!sh_->broken) sh_->broken = std::move(e);
    sh_->cv.notify_all();
  }

  // Writes one message and a line feed. `limit` bounds the wait for a
  // server that takes nothing in; the context's end stops it too.
  Status write_line(const Context& ctx, std::string line, Clock::duration limit) {
    line += '\n';
    std::lock_guard<std::mutex> w(write_mu_);
    const int fd = proc_ ? proc_->stdin_fd() : -1;
    if (fd < 0) return Error("mcp: connection closed", ErrorKind::Closed);
    const auto deadline = limit == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + limit;
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = fs::write_nosigpipe(fd, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto e = ctx.err()) return *e;
        if (Clock::now() >= deadline) return Error("mcp: the server takes no input", ErrorKind::Timeout);
        if (closed()) return Error("mcp: connection closed", ErrorKind::Closed);
        struct pollfd p {
          fd, POLLOUT, 0
        };
        ::poll(&p, 1, 50);
        continue;
      }
      return Error::from_errno("mcp: write to server", n < 0 ? errno : EIO).with_kind(ErrorKind::Closed);
    }
    return ok_status();
  }

  void read_loop() {
    const int out = proc_->stdout_fd();
    int err = proc_->stderr_fd();
    std::string buf;
    std::string tail;
    char chunk[65536];
    bool out_open = true;
    auto ended = [&](std::string why) {
      if (!tail.empty()) why += fmt::format(" (standard error: {})", tail);
      fail(Error(std::move(why), ErrorKind::Closed));
    };
    for (;;) {
      struct pollfd fds[3];
      int n = 0;
      int i_out = -1, i_err = -1;
      if (out_open) fds[i_out = n++] = {out, POLLIN, 0};
      if (err >= 0) fds[i_err = n++] = {err, POLLIN, 0};
      fds[n++] = {wake_r_, POLLIN, 0};
      int r = ::poll(fds, static_cast<nfds_t>(n), 200);
      if (r < 0 && errno != EINTR) {
        ended("mcp: poll: " + std::string(std::strerror(errno)));
        return;
      }
      if (fds[n - 1].revents) return;  // close() wants us gone
      if (i_err >= 0 && fds[i_err].revents) {
        ssize_t got = ::read(err, chunk, sizeof chunk);
        if (got > 0) {
          tail.append(chunk, static_cast<size_t>(got));
          if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          err = -1;
        }
      }
      if (i_out >= 0 && fds[i_out].revents) {
        ssize_t got = ::read(out, chunk, sizeof chunk);
        if (got > 0) {
          buf.append(chunk, static_cast<size_t>(got));
          size_t start = 0;
          for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(buf.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
            if (!handle_line(line)) return;
          }
          buf.erase(0, start);
          if (buf.size() > detail::kMaxMessageBytes) {
            ended(fmt::format("mcp: a message from the server exceeds {} bytes", detail::kMaxMessageBytes));
            return;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          out_open = false;
        }
      }
      if (!out_open) {
        // Standard error may still hold the last words of a dying server.
        if (err >= 0) {
          ssize_t got;
          while ((got = ::read(err, chunk, sizeof chunk)) > 0) {
            tail.append(chunk, static_cast<size_t>(got));
            if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
          }
        }
        ended(fmt::format("mcp: server {} closed its output", program_));
        return;
      }
      // A server that ended while a child of its own keeps the output open.
      if (r == 0 && proc_->exited()) {
        ended(fmt::format("mcp: server {} exited: {}", program_, proc_->wait().text()));
        return;
      }
    }
  }

  // False when the line broke the channel.
  bool handle_line(std::string_view line) {
    auto msg = detail::parse_message(line);
    if (!msg.ok()) {
      fail(msg.error().with_kind(ErrorKind::Closed));
      return false;
    }
    switch (msg->kind) {
      case detail::Incoming::Kind::Request:
        if (auto w = write_line(Context(), detail::answer_server_request(*msg), kReplyWriteLimit); !w.ok()) {
          fail(w.error().with_kind(ErrorKind::Closed));
          return false;
        }
        return true;
      case detail::Incoming::Kind::Notification: return true;
      case detail::Incoming::Kind::Response: break;
    }
    if (!msg->id) return true;  // no request of ours: nothing waits for it
    std::lock_guard<std::mutex> l(sh_->mu);
    auto it = sh_->pending.find(*msg->id);
    if (it != sh_->pending.end() && !it->second) {
      it->second = std::move(msg->outcome);
      sh_->cv.notify_all();
    }
    return true;
  }

  std::unique_ptr<proc::Process> proc_;
  std::string program_;
  int wake_r_;
  int wake_w_;
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  std::mutex write_mu_;
  std::atomic<int64_t> next_id_{1};
  std::once_flag close_once_;
  std::thread reader_;
};

class CommandTransport final : public Transport {
 public:
  explicit CommandTransport(proc::Command cmd) : cmd_(std::move(cmd)) {}

  Result<std::unique_ptr<Connection>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return *e;
    if (cmd_.argv.empty()) return Error("mcp: no command to start", ErrorKind::Invalid);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno("pipe", errno);
    proc::StartOptions so;
    so.in = proc::Stdio::Pipe;
    so.out = proc::Stdio::Pipe;
    so.err = proc::Stdio::Pipe;
    so.kill_grace = std::chrono::seconds(1);
    auto p = proc::Process::start(cmd_, so);
    if (!p.ok()) {
      ::close(wake[0]);
      ::close(wake[1]);
      return p.error();
    }
    return std::unique_ptr<Connection>(new StdioConnection(std::move(*p), cmd_.argv[0], wake[0], wake[1]));
  }

 private:
  proc::Command cmd_;
};

}  // namespace

TransportPtr command_transport(proc::Command cmd) { return std::make_shared<CommandTransport>(std::move(cmd)); }

}  // namespace ruvak::mcp
