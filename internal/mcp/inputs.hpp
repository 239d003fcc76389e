// The values of input placeholders ("${input:id}"), asked of the user
// through the ask-user registry the first time a server needs them and kept
// for the rest of the process: whichever server, squad or generation needs
// an id, the user is asked once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mcp/config.hpp"

namespace ruvak::askuser {
class Registry;
}

namespace ruvak::mcp {

class InputResolver {
 public:
  explicit InputResolver(std::shared_ptr<askuser::Registry> reg) : reg_(std::move(reg)) {}

  // The value for `in`: the kept answer, or the user's answer in the session
  // that `ctx` carries (the question is open once per id at a time; other
  // callers wait for it or for their own context). Failures are not kept:
  //   mcp input "id": no askuser registry is wired
  //   mcp input: missing id
  //   mcp input "id": user cancelled
  //   mcp input "id": empty answer
  //   mcp input "id": concurrent resolution failed
  Result<std::string> resolve(const Context& ctx, const Input& in);

  const std::shared_ptr<askuser::Registry>& registry() const { return reg_; }

 private:
  struct Waiting;
  Result<std::string> ask(const Context& ctx, const Input& in);

  std::shared_ptr<askuser::Registry> reg_;
  std::mutex mu_;
  std::map<std::string, std::string> cache_;
  std::map<std::string, std::shared_ptr<Waiting>> inflight_;
};

// Replaces every "${input:id}" of `text`, left to right, with the value of
// the input of that id. After the first failure the remaining placeholders
// stay as written; the failure is returned. A text without placeholders is
// returned unchanged without asking anything.
//   mcp server "name": unknown input "id"
Result<std::string> expand(const Context& ctx, const std::string& text, const std::string& server,
                           const std::vector<Input>& inputs, InputResolver* resolver);
// True when `text` holds a placeholder.
bool has_placeholder(const std::string& text);

}  // namespace ruvak::mcp
