/*
 * Holds a fixed catalogue, in prose, of the source files that put questions to the user, handed
 * out through one accessor. The rows are descriptions only: the escaping and fencing they speak of
 * is done where each question is built, so editing a row changes no prompt. The source paths are
 * what the accompanying test compares with the files in which it finds question-making code, in
 * both directions, so a row has to be added, renamed or removed together with the code it
 * describes.
 */
#include "internal/askuser/question_makers.hpp"

namespace ruvak::askuser {

// Builds the table on the first call and returns the same vector by reference on later ones, so
// callers can keep references to its rows without copying. The language makes that first
// initialisation safe when several threads arrive at once. The views in the rows point at string
// literals, which last for the whole program.
const std::vector<QuestionMaker>& question_makers() {
  // Rows are filled by position: source, question, others, shown. All four are string views, so
  // the compiler accepts swapped fields. Neighbouring literals without a comma join into one
  // field, which is how the long texts are split, each piece keeping its own trailing space. A
  // comma lost between the question and others fields would move the shown text into others and
  // leave shown empty, which the test rejects, as it wants both empty or both filled. The turn
  // budget row has both empty because it shows no text of others. The question field may never be
  // empty.
  static const std::vector<QuestionMaker> table = {
      {"agent/permission_asker.cpp", "a tool call a rule or mode sends to the user",
       "the call's arguments (the model's), paths in the title, the reason an ask rule gives (its file's)",
       "the detail whole in a fenced block; title values and the reason literal on one line, the rule's reason "
       "quoted and named by its file, the tool's name a code span with non-ASCII escaped"},
      {"agent/hooks_plugin.cpp", "a call a hook refuses or asks about",
       "the hook's message, the tool's name (a server's)",
       "the message in a fenced block; the name a code span on one line, "
       "every character outside ASCII escaped"},
      {"agent/budget_plugin.cpp", "going on past the turn budget", "", ""},
      {"agent/settings_confirm.cpp", "applying a settings change", "the change's values (the model's)",
       "the summary's values on one line each"},
      {"internal/deps/deps.cpp", "installing a missing program",
       "the requirement's name, command and install command (a configuration's or a registry's)",
       "the install command in a fenced block; the name and command literal, non-ASCII escaped"},
      {"internal/tools/ask_user.cpp", "the model's own question", "the prompt and the choices (the model's)",
       "as the model's question; each choice on one line"},
      {"internal/mcp/inputs.cpp", "a value for a server's input",
       "the input's id, description and options (a server configuration's)",
       "the description quoted and literal on one line, named as the configuration's; each option on one line"},
      {"agent/registries_deps.cpp",
       "installing a registry's server, agent, squad, A2A agent, command or permission set",
       "names, addresses, command lines, environments, rules and a command's prompt (a registry's)",
       "names, addresses and rules literal on one line each (names and hosts with non-ASCII escaped); a command "
       "line and a prompt whole in a fenced block"},
      {"agent/install_questions.cpp", "(the install questions' descriptions of servers and agents)",
       "names, addresses, command lines, environments and rules (a registry's)",
       "literal on one line each (names and hosts with non-ASCII escaped); a command line in a fenced block"},
      {"internal/registries/items.cpp", "(the skill install question and the files an install writes)",
       "names and paths (a registry's)", "literal on one line each, names with non-ASCII escaped"},
      {"internal/settings/settings.cpp", "a security-sensitive settings change",
       "the pointer and the values the model proposes, the value replaced",
       "the pointer a code span on one line; values as JSON in a fenced block, credentials masked"},
      {"internal/configedit/edit_lock.cpp", "(values of install and settings questions)",
       "a configuration value (a registry's or the model's)", "as JSON, credential values masked"},
      {"internal/permissions/permissions.cpp", "(the reason of a permission question)",
       "the reason an ask rule gives (its file's)", "quoted on one line and named by its file"},
      {"internal/permissions/gate.cpp", "(the permission question's reason, passed to the asker)",
       "the reason a rule or mode gives", "through the permission question's reason"},
      {"agent/project_trust.cpp", "starting a language server in a project not trusted",
       "the server's name and command line (the user's configuration, or an admitted project's), the project root "
       "(a directory the repository may name)",
       "the name and the root on one line each, non-ASCII escaped; the command line whole in a fenced block"},
      {"internal/permissions/trust.cpp", "trusting a project's own configuration (on the terminal)",
       "every item the project's files hold back (the repository's)",
       "one line per item with its file, non-ASCII escaped, counted before the answer; an item too long to show "
       "named with its length and held back whatever the answer"},
      {"cmd/importagent/importagent.cpp", "importing an agent over one already there (on the terminal)",
       "the agent's name, tools and servers (the imported file's)",
       "each on one line; the install question's Markdown with its escapes undone"},
      {"cmd/tui/settings_actions.cpp", "the settings screen's deletions, replacements and editor choice",
       "names and paths (a registry's, the configuration's)",
       "on one line each, colour tags escaped; the install question's Markdown with its escapes undone"},
      {"cmd/tui/sessions_pane.cpp", "the squad of a new session", "squad names (a project may name its own)",
       "each button label on one line"},
  };
  // The reference is to const, so callers can read the rows but not add to them; a new row belongs
  // in the initialiser above.
  return table;
}

}  // namespace ruvak::askuser
