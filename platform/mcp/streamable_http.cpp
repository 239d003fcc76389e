// The streamable-HTTP transport: every message is POSTed to the endpoint;
// a request's answer comes back as a JSON body or inside an event stream,
// which may carry requests and notifications of the server before it.
// The session id the server hands out with the "initialize" answer goes
// with every later request, and so does the negotiated protocol version;
// when the server has forgotten the session (404), the handshake runs again
// and the request is sent once more. Closing ends the session with DELETE.
#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/mcp/rpc.hpp"

namespace ruvak::mcp {
namespace {

constexpr auto kSideRequestLimit = std::chrono::seconds(10);

bool is_event_stream(const http::Headers& h) {
  std::string ct = str::to_lower(h.get("Content-Type"));
  return ct.rfind("text/event-stream", 0) == 0;
}

// Splits an event stream into the data of its events.
class EventParser {
 public:
  // Feeds bytes; calls `on_event` with the data of every complete event and
  // stops early when it returns false (then returns false too).
  template <typename F>
  bool feed(std::string_view chunk, F&& on_event) {
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (has_data_) {
          std::string data = std::move(data_);
          data_.clear();
          has_data_ = false;
          if (!on_event(data)) {
            buf_.erase(0, nl + 1);
            return false;
          }
        }
        continue;
      }
      if (line.rfind("data:", 0) == 0) {
        std::string_view v = line.substr(5);
        if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        if (has_data_) data_ += '\n';
        data_.append(v);
        has_data_ = true;
      }
      // "event:", "id:", "retry:" and comments carry nothing we use.
    }
    buf_.erase(0, start);
    return true;
  }
  size_t buffered() const { return buf_.size() + data_.size(); }

 private:
  std::string buf_;
  std::string data_;
  bool has_data_ = false;
};

class HttpConnection final : public Connection {
 public:
  explicit HttpConnection(HttpOptions opts) : opts_(std::move(opts)) {
    if (!opts_.client) opts_.client = std::make_shared<http::Client>();
  }
  ~HttpConnection() override { (void)close(); }

  Result<nlohmann::json> request(const Context& ctx, const std::string& method, const nlohmann::json& params) override {
    if (closed_) return detail::with_method(method, Error("mcp: connection closed", ErrorKind::Closed));
    if (method == "initialize") {
      std::lock_guard<std::mutex> l(mu_);
      init_params_ = params;
    }
    auto r = exchange(ctx, method, params);
    if (!r.ok() && r.error().is(ErrorKind::NotFound) && method != "initialize") {
      // The server no longer knows our session: start a new one and retry.
      if (auto re = reinitialize(ctx); !re.ok()) return re.error();
      r = exchange(ctx, method, params);
    }
    if (!r.ok()) return r;
    if (method == "initialize" && r->is_object()) {
      std::lock_guard<std::mutex> l(mu_);
      if (auto v = r->find("protocolVersion"); v != r->end() && v->is_string())
        protocol_version_ = v->get<std::string>();
    }
    return r;
  }

  Status notify(const Context& ctx, const std::string& method, const nlohmann::json& params) override {
    if (closed_) return detail::with_method(method, Error("mcp: connection closed", ErrorKind::Closed));
    auto res = post(ctx, detail::notification_text(method, params), nullptr);
    if (!res.ok()) return detail::with_method(method, res.error());
    return ok_status();
  }

  bool closed() const override { return closed_; }

  Status close() override {
    if (closed_.exchange(true)) return ok_status();
    std::string session;
    {
      std::lock_guard<std::mutex> l(mu_);
      session = session_id_;
    }
    if (session.empty()) return ok_status();
    http::Request req{.method = "DELETE", .url = opts_.url};
    add_headers(req, session);
    req.timeout = kSideRequestLimit;
    // A server that does not let clients end sessions answers 405; either
    // way the session is over for us.
    (void)opts_.client->send(Context(), req);
    return ok_status();
  }

 private:
  void add_headers(http::Request& req, const std::string& session) {
    req.headers.set("Accept", "application/json, text/event-stream");
    if (!session.empty()) req.headers.set("Mcp-Session-Id", session);
    std::string version;
    {
      std::lock_guard<std::mutex> l(mu_);
      version = protocol_version_;
    }
    if (!version.empty()) req.headers.set("MCP-Protocol-Version", version);
    for (const auto& [name, value] : opts_.headers.items()) {
      if (req.headers.get(name).empty()) req.headers.set(name, value);
    }
  }

  // One request and its answer.
  Result<nlohmann::json> exchange(const Context& ctx, const std::string& method, const nlohmann::json& params) {
    const int64_t id = next_id_++;
    std::optional<Result<nlohmann::json>> answer;
    auto res = post(ctx, detail::request_text(id, method, params), [&](detail::Incoming& in) {
      if (in.kind != detail::Incoming::Kind::Response || in.id != id) return true;
      answer = std::move(in.outcome);
      return false;
    });
    if (!res.ok()) {
      if (auto e = ctx.err()) {
        // The caller gave up: tell the server, without waiting long for it.
        auto [side, cancel] = with_timeout(Context(), kSideRequestLimit);
        (void)post(side, detail::cancelled_text(id, "the request was cancelled"), nullptr);
        cancel();
        return *e;
      }
      return detail::with_method(method, res.error());
    }
    if (!answer)
      return detail::with_method(method, Error("mcp: the server's answer holds no response", ErrorKind::Closed));
    if (!answer->ok()) return detail::with_method(method, answer->error());
    return std::move(*answer);
  }

