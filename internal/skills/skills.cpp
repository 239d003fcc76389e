/*
 * Builds the toolset through which a model reaches its skills, and reads what a skill requires.
 * make_toolset stacks file views: each search directory behind GuardedDirFS, all joined by
 * MergedFS, with FilteredFS on top when an allow list is given. A skill source over that view,
 * wrapped in TolerantSource, feeds the runtime's toolset, which is then wrapped for the dependency
 * gate and, outermost, for the calling agent's read permissions. The gate is shared state, copied
 * when a toolset is made, so set_dep_gate has to come first. requires_for bypasses the views and
 * searches the directories itself.
 */
#include "internal/skills/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/named_items.hpp"
#include "platform/runtime/contexts.hpp"

namespace ruvak::skills {

using nlohmann::json;

// The wording is tied to the code: load_skill is the tool name GatedToolset looks for, and `name`
// is the argument skill_name_from_args reads. Change either in both places.
const std::string_view kInstruction =
    "Skills are folders of instructions and resources that help with specialised tasks. Each skill has a "
    "required SKILL.md (metadata and detailed instructions) and may have references/ (documentation), assets/ "
    "(templates and data) and scripts/ (programs you can run through the shell). Reach them only through the "
    "skill tools:\n"
    "1. First call list_skills to discover which skills exist.\n"
    "2. For every skill whose description is relevant to the task, call load_skill with the argument literally "
    "called `name` (not `skill_name`). Load all relevant skills; do not stop at the first match.\n"
    "3. Follow the loaded instructions exactly and complete all of their steps, in order, before you reply.\n"
    "4. Read files inside a skill's directory only with load_skill_resource, never with other tools.";

namespace {

std::shared_mutex gate_mu;
// Allocated once and never freed, so the gate still exists while static objects are being
// destroyed. The reference carries no lock: hold gate_mu for as long as it is used.
DepGate& gate_slot() {
  static DepGate* g = new DepGate();
  return *g;
}

// The first element of a view path.
std::string_view first_element(std::string_view p) {
  size_t slash = p.find('/');
  return slash == std::string_view::npos ? p : p.substr(0, slash);
}

Error not_exist(std::string_view p) {
  return Error(fmt::format("open {}: file does not exist", p), ErrorKind::NotFound);
}

// The root of a merged or filtered view is no single real directory, so its stat result is made
// up: a directory that can be read but not written.
fs::FileInfo root_info() {
  fs::FileInfo fi;
  fi.name = ".";
  fi.size = 0;
  fi.mode = S_IFDIR | 0555;
  return fi;
}

// Shows several directories as one. A path belongs to the first base, in list order, where its
// first element exists, and is looked up only there: if two bases hold "git", "git/SKILL.md" comes
// from the earlier one, and the files of the two are never mixed.
class MergedFS final : public fs::ReadOnlyFS {
 public:
  explicit MergedFS(std::vector<fs::FSPtr> bases) : bases_(std::move(bases)) {}

  Result<std::string> read_file(std::string_view name) const override {
    if (name == ".") return Error("read .: invalid argument", ErrorKind::Invalid);
    RUVAK_ASSIGN(auto b, route(name));
    return b->read_file(name);
  }

