/*
 * Browses a repository for skills and agents, and installs, lists and reads them in local
 * directories. An install downloads the definition, settles the name, refuses what could not be
 * loaded or names paths outside its own directory, hands an ItemPlan to the caller's `vet`, checks
 * the destinations, and only then makes directories and writes. Texts that were vetted are kept in
 * ItemPlan::texts and written from there, so what was judged is what lands on disk. During an
 * install, directories and files are announced to the context's journal before they are touched,
 * which lets a caller take the install back.
 */
#include "internal/registries/items.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "internal/claudeformat/claudeformat.hpp"
#include "internal/configedit/agent_entry.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/paths/paths.hpp"
#include "internal/registries/item_paths.hpp"
#include "internal/registries/journal.hpp"
#include "platform/runtime/skill.hpp"

namespace ruvak::registries {

namespace {

using nlohmann::json;
namespace rj = ::ruvak::json;

// stat follows links, so a link to a regular file counts; a directory, or a path that cannot be
// examined, does not.
bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// <dir>/<name>/<file> exists, for a name that can be installed.
bool installed_at(const std::string& dir, std::string_view name, std::string_view file) {
  // The name may come from a downloaded definition, so it is checked before it becomes a path
  // element.
  if (dir.empty() || !valid_item_name(name)) return false;
  return is_file(path::join({dir, std::string(name), std::string(file)}));
}

// Nothing at `p` (after every link): what a read would report as missing.
bool absent_file(const std::string& p) {
  struct stat st;
  // Other failures, such as a denied permission, give false: the callers then go on to the deny
  // rules and the read instead of calling the file missing.
  return ::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The line standing for a file of an installed skill whose text would reach
// a model, when a deny rule covers the file it leads to.
std::optional<std::string> installed_file_withheld(const std::string& file) {
  auto abs = path::abs(file);
  // When no absolute path can be had, the path is checked as given rather than not at all.
  return ctxreads::withheld(ctxreads::Place::SkillFile, abs.ok() ? *abs : file);
}

// A relative path whose every segment names an entry: no empty, "." or ".."
// segment, so joining it below a directory stays inside that directory.
bool plain_relative(std::string_view rel) {
  if (rel.empty()) return false;
  // An absolute path fails here as well: "/etc/x" splits into an empty first segment.
  for (const auto& seg : str::split(rel, "/"))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

// Fetches one file whole. A failed request, a status other than 200 and a body above kMaxFileBytes
// are errors, each naming the file; a body of exactly the limit passes.
Result<std::string> download(const Context& ctx, const RepoRef& ref, const std::string& token,
                             const InstallableFile& f) {
  auto a = ref.raw_file(ctx, f.rel_path, token);
  if (!a.ok()) return Error::wrap("download " + f.name, a.error());
  if (a->status != 200) return Error(fmt::format("download {}: HTTP {}", f.name, a->status));
  if (a->body.size() > kMaxFileBytes) return Error(fmt::format("file {} exceeds per-file size limit", f.name));
  return std::move(a->body);
}

// Writes one file of an installed item (its directory made first). An item
// installed into the project is written only where its path resolves inside
// the project: a cloned repository's link does not lead the write out.
Status write_item_file(const std::string& dest, std::string_view body) {
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(dest));
  // Works from the root and path the check returned, not from `dest`, so that the place checked is
  // the place used.
  RUVAK_TRY(fs::mkdir_all_beneath(to.root, path::dir(to.path), 0755));
  // Opened without being cut, and checked once open: an existing file of
  // the project with another name (a hard link) is not written through.
  RUVAK_ASSIGN(int fd, fs::open_beneath(to.root, to.path, O_WRONLY | O_CREAT, 0644));
  Status wrote = paths::check_opened_target(fd, dest);
  // The open did not cut the file, so it is cut here, after the check: a refused file keeps its
  // contents, and 10 bytes written over 30 do not leave the old last 20 behind.
  if (wrote.ok() && ::ftruncate(fd, 0) != 0) wrote = Error::from_errno("truncate " + dest, errno);
  if (wrote.ok()) wrote = fs::write_all(fd, body, dest);
  // The descriptor is closed whatever happened before. An earlier error is the one returned; a
  // failed close counts only when the write had succeeded.
  if (::close(fd) != 0 && wrote.ok()) return Error::from_errno("close " + dest, errno);
  return wrote;
}

// Every file of an item to be installed into `target`, checked before
// anything is made: each lies inside the item's directory and, for an item
// installed in the project, resolves inside the project (a link at any
// element of any file's path refuses the install before a directory is
// made). Returns the check of `target` itself, for making its directory.
Result<paths::CheckedTarget> check_item_files(std::string_view what, const std::vector<InstallableFile>& files,
                                              const std::string& target) {
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(target));
  for (const auto& f : files) {
    const std::string dest = path::join({target, f.name});
    // The spelling comes first, so that the checks below see only names that join inside `target`.
    // own_item_path then follows links within the item's directory, and check_write_target applies
    // the rule for where an install may write.
    if (!plain_relative(f.name) || !path::within(target, dest))
      return Error(fmt::format("file {} lies outside the item directory", str::quote(f.name)));
    RUVAK_TRY(own_item_path(what, "file", f.name, target));
    RUVAK_TRY(paths::check_write_target(dest));
  }
  return to;
}

// Downloads every file into <target>/<name>; the first failure ends it.
// Every file must land inside `target` (no link already there leads out)
// before any is written; each write is recorded in the install's journal.
// A file whose text is in `known` (what the install was vetted with) is
// written from there, not downloaded again.
Status write_files(const Context& ctx, const RepoRef& ref, const std::string& token,
                   const std::vector<InstallableFile>& files, const std::string& target,
                   const std::map<std::string, std::string>& known) {
  // The installer ran the same check before it made `target`; this run sees the directory as it
  // stands now, and before the first file is fetched.
  RUVAK_TRY(check_item_files("item " + str::quote(path::base(target)), files, target));
  for (const auto& f : files) {
    std::string body;
    if (auto k = known.find(f.name); k != known.end()) {
      body = k->second;
    } else {
      RUVAK_ASSIGN(body, download(ctx, ref, token, f));
    }
    const std::string dest = path::join({target, f.name});
    // Recorded before the write, so that a write failing halfway can still be taken back.
    RUVAK_TRY(journal_will_make_dir(ctx, path::dir(dest)));
    RUVAK_TRY(journal_will_write(ctx, dest));
    RUVAK_TRY(write_item_file(dest, body));
  }
  return ok_status();
}

// The keys of a remote agent.json that a browse reads; false when it does
// not decode.
bool read_agent_fields(const std::string& text, AgentInfo& a, std::string& name) {
  auto j = rj::parse(text);
  if (!j.ok() || !j->is_object()) return false;
  // Fields are read into a copy, so one field of the wrong type leaves both `a` and `name` as the
  // caller had them.
  AgentInfo t = a;
  std::string n;
  for (Status s : {rj::read_field(*j, "name", n), rj::read_field(*j, "description", t.description),
                   rj::read_field(*j, "builtin", t.builtin), rj::read_field(*j, "tags", t.tags),
                   rj::read_field(*j, "tools", t.tools), rj::read_field(*j, "model", t.model),
                   rj::read_field(*j, "skills", t.skills), rj::read_field(*j, "mcp_servers", t.mcp_servers)})
    if (!s.ok()) return false;
  a = std::move(t);
  name = std::move(n);
  return true;
}

// The keys of an agent definition that name another configuration file.
constexpr const char* kAgentFileKeys[] = {"mcp_config_path", "permissions_config_path"};

// Checks that every path the agent names stays in its own directory
// (`target`, where it is installed); the values of its file keys as paths
// relative to it.
Result<std::map<std::string, std::string>> own_file_keys(const std::string& name, const json& agent_json,
                                                         const std::string& target) {
  const std::string what = "agent " + str::quote(name);
  // Covers the whole definition, so a bad path under some other key is refused too, not only one
  // under the two file keys.
  RUVAK_TRY(check_item_paths(what, agent_json, target));
  std::map<std::string, std::string> out;
  for (const char* key : kAgentFileKeys) {
    const json* v = rj::find_field(agent_json, key);
    // An absent, null or blank key names no file and is left out of the result; a value of another
    // type is an error.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return rj::field_type_error(key, *v, "string");
    const std::string raw(str::trim_space(v->get<std::string>()));
    if (raw.empty()) continue;
    RUVAK_ASSIGN(std::string cleaned, own_item_path(what, key, raw, target));
    // The directory itself is no configuration file.
    if (cleaned == ".")
      return Error(fmt::format("{}: {} {} names no file of the item's own directory; not installed", what, key,
                               str::quote(raw)));
    out[key] = cleaned;
  }
  return out;
}

// Installs an agent kept as a directory. The name in agent.json wins over the last segment of
// `item_path`, so the local directory can be called differently from the repository's. `vet` may
// be empty; when it refuses, nothing has been written yet. Returns the name the agent was
// installed under.
Result<std::string> install_native_agent(const Context& ctx, const RepoRef& ref, const std::string& token,
                                         std::string_view item_path, const std::string& agents_dir,
                                         const ItemVet& vet) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  auto files = collect_dir_files(entries, item_path);
  if (files.empty()) return Error("no files found in agent directory");
  std::string name = last_segment(item_path);
  json agent_json = json::object();
  ItemPlan plan;
  for (const auto& f : files) {
    if (f.name != "agent.json") continue;
    // A failed fetch is no error at this point: the text just stays out of plan.texts, and
    // agent_load_refusal below refuses an agent.json that is listed but has no text.
    if (auto text = fetch_ok(ctx, ref, token, f.rel_path)) {
      if (text->size() > kMaxFileBytes) return Error(fmt::format("file {} exceeds per-file size limit", f.name));
      // The definition vetted is the one written.
      plan.texts[f.name] = *text;
      // A text that does not decode leaves `agent_json` an empty object; the text itself is in the
      // plan, and agent_load_refusal reports what is wrong with it.
      auto j = rj::parse(*text);
      if (j.ok() && j->is_object()) {
        agent_json = *j;
        if (const json* n = rj::find_field(*j, "name"); n && n->is_string() && !n->get<std::string>().empty())
          name = n->get<std::string>();
      }
    }
    break;
  }
  // Must come before the name is joined to `agents_dir`, as it may have been read from the
  // downloaded text.
  if (!valid_item_name(name)) return Error(fmt::format("agent name {} is not valid", str::quote(name)));
  const std::string target = path::join({agents_dir, name});
  RUVAK_ASSIGN(auto own_files, own_file_keys(name, agent_json, target));
  plan.name = name;
  plan.target = target;
  for (const auto& f : files) plan.files.push_back(f.name);
  // Borrowed from a local of this function, so `vet` must not keep the pointer after it returns.
  plan.agent_json = &agent_json;
  plan.own_files = own_files;
  // Installed only when the agent loader reads its definition.
  if (auto no = agent_load_refusal(plan); !no.empty()) return Error(no);
  if (vet) {
    // The configuration files the agent names are shown with the agent, and
    // written as shown.
    for (const auto& [key, rel] : own_files) {
      for (const auto& f : files) {
        // The second test avoids a repeated download when both keys name the same file, or when
        // one names agent.json.
        if (f.name != rel || plan.texts.count(f.name)) continue;
        RUVAK_ASSIGN(plan.texts[f.name], download(ctx, ref, token, f));
      }
    }
    RUVAK_TRY(vet(plan));
  }
  // Comes after `vet`, so that the disk is examined as it is once the vetting is over, which may
  // have taken a while if someone was asked.
  RUVAK_ASSIGN(paths::CheckedTarget to, check_item_files("item " + str::quote(name), files, target));
  RUVAK_TRY(journal_will_make_dir(ctx, target));
  RUVAK_TRY(fs::mkdir_all_beneath(to.root, to.path, 0755));
  RUVAK_TRY(write_files(ctx, ref, token, files, target, plan.texts));
  if (!own_files.empty()) {
    // The installed definition names its own files where they now are, not
    // relative to whatever directory the program runs in.
    const std::string def = path::join({target, "agent.json"});
    // Starts again from the file just written, so that keys this code does not know are carried
    // over.
    RUVAK_ASSIGN(std::string text, fs::read_config_file(def));
    RUVAK_ASSIGN(json j, rj::parse(text));
    for (const auto& [key, rel] : own_files) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        // Case is ignored and the loop goes on after a match, so each spelling of the key that is
        // present gets the new value. For an agent "x", "sub/p.json" becomes
        // <agents_dir>/x/sub/p.json.
        if (str::equal_fold(it.key(), key)) {
          it.value() = path::join({target, rel});
        }
      }
    }
    // Needs no journal entry of its own: write_files recorded agent.json before it first wrote it.
    RUVAK_TRY(write_item_file(def, rj::dump(j, 2) + "\n"));
  }
  return name;
}

