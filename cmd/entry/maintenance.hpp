// The maintenance commands: curate runs the soft-skill curator once over a
// finished session's audit file and state log; embed-test probes the configured embedder;
// reindex-docs, reindex-sessions and reindex-precedents rebuild the
// documentation, past-session and precedent indexes. Each resolves the
// runtime settings on its own and builds no process-wide services. Results
// go to the output stream; what a command is doing, and warnings, go to the
// error stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/entry/entry.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::entry {

Status run_curate(const Context& ctx, const std::vector<std::string>& rest, const Options& opts, const Streams& streams,
                  const paths::Env& env = {});
// Whether `path` exists and is not a directory.
bool curate_exists(const std::string& path);
Status run_embed_test(const Context& ctx, const std::vector<std::string>& rest, const Options& opts,
                      const Streams& streams, const paths::Env& env = {});
Status run_reindex_docs(const Context& ctx, const Options& opts, const Streams& streams, const paths::Env& env = {});
Status run_reindex_sessions(const Context& ctx, const Options& opts, const Streams& streams,
                            const paths::Env& env = {});
Status run_reindex_precedents(const Context& ctx, const Options& opts, const Streams& streams,
                              const paths::Env& env = {});

// Sets the five commands of `cmds` to the functions above.
void add_maintenance_commands(Commands& cmds, Streams streams, paths::Env env = {});

// A key for display: "(empty)" when blank, its first 3 and last 2 bytes
// around "…" when longer than 6 bytes, else "***".
std::string mask_secret(std::string_view key);

}  // namespace ruvak::entry
