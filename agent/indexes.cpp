// The process's semantic indexes: opened once, on first use, only when the
// process has an embedder.
#include "agent/build_toolsets.hpp"
#include "agent/infrastructure.hpp"
#include "agent/project_config.hpp"
#include "agent/runtime_settings.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "internal/codeindex/codeindex.hpp"
#include "internal/docindex/docindex.hpp"
#include "internal/precedents/precedents.hpp"
#include "internal/regindex/regindex.hpp"
#include "internal/sessindex/sessindex.hpp"

namespace ruvak::agent {

namespace {

// Opens an index once into `slot`; an open error is logged with `what`.
template <typename T, typename OpenFn>
std::shared_ptr<T> open_once(std::once_flag& once, std::shared_ptr<T>& slot, const char* what, OpenFn open) {
  // Concurrent first callers wait here until the winner has finished, so the read of slot below
  // needs no lock.
  std::call_once(once, [&] {
    auto r = open();
    if (!r.ok()) {
      log::printf("{}: index unavailable: {}", what, r.error().message());
      // A normal return completes the once flag, so a failed open is final: later calls get null
      // from the empty slot, with no retry and no second log line.
      return;
    }
    slot = *r;
  });
  return slot;
}

}  // namespace

// The embedder is checked before the once flag is touched, so a call without one returns null and
// leaves a later call free to open the index. The first successful check decides: the index keeps
// that embedder, and embedders found by later calls are not passed on.
std::shared_ptr<codeindex::Index> Infrastructure::code_index(const Context& ctx, const RuntimeSettings& settings) {
  auto emb = embedder(ctx, settings);
  if (!emb) return nullptr;
  return open_once(code_once_, code_index_, "codeindex", [&] { return codeindex::Index::open(repo, emb, env_); });
}

std::shared_ptr<docindex::Index> Infrastructure::doc_index(const Context& ctx, const RuntimeSettings& settings) {
  auto emb = embedder(ctx, settings);
  if (!emb) return nullptr;
  return open_once(doc_once_, doc_index_, "docindex", [&] { return docindex::Index::open(emb, env_); });
}

std::shared_ptr<sessindex::Index> Infrastructure::session_index(const Context& ctx, const RuntimeSettings& settings) {
  auto emb = embedder(ctx, settings);
  if (!emb) return nullptr;
  return open_once(session_once_, session_index_, "sessindex", [&] { return sessindex::Index::open(emb, env_); });
}

std::shared_ptr<precedents::Store> Infrastructure::precedents(const Context& ctx, const RuntimeSettings& settings) {
  auto emb = embedder(ctx, settings);
  if (!emb) return nullptr;
  return open_once(precedents_once_, precedents_, "precedents", [&] { return precedents::Store::open(emb, env_); });
}

std::shared_ptr<regindex::Index> Infrastructure::registry_index(const Context& ctx, const RuntimeSettings& settings) {
  // Checked first because the open below dereferences it.
  if (!registry_source) return nullptr;
  auto emb = embedder(ctx, settings);
  if (!emb) return nullptr;
  return open_once(registry_once_, registry_index_, "regindex", [&] {
    // The callbacks hold their own copy of the environment, so they do not reach back into this
    // object when the index calls them.
    const paths::Env env = env_;
    regindex::Config cfg;
    // Looked up at each call, not at open. The variable wins when set; an empty result after
    // trimming falls back to the default directory.
    cfg.skills_dir = [env] {
      std::string d = env::lookup_trimmed("RUVAK_SKILLS_REGISTRY_DIR", env.getenv);
      return d.empty() ? paths::skills_registry_dir(env) : d;
    };
    cfg.agents_dir = [env] {
      std::string d = env::lookup_trimmed("RUVAK_AGENTS_REGISTRY_DIR", env.getenv);
      return d.empty() ? paths::agents_registry_dir(env) : d;
    };
    // The registries of the file in effect: the project's own only once the
    // project is trusted.
    cfg.config_path = [env, trust = project_trust] { return registries_config_path(env, trust); };
    return regindex::Index::open(emb, *registry_source, std::move(cfg), env_);
  });
}

// Nothing is opened here; an index opens when its getter is first called. The getters share
// ownership of the settings but hold only a plain pointer to infra, which must therefore outlive
// them.
std::shared_ptr<const IndexGetters> index_getters(Infrastructure& infra,
                                                  std::shared_ptr<const RuntimeSettings> settings) {
  auto g = std::make_shared<IndexGetters>();
  Infrastructure* in = &infra;
  // The getters take no context, so a background one is used and a caller's cancellation does not
  // reach the open.
  g->code = [in, settings] { return in->code_index(Context::background(), *settings); };
  g->docs = [in, settings] { return in->doc_index(Context::background(), *settings); };
  g->registries = [in, settings] { return in->registry_index(Context::background(), *settings); };
  g->sessions = [in, settings] { return in->session_index(Context::background(), *settings); };
  return g;
}

}  // namespace ruvak::agent