// Installs an agent kept as a single Markdown file by converting it: agent.json is written, and
// instruction.md when the definition has an instruction, but not the Markdown itself. The name
// comes from the parsed text, not from the file's name.
Result<std::string> install_claude_format_agent(const Context& ctx, const RepoRef& ref, const std::string& token,
                                                std::string_view item_path, const std::string& agents_dir,
                                                const ItemVet& vet) {
  const std::string p(item_path);
  // The path serves as the name too, so that download errors show where in the repository the file
  // is.
  RUVAK_ASSIGN(std::string body, download(ctx, ref, token, InstallableFile{p, p}));
  auto def = claudeformat::parse_markdown(body);
  if (!def.ok()) return Error::wrap("parse Claude Code agent", def.error());
  if (!valid_item_name(def->name)) return Error(fmt::format("agent name {} is not valid", str::quote(def->name)));
  const std::string target = path::join({agents_dir, def->name});
  // Covers both the load check and the caller's consent, and therefore stands before the journal
  // and the first directory.
  RUVAK_TRY(vet_foreign_agent(*def, agents_dir, vet));
  // Written as a native agent's files are: into the project only where
  // every file resolves inside it, checked before anything is made.
  std::map<std::string, std::string> texts = {{"agent.json", claudeformat::agent_entry_json(*def)}};
  if (!def->instruction.empty()) texts["instruction.md"] = def->instruction;
  std::vector<InstallableFile> files;
  // These files are made here and not downloaded, so only the name half is used, by the checks and
  // the journal below.
  for (const auto& [file, text] : texts) files.push_back({file, file});
  RUVAK_ASSIGN(paths::CheckedTarget to, check_item_files("agent " + str::quote(def->name), files, target));
  RUVAK_TRY(journal_will_make_dir(ctx, target));
  // All files are recorded before the directory is made, so a failure at any later step finds them
  // in the journal.
  for (const auto& f : files) RUVAK_TRY(journal_will_write(ctx, path::join({target, f.name})));
  RUVAK_TRY(fs::mkdir_all_beneath(to.root, to.path, 0755));
  for (const auto& [file, text] : texts) RUVAK_TRY(write_item_file(path::join({target, file}), text));
  return def->name;
}

}  // namespace

