// The process-wide pool of MCP toolsets. Servers that share a transport key
// (the same program, arguments and variables, or the same endpoint and
// headers) share one toolset, whatever their names, across every squad and
// every configuration generation. An entry lives from its first acquire
// until its last release; then its toolset is closed once no call uses it
// (the child process stopped, the HTTP session ended).
//
// A server with placeholders or requirements gets a lazy transport: nothing
// is asked or checked when it is acquired. At its first connection the
// required commands are checked (offering to install what is missing in the
// connecting session), then the placeholders are expanded through the input
// resolver, then the real transport is built; a failure of any step is kept
// and returned to every later connection of that entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/deps/deps.hpp"
#include "internal/mcp/config.hpp"
#include "internal/mcp/inputs.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::mcp {

// A share of one pool entry.
struct Handle {
  std::string name;  // the server whose acquisition created the entry
  runtime::ToolsetPtr toolset;
  std::string key;  // the transport key, with where the process runs when apart
};
using HandlePtr = std::shared_ptr<Handle>;

// The transport of a server whose placeholders are expanded; a stdio
// server's process runs in `dir` ("" keeps the program's working directory).
//   mcp server "x": http transport requires `url`
//   mcp server "x": stdio transport requires `command`
Result<TransportPtr> build_transport(const Server& s, const std::string& dir = "");

// Where a stdio server's process runs: a directory ("" is the program's own
// working directory), or an error that keeps it from starting (each of its
// connections fails with that error). Asked when a server is acquired.
using StartDir = std::function<Result<std::string>(const Server& s)>;

class Pool {
 public:
  // `installer` runs approved install commands of missing requirements;
  // `start_dir` (none: every server in the program's working directory)
  // places the stdio servers. Servers placed apart are entries apart.
  explicit Pool(std::shared_ptr<InputResolver> resolver, deps::InstallFunc installer = deps::bash_installer,
                StartDir start_dir = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Shares the entry of the server's transport key, or makes it.
  Result<HandlePtr> acquire(const std::vector<Input>& inputs, const Server& s);

  struct Acquired {
    std::vector<runtime::ToolsetPtr> toolsets;  // parallel to handles, in server_list order
    std::vector<HandlePtr> handles;
  };
  // Every server of the configuration, all or nothing: at the first failure
  // the handles taken so far are released and the error returned. No
  // configuration gives two empty lists.
  Result<Acquired> acquire_all(const Config* cfg);

  // Gives one share back; an absent handle, or one whose entry is gone, is
  // ignored.
  void release(const HandlePtr& h);

  // The share count of a transport key; 0 when it has no entry.
  int refcount(const std::string& key) const;

 private:
  struct Entry {
    HandlePtr handle;
    int refcount = 0;
  };
  std::shared_ptr<InputResolver> resolver_;
  deps::InstallFunc installer_;
  StartDir start_dir_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace ruvak::mcp
