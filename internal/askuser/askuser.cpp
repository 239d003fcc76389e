/*
 * Lets one thread put a question to the user and sleep until an answer, a time-out or a
 * cancellation ends the wait, and prepares text for a question's Markdown. ask files a shared
 * record under its session, arms the time limit, runs the notify hook and waits on the record;
 * resolve finds that record and passes it to settle, which ask also calls to close a question that
 * ran out. The registry's mutex guards the session map and the hooks, a record's mutex guards its
 * outcome, and the two are not held together. Of the text helpers, literal adds backslash escapes
 * and undo_escapes takes them out again, leaving code spans and fenced blocks alone.
 */
#include "internal/askuser/askuser.hpp"

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/strings.hpp"

namespace ruvak::askuser {
namespace detail {

// One open question: the registered copy, a one-slot answer and whether its
// asker stopped waiting (time-out or cancellation).
struct Open {
  // Filled before the record enters the map and not changed afterwards, so it is read without
  // `mu`.
  Question q;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;  // set once, by the first resolution
  // Marks the end of the wait but does not resolve the question: until settle stores an outcome, a
  // real answer can still win.
  bool expired = false;
};

}  // namespace detail

namespace {

const Error& unknown_question() {
  static const Error e("askuser: unknown question_id", ErrorKind::NotFound);
  return e;
}

const Error& duplicate_question() {
  static const Error e("askuser: question_id already pending", ErrorKind::Exists);
  return e;
}

nlohmann::json item_json(const QuestionItem& item) {
  nlohmann::json j = nlohmann::json::object();
  if (!item.kind.empty()) j["kind"] = item.kind;
  if (!item.name.empty()) j["name"] = item.name;
  if (!item.source.empty()) j["source"] = item.source;
  return j;
}

}  // namespace

void to_json(nlohmann::json& j, const QuestionItem& item) { j = item_json(item); }

void to_json(nlohmann::json& j, const Question& q) {
  j = nlohmann::json::object();
  j["question_id"] = q.id;
  j["session_id"] = q.session_id;
  j["kind"] = q.kind;
  j["prompt"] = q.prompt;
  if (!q.choices.empty()) j["choices"] = q.choices;
  if (q.allow_text) j["allow_text"] = true;
  if (!q.default_value.empty()) j["default"] = q.default_value;
  if (q.timeout_secs != 0) j["timeout_secs"] = q.timeout_secs;
  if (q.password) j["password"] = true;
  if (!q.group.empty()) j["group"] = q.group;
  // An item that is present but has no fields set gives an empty object, not a missing key.
  if (q.item) j["item"] = item_json(*q.item);
}

void to_json(nlohmann::json& j, const Answer& a) {
  j = nlohmann::json::object();
  if (!a.selected.empty()) j["selected"] = a.selected;
  if (!a.text.empty()) j["text"] = a.text;
  if (a.cancelled) j["cancelled"] = true;
}

nlohmann::json question_to_payload(const Question& q) {
  nlohmann::json j;
  to_json(j, q);
  // to_json drops just a zero limit, so -5 would still be written there. A negative limit means
  // the registry's default, and the payload leaves it out as well.
  if (q.timeout_secs <= 0) j.erase("timeout_secs");
  return j;
}

Registry::Registry(Clock::duration default_timeout) : default_timeout_(default_timeout) {}
Registry::~Registry() = default;

// The caller must hold mu_. Because the search falls back to the other sessions, and ask refuses
// an id found here, an open id is unique across sessions, not just within its own.
std::shared_ptr<detail::Open> Registry::find_locked(std::string_view session, std::string_view question_id) const {
  if (auto s = sessions_.find(session); s != sessions_.end()) {
    if (auto it = s->second.find(question_id); it != s->second.end()) return it->second;
  }
  for (const auto& [name, open] : sessions_) {
    if (auto it = open.find(question_id); it != open.end()) return it->second;
  }
  return nullptr;
}

Result<Answer> Registry::ask(const Context& ctx, std::string_view session, Question q) {
  if (q.id.empty()) q.id = rnd::uuid_v4();
  q.session_id = std::string(session);
  auto open = std::make_shared<detail::Open>();
  open->q = q;

  // The hook is copied under the lock and called after it is released, so it can call into the
  // registry or replace itself while it runs.
  Hook notify;
  {
    std::lock_guard lock(mu_);
    // Filing a second question under an open id would leave the first asker
    // waiting for an answer that can no longer reach it.
    if (find_locked(session, q.id)) return Error::annotate(duplicate_question(), str::quote(q.id));
    auto s = sessions_.find(session);
    if (s == sessions_.end()) s = sessions_.emplace(std::string(session), decltype(s->second){}).first;
    s->second.emplace(q.id, open);
    notify = notify_;
  }

  // The time limit and the caller's cancellation are armed before the notify
  // hook runs, so an asker that waits inside the hook (the terminal prompts)
  // can stop when the question runs out of time.
  Clock::duration limit = q.timeout_secs > 0 ? Clock::duration(std::chrono::seconds(q.timeout_secs)) : default_timeout_;
  // With timeout_secs 1 and a default of one hour the limit is one second; with 0 it is the hour.
  // If both are zero no timer is made and the caller's own context is watched.
  Context wait_ctx = ctx;
  CancelFn stop_timer;
  if (limit > Clock::duration::zero()) std::tie(wait_ctx, stop_timer) = with_timeout(ctx, limit);
  CancelGuard timer_guard(std::move(stop_timer));
  // The callback holds its own reference to the record. Setting the flag under the lock keeps the
  // wake-up from slipping in between the waiter's check and its sleep.
  CancelRegistration reg = wait_ctx.on_cancel([open] {
    std::lock_guard lock(open->mu);
    open->expired = true;
    open->cv.notify_all();
  });

  if (notify) notify(q);

  {
    std::unique_lock lock(open->mu);
    // The predicate also covers an outcome that came before the wait began, such as an answer
    // given inside the notify hook.
    open->cv.wait(lock, [&] { return open->answer.has_value() || open->expired; });
    if (open->answer) return *open->answer;
  }
  reg.reset();
  // Called without open->mu, which settle locks itself. If resolve got in first, settle changes
  // nothing and the answer read below is the one resolve stored.
  settle(open, Answer{.cancelled = true});
  // An answer that won the race against the time-out is returned, not lost.
  std::lock_guard lock(open->mu);
  return *open->answer;
}

void Registry::settle(const std::shared_ptr<detail::Open>& open, Answer answer) {
  {
    std::lock_guard lock(open->mu);
    // A later resolution stops here, which is why the cancel hook runs once per question.
    if (open->answer) return;
    open->answer = std::move(answer);
  }
  open->cv.notify_all();
  Hook cancel;
  {
    std::lock_guard lock(mu_);
    if (auto s = sessions_.find(open->q.session_id); s != sessions_.end()) {
      auto it = s->second.find(open->q.id);
      // The pointer is compared as well as the id, so that a newer question filed under the same
      // id would not be removed.
      if (it != s->second.end() && it->second == open) s->second.erase(it);
    }
    // Copied under the lock and run after the record has left the map, so a hook that asks for
    // pending questions no longer sees this one.
    cancel = cancel_;
  }
  if (cancel) cancel(open->q);
}

Status Registry::resolve(std::string_view session, std::string_view question_id, Answer answer) {
  std::shared_ptr<detail::Open> open;
  {
    std::lock_guard lock(mu_);
    // The shared pointer keeps the record alive after the lock is dropped. It has to be dropped,
    // since settle locks mu_ again.
    open = find_locked(session, question_id);
  }
  if (!open) return Error::annotate(unknown_question(), str::quote(question_id));
  settle(open, std::move(answer));
  return ok_status();
}

std::vector<Question> Registry::pending(std::string_view session) const {
  std::vector<Question> out;
  std::lock_guard lock(mu_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return out;
  for (const auto& [id, open] : s->second) out.push_back(open->q);
  return out;
}

void Registry::set_notify(Hook hook) {
  std::lock_guard lock(mu_);
  notify_ = std::move(hook);
}

void Registry::set_cancel(Hook hook) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(hook);
}

bool Registry::waiting(std::string_view session, std::string_view question_id) const {
  std::shared_ptr<detail::Open> open;
  {
    std::lock_guard lock(mu_);
    open = find_locked(session, question_id);
  }
  if (!open) return false;
  std::lock_guard lock(open->mu);
  // False also in the gap where the time has run out but ask has not yet settled the record, which
  // is then still in the map.
  return !open->answer && !open->expired;
}

std::string code_block(std::string_view lang, std::string_view body) {
  size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A longest run of 5 gives a fence of 6. With no backquote the sum is 1, and the minimum of 3
  // applies.
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out = fence;
  out += lang;
  out += '\n';
  out += body;
  out += '\n';
  out += fence;
  return out;
}

namespace {

// Four ranges cover the 32 ASCII punctuation characters (15 + 7 + 6 + 4). Bytes of multi-byte
// UTF-8 characters fall outside them whether char is signed or not.
bool md_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

size_t backquote_run(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && s[at + n] == '`') n++;
  return n;
}

// The fence of a fenced block's opening or closing line: its run of three or
// more backquotes or tildes after at most three spaces, "" for another line.
std::string_view fence_of_line(std::string_view line) {
  // With four leading spaces the scan stops at the fourth, which is no fence character, so the
  // line is not a fence.
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') i++;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == line[i]) n++;
  return n >= 3 ? line.substr(i, n) : std::string_view();
}

// One line outside a fenced block with its escapes undone; code spans kept
// as written.
void undo_line(std::string_view line, std::string& out) {
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    // A backslash before a letter or at the end of the line stays. Skipping two characters keeps
    // the second half of an escaped backslash from starting another escape.
    if (c == '\\' && i + 1 < line.size() && md_punct(line[i + 1])) {
      out += line[i + 1];
      i += 2;
      continue;
    }
    if (c == '`') {
      // A code span runs to the next run of exactly as many backquotes;
      // without one the run is text.
      const size_t n = backquote_run(line, i);
      size_t end = std::string_view::npos;
      // Runs are skipped whole, so part of a longer run cannot close the span. In "``a`b`` c" the
      // single backquote is passed over and the span ends after the second pair.
      for (size_t j = i + n; j < line.size();) {
        if (line[j] != '`') {
          j++;
          continue;
        }
        const size_t m = backquote_run(line, j);
        if (m == n) {
          end = j + m;
          break;
        }
        j += m;
      }
      // Without a closing run only the opening backquotes are copied, and escapes after them are
      // still undone.
      if (end == std::string_view::npos) end = i + n;
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    i++;
  }
}

}  // namespace

