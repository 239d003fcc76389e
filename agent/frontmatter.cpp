#include "agent/frontmatter.hpp"

#include <set>

#include <yaml-cpp/yaml.h>

#include "base/strings.hpp"

namespace ruvak::agent {

bool InstructionFrontmatter::has_any() const {
  auto has = [](const std::optional<std::vector<std::string>>& l) { return l && !l->empty(); };
  return !name.empty() || !description.empty() || !model.empty() || has(tools) || has(skills) || has(mcp_servers);
}

namespace {

// Thrown inside this file only, for a front matter of the wrong shape.
struct ShapeError {};

// A YAML scalar's text; null gives the empty text; anything else is refused.
std::string scalar_text(const YAML::Node& n) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) throw ShapeError{};
  return n.Scalar();
}

// A list of strings, element by element, unchanged.
std::vector<std::string> string_list(const YAML::Node& n) {
  if (!n.IsSequence()) throw ShapeError{};
  std::vector<std::string> out;
  for (YAML::const_iterator it = n.begin(); it != n.end(); ++it) out.push_back(scalar_text(YAML::Node(*it)));
  return out;
}

// A comma-separated text or a list.
std::optional<std::vector<std::string>> comma_or_list(const YAML::Node& n) {
  if (n.IsNull()) return std::nullopt;
  if (n.IsScalar()) {
    std::vector<std::string> out;
    for (const auto& piece : str::split(n.Scalar(), ",")) {
      auto t = str::trim_space(piece);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  return string_list(n);
}

// One text as a one-entry list, or a list.
std::optional<std::vector<std::string>> scalar_or_list(const YAML::Node& n) {
  if (n.IsNull()) return std::nullopt;
  if (n.IsScalar()) {
    auto t = str::trim_space(n.Scalar());
    if (t.empty()) return std::nullopt;
    return std::vector<std::string>{std::string(t)};
  }
  return string_list(n);
}

// Decodes the YAML between the delimiters; nullopt when it is not valid YAML
// or a known key has the wrong shape.
std::optional<InstructionFrontmatter> decode(const std::string& yaml) {
  InstructionFrontmatter fm;
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root || root.IsNull()) return fm;
    if (!root.IsMap()) return std::nullopt;
    std::set<std::string> seen;
    for (auto it = root.begin(); it != root.end(); ++it) {
      // The iterator hands out proxies: keep copies of the nodes.
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar()) continue;
      const std::string key = k.Scalar();
      // A mapping that repeats a key is not valid YAML.
      if (!seen.insert(key).second) return std::nullopt;
      if (key == "name") {
        fm.name = std::string(str::trim_space(scalar_text(v)));
      } else if (key == "description") {
        fm.description = std::string(str::trim_space(scalar_text(v)));
      } else if (key == "model") {
        fm.model = std::string(str::trim_space(scalar_text(v)));
      } else if (key == "tools") {
        fm.tools = comma_or_list(v);
      } else if (key == "skills") {
        fm.skills = scalar_or_list(v);
      } else if (key == "mcpServers") {
        fm.mcp_servers = scalar_or_list(v);
      }
    }
  } catch (const ShapeError&) {
    return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return fm;
}

}  // namespace

ParsedInstruction parse_instruction_markdown(std::string_view text) {
  ParsedInstruction whole{InstructionFrontmatter{}, std::string(text)};
  size_t start = text.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return whole;
  std::string_view trimmed = text.substr(start);
  if (trimmed.substr(0, 3) != "---") return whole;
  std::string_view rest = trimmed.substr(3);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return whole;
  auto fm = decode(std::string(rest.substr(0, close)));
  if (!fm) return whole;
  std::string_view body = rest.substr(close + 4);
  size_t b = body.find_first_not_of('\n');
  body = b == std::string_view::npos ? std::string_view{} : body.substr(b);
  return ParsedInstruction{std::move(*fm), std::string(body)};
}

std::string strip_instruction_frontmatter(std::string_view text) { return parse_instruction_markdown(text).body; }

}  // namespace ruvak::agent
