/*
 * Keeps a conversation's history within a token budget around each model call. The before-model
 * step counts the request, picks a trigger and runs the passes in order; the after-model step
 * stores recent turns and hands a worker thread the update of the state log, which a later summary
 * is given. The two steps meet in a per-session record found by user and session id, which also
 * carries the one-shot flag that forces a compaction. plugin_with_tools fills in the defaults
 * first, then ties one shared manager to the callbacks, the tool and the bus.
 */
#include "internal/compress/compress.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "internal/compress/count.hpp"
#include "internal/compress/history.hpp"
#include "internal/compress/passes.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/compress/summary.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool_decl.hpp"

namespace ruvak::compress {

namespace {

// Applies to user and model turns separately. It is also how far back a task switch is judged: a
// path named four user messages ago counts as new.
constexpr size_t kRecentTurns = 3;
constexpr auto kRefreshLimit = std::chrono::seconds(60);

// Looked up with whole lower-cased words, so entries must be lower case and "fixing" does not
// match "fix". Built once and never deleted, so it stays usable while other statics are destroyed
// at exit.
const std::set<std::string, std::less<>>& verbs() {
  static const auto* v = new std::set<std::string, std::less<>>{
      "add",    "build",   "fix",     "refactor", "implement", "create",  "write",    "remove", "delete",
      "rename", "migrate", "extract", "split",    "merge",     "rewrite", "document", "test"};
  return *v;
}

// One group encloses both alternatives, because FindAndConsume fills its output from the first
// group. "server/app.go" matches by its extension, "docs/guide" by its slash.
const RE2& path_pattern() {
  static const RE2* re = new RE2(R"(((?i)\b[\w./-]+\.[a-z0-9]{1,6}\b|\b[\w-]+/[\w./-]+\b))");
  return *re;
}

// Not locked here: callers hold the session's mu.
void push_recent(std::deque<std::string>& list, std::string item) {
  list.push_back(std::move(item));
  while (list.size() > kRecentTurns) list.pop_front();
}

// Shared by the callbacks, the bus handler, the tool and the refresh worker. The two mutexes are
// never held together, so they need no order, and a worker writing the state log does not hold up
// the recording of turns.
struct SessionState {
  std::mutex mu;  // the two lists of recent turns
  std::deque<std::string> recent_user_turns;
  std::deque<std::string> recent_model_turns;
  // Taken and cleared by the next before_model; while still pending it also lets a state-log
  // refresh start before its turn.
  std::atomic<bool> force_compact{false};
  std::atomic<int64_t> total_turns{0};
  SummaryCache sum_cache;
  struct {
    std::mutex mu;
    StateLog log;
    // Complete responses since the last refresh was started, not since it ended.
    int turns_since = 0;
  } state_log;
  // At most one refresh per session: set by the thread that wins the exchange, cleared by its
  // worker, or at once when there is nothing to send.
  std::atomic<bool> state_log_refreshing{false};
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Refreshes outlive the model call that starts them, so their contexts descend from this root
  // and not from the request's context.
  explicit Manager(Config cfg) : cfg_(std::move(cfg)) {
    auto [ctx, cancel] = with_cancel(Context::background());
    root_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Cancels before joining; the other way round, the join could last until each refresh ran into
  // its own time limit.
  ~Manager() {
    cancel_();
    // Moved out under the lock but joined after it is released: a worker takes workers_mu_ in its
    // last step, so joining with the lock held would deadlock.
    std::list<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      workers.swap(workers_);
    }
    workers.clear();  // joins: each refresh ends promptly once its context is cancelled
  }

  const Config& cfg() const { return cfg_; }
  // The product is cut to a whole number: 200000 * 0.75 gives 150000, and hard() gives 184000 with
  // 0.92.
  int64_t soft() const { return static_cast<int64_t>(static_cast<double>(cfg_.window_tokens) * cfg_.soft_ratio); }
  int64_t hard() const { return static_cast<int64_t>(static_cast<double>(cfg_.window_tokens) * cfg_.hard_ratio); }