  Result<std::vector<fs::DirEntryPtr>> read_dir(std::string_view name) const override {
    if (name != ".") {
      RUVAK_ASSIGN(auto b, route(name));
      return b->read_dir(name);
    }
    std::vector<fs::DirEntryPtr> out;
    std::set<std::string> seen;
    for (const auto& b : bases_) {
      auto entries = b->read_dir(".");
      if (!entries.ok()) continue;  // an unreadable directory adds nothing
      for (auto& e : *entries) {
        if (!e->is_dir() || !seen.insert(e->name()).second) continue;
        out.push_back(e);
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
    return out;
  }

  Result<fs::FileInfo> stat(std::string_view name) const override {
    if (name == ".") return root_info();
    RUVAK_ASSIGN(auto b, route(name));
    return b->stat(name);
  }

 private:
  Result<fs::FSPtr> route(std::string_view name) const {
    std::string_view first = first_element(name);
    for (const auto& b : bases_) {
      if (b->stat(first).ok()) return b;
    }
    return not_exist(name);
  }

  std::vector<fs::FSPtr> bases_;
};

// One skill directory whose files are read only when the permissions do
// not deny them: a file that is, or leads through a link to, a denied file
// is read as an error naming what was left out.
class GuardedDirFS final : public fs::ReadOnlyFS {
 public:
  GuardedDirFS(fs::FSPtr base, std::string root) : root_(std::move(root)), base_(std::move(base)) {}

  Result<std::string> read_file(std::string_view name) const override {
    if (fs::valid_view_path(name) && name != ".") {
      // The check needs the location on disk, so the view name is put back under root_: with root
      // "/s", "git/SKILL.md" is tested as "/s/git/SKILL.md".
      auto abs = path::abs(path::join({root_, std::string(name)}));
      if (abs.ok()) {
        if (auto held = ctxreads::withheld(ctxreads::Place::SkillFile, *abs))
          return Error(*held, ErrorKind::Permission);
      }
    }
    return base_->read_file(name);
  }
  Result<std::vector<fs::DirEntryPtr>> read_dir(std::string_view name) const override { return base_->read_dir(name); }
  Result<fs::FileInfo> stat(std::string_view name) const override { return base_->stat(name); }

 private:
  std::string root_;
  fs::FSPtr base_;
};

// Narrows a view to the skills in allowed_. The first path element decides, so a listed skill can
// be reached down to its last file, while an empty set hides every skill.
class FilteredFS final : public fs::ReadOnlyFS {
 public:
  FilteredFS(fs::FSPtr base, std::set<std::string> allowed) : base_(std::move(base)), allowed_(std::move(allowed)) {}

  Result<std::string> read_file(std::string_view name) const override {
    if (name == ".") return Error("read .: invalid argument", ErrorKind::Invalid);
    RUVAK_TRY(check(name));
    return base_->read_file(name);
  }

  Result<std::vector<fs::DirEntryPtr>> read_dir(std::string_view name) const override {
    if (name != ".") {
      RUVAK_TRY(check(name));
      return base_->read_dir(name);
    }
    RUVAK_ASSIGN(auto entries, base_->read_dir("."));
    std::vector<fs::DirEntryPtr> out;
    for (auto& e : entries) {
      if (e->is_dir() && allowed_.count(e->name())) out.push_back(e);
    }
    return out;
  }

  Result<fs::FileInfo> stat(std::string_view name) const override {
    if (name == ".") return root_info();
    RUVAK_TRY(check(name));
    return base_->stat(name);
  }

 private:
  Status check(std::string_view name) const {
    if (!allowed_.count(std::string(first_element(name)))) return not_exist(name);
    return ok_status();
  }

  fs::FSPtr base_;
  std::set<std::string> allowed_;
};

// Keeps one broken skill from emptying the list: when the inner listing fails, skills are loaded
// one at a time and the invalid ones left out. fsys_ has to be the view inner_ reads, since its
// directory names are handed to inner_.
class TolerantSource final : public runtime::SkillSource {
 public:
  TolerantSource(runtime::SkillSourcePtr inner, fs::FSPtr fsys, std::string prefix)
      : inner_(std::move(inner)), fsys_(std::move(fsys)), prefix_(std::move(prefix)) {}

  Result<std::vector<runtime::SkillFrontmatter>> list_frontmatters(const Context& ctx) override {
    auto all = inner_->list_frontmatters(ctx);
    if (all.ok()) return all;
    auto entries = fsys_->read_dir(".");
    if (!entries.ok()) return inner_->list_frontmatters(ctx);
    std::vector<runtime::SkillFrontmatter> out;
    for (const auto& e : *entries) {
      if (!e->is_dir()) continue;
      auto fm = inner_->load_frontmatter(ctx, e->name());
      if (fm.ok()) {
        out.push_back(std::move(*fm));
      } else if (!fm.error().is(ErrorKind::NotFound)) {
        log::printf("{}: skipping invalid skill {}: {}", prefix_, str::quote(e->name()), fm.error().message());
      }
    }
    return out;
  }
  Result<runtime::SkillFrontmatter> load_frontmatter(const Context& ctx, const std::string& name) override {
    return inner_->load_frontmatter(ctx, name);
  }
  Result<std::string> load_instructions(const Context& ctx, const std::string& name) override {
    return inner_->load_instructions(ctx, name);
  }
  Result<std::string> load_resource(const Context& ctx, const std::string& name, const std::string& path) override {
    return inner_->load_resource(ctx, name, path);
  }

 private:
  runtime::SkillSourcePtr inner_;
  fs::FSPtr fsys_;
  std::string prefix_;
};

// The skill name of a load_skill call: "name" trimmed when it is a text.
std::string skill_name_from_args(const json& args) {
  // An empty result makes GatedLoadTool skip the gate. It stands for a missing name, one that is
  // not a string and one of blanks alone.
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) return std::string(str::trim_space(it->get<std::string>()));
  }
  return "";
}

// Loads first and asks the gate afterwards, so a missing dependency adds a note and does not stop
// the skill from loading. The gate's answer goes under "dependency_status"; an empty answer leaves
// the result as it was.
class GatedLoadTool final : public runtime::ForwardingTool {
 public:
  // inner is copied, not moved, because the same call also reads inner->name() and arguments are
  // evaluated in no fixed order.
  GatedLoadTool(runtime::ToolPtr inner, genai::FunctionDeclaration decl, DepGate gate)
      : ForwardingTool(inner, inner->name(), std::move(decl)), gate_(std::move(gate)) {}

