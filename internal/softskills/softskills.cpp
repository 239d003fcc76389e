/*
 * Checks and rewrites SKILL.md text, and wraps the runtime's skill toolset so that a library of
 * learned skills appears under tool names of its own. make_toolset stacks a guarded file view, a
 * tolerant skill source and the runtime toolset, then RenamedToolset swaps the names on each
 * listing and appends the recall tool. That tool shares one Recaller, which turns the library into
 * a vector store: scan picks the entries, corpus_hash tells whether they changed, and refresh
 * embeds them again only then. Each recall refreshes before it queries, so edits on disk show up
 * without a restart.
 */
#include "internal/softskills/softskills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "internal/ctxreads/ctxreads.hpp"
#include "internal/fsutil/symlink_fs.hpp"
#include "internal/paths/file_writers.hpp"
#include "internal/semindex/semindex.hpp"
#include "internal/skills/skills.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/skill.hpp"

namespace ruvak::softskills {

using nlohmann::json;

// Faults are reported in byte order, so "a_b-" is refused for '_' at index 1 before the trailing
// dash is reached. Length is tested first and in bytes: 33 two-byte characters make 66 and fail as
// too long, not as invalid characters.
Status validate_name(std::string_view name) {
  if (name.empty()) return Error("name is empty", ErrorKind::Invalid);
  if (name.size() > 64) return Error("name exceeds 64 chars", ErrorKind::Invalid);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      // The offending character whole, when it starts a multi-byte sequence.
      size_t width = 1;
      (void)str::decode_rune(name, i, width);
      // The width is raised to at least 1 so that the message shows something even when the byte
      // does not decode.
      return Error(fmt::format("name {} contains invalid character '{}' (allowed: a-z, 0-9, -)", str::quote(name),
                               name.substr(i, std::max<size_t>(width, 1))),
                   ErrorKind::Invalid);
    }
    // Only the two ends are tested, so "a--b" passes, while a lone "-" fails at index 0.
    if (c == '-' && (i == 0 || i + 1 == name.size()))
      return Error(fmt::format("name {} must not start or end with dash", str::quote(name)), ErrorKind::Invalid);
  }
  return ok_status();
}

// Works on the text alone, without a YAML parser, and returns the first failure. The name may also
// be qualified: for "x", both "name: x" and "name: team/x" pass, and normalize_skill_name turns
// the second into the first.
Status validate_skill_content(std::string_view name, std::string_view content) {
  if (!(content.size() > 3 && content.substr(0, 4) == "---\n"))
    return Error("content must start with `---` YAML frontmatter delimiter", ErrorKind::Invalid);
  // The search starts after the opening line, so the newline at index 3 cannot count as part of
  // the closing delimiter: "---\n---\n" has no front matter and is refused.
  size_t close = content.find("\n---", 4);
  if (close == std::string_view::npos)
    return Error("content missing closing `---` for YAML frontmatter", ErrorKind::Invalid);
  // The region ends with the closing dashes, so a "name:" or "description:" in the body cannot
  // satisfy the checks below.
  std::string_view region = content.substr(0, close + 4);
  if (region.find("name:") == std::string_view::npos) return Error("frontmatter missing `name:`", ErrorKind::Invalid);
  if (region.find("description:") == std::string_view::npos)
    return Error("frontmatter missing `description:`", ErrorKind::Invalid);
  const std::string suffix = "/" + std::string(name);
  for (const auto& line : str::split(region, "\n")) {
    std::string_view t = str::trim_space(line);
    if (t.substr(0, 5) != "name:") continue;
    std::string_view v = str::trim_space(t.substr(5));
    // The size test must come first: without it the subtraction would wrap for a short value and
    // substr would throw.
    if (v == name || (v.size() >= suffix.size() && v.substr(v.size() - suffix.size()) == suffix)) return ok_status();
  }
  return Error(fmt::format("frontmatter `name:` must equal {} (the directory name)", str::quote(name)),
               ErrorKind::Invalid);
}

