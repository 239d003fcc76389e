/*
 * Sends an HTTP/1.1 request, directly or through a proxy, and returns the answer or streams its
 * body to a callback. Client::send parses the URL into a Target, applies the proxy settings of the
 * environment, renders the request as text and asks detail::connect for a connection. An Exchange
 * then writes that text and parses the answer out of a Reader, which owns the receive buffer. One
 * Waiter, shared by connecting, writing and reading, carries the deadline and the descriptor that
 * signals cancellation. A connection is handed to detail::keep_alive only after an answer that was
 * read to its end.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "platform/http/transport.hpp"

namespace ruvak::http {

namespace {

// Header names are compared without regard to case. Only A to Z are folded, by hand, so the result
// does not depend on the locale.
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

// Replaces all fields of this name, however they are spelled, and puts the new one at the end. The
// removal has to come first, because add moves the name away.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return name_eq(kv.first, name); }),
               items_.end());
}

// Gives the first field of that name. A missing field and an empty one both give an empty string;
// has tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (name_eq(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return name_eq(kv.first, name); });
}

// The server's own reason wins over the table. Without one, 404 gives "404 Not Found", and a code
// the table does not know gives just the number.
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

// Makes a URL fit for error messages by dropping the query, the fragment and the user information:
// "u:p@h/x?k=1" becomes "h/x". A URL without a scheme is accepted, as the example shows.
std::string redact_url(std::string_view url) {
  std::string_view u = url;
  size_t cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  size_t scheme = u.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = u.find('/', host_start);
  std::string_view authority =
      u.substr(host_start, path == std::string_view::npos ? std::string_view::npos : path - host_start);
  // The last '@' is the one that counts, so a password that contains '@' itself is removed whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, host_start));
  out += authority.substr(at + 1);
  if (path != std::string_view::npos) out += u.substr(path);
  return out;
}

namespace {

using detail::Conn;
using detail::Endpoint;
using detail::Waiter;

struct Target {
  // The host is kept in lower case and without IPv6 brackets, the form that bypasses_proxy
  // compares. apply_proxy fills in the proxy fields later.
  Endpoint ep;
  std::string host_header;  // "host[:port]" as the Host header carries it
  std::string path;         // origin form: path and query
  std::string absolute;     // absolute form, for a plain request through a proxy
};

// Accepts 1 to 65535 in plain digits, without sign or spaces. The limit of five characters keeps
// the sum at 99999 or less, so it cannot overflow. bypasses_proxy uses it for prefix lengths too.
Result<int> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return Error(fmt::format("invalid port {}", str::quote(s)), ErrorKind::Invalid);
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error(fmt::format("invalid port {}", str::quote(s)), ErrorKind::Invalid);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return Error(fmt::format("invalid port {}", str::quote(s)), ErrorKind::Invalid);
  return port;
}

// Splits "[v6]:port", "host:port" or "host" into host and port.
Status split_host_port(std::string_view hostport, int default_port, std::string& host, int& port) {
  // Set first, so that a missing port and an empty one, as in "host:", both keep the default.
  port = default_port;
  std::string_view port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 host", ErrorKind::Invalid);
    host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error("invalid host", ErrorKind::Invalid);
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (host.empty()) return Error("missing host", ErrorKind::Invalid);
  if (!port_text.empty()) {
    auto p = parse_port(port_text);
    if (!p.ok()) return p.error();
    port = *p;
  }
  return {};
}

// Accepts http and https in any case. User information in the URL is dropped here and does not
// become an Authorization header.
Result<Target> parse_target(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error("missing URL scheme", ErrorKind::Invalid);
  std::string scheme = str::ascii_lower(url.substr(0, sep));
  Target t;
  if (scheme == "https") {
    t.ep.tls = true;
  } else if (scheme != "http") {
    return Error(fmt::format("unsupported URL scheme {}", str::quote(scheme)), ErrorKind::Invalid);
  }
  std::string_view rest = url.substr(sep + 3);
  // The fragment is meant for the client only and is cut before the path is taken, so it is not
  // sent.
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  // A query may follow the host directly, so '?' ends the authority just as '/' does.
  size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  int default_port = t.ep.tls ? 443 : 80;
  if (auto st = split_host_port(authority, default_port, t.ep.host, t.ep.port); !st.ok()) return st.error();
  t.ep.host = str::ascii_lower(t.ep.host);
  // A host with a colon in it is an IPv6 address and needs its brackets back, or its last group
  // would read as a port.
  std::string host = t.ep.host.find(':') != std::string::npos ? fmt::format("[{}]", t.ep.host) : t.ep.host;
  // The default port is left out: https with port 443 gives "host", with port 8443 "host:8443".
  t.host_header = t.ep.port == default_port ? host : fmt::format("{}:{}", host, t.ep.port);
  // The request line needs a leading slash, so an empty path becomes "/" and "?q=1" becomes
  // "/?q=1".
  t.path = path.empty() || path[0] == '?' ? fmt::format("/{}", path) : std::string(path);
  t.absolute = fmt::format("{}://{}{}", scheme, t.host_header, t.path);
  return t;
}

// Whether a host of NO_PROXY's list is reached directly: "*" for every host,
// a name for itself and its subdomains (a leading dot is the same), an
// address, or an address range in CIDR form.
bool bypasses_proxy(const std::string& host, std::string_view no_proxy) {
  for (std::string entry : str::split(no_proxy, ",")) {
    entry = str::ascii_lower(str::trim_space(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      unsigned char want[16], have[16];
      int family = entry.find(':') != std::string::npos ? AF_INET6 : AF_INET;
      std::string net = entry.substr(0, slash);
      // parse_port refuses 0, yet "/0" is a valid prefix that covers the whole address family.
      // That is why it gets a case of its own below.
      auto bits = parse_port(entry.substr(slash + 1));
      int max_bits = family == AF_INET6 ? 128 : 32;
      int prefix = bits.ok() ? *bits : 0;
      if (entry.substr(slash + 1) == "0")
        prefix = 0;
      else if (!bits.ok() || prefix > max_bits)
        continue;
      // A host that is a name, or an address of the other family, cannot be in this range, so the
      // entry is skipped. Names are not resolved for the test.
      if (inet_pton(family, net.c_str(), want) != 1 || inet_pton(family, host.c_str(), have) != 1) continue;
      bool match = true;
      for (int i = 0; i < prefix && match; ++i) {
        int mask = 0x80 >> (i % 8);
        match = (want[i / 8] & mask) == (have[i / 8] & mask);
      }
      if (match) return true;
      continue;
    }
    if (entry[0] == '[') {
      size_t close = entry.find(']');
      // Takes "[::1]:80" down to "::1", the bracketless form in which the host is kept.
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // Reached only with exactly one colon; an entry with several is a bare IPv6 address and
      // stays whole.
      entry = entry.substr(0, colon);  // "name:port": the port is not compared
    }
    if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
    if (host == entry) return true;
    // The character before the suffix must be a dot, so "example.com" covers "a.example.com" but
    // not "notexample.com".
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Decodes %XX in either case, so "%3A" becomes ":". A '%' without two hex digits after it is kept
// as it stands, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Fills in the proxy of `ep` from the environment.
Status apply_proxy(Endpoint& ep, const env::Getenv& getenv) {
  // The lower-case variable wins, and one that is empty after trimming counts as unset.
  auto first = [&](std::string_view lower, std::string_view upper) {
    std::string v = env::lookup_trimmed(lower, getenv);
    return v.empty() ? env::lookup_trimmed(upper, getenv) : v;
  };
  // The scheme of the target picks the variable, not the scheme of the proxy.
  std::string proxy = ep.tls ? first("https_proxy", "HTTPS_PROXY") : first("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return {};
  if (bypasses_proxy(ep.host, first("no_proxy", "NO_PROXY"))) return {};
  std::string_view p = proxy;
  if (size_t sep = p.find("://"); sep != std::string_view::npos) {
    std::string scheme = str::ascii_lower(p.substr(0, sep));
    if (scheme != "http") {
      return Error(
          fmt::format("proxy {}: unsupported proxy scheme {}", str::quote(redact_url(proxy)), str::quote(scheme)),
          ErrorKind::Invalid);
    }
    p = p.substr(sep + 3);
  }
  // Anything after the proxy's authority, such as a closing slash, has no meaning here and would
  // upset the port.
  p = p.substr(0, p.find('/'));
  if (size_t at = p.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = p.substr(0, at);
    size_t colon = userinfo.find(':');
    // Decoding comes after the split at ':' and '@', so an encoded "%3A" or "%40" in the name or
    // password cannot move the borders.
    std::string user = percent_decode(userinfo.substr(0, colon));
    std::string pass = colon == std::string_view::npos ? std::string() : percent_decode(userinfo.substr(colon + 1));
    ep.proxy_auth = "Basic " + b64::encode(user + ":" + pass);
    p = p.substr(at + 1);
  }
  // A proxy given without a port gets 1080. Errors quote the address through redact_url, which
  // keeps the password out of messages.
  if (auto st = split_host_port(p, 1080, ep.proxy_host, ep.proxy_port); !st.ok()) {
    return Error::wrap(fmt::format("proxy {}", str::quote(redact_url(proxy))), st.error());
  }
  return {};
}

// Looks for a token in a comma-separated header value, so "Keep-Alive, Close" contains "close".
// The token must be passed in lower case, as only the list is folded.
bool has_token(std::string_view list, std::string_view token) {
  for (const auto& t : str::split(list, ",")) {
    if (str::ascii_lower(str::trim_space(t)) == token) return true;
  }
  return false;
}

// Why a body was left before its end. The readers still return success in these cases, and send
// decides what each one means to the caller.
enum class Stop { None, Aborted, Truncated, TooLarge };

// Bytes received on a connection, with the unread part in front.
class Reader {
 public:
  // Keeps references only, so the connection and the waiter must outlive the reader.
  Reader(Conn& c, const Waiter& w) : c_(c), w_(w) {}
  // Reads more; false at the end of the stream.
  Result<bool> fill() {
    // Drop what was consumed, so a long stream never piles up in memory;
    // what is left is at most a partial line or head.
    if (pos_ > 0) {
      // The regions may overlap, hence memmove. This shift also makes every view obtained from
      // pending invalid.
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // Room for the read, kept between reads and never cleared: only the
    // bytes up to end_ are ever looked at. It doubles as a long line grows.
    if (cap_ < end_ + kRead) {
      // The first read allocates 16 KiB. If all of that is still unread at the next read, the
      // buffer grows to 32 KiB. Doubling keeps the copying cheap when a line or head is long.
      const size_t cap = std::max(end_ + kRead, 2 * cap_);
      auto more = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(more.get(), buf_.get(), end_);
      buf_ = std::move(more);
      cap_ = cap;
    }
    auto n = c_.read_some(w_, buf_.get() + end_, kRead);
    if (!n.ok()) return n.error();
    end_ += *n;
    received_ += *n;
    return *n > 0;
  }
  // The view is good until the next fill. consume leaves the bytes in place, so data may be
  // consumed first and passed on afterwards.
  std::string_view pending() const { return std::string_view(buf_.get() + pos_, end_ - pos_); }
  Conn& conn() { return c_; }
  const Waiter& waiter() const { return w_; }
  // The caller must not pass more than pending holds; nothing is checked here.
  void consume(size_t n) { pos_ += n; }
  // Counts all bytes ever read, consumed or not, which is how nothing_received can tell an
  // untouched exchange.
  size_t received() const { return received_; }

 private:
  static constexpr size_t kRead = 16 * 1024;
  Conn& c_;
  const Waiter& w_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // where the unread bytes start
  size_t end_ = 0;  // where they end
  size_t received_ = 0;
};

// One request and its answer on one connection.
class Exchange {
 public:
  // The request is held by reference and must outlive the exchange. A limit of 0 means no limit.
  Exchange(const Request& req, size_t limit, Conn& conn, const Waiter& w) : req_(req), limit_(limit), in_(conn, w) {}

  // Writes the request, reads the head and picks how the body is delimited. It is meant for one
  // call per object, since the answer and its flags are not reset.
  Status run(const std::string& wire) {
    if (auto st = in_.conn().write_all(in_.waiter(), wire); !st.ok()) return st;
    while (true) {
      if (auto st = read_head(); !st.ok()) return st;
      if (res_.status >= 200 || res_.status == 101) break;
      // Starting from a fresh Response keeps the interim answer's headers out of the final one.
      res_ = Response();  // an interim answer: the real one follows
    }
    if (req_.on_headers) req_.on_headers(res_);
    // An answer of 400 or above is collected in the body even if the caller streams, so the error
    // text is at hand in the Response and on_data does not see it.
    streaming_ = req_.on_data && res_.status < 400;
    // These answers end with their head whatever their headers say; a HEAD answer may carry a
    // Content-Length for a body that does not come. Waiting for one would hang until the deadline.
    bool no_body = req_.method == "HEAD" || res_.status == 204 || res_.status == 304 || res_.status < 200;
    if (no_body) {
      complete_ = true;
      return {};
    }
    std::string te = str::ascii_lower(res_.headers.get("Transfer-Encoding"));
    // Chunked framing takes precedence over a Content-Length. Only the end of the value is
    // compared, so "gzip, chunked" counts too; the size test keeps the subtraction from wrapping.
    if (!te.empty() && te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0) return read_chunked();
    if (res_.headers.has("Content-Length")) {
      std::string cl(str::trim_space(res_.headers.get("Content-Length")));
      uint64_t n = 0;
      // Eighteen digits always fit in 64 bits, so the sum below cannot overflow.
      if (cl.empty() || cl.size() > 18) return Error("invalid Content-Length");
      for (char c : cl) {
        if (c < '0' || c > '9') return Error("invalid Content-Length");
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return read_length(n);
    }
    // With no length given, the end of the connection is the end of the body, and such a
    // connection cannot be used again.
    until_close_ = true;
    return read_until_close();
  }

  // True when nothing was received: a kept-alive connection the server
  // closed before it saw the request.
  bool nothing_received() const { return in_.received() == 0; }
  // Whether the connection can carry another exchange.
  bool reusable() const {
    // Unread bytes rule out reuse, because the next exchange would start on a clean buffer and out
    // of step with the server. HTTP/1.0 answers are not reused either, and either side can ask for
    // a close.
    return complete_ && stop_ == Stop::None && !until_close_ && http11_ && in_.pending().empty() &&
           !has_token(res_.headers.get("Connection"), "close") && !has_token(req_.headers.get("Connection"), "close");
  }
  Response& response() { return res_; }
  Stop stop() const { return stop_; }

 private:
  Status read_head() {
    static constexpr size_t kMaxHead = 256 * 1024;
    size_t end = std::string_view::npos, sep = 0;
    while (true) {
      std::string_view p = in_.pending();
      // Lines may end in CRLF or a bare LF, so both kinds of empty line are searched for and the
      // earlier one ends the head.
      size_t a = p.find("\r\n\r\n"), b = p.find("\n\n");
      if (a != std::string_view::npos && (b == std::string_view::npos || a < b)) {
        end = a, sep = 4;
      } else if (b != std::string_view::npos) {
        end = b, sep = 2;
      }
      if (end != std::string_view::npos) break;
      // Checked only while no end has been found, to stop a head that goes on without limit from
      // filling memory.
      if (p.size() > kMaxHead) return Error("answer headers too large");
      auto more = in_.fill();
      if (!more.ok()) return more.error();
      if (!*more) {
        return Error(in_.pending().empty() ? "connection closed before an answer"
                                           : "connection closed inside the answer headers");
      }
    }
    // Copied out because the next fill may move or replace the buffer. Bytes after the separator
    // stay pending as the start of the body.
    std::string head(in_.pending().substr(0, end));
    in_.consume(end + sep);
    auto lines = str::split(head, "\n");
    // Collected here first, so that a continuation line can still be appended to the field before
    // it.
    std::vector<std::pair<std::string, std::string>> fields;
    bool first = true;
    for (auto& raw : lines) {
      std::string_view line = raw;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        first = false;
        // The shortest valid line is "HTTP/1.1 200", 12 characters: the minor version at index 7,
        // a space at 8 and the code at 9 to 11. The reason may be missing.
        if (line.size() < 12 || line.rfind("HTTP/1.", 0) != 0 || line[8] != ' ') {
          return Error("malformed status line");
        }
        http11_ = line[7] != '0';
        std::string_view code = line.substr(9, 3);
        int status = 0;
        for (char c : code) {
          if (c < '0' || c > '9') return Error("malformed status line");
          status = status * 10 + (c - '0');
        }
        res_.status = status;
        res_.reason = std::string(str::trim_space(line.substr(12)));
        continue;
      }
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
        // A folded continuation of the previous header.
        fields.back().second.append(" ").append(str::trim_space(line));
        continue;
      }
      size_t colon = line.find(':');
      // A line without a colon is skipped and does not fail the answer.
      if (colon == std::string_view::npos) continue;
      fields.emplace_back(std::string(str::trim_space(line.substr(0, colon))),
                          std::string(str::trim_space(line.substr(colon + 1))));
    }
    for (auto& [k, v] : fields) res_.headers.add(std::move(k), std::move(v));
    return {};
  }

  // Hands body bytes on; false once the body must not be read further.
  bool deliver(std::string_view data) {
    if (data.empty()) return true;
    if (streaming_) {
      // Streamed data is not counted against the limit; the callback ends it by returning false.
      if (!req_.on_data(res_, data)) {
        stop_ = Stop::Aborted;
        return false;
      }
      return true;
    }
    // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a piece of 5
    // exceeds it.
    if (limit_ > 0 && res_.body.size() + data.size() > limit_) {
      if (req_.truncate_body) {
        // Fills the body up to the limit: in that example 2 of the 5 bytes are kept.
        res_.body.append(data.substr(0, limit_ - res_.body.size()));
        res_.truncated = true;
        stop_ = Stop::Truncated;
      } else {
        stop_ = Stop::TooLarge;
      }
      return false;
    }
    res_.body.append(data);
    return true;
  }

  // For bodies whose length is known or framed. There the end of the stream is an error, while
  // read_until_close takes it as the normal end.
  Status more_body() {
    auto more = in_.fill();
    if (!more.ok()) return more.error();
    if (!*more) return Error("connection closed before the end of the body");
    return {};
  }

  Status read_length(uint64_t left) {
    while (left > 0) {
      if (in_.pending().empty()) {
        if (auto st = more_body(); !st.ok()) return st;
      }
      std::string_view p = in_.pending();
      // Takes no more than the body still needs, so surplus bytes stay pending and reusable sees
      // them.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, p.size()));
      in_.consume(n);
      left -= n;
      // Returns success with complete_ still false; stop_ holds the reason.
      if (!deliver(p.substr(0, n))) return {};
    }
    complete_ = true;
    return {};
  }

  Status read_until_close() {
    while (true) {
      std::string_view p = in_.pending();
      in_.consume(p.size());
      // The first pass delivers what arrived together with the head, before anything more is read.
      // If that is nothing, deliver accepts the empty piece.
      if (!deliver(p)) return {};
      auto more = in_.fill();
      if (!more.ok()) return more.error();
      if (!*more) break;
    }
    complete_ = true;
    return {};
  }

  // Reads one line of the chunked framing (without its line end).
  Result<std::string> read_line() {
    while (true) {
      std::string_view p = in_.pending();
      size_t nl = p.find('\n');
      if (nl != std::string_view::npos) {
        std::string line(p.substr(0, nl));
        in_.consume(nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds a framing line that has no end in sight. The chunk data itself does not pass
      // through here.
      if (p.size() > 64 * 1024) return Error("malformed chunked body");
      if (auto st = more_body(); !st.ok()) return st.error();
    }
  }

  // Each round reads a size line, that many bytes and the line end after them. A chunk may be
  // spread over many reads, and its pieces are delivered as they come.
  Status read_chunked() {
    while (true) {
      auto line = read_line();
      if (!line.ok()) return line.error();
      // An extension after ';' is ignored: "1a;x" is read as 1a, which is 1 * 16 + 10 = 26 bytes.
      std::string_view size_text = str::trim_space(std::string_view(*line).substr(0, line->find(';')));
      // Fifteen hex digits are 60 bits, so the size cannot overflow.
      if (size_text.empty() || size_text.size() > 15) return Error("malformed chunk size");
      uint64_t size = 0;
      for (char c : size_text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return Error("malformed chunk size");
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) break;
      while (size > 0) {
        if (in_.pending().empty()) {
          if (auto st = more_body(); !st.ok()) return st;
        }
        std::string_view p = in_.pending();
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, p.size()));
        in_.consume(n);
        size -= n;
        if (!deliver(p.substr(0, n))) return {};
      }
      // Only the line end may follow the data. Anything else means that size and data do not
      // agree.
      auto end = read_line();
      if (!end.ok()) return end.error();
      if (!end->empty()) return Error("malformed chunked body");
    }
    // Trailers up to the empty line.
    while (true) {
      // Trailers are read and dropped. They must still be consumed, or they would be left in front
      // of the next answer.
      auto trailer = read_line();
      if (!trailer.ok()) return trailer.error();
      if (trailer->empty()) break;
    }
    complete_ = true;
    return {};
  }

  const Request& req_;
  size_t limit_;
  Reader in_;
  Response res_;
  bool streaming_ = false;
  // Set only once the whole body was taken, so an aborted or truncated one leaves the connection
  // unfit for reuse.
  bool complete_ = false;
  bool until_close_ = false;
  bool http11_ = true;
  Stop stop_ = Stop::None;
};

// Renders head and body as one text, which send can write again unchanged on a second connection.
// Headers given by the caller replace the defaults for Host, User-Agent and Content-Length.
std::string request_wire(const Request& req, const Target& t, const ClientOptions& opts) {
  // Only a plain request through a proxy names the full URL and carries the proxy's credentials in
  // its own head. For https the path form is used.
  bool plain_proxy = t.ep.via_proxy() && !t.ep.tls;
  std::string w = fmt::format("{} {} HTTP/1.1\r\n", req.method, plain_proxy ? t.absolute : t.path);
  if (!req.headers.has("Host")) w += fmt::format("Host: {}\r\n", t.host_header);
  if (!opts.user_agent.empty() && !req.headers.has("User-Agent")) {
    w += fmt::format("User-Agent: {}\r\n", opts.user_agent);
  }
  if (plain_proxy && !t.ep.proxy_auth.empty()) w += fmt::format("Proxy-Authorization: {}\r\n", t.ep.proxy_auth);
  for (const auto& [k, v] : req.headers.items()) w += fmt::format("{}: {}\r\n", k, v);
  bool bodyless = req.method == "GET" || req.method == "HEAD";
  // A POST with an empty body still gets "Content-Length: 0", so the server does not wait for one.
  // GET and HEAD send neither a length nor a body.
  if (!bodyless && !req.headers.has("Content-Length") && !req.headers.has("Transfer-Encoding")) {
    w += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  w += "\r\n";
  if (!bodyless) w += req.body;
  return w;
}

// An eventfd made readable when the caller's context ends. The cancel
// callback holds it too, so it stays open while a late callback writes.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    // An eventfd takes an 8-byte integer and adds it to its counter; a counter above zero makes it
    // readable.
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::~Client() = default;

// Errors carry the method and the redacted URL in front. An HTTP error status is not an Error
// here: it comes back as a Response like any other.
Result<Response> Client::send(const Context& ctx, const Request& req) {
  std::string what = fmt::format("{} {}", req.method, redact_url(req.url));
  // A context that has already ended fails before anything is parsed or opened.
  if (auto e = ctx.err()) return Error::wrap(what, *e);
  auto target = parse_target(req.url);
  if (!target.ok()) return Error::wrap(what, target.error());
  if (auto st = apply_proxy(target->ep, opts_.getenv ? opts_.getenv : env::process()); !st.ok()) {
    return Error::wrap(what, st.error());
  }

  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return Error(fmt::format("{}: eventfd: {}", what, std::strerror(errno)));
  CancelRegistration reg = ctx.on_cancel([wake] { wake->wake(); });

  auto start = Clock::now();
  // The request's own timeout wins over the client's. If neither is positive the deadline is the
  // largest time point, that is, none. It covers the whole call, including the body and a second
  // attempt.
  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  Waiter w{wake->fd, timeout.count() > 0 ? start + timeout : Clock::time_point::max()};
  // Fixed once outside the loop, so a second attempt does not get a new allowance for connecting.
  auto connect_deadline = opts_.connect_timeout.count() > 0 ? start + opts_.connect_timeout : Clock::time_point::max();
  size_t limit = req.max_body_bytes > 0 ? req.max_body_bytes : opts_.max_body_bytes;
  std::string wire = request_wire(req, *target, opts_);

  auto failure = [&](const Error& e) -> Error {
    // Cancellation is tested first, so a context that ended is reported as such even if the
    // failure surfaced as another error.
    if (e.is(ErrorKind::Cancelled) || ctx.done()) {
      auto ce = ctx.err();
      return Error::wrap(what, ce ? *ce : cancelled_error());
    }
    // Only the overall deadline gives this message. A timeout that comes earlier, such as the one
    // for connecting, keeps its own text.
    if (e.is(ErrorKind::Timeout) && Clock::now() >= w.deadline) {
      return Error(fmt::format("{}: timed out after {} ms", what, timeout.count()), ErrorKind::Timeout);
    }
    return Error::wrap(what, e);
  };

  bool allow_reuse = true;
  while (true) {
    auto conn = detail::connect(w, connect_deadline, target->ep, allow_reuse);
    if (!conn.ok()) return failure(conn.error());
    Exchange ex(req, limit, **conn, w);
    Status st = ex.run(wire);
    if (!st.ok()) {
      // A kept-alive connection the server had already closed: once more on
      // a new one.
      if ((*conn)->reused() && ex.nothing_received() && !st.error().is(ErrorKind::Cancelled) &&
          !st.error().is(ErrorKind::Timeout)) {
        // Forces a new connection, which ends the retries: the condition above needs a reused one.
        // As nothing was received, no callback has run yet, so the caller sees one answer only.
        allow_reuse = false;
        continue;
      }
      return failure(st.error());
    }
    Response& res = ex.response();
    switch (ex.stop()) {
      case Stop::Aborted: res.aborted = true; return std::move(res);
      // A body cut at the limit is a success, marked by the truncated flag that deliver has set.
      case Stop::Truncated: return std::move(res);
      case Stop::TooLarge: return Error(fmt::format("{}: response body larger than {} bytes", what, limit));
      case Stop::None: break;
    }
    // Ownership passes on only for a fit connection. In the other cases it stays with conn and
    // ends with this scope.
    if (ex.reusable()) detail::keep_alive(std::move(*conn));
    return std::move(res);
  }
}

}  // namespace ruvak::http