  Result<json> run(runtime::ToolContext& tc, const json& args) override {
    auto r = inner()->run(tc, args);
    if (!r.ok() || !gate_) return r;
    const std::string name = skill_name_from_args(args);
    if (name.empty()) return r;
    std::string status = gate_(tc, name);
    if (status.empty()) return r;
    json out = r->is_object() ? std::move(*r) : json::object();
    out["dependency_status"] = std::move(status);
    return out;
  }

 private:
  DepGate gate_;
};

class GatedToolset final : public runtime::Toolset {
 public:
  GatedToolset(runtime::ToolsetPtr inner, DepGate gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::string name() const override { return inner_->name(); }
  Result<std::vector<runtime::ToolPtr>> tools(runtime::CallbackContext& ctx) override {
    RUVAK_ASSIGN(auto list, inner_->tools(ctx));
    for (auto& t : list) {
      if (!t || t->name() != "load_skill") continue;
      auto decl = t->declaration();
      if (!decl) continue;  // the plain tool, unchecked
      t = std::make_shared<GatedLoadTool>(t, std::move(*decl), gate_);
    }
    return list;
  }
  Status process_request(runtime::ToolContext& tc, genai::LLMRequest& req) override {
    return inner_->process_request(tc, req);
  }
  Status close() override { return inner_->close(); }

 private:
  runtime::ToolsetPtr inner_;
  DepGate gate_;
};

// A skill tool whose reads are made for the agent that calls it: the
// agent's own permission file leaves out of them what it denies or asks
// about (ctxreads::ForAgent).
class ReadForAgentTool final : public runtime::ForwardingTool {
 public:
  ReadForAgentTool(runtime::ToolPtr inner, genai::FunctionDeclaration decl)
      : ForwardingTool(inner, inner->name(), std::move(decl)) {}

