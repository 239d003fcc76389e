#include "cmd/entry/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/infrastructure.hpp"
#include "agent/options.hpp"
#include "agent/runtime_config.hpp"
#include "agent/runtime_settings.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/docindex/docindex.hpp"
#include "internal/embed/embed.hpp"
#include "internal/llm/llm.hpp"
#include "internal/precedents/precedents.hpp"
#include "internal/sessindex/sessindex.hpp"
#include "internal/softskills/curation.hpp"

namespace ruvak::entry {

namespace {

constexpr const char* kNoEmbedderReindex =
    "no embedder configured: set an embedding model_ref in models.json (embed_model_ref) or the RUVAK_EMBED_* "
    "environment";

Result<agent::RuntimeSettings> settings_for(const Options& opts, bool soft_skills, const paths::Env& env) {
  agent::Options o;
  if (soft_skills) o.soft_skills_dir = opts.soft_skills_dir;
  o.app_name = opts.app_name;
  o.config_path = opts.config_path;
  o.config_path_strict = !opts.config_path.empty();
  return agent::resolve_runtime_settings(o, env);
}

// The settings and the embedder of a re-index command; `none` is the error
// when no embedder is configured.
Result<embed::EmbedderPtr> reindex_embedder(const Options& opts, const paths::Env& env, const char* none) {
  auto settings = settings_for(opts, true, env);
  if (!settings.ok()) return settings.error();
  auto emb = agent::resolve_embedder(*settings, env);
  if (!emb.ok()) return Error::wrap("embedder", emb.error());
  if (!*emb) return Error(none);
  return *emb;
}

std::string vector_text(const std::vector<float>& v, size_t n) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < std::min(n, v.size()); ++i) parts.push_back(fmt::format("{}", v[i]));
  return "[" + str::join(parts, " ") + "]";
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

}  // namespace

std::string mask_secret(std::string_view key) {
  std::string_view t = str::trim_space(key);
  if (t.empty()) return "(empty)";
  if (t.size() > 6) return std::string(t.substr(0, 3)) + "…" + std::string(t.substr(t.size() - 2));
  return "***";
}

Status run_embed_test(const Context& ctx, const std::vector<std::string>& rest, const Options& opts,
                      const Streams& streams, const paths::Env& env) {
  auto settings = settings_for(opts, false, env);
  if (!settings.ok()) return settings.error();
  streams.out(fmt::format("embed_model_ref: {}\n", str::quote(settings->embed_model_ref)));
  const std::string ref(str::trim_space(settings->embed_model_ref));
  if (!ref.empty()) {
    auto it = settings->models.find(str::to_lower(ref));
    if (it != settings->models.end()) {
      const auto& m = it->second;
      streams.out(fmt::format("  → provider={} model={} base_url={} dim={} api_key={}\n", str::quote(m.params.provider),
                              str::quote(m.params.model), str::quote(m.params.base_url), m.dim,
                              mask_secret(m.params.api_key)));
    } else {
      streams.out(fmt::format("  ⚠ {} is not present in models.json — semantic recall is OFF\n", str::quote(ref)));
    }
  }
  auto emb = agent::resolve_embedder(*settings, env);
  if (!emb.ok()) return Error::wrap("embedder failed to build", emb.error());
  if (!*emb) {
    return Error(
        "no embedder configured — set embed_model_ref in models.json (and mark the model \"embedding\": true) or the "
        "RUVAK_EMBED_* env; semantic recall is disabled");
  }
  constexpr std::string_view kCallFailed = "embed call failed (check base_url/api_key/model)";
  const std::string text(str::trim_space(str::join(rest, " ")));
  if (!text.empty()) {
    streams.err("embedding the text…\n");
    auto vecs = (*emb)->embed(ctx, {text});
    if (!vecs.ok()) return Error::wrap(kCallFailed, vecs.error());
    if (vecs->size() != 1)
      return Error::wrap(kCallFailed, Error(fmt::format("got {} vectors for 1 text", vecs->size())));
    const auto& v = (*vecs)[0];
    streams.out(fmt::format("\nOK — embedded {} chars\n  model={} dim={}\n  vector[0:8]={}\n", text.size(),
                            str::quote((*emb)->model()), v.size(), vector_text(v, 8)));
    return ok_status();
  }
  streams.err("embedding three probe sentences…\n");
  auto vecs =
      (*emb)->embed(ctx, {"how do I restart a crashed kubernetes pod", "diagnosing a failing kubernetes deployment",
                          "my favourite recipe for chocolate cake"});
  if (!vecs.ok()) return Error::wrap(kCallFailed, vecs.error());
  if (vecs->size() != 3)
    return Error::wrap(kCallFailed, Error(fmt::format("got {} vectors for 3 texts", vecs->size())));
  const auto& a = (*vecs)[0];
  const double self = dot(a, a), related = dot((*vecs)[1], a), unrelated = dot((*vecs)[2], a);
  streams.out("\nOK — embedder responded\n");
  streams.out(fmt::format("  model={}  dim={}\n", str::quote((*emb)->model()), a.size()));
  streams.out(fmt::format("  cosine(self)            = {:.4f}  (expect ≈ 1.0)\n", self));
  streams.out(fmt::format("  cosine(related pair)    = {:.4f}\n", related));
  streams.out(fmt::format("  cosine(unrelated pair)  = {:.4f}\n", unrelated));
  if (related > unrelated) {
    streams.out("\n✓ related > unrelated — embeddings are semantically meaningful.\n");
  } else {
    streams.out(
        "\n⚠ related is NOT greater than unrelated — the endpoint responded but the\n  vectors look off (wrong model? "
        "a chat model instead of an embedding model?).\n");
  }
  return ok_status();
}

