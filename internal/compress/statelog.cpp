/*
 * Keeps the durable facts of a session as a StateLog and moves them between a model, a JSON file
 * and a prompt. A model reads a stretch of conversation, parse_state_log turns its reply into a
 * log or rejects it whole, and merge folds one log into another. to_json and parse_state_log must
 * agree on keys and value types, because the text of one is the input of the other. The functions
 * at the end flatten a model response into lines and append audit text to a file. Nothing is
 * shared between calls except the files themselves.
 */
#include "internal/compress/statelog.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::compress {

namespace {

// Builds a fresh list from `into` and then `more`, keeping the first of equal strings: {b, c} with
// {a, b} gives {b, c, a}. Repeats already inside `into` go too. Because `into` is replaced at the
// end, both arguments may be the same list.
void append_unique(std::vector<std::string>& into, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The cast gives both pointers one type, which the braced list needs to be deduced.
  for (const std::vector<std::string>* list : {static_cast<const std::vector<std::string>*>(&into), &more})
    for (const auto& s : *list)
      if (seen.insert(s).second) out.push_back(s);
  into = std::move(out);
}

// Starts with a space because it follows the lead sentence directly, and ends with a newline so
// that the delta starts on its own line. The keys named here must stay those that parse_state_log
// reads.
constexpr std::string_view kExtractRules =
    " Read the conversation delta below and answer with only a JSON object with the keys \"goal\" (string), "
    "\"decisions\" (list of strings), "
    "\"open_issues\" (list of strings), \"files\" (object from file path to a one-line fact) and \"tools\" "
    "(object from tool name to the number of uses). Leave out empty fields.\n"
    "Rules:\n"
    "- JSON only: no prose, no code fences.\n"
    "- Only facts that are new in the delta; skip what would repeat what is known.\n"
    "- Every string under 200 characters.\n"
    "The conversation delta follows.\n";

}  // namespace

void StateLog::merge(const StateLog& other) {
  // An empty goal means no news, so a merge can replace a goal but cannot clear it.
  if (!other.goal.empty()) goal = other.goal;
  append_unique(decisions, other.decisions);
  append_unique(open_issues, other.open_issues);
  for (const auto& [path, fact] : other.files) files[path] = fact;
  // A missing tool starts at 0. This is the one field where merging the same log twice changes the
  // result: 3 plus 2 is 5, then 7.
  for (const auto& [tool, n] : other.tools) tools[tool] += n;
  turn_count = std::max(turn_count, other.turn_count);
}

std::string StateLog::render_for_prompt() const {
  // Tool counts and the turn count are not printed below, so a log with nothing else must not
  // leave a bare heading.
  if (goal.empty() && decisions.empty() && open_issues.empty() && files.empty()) return "";
  std::string out = "## State log (durable facts)\n";
  if (!goal.empty()) out += "- Goal: " + goal + "\n";
  if (!decisions.empty()) {
    out += "- Decisions:\n";
    for (const auto& d : decisions) out += "  - " + d + "\n";
  }
  if (!open_issues.empty()) {
    out += "- Open issues:\n";
    for (const auto& d : open_issues) out += "  - " + d + "\n";
  }
  if (!files.empty()) {
    out += "- Files:\n";
    for (const auto& [path, fact] : files) out += "  - " + path + ": " + fact + "\n";
  }
  return out;
}

std::string StateLog::to_json() const {
  // The ordered type keeps insertion order, so the order of these statements is the key order in
  // the file. The maps are sorted by name, which makes equal logs give equal text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!goal.empty()) j["goal"] = goal;
  if (!decisions.empty()) j["decisions"] = decisions;
  if (!open_issues.empty()) j["open_issues"] = open_issues;
  if (!files.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : files) m[k] = v;
    j["files"] = std::move(m);
  }
  if (!tools.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : tools) m[k] = v;
    j["tools"] = std::move(m);
  }
  if (turn_count != 0) j["turn_count"] = turn_count;
  return ruvak::json::dump(j, 2);
}

