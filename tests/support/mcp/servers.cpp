/*
 * Locates and starts the MCP servers that tests talk to. One function builds the path of an
 * installed package, another writes a small Node script that speaks line-delimited JSON-RPC, and
 * EverythingHttp launches a server process and polls its port until a connection succeeds.
 */
#include "tests/support/mcp/servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "tests/support/http/server.hpp"

namespace ruvak::testsupport {

std::string mcp_server_js(const std::string& package) {
  return std::string(RUVAK_NODE_MODULES) + "/@modelcontextprotocol/" + package + "/dist/index.js";
}

std::string write_named_tools_server(const std::string& dir) {
  const std::string js = dir + "/named_tools.js";
  // Node puts the script's own arguments from process.argv[2] on, so the tool names are at index 2
  // and the optional pid file at index 3. Lines that are not JSON and messages without an id, such
  // as notifications, get no answer.
  const char* text = R"JS(
if (process.argv[3] !== undefined) require('fs').writeFileSync(process.argv[3], process.pid + '\n');
const tools = JSON.parse(process.argv[2]);
require('readline').createInterface({input: process.stdin}).on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined) return;
  const out = {jsonrpc: '2.0', id: m.id};
  if (m.method === 'initialize') {
    out.result = {protocolVersion: m.params.protocolVersion, capabilities: {tools: {}},
                  serverInfo: {name: 'named', version: '1'}};
  } else if (m.method === 'tools/list') {
    out.result = {tools: tools.map((n) => ({name: n, description: 'd', inputSchema: {type: 'object'}}))};
  } else if (m.method === 'tools/call') {
    out.result = {content: [{type: 'text', text: 'ran ' + m.params.name}]};
  } else {
    out.error = {code: -32601, message: 'no such method'};
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
)JS";
  return fs::write_file(js, text).ok() ? js : "";
}

EverythingHttp::EverythingHttp() {
  port_ = ScriptedServer::unused_port();
  proc::Command cmd{.argv = {"node", mcp_server_js("server-everything"), "streamableHttp"}};
  // The port travels in the PORT environment variable, so it has to be chosen before the process
  // starts.
  cmd.env = proc::environ_with({{"PORT", std::to_string(port_)}});
  proc::StartOptions so;
  so.out = proc::Stdio::Null;
  so.err = proc::Stdio::Null;
  auto p = proc::Process::start(cmd, so);
  if (p.ok()) proc_ = std::move(*p);
  // Up to 1000 tries with 20 ms between them, about 20 seconds of sleeping in total. The loop is
  // skipped when the process did not start and ends early when it exits, leaving ready_ false in
  // both cases.
  for (int i = 0; i < 1000 && proc_ && !proc_->exited(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed connect is the sign of readiness; no request is sent on this probe connection.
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