Status run_reindex_docs(const Context& ctx, const Options& opts, const Streams& streams, const paths::Env& env) {
  auto emb = reindex_embedder(opts, env, kNoEmbedderReindex);
  if (!emb.ok()) return emb.error();
  const auto roots = docindex::roots(env);
  if (roots.empty()) {
    streams.out("no documentation roots found (set RUVAK_DOCS_DIRS to override)\n");
    return ok_status();
  }
  auto ix = docindex::Index::open(*emb, env, [roots] { return roots; });
  if (!ix.ok()) return Error::wrap("open docs index", ix.error());
  streams.err(fmt::format("indexing the documentation under {} root(s)…\n", roots.size()));
  auto c = (*ix)->reindex(ctx);
  if (!c.ok()) return Error::wrap("reindex docs", c.error());
  streams.out(fmt::format("docs roots: {}\n", str::join(roots, ", ")));
  streams.out(fmt::format("indexed {} file(s), removed {}, {} chunks total\n", c->indexed, c->removed, (*ix)->len()));
  return ok_status();
}

Status run_reindex_sessions(const Context& ctx, const Options& opts, const Streams& streams, const paths::Env& env) {
  auto emb = reindex_embedder(
      opts, env,
      "no embedder configured: set an embedding model_ref in models.json (embed_model_ref) or the RUVAK_EMBED_* "
      "environment. Session search still works without one — it scans the conversation files directly — but there "
      "is nothing to index");
  if (!emb.ok()) return emb.error();
  auto ix = sessindex::Index::open(*emb, env);
  if (!ix.ok()) return Error::wrap("open session index", ix.error());
  streams.err(fmt::format("indexing the past sessions under {}…\n", (*ix)->logs_dir()));
  auto c = (*ix)->reindex(ctx);
  if (!c.ok()) return Error::wrap("reindex sessions", c.error());
  streams.out(
      fmt::format("indexed {} session(s), removed {}, {} chunks total\n", c->indexed, c->removed, (*ix)->len()));
  return ok_status();
}

Status run_reindex_precedents(const Context& ctx, const Options& opts, const Streams& streams, const paths::Env& env) {
  auto emb = reindex_embedder(opts, env, kNoEmbedderReindex);
  if (!emb.ok()) return emb.error();
  auto store = precedents::Store::open(*emb, env);
  if (!store.ok()) return Error::wrap("open precedents index", store.error());
  const std::string logs = paths::logs_dir(env);
  const std::vector<std::string> files = precedents::state_log_names(logs);
  if (files.empty()) {
    streams.out(fmt::format("no statelog files found under {}\n", logs));
    return ok_status();
  }
  int count = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    streams.err(fmt::format("[{}/{}] {}\n", i + 1, files.size(), name));
    auto added = (*store)->add_state_log_file(ctx, logs, name);
    if (!added.ok()) {
      streams.err(fmt::format("warn: index {}: {}\n", name, added.error().message()));
      continue;
    }
    if (*added) ++count;
  }
  if (auto s = (*store)->save(); !s.ok()) return Error::wrap("save index", s.error());
  streams.out(fmt::format("indexed {} session(s) into the precedent index ({} total items)\n", count, (*store)->len()));
  return ok_status();
}