std::optional<StateLog> parse_state_log(std::string_view text) {
  auto v = ruvak::json::parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  StateLog log;
  // Read as raw JSON first, so that the values can be checked one by one below. One that stays
  // null is passed over.
  nlohmann::json files, tools;
  // The braced list is built whole, so all six reads run before the first status is checked. A
  // partly filled log is dropped on failure.
  for (const Status& st :
       {ruvak::json::read_field(*v, "goal", log.goal), ruvak::json::read_field(*v, "decisions", log.decisions),
        ruvak::json::read_field(*v, "open_issues", log.open_issues), ruvak::json::read_field(*v, "files", files),
        ruvak::json::read_field(*v, "tools", tools), ruvak::json::read_field(*v, "turn_count", log.turn_count)})
    if (!st.ok()) return std::nullopt;
  if (!files.is_null()) {
    if (!files.is_object()) return std::nullopt;
    for (const auto& [k, val] : files.items()) {
      if (!val.is_string()) return std::nullopt;
      log.files[k] = val.get<std::string>();
    }
  }
  if (!tools.is_null()) {
    if (!tools.is_object()) return std::nullopt;
    for (const auto& [k, val] : tools.items()) {
      // A count may be written as a float if it is whole: 3.0 is stored as 3, while 2.5 rejects
      // the entire text.
      if (!val.is_number_integer() &&
          !(val.is_number_float() && val.get<double>() == static_cast<double>(static_cast<int64_t>(val.get<double>()))))
        return std::nullopt;
      log.tools[k] = val.is_number_integer() ? val.get<int64_t>() : static_cast<int64_t>(val.get<double>());
    }
  }
  // Adding an empty list removes repeats from the parsed one, which sets up the rule that no two
  // entries are equal.
  append_unique(log.decisions, {});
  append_unique(log.open_issues, {});
  return log;
}

std::optional<StateLog> extract_state_log(const Context& ctx, genai::Model* model, std::string_view delta) {
  if (!model || str::trim_space(delta).empty()) return std::nullopt;
  genai::LLMRequest req;
  req.contents.push_back(
      genai::Content::user_text(std::string(kStateLogRequestLead) + std::string(kExtractRules) + std::string(delta)));
  std::string reply;
  // A reply may arrive in several responses and parts, so their texts are joined in order before
  // any parsing.
  Status st = model->generate(ctx, req, false, [&](const genai::LLMResponse& r) {
    if (r.content)
      for (const auto& p : r.content->parts) reply += p.text;
    return true;
  });
  if (!st.ok()) return std::nullopt;
  std::string_view s = str::trim_space(reply);
  // The longer fence goes first: stripping the bare one would leave "json" in front of the brace
  // and the reply would be refused.
  if (s.size() > 6 && s.substr(0, 7) == "```json") s.remove_prefix(7);
  if (s.size() > 2 && s.substr(0, 3) == "```") s.remove_prefix(3);
  // The size test keeps `size() - 3` from wrapping below zero on a very short reply.
  if (s.size() > 2 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  s = str::trim_space(s);
  // Prose ahead of the object ends here; the text is not searched for a brace further on.
  if (s.empty() || s.front() != '{') return std::nullopt;
  return parse_state_log(s);
}

Status persist_state_log(const std::string& path, const StateLog& log) {
  if (path.empty()) return ok_status();
  fs::WriteOptions opts;
  opts.mode = 0644;
  return fs::write_file_atomic(path, log.to_json(), opts);
}

std::string render_model_turn(const genai::LLMResponse* resp) {
  if (!resp || !resp->content) return "";
  std::string out;
  for (const auto& p : resp->content->parts) {
    if (!p.text.empty()) {
      out += str::trim_space(p.text);
      out += '\n';
    }
    if (p.function_call) {
      std::vector<std::string> names;
      // Argument names are listed without their values, and arguments that are not an object give
      // empty parentheses. Sorting makes the line independent of the order in which they come.
      if (p.function_call->args.is_object())
        for (const auto& [k, v] : p.function_call->args.items()) names.push_back(k);
      std::sort(names.begin(), names.end());
      out += fmt::format("tool_call: {}({})\n", p.function_call->name, str::join(names, ","));
    }
    if (p.function_response) out += fmt::format("tool_response: {}\n", p.function_response->name);
  }
  return std::string(str::trim_space(out));
}

// The closing blank line keeps blocks apart when they are appended one after another.
std::string audit_block(std::string_view trigger, int64_t before, int64_t after,
                        const std::vector<std::string>& passes) {
  return fmt::format("## compression event\n- trigger: {}\n- tokens_before: {}\n- tokens_after: {}\n- passes: [{}]\n\n",
                     trigger, before, after, str::join(passes, " "));
}

Status append_memory(const std::string& path, std::string_view text) {
  if (path.empty()) return ok_status();
  // O_APPEND puts each write at the current end of the file, so earlier blocks stay. O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  // The status is held rather than returned at once, so the descriptor is closed after a failed
  // write as well.
  Status st = fs::write_all(fd, text, path);
  ::close(fd);
  return st;
}

}  // namespace ruvak::compress
