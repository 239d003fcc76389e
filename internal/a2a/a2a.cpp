#include "internal/a2a/a2a.hpp"

#include <chrono>

#include <fmt/core.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::a2a {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(300);
constexpr size_t kErrorBodyBytes = 4096;

Result<Agent> decode_agent(const std::string& name, const nlohmann::json& j) {
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "a2a.Agent");
  Agent a;
  a.name = name;
  RUVAK_TRY(ruvak::json::read_field(j, "url", a.url));
  RUVAK_TRY(ruvak::json::read_field(j, "description", a.description));
  RUVAK_TRY(mcp::read_string_map(j, "headers", a.headers));
  RUVAK_TRY(ruvak::json::read_field(j, "squad", a.squad));
  RUVAK_TRY(ruvak::json::read_field(j, "session_name", a.session_name));
  RUVAK_TRY(ruvak::json::read_field(j, "create", a.create_session));
  return a;
}

// The "text" of every part of type "text", concatenated.
std::string text_of_parts(const nlohmann::json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    auto type = p.find("type");
    auto text = p.find("text");
    if (type == p.end() || *type != "text" || text == p.end() || !text->is_string()) continue;
    out += text->get<std::string>();
  }
  return out;
}

// The record checks of the wire: a task is an object whose "status" (when
// present) is an object with a text "state".
Status check_task(const nlohmann::json& task) {
  if (!task.is_object()) return ruvak::json::unmarshal_error(task, "a2a.wireTask");
  if (auto s = task.find("status"); s != task.end() && !s->is_null()) {
    if (!s->is_object()) return ruvak::json::field_type_error("status", *s, "object");
    if (auto st = s->find("state"); st != s->end() && !st->is_null() && !st->is_string())
      return ruvak::json::field_type_error("status.state", *st, "string");
  }
  if (auto a = task.find("artifacts"); a != task.end() && !a->is_null() && !a->is_array())
    return ruvak::json::field_type_error("artifacts", *a, "array");
  return ok_status();
}

}  // namespace

std::vector<Agent> Config::agent_list() const { return mcp::named_entries(agents); }

void to_json(nlohmann::json& j, const Agent& a) {
  j = {{"url", a.url}};
  if (!a.description.empty()) j["description"] = a.description;
  if (!a.headers.empty()) {
    nlohmann::json h = nlohmann::json::object();
    for (const auto& [k, v] : a.headers) h[k] = v;
    j["headers"] = std::move(h);
  }
  if (!a.squad.empty()) j["squad"] = a.squad;
  if (!a.session_name.empty()) j["session_name"] = a.session_name;
  if (a.create_session) j["create"] = true;
}

void to_json(nlohmann::json& j, const Config& c) {
  nlohmann::json agents = nlohmann::json::object();
  for (const auto& [name, a] : c.agents) agents[name] = a;
  mcp::put_document(j, "agents", std::move(agents), c.inputs);
}

Result<Config> decode_config(const nlohmann::json& j) {
  Config c;
  RUVAK_TRY(mcp::decode_document(
      j, "a2a.Config", "agents",
      [&c](const std::string& name, const nlohmann::json& v) -> Status {
        RUVAK_ASSIGN(c.agents[name], decode_agent(name, v));
        return ok_status();
      },
      c.inputs));
  return c;
}

Result<Config> load(const std::string& path) {
  RUVAK_ASSIGN(nlohmann::json j, mcp::read_document(path));
  return decode_config(j);
}

Result<Config> load_merged(const paths::Env& env) {
  RUVAK_ASSIGN(nlohmann::json j, mcp::read_layered_document("a2a_config.json", "agents", "A2A agent", env, nullptr));
  return decode_config(j);
}

Result<Config> load_merged(const paths::Env& env, const mcp::ProjectGate& gate) {
  RUVAK_ASSIGN(nlohmann::json j, mcp::read_layered_document("a2a_config.json", "agents", "A2A agent", env, &gate));
  return decode_config(j);
}

