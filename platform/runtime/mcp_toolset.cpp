/*
 * Connects to an MCP server lazily and presents its tools as runtime tools. Listing and calling
 * both go through session(), which reuses the open connection or makes a new one and refreshes the
 * tool list with it. Each tool points back weakly to its toolset and forwards its calls there. A
 * count of running calls and a closed flag, shared under one mutex, decide whether close() or the
 * last call to finish shuts the connection.
 */
#include "platform/runtime/mcp_toolset.hpp"

#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/mcp_origin.hpp"

namespace ruvak::runtime {

namespace {

const ContextKey<std::string> kSessionKey{"runtime.session_id"};

class McpToolset;

class McpTool final : public Tool, public McpServed {
 public:
  McpTool(std::weak_ptr<McpToolset> owner, std::string server, mcp::ToolInfo info)
      : owner_(std::move(owner)), server_(std::move(server)), info_(std::move(info)) {}
  std::string name() const override { return info_.name; }
  std::optional<McpOrigin> mcp_origin() const override { return McpOrigin{{server_}, info_.name}; }
  std::string description() const override { return info_.description; }
  std::optional<genai::FunctionDeclaration> declaration() const override {
    genai::FunctionDeclaration d;
    d.name = info_.name;
    d.description = info_.description;
    d.parameters_json_schema = info_.input_schema;
    return d;
  }
  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override;

 private:
  // Weak, so a tool still held by someone does not keep the toolset and its connection alive.
  std::weak_ptr<McpToolset> owner_;
  std::string server_;  // the toolset's name
  mcp::ToolInfo info_;
};

class McpToolset final : public Toolset, public std::enable_shared_from_this<McpToolset> {
 public:
  McpToolset(std::string name, mcp::TransportPtr transport)
      : name_(std::move(name)), transport_(std::move(transport)) {}
  ~McpToolset() override { (void)close(); }

  std::string name() const override { return name_; }

  // A failed connection yields an empty list instead of an error, so the model call goes on
  // without these tools; a closed toolset ends up here as well.
  Result<std::vector<ToolPtr>> tools(CallbackContext& cc) override {
    auto s = session(cc.context(), cc.session_id());
    if (!s.ok()) {
      log::printf("mcp server {}: no tools: {}", str::quote(name_), s.error().message());
      return std::vector<ToolPtr>{};
    }
    std::lock_guard<std::mutex> l(mu_);
    std::vector<ToolPtr> out;
    for (const auto& info : tool_infos_) out.push_back(std::make_shared<McpTool>(weak_from_this(), name_, info));
    return out;
  }

  // Runs one call; the toolset stays open until the call is done.
  Result<nlohmann::json> call(ToolContext& tc, const std::string& tool, const nlohmann::json& args) {
    {
      // Checking closed_ and counting the call under one lock means close() either sees this call
      // as active or makes it fail here.
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return Error("the toolset is closed", ErrorKind::Closed);
      ++active_;
    }
    auto res = call_open(tc, tool, args);
    std::shared_ptr<mcp::ClientSession> to_close;
    {
      std::lock_guard<std::mutex> l(mu_);
      // When close() ran during the call it left session_ in place, and the last call out takes
      // it. The actual closing happens after the lock is released, so other users of mu_ do not
      // wait for it.
      if (--active_ == 0 && closed_) to_close = std::move(session_);
    }
    if (to_close) (void)to_close->close();
    return res;
  }

  // Closes the connection once no call uses it.
  Status close() override {
    std::shared_ptr<mcp::ClientSession> to_close;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return ok_status();
      closed_ = true;
      if (active_ == 0) to_close = std::move(session_);
    }
    if (to_close) return to_close->close();
    return ok_status();
  }

 private:
  Result<nlohmann::json> call_open(ToolContext& tc, const std::string& tool, const nlohmann::json& args) {
    RUVAK_ASSIGN(auto s, session(tc.context(), tc.session_id()));
    auto r = s->call_tool(tc.context(), tool, args);
    if (!r.ok()) return r.error();
    // The server answered, but with a failure: its text becomes the error message, or a generic
    // one when it sent no text.
    if (r->is_error) {
      std::string text = r->text();
      return Error(text.empty() ? fmt::format("tool {} failed", str::quote(tool)) : text);
    }
    // Structured content wins over text. Content that yields no text is passed on as it is, and a
    // wholly empty result becomes {"output": ""}.
    if (!r->structured_content.is_null()) return nlohmann::json{{"output", r->structured_content}};
    std::string text = r->text();
    if (text.empty() && !r->content.empty()) return nlohmann::json{{"output", r->content}};
    return nlohmann::json{{"output", text}};
  }

  // The open session, connecting (and listing the tools) when there is
  // none or the last one broke.
  Result<std::shared_ptr<mcp::ClientSession>> session(const Context& ctx, const std::string& session_id) {
    // Taken before mu_, and held while connecting. Callers that waited here find the new session
    // in the check below and reuse it, while close() needs just mu_ and is not held up by a slow
    // connection.
    std::lock_guard<std::mutex> l(connect_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return Error("the toolset is closed", ErrorKind::Closed);
      if (session_ && !session_->closed()) return session_;
    }
    Context with = with_session_id(ctx, session_id);
    auto s = mcp::ClientSession::connect(with, *transport_);
    if (!s.ok()) return s.error();
    std::shared_ptr<mcp::ClientSession> open(std::move(*s));
    auto listed = open->list_tools(with);
    if (!listed.ok()) {
      (void)open->close();
      return listed.error();
    }
    std::lock_guard<std::mutex> g(mu_);
    // close() may have run while mu_ was free during connecting. It could not see this session, so
    // it has to be closed here.
    if (closed_) {
      (void)open->close();
      return Error("the toolset is closed", ErrorKind::Closed);
    }
    // Session and tool list are set together, after listing succeeded, so a half-opened connection
    // is not reused.
    session_ = open;
    tool_infos_ = std::move(*listed);
    return open;
  }

  const std::string name_;
  const mcp::TransportPtr transport_;
  std::mutex connect_mu_;  // one connection attempt at a time
  std::mutex mu_;          // the fields below
  std::shared_ptr<mcp::ClientSession> session_;
  std::vector<mcp::ToolInfo> tool_infos_;
  int active_ = 0;
  bool closed_ = false;
};

Result<nlohmann::json> McpTool::run(ToolContext& tc, const nlohmann::json& args) {
  // The locked pointer keeps the toolset alive until the call returns, even if its other owners
  // let go meanwhile.
  auto owner = owner_.lock();
  if (!owner) return Error(fmt::format("mcp tool {}: its server is gone", str::quote(info_.name)), ErrorKind::Closed);
  return owner->call(tc, info_.name, args);
}

}  // namespace

ToolsetPtr make_mcp_toolset(std::string name, mcp::TransportPtr transport) {
  return std::make_shared<McpToolset>(std::move(name), std::move(transport));
}

Context with_session_id(const Context& ctx, std::string session_id) {
  return ctx.with_value(kSessionKey, std::move(session_id));
}

std::optional<McpOrigin> mcp_origin_of(const Tool& tool) {
  // A cross-cast: McpServed is no base of Tool, so the object's runtime type decides.
  if (const auto* served = dynamic_cast<const McpServed*>(&tool)) return served->mcp_origin();
  return std::nullopt;
}

std::string session_id_from(const Context& ctx) {
  const std::string* s = ctx.value(kSessionKey);
  return s ? *s : std::string();
}

}  // namespace ruvak::runtime
