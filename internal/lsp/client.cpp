/*
 * Speaks JSON-RPC with a language server over two descriptors, which it uses but does not close.
 * call() registers a waiting entry under a fresh id, writes a framed message and sleeps on that
 * entry; a reader thread, begun by start(), takes the frames apart, hands answers to their
 * entries, replies to the server's own requests and passes notifications to the handler. `mu_`
 * guards the ids, the entries and the closed state, and `write_mu_` keeps frames whole. A read
 * failure closes the client for good and wakes the waiting calls. Two functions at the end convert
 * between paths and file URIs.
 */
#include "internal/lsp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/sync.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::lsp {

using nj = nlohmann::json;

namespace {

// Header lines longer than this end the connection; no server writes more
// than a few dozen bytes per header line.
constexpr size_t kMaxHeaderLine = 64 * 1024;

Error end_of_output() { return Error("server output ended", ErrorKind::Closed); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Error client_closed_error() { return Error("lsp: client closed", ErrorKind::Closed); }

Error rpc_error(int64_t code, std::string_view message) {
  return Error(fmt::format("lsp rpc error {}: {}", code, message));
}

// Buffered reads from the server's output (4,096 bytes at a time) that a
// second descriptor can interrupt, so the thread ends even when the server
// keeps its output open.
class Client::Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = p[0];
      wake_w_ = p[1];
    }
  }
  ~Reader() {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }
  // The byte is never read back, so the pipe stays readable and later fills are interrupted too.
  void wake() {
    if (wake_w_ >= 0) (void)!::write(wake_w_, "x", 1);
  }

  // One line up to and including "\n" (without it at the end of the data).
  Result<std::string> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) RUVAK_TRY(fill());
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      // Checked after each piece, so a line without an end cannot grow past the limit by more than
      // one buffer.
      if (line.size() > kMaxHeaderLine) return Error("header line too long", ErrorKind::Invalid);
      if (nl) return line;
    }
  }

  // Uses up what the header reads left in the buffer before asking for more. With 100 bytes left
  // and n = 5000 it takes those 100, then refills until 4900 more have come; bytes beyond n stay
  // for the next message.
  Status read_exact(std::string& out, size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_) RUVAK_TRY(fill());
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return ok_status();
  }

 private:
  // Call this with the buffer used up (`pos_ == len_`), as it overwrites the contents. On success
  // at least one byte is there.
  Status fill() {
    pos_ = len_ = 0;
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int r = ::poll(fds, wake_r_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno("read", errno);
      }
      // Looked at before the server's output, so a wake wins even when data is waiting.
      if (wake_r_ >= 0 && (fds[1].revents & POLLIN)) return client_closed_error();
      // A hangup also lands here: read() still delivers what is left in the pipe and returns 0
      // after that.
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        return ok_status();
      }
      if (n == 0) return end_of_output();
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Error::from_errno("read", errno);
    }
  }

  int fd_;
  int wake_r_ = -1, wake_w_ = -1;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// Where one call waits: the reader thread pushes the answer, or mark_closed() closes the queue,
// which ends the wait without one.
struct Client::Pending {
  Queue<nj> answer;
};

Client::Client(int from_server, int to_server) : to_server_(to_server), reader_(std::make_unique<Reader>(from_server)) {
  // Writes wait for room themselves, so that a call's context can end them.
  int flags = ::fcntl(to_server_, F_GETFL);
  if (flags >= 0) (void)::fcntl(to_server_, F_SETFL, flags | O_NONBLOCK);
}

Client::~Client() {
  mark_closed(std::nullopt);
  // The wake interrupts a poll that has no time limit; the join must come after it, and before the
  // members the thread uses are gone.
  reader_->wake();
  if (thread_.joinable()) thread_.join();
}

// Set the handler before start(): the reader thread uses it without a lock.
void Client::set_notify_handler(NotifyHandler h) { on_notify_ = std::move(h); }

void Client::start() {
  thread_ = std::jthread([this] { read_loop(); });
}

// The length counts the bytes of the dumped text, not its characters. Callers and the reader
// thread both write, so the whole frame goes out under one lock.
Status Client::write_message(const nj& msg, const Context& ctx) {
  std::string body = ruvak::json::dump_plain(msg);
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  frame += body;
  std::lock_guard<std::mutex> l(write_mu_);
  auto s = proc::write_pipe(to_server_, frame, ctx);
  // An interrupted write may have left half a frame in the pipe, and the server would take the
  // next frame for its rest. The connection is therefore closed for everyone, not just for this
  // call.
  if (!s.ok() && (s.error().is(ErrorKind::Cancelled) || s.error().is(ErrorKind::DeadlineExceeded))) {
    mark_closed(Error("lsp: server stopped reading its input", ErrorKind::Closed));
  }
  return s;
}

