/*
 * Turns the text of SKILL.md files into checked front matter and instructions, serves them from a
 * directory view, and offers them to a model. A read by name passes through FsSkillSource::load,
 * which reads the file and hands it to parse_skill_md; the listing takes the same path for each
 * top-level directory. The toolset puts three tools over a source and, in process_request, writes
 * the current skill list into the system instruction. The source holds nothing but the view and
 * the tools share one source pointer, so no parsed skill is kept between calls.
 */
#include "platform/runtime/skill.hpp"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::runtime {

using nlohmann::json;

// The text names the three tools and the load_skill argument as build_tools declares them, so a
// rename there has to be repeated here. The header's extern declaration is what gives this const
// external linkage.
const std::string_view kDefaultSkillInstruction =
    "Skills are folders of instructions and resources for specialised tasks. Call list_skills to see what "
    "exists, load_skill with the argument `name` to read a skill's instructions, and load_skill_resource for "
    "files inside a skill's directory.";

// Name and description are written even when empty; the other keys appear only when set, so a
// reader can tell by the key's presence. Metadata is held as JSON text and parsed back here, which
// nests it as an object instead of a quoted string.
json frontmatter_json(const SkillFrontmatter& fm) {
  json out = json::object();
  out["name"] = fm.name;
  out["description"] = fm.description;
  if (!fm.license.empty()) out["license"] = fm.license;
  if (!fm.compatibility.empty()) out["compatibility"] = fm.compatibility;
  if (!fm.allowed_tools.empty()) out["allowed-tools"] = fm.allowed_tools;
  // The default "{}" and an empty text both count as no metadata.
  if (fm.metadata != "{}" && !fm.metadata.empty()) {
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, and
    // the key is then left out.
    auto m = json::parse(fm.metadata, nullptr, false);
    if (!m.is_discarded()) out["metadata"] = std::move(m);
  }
  return out;
}

// The checks run from the cheapest up, and the later ones lean on the earlier: front() and back()
// need the name to be non-empty. For example "a-b" passes, "-ab" stops at the edge check and
// "a--b" at the last one.
Status check_skill_name(std::string_view name) {
  if (name.empty()) return Error("skill name is empty", ErrorKind::Invalid);
  if (name.size() > 64) return Error("skill name exceeds 64 characters", ErrorKind::Invalid);
  // The test is per byte, so the bytes of a multi-byte UTF-8 letter fall outside the ranges and
  // the name is refused.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return Error(fmt::format("skill name {} may hold only a-z, 0-9 and -", str::quote(name)), ErrorKind::Invalid);
  }
  if (name.front() == '-' || name.back() == '-')
    return Error(fmt::format("skill name {} must not start or end with -", str::quote(name)), ErrorKind::Invalid);
  if (name.find("--") != std::string_view::npos)
    return Error(fmt::format("skill name {} must not hold two dashes in a row", str::quote(name)), ErrorKind::Invalid);
  return ok_status();
}

