/*
 * Walks the search directories in the order given and turns the subdirectories it can use into
 * agent or skill records, and rewrites a single agent's JSON file. Both listings share one
 * directory filter and each keeps a set of directory names already used. A name enters that set
 * only after its file was read (and, for agents, decoded), so a broken entry high in the order
 * does not hide a good one below it. The writer encodes the given entry, carries over keys from
 * the old file that the encoder does not produce, and then replaces the file.
 */
#include "internal/registrymeta/registrymeta.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/file_writers.hpp"

namespace ruvak::registrymeta {

namespace {

// The directory entries of one search directory that are real directories
// (not links), by name. Nothing when the search directory does not exist.
Result<std::vector<std::string>> sub_dirs(const std::string& dir) {
  struct stat st {};
  // A search directory may itself be a link, since stat follows it; only the entries inside are
  // held to lstat. A plain file given as dir passes this check and fails in list_dir instead,
  // while ENOTDIR means that a parent in the path is not a directory.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return Error::from_errno("open " + dir, errno);
  }
  RUVAK_ASSIGN(auto names, fs::list_dir(dir));
  std::vector<std::string> out;
  for (auto& n : names) {
    struct stat es {};
    if (::lstat(path::join({dir, n}).c_str(), &es) == 0 && S_ISDIR(es.st_mode)) out.push_back(std::move(n));
  }
  return out;
}

// The keys of an agent entry, as the record writes them.
const std::set<std::string>& entry_keys() {
  // Built once, by encoding an entry whose optional fields are filled in, because the encoder
  // leaves some of them out when unset. A new field of that kind must be set here too, or
  // write_agent_entry takes its key for an unknown one and copies the old value over the new.
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    configedit::AgentEntry full;
    full.a2a_agents = {"x"};
    full.max_instances = full.max_tool_calls = 1;
    full.resumable_sessions = true;
    full.subagents = {"x"};
    const nlohmann::ordered_json encoded = configedit::encode_agent_entry(full);
    for (const auto& [key, v] : encoded.items()) k.insert(str::to_lower(key));
    return k;
  }();
  return keys;
}

}  // namespace

std::string AgentInfo::name() const {
  if (!entry.name.empty()) return entry.name;
  return path::base(dir);
}

std::string AgentInfo::instruction_path() const { return path::join({dir, "instruction.md"}); }

Result<std::vector<AgentInfo>> list_agents(const std::vector<std::string>& search_dirs, const paths::Env& env) {
  std::set<std::string> taken;
  std::vector<AgentInfo> out;
  for (const auto& dir : search_dirs) {
    RUVAK_ASSIGN(auto names, sub_dirs(dir));
    for (const auto& n : names) {
      if (taken.count(n)) continue;
      std::string agent_dir = path::join({dir, n});
      auto text = fs::read_config_file(path::join({agent_dir, "agent.json"}));
      if (!text.ok()) continue;
      auto doc = ruvak::json::parse(*text);
      if (!doc.ok()) continue;
      auto entry = configedit::decode_agent_entry(*doc);
      if (!entry.ok()) continue;
      if (entry->name.empty()) entry->name = n;
      taken.insert(n);
      out.push_back(AgentInfo{std::move(*entry), paths::layer(dir, env), agent_dir});
    }
  }
  // The directory name decides what hides what, so two directories may carry the same entry name;
  // the stable sort keeps such a pair in search order.
  std::stable_sort(out.begin(), out.end(), [](const AgentInfo& a, const AgentInfo& b) {
    if (a.is_builtin() != b.is_builtin()) return a.is_builtin();
    return a.name() < b.name();
  });
  return out;
}

Result<std::vector<SkillInfo>> list_skills(const std::vector<std::string>& search_dirs, const paths::Env& env) {
  std::set<std::string> taken;
  std::vector<SkillInfo> out;
  for (const auto& dir : search_dirs) {
    RUVAK_ASSIGN(auto names, sub_dirs(dir));
    for (const auto& n : names) {
      if (taken.count(n)) continue;
      std::string skill_dir = path::join({dir, n});
      std::string md = path::join({skill_dir, "SKILL.md"});
      auto text = fs::read_config_file(md);
      if (!text.ok()) continue;
      taken.insert(n);
      SkillInfo s;
      struct stat st {};
      if (::stat(md.c_str(), &st) == 0) {
        s.mtime = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      }
      Frontmatter fm;
      // On a parse failure fm stays empty, so the name falls back to n and the other header fields
      // stay blank.
      if (auto p = parse_frontmatter(*text); p.ok()) fm = std::move(*p);
      s.name = fm.name.empty() ? n : fm.name;
      s.description = fm.description;
      s.author = fm.author;
      s.tags = fm.tags;
      s.size = static_cast<int64_t>(text->size());
      s.source = paths::layer(dir, env);
      s.path = md;
      s.dir = skill_dir;
      out.push_back(std::move(s));
    }
  }
  return out;
}

Result<Frontmatter> parse_frontmatter(std::string_view contents) {
  return registries::parse_frontmatter(contents, /*with_dependencies=*/false);
}

Status write_agent_entry(const std::string& dir, const configedit::AgentEntry& entry) {
  RUVAK_TRY(paths::make_dirs(dir));
  std::string file = path::join({dir, "agent.json"});
  nlohmann::ordered_json doc = configedit::encode_agent_entry(entry);
  // Keys the record does not know survive the rewrite (another version of
  // the program, or a hand edit, may rely on them).
  if (auto old = fs::read_config_file(file); old.ok()) {
    if (auto parsed = ruvak::json::parse(*old); parsed.ok() && parsed->is_object()) {
      for (const auto& [key, value] : parsed->items()) {
        // Compared in lower case, so an old "Description" counts as known and is dropped instead
        // of standing beside the new "description". Other keys are appended in their old order.
        if (!entry_keys().count(str::to_lower(key))) doc[key] = value;
      }
    }
  }
  // An item installed in the project: written only where its path resolves
  // inside the project.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(file));
  fs::WriteOptions o;
  o.mode = 0644;
  o.keep_existing_mode = true;
  // Writes to the resolved path, not to file, so a linked agent.json stays a link.
  return fs::write_file_atomic(to.path, ruvak::json::dump(doc, 2) + "\n", to.confine(o));
}

}  // namespace ruvak::registrymeta
