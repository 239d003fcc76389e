// The curator's write tools: soft-skill files and the INDEX.md files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <cmath>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/fs_beneath.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/softskills/softskills.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/skill.hpp"

namespace ruvak::softskills {

using nlohmann::json;

namespace {

// Least length of a reason for an update or a deletion, counted in bytes after the outer
// whitespace is trimmed.
constexpr size_t kMinReason = 20;

// Filled by Writer::skill_path, so both paths have passed the name rule and the check against the
// library root.
struct Paths {
  std::string dir;   // the skill directory
  std::string file;  // its SKILL.md
};

// The library may lie in the project (a relative softskills_dir): its
// files are then written only where they resolve inside the project, below
// it with no link followed (paths::check_write_target); in the program home
// the user's own links are followed.
class Writer {
 public:
  Writer(std::string root, paths::Env env) : root_(std::move(root)), env_(std::move(env)) {}

  const paths::Env& env() const { return env_; }

  // Compares absolute paths. With the root /r/lib, /r/lib/a/SKILL.md becomes a/SKILL.md and
  // passes, while /r/other becomes ../other and is refused. Testing for ".." alone or a leading
  // "../" still lets a name such as "..a" through this check.
  Status ensure_inside(const std::string& p) const {
    auto root = path::abs(root_);
    if (!root.ok()) return Error::wrap("resolve root", root.error());
    auto abs = path::abs(p);
    if (!abs.ok()) return Error::wrap("resolve path", abs.error());
    auto rel = path::rel(*root, *abs);
    if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0)
      return Error(fmt::format("path {} escapes softskills root {}", str::quote(p), str::quote(root_)),
                   ErrorKind::Invalid);
    return ok_status();
  }

  // An empty agent means the library root itself. Any other agent is one directory below it, and
  // its name is validated before it becomes part of a path.
  Result<std::string> agent_root(const std::string& agent) const {
    if (agent.empty()) return root_;
    if (auto st = validate_name(agent); !st.ok()) return Error::wrap("invalid agent name", st.error());
    std::string r = path::join({root_, agent});
    // "x" is only a probe for some path inside the agent's directory; nothing is created.
    RUVAK_TRY(ensure_inside(path::join({r, "x"})));
    return r;
  }

  // The name rule comes first, then the agent's, then the containment check on the finished path.
  // Tools that touch a skill's files get their paths here, so a new one should too.
  Result<Paths> skill_path(const std::string& agent, const std::string& name) const {
    RUVAK_TRY(validate_name(name));
    RUVAK_ASSIGN(auto r, agent_root(agent));
    Paths p{path::join({r, name}), path::join({r, name, "SKILL.md"})};
    RUVAK_TRY(ensure_inside(p.file));
    return p;
  }