namespace {

// Gives the parser's errors one prefix and the kind Invalid; load then wraps them once more with
// the skill's name.
Error invalid(std::string msg) { return Error("SKILL.md: " + std::move(msg), ErrorKind::Invalid); }

// The line starting at `pos` without its line end, and the position after
// it; `ended` tells whether a line feed closed it.
std::string_view line_at(std::string_view text, size_t pos, size_t& next, bool& ended) {
  // For "ab\r\ncd" and pos 0 the line feed is at 3, so next becomes 4 and the line is "ab". From
  // pos 4 no line feed follows: next becomes 6, the text's size, which ends the caller's loop, and
  // ended is false.
  size_t nl = text.find('\n', pos);
  ended = nl != std::string_view::npos;
  size_t end = ended ? nl : text.size();
  next = ended ? nl + 1 : text.size();
  std::string_view line = text.substr(pos, end - pos);
  // One carriage return is dropped even when no line feed follows it, so a final "---\r" also
  // reads as "---".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Works in two steps: whole lines are scanned to find the bounds of the front matter, then only
// that slice goes to the YAML parser. For "---\nname: a\n---\nbody" fm_start is 4, fm_end is 12
// and pos ends at 16, where the instructions begin. Nothing in the instructions is changed, line
// ends included.
Result<SkillDocument> parse_skill_md(std::string_view text) {
  size_t pos = 0;
  bool ended = false;
  // The order of the two tests matters: line_at sets ended, and || evaluates its left side first.
  // Swapped, the test would see the initial false and refuse every text.
  if (line_at(text, 0, pos, ended) != "---" || !ended) return invalid("must start with a \"---\" line");
  const size_t fm_start = pos;
  // Stays npos until a closing line is found, which the check after the loop relies on.
  size_t fm_end = std::string_view::npos;
  while (pos < text.size()) {
    size_t next = 0;
    std::string_view line = line_at(text, pos, next, ended);
    // The first such line closes the front matter, so a later "---" in the Markdown is part of the
    // instructions. A line with leading or trailing blanks does not match.
    if (line == "---") {
      if (!ended) return invalid("the closing \"---\" line has no line end");
      fm_end = pos;
      pos = next;
      break;
    }
    pos = next;
  }
  if (fm_end == std::string_view::npos) return invalid("front matter is not closed by a \"---\" line");

  SkillDocument doc;
  YAML::Node root;
  // yaml-cpp reports a syntax error by throwing; it is turned into an error result here, so
  // callers have a single failure path.
  try {
    root = YAML::Load(std::string(text.substr(fm_start, fm_end - fm_start)));
  } catch (const std::exception& e) {
    return invalid(fmt::format("front matter: {}", e.what()));
  }
  // Empty front matter loads as a null node, so "---\n---\n" is refused here as well.
  if (!root.IsMap()) return invalid("front matter is not a map");
  // A key without a value is null and leaves the field empty, so a bare "name:" ends in the
  // "lacks" error below. Other scalars keep their written text: a license of 2 is stored as "2".
  auto scalar = [](const YAML::Node& n, const std::string& key, std::string& out) -> Status {
    if (n.IsNull()) return ok_status();
    if (!n.IsScalar()) return invalid(fmt::format("front matter {} must be a text", str::quote(key)));
    out = n.Scalar();
    return ok_status();
  };
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) return invalid("front matter keys must be texts");
    const std::string key = it->first.Scalar();
    const YAML::Node v = it->second;
    auto& fm = doc.frontmatter;
    if (key == "name") {
      RUVAK_TRY(scalar(v, key, fm.name));
    } else if (key == "description") {
      RUVAK_TRY(scalar(v, key, fm.description));
    } else if (key == "license") {
      RUVAK_TRY(scalar(v, key, fm.license));
    } else if (key == "compatibility") {
      RUVAK_TRY(scalar(v, key, fm.compatibility));
    } else if (key == "allowed-tools") {
      RUVAK_TRY(scalar(v, key, fm.allowed_tools));
    } else if (key == "metadata") {
      // Leaves the default "{}" in place, as if the key were absent.
      if (v.IsNull()) continue;
      if (!v.IsMap()) return invalid("front matter \"metadata\" must be a map");
      // Text values are kept; others (a registry's "tags" list, say) are
      // ignored.
      json m = json::object();
      for (auto mi = v.begin(); mi != v.end(); ++mi) {
        if (!mi->first.IsScalar()) return invalid("front matter \"metadata\" keys must be texts");
        const YAML::Node mv = mi->second;
        // Numbers and truth values are scalars too, so "version: 2" is kept as the text "2". A key
        // without a value is null, not a scalar, and drops out.
        if (mv.IsScalar()) m[mi->first.Scalar()] = mv.Scalar();
      }
      // Stored as text, which frontmatter_json parses back.
      fm.metadata = ruvak::json::dump(m);
    } else if (key == "commands" || key == "permissions") {
      // What a registry installs with the skill (slash commands, permission
      // sets); nothing a skill load uses.
      if (v.IsNull()) continue;
      // The shape is checked although the content is dropped. An empty list passes; an element
      // that is a map, a list or null does not.
      if (!v.IsSequence()) return invalid(fmt::format("front matter {} must be a list of texts", str::quote(key)));
      for (auto e = v.begin(); e != v.end(); ++e)
        if (!e->IsScalar()) return invalid(fmt::format("front matter {} must be a list of texts", str::quote(key)));
    } else {
      // Refusing unknown keys makes a misspelt one such as "licence" show up as an error instead
      // of vanishing.
      return invalid(fmt::format("unknown front matter key {}", str::quote(key)));
    }
  }
  // The required keys can be judged only after the loop, since they may come in any order. Testing
  // for an empty name first gives the clearer "lacks" message instead of the one from
  // check_skill_name.
  if (doc.frontmatter.name.empty()) return invalid("front matter lacks \"name\"");
  if (auto st = check_skill_name(doc.frontmatter.name); !st.ok()) return invalid(st.error().message());
  if (doc.frontmatter.description.empty()) return invalid("front matter lacks \"description\"");
  // The limits count bytes, not characters: 512 two-byte letters fill the 1024 exactly.
  if (doc.frontmatter.description.size() > 1024) return invalid("description exceeds 1024 bytes");
  if (doc.frontmatter.compatibility.size() > 500) return invalid("compatibility exceeds 500 bytes");
  // When nothing follows the closing line, pos equals the text's size and substr gives an empty
  // string.
  doc.instructions = std::string(text.substr(pos));
  return doc;
}

