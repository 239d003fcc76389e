// The toolset of one MCP server. It is built without connecting; the first
// model call that lists its tools (or the first tool call) connects through
// the transport, with the session of the agent that uses it in the
// context, so that a transport that must ask the user asks in that session.
//
// A server that cannot be reached offers no tools for that model call (the
// reason goes to the log) and is tried again at the next one; a call whose
// server fails, answers with an error or is cancelled is the tool's error.
// A connection that broke is opened anew at the next use.
#pragma once

#include <string>

#include "base/context.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {

// `name` names the toolset in logs and errors.
ToolsetPtr make_mcp_toolset(std::string name, mcp::TransportPtr transport);

// The session id travelling in a context given to an MCP transport ("" when
// none).
Context with_session_id(const Context& ctx, std::string session_id);
std::string session_id_from(const Context& ctx);

}  // namespace ruvak::runtime