// Gives the full destination of each planned file, one to a line, as the closing part of the
// question put to the user.
std::string files_written_text(const ItemPlan& plan) {
  std::string out = "Files written:";
  for (const auto& f : plan.files) out += "\n- " + askuser::literal(path::join({plan.target, f}));
  return out;
}

// Tells what an install of `name` at `target` means for an item already there. `dirs` is in
// reading order, where the first hit is the one used. With dirs A and B and the target B/x, an
// existing A/x gives Shadowed, as A is read first; with the target A/x, an existing B/x gives
// Supersedes.
ExistingItem find_existing(const std::vector<std::string>& dirs, const std::string& name, const std::string& target) {
  struct stat st;
  // lstat looks at the entry itself, so even a dangling link at the target counts as something
  // there.
  if (!target.empty() && ::lstat(target.c_str(), &st) == 0) return {ExistingItem::Effect::Overwrites, target};
  // Where the target's directory is read among `dirs`; one not among them
  // is taken to come first, so that an item met is called replaced (and
  // the install asked) rather than left aside.
  const std::string home = path::clean(path::dir(target));
  // dirs.size() means that the target's directory was not found in the list.
  size_t at = dirs.size();
  for (size_t i = 0; i < dirs.size(); i++)
    if (path::clean(dirs[i]) == home) {
      at = i;
      break;
    }
  for (size_t i = 0; i < dirs.size(); i++) {
    const std::string p = path::join({dirs[i], name});
    if (::lstat(p.c_str(), &st) != 0) continue;
    // The first condition keeps a target outside the list from being called Shadowed: without it
    // each index would lie below `at`.
    const bool first = at < dirs.size() && i < at;
    return {first ? ExistingItem::Effect::Shadowed : ExistingItem::Effect::Supersedes, p};
  }
  return {};
}

