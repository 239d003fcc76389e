/*
 * Browses the configured registries through Source, turns each listed item into a short text plus
 * JSON metadata, and keeps both in a semindex store that is queried by meaning. A rebuild loads
 * the list, browses, refills the store, stamps it with the list's hash and saves, in that order.
 * Search starts a rebuild itself when the store cannot be used or its hash no longer fits the
 * list, then reads its hits back from the stored metadata, so the installed flag is as old as the
 * last rebuild. A saved registry list starts the same rebuild on a background thread, and the two
 * tools at the end expose searching and rebuilding.
 */
#include "internal/regindex/regindex.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/semindex.hpp"
#include "internal/semindex/tools.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::regindex {

using nlohmann::json;

namespace {

constexpr int kDefaultK = 8;

// `served` is the plural matched against Registry::kinds and handed to browse, `item` the singular
// written to the metadata and the item id. With `tags` false the tags of a record are dropped, so
// an MCP server tagged "ignored" is indexed without that word.
struct KindRow {
  const char* served;
  const char* item;
  bool tags;
};
// In browse order.
constexpr KindRow kKinds[] = {
    {"skills", "skill", true},
    {"agents", "agent", true},
    {"mcp", "mcp", false},
    {"squads", "squad", false},
    {"a2a", "a2a", false},
    {"commands", "command", false},
    {"permissions", "permission", false},
};

// Calling an empty std::function throws, so an absent provider is turned into an empty value here.
std::string call(const std::function<std::string()>& f) { return f ? f() : std::string(); }
std::set<std::string> call(const std::function<std::set<std::string>()>& f) {
  return f ? f() : std::set<std::string>();
}

// Asks the providers anew for each registry and kind, so a rebuild sees what is installed at that
// moment. A kind without a provider gets an empty directory and an empty set.
BrowseArg browse_arg(const Config& cfg, std::string_view served) {
  BrowseArg a;
  if (served == "skills") a.dir = call(cfg.skills_dir);
  if (served == "agents") a.dir = call(cfg.agents_dir);
  if (served == "mcp") a.installed = call(cfg.installed_mcp);
  if (served == "squads") a.installed = call(cfg.installed_squads);
  if (served == "a2a") a.installed = call(cfg.installed_a2a);
  if (served == "commands") a.installed = call(cfg.installed_commands);
  if (served == "permissions") a.installed = call(cfg.installed_permission_patterns);
  return a;
}

// `identity` travels beside the item so that reindex can spot repeats before anything reaches the
// store.
struct Entry {
  semindex::Item item;
  std::string identity;  // registry id, kind and directory
};

// Walks kKinds rather than reg.kinds, so items come out in the same order however the registry
// lists its kinds, and a kind is browsed at most once per registry.
std::vector<Entry> browse_registry(const Context& ctx, const Source& src, const Config& cfg, const Registry& reg) {
  std::vector<Entry> out;
  if (!src.browse) return out;
  for (const auto& row : kKinds) {
    if (!reg.serves(row.served)) continue;
    auto records = src.browse(ctx, reg, row.served, browse_arg(cfg, row.served));
    if (!records.ok()) continue;  // a failing kind yields nothing; the others go on
    for (const auto& r : *records) {
      if (r.dir_path.empty() || r.dir_path == "__truncated__") continue;
      std::vector<std::string> tags = row.tags ? r.tags : std::vector<std::string>();
      std::string text = r.name;
      // Name "pdf", description " Reads PDF " and tag "docs" give "pdf. Reads PDF (tags: docs)".
      // Trimming first keeps a blank description from leaving a dangling ". " in the text.
      if (std::string_view d = str::trim_space(r.description); !d.empty()) text += ". " + std::string(d);
      if (!tags.empty()) text += " (tags: " + str::join(tags, ", ") + ")";
      // ordered_json keeps the insertion order, so equal records give equal metadata text. Search
      // reads these keys back by name; a key renamed here must be renamed there too.
      nlohmann::ordered_json meta{{"registry_id", reg.id}};
      if (!reg.name.empty()) meta["registry_name"] = reg.name;
      meta["kind"] = row.item;
      meta["name"] = r.name;
      meta["dir_path"] = r.dir_path;
      if (!r.description.empty()) meta["description"] = r.description;
      if (!tags.empty()) meta["tags"] = tags;
      meta["installed"] = r.installed;
      // The \x1f separator keeps the three parts apart, and reindex cuts the directory back out
      // after the last one for its log line.
      out.push_back(Entry{
          semindex::Item{semindex::item_id({reg.id, row.item, r.dir_path}), std::move(text), ruvak::json::dump(meta)},
          reg.id + "\x1f" + row.item + "\x1f" + r.dir_path});
    }
  }
  return out;
}

}  // namespace