std::string sanitize_tool_name(const std::string& name) {
  static const RE2* re = new RE2("[^a-zA-Z0-9_-]+");
  std::string out(str::trim_space(name));
  RE2::GlobalReplace(&out, *re, "_");
  return out;
}

Result<std::string> send_task(const Context& ctx, const std::string& prompt, const std::string& squad,
                              const std::string& session_name, bool create, const Agent& agent) {
  std::string endpoint = agent.url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/";
  const std::string task_id = fmt::format("task-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());

  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  const std::string sq = str::trimmed(squad);
  const std::string sess = str::trimmed(session_name);
  if (!sq.empty()) metadata["squad"] = sq;
  if (!sess.empty()) metadata["session_name"] = sess;
  if (!sess.empty() && create) metadata["create"] = true;
  nlohmann::ordered_json part = {{"type", "text"}};
  if (!prompt.empty()) part["text"] = prompt;
  nlohmann::ordered_json params = {{"id", task_id},
                                   {"message", {{"role", "user"}, {"parts", nlohmann::ordered_json::array({part})}}}};
  if (!metadata.empty()) params["metadata"] = std::move(metadata);
  nlohmann::ordered_json rpc = {{"jsonrpc", "2.0"}, {"method", "tasks/send"}, {"params", params}, {"id", task_id}};
  std::string body;
  try {
    body = rpc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("a2a {}: marshal request: {}", agent.name, e.what()));
  }

  const std::string lower = str::to_lower(endpoint);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    return Error(fmt::format("a2a {}: build request: unsupported URL {}", agent.name, str::quote(endpoint)),
                 ErrorKind::Invalid);

  auto [limited, cancel] = with_timeout(ctx, kSendLimit);
  CancelGuard guard(cancel);
  http::Request req{.method = "POST", .url = endpoint, .body = body};
  req.headers.set("Content-Type", "application/json");
  for (const auto& [k, v] : agent.headers) {
    // A header value (a token, a key) never shows in what is printed.
    secrets::add(v);
    req.headers.set(k, v);
  }
  static http::Client* client = new http::Client();
  auto res = client->send(limited, req);
  if (!res.ok())
    return Error::wrap(fmt::format("a2a {}: HTTP {}", agent.name, http::redact_url(endpoint)), res.error());
  if (res->status != 200) {
    std::string_view text(res->body);
    text = text.substr(0, kErrorBodyBytes);
    return Error(fmt::format("a2a {}: HTTP {}: {}", agent.name, res->status, str::trim_space(text)));
  }
  auto decoded = ruvak::json::parse(res->body);
  if (!decoded.ok()) return Error::wrap(fmt::format("a2a {}: decode response", agent.name), decoded.error());
  if (!decoded->is_object())
    return Error::wrap(fmt::format("a2a {}: decode response", agent.name),
                       ruvak::json::unmarshal_error(*decoded, "a2a.rpcResponse"));
  const nlohmann::json& resp = *decoded;
  if (auto err = resp.find("error"); err != resp.end() && !err->is_null()) {
    int64_t code = 0;
    std::string message;
    if (!err->is_object())
      return Error::wrap(fmt::format("a2a {}: decode response", agent.name),
                         ruvak::json::field_type_error("error", *err, "object"));
    if (auto s = ruvak::json::read_field(*err, "code", code); !s.ok())
      return Error::wrap(fmt::format("a2a {}: decode response", agent.name), s.error());
    if (auto s = ruvak::json::read_field(*err, "message", message); !s.ok())
      return Error::wrap(fmt::format("a2a {}: decode response", agent.name), s.error());
    return Error(fmt::format("a2a {}: rpc error {}: {}", agent.name, code, message));
  }
  auto result = resp.find("result");
  if (result == resp.end() || result->is_null())
    return Error(fmt::format("a2a {}: decode task result: the response holds no result", agent.name));
  if (auto s = check_task(*result); !s.ok())
    return Error::wrap(fmt::format("a2a {}: decode task result", agent.name), s.error());
  const nlohmann::json& task = *result;
  std::string state;
  nlohmann::json status_parts;
  if (auto st = task.find("status"); st != task.end() && st->is_object()) {
    state = st->value("state", "");
    if (auto m = st->find("message"); m != st->end() && m->is_object())
      status_parts = m->value("parts", nlohmann::json());
  }
  if (state == "failed" || state == "canceled") {
    std::string detail = text_of_parts(status_parts);
    if (detail.empty()) detail = state;
    return Error(fmt::format("a2a {}: task {}: {}", agent.name, state, detail));
  }
  std::string out;
  if (auto arts = task.find("artifacts"); arts != task.end() && arts->is_array()) {
    for (const auto& a : *arts)
      if (a.is_object()) out += text_of_parts(a.value("parts", nlohmann::json()));
  }
  return out;
}

