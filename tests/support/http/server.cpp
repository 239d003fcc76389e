/*
 * Runs an HTTP or HTTPS server on its own thread, records what clients send and answers from
 * scripted replies. A request passes through one handler that records it, wakes waiting tests,
 * picks a reply and sends it whole or chunk by chunk. One mutex guards the queues, the records and
 * the stop flag, and one condition variable serves both tests waiting for requests and replies
 * that are pausing. Stopping sets the flag first, so that pausing replies end before the thread is
 * joined.
 */
#include "tests/support/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace ruvak::testsupport {

namespace {

bool name_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Headers the server library adds to every request on its own.
bool added_by_library(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::sse(const std::vector<std::string>& data_lines) {
  std::vector<std::string> chunks;
  chunks.reserve(data_lines.size());
  for (const auto& d : data_lines) chunks.push_back("data: " + d + "\n\n");
  return stream(std::move(chunks));
}

Reply Reply::stream(std::vector<std::string> chunks, std::string content_type) {
  Reply r;
  r.content_type = std::move(content_type);
  for (auto& c : chunks) r.chunks.push_back(Chunk{std::move(c), {}});
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Touches only chunks already in the reply, so it has to follow stream() or sse(); on a whole-body
// reply it does nothing.
Reply& Reply::with_pause(std::chrono::milliseconds each) {
  for (auto& c : chunks) c.pause = each;
  return *this;
}

Reply& Reply::stall_after(std::chrono::milliseconds how_long) {
  stall = true;
  stall_for = how_long;
  return *this;
}

Reply& Reply::truncated() {
  truncate = true;
  return *this;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (name_eq(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& kv : headers) {
    if (name_eq(kv.first, name)) return true;
  }
  return false;
}

namespace {

struct TlsFiles {
  std::string cert, key;
};

std::string temp_pem(const std::function<void(FILE*)>& write) {
  char name[] = "/tmp/ruvak-test-tls-XXXXXX";
  // mkstemp fills in the X characters in place, so name must be a writable array and holds the
  // real path when it is returned.
  int fd = ::mkstemp(name);
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    std::fprintf(stderr, "ScriptedServer: cannot write a TLS file\n");
    std::abort();
  }
  write(f);
  std::fclose(f);
  return name;
}

// A self-signed certificate for localhost and 127.0.0.1, made once.
const TlsFiles& tls_files() {
  // A function-local static is initialised once even when several threads arrive together, so
  // servers and clients in a process see the same certificate.
  static const TlsFiles files = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, so a small clock step does not make the certificate
    // "not yet valid", and ends a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the host they dialled against these names, so both the name and the address
    // are listed.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields and the extension set above, so signing comes after them.
    X509_sign(cert, key, EVP_sha256());
    TlsFiles t;
    t.cert = temp_pem([cert](FILE* f) { PEM_write_X509(f, cert); });
    // Written without a cipher, so the server can load the key with no passphrase.
    t.key = temp_pem([key](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return t;
  }();
  return files;
}

}  // namespace

const std::string& tls_cert_file() { return tls_files().cert; }

// Keeps httplib out of the header. The plain and the TLS server are used through the same base
// reference; owned is declared before svr because members are initialised in that order and svr
// refers to *owned.
struct ScriptedServer::Impl {
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& svr;
  explicit Impl(bool tls)
      : owned(tls ? std::make_unique<httplib::SSLServer>(tls_files().cert.c_str(), tls_files().key.c_str())
                  : std::make_unique<httplib::Server>()),
        svr(*owned) {}
};

ScriptedServer::ScriptedServer(ServerOptions opts) : impl_(std::make_unique<Impl>(opts.tls)), tls_(opts.tls) {
  // Runs on the library's threads, possibly for several requests at once, so shared state is
  // touched only under mu_.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    if (size_t q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (!added_by_library(k)) rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    rec.received_at = std::chrono::steady_clock::now();
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The match function is called with mu_ held, so it must not call methods of this server
      // that lock it, such as requests().
      if (aside_match_ && aside_match_(rec))
        reply = std::make_shared<Reply>(aside_);
      else
        requests_.push_back(rec);
    }
    cv_.notify_all();

    // next_reply takes mu_ itself, which is why the block above has already released it.
    if (!reply) reply = std::make_shared<Reply>(next_reply(rec));
    // A delay cut short by stop() is answered with 503 and leaves the scripted reply unsent.
    if (reply->delay.count() > 0 && !pause(reply->delay)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    // A stall or truncation takes the chunked path even when there are no chunks; body is not sent
    // then.
    if (reply->chunks.empty() && !reply->stall && !reply->truncate) {
      res.set_content(reply->body, reply->content_type);
      return;
    }
    // The library calls this provider after the handler has returned, so the lambda shares
    // ownership of the reply rather than referring to a local.
    res.set_chunked_content_provider(reply->content_type, [this, reply](size_t, httplib::DataSink& sink) {
      for (const auto& c : reply->chunks) {
        if (c.pause.count() > 0 && !pause(c.pause)) return false;
        if (!sink.write(c.data.data(), c.data.size())) return false;
      }
      if (reply->stall && !pause(reply->stall_for)) return false;
      // Returning false without done() omits the terminating chunk, which is how the client can
      // tell the transfer broke off.
      if (reply->truncate) return false;
      sink.done();
      return true;
    });
  };
  const std::string any = ".*";
  impl_->svr.Get(any, handle);
  impl_->svr.Post(any, handle);
  impl_->svr.Put(any, handle);
  impl_->svr.Patch(any, handle);
  impl_->svr.Delete(any, handle);
  impl_->svr.Options(any, handle);

  // Idle keep-alive connections close after a second, so that stop() never
  // waits long for a client that keeps its connections open.
  impl_->svr.set_keep_alive_timeout(1);
  if (!opts.keep_alive) impl_->svr.set_keep_alive_max_count(1);
  // Headers and body go out as separate writes; without this, Nagle's
  // algorithm holds the body back until the client acknowledges the headers.
  impl_->svr.set_tcp_nodelay(true);
  int listen_fd = -1;
  // Setting this callback replaces the library's default options, so they are applied by hand. It
  // runs inside the bind call below, while listen_fd is still in scope.
  impl_->svr.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  port_ = impl_->svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "ScriptedServer: cannot bind a loopback port\n");
    std::abort();
  }
  // The library listens with a backlog of 5; clients that open many
  // connections at once would otherwise see SYNs dropped and retried a
  // second later.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  thread_ = std::thread([this] { impl_->svr.listen_after_bind(); });
  // Waits up to about five seconds for the accept loop, so that a stop() straight after
  // construction finds a running loop to end.
  for (int i = 0; i < 5000 && !impl_->svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::base_url() const { return (tls_ ? "https://" : "http://") + host(); }

std::string ScriptedServer::host() const { return (tls_ ? "localhost:" : "127.0.0.1:") + std::to_string(port_); }

void ScriptedServer::enqueue(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  shared_.push_back(std::move(r));
}

// The key is compared with the decoded path without its query: a request for "/a?x=1" is served
// from the queue "/a".
void ScriptedServer::enqueue(std::string path, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  by_path_[std::move(path)].push_back(std::move(r));
}

void ScriptedServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

void ScriptedServer::set_fallback(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  fallback_ = std::move(r);
  has_fallback_ = true;
}

// Match and reply change under one lock, so no request is matched by the new function and given
// the old reply.
void ScriptedServer::answer_aside(std::function<bool(const RecordedRequest&)> match, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  aside_match_ = std::move(match);
  aside_ = std::move(r);
}

Reply ScriptedServer::next_reply(const RecordedRequest& rec) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A drained queue stays in the map, so emptiness is checked too; the request then falls
    // through to the shared queue.
    if (auto it = by_path_.find(rec.path); it != by_path_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (!shared_.empty()) {
      Reply r = std::move(shared_.front());
      shared_.pop_front();
      return r;
    }
    // The fallback is reached only while no handler is set.
    if (!handler_) {
      if (has_fallback_) return fallback_;
      return Reply::text(500, "no scripted reply for " + rec.method + " " + rec.path);
    }
    handler = handler_;
  }
  // The handler runs on a copy outside the lock, so it may call enqueue() or requests(), and a
  // slow one does not hold up other requests.
  return handler(rec);
}

bool ScriptedServer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // Arriving requests notify the same variable; the predicate keeps them from ending a pause
  // early. Once stopping_ is set, it returns at once.
  cv_.wait_for(l, d, [this] { return stopping_; });
  return !stopping_;
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t ScriptedServer::request_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

// Counts requests recorded since the last clear_requests(); those answered aside wake the wait but
// do not count.
bool ScriptedServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedServer::clear_requests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

// The flag and the wake-up come before the join, otherwise the join would sit out a stall of up to
// its full length. A second call finds the thread no longer joinable. The flag is not reset, so a
// stopped server stays stopped.
void ScriptedServer::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->svr.stop();
  if (thread_.joinable()) thread_.join();
}

int ScriptedServer::unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket never
  // listens, and closing it frees the port. A failure at any step returns 0.
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace ruvak::testsupport