 private:
  std::string root_;
  paths::Env env_;
};

// An agent-qualified name ("agent/name") with no agent given.
void split_qualified(std::string& agent, std::string& name) {
  // An explicit agent wins and leaves the name untouched. Otherwise "scout/triage" becomes agent
  // "scout" and name "triage". Only the first slash splits: "a/b/c" leaves the name "b/c" for
  // validate_name to judge.
  if (!agent.empty()) return;
  size_t slash = name.find('/');
  if (slash == std::string::npos) return;
  agent = name.substr(0, slash);
  name = name.substr(slash + 1);
}

// Collapses each run of whitespace to one space, so texts that differ only in wrapping or
// indentation compare equal.
std::string normalize_whitespace(std::string_view s) { return str::join(str::fields(s), " "); }

// Case, order and repetition are lost here, so merely reordering words does not lower the overlap
// computed from these sets.
std::set<std::string> word_set(std::string_view s) {
  std::set<std::string> out;
  for (auto& w : str::fields(s)) out.insert(str::to_lower(w));
  return out;
}

// Shared words divided by all distinct words. "a b c" against "a b d" shares 2 of 3 + 3 - 2 = 4,
// which gives 0.5.
double jaccard_overlap(std::string_view a, std::string_view b) {
  auto sa = word_set(a), sb = word_set(b);
  // Two texts without words count as identical; without this the division below would be 0 by 0.
  if (sa.empty() && sb.empty()) return 1;
  size_t inter = 0;
  for (const auto& w : sa) inter += sb.count(w);
  size_t uni = sa.size() + sb.size() - inter;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

// A change is trivial when only whitespace differs, or when both the size and the vocabulary
// hardly move. With 200 distinct words and one replaced, the overlap is 199/201, about 0.99, so a
// similar size makes it trivial; with 20 words it is 19/21, about 0.90, and the change stands.
bool is_trivial_change(std::string_view current, std::string_view next) {
  if (normalize_whitespace(current) == normalize_whitespace(next)) return true;
  // An empty new text would make the divisor below zero.
  if (next.empty()) return false;
  // The size difference is relative to the new text: going from 1000 to 1020 bytes gives 20/1020,
  // about 0.02, which is under the limit.
  double d = std::fabs(static_cast<double>(current.size()) - static_cast<double>(next.size())) /
             static_cast<double>(next.size());
  return d < 0.03 && jaccard_overlap(current, next) > 0.97;
}

// Soft-skill files are replaced in one rename, so a reader never sees half a
// SKILL.md.
Status write_skill_file(const Writer& w, const std::string& file, std::string_view content) {
  // The target is checked at each write, and the options from to.confine carry the result of that
  // check into the write.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(file, w.env()));
  return fs::write_file_atomic(to.path, content, to.confine({.mode = 0644}));
}

// Whether `p` does not exist; an error when it cannot be examined.
Result<bool> missing(const std::string& p) {
  // ::stat follows links, so a link whose target is gone counts as missing. ENOTDIR, a plain file
  // where a directory should be, counts as missing too.
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return Error::from_errno("stat " + p, errno);
}

// Names the skill reader refuses although the name rule lets them pass.
std::optional<std::string> reader_refusal(const std::string& name) {
  // Asked separately by create and update, before any content is examined, so the caller is told
  // about the name rather than about a later load failure.
  if (name.find("--") == std::string::npos) return std::nullopt;
  return fmt::format("Error: name {} must not hold two dashes in a row (the skill could not be loaded)",
                     str::quote(name));
}

// The text to store, as the soft-skill toolset will read it: refused with
// the reader's reason when it would not load under its directory's name.
std::optional<std::string> unloadable(const std::string& name, const std::string& stored) {
  // Parses the text after normalize_skill_name has worked on it, because that is what lands on
  // disk. Checking the submitted content instead could pass a text whose stored form does not
  // load.
  auto doc = runtime::parse_skill_md(stored);
  if (!doc.ok()) return fmt::format("Error: {} (the skill could not be loaded)", doc.error().message());
  if (doc->frontmatter.name != name)
    return fmt::format("Error: frontmatter `name:` reads {}, not the directory name {} (the skill could not be loaded)",
                       str::quote(doc->frontmatter.name), str::quote(name));
  return std::nullopt;
}

std::string error_text(const Error& e) { return "Error: " + e.message(); }

// Every tool answers in this shape, failures included: an error travels as text starting with
// "Error" in an ordinary result, so the caller can read it and try again.
json result(std::string text) { return json{{"result", std::move(text)}}; }

// Index edits of every agent root, within the process.
std::mutex& index_mutex() {
  // One mutex serves all indexes, so edits for different agents wait for each other as well. It is
  // never freed, which keeps it usable during exit.
  static auto* mu = new std::mutex();
  return *mu;
}

// Writes the new index text. The file is replaced in one rename while its
// lock is held: a writer stopped half-way leaves the old index whole, and
// a process waiting for the lock sees the replacement and locks the new
// file (fs::open_locked).
Status replace_index(const paths::CheckedTarget& to, std::string_view text) {
  // An existing index keeps its permissions; 0644 is the mode for a file that has none to keep.
  return fs::write_file_atomic(to.path, text, to.confine({.mode = 0644, .keep_existing_mode = true}));
}

// Opens the index `index` under its lock (`flags` as for fs::open_locked),
// where check_write_target allows it: a project file below the project,
// no link followed.
Result<std::pair<paths::CheckedTarget, fs::LockedFile>> open_index(const Writer& w, const std::string& index,
                                                                   int flags) {
  // The returned pair keeps the checked target beside the lock, since replace_index needs that
  // target while the lock is still held. The lock lasts as long as the LockedFile in the pair.
  RUVAK_ASSIGN(paths::CheckedTarget to, paths::check_write_target(index, w.env()));
  if (to.project) flags |= O_NOFOLLOW;
  RUVAK_ASSIGN(fs::LockedFile f, fs::open_locked(to.path, flags, 0644, fs::Interrupted::Ignore, to.root));
  return std::pair{std::move(to), std::move(f)};
}

// Checks the input and the skill first, then holds the mutex and the file lock from the read to
// the replacement, so that no other edit through these tools falls in between. The text work
// itself is done by insert_index_entry.
json index_append(const Writer& w, std::string agent, std::string category, std::string name, std::string summary) {
  split_qualified(agent, name);
  category = std::string(str::trim_space(category));
  name = std::string(str::trim_space(name));
  summary = std::string(str::trim_space(summary));
  if (category.empty() || name.empty() || summary.empty())
    return result("Error: category, name and summary are all required");
  if (auto st = validate_name(name); !st.ok()) return result(error_text(st.error()));
  if (auto st = validate_name(category); !st.ok()) return result("Error: invalid category: " + st.error().message());
  auto root = w.agent_root(agent);
  if (!root.ok()) return result(error_text(root.error()));
  const std::string skill_file = path::join({*root, name, "SKILL.md"});
  // Only a skill known to be absent stops the entry. When the file cannot be examined,
  // value_or(false) lets the call go on.
  if (missing(skill_file).value_or(false))
    return result(
        fmt::format("Error: {} does not exist — call softskill_create first, then softskill_index_append", skill_file));
  const std::string index = path::join({*root, "INDEX.md"});
  if (auto st = w.ensure_inside(index); !st.ok()) return result(error_text(st.error()));
  std::lock_guard lock(index_mutex());
  // The directory must exist before open_index can create INDEX.md in it with O_CREAT.
  if (auto st = paths::make_dirs(*root, w.env(), 0755); !st.ok())
    return result("Error creating root: " + st.error().message());
  auto f = open_index(w, index, O_RDWR | O_CREAT);
  if (!f.ok()) return result(fmt::format("Error opening {}: {}", index, f.error().message()));
  // Read through the locked handle, so the text being edited is that of the file the lock covers.
  auto text = f->second.read_all(index);
  if (!text.ok()) return result(fmt::format("Error reading {}: {}", index, text.error().message()));
  auto [next, msg] = insert_index_entry(*text, category, name, summary);
  // An entry already listed comes back as the same text, and then the file is left alone.
  if (next != *text) {
    if (auto st = replace_index(f->first, next); !st.ok()) return result("Error write: " + st.error().message());
  }
  return result(msg);
}

json index_remove(const Writer& w, const std::string& agent, std::string name) {
  name = std::string(str::trim_space(name));
  if (name.empty()) return result("Error: name is required");
  if (auto st = validate_name(name); !st.ok()) return result(error_text(st.error()));
  auto root = w.agent_root(agent);
  if (!root.ok()) return result(error_text(root.error()));
  const std::string index = path::join({*root, "INDEX.md"});
  if (auto st = w.ensure_inside(index); !st.ok()) return result(error_text(st.error()));
  std::lock_guard lock(index_mutex());
  // Opened without O_CREAT, so removing from an index that does not exist leaves no empty file
  // behind; that case is answered as "not found" below.
  auto f = open_index(w, index, O_RDWR);
  if (!f.ok()) {
    if (f.error().is(ErrorKind::NotFound))
      return result(fmt::format("skill {} not found in index (file does not exist)", str::quote(name)));
    return result(fmt::format("Error opening {}: {}", index, f.error().message()));
  }
  auto text = f->second.read_all(index);
  if (!text.ok()) return result(fmt::format("Error reading {}: {}", index, text.error().message()));
  auto [next, msg] = remove_index_entry(*text, name);
  if (next != *text) {
    if (auto st = replace_index(f->first, next); !st.ok()) return result("Error write: " + st.error().message());
  }
  return result(msg);
}

// Everything that can refuse the skill runs before the first change on disk, so a refused call
// leaves no empty directory. An existing SKILL.md is never replaced on this path; that is the job
// of update.
json create(const Writer& w, std::string agent, std::string name, const std::string& content) {
  split_qualified(agent, name);
  auto p = w.skill_path(agent, name);
  if (!p.ok()) {
    log::printf("softskills: create agent={} name={}: path error: {}", str::quote(agent), str::quote(name),
                p.error().message());
    return result(error_text(p.error()));
  }
  if (auto refused = reader_refusal(name)) return result(*refused);
  // The test is for SKILL.md and not for its directory, so a directory without that file can still
  // be filled.
  if (fs::exists(p->file))
    return result(fmt::format("Error: soft-skill {} already exists at {}; use softskill_update instead",
                              str::quote(name), p->file));
  if (auto st = validate_skill_content(name, content); !st.ok()) {
    log::printf("softskills: create agent={} name={}: content invalid: {}", str::quote(agent), str::quote(name),
                st.error().message());
    return result(error_text(st.error()));
  }
  // From here on `stored` counts, not `content`: it is what gets checked, written and measured for
  // the reply.
  std::string stored = normalize_skill_name(content, name);
  if (auto refused = unloadable(name, stored)) {
    log::printf("softskills: create agent={} name={}: unloadable: {}", str::quote(agent), str::quote(name), *refused);
    return result(*refused);
  }
  if (auto st = paths::make_dirs(p->dir, w.env(), 0755); !st.ok()) {
    log::printf("softskills: create agent={} name={}: mkdir {}: {}", str::quote(agent), str::quote(name), p->dir,
                st.error().message());
    return result("Error creating dir: " + st.error().message());
  }
  if (auto st = write_skill_file(w, p->file, stored); !st.ok()) {
    log::printf("softskills: create agent={} name={}: write {}: {}", str::quote(agent), str::quote(name), p->file,
                st.error().message());
    return result(fmt::format("Error writing {}: {}", p->file, st.error().message()));
  }
  log::printf("softskills: created {}", p->file);
  return result(fmt::format("created {} ({} bytes)", p->file, stored.size()));
}

// The order matters for the answer: the reason, the path, the existing file, the new content and
// the size of the change are judged in turn, and the first failure is reported. The reason is
// echoed in the reply but not stored with the skill.
json update(const Writer& w, std::string agent, std::string name, const std::string& content,
            const std::string& reason_in) {
  split_qualified(agent, name);
  const std::string reason(str::trim_space(reason_in));
  // " fix typo " is 8 bytes once trimmed and is refused; padding with outer spaces does not help.
  if (reason.size() < kMinReason)
    return result(fmt::format(
        "Error: `reason` must be at least {} non-whitespace chars explaining the genuine improvement", kMinReason));
  auto p = w.skill_path(agent, name);
  if (!p.ok()) {
    log::printf("softskills: update agent={} name={}: path error: {}", str::quote(agent), str::quote(name),
                p.error().message());
    return result(error_text(p.error()));
  }
  if (auto refused = reader_refusal(name)) return result(*refused);
  // The current text is needed for the comparison below, and reading it also shows whether there
  // is a skill to update.
  auto current = fs::read_config_file(p->file);
  if (!current.ok()) {
    if (current.error().is(ErrorKind::NotFound))
      return result(
          fmt::format("Error: soft-skill {} does not exist at {}; use softskill_create", str::quote(name), p->file));
    return result(fmt::format("Error reading {}: {}", p->file, current.error().message()));
  }
  if (auto st = validate_skill_content(name, content); !st.ok()) return result(error_text(st.error()));
  // Compares the file with the content as submitted, before normalize_skill_name is applied to it.
  if (is_trivial_change(*current, content))
    return result(
        "Error: change rejected as trivial (whitespace-only or below 3% diff). Soft-skills must only change for "
        "substantive improvements.");
  std::string stored = normalize_skill_name(content, name);
  if (auto refused = unloadable(name, stored)) return result(*refused);
  if (auto st = write_skill_file(w, p->file, stored); !st.ok()) {
    log::printf("softskills: update agent={} name={}: write {}: {}", str::quote(agent), str::quote(name), p->file,
                st.error().message());
    return result(fmt::format("Error writing {}: {}", p->file, st.error().message()));
  }
  log::printf("softskills: updated {}", p->file);
  return result(fmt::format("updated {} ({} bytes; reason: {})", p->file, stored.size(), reason));
}

// Removes the skill's whole directory, including whatever lies beside SKILL.md, and leaves its
// line in INDEX.md to index_remove. Names with "--" are not refused here, so such a directory can
// still be deleted.
json remove_skill(const Writer& w, const std::string& agent, const std::string& name, const std::string& reason_in) {
  const std::string reason(str::trim_space(reason_in));
  if (reason.size() < kMinReason)
    return result(fmt::format(
        "Error: `reason` must be at least {} non-whitespace chars explaining why the skill is obsolete", kMinReason));
  auto p = w.skill_path(agent, name);
  if (!p.ok()) return result(error_text(p.error()));
  // SKILL.md must be there before the tree is removed, so a directory that merely has a fitting
  // name is not deleted as a skill.
  if (auto gone = missing(p->file); !gone.ok()) {
    return result(fmt::format("Error stating {}: {}", p->file, gone.error().message()));
  } else if (*gone) {
    return result(fmt::format("Error: soft-skill {} does not exist at {}", str::quote(name), p->file));
  }
  // A directory of the project's is removed below it, no link followed;
  // a link inside it goes as a link.
  auto to = paths::check_removal_target(p->dir, w.env());
  // A refused target and a failed removal become one Status, so both are reported by the same line
  // below.
  Status gone = to.ok() ? fs::remove_beneath(to->root, to->path, fs::Removal::Tree) : Status(to.error());
  if (!gone.ok()) return result(fmt::format("Error deleting {}: {}", p->dir, gone.error().message()));
  return result(fmt::format("deleted {} (reason: {})", p->dir, reason));
}

}  // namespace

// Works on text alone and returns the new text with the message for the caller. When nothing is to
// be added it returns the text it was given, which is how index_append knows not to write.
std::pair<std::string, std::string> insert_index_entry(std::string_view text_in, std::string_view category,
                                                       std::string_view name, std::string_view summary) {
  // A freshly created INDEX.md reads as empty and starts from the kNewIndex text.
  std::string text = text_in.empty() ? std::string(kNewIndex) : std::string(text_in);
  auto trim_lf = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  if (text.find("## Categories") == std::string::npos) text = trim_lf(text) + "\n\n## Categories\n";
  const std::string heading = "### " + std::string(category);
  const std::string entry = fmt::format("- **{}** — {}", name, summary);
  // The closing asterisks are part of the marker, so "- **deploy**" does not match an entry for
  // "deploy-all".
  const std::string marker = fmt::format("- **{}**", name);
  // The heading line: a whole line equal to `heading`.
  size_t at = std::string::npos;
  // Compares whole lines, because a plain search for "### ops" would also hit "### ops-tools". The
  // loop ends at the heading or at the last line, whether or not that line ends in a newline.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (std::string_view(text).substr(pos, end - pos) == heading) {
      at = pos;
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // A new category goes to the end of the text. Trailing newlines are cut first, so exactly one
  // blank line stands before the heading.
  if (at == std::string::npos) {
    return {trim_lf(text) + "\n" + fmt::format("\n{}\n{}\n", heading, entry),
            fmt::format("appended new category {} with skill {}", str::quote(category), str::quote(name))};
  }
  size_t line_end = text.find('\n', at);
  // A heading on the last line without a newline has an empty body at the end of the text; the
  // "\n" put in below then ends the heading line.
  size_t body_start = line_end == std::string::npos ? text.size() : line_end + 1;
  size_t body_end = text.size();
  // The section ends at the nearer of the next category and the next "## " heading, or else at the
  // end of the text.
  for (std::string_view stop : {"\n### ", "\n## "}) {
    size_t s = text.find(stop, body_start);
    if (s != std::string::npos && s < body_end) body_end = s;
  }
  std::string body = text.substr(body_start, body_end - body_start);
  // Only this category's body is searched, so the same skill may also be listed under another
  // category.
  if (body.find(marker) != std::string::npos)
    return {std::string(text_in), fmt::format("skill {} already listed under category {} (no change)", str::quote(name),
                                              str::quote(category))};
  // For the body "- **a** — x\n" followed by "\n### dev", the trailing newline is cut, the entry
  // goes on the next line, and the rest starts with its own "\n". The blank line before the next
  // heading is thus kept.
  std::string next = text.substr(0, body_start) + trim_lf(body) + "\n" + entry + "\n" + text.substr(body_end);
  return {next, fmt::format("appended skill {} under category {}", str::quote(name), str::quote(category))};
}

// Drops the first line that holds the marker, whichever category it is in, and leaves the category
// heading in place. Without a match the text comes back unchanged, so index_remove writes nothing.
std::pair<std::string, std::string> remove_index_entry(std::string_view text, std::string_view name) {
  const std::string marker = fmt::format("- **{}**", name);
  std::vector<std::string> lines = str::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(marker) == std::string::npos) continue;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    return {str::join(lines, "\n"), fmt::format("removed skill {} from index", str::quote(name))};
  }
  return {std::string(text), fmt::format("skill {} not found in index (no change)", str::quote(name))};
}

