/*
 * Turns tool-server calls into JSON-RPC messages and the answers back into typed results. The
 * detail functions write requests, notifications and replies as text and sort incoming text into
 * requests, notifications and responses. ClientSession sits above a Connection: connect opens it
 * and runs the handshake, after which list_tools and call_tool send requests and pick the known
 * fields out of the JSON. Optional fields of the wrong type are mostly passed over, while an
 * answer without its basic shape becomes an error of kind Invalid.
 */
#include "platform/mcp/mcp.hpp"

#include <set>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "platform/mcp/rpc.hpp"

namespace ruvak::mcp {

namespace detail {

std::string request_text(int64_t id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the member out altogether, as JSON-RPC allows only an object or an array
  // there.
  if (!params.is_null()) m["params"] = params;
  // Indent -1 keeps the message on one line, which the line-based transport depends on. The
  // replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string notification_text(const std::string& method, const nlohmann::json& params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 200;
  // The limit counts bytes before quoting: a 250-byte text gives its first 200 bytes and "...".
  std::string s(text.substr(0, kMax));
  if (text.size() > kMax) s += "...";
  return str::quote(s);
}
}  // namespace

Result<Incoming> parse_message(std::string_view text) {
  auto parsed = ruvak::json::parse(text);
  if (!parsed.ok() || !parsed->is_object())
    return Error(fmt::format("mcp: invalid message from server: {}", excerpt(text)), ErrorKind::Invalid);
  const nlohmann::json& m = *parsed;
  Incoming in;
  auto method = m.find("method");
  auto id = m.find("id");
  // The "method" member decides first: with a non-null id it is a request, without one the kind
  // stays at Incoming's default. Only messages without a method are read as responses.
  if (method != m.end()) {
    if (!method->is_string())
      return Error(fmt::format("mcp: invalid message from server: {}", excerpt(text)), ErrorKind::Invalid);
    in.method = method->get<std::string>();
    if (id != m.end() && !id->is_null()) {
      in.kind = Incoming::Kind::Request;
      // Kept as JSON, since a server may use string ids such as "p-1" and the reply must carry the
      // same value and type.
      in.raw_id = *id;
    }
    return in;
  }
  // Only a missing id is refused here; a null or string id passes as a response but leaves in.id
  // unset.
  if (id == m.end())
    return Error(fmt::format("mcp: invalid message from server: {}", excerpt(text)), ErrorKind::Invalid);
  in.kind = Incoming::Kind::Response;
  if (id->is_number_integer()) in.id = id->get<int64_t>();
  // An error is looked for before the result, so it wins if both are there. "error": null counts
  // as no error.
  if (auto err = m.find("error"); err != m.end() && !err->is_null()) {
    // Defaults for a malformed error object: "error": "x" still fails the call, as "rpc error 0:
    // ".
    int64_t code = 0;
    std::string message;
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto msg = err->find("message"); msg != err->end() && msg->is_string()) message = msg->get<std::string>();
    }
    in.outcome = Error(fmt::format("rpc error {}: {}", code, message));
    return in;
  }
  auto res = m.find("result");
  // A response with neither error nor result succeeds with a null value; callers check the shape
  // they need.
  in.outcome = res == m.end() ? nlohmann::json() : *res;
  return in;
}

std::string answer_server_request(const Incoming& req) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", req.raw_id}};
  if (req.method == "ping") {
    m["result"] = nlohmann::json::object();
  } else {
    // An error reply rather than silence, so the server is not left waiting for something this
    // client does not offer.
    m["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string cancelled_text(int64_t id, std::string_view reason) {
  return notification_text("notifications/cancelled", {{"requestId", id}, {"reason", std::string(reason)}});
}

Error with_method(const std::string& method, const Error& e) { return Error::wrap("mcp: " + method, e); }

}  // namespace detail

std::string CallResult::text() const {
  std::string out;
  // Content that is no array gives an empty text, and parts such as images are skipped without a
  // mark.
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (!part.is_object() || part.value("type", "") != "text") continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    if (!out.empty()) out += "\n";
    out += t->get<std::string>();
  }
  return out;
}

