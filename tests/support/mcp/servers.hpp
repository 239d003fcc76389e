// MCP servers for tests: where the entry points of the published test servers
// (npm packages that scripts/setup --tests installs) are, server-everything
// serving streamable HTTP on a free loopback port, and a small server of our
// own that offers the tools a test names.
#pragma once

#include <memory>
#include <string>

#include "platform/proc/proc.hpp"

namespace ruvak::testsupport {

// The entry point of the package "@modelcontextprotocol/<package>".
std::string mcp_server_js(const std::string& package);

// Writes into `dir` a small MCP server over standard streams, for `node`, and
// returns its path ("" when it could not be written). Its first argument is a
// JSON array of the names of the tools it offers, each of which answers a
// call with "ran <tool>"; with a second, it first writes its process id to
// that file.
std::string write_named_tools_server(const std::string& dir);

// server-everything's streamable-HTTP mode on a free loopback port, started
// at construction and stopped at destruction.
class EverythingHttp {
 public:
  EverythingHttp();  // waits until it listens; see ready()
  EverythingHttp(const EverythingHttp&) = delete;
  EverythingHttp& operator=(const EverythingHttp&) = delete;

  // Whether it listens (false when it could not be started).
  bool ready() const { return ready_; }
  std::string url() const;

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<proc::Process> proc_;
};

}  // namespace ruvak::testsupport