// Builds the five tools over one Writer. An empty root_in selects the default library for `env`.
std::vector<runtime::ToolPtr> write_tools(const std::string& root_in, const paths::Env& env) {
  // Shared ownership, because each handler captures a copy of the pointer and runs after this
  // function has returned.
  auto w = std::make_shared<Writer>(root_in.empty() ? paths::soft_skills_dir(env) : root_in, env);
  using runtime::arg::string;
  auto s = [](const json& a, std::string_view k) { return runtime::arg_string(a, k); };
  // All tools declare the single "result" field, which has to match the key that result() fills.
  const runtime::Fields out{string("result", "the outcome")};
  std::vector<runtime::ToolPtr> tools;
  tools.push_back(runtime::must_make_function_tool(
      {.name = "softskill_create",
       .description =
           "Create a new soft-skill. Refuses if the skill already exists.\nArguments:\n  `agent`   (string, optional) "
           "— target agent name (e.g. \"investigator\"). Omit for leader/global skills.\n  `name`    (string, "
           "required) — lowercase-with-dashes skill name.\n  `content` (string, required) — full SKILL.md including "
           "YAML frontmatter.\nPath: softskills/<name>/SKILL.md (no agent) or softskills/<agent>/<name>/SKILL.md "
           "(with agent).",
       .args = {string("agent", "target agent name").opt(), string("name", "skill name"),
                string("content", "full SKILL.md")},
       .result = out},
      [w, s](runtime::ToolContext&, const json& a) -> Result<json> {
        return create(*w, s(a, "agent"), s(a, "name"), s(a, "content"));
      }));
  tools.push_back(runtime::must_make_function_tool(
      {.name = "softskill_update",
       .description =
           "Update an existing soft-skill. Refuses when the change is trivial (whitespace-only or below 3% "
           "diff).\nArguments:\n  `agent`   (string, optional) — target agent name. Must match the directory the "
           "skill was created in.\n  `name`    (string, required) — skill name.\n  `content` (string, required) — "
           "full SKILL.md.\n  `reason`  (string, required, ≥20 chars) — what genuinely improved.",
       .args = {string("agent", "target agent name").opt(), string("name", "skill name"),
                string("content", "full SKILL.md"), string("reason", "what genuinely improved")},
       .result = out},
      [w, s](runtime::ToolContext&, const json& a) -> Result<json> {
        return update(*w, s(a, "agent"), s(a, "name"), s(a, "content"), s(a, "reason"));
      }));
  tools.push_back(runtime::must_make_function_tool(
      {.name = "softskill_delete",
       .description =
           "Delete an existing soft-skill directory (SKILL.md + directory). Requires a substantive reason. Does NOT "
           "remove the INDEX.md entry — call softskill_index_remove for that.\nArguments:\n  `agent`  (string, "
           "optional) — target agent name. Must match the directory the skill lives in.\n  `name`   (string, "
           "required) — skill name.\n  `reason` (string, required, ≥20 chars) — why the skill is obsolete or "
           "superseded.",
       .args = {string("agent", "target agent name").opt(), string("name", "skill name"),
                string("reason", "why the skill is obsolete")},
       .result = out},
      [w, s](runtime::ToolContext&, const json& a) -> Result<json> {
        // The handler passes agent and name on separately; remove_skill does not split a qualified
        // "agent/name", so the agent has to come in its own argument.
        return remove_skill(*w, s(a, "agent"), s(a, "name"), s(a, "reason"));
      }));
  tools.push_back(runtime::must_make_function_tool(
      {.name = "softskill_index_append",
       .description =
           "Append an entry to the INDEX.md of the target agent (or the root INDEX.md when no agent is given). "
           "Creates the category section if it does not exist. Idempotent: a duplicate skill name is "
           "rejected.\nArguments:\n  `agent`    (string, optional) — target agent name.\n  `category` (string, "
           "required) — category heading.\n  `name`     (string, required) — skill name.\n  `summary`  (string, "
           "required) — one-line description.",
       .args = {string("agent", "target agent name").opt(), string("category", "category heading"),
                string("name", "skill name"), string("summary", "one-line description")},
       .result = out},
      [w, s](runtime::ToolContext&, const json& a) -> Result<json> {
        return index_append(*w, s(a, "agent"), s(a, "category"), s(a, "name"), s(a, "summary"));
      }));
  tools.push_back(runtime::must_make_function_tool(
      {.name = "softskill_index_remove",
       .description = "Remove a skill entry from INDEX.md. Call this after softskill_delete to keep the index "
                      "consistent. No-op if the entry is not found.\nArguments:\n  `agent` (string, optional) — "
                      "target agent name.\n  `name`  (string, required) — skill name to remove.",
       .args = {string("agent", "target agent name").opt(), string("name", "skill name to remove")},
       .result = out},
      [w, s](runtime::ToolContext&, const json& a) -> Result<json> {
        return index_remove(*w, s(a, "agent"), s(a, "name"));
      }));
  return tools;
}

}  // namespace ruvak::softskills
