// AskUserQuestion: a structured question (pick one, pick several, free
// text, confirm) put to the user of the calling session through the ask-user
// registry; the call waits for the answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::askuser {
class Registry;
}
namespace ruvak::runtime {
class Tool;
}

namespace ruvak::tools {

inline constexpr std::string_view kAskUserQuestionName = "AskUserQuestion";

struct AskUserIn {
  std::string kind;
  std::string prompt;
  std::vector<std::string> choices;  // optional
  bool allow_text = false;           // optional
  std::string default_value;         // optional, JSON "default"
  int timeout_seconds = 0;           // optional
};

struct AskUserOut {
  std::vector<std::string> selected;  // each left out when empty
  std::string text;
  bool cancelled = false;
};

// The first failure of: kind missing, too few or too many choices for the
// kind, unknown kind, prompt missing ("ask_user: ..." texts).
Status validate_ask_user_in(const AskUserIn& in);

// The tool over `registry`. A question that fails validation is the tool's
// error; otherwise the call waits until the user answers, the question's
// time limit passes or it is withdrawn (both answered as cancelled).
// Cancelling the turn does not withdraw the question.
std::shared_ptr<runtime::Tool> make_ask_user_tool(std::shared_ptr<askuser::Registry> registry);

}  // namespace ruvak::tools
