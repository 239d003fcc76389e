// Questions to the user: code that needs a decision asks through the
// registry and blocks; a front end shows the question (notify hook) and
// delivers the answer with resolve.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/strings.hpp"

namespace ruvak::askuser {

// How a question is answered.
using Kind = std::string;
inline constexpr char kKindText[] = "text";        // free text
inline constexpr char kKindSingle[] = "single";    // one of the choices
inline constexpr char kKindConfirm[] = "confirm";  // a confirmation, answered like "single"
inline constexpr char kKindMulti[] = "multi";      // several of the choices

// What a question is about. JSON keys "kind", "name", "source", each left out
// when empty.
struct QuestionItem {
  std::string kind;  // "package", "settings", ...
  std::string name;
  std::string source;

  bool operator==(const QuestionItem&) const = default;
};

// JSON keys in brackets; those marked "omitted" are left out when empty,
// false or zero.
struct Question {
  std::string id;                    // ["question_id"] filled by Ask when empty
  std::string session_id;            // ["session_id"] always set by Ask
  Kind kind;                         // ["kind"]
  std::string prompt;                // ["prompt"] may be Markdown
  std::vector<std::string> choices;  // ["choices", omitted] in display order
  bool allow_text = false;           // ["allow_text", omitted] a typed answer is accepted too
  std::string default_value;         // ["default", omitted] taken when the user enters nothing
  int timeout_secs = 0;              // ["timeout_secs", omitted] 0 or less: the registry's default
  bool password = false;             // ["password", omitted] not shown while typed
  std::string group;                 // ["group", omitted] shared by related questions
  std::optional<QuestionItem> item;  // ["item", omitted when absent]

  bool operator==(const Question&) const = default;
};

struct Answer {
  std::vector<std::string> selected;  // ["selected", omitted] chosen options or the default
  std::string text;                   // ["text", omitted] a typed answer
  bool cancelled = false;             // ["cancelled", omitted] no answer was given

  bool operator==(const Answer&) const = default;
};

// JSON forms with the keys above.
void to_json(nlohmann::json& j, const QuestionItem& item);
void to_json(nlohmann::json& j, const Question& q);
void to_json(nlohmann::json& j, const Answer& a);

// The question as the payload of the "ask_user" event: "question_id",
// "session_id", "kind", "prompt" always; "choices", "allow_text", "default",
// "timeout_secs" (above zero), "password", "group", "item" when set.
nlohmann::json question_to_payload(const Question& q);

// `body` as a fenced code block for a question's Markdown text: "```lang",
// the body, "```" on lines of their own. The fence is longer than any run of
// backticks in the body (three at least), so the body is shown whole and
// nothing in it can end the block early.
std::string code_block(std::string_view lang, std::string_view body);

// A value of others (a name, a path, a reason, an address, a rule) for a
// line of a question's Markdown: str::one_line's form (`how` as there) with
// every ASCII punctuation character escaped by a backslash, so that the
// dialog shows it as literal text: it opens no emphasis, code span, link,
// heading, list, quote, table or character reference of its own, and none
// that the question's own text opened ends inside it. The line front end
// shows the question with these escapes undone (terminal_prompt_text), so
// both front ends show the value as one_line writes it.
std::string literal(std::string_view value, const str::OneLine& how = {});

// The same value as an inline code span: one_line's form between runs of
// backquotes longer than any run inside it (with a space inside each when it
// starts or ends with a backquote), so nothing in it ends the span early.
std::string code_span(std::string_view value, const str::OneLine& how = {});

// Markdown text with the backslash escapes of literal() undone outside code
// spans and fenced blocks: the text a dialog would show for it, markup
// aside. Lines inside a fenced block stay as written.
std::string undo_escapes(std::string_view markdown);

// Errors of the registry, told apart by kind:
// - Resolve of an id that is not open: `askuser: unknown question_id: "<id>"`,
//   kind NotFound, keeping "askuser: unknown question_id" as its cause;
// - Ask with an id that is already open:
//   `askuser: question_id already pending: "<id>"`, kind Exists.

namespace detail {
struct Open;
}

class Registry {
 public:
  // Called with the registered question: the notify hook when a question is
  // asked (on the asking thread, before ask waits), the cancel hook once for
  // every question when it is resolved (answered, timed out or cancelled).
  // Hooks run without the registry's lock held and may call into it.
  using Hook = std::function<void(const Question&)>;

  // `default_timeout` applies to questions without a time limit of their
  // own; zero means none.
  explicit Registry(Clock::duration default_timeout = Clock::duration::zero());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Files a copy of `q` under `session` (its session_id is set to it; an
  // empty id gets a new UUID), calls the notify hook and blocks until the
  // question is answered, its time limit passes or `ctx` ends. A time-out or
  // cancellation resolves the question and returns {cancelled: true}.
  // The only error: an id that is already open (kind Exists); the
  // open question is left as it was.
  Result<Answer> ask(const Context& ctx, std::string_view session, Question q);

  // Delivers `answer` to the open question with this id, looked up in
  // `session` first, then in every session. Only the first resolution of a
  // question counts; later ones that still find it return ok and do nothing.
  // An id that is not open gives the unknown-question error.
  Status resolve(std::string_view session, std::string_view question_id, Answer answer);

  // Copies of the questions still open in `session`, in no particular order.
  std::vector<Question> pending(std::string_view session) const;

  // Replace a hook; an empty function switches it off.
  void set_notify(Hook hook);
  void set_cancel(Hook hook);

 private:
  friend class TerminalAsker;

  // True while the question is open and its asker still waits (not answered,
  // not timed out, not cancelled).
  bool waiting(std::string_view session, std::string_view question_id) const;
  std::shared_ptr<detail::Open> find_locked(std::string_view session, std::string_view question_id) const;
  // Resolves `open` with `answer` unless it was already resolved.
  void settle(const std::shared_ptr<detail::Open>& open, Answer answer);

  const Clock::duration default_timeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<detail::Open>, std::less<>>, std::less<>> sessions_;
  Hook notify_;
  Hook cancel_;
};

}  // namespace ruvak::askuser