  // Creates the record on first use, so the result is never null. The lock covers the lookup
  // alone; the fields have their own guards.
  std::shared_ptr<SessionState> state(std::string_view user, std::string_view session) {
    std::string key;
    key.reserve(user.size() + 1 + session.size());
    // The NUL between the ids keeps pairs such as ("ab", "c") and ("a", "bc") from sharing a key.
    key.append(user).push_back('\0');
    key.append(session);
    std::lock_guard<std::mutex> lock(sessions_mu_);
    auto& s = sessions_[key];
    if (!s) s = std::make_shared<SessionState>();
    return s;
  }

  void publish(std::string_view event, nlohmann::json payload) const {
    if (cfg_.event_bus) cfg_.event_bus->emit(event, std::move(payload));
  }

  void before_model(runtime::CallbackContext& cc, genai::LLMRequest& req);
  void after_model(runtime::CallbackContext& cc, const genai::LLMResponse* resp);

  // Waits for the count, not for the threads: finished workers stay in the list until the next
  // refresh or the destructor joins them.
  void wait() {
    std::unique_lock<std::mutex> lock(workers_mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void maybe_mark_task_switch(SessionState& st, const Contents& contents);
  void maybe_refresh_state_log(const std::shared_ptr<SessionState>& st, const std::string& user,
                               const std::string& session);
  std::string state_log_delta(SessionState& st);
  std::vector<std::string> run_pipeline(SessionState& st, History& history, bool allow_summary, const Context& ctx);

  Config cfg_;
  Context root_;
  CancelFn cancel_;
  std::mutex sessions_mu_;
  std::unordered_map<std::string, std::shared_ptr<SessionState>> sessions_;

  // A jthread stays joinable after its function returns, so the flag is what tells a finished
  // worker from a running one.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex workers_mu_;
  std::condition_variable idle_;
  // Guarded by workers_mu_, as is the list; raised before the thread starts, so wait() cannot miss
  // a refresh that is just being launched.
  int running_ = 0;
  std::list<Worker> workers_;
};

// Sets force_compact when an order names paths and none of them occurs in the remembered user
// turns. The message is recorded whether or not it is an order, since later ones are judged
// against it.
void Manager::maybe_mark_task_switch(SessionState& st, const Contents& contents) {
  if (contents.empty()) return;
  const genai::Content& last = contents.back();
  if (str::to_lower(last.role) != "user") return;
  std::string msg = user_text(last);
  if (msg.empty()) return;
  std::vector<std::string> earlier;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // Copied before the push, or the message would be compared with itself and no path would ever
    // be new.
    earlier.assign(st.recent_user_turns.begin(), st.recent_user_turns.end());
    push_recent(st.recent_user_turns, msg);
  }
  if (!starts_with_imperative(msg) || earlier.empty()) return;
  const std::string lower = str::to_lower(msg);
  const std::string before = str::to_lower(str::join(earlier, "\n"));
  re2::StringPiece input(lower);
  std::string match;
  bool any = false;
  // A single known path settles it: after "see a.go", the message "fix a.go and b.go" returns at
  // a.go. The search is for plain text, so a path also counts as known inside a longer one.
  while (RE2::FindAndConsume(&input, path_pattern(), &match)) {
    any = true;
    if (str::contains(before, match)) return;
    if (match.empty()) break;
  }
  if (any) st.force_compact.store(true);
}

// The passes in their order; each is named when it lowered the count. The
// history's count follows each pass's changes, so nothing is counted again.
std::vector<std::string> Manager::run_pipeline(SessionState& st, History& history, bool allow_summary,
                                               const Context& ctx) {
  const int keep = cfg_.keep_recent_turns;
  std::vector<std::string> names;
  auto run = [&](const char* name, const Pass& pass) {
    const int64_t before = history.tokens();
    pass(history, keep);
    if (history.tokens() < before) names.emplace_back(name);
  };
  auto count = [&] { return history.tokens(); };
  // Runs whatever the size, so a forced compaction of a short history can still drop repeats. The
  // later passes need a count strictly above soft(): a history of exactly 150000 tokens triggers
  // "soft" but gets only this pass.
  run("dedupe_tool_calls", pass_dedupe_tool_calls);
  if (count() > soft())
    run("truncate_tool_results",
        pass_truncate_tool_results(cfg_.tool_result_max_bytes < 1 ? 4096 : cfg_.tool_result_max_bytes));
  if (count() > soft()) run("drop_unused_skills", pass_drop_unused_skills);
  if (count() > soft() && allow_summary) {
    std::string log;
    {
      // The log is rendered to a string so that the lock is free again before the summary pass
      // runs and a refresh can merge meanwhile.
      std::lock_guard<std::mutex> lock(st.state_log.mu);
      log = st.state_log.log.render_for_prompt();
    }
    const int head = std::max(cfg_.keep_head_turns, 0);
    // The summary request is held to the limit the passes hold the history
    // to, so that the summarising model (the squad lead's) accepts it and
    // has the rest of its window for the summary.
    run("summarize_middle",
        pass_summarize_middle(head,
                              cached_summariser(cfg_.llm, ctx, hard(), &st.sum_cache, cfg_.keep_head_turns,
                                                cfg_.keep_recent_turns, history.contents()),
                              std::move(log)));
  }
  return names;
}

void Manager::before_model(runtime::CallbackContext& cc, genai::LLMRequest& req) {
  auto st = state(cc.user_id(), cc.session_id());
  // Must come before the flag is taken, so that a task switch found in this request compacts this
  // very request.
  maybe_mark_task_switch(*st, req.contents);
  // Reads and clears in one step; a compaction asked for from here on is kept for the next call.
  const bool forced = st->force_compact.exchange(false);
  if (!forced && !(cfg_.event_bus && cfg_.event_bus->listened(events::kCompressionSkipped))) {
    // A history whose bytes stay under the soft limit is skipped whatever its
    // exact count, and nobody reads that count: the ranks need not be loaded
    // for it. They start loading once the history is a quarter of the way
    // there, so that the first exact count finds them ready.
    const int64_t bound = contents_byte_bound(req.contents);
    // The bound is at least the exact count, so a bound under soft() proves the count is too. With
    // the defaults, loading starts at 37500 and counting at 150000.
    if (bound < soft()) {
      if (bound >= soft() / 4) prefetch_tokenizer();
      return;
    }
  }
  History history(req.contents);
  const int64_t tokens = history.tokens();
  std::string trigger;
  if (forced)
    trigger = "forced";
  else if (tokens >= hard())
    trigger = "hard";
  else if (tokens >= soft())
    trigger = "soft";
  else {
    publish(events::kCompressionSkipped,
            {{"tokens", tokens}, {"soft", soft()}, {"hard", hard()}, {"window", cfg_.window_tokens}});
    return;
  }
  publish(events::kCompressionStart,
          {{"trigger", trigger}, {"tokens_before", tokens}, {"session_id", cc.session_id()}});
  const auto start = std::chrono::steady_clock::now();
  // Only "hard" and "forced" may summarise, so a soft compaction never waits for a model.
  std::vector<std::string> passes = run_pipeline(*st, history, trigger != "soft", cc.context());
  int64_t after = tokens;
  // The request takes over the history only if some pass lowered its count, and only then is an
  // audit entry written. The count is read first because release() moves the history away.
  if (!passes.empty()) {
    after = history.tokens();
    req.contents = std::move(history).release();
    std::string path = cfg_.audit_path_func(cc.user_id(), cc.session_id());
    (void)append_memory(path, audit_block(trigger, tokens, after, passes));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Sent even when no pass helped, so each start event has its end event.
  publish(events::kCompressionEnd, {{"trigger", trigger},
                                    {"tokens_before", tokens},
                                    {"tokens_after", after},
                                    {"passes", passes},
                                    {"duration_ms", static_cast<int64_t>(ms)},
                                    {"soft", soft()},
                                    {"hard", hard()},
                                    {"window", cfg_.window_tokens}});
}

// Pairs turns by position, not by time: two user and three model turns give user, assistant, user,
// assistant, assistant. The lists are not emptied, so a later refresh may see the same turns
// again.
std::string Manager::state_log_delta(SessionState& st) {
  std::vector<std::string> users, models;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    users.assign(st.recent_user_turns.begin(), st.recent_user_turns.end());
    models.assign(st.recent_model_turns.begin(), st.recent_model_turns.end());
  }
  std::string out;
  for (size_t i = 0; i < std::max(users.size(), models.size()); ++i) {
    if (i < users.size()) out += "user: " + users[i] + "\n";
    if (i < models.size()) out += "assistant: " + models[i] + "\n";
  }
  return out;
}

void Manager::maybe_refresh_state_log(const std::shared_ptr<SessionState>& st, const std::string& user,
                                      const std::string& session) {
  genai::ModelPtr model = cfg_.state_log_llm ? cfg_.state_log_llm : cfg_.llm;
  if (!model) return;
  {
    std::lock_guard<std::mutex> lock(st->state_log.mu);
    st->state_log.turns_since++;
    // With state_log_every at 5, the first four responses return here and the fifth goes on.
    if (st->state_log.turns_since < cfg_.state_log_every && !st->force_compact.load()) return;
  }
  bool expected = false;
  // Losing the exchange leaves turns_since as it is, so the next response tries again.
  if (!st->state_log_refreshing.compare_exchange_strong(expected, true)) return;
  std::string delta = state_log_delta(*st);
  {
    std::lock_guard<std::mutex> lock(st->state_log.mu);
    st->state_log.turns_since = 0;
  }
  if (delta.empty()) {
    st->state_log_refreshing.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(workers_mu_);
  // Erasing joins the thread. That cannot deadlock although the lock is held: done is set under
  // the same lock, so a finished worker no longer needs it.
  for (auto it = workers_.begin(); it != workers_.end();) it = it->done->load() ? workers_.erase(it) : std::next(it);
  ++running_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::string path = cfg_.state_log_path_func(user, session);
  // The worker shares ownership of the session and the model but holds a bare this, which is valid
  // because the destructor joins it. It cannot finish before it is in the list, as its last step
  // waits for the lock held here.
  workers_.push_back(
      Worker{done, std::jthread([this, st, model, delta = std::move(delta), path = std::move(path), done] {
               auto [ctx, cancel] = with_timeout(root_, kRefreshLimit);
               auto got = extract_state_log(ctx, model.get(), delta);
               {
                 // Taken only after the model has answered. Merging and writing under one lock
                 // keeps the file in step with the log; a failed extraction still updates the turn
                 // count.
                 std::lock_guard<std::mutex> log_lock(st->state_log.mu);
                 if (got) st->state_log.log.merge(*got);
                 st->state_log.log.turn_count = st->total_turns.load();
                 (void)persist_state_log(path, st->state_log.log);
               }
               cancel();
               // Cleared after the file is written, so two refreshes of one session never overlap.
               st->state_log_refreshing.store(false);
               {
                 std::lock_guard<std::mutex> wl(workers_mu_);
                 --running_;
                 done->store(true);
               }
               idle_.notify_all();
             })});
}

void Manager::after_model(runtime::CallbackContext& cc, const genai::LLMResponse* resp) {
  // Streamed pieces are not turns. A null response is not partial and does count as one.
  if (resp && resp->partial) return;
  auto st = state(cc.user_id(), cc.session_id());
  st->total_turns.fetch_add(1);
  std::string turn = render_model_turn(resp);
  if (!turn.empty()) {
    // Recorded before the refresh is considered, so that the refresh sees this turn.
    std::lock_guard<std::mutex> lock(st->mu);
    push_recent(st->recent_model_turns, std::move(turn));
  }
  maybe_refresh_state_log(st, cc.user_id(), cc.session_id());
}

// The function wins over the path, the path over the fallback. A fixed path ignores the ids, so
// every session then uses the same file.
PathFunc path_or(PathFunc fn, std::string path, const char* fallback) {
  if (fn) return fn;
  if (path.empty()) path = fallback;
  return [path](std::string_view, std::string_view) { return path; };
}

constexpr char kCompactNowDescription[] =
    "Request that the conversation history be compressed before the next model call. Use this after completing "
    "a major sub-task (e.g. finishing one feature, closing a long investigation) to free context for what comes "
    "next. Arguments: `reason` (string, required) \u2014 a one-sentence justification.";

}  // namespace

bool starts_with_imperative(std::string_view text) {
  std::string lower(str::trim_space(str::to_lower(text)));
  if (lower.empty()) return false;
  std::vector<std::string> words;
  std::string cur;
  // Runs of separators yield no empty words: "please, now. quickly ADD x" gives please, now,
  // quickly, add, and the fourth matches.
  for (char c : lower) {
    if (c == '\t' || c == '\n' || c == ' ' || c == ',' || c == '.') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      if (words.size() >= 4) break;
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it and is added here, unless four were already found.
  if (!cur.empty() && words.size() < 4) words.push_back(std::move(cur));
  for (size_t i = 0; i < words.size() && i < 4; ++i)
    if (verbs().count(words[i])) return true;
  return false;
}

// A content that only carries tool results gives an empty string, which the task-switch check
// takes as no message.
std::string user_text(const genai::Content& content) {
  std::string out;
  for (const auto& p : content.parts)
    if (!p.text.empty()) out += p.text + "\n";
  return std::string(str::trim_space(out));
}

PluginWithTools plugin_with_tools(std::string name, Config cfg) {
  // Filled in before the manager takes the config, as its methods use these numbers unchecked;
  // negative values are replaced like zero.
  if (cfg.window_tokens <= 0) cfg.window_tokens = 200000;
  if (cfg.soft_ratio <= 0) cfg.soft_ratio = 0.75;
  if (cfg.hard_ratio <= 0) cfg.hard_ratio = 0.92;
  if (cfg.keep_head_turns <= 0) cfg.keep_head_turns = 2;
  if (cfg.keep_recent_turns <= 0) cfg.keep_recent_turns = 4;
  if (cfg.tool_result_max_bytes <= 0) cfg.tool_result_max_bytes = 4096;
  if (cfg.state_log_every <= 0) cfg.state_log_every = 5;
  cfg.audit_path_func = path_or(std::move(cfg.audit_path_func), cfg.audit_path, ".agent_memory.md");
  cfg.state_log_path_func = path_or(std::move(cfg.state_log_path_func), cfg.state_log_path, ".agent_statelog.json");
  auto m = std::make_shared<Manager>(std::move(cfg));

  if (m->cfg().event_bus) {
    // The manager's config owns the bus, and the bus owns this handler; a strong pointer here
    // would close a cycle and neither would be freed.
    std::weak_ptr<Manager> weak = m;
    m->cfg().event_bus->on(events::kCompressNow, [weak](std::string_view, const events::Payload& p) {
      auto mgr = weak.lock();
      if (!mgr || !p.is_object()) return;
      auto u = p.find("user_id"), s = p.find("session_id");
      // A payload without two non-empty string ids is dropped, so it creates no session record.
      if (u == p.end() || s == p.end() || !u->is_string() || !s->is_string()) return;
      const auto& user = u->get_ref<const std::string&>();
      const auto& session = s->get_ref<const std::string&>();
      if (user.empty() || session.empty()) return;
      mgr->state(user, session)->force_compact.store(true);
    });
  }

  PluginWithTools out;
  out.plugin = std::make_shared<runtime::Plugin>();
  out.plugin->name = std::move(name);
  out.plugin->before_model = [m](runtime::CallbackContext& cc,
                                 genai::LLMRequest& req) -> runtime::Replacement<genai::LLMResponse> {
    m->before_model(cc, req);
    // An empty optional replaces nothing, so the model call goes ahead with the request as edited
    // in place.
    return std::optional<genai::LLMResponse>();
  };
  out.plugin->after_model = [m](runtime::CallbackContext& cc, const genai::LLMResponse* resp,
                                const Error*) -> runtime::Replacement<genai::LLMResponse> {
    m->after_model(cc, resp);
    return std::optional<genai::LLMResponse>();
  };
  // One declaration for every squad's plugin; the handler holds this one's
  // manager.
  static const auto compact_decl =
      runtime::must_declare_function_tool({.name = "compact_now",
                                           .description = kCompactNowDescription,
                                           .args = {runtime::arg::string("reason", "why the compaction is asked for")},
                                           .result = runtime::Fields{runtime::arg::string("status", "")}});
  out.tools.push_back(runtime::must_make_function_tool(
      compact_decl, [m](runtime::ToolContext& tc, const nlohmann::json& args) -> Result<nlohmann::json> {
        // Only raises the flag; the work is done by the session's next before_model.
        m->state(tc.user_id(), tc.session_id())->force_compact.store(true);
        return nlohmann::json{{"status", "compaction scheduled: " + runtime::arg_string(args, "reason")}};
      }));
  out.wait = [m] { m->wait(); };
  return out;
}

}  // namespace ruvak::compress