Result<std::unique_ptr<ClientSession>> ClientSession::connect(const Context& ctx, Transport& transport) {
  auto conn = transport.connect(ctx);
  if (!conn.ok()) return Error::wrap("mcp: connect", conn.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ClientSession> s(new ClientSession(std::move(*conn)));
  nlohmann::json params = {{"protocolVersion", kProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "ruvak"}, {"version", "1"}}}};
  auto init = s->conn_->request(ctx, "initialize", params);
  if (!init.ok()) {
    (void)s->conn_->close();
    return init.error();
  }
  // The version only has to be present: its value is not compared with kProtocolVersion, so a
  // server may answer with another revision.
  if (!init->is_object() || !init->contains("protocolVersion")) {
    (void)s->conn_->close();
    return Error("mcp: initialize: the answer names no protocol version", ErrorKind::Invalid);
  }
  // Without "serverInfo" the handshake still succeeds and server_info() stays null.
  if (auto info = init->find("serverInfo"); info != init->end()) s->server_info_ = *info;
  // Sent only after the initialize answer has been accepted; the session is handed out once this
  // has gone through.
  auto note = s->conn_->notify(ctx, "notifications/initialized", nlohmann::json());
  if (!note.ok()) {
    (void)s->conn_->close();
    return Error::wrap("mcp: initialize", note.error());
  }
  return s;
}

ClientSession::~ClientSession() { (void)conn_->close(); }

Result<std::vector<ToolInfo>> ClientSession::list_tools(const Context& ctx) {
  std::vector<ToolInfo> out;
  std::set<std::string> seen_cursors;
  std::string cursor;
  for (;;) {
    nlohmann::json params = nlohmann::json::object();
    // The first page is asked for without a cursor; an empty string stands for that state.
    if (!cursor.empty()) params["cursor"] = cursor;
    RUVAK_ASSIGN(nlohmann::json page, conn_->request(ctx, "tools/list", params));
    auto tools = page.is_object() ? page.find("tools") : page.end();
    if (!page.is_object() || tools == page.end() || !tools->is_array())
      return Error("mcp: tools/list: the answer holds no tool list", ErrorKind::Invalid);
    for (const auto& t : *tools) {
      // The contains test must come before t["name"]: t is const, and the const operator[] may not
      // be given a missing key. Nameless entries are dropped and the rest of the page is kept.
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
      ToolInfo info;
      info.name = t["name"].get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) info.description = d->get<std::string>();
      // A tool without a usable schema gets {"type":"object"}, so input_schema is an object in
      // either case.
      if (auto s = t.find("inputSchema"); s != t.end() && s->is_object())
        info.input_schema = *s;
      else
        info.input_schema = {{"type", "object"}};
      out.push_back(std::move(info));
    }
    auto next = page.find("nextCursor");
    // An empty cursor ends the list like a missing one; following it would ask for the first page
    // again.
    if (next == page.end() || !next->is_string() || next->get<std::string>().empty()) break;
    cursor = next->get<std::string>();
    // A server that hands out a cursor twice would page forever.
    if (!seen_cursors.insert(cursor).second) return Error("mcp: tools/list: the server repeats a page cursor");
  }
  return out;
}

Result<CallResult> ClientSession::call_tool(const Context& ctx, const std::string& name, const nlohmann::json& args) {
  // Null arguments are sent as {}, so "arguments" is present in the call either way.
  nlohmann::json params = {{"name", name}, {"arguments", args.is_null() ? nlohmann::json::object() : args}};
  RUVAK_ASSIGN(nlohmann::json res, conn_->request(ctx, "tools/call", params));
  if (!res.is_object()) return Error("mcp: tools/call: the answer is no object", ErrorKind::Invalid);
  CallResult out;
  if (auto c = res.find("content"); c != res.end() && c->is_array()) out.content = *c;
  // A tool's own failure arrives here as is_error in a successful Result. The Error path is for
  // failed requests and malformed answers.
  if (auto e = res.find("isError"); e != res.end() && e->is_boolean()) out.is_error = e->get<bool>();
  if (auto s = res.find("structuredContent"); s != res.end()) out.structured_content = *s;
  return out;
}

}  // namespace ruvak::mcp
