// Agents of a squad: their models, their default descriptions and the
// generated instruction sections that tell a model what it can delegate to
// (sub-agent capabilities with skill catalogues, remote agents).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "core/llm/llm.hpp"
#include "internal/paths/paths.hpp"
#include "platform/genai/genai.hpp"

namespace ruvak::agent {

// The model selection of an agent's resolved configuration.
llm::Selection selectionForAgent(const RuntimeAgentConfig& cfg);

// The agent's model. A failure reads "model agent %q: <cause>".
Result<genai::ModelPtr> newModelForAgent(const Context& ctx, const RuntimeAgentConfig& cfg);

// The agent's model, or a deferred one (which reports a construction failure
// at its first call) when `defer_errors` is set.
Result<genai::ModelPtr> modelForAgent(const Context& ctx, const RuntimeAgentConfig& cfg, bool defer_errors);

}  // namespace ruvak::agent
