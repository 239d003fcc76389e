// The published MCP test servers (npm packages that scripts/setup --tests
// installs) for tests: where their entry points are, and server-everything
// serving streamable HTTP on a free loopback port.
#pragma once

#include <memory>
#include <string>

#include "platform/proc/proc.hpp"

namespace ruvak::testsupport {

// The entry point of the package "@modelcontextprotocol/<package>".
std::string mcp_server_js(const std::string& package);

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