Status Client::call(const Context& ctx, std::string_view method, const nj* params, nj* result) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    // `closed_` is tested and the entry added under one lock, so no entry can slip in after
    // mark_closed() has emptied the map. The entry exists before the write, as the answer may
    // arrive before write_message() returns.
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return client_closed_error();
    id = ++next_id_;
    pending_[id] = p;
  }
  auto drop = [&] {
    std::lock_guard<std::mutex> l(mu_);
    pending_.erase(id);
  };
  nj msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (params && !params->is_null()) msg["params"] = *params;
  if (auto w = write_message(msg, ctx); !w.ok()) {
    drop();
    return w.error();
  }
  auto answer = p->answer.pop(ctx);
  // No answer means that the context ended or the client closed. The context's error comes first;
  // otherwise the reason stored by mark_closed() is reported.
  if (!answer) {
    if (auto e = ctx.err()) {
      drop();
      return *e;
    }
    std::lock_guard<std::mutex> l(mu_);
    return read_err_.value_or(client_closed_error());
  }
  // An "error" of null counts as success. One that is not an object still fails the call, with
  // code 0 and an empty message.
  if (auto e = answer->find("error"); e != answer->end() && !e->is_null()) {
    int64_t code = 0;
    std::string message;
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    }
    return rpc_error(code, message);
  }
  if (result) {
    auto r = answer->find("result");
    *result = r != answer->end() ? *r : nj();
  }
  return ok_status();
}

Status Client::notify(std::string_view method, const nj* params) {
  nj msg = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (params && !params->is_null()) msg["params"] = *params;
  return write_message(msg);
}

Result<InitializeResult> Client::initialize(const Context& ctx, const std::string& root) {
  // Code-action literals: without them a server such as clangd answers a
  // quick fix with a bare command, which carries no edit to apply.
  nj code_action_kinds = nj::array({"", "quickfix", "refactor", "refactor.extract", "refactor.inline",
                                    "refactor.rewrite", "source", "source.organizeImports", "source.fixAll"});
  nj text_document = {
      {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
      {"codeAction", {{"codeActionLiteralSupport", {{"codeActionKind", {{"valueSet", code_action_kinds}}}}}}},
  };
  nj params = {
      {"processId", static_cast<int64_t>(::getpid())},
      {"rootUri", path_to_uri(root)},
      {"capabilities", {{"textDocument", text_document}}},
      {"clientInfo", {{"name", "ruvak"}, {"version", "dev"}}},
  };
  nj result;
  RUVAK_TRY(call(ctx, "initialize", &params, &result));
  InitializeResult out;
  if (result.is_object()) {
    if (auto info = result.find("serverInfo"); info != result.end() && info->is_object()) {
      // An absent or null value leaves the field empty; a value of another kind fails here, before
      // "initialized" is sent.
      for (auto [key, slot] : {std::pair{"name", &out.server_name}, std::pair{"version", &out.server_version}}) {
        auto v = info->find(key);
        if (v == info->end() || v->is_null()) continue;
        if (!v->is_string()) {
          return Error::wrap("decode initialize result", ruvak::json::field_type_error(key, *v, "string"));
        }
        *slot = v->get<std::string>();
      }
    }
  }
  nj empty = nj::object();
  RUVAK_TRY(notify("initialized", &empty));
  return out;
}

// "exit" follows only when "shutdown" was answered without an error. The client itself stays open
// until close() or its destructor.
Status Client::shutdown(const Context& ctx) {
  RUVAK_TRY(call(ctx, "shutdown", nullptr, nullptr));
  return notify("exit", nullptr);
}

// Releases the waiting calls but leaves the reader thread running; the destructor wakes and joins
// it.
void Client::close() { mark_closed(std::nullopt); }

bool Client::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

std::optional<Error> Client::close_reason() const {
  std::lock_guard<std::mutex> l(mu_);
  return read_err_;
}

// The first reason stays: when the server's output ended and close() comes later, close_reason()
// still tells of the ended output.
void Client::mark_closed(std::optional<Error> why) {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    read_err_ = why.value_or(client_closed_error());
    waiting.swap(pending_);
  }
  // Closed outside the lock, because a woken call takes `mu_` to read the reason.
  for (auto& [id, p] : waiting) p->answer.close();
}

