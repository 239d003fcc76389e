/*
 * Runs one language server as a child process and turns its answers into records. start() launches
 * the process, a thread that collects its error output and the client, then performs the
 * handshake; stop() takes these down in a fixed order and runs once. Requests by symbol name first
 * open the document, find the symbol's position and then ask the server about it. Document state
 * and diagnostics are shared with notifications under separate mutexes, so a request can send a
 * text and then wait for the diagnostics published in response.
 */
#include "internal/lsp/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/lsp/client.hpp"
#include "internal/paths/workspace_reads.hpp"
#include "platform/proc/proc.hpp"

namespace ruvak::lsp {

using nj = nlohmann::json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {
// A document's text for its server, read while no other process rewrites
// the file in place (held for the read only).
Result<std::string> read_document_text(const std::string& p) {
  RUVAK_ASSIGN(fs::RewriteHold reading, paths::hold_workspace_reads());
  return fs::read_file(p);
}
}  // namespace

// Appends first and then drops the oldest bytes: with a limit of 10, 8 bytes held and 5 written,
// the first 3 go. The cut is by bytes, so the buffer may begin in the middle of a line.
void BoundedBuffer::write(std::string_view data) {
  std::lock_guard<std::mutex> l(mu_);
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

// Copies the buffer under the lock and splits the copy afterwards, so the writing thread is not
// held up. Lines are picked from the end, skipping blank ones, and then put back in order: for
// "a\n\nb\nc" and n = 2 the result is "b | c".
std::string BoundedBuffer::tail(int n) const {
  std::string all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all = buf_;
  }
  auto lines = str::split(str::trim_space(all), "\n");
  std::vector<std::string> picked;
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(picked.size()) < n; ++it) {
    auto t = str::trim_space(*it);
    if (!t.empty()) picked.push_back(std::string(t));
  }
  std::reverse(picked.begin(), picked.end());
  return str::join(picked, " | ");
}

LangServer::LangServer(std::string root, Server def) : root_(std::move(root)), def_(std::move(def)) {}

LangServer::~LangServer() { stop(); }