// Continues a sentence that already names the item, as in `Install skill "x"`, hence the leading
// comma. Names and paths go through askuser::literal because the text ends up in a question to the
// user.
std::string ExistingItem::phrase(std::string_view kind, std::string_view name) const {
  switch (effect) {
    case Effect::None: return "";
    case Effect::Overwrites:
      return fmt::format(", replacing the {} {} at {} (its files are overwritten)", kind,
                         askuser::literal(str::quote(name), {.ascii = true}), askuser::literal(path));
    case Effect::Supersedes:
      return fmt::format(", replacing the {} {} at {} (that one is no longer used; its files stay)", kind,
                         askuser::literal(str::quote(name), {.ascii = true}), askuser::literal(path));
    case Effect::Shadowed:
      return fmt::format(", which will not be used: {} has one of the same name, read first; nothing is replaced",
                         askuser::literal(path::dir(path)));
  }
  return "";
}

// The counterpart of phrase() for warnings: "would replace" instead of "replacing", and a comma at
// the end because the sentence goes on after it.
std::string ExistingItem::what(std::string_view kind, std::string_view name) const {
  switch (effect) {
    case Effect::None: return "";
    case Effect::Overwrites:
    case Effect::Supersedes:
      return fmt::format(", which would replace the {} {} at {},", kind, str::quote(name), str::one_line(path));
    case Effect::Shadowed:
      return fmt::format(", which would not be used because {} has one of the same name,",
                         str::one_line(path::dir(path)));
  }
  return "";
}