// Copies line by line and replaces only front-matter lines whose value ends in "/<name>". For "x",
// "  name:   team/x  " becomes "name: x", while "name: x-y" stays as it is. Text whose first line
// is not "---" comes back unchanged.
std::string normalize_skill_name(std::string_view content, std::string_view name) {
  std::string out;
  out.reserve(content.size());
  const std::string suffix = "/" + std::string(name);
  bool first = true, in_fm = false, done = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    // Each line keeps its newline, so copied lines are byte for byte the same, including a last
    // line without one.
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    // Trimming also removes a carriage return, so "---\r\n" counts as a delimiter. A rewritten
    // line ends in a plain "\n" even when the original ended in "\r\n".
    std::string_view t = str::trim_space(line);
    if (first) {
      first = false;
      in_fm = t == "---";
      out += line;
      continue;
    }
    if (in_fm && !done) {
      if (t == "---") {
        // From here on lines are only copied, which leaves a "name: team/x" in the body untouched.
        done = true;
      } else if (t.substr(0, 5) == "name:") {
        std::string_view v = str::trim_space(t.substr(5));
        if (v.size() >= suffix.size() && v.substr(v.size() - suffix.size()) == suffix) {
          out += "name: " + std::string(name) + "\n";
          continue;
        }
      }
    }
    out += line;
  }
  return out;
}

// --- Toolset ---

namespace {

// The tool names in this text must match the right-hand names of rename_table, and the "skill not
// found" wording must match what the loader answers, or the model is sent to tools that do not
// exist.
const std::string_view kInstruction =
    "Soft skills are learned procedures that a curator agent distilled from past sessions. They sit beside the "
    "authored skills but are generated automatically, so treat them as hints, not as authoritative "
    "documentation.\n"
    "- Call list_softskills once at the start of any non-trivial task; it is cheap (only front matter comes "
    "back).\n"
    "- When a soft skill looks relevant, call load_softskill with the argument literally called `name` (not "
    "`skill_name`) before you plan.\n"
    "- Use load_softskill_resource for files inside a soft-skill directory (references/*, assets/*, scripts/*).\n"
    "- When a soft skill conflicts with an authored skill or a tool's own documentation, prefer the authored "
    "source and mention the conflict in your reply.\n"
    "- Never use load_skill for names returned by list_softskills: load_skill reads the authored skills and "
    "answers \"skill not found\" for soft skills, which only load_softskill reaches.";

// The map is allocated once and not freed, so no destructor runs at exit while another thread may
// still look up a name. Only names are mapped; the tools keep their argument names.
const std::map<std::string, std::string>& rename_table() {
  static const auto* t = new std::map<std::string, std::string>{{"list_skills", "list_softskills"},
                                                                {"load_skill", "load_softskill"},
                                                                {"load_skill_resource", "load_softskill_resource"}};
  return *t;
}

// Decorates a toolset by changing names only: calls still reach the inner tools through
// ForwardingTool, and request processing passes straight through.
class RenamedToolset final : public runtime::Toolset {
 public:
  RenamedToolset(runtime::ToolsetPtr inner, runtime::ToolPtr recall)
      : inner_(std::move(inner)), recall_(std::move(recall)) {}
  std::string name() const override { return inner_->name(); }
  Result<std::vector<runtime::ToolPtr>> tools(runtime::CallbackContext& ctx) override {
    RUVAK_ASSIGN(auto list, inner_->tools(ctx));
    // Tools that are null or not in the table stay in the list as they are. A listed tool without
    // a declaration fails the whole listing, since it could not be offered under its new name.
    for (auto& t : list) {
      if (!t) continue;
      auto it = rename_table().find(t->name());
      if (it == rename_table().end()) continue;
      auto decl = t->declaration();
      if (!decl) return Error(fmt::format("softskills: tool {} has no declaration", str::quote(t->name())));
      // The declaration and the wrapper must carry the same name: the first is what is declared to
      // the model, the second is what a call is matched against.
      decl->name = it->second;
      t = std::make_shared<runtime::ForwardingTool>(t, it->second, std::move(*decl));
    }
    if (recall_) list.push_back(recall_);
    return list;
  }
  Status process_request(runtime::ToolContext& tc, genai::LLMRequest& req) override {
    return inner_->process_request(tc, req);
  }