// Each step may fail with `ls` only partly set up. That is fine for the destructor, because stop()
// checks each part before using it.
Result<std::shared_ptr<LangServer>> LangServer::start(const std::string& root, milliseconds init_timeout,
                                                      const Server& def) {
  std::shared_ptr<LangServer> ls(new LangServer(root, def));
  proc::Command cmd;
  cmd.argv.push_back(def.command);
  cmd.argv.insert(cmd.argv.end(), def.args.begin(), def.args.end());
  cmd.dir = root;
  std::vector<std::pair<std::string, std::string>> extra(def.env.begin(), def.env.end());
  cmd.env = proc::environ_with(extra);
  proc::StartOptions so;
  so.in = proc::Stdio::Pipe;
  so.out = proc::Stdio::Pipe;
  so.err = proc::Stdio::Pipe;
  auto p = proc::Process::start(cmd, so);
  if (!p.ok()) return Error::wrap(fmt::format("start {}", str::quote(def.command)), p.error());
  ls->proc_ = std::move(*p);

  // The server's error output goes into the ring until the server stops.
  if (::pipe2(ls->stderr_wake_, O_CLOEXEC | O_NONBLOCK) != 0) ls->stderr_wake_[0] = ls->stderr_wake_[1] = -1;
  // Captures a raw pointer, since a shared one would keep the object alive for as long as the
  // thread runs. stop() joins the thread before the object goes away, which keeps the pointer
  // valid.
  ls->stderr_thread_ = std::jthread([raw = ls.get(), fd = ls->proc_->stderr_fd(), wake = ls->stderr_wake_[0]] {
    char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake-up is checked before reading, so a stop request takes effect even while the
      // server keeps writing errors.
      if (r < 0 || (wake >= 0 && (fds[1].revents & POLLIN))) return;
      // Also reached when the poll reports a hang-up without data; the read then returns 0 and
      // ends the thread.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        raw->stderr_.write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  });

  ls->cli_ = std::make_unique<Client>(ls->proc_->stdout_fd(), ls->proc_->stdin_fd());
  // The handler is installed before the client starts, so notifications sent during the handshake
  // already reach on_notify.
  ls->cli_->set_notify_handler([raw = ls.get()](const std::string& m, const nj& params) { raw->on_notify(m, params); });
  ls->cli_->start();

  auto [ictx, cancel] = with_timeout(Context(), init_timeout);
  CancelGuard guard(cancel);
  if (auto init = ls->cli_->initialize(ictx, root); !init.ok()) {
    // Stopping first joins the error reader, so the tail read next is final and no longer growing.
    ls->stop();
    std::string tail = ls->stderr_.tail(5);
    std::string prefix = fmt::format("initialize {}", str::quote(def.name));
    if (!tail.empty()) {
      return Error(fmt::format("{}: {} (server stderr: {})", prefix, init.error().message(), tail),
                   init.error().kind());
    }
    return Error::wrap(prefix, init.error());
  }
  // Starts the idle clock at the end of the handshake.
  ls->touch();
  return ls;
}

// call_once makes the destructor's call harmless after an explicit stop, and a second caller
// arriving meanwhile waits until the first has finished. The polite shutdown gets at most a
// three-second context, and its result is ignored because the process is killed either way.
void LangServer::stop() {
  std::call_once(stop_once_, [this] {
    if (cli_) {
      auto [sctx, cancel] = with_timeout(Context(), std::chrono::seconds(3));
      CancelGuard guard(cancel);
      (void)cli_->shutdown(sctx);
      cli_->close();
    }
    // Kill first, so that a reader blocked on a full pipe gets out; then end
    // the reader threads before the descriptors go away with the process.
    if (proc_) proc_->kill();
    // One byte makes the wake end readable and releases the poll.
    if (stderr_wake_[1] >= 0) (void)!::write(stderr_wake_[1], "x", 1);
    if (stderr_thread_.joinable()) stderr_thread_.join();
    cli_.reset();
    proc_.reset();
    // Closed only after the join, so the thread cannot poll a descriptor number that has been
    // closed and reused.
    for (int& fd : stderr_wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  });
}

// Restarts the idle clock read by idle_since(). mu_ guards this time as well as the table of open
// documents.
void LangServer::touch() {
  std::lock_guard<std::mutex> l(mu_);
  last_used_ = SteadyClock::now();
}

SteadyClock::time_point LangServer::idle_since() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_used_;
}

bool LangServer::alive() const { return cli_ && !cli_->closed(); }

// Version 1 matches the number that ensure_open and sync_doc store for a newly opened document;
// later changes count up from it.
Status LangServer::send_open(const std::string& uri, const std::string& path, const std::string& text) {
  nj params = {
      {"textDocument", {{"uri", uri}, {"languageId", def_.lang_id_for_path(path)}, {"version", 1}, {"text", text}}}};
  return cli_->notify("textDocument/didOpen", &params);
}

// A content change without a range replaces the whole document, so no difference to the previous
// text has to be worked out.
Status LangServer::send_change(const std::string& uri, int64_t version, const std::string& text) {
  nj params = {{"textDocument", {{"uri", uri}, {"version", version}}},
               {"contentChanges", nj::array({{{"text", text}}})}};
  return cli_->notify("textDocument/didChange", &params);
}

// Opens the document only if it is not open yet and does not refresh one that is; sync_doc and
// sync_if_open do that. doc_send_mu_ is held from the check to the send, so two callers cannot
// both open it, while mu_ is held only around the table, leaving touch() free during file reads.
// Take doc_send_mu_ before mu_, as all three methods do.
Status LangServer::ensure_open(const std::string& p) {
  std::string uri = path_to_uri(p);
  std::lock_guard<std::mutex> send(doc_send_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (open_docs_.count(uri)) return ok_status();
  }
  RUVAK_ASSIGN(std::string text, read_document_text(p));
  RUVAK_TRY(send_open(uri, p, text));
  std::lock_guard<std::mutex> l(mu_);
  // Recorded only after the notification went out, so a failed read or send leaves the document
  // unopened for the next call to retry.
  open_docs_[uri] = 1;
  return ok_status();
}

// Sends the file's current text on every call: the first opens the document with version 1, the
// second sends a change with version 2. Since doc_send_mu_ covers both the numbering and the send,
// versions reach the server in rising order.
Status LangServer::sync_doc(const std::string& p) {
  std::string uri = path_to_uri(p);
  std::lock_guard<std::mutex> send(doc_send_mu_);
  RUVAK_ASSIGN(std::string text, read_document_text(p));
  int64_t version = 1;
  bool was_open;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_docs_.find(uri);
    was_open = it != open_docs_.end();
    if (was_open) {
      version = ++it->second;
    } else {
      open_docs_[uri] = 1;
    }
  }
  return was_open ? send_change(uri, version, text) : send_open(uri, p, text);
}

// Does nothing for a document the server has not been given. The version is taken before the read,
// so an unreadable file leaves a gap, such as 3 followed by 5; the numbers still rise, which is
// what the protocol asks for.
void LangServer::sync_if_open(const std::string& p) {
  std::string uri = path_to_uri(p);
  std::lock_guard<std::mutex> send(doc_send_mu_);
  int64_t version;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_docs_.find(uri);
    if (it == open_docs_.end()) return;
    version = ++it->second;
  }
  auto text = read_document_text(p);
  if (!text.ok()) return;
  (void)send_change(uri, version, *text);
}

