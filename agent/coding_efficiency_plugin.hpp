// The coding-efficiency plugin rewrites a lead's tool results so a coding
// model spends fewer tokens and steps:
//   - after an edit it appends what the edit changed in the diagnostics of
//     the language servers that already run for the edited files;
//   - a second "Read" that returns the very bytes the model already has is
//     replaced by a short note (asking again right after the note returns
//     the content);
//   - a result above 32,000 bytes is cut in the middle, with a marker that
//     says how much was cut.
// Sub-agents get only the cap (sub_agent_shaper_callback). A session's notes
// are forgotten when its history is compacted ("compression_start"), since
// the model no longer holds what it read before.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/events/bus.hpp"
#include "internal/lsp/manager.hpp"
#include "platform/runtime/callbacks.hpp"

namespace ruvak::agent {

inline constexpr size_t kResultCap = 32000;

// The diagnostics of a file whose language server already runs (never
// starts one).
using DiagnosticsSource = std::function<lsp::RunningDiagnostics(
    const Context& ctx, const std::string& path, std::chrono::milliseconds wait, std::chrono::milliseconds settle)>;

struct CodingEfficiencyPlugin {
  runtime::PluginPtr plugin;
  // Ends the "compression_start" subscription; safe to call more than once.
  std::function<void()> cleanup;
};

// The plugin `name` over the manager's diagnostics (none: no deltas) and,
// with a bus, the subscription that forgets compacted sessions.
CodingEfficiencyPlugin coding_efficiency_plugin(std::string name, std::shared_ptr<lsp::Manager> lsp,
                                                std::shared_ptr<events::Bus> bus);
// The same over any diagnostics source.
CodingEfficiencyPlugin coding_efficiency_plugin(std::string name, DiagnosticsSource diagnostics,
                                                std::shared_ptr<events::Bus> bus);

// The after-tool callback of sub-agents: caps oversized results.
runtime::AfterToolCallback sub_agent_shaper_callback();

// `text` unchanged when it fits in `limit` bytes; otherwise its head (about
// limit * head_share bytes, ending at a line end), the cut marker and its
// tail (the rest of the limit, starting at a line start).
std::string cap_text(std::string_view text, size_t limit, double head_share);

}  // namespace ruvak::agent