// Used for malformed and missing names alike. The listing depends on its kind, NotFound, to skip
// directories that are not skills.
Error skill_not_found(std::string_view name) {
  return Error(fmt::format("skill not found: {}", str::quote(name)), ErrorKind::NotFound);
}

// Works on path elements without resolving them: "./references//api.md" becomes
// "references/api.md", while "a/../b" is refused although it would end up inside the directory.
Result<std::string> clean_resource_path(std::string_view path) {
  if (path.empty()) return Error("resource path is empty", ErrorKind::Invalid);
  // Has to come before the split: dropping empty elements would lose the leading slash and turn
  // "/etc/x" into "etc/x".
  if (path.front() == '/')
    return Error(fmt::format("resource path {} is absolute", str::quote(path)), ErrorKind::Invalid);
  std::vector<std::string> kept;
  for (auto& el : str::split(path, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..")
      return Error(fmt::format("resource path {} leaves the skill directory", str::quote(path)), ErrorKind::Invalid);
    kept.push_back(el);
  }
  // Reached with paths such as "." or "./", whose elements were all dropped.
  if (kept.empty()) return Error(fmt::format("resource path {} names no file", str::quote(path)), ErrorKind::Invalid);
  return str::join(kept, "/");
}

namespace {

// Every operation reads SKILL.md again through the view, so the next call works on what the view
// returns then.
class FsSkillSource final : public SkillSource {
 public:
  explicit FsSkillSource(fs::FSPtr fsys) : fsys_(std::move(fsys)) {}

  Result<std::vector<SkillFrontmatter>> list_frontmatters(const Context& ctx) override {
    // Nothing is sorted here: the name order promised by SkillSource is the order in which
    // read_dir returns the entries.
    RUVAK_ASSIGN(auto entries, fsys_->read_dir("."));
    std::vector<SkillFrontmatter> out;
    for (const auto& e : entries) {
      if (!e->is_dir()) continue;
      auto fm = load_frontmatter(ctx, e->name());
      if (!fm.ok()) {
        // A directory whose name breaks the skill name rules is skipped too if it has no SKILL.md.
        // With one it fails the listing, because front matter cannot validly name it.
        if (fm.error().is(ErrorKind::NotFound)) continue;
        return fm.error();
      }
      out.push_back(std::move(*fm));
    }
    return out;
  }

  Result<SkillFrontmatter> load_frontmatter(const Context&, const std::string& name) override {
    RUVAK_ASSIGN(auto doc, load(name));
    return std::move(doc.frontmatter);
  }

  Result<std::string> load_instructions(const Context&, const std::string& name) override {
    // The whole document is checked even though only the body is returned, so faulty front matter
    // also blocks the instructions.
    RUVAK_ASSIGN(auto doc, load(name));
    return std::move(doc.instructions);
  }

  Result<std::string> load_resource(const Context&, const std::string& name, const std::string& path) override {
    RUVAK_ASSIGN(auto rel, clean_resource_path(path));
    // Run for its checks alone, the document is dropped. It proves that the name is a single
    // directory holding a valid skill before the name is joined into a path. The resource path is
    // cleaned earlier, so a bad path gives Invalid even when the skill is missing.
    RUVAK_TRY(load(name));
    const std::string full = name + "/" + rel;
    // Asking for the file's details first lets a directory get its own error and an oversized file
    // be refused before it is read into memory.
    auto info = fsys_->stat(full);
    if (!info.ok()) {
      if (info.error().is(ErrorKind::NotFound))
        return Error(fmt::format("skill {}: resource {} not found", str::quote(name), str::quote(rel)),
                     ErrorKind::NotFound);
      return Error::wrap(fmt::format("skill {}: resource {}", str::quote(name), str::quote(rel)), info.error());
    }
    if (info->is_dir())
      return Error(fmt::format("skill {}: resource {} is a directory", str::quote(name), str::quote(rel)),
                   ErrorKind::Invalid);
    auto too_big = [&] {
      return Error(fmt::format("skill {}: resource {} exceeds the limit of {} bytes", str::quote(name), str::quote(rel),
                               kMaxSkillResourceBytes),
                   ErrorKind::Invalid);
    };
    // The limit is inclusive: 1048576 bytes pass, 1048577 do not.
    if (info->size > static_cast<int64_t>(kMaxSkillResourceBytes)) return too_big();
    RUVAK_ASSIGN(auto content, fsys_->read_file(full));
    if (content.size() > kMaxSkillResourceBytes) return too_big();  // grew since stat
    return content;
  }

 private:
  // The gate in front of each read by name. It checks the form of the name, reads, parses, and
  // compares the names. A malformed name is answered as not found, just like an absent one.
  Result<SkillDocument> load(const std::string& name) {
    // A name is one directory of the view, never a path.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !fs::valid_view_path(name))
      return skill_not_found(name);
    auto text = fsys_->read_file(name + "/SKILL.md");
    if (!text.ok()) {
      if (text.error().is(ErrorKind::NotFound)) return skill_not_found(name);
      // A plain file of the skill's name reads as "not a directory".
      auto info = fsys_->stat(name);
      // If stat fails as well, or the name is a directory after all, the caller gets the first
      // error, the one from reading.
      if (info.ok() && !info->is_dir()) return skill_not_found(name);
      return Error::wrap(fmt::format("skill {}", str::quote(name)), text.error());
    }
    auto doc = parse_skill_md(*text);
    if (!doc.ok()) return Error::wrap(fmt::format("skill {}", str::quote(name)), doc.error());
    // Keeps listed names loadable: a directory gamma whose file says "other" would be listed under
    // a name that finds nothing.
    if (doc->frontmatter.name != name)
      return Error(fmt::format("skill {}: SKILL.md names {}, not its directory", str::quote(name),
                               str::quote(doc->frontmatter.name)),
                   ErrorKind::Invalid);
    return std::move(*doc);
  }

  fs::FSPtr fsys_;
};

}  // namespace

SkillSourcePtr make_fs_skill_source(fs::FSPtr fsys) { return std::make_shared<FsSkillSource>(std::move(fsys)); }

// An empty list gives an empty text, without even the instruction; process_request takes that as
// nothing to add.
std::string skill_list_text(std::string_view instruction, const std::vector<SkillFrontmatter>& skills) {
  if (skills.empty()) return "";
  // Keeps a name or description from opening or closing an element. Each input character is looked
  // at once, so the "&" of an added "&lt;" is not escaped again. The instruction is not passed
  // through here.
  auto esc = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
      }
    }
    return out;
  };
  std::string out(instruction);
  if (!out.empty()) out += "\n\n";
  out += "<available_skills>\n";
  for (const auto& s : skills) {
    out += "<skill>\n<name>\n" + esc(s.name) + "\n</name>\n<description>\n" + esc(s.description) +
           "\n</description>\n</skill>\n";
  }
  out += "</available_skills>";
  return out;
}

