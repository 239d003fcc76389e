// The session working directory: where a tool call's relative paths and
// shell commands start. A context may carry a directory, and a resolver may
// map a session id to one; with neither, the answer is empty and callers use
// the process's working directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace ruvak::runtime {
class ToolContext;
}

namespace ruvak::tools {

// Maps a session id to its working directory ("" for none).
using SessionCwdResolver = std::function<std::string(std::string_view session_id)>;

// Installs (or with an empty function removes) the resolver; set each time a
// generation of squads is built.
void set_session_cwd_resolver(SessionCwdResolver resolver);

// The directory stored in the context, else empty.
std::string cwd_from_context(const Context& ctx);
// A context that carries `dir` as its working directory.
Context with_cwd(const Context& ctx, std::string dir);

// cwd_from_context when not empty; else the resolver's answer for the session
// when one is installed; else empty.
std::string cwd_for(const Context& ctx, std::string_view session_id);

// `path` unchanged when `base` or `path` is empty or `path` is absolute;
// otherwise base/path cleaned lexically.
std::string resolve_against(std::string_view base, std::string_view path);

}  // namespace ruvak::tools
