// The lead's tool curate_session: marks the current session for soft-skill
// curation (curate_request.hpp), so that it passes the curator's gate.
#pragma once

#include <string>

#include "platform/runtime/tool.hpp"

namespace ruvak::agent {

// The tool over the logs directory where the request note is written. The
// session is that of the tool call's invocation.
runtime::ToolPtr curate_session_tool(const std::string& logs_dir);

}  // namespace ruvak::agent
