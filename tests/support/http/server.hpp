// A scripted HTTP server on loopback for tests of every wire format.
//
//   testsupport::ScriptedServer srv;               // listens on 127.0.0.1, free port
//   srv.enqueue(Reply::json(429, R"({"error":"slow down"})").with_header("Retry-After", "1"));
//   srv.enqueue(Reply::sse({R"({"x":1})", "[DONE]"}));   // "data: ...\n\n" events
//   ... point the client at srv.base_url() ...
//   auto reqs = srv.requests();                    // what the client sent
//   EXPECT_EQ(reqs[0].path, "/chat/completions");
//   EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
//
// Replies are served in order: first from the queue of the request's path
// (enqueue(path, reply)), then from the shared queue (enqueue(reply)), then
// from the handler (set_handler), and last the fallback reply (by default a
// 500 whose body reads "no scripted reply for <METHOD> <path>").
//
// A reply either has a whole body or a list of chunks. Chunks go out with
// chunked transfer encoding, each after its pause; afterwards the reply can
// stall (send nothing more and keep the connection open) and/or be truncated
// (drop the connection without the final chunk, a broken transfer for the
// client). A stall lasts `stall_for` or until the server stops; a delay
// before the status line (`delay`) is interrupted the same way.
//
// Every method and path is accepted. Requests are recorded as they arrive
// (before the reply is produced), so a test can wait for a request while the
// reply to it is still stalling. The server stops in its destructor or with
// stop(); stopping releases stalled replies at once. By default every
// connection carries one exchange and the server closes it afterwards
// ("Connection: close"), so no client keeps one open past the test. With
// ServerOptions::keep_alive connections stay open between requests and close
// after one idle second, so stopping while a client still holds an open
// connection takes at most that long; RecordedRequest::remote_port tells
// which connection carried a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ruvak::testsupport {

struct Chunk {
  std::string data;
  std::chrono::milliseconds pause{0};  // waited before this chunk is written
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;                    // used when `chunks` is empty
  std::vector<Chunk> chunks;           // chunked body, written piece by piece
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool stall = false;                  // after the chunks: go silent
  std::chrono::milliseconds stall_for{std::chrono::seconds(120)};
  bool truncate = false;  // after the chunks (and stall): drop the connection

  // A whole JSON body.
  static Reply json(int status, std::string body);
  // A whole body of any type.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // A server-sent event stream: each element becomes "data: <element>\n\n",
  // one chunk each.
  static Reply sse(const std::vector<std::string>& data_lines);
  // A stream of raw chunks (write "event: x\ndata: y\n\n" yourself).
  static Reply stream(std::vector<std::string> chunks, std::string content_type = "text/event-stream");

  Reply& with_header(std::string name, std::string value);
  // Sets the pause before every chunk.
  Reply& with_pause(std::chrono::milliseconds each);
  Reply& stall_after(std::chrono::milliseconds how_long = std::chrono::seconds(120));
  Reply& truncated();
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, percent escapes decoded
  std::string target;  // the request target as sent (path and query, escapes kept)
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point received_at;
  int remote_port = 0;  // the client's port: one per connection

  // The first value of a header (case-insensitive name), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct ServerOptions {
  bool keep_alive = false;  // keep connections open between requests
  // Serve HTTPS with a self-signed certificate for "localhost" and
  // 127.0.0.1; clients trust it through tls_cert_file().
  bool tls = false;
};

// The PEM file of the certificate TLS servers present (written once per
// process); point SSL_CERT_FILE at it before the first https request.
const std::string& tls_cert_file();

class ScriptedServer {
 public:
  // Starts listening on 127.0.0.1 at a free port; aborts the test binary
  // when the port cannot be bound (it cannot go on without its peer).
  explicit ScriptedServer(ServerOptions opts = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string base_url() const;
  // "127.0.0.1:<port>", or "localhost:<port>" with TLS.
  std::string host() const;

  void enqueue(Reply r);
  void enqueue(std::string path, Reply r);
  // Produces replies once the queues are empty.
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);
  void set_fallback(Reply r);
  // Requests for which `match` holds are answered with `r` outside the
  // queues and are not recorded (for work the program under test does in
  // the background, such as keeping a state log, that a test does not follow).
  void answer_aside(std::function<bool(const RecordedRequest&)> match, Reply r);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_requests();

  // Stops serving; releases stalls. Safe to call twice.
  void stop();

  // A loopback port that nothing listens on at the moment of the call.
  static int unused_port();

 private:
  struct Impl;
  Reply next_reply(const RecordedRequest& rec);
  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> shared_;
  std::map<std::string, std::deque<Reply>> by_path_;
  std::function<Reply(const RecordedRequest&)> handler_;
  Reply fallback_;
  bool has_fallback_ = false;
  std::function<bool(const RecordedRequest&)> aside_match_;
  Reply aside_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace ruvak::testsupport