// Returns "" when the agent's definition can be loaded, else the text of the refusal. Native and
// converted agents both pass through here before `vet` sees them, so nobody is asked about an
// agent that would be refused anyway.
std::string agent_load_refusal(const ItemPlan& plan) {
  const std::string what = fmt::format("agent {}", str::quote(plan.name));
  auto text = plan.texts.find("agent.json");
  if (text == plan.texts.end()) {
    // No agent.json among the files means there is no definition to judge, and the plan passes.
    // One that is listed but has no text was not fetched, and that is refused.
    if (std::find(plan.files.begin(), plan.files.end(), "agent.json") == plan.files.end()) return "";
    return what + ": its agent.json could not be fetched; not installed";
  }
  auto doc = rj::parse(text->second);
  // Valid JSON of another kind, such as a list, is turned into an error here so that the return
  // below reports it like a syntax error.
  if (doc.ok() && !doc->is_object()) doc = rj::unmarshal_error(*doc, "an object");
  if (!doc.ok()) return fmt::format("{} cannot be loaded: agent.json: {}; not installed", what, doc.error().message());
  // A trial decode: the entry is thrown away, and only whether it decodes matters.
  if (auto e = configedit::decode_agent_entry(*doc); !e.ok())
    return fmt::format("{} cannot be loaded: agent.json: {}; not installed", what, e.error().message());
  return "";
}

// Returns an empty question when nothing of that name is there, so a new skill needs no consent.
// Otherwise the first part describes the change for a warning and the second is the full question,
// with the files to be written.
SkillQuestion skill_install_question(const ItemPlan& plan, const std::vector<std::string>& dirs) {
  const ExistingItem there = find_existing(dirs, plan.name, plan.target);
  if (!there.any()) return {};
  return {"skill " + str::quote(plan.name) + there.what("skill", plan.name),
          fmt::format("Install skill {}{}.\n\n{}", askuser::literal(str::quote(plan.name), {.ascii = true}),
                      there.phrase("skill", plan.name), files_written_text(plan))};
}

// Builds the plan a converted agent would have had as a native one and judges it. The load check
// applies even when `vet` is empty. Nothing is written here.
Status vet_foreign_agent(const claudeformat::AgentDef& def, const std::string& agents_dir, const ItemVet& vet) {
  // The definition as it will be installed, so that what it names is vetted
  // as a native agent's would be.
  ItemPlan plan;
  plan.name = def.name;
  plan.target = path::join({agents_dir, def.name});
  plan.files = {"agent.json"};
  plan.texts["agent.json"] = claudeformat::agent_entry_json(def);
  if (!def.instruction.empty()) {
    plan.files.push_back("instruction.md");
    plan.texts["instruction.md"] = def.instruction;
  }
  auto entry = rj::parse(plan.texts["agent.json"]);
  // Points into `entry`, which lives until this function returns; null when the text does not
  // parse, in which case the load check below refuses the plan before `vet` could meet the null.
  plan.agent_json = entry.ok() ? &*entry : nullptr;
  if (auto no = agent_load_refusal(plan); !no.empty()) return Error(no);
  return vet ? vet(plan) : ok_status();
}

