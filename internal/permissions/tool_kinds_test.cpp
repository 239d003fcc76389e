// Every class of tool in the program says how the permission gate names it:
// a tool that comes from an MCP server must reach the gate with its server,
// or the rules written for that server never meet it.
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/permissions/gate.hpp"

namespace ruvak::permissions {
namespace {

namespace stdfs = std::filesystem;

std::string tool_kinds_source_root() {
  if (const char* src = std::getenv("RUVAK_SOURCE_DIR")) return src;
  return path::dir(path::dir(path::dir(__FILE__)));
}

// The program's sources and headers (tests left out), relative to the root.
std::map<std::string, std::string> tool_kinds_sources(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const char* top : {"agent", "cmd", "internal", "platform"}) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root + "/" + top, ec); it != stdfs::end(it); it.increment(ec)) {
      const std::string p = it->path().string();
      if (!it->is_regular_file() || p.ends_with("_test.cpp") || p.ends_with("_test.hpp")) continue;
      if (!p.ends_with(".cpp") && !p.ends_with(".hpp")) continue;
      auto text = fs::read_file(p);
      if (text.ok()) out[p.substr(root.size() + 1)] = std::move(*text);
    }
  }
  return out;
}

TEST(ToolKinds, EveryClassOfToolIsListed) {
  const auto sources = tool_kinds_sources(tool_kinds_source_root());
  ASSERT_GT(sources.size(), 100u) << "sources not found";

  // Every class derived from a tool class, to any depth: class -> (file, base).
  std::map<std::string, std::pair<std::string, std::string>> found;
  std::set<std::string> tool_classes = {"Tool"};
  const RE2 derived(R"(class\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:runtime::)?(\w+)\b)");
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [file, text] : sources) {
      re2::StringPiece in(text);
      std::string cls, base;
      while (RE2::FindAndConsume(&in, derived, &cls, &base)) {
        if (!tool_classes.count(base) || found.count(cls)) continue;
        found[cls] = {file, base};
        tool_classes.insert(cls);
        grew = true;
      }
    }
  }
  ASSERT_TRUE(found.count("McpTool")) << "the scan finds no tool classes";

  std::map<std::string, const ToolKind*> listed;
  for (const auto& k : tool_kinds()) listed[std::string(k.cls)] = &k;
  for (const auto& [cls, where] : found) {
    auto it = listed.find(cls);
    if (it == listed.end()) {
      ADD_FAILURE() << cls << " (" << where.first << ") is a tool class that permissions::tool_kinds() does not "
                    << "list: say whether it can carry an MCP server's tool, and if so make it a runtime::McpServed";
      continue;
    }
    EXPECT_EQ(it->second->source, where.first) << cls;
    const std::string& text = sources.at(where.first);
    switch (it->second->naming) {
      case ToolNaming::Server:
        EXPECT_NE(text.find("mcp_origin() const override"), std::string::npos)
            << cls << " is a server's tool but does not tell the gate its server";
        break;
      case ToolNaming::Forwards:
        EXPECT_TRUE(text.find("mcp_origin() const override { return mcp_origin_of(*inner_); }") != std::string::npos ||
                    where.second == "ForwardingTool")
            << cls << " shows a tool under another name but does not pass its server on";
        break;
      case ToolNaming::Own: break;
    }
  }
  for (const auto& k : tool_kinds())
    EXPECT_TRUE(found.count(std::string(k.cls))) << k.cls << " is listed but is no tool class in " << k.source;
}

}  // namespace
}  // namespace ruvak::permissions
