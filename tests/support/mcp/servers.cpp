#include "tests/support/mcp/servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/http/server.hpp"

namespace ruvak::testsupport {

std::string mcp_server_js(const std::string& package) {
  return std::string(RUVAK_NODE_MODULES) + "/@modelcontextprotocol/" + package + "/dist/index.js";
}

EverythingHttp::EverythingHttp() {
  port_ = ScriptedServer::unused_port();
  proc::Command cmd{.argv = {"node", mcp_server_js("server-everything"), "streamableHttp"}};
  cmd.env = proc::environ_with({{"PORT", std::to_string(port_)}});
  proc::StartOptions so;
  so.out = proc::Stdio::Null;
  so.err = proc::Stdio::Null;
  auto p = proc::Process::start(cmd, so);
  if (p.ok()) proc_ = std::move(*p);
  for (int i = 0; i < 1000 && proc_ && !proc_->exited(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string EverythingHttp::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace ruvak::testsupport
