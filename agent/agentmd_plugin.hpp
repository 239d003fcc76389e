// The "agentmd" plugin: puts the project memory of the AGENT.md files in
// front of the lead's system instruction on every model call.
#pragma once

#include <string>
#include <string_view>

#include "internal/paths/paths.hpp"
#include "platform/genai/genai.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::agent {

// A plugin named `name` with one before-model callback (injectAgentMD). The
// AGENT.md chain is taken from the session's working directory, else from
// the process's. `env` locates the configuration directories.
runtime::PluginPtr agentmd_plugin(std::string name, paths::Env env = {});

// Puts `text` followed by "\n\n" as a new first part of the request's system
// instruction, which is created when the request has none. Empty text: no
// change.
void prepend_system_text(genai::LLMRequest& req, std::string_view text);

}  // namespace ruvak::agent