namespace {

// One framed message: the header lines up to the empty line, then exactly
// Content-Length bytes holding one JSON object.
template <typename R>
Result<nj> read_message(R& r) {
  int64_t length = 0;
  for (;;) {
    RUVAK_ASSIGN(std::string line, r.read_line());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) break;
    constexpr std::string_view kKey = "Content-Length:";
    if (!starts_with(line, kKey)) continue;
    std::string_view v(line);
    v.remove_prefix(kKey.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::string_view digits = v;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    // from_chars takes no leading plus, hence the step above. The `end` test refuses trailing
    // text: "12x" parses as 12 but stops before the "x".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Error(fmt::format("bad Content-Length: invalid number {}", ruvak::json::quote_string(v, false)),
                   ErrorKind::Invalid);
    }
    length = n;
  }
  // Catches a header block without the key as well as a length of zero or below.
  if (length <= 0) return Error("message missing Content-Length header", ErrorKind::Invalid);
  // Must come before read_exact(), which reserves the full length at once.
  if (length > kMaxMessageBytes) {
    return Error(
        fmt::format("message too large: Content-Length {} exceeds the limit of {} bytes", length, kMaxMessageBytes),
        ErrorKind::Invalid);
  }
  std::string body;
  RUVAK_TRY(r.read_exact(body, static_cast<size_t>(length)));
  auto parsed = ruvak::json::parse(body);
  if (!parsed.ok()) return Error::wrap("decode message", parsed.error());
  if (!parsed->is_object()) {
    return Error::wrap("decode message", ruvak::json::unmarshal_error(*parsed, "lsp.rpcMessage"));
  }
  return std::move(*parsed);
}

// Answers the server's requests: one null per item for
// "workspace/configuration", null for everything else.
nj default_request_handler(const std::string& method, const nj& params) {
  // The server matches the results to its items by position, so two items give [null, null].
  if (method == "workspace/configuration") {
    nj out = nj::array();
    if (params.is_object()) {
      if (auto items = params.find("items"); items != params.end() && items->is_array()) {
        for (size_t i = 0; i < items->size(); ++i) out.push_back(nullptr);
      }
    }
    return out;
  }
  return nullptr;
}

}  // namespace

// After a bad message there is no telling where the next frame begins, so any error ends the
// connection.
void Client::read_loop() {
  for (;;) {
    auto msg = read_message(*reader_);
    if (!msg.ok()) {
      mark_closed(msg.error());
      return;
    }
    dispatch(std::move(*msg));
  }
}

// Sorts messages by two marks: an id with a method is a request from the server, an id alone is an
// answer, a method alone is a notification.
void Client::dispatch(nj msg) {
  auto id = msg.find("id");
  bool has_id = id != msg.end() && !id->is_null();
  std::string method;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  nj params;
  if (auto p = msg.find("params"); p != msg.end()) params = *p;

  if (has_id && !method.empty()) {
    nj answer = {{"jsonrpc", "2.0"}, {"id", *id}, {"result", default_request_handler(method, params)}};
    (void)write_message(answer);
    return;
  }
  if (has_id) {
    // Our own ids are integers, so an answer with another kind of id belongs to no call.
    if (!id->is_number_integer()) return;
    int64_t n = id->get<int64_t>();
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = pending_.find(n);
      // The call gave up earlier and dropped its entry; the late answer is ignored.
      if (it == pending_.end()) return;
      p = it->second;
      pending_.erase(it);
    }
    p->answer.push(std::move(msg));
    return;
  }
  // Runs on the reader thread: a slow handler holds up every answer, and one that used call()
  // would wait for an answer this thread has yet to read.
  if (!method.empty() && on_notify_) on_notify_(method, params);
}

std::string path_to_uri(std::string_view p) {
  std::string a;
  if (auto abs = path::abs(p); abs.ok()) {
    a = *abs;
  } else {
    a = std::string(p);
  }
  if (a.empty() || a.front() != '/') a.insert(a.begin(), '/');
  std::string out = "file://";
  for (unsigned char c : a) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // strchr also finds the terminator of its list, so a zero byte would pass as kept without the
    // second test.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string uri_to_path(std::string_view uri) {
  constexpr std::string_view kFile = "file://";
  std::string fallback(starts_with(uri, kFile) ? uri.substr(kFile.size()) : uri);
  if (!starts_with(uri, kFile)) return fallback;
  std::string_view rest = uri.substr(kFile.size());
  // Drop a query or fragment, then the host.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  auto slash = rest.find('/');
  std::string_view encoded = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return fallback;
      int hi = hex_value(encoded[i + 1]);
      int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return fallback;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

}  // namespace ruvak::lsp