bool curate_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status run_curate(const Context& ctx, const std::vector<std::string>& rest, const Options& opts, const Streams& streams,
                  const paths::Env& env) {
  auto curator = parse_optional_bool(opts.curator_raw);
  if (!curator.ok()) return curator.error();
  agent::Options o;
  o.soft_skills_dir = opts.soft_skills_dir;
  o.app_name = opts.app_name;
  o.config_path = opts.config_path;
  o.config_path_strict = !opts.config_path.empty();
  o.curator_enabled = *curator;
  auto settings = agent::resolve_runtime_settings(o, env);
  if (!settings.ok()) return settings.error();

  std::string user, session, audit, state_log;
  flags::FlagSet fset("curate");
  fset.string_flag("user", &user, "User ID of the session to curate");
  fset.string_flag("session", &session, "Session ID to curate");
  fset.string_flag("audit", &audit, "Explicit path to the per-session audit ($RUVAK_HOME/logs/agent_memory_*.md)");
  fset.string_flag("statelog", &state_log,
                   "Explicit path to the per-session State Log ($RUVAK_HOME/logs/agent_statelog_*.json)");
  fset.set_output(streams.err);
  auto usage = [&streams](const flags::FlagSet& f) {
    streams.err("Usage: ruvak curate (--user <id> --session <id> | --audit <path> --statelog <path>)\n\nFlags:\n");
    streams.err(f.defaults());
  };
  fset.set_usage(usage);
  auto parsed = fset.parse(rest);
  if (!parsed.ok()) return parsed.error();

  if (audit.empty() || state_log.empty()) {
    if (user.empty() || session.empty()) {
      usage(fset);
      return Error("either --audit and --statelog, or --user and --session, must be provided");
    }
    const std::string key = agent::session_key(user, session, "default");
    const std::string logs = paths::logs_dir(env);
    if (audit.empty()) audit = path::join({logs, fmt::format("agent_memory_{}.md", key)});
    if (state_log.empty()) state_log = path::join({logs, fmt::format("agent_statelog_{}.json", key)});
  }
  if (!curate_exists(audit) && !curate_exists(state_log))
    return Error(fmt::format("neither audit nor statelog file exists ({}, {})", audit, state_log));

  auto cfg = settings->agent_config("curator");
  if (!cfg) return Error("runtime config: missing curator agent config");
  llm::Selection sel = agent::selection_for_agent(*cfg);
  sel.disable_streaming = false;
  sel.prompt_cache = false;
  auto model = llm::make_with_selection(ctx, sel);
  if (!model.ok()) return Error::wrap("model", model.error());
  auto runner = softskills::make_curator_runner(*model, settings->soft_skills_dir, {}, {}, env);
  if (!runner.ok()) return Error::wrap("curator runner", runner.error());
  auto reply = softskills::curate(ctx, *runner, audit, state_log, {}, {}, nullptr, nullptr);
  if (!reply.ok()) return Error::wrap("curate", reply.error());
  streams.out(std::string(str::trim_space(*reply)) + "\n");
  return ok_status();
}

void add_maintenance_commands(Commands& cmds, Streams streams, paths::Env env) {
  cmds.curate = [streams, env](const Context& ctx, const std::vector<std::string>& rest, const Options& opts) {
    return run_curate(ctx, rest, opts, streams, env);
  };
  cmds.embed_test = [streams, env](const Context& ctx, const std::vector<std::string>& rest, const Options& opts) {
    return run_embed_test(ctx, rest, opts, streams, env);
  };
  cmds.reindex_docs = [streams, env](const Context& ctx, const std::vector<std::string>&, const Options& opts) {
    return run_reindex_docs(ctx, opts, streams, env);
  };
  cmds.reindex_sessions = [streams, env](const Context& ctx, const std::vector<std::string>&, const Options& opts) {
    return run_reindex_sessions(ctx, opts, streams, env);
  };
  cmds.reindex_precedents = [streams, env](const Context& ctx, const std::vector<std::string>&, const Options& opts) {
    return run_reindex_precedents(ctx, opts, streams, env);
  };
}

}  // namespace ruvak::entry
