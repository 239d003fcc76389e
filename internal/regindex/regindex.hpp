// The registry index: the installable items of every configured remote
// registry (skills, agents, MCP servers, squads, A2A agents, slash commands,
// permission rule sets), one short text each (name, description, tags), in
// the semantic store <home>/index/registries. It rebuilds in full when it is
// empty or the registry list changed (the corpus hash of the list), and on
// request.
//
// The registry list and the browsing of a registry come from the registries
// package through a Source; the index keeps the rules of what is browsed,
// indexed and when.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/embed/embed.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::runtime {
class Tool;
}
namespace ruvak::semindex {
class Store;
}

namespace ruvak::regindex {

// One entry of the registry list, as the index uses it.
struct Registry {
  std::string id;
  std::string name;
  std::string url;
  std::string provider;
  std::string token;
  // The kinds it serves, in order, each once ("skills", "agents", "mcp",
  // "squads", "a2a", "commands", "permissions").
  std::vector<std::string> kinds;

  bool serves(std::string_view kind) const;
  // The kinds joined by "+".
  std::string canonical_kind() const;
};

// One browsed item.
struct ItemRecord {
  std::string name;
  std::string dir_path;  // "" or "__truncated__": not an item
  std::string description;
  std::vector<std::string> tags;  // skills and agents only
  bool installed = false;
};

// What the browse of one kind is given besides the registry: the local
// directory (skills, agents) or the installed names (the other kinds).
struct BrowseArg {
  std::string dir;
  std::set<std::string> installed;
};

// Supplied by the registries package.
struct Source {
  // The registry list at a path; a missing file is an empty list.
  std::function<Result<std::vector<Registry>>(const std::string& path)> load;
  // The items of one served kind of a registry, in listing order.
  std::function<Result<std::vector<ItemRecord>>(const Context& ctx, const Registry& reg, std::string_view kind,
                                                const BrowseArg& arg)>
      browse;
};

// Providers of the values the browse needs; each may be absent (empty text,
// empty set).
struct Config {
  std::function<std::string()> config_path;  // absent or "": remote_registries.json by the config search
  std::function<std::string()> skills_dir;
  std::function<std::string()> agents_dir;
  std::function<std::set<std::string>()> installed_mcp;
  std::function<std::set<std::string>()> installed_squads;
  std::function<std::set<std::string>()> installed_a2a;
  std::function<std::set<std::string>()> installed_commands;
  std::function<std::set<std::string>()> installed_permission_patterns;
};

// The registry list's fingerprint: FNV-1a 64 (lower-case hex) of the sorted
// lines "id|url|canonical kind" joined by "\n".
std::string corpus_hash(const std::vector<Registry>& regs);

struct Hit {
  std::string registry_id;
  std::string registry_name;
  std::string kind;  // "skill", "agent", "mcp", "squad", "a2a", "command", "permission"
  std::string name;
  std::string dir_path;
  std::string description;
  std::vector<std::string> tags;
  bool installed = false;
  float score = 0;
};

class Index {
 public:
  // Without an embedder: null and no error. Opening neither browses nor
  // rebuilds.
  static Result<std::shared_ptr<Index>> open(embed::EmbedderPtr emb, Source source, Config cfg,
                                             const paths::Env& env = {});
  ~Index();

  // The full rebuild; the number of items indexed. Items that repeat the
  // registry id, kind and directory of an earlier item are logged and
  // skipped. Error: "regindex: load registries: ..." (store untouched).
  Result<int> reindex(const Context& ctx);
  // The k best items (k <= 0: 8); rebuilds first when the store is empty,
  // its files could not be read, or the registry list changed.
  Result<std::vector<Hit>> search(const Context& ctx, const std::string& query, int k);
  int64_t len();
  // What went wrong with the store's files since the last call (each also
  // logged), for a tool's answer.
  std::vector<std::string> take_reports();
  // For the registries package after it saved the list: one rebuild in the
  // background, none while one runs.
  void on_registries_saved();

 private:
  Index() = default;
  std::string config_path() const;
  Result<std::vector<Registry>> load() const;
  bool stale();

  Source source_;
  Config cfg_;
  paths::Env env_;
  std::unique_ptr<semindex::Store> store_;
  std::mutex mu_;
  std::mutex run_mu_;
  bool running_ = false;
  std::jthread background_;
};

// search_registries and reindex_registries; none for a null index.
std::vector<std::shared_ptr<runtime::Tool>> tools(std::shared_ptr<Index> index);

}  // namespace ruvak::regindex
