#include "internal/askuser/question_makers.hpp"

namespace ruvak::askuser {

const std::vector<QuestionMaker>& question_makers() {
  static const std::vector<QuestionMaker> table = {
      {"agent/permission_asker.cpp", "a tool call a rule or mode sends to the user",
       "the call's arguments (the model's), paths in the title, the reason an ask rule gives (its file's)",
       "the detail whole in a fenced block; title values and the reason on one line, the rule's reason quoted "
       "and named by its file"},
      {"agent/hooks_plugin.cpp", "a call a hook refuses or asks about",
       "the hook's message, the tool's name (a server's)", "the message in a fenced block; the name on one line, "
       "every character outside ASCII escaped"},
      {"agent/budget_plugin.cpp", "going on past the turn budget", "", ""},
      {"agent/settings_confirm.cpp", "applying a settings change", "the change's values (the model's)",
       "the summary's values on one line each"},
      {"internal/deps/deps.cpp", "installing a missing program",
       "the requirement's name, command and install command (a configuration's or a registry's)",
       "the install command in a fenced block"},
      {"internal/tools/ask_user.cpp", "the model's own question", "the prompt and the choices (the model's)",
       "as the model's question; each choice on one line"},
      {"internal/mcp/inputs.cpp", "a value for a server's input",
       "the input's id, description and options (a server configuration's)",
       "the description quoted on one line and named as the configuration's; each option on one line"},
  };
  return table;
}

}  // namespace ruvak::askuser