void LangServer::on_notify(const std::string& method, const nj& params) {
  if (method == "$/progress") {
    if (!params.is_object()) return;
    auto token = params.find("token");
    auto value = params.find("value");
    if (token == params.end() || value == params.end() || !value->is_object()) return;
    std::string kind;
    if (auto k = value->find("kind"); k != value->end() && k->is_string()) kind = k->get<std::string>();
    // Tokens may be numbers or strings. Their JSON text keeps 1 and "1" apart as keys.
    std::string key = token->dump();
    std::lock_guard<std::mutex> l(prog_mu_);
    if (kind == "begin") {
      active_prog_.insert(key);
      // Never reset, it lets progress_idle() tell a server that has finished its work from one
      // that has not reported any.
      ever_prog_ = true;
    } else if (kind == "end") {
      active_prog_.erase(key);
    }
    return;
  }
  if (method == "textDocument/publishDiagnostics") {
    if (!params.is_object()) return;
    auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) return;
    std::vector<Diagnostic> items;
    if (auto d = params.find("diagnostics"); d != params.end() && !d->is_null()) {
      if (!d->is_array()) return;
      for (const auto& e : *d) {
        Diagnostic diag;
        // One malformed entry drops the whole message, and the earlier record stays. An absent or
        // null list, by contrast, is stored as empty and so clears the document's diagnostics.
        if (!decode_diagnostic(e, diag)) return;
        items.push_back(std::move(diag));
      }
    }
    std::lock_guard<std::mutex> l(diag_mu_);
    // The counter is shared by all documents. A record replaces the previous one for its URI and
    // carries the number it was given, which diagnostics() compares with its starting value.
    ++diag_seq_;
    diags_[uri->get<std::string>()] = DiagRecord{std::move(items), SteadyClock::now(), diag_seq_};
  }
}

// Needs at least one "begin" seen. For a server that never reports progress this stays false, and
// diagnostics() relies on the quiet period instead.
bool LangServer::progress_idle() const {
  std::lock_guard<std::mutex> l(prog_mu_);
  return ever_prog_ && active_prog_.empty();
}

// Sends the current text, then polls every 50 ms until a newer record for this file has settled.
// With quiet = 500 ms, a record 120 ms old is returned at once if progress is idle, and otherwise
// when it reaches 500 ms. Each new publish restarts that age, so a server that reports in several
// rounds is given time to finish.
Result<std::vector<Diagnostic>> LangServer::diagnostics(const Context& ctx, const std::string& p, milliseconds max_wait,
                                                        milliseconds quiet) {
  uint64_t start_seq;
  {
    std::lock_guard<std::mutex> l(diag_mu_);
    // Must be read before the sync: a fast server could publish before sync_doc returns, and that
    // answer would then look old.
    start_seq = diag_seq_;
  }
  RUVAK_TRY(sync_doc(p));
  touch();
  std::string uri = path_to_uri(p);
  auto deadline = SteadyClock::now() + max_wait;
  for (;;) {
    std::optional<DiagRecord> rec;
    {
      std::lock_guard<std::mutex> l(diag_mu_);
      if (auto it = diags_.find(uri); it != diags_.end()) rec = it->second;
    }
    auto now = SteadyClock::now();
    if (rec && rec->seq > start_seq) {
      auto age = now - rec->updated_at;
      if (age >= quiet || (age >= milliseconds(100) && progress_idle())) return rec->items;
    }
    // Running out of time is not an error. The caller gets the last known record, even one from
    // before the sync, or an empty list, which therefore does not prove that the file has no
    // problems.
    if (now > deadline) return rec ? rec->items : std::vector<Diagnostic>{};
    // A sleep cut short means the context ended, and its error is returned.
    if (!ctx.sleep_for(milliseconds(50))) return *ctx.err();
  }
}