// Lists the skills below `skills_dir`, sorted by directory name, with the agents that use each.
// One skill that cannot be read does not fail the list.
Result<std::vector<InstalledSkill>> list_installed(const std::string& skills_dir, const AgentSkills& agent_skills) {
  std::vector<InstalledSkill> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(skills_dir, ec);
  if (ec) {
    // A skills directory that was never made means no skills; any other failure to open it is an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error(fmt::format("open {}: {}", skills_dir, ec.message()));
  }
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code tec;
    // The entry itself is examined, so a link to a directory is not listed.
    if (e.symlink_status(tec).type() == std::filesystem::file_type::directory)
      names.push_back(e.path().filename().string());
  }
  // Directory iteration comes in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& dir_name : names) {
    const std::string md = path::join({skills_dir, dir_name, "SKILL.md"});
    // Asked before the deny rules, so that a directory without a SKILL.md is passed over and not
    // shown as withheld.
    if (absent_file(md)) continue;
    InstalledSkill s;
    if (auto held = installed_file_withheld(md)) {
      // The front matter's name is the file's text too: the directory names it.
      s.name = dir_name;
      s.withheld = std::move(*held);
    } else {
      auto text = fs::read_config_file(md);
      if (!text.ok()) continue;
      Frontmatter fm;
      // Front matter that does not parse leaves the fields empty, and the skill is listed under
      // its directory's name.
      if (auto p = parse_frontmatter(*text); p.ok()) fm = std::move(*p);
      s.name = fm.name.empty() ? dir_name : fm.name;
      s.description = fm.description;
      s.author = fm.author;
      s.tags = fm.tags;
    }
    // An agent may name the skill by its directory or by its front matter; either counts, and the
    // agent is added once. For a withheld skill both are the directory's name.
    for (const auto& [agent, skills] : agent_skills)
      if (std::find(skills.begin(), skills.end(), dir_name) != skills.end() ||
          std::find(skills.begin(), skills.end(), s.name) != skills.end())
        s.linked_in.push_back(agent);
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the SKILL.md of an installed skill. Under a deny rule the result is still a success, but
// its text is the line that stands for the file, not the contents.
Result<std::string> read_installed(const std::string& skills_dir, std::string_view name) {
  if (!valid_item_name(name)) return Error(fmt::format("skill name {} is not valid", str::quote(name)));
  const std::string md = path::join({skills_dir, std::string(name), "SKILL.md"});
  // A missing file skips the rules, so that it is reported as not installed and not as withheld.
  if (!absent_file(md))
    if (auto held = installed_file_withheld(md)) return std::move(*held);
  auto text = fs::read_config_file(md);
  // Only a missing file is reworded; other read errors are returned as they are.
  if (!text.ok() && text.error().is(ErrorKind::NotFound))
    return Error(fmt::format("skill {} is not installed in the local registry", str::quote(name)));
  return text;
}

