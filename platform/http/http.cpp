#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ruvak::http {

namespace {

std::once_flag g_curl_once;

void global_init() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool name_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return name_eq(kv.first, name); }),
               items_.end());
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (name_eq(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return name_eq(kv.first, name); });
}

std::string Response::status_line() const {
  std::string r = reason.empty() ? std::string(status_text(status)) : reason;
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "";
  }
}

std::string redact_url(std::string_view url) {
  std::string_view u = url;
  size_t cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  size_t scheme = u.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = u.find('/', host_start);
  std::string_view authority =
      u.substr(host_start, path == std::string_view::npos ? std::string_view::npos : path - host_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, host_start));
  out += authority.substr(at + 1);
  if (path != std::string_view::npos) out += u.substr(path);
  return out;
}

// Idle easy handles, each with the multi handle that owns its connections,
// so that later requests to the same host reuse open connections.
struct Client::Pool {
  struct Entry {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Entry> idle;
  static constexpr size_t kMaxIdle = 16;

  Entry take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        Entry e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return Entry{curl_multi_init(), curl_easy_init()};
  }
  void give(Entry e) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(e);
        return;
      }
    }
    destroy(e);
  }
  static void destroy(Entry e) {
    if (e.easy) curl_easy_cleanup(e.easy);
    if (e.multi) curl_multi_cleanup(e.multi);
  }
  ~Pool() {
    for (auto& e : idle) destroy(e);
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) { global_init(); }

Client::~Client() = default;

namespace {

enum class Stop { None, Aborted, Truncated, TooLarge };

struct Transfer {
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  Response res;
  size_t limit = 0;
  bool decided = false;
  bool streaming = false;
  Stop stop = Stop::None;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or a redirect) starts afresh.
    t->res.headers = Headers();
    t->res.reason.clear();
    auto parts = str::split(line, " ");
    if (parts.size() >= 2) t->res.status = std::atoi(parts[1].c_str());
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) t->res.reason = std::string(str::trim_space(line.substr(sp2 + 1)));
  } else if (line.empty()) {
    if (t->req->on_headers && t->res.status > 0) t->req->on_headers(t->res);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->res.headers.add(std::string(str::trim_space(line.substr(0, colon))),
                       std::string(str::trim_space(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    t->streaming = t->req->on_data && t->res.status < 400;
  }
  if (t->streaming) {
    if (!t->req->on_data(t->res, std::string_view(data, len))) {
      t->stop = Stop::Aborted;
      return 0;
    }
    return len;
  }
  if (t->limit > 0 && t->res.body.size() + len > t->limit) {
    if (t->req->truncate_body) {
      t->res.body.append(data, t->limit - t->res.body.size());
      t->res.truncated = true;
      t->stop = Stop::Truncated;
    } else {
      t->stop = Stop::TooLarge;
    }
    return 0;
  }
  t->res.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& req) {
  std::string what = fmt::format("{} {}", req.method, redact_url(req.url));
  if (auto e = ctx.err()) return Error::wrap(what, *e);

  Pool::Entry entry = pool_->take();
  if (!entry.easy || !entry.multi) {
    Pool::destroy(entry);
    return Error(what + ": cannot create a transfer handle");
  }
  CURL* h = entry.easy;
  curl_easy_reset(h);

  Transfer t;
  t.req = &req;
  t.ctx = &ctx;
  t.limit = req.max_body_bytes > 0 ? req.max_body_bytes : opts_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers.items()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!req.headers.has("Expect")) hdrs = curl_slist_append(hdrs, "Expect:");
  // Nor a default "Accept: */*": only what the caller asked for is sent.
  if (!req.headers.has("Accept")) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!opts_.user_agent.empty() && !req.headers.has("User-Agent")) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  }
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLM* m = entry.multi;
  curl_multi_add_handle(m, h);
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  {
    // Wake the waiting loop at once when the context ends. The callback may
    // still be running on another thread after the registration is gone, so
    // it reaches the handle only through this guarded slot.
    struct Waker {
      std::mutex mu;
      CURLM* multi = nullptr;
    };
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    CancelRegistration reg = ctx.on_cancel([waker] {
      std::lock_guard<std::mutex> l(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    struct Unhook {
      std::shared_ptr<Waker> w;
      ~Unhook() {
        std::lock_guard<std::mutex> l(w->mu);
        w->multi = nullptr;
      }
    } unhook{waker};
    int running = 1;
    while (true) {
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(m, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(hdrs);
  pool_->give(entry);

  if (cancelled || (code == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
    auto e = ctx.err();
    return Error::wrap(what, e ? *e : cancelled_error());
  }
  if (t.stop == Stop::Aborted) {
    t.res.aborted = true;
    return std::move(t.res);
  }
  if (t.stop == Stop::Truncated) return std::move(t.res);
  if (t.stop == Stop::TooLarge) return Error(fmt::format("{}: response body larger than {} bytes", what, t.limit));
  if (code != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
    return Error(fmt::format("{}: {}", what, reason), kind);
  }
  return std::move(t.res);
}

}  // namespace ruvak::http