  Status reinitialize(const Context& ctx) {
    nlohmann::json params;
    {
      std::lock_guard<std::mutex> l(mu_);
      session_id_.clear();
      protocol_version_.clear();
      params = init_params_;
    }
    if (params.is_null()) return Error("mcp: the session has expired", ErrorKind::Closed);
    RUVAK_ASSIGN(nlohmann::json init, exchange(ctx, "initialize", params));
    if (init.is_object()) {
      std::lock_guard<std::mutex> l(mu_);
      if (auto v = init.find("protocolVersion"); v != init.end() && v->is_string())
        protocol_version_ = v->get<std::string>();
    }
    auto note = post(ctx, detail::notification_text("notifications/initialized", nlohmann::json()), nullptr);
    if (!note.ok()) return Error::wrap("mcp: initialize", note.error());
    return ok_status();
  }

  using OnMessage = std::function<bool(detail::Incoming&)>;

  // POSTs one message. Messages of the answer go to `on_message` (which
  // ends the reading by returning false); requests of the server are
  // answered on the side. A 404 while a session is open is an error of kind
  // NotFound: the session has gone.
  Status post(const Context& ctx, const std::string& body, const OnMessage& on_message) {
    std::string session;
    {
      std::lock_guard<std::mutex> l(mu_);
      session = session_id_;
    }
    http::Request req{.method = "POST", .url = opts_.url, .body = body};
    req.headers.set("Content-Type", "application/json");
    add_headers(req, session);
    bool stream = false;
    std::string json_body;
    EventParser events;
    std::optional<Error> bad;
    auto take = [&](std::string_view text) -> bool {
      auto msg = detail::parse_message(text);
      if (!msg.ok()) {
        bad = msg.error();
        return false;
      }
      if (msg->kind == detail::Incoming::Kind::Request) {
        answer_on_side(detail::answer_server_request(*msg), session);
        return true;
      }
      if (msg->kind == detail::Incoming::Kind::Notification || !on_message) return true;
      return on_message(*msg);
    };
    req.on_headers = [&](const http::Response& head) { stream = is_event_stream(head.headers); };
    req.on_data = [&](const http::Response&, std::string_view chunk) -> bool {
      if (!stream) {
        json_body.append(chunk);
        if (json_body.size() > detail::kMaxMessageBytes) {
          bad = Error(fmt::format("mcp: a message from the server exceeds {} bytes", detail::kMaxMessageBytes));
          return false;
        }
        return true;
      }
      bool more = events.feed(chunk, [&](const std::string& data) { return take(data); });
      if (more && events.buffered() > detail::kMaxMessageBytes) {
        bad = Error(fmt::format("mcp: a message from the server exceeds {} bytes", detail::kMaxMessageBytes));
        return false;
      }
      return more;
    };
    auto res = opts_.client->send(ctx, req);
    if (!res.ok()) return res.error();
    if (bad) return bad->with_kind(ErrorKind::Closed);
    if (res->status == 404 && !session.empty())
      return Error("mcp: the server no longer knows the session", ErrorKind::NotFound);
    if (res->status >= 400) {
      std::string text = std::string(str::trim_space(std::string_view(res->body).substr(0, 512)));
      return Error(fmt::format("mcp: HTTP {}{}{}", res->status_line(), text.empty() ? "" : ": ", text));
    }
    if (auto sid = res->headers.get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard<std::mutex> l(mu_);
      session_id_ = sid;
    }
    if (!stream && !res->aborted) {
      std::string_view text = str::trim_space(json_body);
      if (!text.empty()) {
        if (text.front() == '[') {
          auto batch = ruvak::json::parse(text);
          if (!batch.ok() || !batch->is_array()) return Error("mcp: invalid message from server", ErrorKind::Closed);
          for (const auto& m : *batch) {
            if (!take(m.dump())) break;
          }
        } else {
          take(text);
        }
        if (bad) return bad->with_kind(ErrorKind::Closed);
      }
    }
    return ok_status();
  }

  // Answers a request of the server with a POST of its own.
  void answer_on_side(const std::string& body, const std::string& session) {
    http::Request req{.method = "POST", .url = opts_.url, .body = body};
    req.headers.set("Content-Type", "application/json");
    add_headers(req, session);
    req.timeout = kSideRequestLimit;
    (void)opts_.client->send(Context(), req);
  }

  HttpOptions opts_;
  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  nlohmann::json init_params_;
  std::atomic<int64_t> next_id_{1};
  std::atomic<bool> closed_{false};
};

class StreamableHttpTransport final : public Transport {
 public:
  explicit StreamableHttpTransport(HttpOptions opts) : opts_(std::move(opts)) {}
  Result<std::unique_ptr<Connection>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return *e;
    if (str::trim_space(opts_.url).empty()) return Error("mcp: no endpoint URL", ErrorKind::Invalid);
    return std::unique_ptr<Connection>(new HttpConnection(opts_));
  }

 private:
  HttpOptions opts_;
};

}  // namespace

TransportPtr streamable_http_transport(HttpOptions opts) {
  return std::make_shared<StreamableHttpTransport>(std::move(opts));
}

}  // namespace ruvak::mcp