std::string literal(std::string_view value, const str::OneLine& how) {
  // Escaping comes after one_line, so punctuation that one_line itself writes is escaped too.
  const std::string shown = str::one_line(value, how);
  std::string out;
  out.reserve(shown.size() + shown.size() / 4);
  for (char c : shown) {
    if (md_punct(c)) out += '\\';
    out += c;
  }
  return out;
}

std::string code_span(std::string_view value, const str::OneLine& how) {
  const std::string shown = str::one_line(value, how);
  size_t longest = 0;
  for (size_t i = 0; i < shown.size();) {
    const size_t n = backquote_run(shown, i);
    longest = std::max(longest, n);
    // The run length is 0 at other characters, so the step must be at least 1 for the loop to end.
    i += n ? n : 1;
  }
  const std::string ticks(longest + 1, '`');
  // Both sides are padded even if one end has the backquote, because Markdown strips the spaces as
  // a pair: "`x" becomes "`` `x ``".
  const bool pad = !shown.empty() && (shown.front() == '`' || shown.back() == '`');
  return ticks + (pad ? " " : "") + shown + (pad ? " " : "") + ticks;
}

std::string undo_escapes(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  std::string_view open;  // the fence of the block the line is in
  size_t start = 0;
  // The equality lets text ending in a newline have its empty last line handled; the break below
  // then ends the loop.
  while (start <= markdown.size()) {
    size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    const std::string_view fence = fence_of_line(line);
    if (!open.empty()) {
      // A block's lines are copied unchanged, its closing line included. That line needs the same
      // character, at least the opening length and nothing but white space after it: "```" does
      // not close "````".
      out.append(line);
      if (!fence.empty() && fence[0] == open[0] && fence.size() >= open.size() &&
          str::trim_space(line.substr(line.find(fence) + fence.size())).empty())
        open = {};
    } else if (!fence.empty()) {
      out.append(line);
      open = fence;
    } else {
      undo_line(line, out);
    }
    if (end == markdown.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace ruvak::askuser
