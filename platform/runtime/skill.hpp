// Skills: folders of instructions that a model loads on demand.
//
// A skill is a directory <name>/ holding SKILL.md (YAML front matter, then
// Markdown instructions) and optionally further files (references/,
// assets/, scripts/). A skill source finds skills and reads them; the skill
// toolset offers three tools over a source:
//
//   list_skills                                   {"skills": [front matter, ...]}
//   load_skill           {"name"}                 {"skill_name", "frontmatter", "instructions"}
//   load_skill_resource  {"skill_name", "resource_path"}
//                                                 {"skill_name", "resource_path", "content"}
//
// and, before every model call whose source lists at least one skill, adds
// its instruction text followed by the skill list to the request's system
// instruction.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fsview.hpp"
#include "platform/runtime/mcp_origin.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::runtime {

// The front matter of SKILL.md.
struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::string license;
  std::string compatibility;
  std::string allowed_tools;    // "allowed-tools"
  std::string metadata = "{}";  // "metadata" as JSON text (a map)
};
// {"name", "description", then "license", "compatibility", "allowed-tools",
// "metadata" when set}.
nlohmann::json frontmatter_json(const SkillFrontmatter& fm);

struct SkillDocument {
  SkillFrontmatter frontmatter;
  std::string instructions;  // the Markdown after the front matter
};

// The largest resource load_skill_resource hands to a model.
inline constexpr size_t kMaxSkillResourceBytes = size_t{1} << 20;

// Reads a SKILL.md text. The first line is exactly "---" (LF or CRLF); the
// front matter runs to the next line that is exactly "---" and has a line
// end. Keys: name (required; check_skill_name), description (required, 1 to
// 1024 bytes), license, compatibility (at most 500 bytes), metadata (a map;
// its non-text values ignored), allowed-tools, and the registry's commands
// and permissions (lists of texts, ignored); other keys are refused. Errors
// are of kind Invalid.
Result<SkillDocument> parse_skill_md(std::string_view text);

// A skill name: 1 to 64 bytes of a-z, 0-9 and "-", not beginning or ending
// with "-", without two dashes in a row.
Status check_skill_name(std::string_view name);

// Where skills come from. Every operation that does not find the skill
// fails with an error of kind NotFound whose text holds "skill not found".
class SkillSource {
 public:
  virtual ~SkillSource() = default;
  // The front matter of every skill, in name order.
  virtual Result<std::vector<SkillFrontmatter>> list_frontmatters(const Context& ctx) = 0;
  virtual Result<SkillFrontmatter> load_frontmatter(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> load_instructions(const Context& ctx, const std::string& name) = 0;
  // One file of the skill's directory. `path` is relative to the skill's
  // directory; absolute paths and ".." elements are refused (kind Invalid),
  // and so is a file above kMaxSkillResourceBytes.
  virtual Result<std::string> load_resource(const Context& ctx, const std::string& name, const std::string& path) = 0;
};
using SkillSourcePtr = std::shared_ptr<SkillSource>;

// The error of a skill that does not exist.
Error skill_not_found(std::string_view name);

// The source over a directory view: every top-level directory (as the view
// lists it) holding SKILL.md is a skill, whose front matter must name the
// directory. A directory without SKILL.md is not a skill (skipped by the
// listing, "skill not found" by name); any other failure of one skill fails
// the whole listing.
SkillSourcePtr make_fs_skill_source(fs::FSPtr fsys);

// The resource path of a load, relative to the skill directory: "." and
// empty elements dropped; absolute paths, ".." elements and an empty result
// refused (kind Invalid).
Result<std::string> clean_resource_path(std::string_view path);

inline constexpr std::string_view kDefaultSkillToolsetName = "skill_toolset";
// The instruction put before the skill list when the caller gives none.
extern const std::string_view kDefaultSkillInstruction;

struct SkillToolsetOptions {
  std::string name{kDefaultSkillToolsetName};
  std::string instruction{kDefaultSkillInstruction};
};

// The three skill tools over `source`, rebuilt for every request; the
// toolset's process_request adds the instruction and the skill list. Fails
// without a source or with an empty name.
Result<ToolsetPtr> make_skill_toolset(SkillSourcePtr source, SkillToolsetOptions opts = {});

// The text put in front of a request: the instruction, a blank line, then
// "<available_skills>" with one "<skill>" element (name, description) per
// skill. Empty for no skills.
std::string skill_list_text(std::string_view instruction, const std::vector<SkillFrontmatter>& skills);

// A tool seen under another name (or with another declaration) that runs
// the wrapped tool. Declaration and process_request use the new name.
class ForwardingTool : public Tool, public McpServed {
 public:
  ForwardingTool(ToolPtr inner, std::string name, genai::FunctionDeclaration decl)
      : inner_(std::move(inner)), name_(std::move(name)), decl_(std::move(decl)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return inner_->description(); }
  std::optional<genai::FunctionDeclaration> declaration() const override { return decl_; }
  bool is_long_running() const override { return inner_->is_long_running(); }
  // A server's tool under another name still comes from that server.
  std::optional<McpOrigin> mcp_origin() const override { return mcp_origin_of(*inner_); }
  Result<nlohmann::json> run(ToolContext& tc, const nlohmann::json& args) override { return inner_->run(tc, args); }
  Status check_args(const nlohmann::json& args) const override { return inner_->check_args(args); }
  const ToolPtr& inner() const { return inner_; }

 private:
  ToolPtr inner_;
  std::string name_;
  genai::FunctionDeclaration decl_;
};

}  // namespace ruvak::runtime