std::string tool_description(const Agent& agent) {
  const std::string desc =
      str::trimmed(agent.description).empty() ? "Remote A2A agent." : str::trimmed(agent.description);
  const std::string squad = str::trimmed(agent.squad).empty() ? "the remote server's default squad"
                                                              : fmt::format("the {} squad on the remote server",
                                                                            str::quote(str::trimmed(agent.squad)));
  const std::string session =
      str::trimmed(agent.session_name).empty()
          ? "no session — each call is stateless and creates a fresh throwaway session on the remote"
          : fmt::format("the remote named session {} (its friendly name in the remote's web UI sidebar)",
                        str::quote(str::trimmed(agent.session_name)));
  const std::string create =
      agent.create_session ? "true (a missing session will be materialised on the remote)"
                           : "false (the named session must already exist on the remote — call will -32602 if missing)";
  return fmt::format(
      "Delegate a task to the remote A2A agent {} at {}. {} Arguments: `prompt` (string, required): the full task "
      "description to send. `squad` (string, optional): overrides the remote squad to address (default: {}). "
      "`session_name` (string, optional): targets an existing named session on the remote by its friendly name "
      "(e.g. \"teaching-kite\") so that the conversation history persists across calls (default: {}). `create` "
      "(bool, optional, default {}): when true together with `session_name`, creates the session on the remote if "
      "it does not exist yet. Session names must be lower-case kebab-case (a-z, 0-9, dashes, up to 80 characters). "
      "The tool returns the remote agent's text response. When `session_name` is set, the turn is stored in the "
      "remote's web-interface conversation file and every open web-interface tab on that session receives a live "
      "\"mailbox_push\" event.",
      str::quote(agent.name), agent.url, desc, squad, session, create);
}

std::vector<runtime::ToolPtr> make_tools(const std::vector<Agent>& agents) {
  std::vector<runtime::ToolPtr> out;
  for (const auto& agent : agents) {
    if (str::trimmed(agent.url).empty()) continue;
    auto tool = runtime::make_function_tool(
        {.name = "a2a_" + sanitize_tool_name(agent.name),
         .description = tool_description(agent),
         .args = {runtime::arg::string("prompt", "the full task description to send"),
                  runtime::arg::string("squad", "the remote squad to address").opt(),
                  runtime::arg::string("session_name", "the remote named session").opt(),
                  runtime::arg::boolean("create", "create the named session when missing").opt()},
         .result = runtime::Fields{runtime::arg::string("response", "the remote agent's text response")}},
        [agent](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
          std::string squad = str::trimmed(runtime::arg_string(args, "squad"));
          if (squad.empty()) squad = str::trimmed(agent.squad);
          std::string session = str::trimmed(runtime::arg_string(args, "session_name"));
          if (session.empty()) session = str::trimmed(agent.session_name);
          bool create = agent.create_session;
          if (auto c = args.find("create"); c != args.end() && c->is_boolean() && c->get<bool>()) create = true;
          // The turn's context with the delegation's own limit: a cancelled
          // turn stops waiting for the remote agent at once.
          RUVAK_ASSIGN(std::string response,
                       send_task(tc.context(), runtime::arg_string(args, "prompt"), squad, session, create, agent));
          return nlohmann::json{{"response", response}};
        });
    if (tool.ok()) out.push_back(*tool);
  }
  return out;
}

}  // namespace ruvak::a2a