nj LangServer::position_params(const std::string& p, const Position& pos) const {
  return nj{{"textDocument", {{"uri", path_to_uri(p)}}}, {"position", to_json(pos)}};
}

Result<std::vector<DocumentSymbol>> LangServer::document_symbols(const Context& ctx, const std::string& p) {
  RUVAK_TRY(ensure_open(p));
  touch();
  nj params = {{"textDocument", {{"uri", path_to_uri(p)}}}};
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/documentSymbol", &params, &raw));
  return parse_document_symbols(raw);
}

namespace {

// Visits a symbol before its children, and the first match wins. "run" also matches "Type.run" by
// its base name. The pointer refers into `syms` and is valid only while that vector lives
// unchanged.
const DocumentSymbol* find_symbol(const std::vector<DocumentSymbol>& syms, const std::string& name) {
  for (const auto& s : syms) {
    if (s.name == name || symbol_base_name(s.name) == name) return &s;
    if (const auto* c = find_symbol(s.children, name)) return c;
  }
  return nullptr;
}

}  // namespace

// Asks the server's symbols first and falls back to the first whole-word occurrence in the file,
// which may be a use or a comment and not a declaration. An empty optional means that neither
// found it; a failed symbol request is returned as an error without trying the text.
Result<std::optional<Position>> LangServer::locate_symbol(const Context& ctx, const std::string& p,
                                                          const std::string& symbol) {
  RUVAK_ASSIGN(auto syms, document_symbols(ctx, p));
  if (const auto* s = find_symbol(syms, symbol)) return std::optional<Position>(s->selection_range.start);
  RUVAK_ASSIGN(std::string text, read_document_text(p));
  return locate_word(text, symbol);
}

// Turns "not found" into a NotFound error, so that definition, references, hover and rename need
// to handle only a real position.
Result<Position> LangServer::locate_or_fail(const Context& ctx, const std::string& p, const std::string& symbol) {
  RUVAK_ASSIGN(auto pos, locate_symbol(ctx, p, symbol));
  if (!pos) {
    return Error(fmt::format("symbol {} not found in {}", str::quote(symbol), path::base(p)), ErrorKind::NotFound);
  }
  touch();
  return *pos;
}

Result<std::vector<Location>> LangServer::definition(const Context& ctx, const std::string& p,
                                                     const std::string& symbol) {
  RUVAK_ASSIGN(Position pos, locate_or_fail(ctx, p, symbol));
  nj params = position_params(p, pos);
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/definition", &params, &raw));
  return parse_locations(raw);
}

Result<std::vector<Location>> LangServer::references(const Context& ctx, const std::string& p,
                                                     const std::string& symbol, bool include_declaration) {
  RUVAK_ASSIGN(Position pos, locate_or_fail(ctx, p, symbol));
  nj params = position_params(p, pos);
  params["context"] = {{"includeDeclaration", include_declaration}};
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/references", &params, &raw));
  return parse_locations(raw);
}

Result<std::string> LangServer::hover(const Context& ctx, const std::string& p, const std::string& symbol) {
  RUVAK_ASSIGN(Position pos, locate_or_fail(ctx, p, symbol));
  nj params = position_params(p, pos);
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/hover", &params, &raw));
  // No hover at this place is an empty text, not an error; the same holds for an object without
  // contents.
  if (raw.is_null()) return std::string();
  if (!raw.is_object())
    return Error("decode hover: json: cannot unmarshal " + std::string(raw.type_name()) + " into hover result",
                 ErrorKind::Invalid);
  auto c = raw.find("contents");
  return c == raw.end() ? std::string() : markup_text(*c);
}

