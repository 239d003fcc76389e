/*
 * Finds a session's working directory, from the context first and then from one process-wide
 * resolver guarded by a shared mutex, and joins relative paths to a base.
 */
#include "internal/tools/cwd.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/path.hpp"

namespace ruvak::tools {

namespace {

const ContextKey<std::string> kCwdKey{"tools.cwd"};

struct ResolverState {
  std::shared_mutex mu;
  SessionCwdResolver fn;
};

ResolverState& resolver_state() {
  static ResolverState s;
  return s;
}

}  // namespace

void set_session_cwd_resolver(SessionCwdResolver resolver) {
  auto& s = resolver_state();
  std::unique_lock<std::shared_mutex> l(s.mu);
  s.fn = std::move(resolver);
}

std::string cwd_from_context(const Context& ctx) {
  const std::string* v = ctx.value(kCwdKey);
  return v ? *v : std::string();
}

Context with_cwd(const Context& ctx, std::string dir) { return ctx.with_value(kCwdKey, std::move(dir)); }

std::string cwd_for(const Context& ctx, std::string_view session_id) {
  // An empty directory in the context counts as none and falls through to the resolver.
  if (std::string d = cwd_from_context(ctx); !d.empty()) return d;
  SessionCwdResolver fn;
  {
    auto& s = resolver_state();
    std::shared_lock<std::shared_mutex> l(s.mu);
    // The resolver is copied under the lock and called after its release, so a slow one doesn't
    // block set_session_cwd_resolver.
    fn = s.fn;
  }
  return fn ? fn(session_id) : std::string();
}

std::string resolve_against(std::string_view base, std::string_view p) {
  if (base.empty() || p.empty() || p.front() == '/') return std::string(p);
  // For example, base "/w/a" with "../b" becomes "/w/a/../b", cleaned to "/w/b".
  return path::clean(std::string(base) + "/" + std::string(p));
}

}  // namespace ruvak::tools