// Lists the repository's skills with one tree listing and one fetch per SKILL.md. A skill whose
// fetch fails stays in the list, under its directory's name and without a description.
Result<std::vector<SkillInfo>> browse_skills(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const std::string& local_dir) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<SkillInfo> out;
  for (const auto& e : entries) {
    // Tested before the filter on type and path below, which could drop this marker entry.
    if (e.path == kTruncated) {
      out.push_back(truncated_skill());
      continue;
    }
    if (e.type != "blob" || !e.path.ends_with("/SKILL.md")) continue;
    const std::string dir = e.path.substr(0, e.path.size() - std::string_view("/SKILL.md").size());
    if (dir.empty()) continue;
    SkillInfo s;
    s.dir_path = dir;
    s.name = last_segment(dir);
    s.group = parent_of(dir);
    s.installed = installed_at(local_dir, s.name, "SKILL.md");
    if (auto text = fetch_ok(ctx, ref, token, e.path)) {
      Frontmatter fm;
      if (auto p = parse_frontmatter(*text); p.ok()) fm = std::move(*p);
      if (!fm.name.empty()) {
        s.name = fm.name;
        // An install names the directory after the front matter, while the first test used the
        // repository's directory; a hit under either name counts as installed.
        if (installed_at(local_dir, s.name, "SKILL.md")) s.installed = true;
      }
      s.description = fm.description;
      s.author = fm.author;
      s.tags = fm.tags;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> fetch_skill_md(const Context& ctx, const RepoRef& ref, const std::string& token,
                                   std::string_view dir_path) {
  // The path is checked before a request is built from it.
  RUVAK_TRY(check_repo_path(dir_path));
  RUVAK_ASSIGN(auto a, ref.raw_file(ctx, std::string(dir_path) + "/SKILL.md", token));
  if (a.status != 200) return Error(fmt::format("HTTP {} fetching SKILL.md", a.status));
  return std::move(a.body);
}

// Picks the files below `dir`, named relative to it. Entries with names that cannot be installed
// are left out without an error, so an empty result means that nothing usable was found.
std::vector<InstallableFile> collect_dir_files(const std::vector<TreeEntry>& entries, std::string_view dir) {
  // The slash at the end keeps "skills/lint" from taking in the files of "skills/lint-all".
  const std::string prefix = std::string(dir) + "/";
  std::vector<InstallableFile> out;
  for (const auto& e : entries) {
    if (e.type != "blob" || !e.path.starts_with(prefix)) continue;
    const std::string rel = e.path.substr(prefix.size());
    // ".." is refused anywhere in the name, so a file called "a..b" is left out as well.
    if (rel.empty() || str::contains(rel, "..") || !plain_relative(rel)) continue;
    out.push_back({rel, e.path});
  }
  return out;
}

// Installs a skill's directory under the name its front matter gives, and returns that name.
// Everything up to and including `vet` works without writing, so a refusal there leaves the disk
// as it was.
Result<std::string> install_skill(const Context& ctx, const RepoRef& ref, const std::string& token,
                                  std::string_view dir_path, const std::string& skills_dir, const ItemVet& vet) {
  RUVAK_TRY(check_repo_path(dir_path));
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  auto files = collect_dir_files(entries, dir_path);
  if (files.empty()) return Error("no files found in skill directory");
  std::string name = last_segment(dir_path);
  std::optional<std::string> skill_md;
  for (const auto& f : files) {
    if (f.name != "SKILL.md") continue;
    // Unlike an agent.json, a SKILL.md that cannot be downloaded ends the install at once.
    RUVAK_ASSIGN(skill_md, download(ctx, ref, token, f));
    // Read leniently, only to find the name; whether the skill can be loaded is decided by
    // parse_skill_md below.
    if (auto fm = parse_frontmatter(*skill_md); fm.ok() && !fm->name.empty()) name = fm->name;
    break;
  }
  if (!valid_item_name(name)) return Error(fmt::format("skill name {} is not valid", str::quote(name)));
  const std::string what = "skill " + str::quote(name);
  // Installed only when the agents' skill reader loads it under its name.
  if (!skill_md) return Error(what + " has no SKILL.md; not installed");
  // The directory will be called `name`, so the reader must find that same name in the text. A
  // skill whose front matter gives none took the directory's name above and is refused here if the
  // reader does not arrive at it too.
  if (auto doc = runtime::parse_skill_md(*skill_md); !doc.ok()) {
    return Error(fmt::format("{} cannot be loaded: {}; not installed", what, doc.error().message()));
  } else if (doc->frontmatter.name != name) {
    return Error(fmt::format("{} cannot be loaded: its SKILL.md names {}; not installed", what,
                             str::quote(doc->frontmatter.name)));
  }
  const std::string target = path::join({skills_dir, name});
  // Waits for `target`, because links already present below it take part in the check.
  RUVAK_TRY(check_markdown_item_paths(what, *skill_md, target));
  ItemPlan plan;
  plan.name = name;
  plan.target = target;
  plan.texts["SKILL.md"] = *skill_md;
  for (const auto& f : files) plan.files.push_back(f.name);
  if (vet) RUVAK_TRY(vet(plan));
  RUVAK_ASSIGN(paths::CheckedTarget to, check_item_files("item " + str::quote(name), files, target));
  // The journal entry comes before the directory, so that a directory made by a failed install can
  // be taken back.
  RUVAK_TRY(journal_will_make_dir(ctx, target));
  RUVAK_TRY(fs::mkdir_all_beneath(to.root, to.path, 0755));
  RUVAK_TRY(write_files(ctx, ref, token, files, target, plan.texts));
  return name;
}

// Lists agents in both layouts: a directory with an agent.json, which is listed even when the file
// cannot be read, and a single Markdown file, which must be fetched and parsed to count, as a
// repository holds many Markdown files that are no agents.
Result<std::vector<AgentInfo>> browse_agents(const Context& ctx, const RepoRef& ref, const std::string& token,
                                             const std::string& local_dir) {
  RUVAK_ASSIGN(auto entries, ref.tree_entries(ctx, token));
  std::vector<AgentInfo> out;
  for (const auto& e : entries) {
    if (e.path == kTruncated) {
      out.push_back(truncated_agent());
      continue;
    }
    if (e.type != "blob" || belongs_to_foreign_kind(e.path, "agents")) continue;
    if (e.path.ends_with("/agent.json")) {
      const std::string dir = e.path.substr(0, e.path.size() - std::string_view("/agent.json").size());
      if (dir.empty()) continue;
      AgentInfo a;
      a.dir_path = dir;
      a.name = last_segment(dir);
      a.group = parent_of(dir);
      a.installed = installed_at(local_dir, a.name, "agent.json");
      if (auto text = fetch_ok(ctx, ref, token, e.path)) {
        std::string remote_name;
        // When a field has the wrong type, the entry keeps what its path gave it and the remote
        // name is not used.
        if (read_agent_fields(*text, a, remote_name) && !remote_name.empty()) {
          a.name = remote_name;
          if (installed_at(local_dir, a.name, "agent.json")) a.installed = true;
        }
      }
      out.push_back(std::move(a));
      continue;
    }
    // An instruction.md is the text that goes with an agent.json, not an agent of its own.
    if (!e.path.ends_with(".md") || e.path == "instruction.md" || e.path.ends_with("/instruction.md")) continue;
    const std::string file = last_segment(e.path);
    // Cuts the three characters of ".md". A name that cannot be installed is passed over before a
    // request is spent on it.
    if (!valid_item_name(file.substr(0, file.size() - 3))) continue;
    auto text = fetch_ok(ctx, ref, token, e.path);
    if (!text) continue;
    auto def = claudeformat::parse_markdown(*text);
    if (!def.ok()) continue;
    AgentInfo a;
    a.name = def->name;
    // Holds the path of the file, not of its directory: the ".md" ending is how fetch_agent_json
    // and install_agent tell the two layouts apart.
    a.dir_path = e.path;
    a.group = parent_of(e.path);
    a.description = def->description;
    a.format = "claude";
    a.tools = def->tools;
    a.model = def->model;
    a.skills = def->skills;
    a.mcp_servers = def->mcp_servers;
    // Looks for agent.json although the source is Markdown, because that is what the install
    // converts it to.
    a.installed = installed_at(local_dir, a.name, "agent.json");
    out.push_back(std::move(a));
  }
  return out;
}

// Returns the agent's definition as the repository has it: agent.json for a directory, and the
// unconverted Markdown for a path ending in ".md".
Result<std::string> fetch_agent_json(const Context& ctx, const RepoRef& ref, const std::string& token,
                                     std::string_view item_path) {
  RUVAK_TRY(check_repo_path(item_path));
  const bool markdown = item_path.ends_with(".md");
  const std::string p = markdown ? std::string(item_path) : std::string(item_path) + "/agent.json";
  RUVAK_ASSIGN(auto a, ref.raw_file(ctx, p, token));
  if (a.status != 200)
    return Error(fmt::format("HTTP {} fetching {}", a.status, markdown ? std::string(item_path) : "agent.json"));
  return std::move(a.body);
}

// Checks the path once for both layouts, then picks the installer by the ending; both return the
// name the agent was installed under.
Result<std::string> install_agent(const Context& ctx, const RepoRef& ref, const std::string& token,
                                  std::string_view item_path, const std::string& agents_dir, const ItemVet& vet) {
  RUVAK_TRY(check_repo_path(item_path));
  if (item_path.ends_with(".md")) return install_claude_format_agent(ctx, ref, token, item_path, agents_dir, vet);
  return install_native_agent(ctx, ref, token, item_path, agents_dir, vet);
}

// Adds a skill to an agent's definition, read below `read_dir` and written whole below
// `write_dir`. When the two differ, the definition that was read stays unchanged. Returns true
// when it wrote, and false, with nothing written, when the skill was already listed. Whether the
// skill is installed is not checked here.
Result<bool> add_skill_to_agent(const std::string& read_dir, const std::string& write_dir, std::string_view agent,
                                std::string_view skill) {
  if (!valid_item_name(skill)) return Error(fmt::format("skill name {} is not valid", str::quote(skill)));
  if (!paths::valid_entry_name(agent))
    return Error(fmt::format("agent name {} is not a single path element", str::quote(agent)));
  const std::string a(agent);
  auto text = fs::read_config_file(path::join({read_dir, a, "agent.json"}));
  if (!text.ok()) return Error::wrap(fmt::format("agent {}", str::quote(agent)), text.error());
  auto j = rj::parse(*text);
  if (!j.ok()) return Error::wrap(fmt::format("agent {}: parse json", str::quote(agent)), j.error());
  if (!j->is_object())
    return Error::wrap(fmt::format("agent {}: parse json", str::quote(agent)),
                       rj::unmarshal_error(*j, "map[string]interface {}"));
  std::vector<std::string> skills;
  // A "skills" that is missing or no list counts as empty. Elements that are not strings, or are
  // empty, are not carried over into the list written back.
  if (auto it = j->find("skills"); it != j->end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string() && !s.get<std::string>().empty()) skills.push_back(s.get<std::string>());
  if (std::find(skills.begin(), skills.end(), skill) != skills.end()) return false;
  skills.emplace_back(skill);
  (*j)["skills"] = skills;
  const std::string out = rj::dump(*j, 2) + "\n";
  const std::string dest_dir = path::join({write_dir, a});
  // write_item_file makes the agent's directory first, which a `write_dir` other than `read_dir`
  // may not have yet.
  if (auto s = write_item_file(path::join({dest_dir, "agent.json"}), out); !s.ok())
    return Error::wrap(fmt::format("agent {}: write json", str::quote(agent)), s.error());
  return true;
}

}  // namespace ruvak::registries