 private:
  runtime::ToolsetPtr inner_;
  // Null when there is no embedder or when the recall tool could not be made; tools() then adds
  // nothing.
  runtime::ToolPtr recall_;
};

// --- Recall ---

struct RecallEntry {
  // Both the directory name and the front-matter name, which scan requires to be equal.
  std::string name;
  // Trimmed, so blanks around the text do not change the corpus hash.
  std::string description;
};

// 64-bit FNV-1a, used for the store's item ids, so a name gets the same id in every run. refresh
// compares the corpus hash and the count, not the ids, so changing this function would not by
// itself rebuild an existing index.
uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  // Read as unsigned: a signed char above 127 would be sign-extended and give another hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Covers names and descriptions but not bodies, so editing a skill's steps does not cause a
// rebuild. The NUL after each field keeps the boundaries: without it ("ab", "c") and ("a", "bc")
// would hash alike.
std::string corpus_hash(const std::vector<RecallEntry>& entries) {
  std::string buf;
  for (const auto& e : entries) {
    buf += e.name;
    buf.push_back('\0');
    buf += e.description;
    buf.push_back('\0');
  }
  return hash::sha256_hex(buf);
}

// The skills directly in `dir` that load_softskill loads, by name: a
// SKILL.md that reads as a skill and names its own directory. A skill
// recalled is one the model can load.
Result<std::vector<RecallEntry>> scan(const std::string& dir) {
  auto names = fs::list_dir(dir);
  if (!names.ok()) {
    // A library that does not exist yet is an empty one; other listing errors are returned, so
    // that refresh does not wipe the index over them.
    if (names.error().is(ErrorKind::NotFound)) return std::vector<RecallEntry>{};
    return names.error();
  }
  std::vector<RecallEntry> out;
  for (const auto& n : *names) {
    const std::string p = path::join({dir, n});
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are not followed
    const std::string md = path::join({p, "SKILL.md"});
    auto abs = path::abs(md);
    // Asked before the file is opened, so a withheld skill's text is neither read nor sent to the
    // embedder.
    if (ctxreads::withheld(ctxreads::Place::SkillFile, abs.ok() ? *abs : md)) continue;
    auto text = fs::read_config_file(md);
    if (!text.ok()) continue;
    auto doc = runtime::parse_skill_md(*text);
    // One unreadable or misnamed skill is skipped without failing the scan. An agent's directory
    // drops out above, having no SKILL.md of its own.
    if (!doc.ok() || doc->frontmatter.name != n) continue;
    out.push_back({n, std::string(str::trim_space(doc->frontmatter.description))});
  }
  // Names are directory names, so each comes once.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

class Recaller {
 public:
  Recaller(std::string dir, std::unique_ptr<semindex::Store> store) : dir_(std::move(dir)), store_(std::move(store)) {}

  // Brings the store in line with the directory, or returns early when hash and count both match.
  // The count is compared too, because the recorded hash alone does not show that the store still
  // holds the vectors.
  Status refresh(const Context& ctx) {
    std::lock_guard lock(mu_);
    RUVAK_ASSIGN(auto entries, scan(dir_));
    const std::string hash = corpus_hash(entries);
    if (store_->manifest().corpus_hash == hash && store_->len() == static_cast<int64_t>(entries.size()))
      return ok_status();
    store_->reset();
    std::vector<semindex::Item> items;
    for (const auto& e : entries) {
      nlohmann::ordered_json meta;
      meta["description"] = e.description;
      meta["name"] = e.name;
      // The embedded text is name and description; the metadata carries both again, since the
      // recall tool builds its answer from it.
      items.push_back({fnv1a64(e.name), e.name + "\n" + e.description, ruvak::json::dump(meta)});
    }
    if (!items.empty()) RUVAK_TRY(store_->upsert(ctx, items));
    // Set only after the upsert succeeded, so a failed embedding does not record the new corpus as
    // indexed. An empty library skips the upsert but still records its hash.
    store_->set_corpus_hash(hash);
    return store_->save();
  }

  // A store whose vectors could not be read is rebuilt from the skills
  // before it answers.
  Result<std::vector<semindex::Hit>> query(const Context& ctx, const std::string& q, int k) {
    auto hits = store_->query(ctx, q, k);
    // When loading failed, the first outcome is dropped, whether hits or an error, and the query
    // is repeated after the refresh.
    if (store_->load().ok()) return hits;
    // refresh locks mu_, which is not recursive, so this method must not hold it here.
    RUVAK_TRY(refresh(ctx));
    return store_->query(ctx, q, k);
  }

  std::vector<std::string> take_reports() { return store_->take_reports(); }

 private:
  std::string dir_;
  std::unique_ptr<semindex::Store> store_;
  // Serializes refreshes, so that two calls do not reset and fill the store at the same time.
  std::mutex mu_;
};

}  // namespace

Result<runtime::ToolPtr> make_recall_tool(const Context& ctx, const std::string& dir_in, embed::EmbedderPtr embedder,
                                          const paths::Env& env) {
  // No embedder is a success with a null tool, so callers must test the pointer as well as the
  // result.
  if (!embedder) return runtime::ToolPtr();
  const std::string dir = dir_in.empty() ? paths::soft_skills_dir(env) : dir_in;
  RUVAK_ASSIGN(auto store, semindex::Store::open(path::join({paths::index_dir(env), "softskills"}), embedder));
  // Shared with the tool's handler below, which keeps the store alive for as long as the tool
  // exists.
  auto rec = std::make_shared<Recaller>(dir, std::move(store));
  (void)rec->refresh(ctx);
  return runtime::make_function_tool(
      {.name = "recall_softskills",
       .description =
           "Semantically rank curator-distilled soft-skills by relevance to a task. Call this FIRST with the user's "
           "task as `query`, then `load_softskill` the top matches by `name`. Complements (does not replace) "
           "`list_softskills`. Arguments: `query` (string, required) — the task or question; `k` (int, optional, "
           "default 5) — how many matches to return.",
       .args = {runtime::arg::string("query", "the task or question"),
                runtime::arg::integer("k", "how many matches to return (default 5)").opt()},
       .result = runtime::Fields{runtime::arg::record_list(
                                     "skills", "the matches, best first",
                                     {runtime::arg::string("name", ""), runtime::arg::string("description", ""),
                                      runtime::arg::number("score", "")}),
                                 runtime::arg::string_list("warnings", "").opt()}},
      [rec](runtime::ToolContext&, const json& args) -> Result<json> {
        const std::string q(str::trim_space(runtime::arg_string(args, "query")));
        if (q.empty()) return Error("query is required", ErrorKind::Invalid);
        // A missing, non-integer, zero or negative k means 5. Large values are capped at 1048576
        // before the cast, so 5000000000 cannot overflow int.
        int k = 5;
        if (auto it = args.find("k"); it != args.end() && it->is_number_integer() && it->get<int64_t>() > 0)
          k = static_cast<int>(std::min<int64_t>(it->get<int64_t>(), 1 << 20));
        // A context of its own: a cancelled turn does not stop a refresh.
        (void)rec->refresh(Context());
        // A failed refresh does not end the call: the query runs on what the store holds.
        auto found = rec->query(Context(), q, k);
        // Taken after the query, so that reports from a rebuild inside it are included, and before
        // the error check, so that a failure can carry the first of them.
        auto warnings = rec->take_reports();
        if (!found.ok()) return warnings.empty() ? found.error() : Error::wrap(warnings.front(), found.error());
        const auto& hits = *found;
        json skills = json::array();
        for (const auto& h : hits) {
          std::string name, description;
          // Parsing without exceptions: broken metadata gives a value that is not an object, and
          // the hit is listed with empty strings and its score.
          auto meta = json::parse(h.meta, nullptr, false);
          if (meta.is_object()) {
            if (auto n = meta.find("name"); n != meta.end() && n->is_string()) name = n->get<std::string>();
            if (auto d = meta.find("description"); d != meta.end() && d->is_string())
              description = d->get<std::string>();
          }
          skills.push_back(json{{"name", name}, {"description", description}, {"score", h.score}});
        }
        json out{{"skills", std::move(skills)}};
        if (!warnings.empty()) out["warnings"] = std::move(warnings);
        return out;
      });
}

// The directory must exist before the views over it are built. The resolved path is also handed to
// make_recall_tool, so listing and recall work on the same library.
Result<runtime::ToolsetPtr> make_toolset(const Context& ctx, const std::string& dir_in, embed::EmbedderPtr embedder,
                                         const paths::Env& env) {
  const std::string dir = dir_in.empty() ? paths::soft_skills_dir(env) : dir_in;
  // A library in the project is made only where it resolves inside it.
  if (auto st = paths::make_dirs(dir, env, 0755); !st.ok()) return Error::wrap("softskills dir", st.error());
  fs::FSPtr view = skills::make_guarded_fs(fsutil::make_symlink_dir_fs(dir), dir);
  auto source = skills::make_tolerant_source(runtime::make_fs_skill_source(view), view, "softskills");
  auto ts = runtime::make_skill_toolset(source, {.name = "softskills", .instruction = std::string(kInstruction)});
  if (!ts.ok()) return Error::wrap("softskills toolset", ts.error());
  runtime::ToolPtr recall;
  if (embedder) {
    auto r = make_recall_tool(ctx, dir, embedder, env);
    // Recall is an extra: if its store cannot be opened, the toolset is still returned with the
    // three renamed tools.
    if (r.ok()) recall = *r;
  }
  return runtime::ToolsetPtr(std::make_shared<RenamedToolset>(std::move(*ts), std::move(recall)));
}

}  // namespace ruvak::softskills
