// Matchers behind the permission decisions: shell command lines, paths, MCP
// tools, agents and web domains. Used inside the package and by its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {

// ---- Regular expressions ----

// Compiles with RE2 (errors are returned, never logged by the engine).
Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern);
bool regexFind(const re2::RE2& re, std::string_view text);       // a match anywhere
bool regexFullMatch(const re2::RE2& re, std::string_view text);  // the whole text
// Escapes \.+*?()|[]{}^$ with a backslash.
std::string quoteMeta(std::string_view s);

// ---- Shell command lines ----

// The anchored pattern of a Bash rule argument ("git status:*", "npm run *").
Result<std::shared_ptr<const re2::RE2>> compileBashGlob(std::string_view arg);
// A bare spec matches every subcommand; otherwise the trimmed subcommand must
// match the spec's pattern over its whole length.
bool bashGlobMatch(const Spec& spec, std::string_view subcommand);
// The pieces of a command line between &&, ||, |&, ;, newline, | and & outside
// quotes; never empty.
std::vector<std::string> splitCompound(std::string_view line);
// Removes leading timeout, time, nice, nohup, stdbuf (with their options) and xargs.
std::string stripWrappers(std::string_view subcommand);
// splitCompound, then stripWrappers on each piece.
std::vector<std::string> bashSubcommands(std::string_view line);
// True when the subcommand only reads.
bool isReadOnlyCommand(std::string_view subcommand);

// True when the subcommand runs another command through $(...), backquotes,
// ${ ...; }, <(...) or >(...).
bool hasCommandSubstitution(std::string_view subcommand);
// True when the subcommand redirects output into a file (>, >>, >|, &>, 2>,
// <> ...); redirections to /dev/null and descriptor duplications (2>&1, >&-)
// do not count.
bool writesFileByRedirection(std::string_view subcommand);
// True when a rule for a command prefix may cover the subcommand: it neither
// substitutes commands nor redirects output into a file.
bool prefixRuleMayCover(std::string_view subcommand);

// Shell words with quotes removed and backslash escapes applied.
std::vector<std::string> shellWords(std::string_view s);
// True when a sed script writes files or runs commands (or cannot be read).
bool sedScriptHasSideEffects(std::string_view script);
// True when an awk program writes files or runs commands (or cannot be read).
bool awkProgramHasSideEffects(std::string_view program);

// ---- Paths ----

std::string resolveAbsPath(std::string_view p, std::string_view cwd);
std::string globToRegex(std::string_view glob);
std::string joinGlob(std::string_view base, std::string_view glob);
std::shared_ptr<const re2::RE2> pathSpecRegex(std::string_view arg, std::string_view cwd, std::string_view root,
                                              std::string_view home);
bool pathMatch(const Spec& spec, std::string_view file_path, std::string_view cwd, std::string_view root,
               std::string_view home);

// ---- MCP, agents, domains ----

bool mcpMatch(std::string_view rule_text, std::string_view tool);
bool agentMatch(std::string_view arg, std::string_view tool);
bool domainMatch(std::string_view arg, std::string_view url);
std::string hostOf(std::string_view url);

// ---- Decision helpers ----

bool cwdMatches(std::string_view dir, std::string_view p);
std::string findProjectRoot(const std::string& cwd);
std::string userHome();
bool allReadOnly(std::string_view command);
bool isCommonFsCommand(std::string_view command);

}  // namespace ruvak::permissions