bool Registry::serves(std::string_view kind) const {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The order of the kinds counts: "skills+agents" and "agents+skills" lead to different corpus
// hashes, hence to a rebuild.
std::string Registry::canonical_kind() const { return str::join(kinds, "+"); }

// Sorting makes the order of the registries irrelevant. Name, provider and token are left out, so
// renaming a registry or changing its token does not force a new browse.
std::string corpus_hash(const std::vector<Registry>& regs) {
  std::vector<std::string> lines;
  for (const auto& r : regs) lines.push_back(r.id + "|" + r.url + "|" + r.canonical_kind());
  std::sort(lines.begin(), lines.end());
  return fmt::format("{:x}", semindex::fnv1a64(str::join(lines, "\n")));
}

// The background rebuild works through a raw `this`, so it has to finish before the members are
// destroyed. Destruction can therefore take as long as a full browse.
Index::~Index() {
  if (background_.joinable()) background_.join();
}

// A missing embedder is a success that holds a null pointer, so a caller must test the pointer as
// well as the result.
Result<std::shared_ptr<Index>> Index::open(embed::EmbedderPtr emb, Source source, Config cfg, const paths::Env& env) {
  if (!emb) return std::shared_ptr<Index>();
  auto store = semindex::Store::open(path::join({paths::index_dir(env), "registries"}), std::move(emb));
  if (!store.ok()) return store.error();
  std::shared_ptr<Index> ix(new Index());
  ix->store_ = std::move(*store);
  ix->source_ = std::move(source);
  ix->cfg_ = std::move(cfg);
  ix->env_ = env;
  return ix;
}

// Evaluated on each load, so a path that changes while the index is open takes effect at the next
// search or rebuild.
std::string Index::config_path() const {
  std::string p = call(cfg_.config_path);
  if (!p.empty()) return p;
  return paths::find_config("remote_registries.json", env_);
}

Result<std::vector<Registry>> Index::load() const {
  if (!source_.load) return std::vector<Registry>();
  return source_.load(config_path());
}

Result<int> Index::reindex(const Context& ctx) {
  // Rebuilds can come from a search, the tool and the background thread; the lock keeps the reset,
  // upsert and save of one from mixing with another's.
  std::lock_guard<std::mutex> g(mu_);
  auto regs = load();
  if (!regs.ok()) return Error::wrap("regindex: load registries", regs.error());
  std::vector<semindex::Item> items;
  std::set<std::string> seen;
  for (const auto& reg : *regs) {
    for (auto& e : browse_registry(ctx, source_, cfg_, reg)) {
      if (!seen.insert(e.identity).second) {
        // Two registries configured with one id listing one directory: the
        // first item stands.
        log::printf("regindex: duplicate item skipped (registry {}, {})", str::quote(reg.id),
                    str::quote(e.identity.substr(e.identity.rfind('\x1f') + 1)));
        continue;
      }
      items.push_back(std::move(e.item));
    }
  }
  // The reset comes after the list was loaded and browsed, so a load failure has already returned.
  // Items that have vanished from a registry go with it, as nothing is compared with the old
  // content.
  store_->reset();
  if (!items.empty()) {
    if (auto s = store_->upsert(ctx, items); !s.ok()) return s.error();
  }
  // The hash is taken from the list that was browsed, not from a fresh load. If the list changes
  // during the browse, the next search sees a different hash and rebuilds.
  store_->set_corpus_hash(corpus_hash(*regs));
  const int n = static_cast<int>(items.size());
  if (auto s = store_->save(); !s.ok()) return s.error();
  return n;
}

// A list that cannot be read counts as unchanged, so an index that has items goes on answering.
bool Index::stale() {
  auto regs = load();
  if (!regs.ok()) return false;
  return corpus_hash(*regs) != store_->manifest().corpus_hash;
}

Result<std::vector<Hit>> Index::search(const Context& ctx, const std::string& query, int k) {
  // The store is loaded before its length and hash are looked at. A store without items counts as
  // unbuilt, so while the registries yield nothing, each search browses again.
  if (!store_->load().ok() || store_->len() == 0 || stale()) {
    auto r = reindex(ctx);
    if (!r.ok()) return r.error();
  }
  auto hits = store_->query(ctx, query, k <= 0 ? kDefaultK : k);
  if (!hits.ok()) return hits.error();
  std::vector<Hit> out;
  for (const auto& h : *hits) {
    Hit hit;
    auto m = ruvak::json::parse(h.meta);
    if (m.ok() && m->is_object()) {
      // The fields are read into a scratch Hit and taken over together. If one has the wrong type,
      // the result is a blank hit with its score instead of a half-filled one, and the number of
      // hits stays the same.
      Hit d;
      if (ruvak::json::read_field(*m, "registry_id", d.registry_id).ok() &&
          ruvak::json::read_field(*m, "registry_name", d.registry_name).ok() &&
          ruvak::json::read_field(*m, "kind", d.kind).ok() && ruvak::json::read_field(*m, "name", d.name).ok() &&
          ruvak::json::read_field(*m, "dir_path", d.dir_path).ok() &&
          ruvak::json::read_field(*m, "description", d.description).ok() &&
          ruvak::json::read_field(*m, "tags", d.tags).ok() &&
          ruvak::json::read_field(*m, "installed", d.installed).ok()) {
        hit = std::move(d);
      }
    }
    hit.score = h.score;
    out.push_back(std::move(hit));
  }
  return out;
}

int64_t Index::len() { return store_->len(); }

std::vector<std::string> Index::take_reports() { return store_->take_reports(); }

// A save that arrives while a rebuild runs starts no second one; if that rebuild used the older
// list, the hash check in search catches up.
void Index::on_registries_saved() {
  std::lock_guard<std::mutex> g(run_mu_);
  if (running_) return;
  running_ = true;
  // The finished thread is still joinable and is collected before its replacement starts. Joining
  // under run_mu_ cannot deadlock: running_ was seen false under the lock, so the thread is done
  // with it.
  if (background_.joinable()) background_.join();
  background_ = std::jthread([this] {
    (void)reindex(Context::background());
    // Cleared last and under the lock, so that a new rebuild can start only once this one has
    // ended.
    std::lock_guard<std::mutex> done(run_mu_);
    running_ = false;
  });
}

// The callbacks hold the shared pointer, so the index lives at least as long as its tools.
std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index) {
  if (!index) return {};
  namespace arg = runtime::arg;
  return semindex::search_and_reindex_tools(
      {.name = "search_registries",
       .description =
           "Find skills, agents, MCP servers, squads, A2A agents, and slash commands across ALL configured remote "
           "registries by meaning, not name. Returns the best-matching items (registry_id, kind, name, dir_path, "
           "description) for a natural-language need — use it BEFORE browse_registry when you don't know which "
           "registry holds a capability, then get_remote_item the returned dir_path to inspect before installing. "
           "Arguments: `query` (string, required); `k` (int, optional, default 8).",
       .row = {arg::string("registry_id", ""), arg::string("registry_name", "").opt(), arg::string("kind", ""),
               arg::string("name", ""), arg::string("dir_path", ""), arg::string("description", "").opt(),
               arg::string_list("tags", "").opt(), arg::boolean("installed", ""), arg::number("score", "")},
       .reports = [index] { return index->take_reports(); }},
      semindex::hit_rows(index,
                         [](const Hit& h) {
                           json r{{"registry_id", h.registry_id}};
                           // The keys left out when empty are the ones declared with opt() in the
                           // row above; the two must agree.
                           if (!h.registry_name.empty()) r["registry_name"] = h.registry_name;
                           r["kind"] = h.kind;
                           r["name"] = h.name;
                           r["dir_path"] = h.dir_path;
                           if (!h.description.empty()) r["description"] = h.description;
                           if (!h.tags.empty()) r["tags"] = h.tags;
                           r["installed"] = h.installed;
                           r["score"] = semindex::json_score(h.score);
                           return r;
                         }),
      {.name = "reindex_registries",
       .description = "Rebuild the semantic index of remote registry items by re-browsing every configured registry. "
                      "Call this when search_registries seems stale after a registry's remote content changed (new "
                      "registries are picked up automatically). No arguments.",
       .args = {},
       .result = runtime::Fields{arg::integer("indexed", "")}},
      [index](runtime::ToolContext&, const json&) -> Result<json> {
        // Runs under the background context, not one taken from the tool call.
        auto n = index->reindex(Context::background());
        if (!n.ok()) return n.error();
        return json{{"indexed", *n}};
      });
}

}  // namespace ruvak::regindex
