// Language-server output: any bytes on the server's standard output end the
// client with a reason, after any number of framed messages, and never hang
// it or make it allocate more than the body limit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "internal/lsp/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);  // the client may stop reading before the input ends
    fuzz::quiet_log();
    return true;
  }();
  (void)once;
  std::string_view text = fuzz::as_text(data, size);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 0;
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return 0;
  }
  // The input may be larger than the pipe holds: a writer feeds it in pieces.
  std::thread writer([&] {
    fuzz::feed_in_pieces(text, [&](std::string_view piece) {
      while (!piece.empty()) {
        ssize_t n = ::write(p[1], piece.data(), piece.size());
        if (n <= 0) return false;
        piece.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    });
    ::close(p[1]);
  });
  {
    lsp::Client client(p[0], sink);
    size_t notes = 0;
    client.set_notify_handler([&](const std::string&, const nlohmann::json&) { ++notes; });
    client.start();
    while (!client.closed()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    fuzz::require(client.close_reason().has_value(), "a closed client says why", text);
    fuzz::require(notes <= size / 20 + 1, "each notification came from a frame of its own", text);
  }
  ::close(p[0]);  // a writer still blocked on a full pipe now fails
  writer.join();
  ::close(sink);
  return 0;
}