// Only returns the edits by document; nothing is written here. A null answer gives an empty
// optional.
Result<std::optional<EditMap>> LangServer::rename(const Context& ctx, const std::string& p, const std::string& symbol,
                                                  const std::string& new_name) {
  RUVAK_ASSIGN(Position pos, locate_or_fail(ctx, p, symbol));
  nj params = position_params(p, pos);
  params["newName"] = new_name;
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/rename", &params, &raw));
  return flatten_workspace_edit(raw);
}

// Needs no open document. An entry that is not an object fails the whole call, but a field of the
// wrong type just keeps its default, which is more lenient than decode_symbol_information.
Result<std::vector<SymbolInformation>> LangServer::workspace_symbols(const Context& ctx, const std::string& query) {
  touch();
  nj params = {{"query", query}};
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "workspace/symbol", &params, &raw));
  std::vector<SymbolInformation> out;
  if (raw.is_null()) return out;
  if (!raw.is_array()) {
    return Error("decode workspace symbols: json: cannot unmarshal " + std::string(raw.type_name()) +
                     " into []lsp.SymbolInformation",
                 ErrorKind::Invalid);
  }
  for (const auto& e : raw) {
    SymbolInformation s;
    if (!e.is_object()) return Error("decode workspace symbols: not a symbol record", ErrorKind::Invalid);
    if (auto n = e.find("name"); n != e.end() && n->is_string()) s.name = n->get<std::string>();
    if (auto k = e.find("kind"); k != e.end() && k->is_number_integer()) s.kind = k->get<int64_t>();
    if (auto c = e.find("containerName"); c != e.end() && c->is_string()) s.container_name = c->get<std::string>();
    if (auto l = e.find("location"); l != e.end() && l->is_object()) {
      if (auto u = l->find("uri"); u != l->end() && u->is_string()) s.location.uri = u->get<std::string>();
      if (auto r = l->find("range"); r != l->end()) (void)decode_range(*r, s.location.range);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::optional<DocumentSymbol>> LangServer::symbol_extent(const Context& ctx, const std::string& p,
                                                                const std::string& symbol) {
  RUVAK_ASSIGN(auto syms, document_symbols(ctx, p));
  // Copies the symbol because `syms` ends with this call. There is no text search here, since a
  // word match has a position but no extent.
  if (const auto* s = find_symbol(syms, symbol)) return std::optional<DocumentSymbol>(*s);
  return std::optional<DocumentSymbol>();
}

// Syncs first so that the server works on the file's current text, then asks about the range
// covering the whole file.
Result<std::vector<CodeAction>> LangServer::request_code_actions(const Context& ctx, const std::string& p,
                                                                 const std::vector<std::string>& kinds,
                                                                 const std::vector<Diagnostic>& diags) {
  RUVAK_TRY(sync_doc(p));
  touch();
  RUVAK_ASSIGN(std::string text, read_document_text(p));
  nj diag_list = nj::array();
  for (const auto& d : diags) diag_list.push_back(to_json(d));
  nj context = {{"diagnostics", diag_list}};
  // Left out when no kinds are given, so the request carries no filter.
  if (!kinds.empty()) context["only"] = kinds;
  nj params = {
      {"textDocument", {{"uri", path_to_uri(p)}}}, {"range", to_json(whole_file_range(text))}, {"context", context}};
  nj raw;
  RUVAK_TRY(cli_->call(ctx, "textDocument/codeAction", &params, &raw));
  auto actions = parse_code_actions(raw);
  for (auto& a : actions) {
    // Only actions that lack an edit and carry data are resolved: the data is what the server uses
    // to recognise its own action in the second request.
    if (!a.edit.empty() || a.data.empty()) continue;
    nj req = to_json(a);
    nj resolved;
    // A failed resolve is not fatal; the action stays in the list without an edit. From a
    // successful one only the edit is taken over.
    if (!cli_->call(ctx, "codeAction/resolve", &req, &resolved).ok()) continue;
    CodeAction r;
    if (decode_code_action(resolved, r) && !r.edit.empty()) a.edit = r.edit;
  }
  return actions;
}

}  // namespace ruvak::lsp