namespace {

// The tools are made once, in the constructor, and tools() hands out the same objects on each
// call; only the skill list is read anew per request.
class SkillToolset final : public Toolset {
 public:
  SkillToolset(SkillSourcePtr source, SkillToolsetOptions opts) : source_(std::move(source)), opts_(std::move(opts)) {
    build_tools();
  }

  std::string name() const override { return opts_.name; }
  Result<std::vector<ToolPtr>> tools(CallbackContext&) override { return tools_; }

  Status process_request(ToolContext& tc, genai::LLMRequest& req) override {
    auto listed = source_->list_frontmatters(tc.context());
    if (!listed.ok()) {
      // The tools still work; the model only misses the list this turn.
      log::printf("{}: skill list left out: {}", opts_.name, listed.error().message());
      return ok_status();
    }
    std::string text = skill_list_text(opts_.instruction, *listed);
    if (text.empty()) return ok_status();
    // Created only once there is text to add, so a request without skills keeps its instruction
    // unset. It must exist before the reference to its parts is taken.
    if (!req.config.system_instruction) req.config.system_instruction = genai::Content{};
    auto& parts = req.config.system_instruction->parts;
    if (!parts.empty()) text = "\n\n" + text;  // parts are read joined
    parts.push_back(genai::Part::from_text(std::move(text)));
    return ok_status();
  }