  Result<json> run(runtime::ToolContext& tc, const json& args) override {
    // Has to be a named object: it lives until run returns and so spans the whole inner call,
    // where a temporary would be gone at the end of this line.
    ctxreads::ForAgent reading(tc.agent_name());
    return inner()->run(tc, args);
  }
};

// Names the agent at each step that may read skill files: listing tools, preparing a request and,
// through ReadForAgentTool, running a tool. Tools need a wrapper of their own because the object
// made in tools() is gone by the time they run.
class ReadForAgentToolset final : public runtime::Toolset {
 public:
  explicit ReadForAgentToolset(runtime::ToolsetPtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  Result<std::vector<runtime::ToolPtr>> tools(runtime::CallbackContext& ctx) override {
    ctxreads::ForAgent reading(ctx.agent_name());
    RUVAK_ASSIGN(auto list, inner_->tools(ctx));
    for (auto& t : list) {
      auto decl = t ? t->declaration() : std::nullopt;
      if (decl) t = std::make_shared<ReadForAgentTool>(t, std::move(*decl));
    }
    return list;
  }
  Status process_request(runtime::ToolContext& tc, genai::LLMRequest& req) override {
    ctxreads::ForAgent reading(tc.agent_name());
    return inner_->process_request(tc, req);
  }
  Status close() override { return inner_->close(); }

 private:
  runtime::ToolsetPtr inner_;
};

}  // namespace

// Reaches only toolsets made afterwards, since make_toolset copies the gate. An empty gate turns
// the check off for them.
void set_dep_gate(DepGate gate) {
  std::unique_lock lock(gate_mu);
  gate_slot() = std::move(gate);
}

// The order of dirs is the order of precedence in MergedFS. Existence is tested once, here, so a
// directory that appears later is not part of this view.
fs::FSPtr make_merged_fs(const std::vector<std::string>& dirs) {
  std::vector<fs::FSPtr> bases;
  for (const auto& d : dirs) {
    if (fs::is_dir(d)) bases.push_back(make_guarded_fs(fs::dir_view(d), d));
  }
  return std::make_shared<MergedFS>(std::move(bases));
}

fs::FSPtr make_guarded_fs(fs::FSPtr base, std::string root) {
  return std::make_shared<GuardedDirFS>(std::move(base), std::move(root));
}

fs::FSPtr make_filtered_fs(fs::FSPtr base, std::set<std::string> allowed) {
  return std::make_shared<FilteredFS>(std::move(base), std::move(allowed));
}

runtime::SkillSourcePtr make_tolerant_source(runtime::SkillSourcePtr inner, fs::FSPtr fsys, std::string log_prefix) {
  return std::make_shared<TolerantSource>(std::move(inner), std::move(fsys), std::move(log_prefix));
}

// Names are trimmed, blanks dropped and repeats merged: {" git ", "", "git"} becomes {"git"}.
std::set<std::string> allowed_set(const std::vector<std::string>& allow) {
  std::set<std::string> out;
  for (const auto& a : allow) {
    auto t = str::trim_space(a);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

Result<runtime::ToolsetPtr> make_toolset(const Context& ctx, const std::vector<std::string>& allow,
                                         const paths::Env& env) {
  (void)ctx;
  // Comes before the view is built because make_merged_fs drops directories that do not exist at
  // that moment.
  RUVAK_TRY(fs::mkdir_all(paths::skills_registry_write_dir(env), 0755));
  fs::FSPtr view = make_merged_fs(paths::skills_all_search_dirs(env));
  // An empty list means no restriction. A list of blanks alone is not empty, so it does filter,
  // and lets nothing through.
  if (!allow.empty()) view = make_filtered_fs(view, allowed_set(allow));
  auto source = make_tolerant_source(runtime::make_fs_skill_source(view), view, "skills");
  RUVAK_ASSIGN(auto ts, runtime::make_skill_toolset(source, {.name = std::string(runtime::kDefaultSkillToolsetName),
                                                             .instruction = std::string(kInstruction)}));
  // Copied under the lock and called without it, so a slow gate does not hold up set_dep_gate.
  DepGate gate;
  {
    std::shared_lock lock(gate_mu);
    gate = gate_slot();
  }
  // The gate goes inside and read_for_agent outside, so the agent's permissions are in force for
  // the load and for the gate's own call.
  if (gate) ts = std::make_shared<GatedToolset>(std::move(ts), std::move(gate));
  return read_for_agent(std::move(ts));
}

runtime::ToolsetPtr read_for_agent(runtime::ToolsetPtr inner) {
  if (!inner) return inner;
  return std::make_shared<ReadForAgentToolset>(std::move(inner));
}

// The first match in search order decides, since every path through the loop body returns. An
// invalid name, no match or no readable requires.json means no requirements; a withheld or
// malformed file is an error, so that it is not taken for a skill that needs nothing.
Result<std::vector<deps::Requirement>> requires_for(const std::string& name_in, const paths::Env& env) {
  const std::string name(str::trim_space(name_in));
  if (name.empty() || !paths::valid_entry_name(name)) return std::vector<deps::Requirement>{};
  for (const auto& md : paths::find_named(paths::NamedItem::Skill, paths::skills_all_search_dirs(env), name, env)) {
    const std::string file = path::join({path::dir(md), "requires.json"});
    // The commands it names reach the model (a missing one is reported by
    // name): a file a deny rule covers is not read.
    if (auto abs = path::abs(file); abs.ok()) {
      if (auto held = ctxreads::withheld(ctxreads::Place::SkillFile, *abs)) return Error(*held, ErrorKind::Permission);
    }
    auto text = fs::read_config_file(file);
    if (!text.ok()) return std::vector<deps::Requirement>{};
    auto doc = ruvak::json::parse(*text);
    if (!doc.ok()) return Error::wrap(file, doc.error());
    std::vector<deps::Requirement> out;
    if (!doc->is_object()) return Error(fmt::format("{}: not a JSON object", file), ErrorKind::Invalid);
    auto it = doc->find("requires");
    if (it == doc->end() || it->is_null()) return out;
    if (!it->is_array()) return Error(fmt::format("{}: \"requires\" is not a list", file), ErrorKind::Invalid);
    for (const auto& e : *it) {
      auto r = deps::decode_requirement(e);
      // One entry that cannot be decoded fails the whole file instead of silently shortening the
      // list; an entry with a blank command is just passed over.
      if (!r.ok()) return Error::wrap(file, r.error());
      if (str::trim_space(r->command).empty()) continue;
      out.push_back(std::move(*r));
    }
    return out;
  }
  return std::vector<deps::Requirement>{};
}

}  // namespace ruvak::skills
