// Where a tool an MCP server offers comes from. A tool class that can carry
// a server's tool implements McpServed besides Tool (a server's own tool, or
// a wrapper that shows one under another name), so that whoever judges a
// call can name the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ruvak::runtime {

class Tool;

struct McpOrigin {
  std::vector<std::string> servers;  // every name the server was mounted as
  std::string tool;                  // the server's own name of the tool
};

class McpServed {
 public:
  virtual ~McpServed() = default;
  // The server that offers the tool; nothing when none does.
  virtual std::optional<McpOrigin> mcp_origin() const = 0;
};

// The origin of any tool: nothing for a tool that is no McpServed.
std::optional<McpOrigin> mcp_origin_of(const Tool& tool);

}  // namespace ruvak::runtime