 private:
  void build_tools() {
    // The declarations are the same for every skill toolset.
    static const auto list_decl =
        must_declare_function_tool({.name = "list_skills",
                                    .description = "Lists the available skills with their name and description.",
                                    .args = {},
                                    .result = std::nullopt});
    static const auto load_decl =
        must_declare_function_tool({.name = "load_skill",
                                    .description = "Loads a skill's instructions by its name.",
                                    .args = {arg::string("name", "the skill's name, as list_skills gives it")},
                                    .result = std::nullopt});
    static const auto resource_decl = must_declare_function_tool(
        {.name = "load_skill_resource",
         .description = "Reads one file of a skill's directory (references/, assets/, scripts/).",
         .args = {arg::string("skill_name", "the skill's name"),
                  arg::string("resource_path", "the file's path inside the skill's directory, e.g. references/api.md")},
         .result = std::nullopt});
    // The lambdas capture this copy, not the toolset itself, so a tool that outlives the toolset
    // still holds a live source.
    SkillSourcePtr src = source_;
    tools_.push_back(must_make_function_tool(list_decl, [src](ToolContext& tc, const json&) -> Result<json> {
      // Here a listing failure goes back as the tool's error, whereas process_request logs it and
      // carries on.
      RUVAK_ASSIGN(auto listed, src->list_frontmatters(tc.context()));
      // Starting from an array makes the answer [] when there are no skills; a default json value
      // would be null.
      json skills = json::array();
      for (const auto& fm : listed) skills.push_back(frontmatter_json(fm));
      return json{{"skills", std::move(skills)}};
    }));
    tools_.push_back(must_make_function_tool(load_decl, [src](ToolContext& tc, const json& args) -> Result<json> {
      const std::string name = arg_string(args, "name");
      // A name without a skill ends here, so the instructions are asked for only once the front
      // matter has loaded.
      RUVAK_ASSIGN(auto fm, src->load_frontmatter(tc.context(), name));
      RUVAK_ASSIGN(auto body, src->load_instructions(tc.context(), name));
      return json{{"skill_name", name}, {"frontmatter", frontmatter_json(fm)}, {"instructions", body}};
    }));
    tools_.push_back(must_make_function_tool(resource_decl, [src](ToolContext& tc, const json& args) -> Result<json> {
      const std::string name = arg_string(args, "skill_name");
      const std::string path = arg_string(args, "resource_path");
      RUVAK_ASSIGN(auto content, src->load_resource(tc.context(), name, path));
      return json{{"skill_name", name}, {"resource_path", path}, {"content", content}};
    }));
  }

  SkillSourcePtr source_;
  SkillToolsetOptions opts_;
  std::vector<ToolPtr> tools_;
};

}  // namespace

Result<ToolsetPtr> make_skill_toolset(SkillSourcePtr source, SkillToolsetOptions opts) {
  // Checked at construction because process_request and the tools use the pointer without testing
  // it again.
  if (!source) return Error("skill toolset: no skill source", ErrorKind::Invalid);
  if (opts.name.empty()) return Error("skill toolset: empty name", ErrorKind::Invalid);
  return ToolsetPtr(std::make_shared<SkillToolset>(std::move(source), std::move(opts)));
}

}  // namespace ruvak::runtime
