// The session tools and the lexical scan over the conversation files.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "internal/adk/adk.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/tools.hpp"
#include "internal/sessindex/sessindex.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::sessindex {

using nlohmann::json;

namespace {

// Used when `k` is absent or below 1, by scan as well as by search_or_scan.
constexpr int kDefaultResults = 10;
constexpr int kDefaultReadTurns = 6;
// An upper bound on one read_session answer; a larger request is cut to it without an error.
constexpr int kMaxReadTurns = 30;
constexpr int kDefaultListLimit = 20;
constexpr int kMaxListLimit = 100;

// Non-overlapping occurrences of every term in `lower`; 0 when one is absent.
int score_turn(const std::string& lower, const std::vector<std::string>& terms) {
  // Both sides are compared byte for byte, so the caller lowers the text first, and the terms must
  // be in lower case too.
  int total = 0;
  for (const auto& t : terms) {
    int n = 0;
    // The search goes on after the match, not one byte further, so "aa" counts twice in "aaaa" (at
    // 0 and 2), not three times. A term must not be empty: the step would be zero and the loop
    // would not end.
    for (size_t pos = lower.find(t); pos != std::string::npos; pos = lower.find(t, pos + t.size())) ++n;
    // With the terms "redis" and "cache", "cache cache" scores 0, while "redis cache, cache"
    // scores 1 + 2 = 3.
    if (n == 0) return 0;
    total += n;
  }
  return total;
}

// The keys must agree with found_fields in tools(), which declares the result to the runtime.
// Title, collection and archived are optional there and left out here when empty or false.
json found_json(const Found& f) {
  json r{{"session_id", f.hit.session_id}};
  if (!f.title.empty()) r["title"] = f.title;
  if (!f.collection.empty()) r["collection"] = f.collection;
  if (f.archived) r["archived"] = true;
  r["turn_index"] = f.hit.turn_index;
  r["at"] = f.hit.at;
  r["snippet"] = f.hit.snippet;
  r["score"] = semindex::json_score(f.hit.score);
  return r;
}

}  // namespace

// Gives at most one hit per session, the turn with the highest score, then sorts the sessions and
// keeps the first k. Each conversation file is loaded on every call, so the cost grows with the
// whole history.
Result<std::vector<Hit>> scan(const Context& ctx, const std::string& logs_dir, const std::string& query, int k,
                              bool exclude_archived) {
  const auto terms = query_terms(query);
  std::vector<Hit> hits;
  // A query that yields no terms is no error here, just an empty answer.
  if (terms.empty()) return hits;
  struct Scored {
    Hit hit;
    TimePoint at;
  };
  std::vector<Scored> found;
  for (const auto& id : list_session_ids(logs_dir)) {
    // Checked once per session, so a cancelled call stops before the next file is loaded. The hits
    // found so far are dropped and the context's error is returned.
    if (ctx.done()) return *ctx.err();
    auto conv = load_conv(logs_dir, id);
    // A file that fails to load, is gone or is not searchable is passed over, so that one bad
    // session does not fail the whole search.
    if (!conv.ok() || !*conv || !(*conv)->searchable()) continue;
    const Conv& c = **conv;
    if (exclude_archived && c.archived) continue;
    int best = 0;
    size_t best_turn = 0;
    for (size_t i = 0; i < c.turns.size(); ++i) {
      // All the terms must occur in the same turn; terms spread over several turns of a session do
      // not make a hit.
      const int s = score_turn(str::to_lower(turn_text(c.turns[i])), terms);
      // The strict comparison keeps the earliest of equal turns: scores of 2, 5, 5 pick turn 1.
      if (s > best) {
        best = s;
        best_turn = i;
      }
    }
    if (best == 0) continue;
    const Turn& t = c.turns[best_turn];
    // The hit carries its time as text only, so the time point is kept beside it for the sort
    // below.
    found.push_back(Scored{Hit{c.id, static_cast<int>(best_turn), format_time(t.at), snippet(turn_text(t), terms),
                               static_cast<float>(best)},
                           t.at});
  }
  // Higher scores come first and, among equal ones, the newer matching turn. Sessions equal in
  // both keep the order of list_session_ids.
  std::stable_sort(found.begin(), found.end(), [](const Scored& a, const Scored& b) {
    if (a.hit.score != b.hit.score) return a.hit.score > b.hit.score;
    return a.at > b.at;
  });
  // Must come before the loop: cast to size_t, a negative k would become a huge limit, and zero
  // would return nothing.
  if (k <= 0) k = kDefaultResults;
  for (auto& f : found) {
    if (hits.size() == static_cast<size_t>(k)) break;
    hits.push_back(std::move(f.hit));
  }
  return hits;
}

// Loads each hit's session again, since a hit has no title, collection or archived flag. A hit
// whose session can no longer be loaded or searched is dropped, so the result may be shorter than
// `hits`; the order stays.
std::vector<Found> enrich(const std::string& logs_dir, const std::vector<Hit>& hits) {
  std::vector<Found> out;
  for (const auto& h : hits) {
    auto conv = load_conv(logs_dir, h.session_id);
    if (!conv.ok() || !*conv || !(*conv)->searchable()) continue;
    out.push_back(Found{h, (*conv)->title, (*conv)->collection, (*conv)->archived});
  }
  return out;
}

// Chooses between the index and the literal scan, and returns the hits with the name of the way
// taken, which search_sessions passes on as `mode`.
Result<std::pair<std::vector<Found>, std::string>> search_or_scan(const Context& ctx, const std::string& logs_dir,
                                                                  std::shared_ptr<Index> index,
                                                                  const std::string& query, int k,
                                                                  bool exclude_archived) {
  const std::string q(str::trim_space(query));
  if (q.empty()) return Error("query is required");
  if (k < 1) k = kDefaultResults;
  // An index without items would find nothing, so it is treated like no index at all and the files
  // are scanned.
  if (!index || !index->has_items()) {
    auto hits = scan(ctx, logs_dir, q, k, exclude_archived);
    if (!hits.ok()) return hits.error();
    return std::make_pair(enrich(logs_dir, *hits), std::string("scan"));
  }
  // A failed index search is returned as an error; it does not fall back to the scan.
  auto hits = index->search(ctx, q, k);
  if (!hits.ok()) return hits.error();
  auto found = enrich(logs_dir, *hits);
  // The search call takes no archive filter, so archived sessions are removed from its k results
  // afterwards and are not replaced: with k = 10 and 3 archived hits, 7 remain. The scan filters
  // before it cuts to k.
  if (exclude_archived) std::erase_if(found, [](const Found& f) { return f.archived; });
  return std::make_pair(std::move(found), std::string("semantic"));
}

// The handlers capture copies of the directory and the index function, not references to `deps`,
// because they run long after this function has returned.
std::vector<std::shared_ptr<runtime::Tool>> tools(Deps deps) {
  namespace arg = runtime::arg;
  std::vector<std::shared_ptr<runtime::Tool>> out;
  const std::string logs = deps.logs_dir;
  const IndexFn index_fn = deps.index;

  runtime::Fields found_fields{arg::string("session_id", ""),       arg::string("title", "").opt(),
                               arg::string("collection", "").opt(), arg::boolean("archived", "").opt(),
                               arg::integer("turn_index", ""),      arg::string("at", ""),
                               arg::string("snippet", ""),          arg::number("score", "")};
  auto search = runtime::make_function_tool(
      {.name = "search_sessions",
       .description =
           "Search PAST CHAT SESSIONS (including archived ones) for a topic, and return the sessions most likely to "
           "contain it — each with its `session_id`, `title`, the matching `turn_index`, the date, and a `snippet` "
           "of the matching exchange. Only what the user saw is searched (their requests and the assistant's "
           "replies), never tool calls. Ranked by meaning when a semantic index is available (`mode: semantic`) and "
           "by literal term match otherwise (`mode: scan`). Arguments: `query` (string, required); `k` (int, "
           "optional, default 10); `exclude_archived` (bool, optional). Run several differently-worded queries when "
           "the first is inconclusive — the user's words are rarely the words used in the session.",
       .args = {arg::string("query", ""), arg::integer("k", "").opt(), arg::boolean("exclude_archived", "").opt()},
       .result = runtime::Fields{arg::string("mode", ""), arg::record_list("results", "", found_fields),
                                 arg::string_list("warnings", "").opt()}},
      [logs, index_fn](runtime::ToolContext& tc, const json& args) -> Result<json> {
        // Asked for on every call, so an index that becomes available or is replaced later is used
        // without building the tools again. Holding the shared_ptr keeps it alive for the whole
        // call.
        std::shared_ptr<Index> ix = index_fn ? index_fn() : nullptr;
        // The type is checked before get<bool>(), which throws on anything but a boolean; a value
        // such as "yes" counts as false.
        const bool exclude = args.contains("exclude_archived") && args["exclude_archived"].is_boolean() &&
                             args["exclude_archived"].get<bool>();
        auto r = search_or_scan(tc.context(), logs, ix, runtime::arg_string(args, "query"),
                                semindex::int_arg(args, "k"), exclude);
        std::vector<std::string> warnings;
        // Taken after the search, so that reports made during it are included, and before the
        // error check, so that they are collected when the search fails too.
        if (ix) warnings = ix->take_reports();
        // An error answer has no warnings list, so the first warning is wrapped around the error
        // instead.
        if (!r.ok()) return warnings.empty() ? r.error() : Error::wrap(warnings.front(), r.error());
        json results = json::array();
        for (const auto& f : r->first) results.push_back(found_json(f));
        json answer{{"mode", r->second}, {"results", results}};
        if (!warnings.empty()) answer["warnings"] = std::move(warnings);
        return answer;
      });
  // A tool that could not be built is left out and the others are still offered. The same holds
  // for the three below.
  if (search.ok()) out.push_back(*search);

  auto read = runtime::make_function_tool(
      {.name = "read_session",
       .description = "Read the actual exchanges of one past session so you can VERIFY a search hit and quote it "
                      "verbatim. Returns the user/assistant text of a slice of its turns. Arguments: `session_id` "
                      "(string, required); `from_turn` (int, optional, default 0); `turns` (int, optional, default 6, "
                      "max 30).",
       .args = {arg::string("session_id", ""), arg::integer("from_turn", "").opt(), arg::integer("turns", "").opt()},
       .result = runtime::Fields{arg::string("session_id", ""), arg::string("title", "").opt(),
                                 arg::integer("total_turns", ""),
                                 arg::record_list("turns", "",
                                                  {arg::integer("index", ""), arg::string("at", ""),
                                                   arg::string("user", ""), arg::string("assistant", "")})}},
      [logs](runtime::ToolContext&, const json& args) -> Result<json> {
        const std::string id(str::trim_space(runtime::arg_string(args, "session_id")));
        if (id.empty()) return Error("session_id is required");
        auto conv = load_conv(logs, id);
        if (!conv.ok()) return conv.error();
        // A session that exists but is not searchable gets the same answer as a missing one, in
        // line with the search, which never returns it.
        if (!*conv || !(*conv)->searchable()) return Error("session " + str::quote(id) + " not found");
        const Conv& c = **conv;
        const int total = static_cast<int>(c.turns.size());
        // A start outside the session is moved to its edge: -3 becomes 0, and 50 in a session of
        // 12 turns becomes 12, which gives an empty list and no error.
        const int first = std::clamp(semindex::int_arg(args, "from_turn"), 0, total);
        int count = semindex::int_arg(args, "turns");
        if (count < 1) count = kDefaultReadTurns;
        count = std::min(count, kMaxReadTurns);
        json turns = json::array();
        // With 12 turns, first = 10 and count = 6, the end is min(12, 16) = 12, so turns 10 and 11
        // are returned.
        for (int i = first; i < std::min(total, first + count); ++i) {
          const Turn& t = c.turns[static_cast<size_t>(i)];
          // The index counts from the start of the session, not of the slice, so it matches the
          // `turn_index` of a search hit.
          turns.push_back(
              {{"index", i}, {"at", format_time(t.at)}, {"user", t.user_text}, {"assistant", t.assistant_text}});
        }
        json r{{"session_id", id}};
        if (!c.title.empty()) r["title"] = c.title;
        r["total_turns"] = total;
        r["turns"] = turns;
        return r;
      });
  if (read.ok()) out.push_back(*read);

  auto list = runtime::make_function_tool(
      {.name = "list_sessions",
       .description = "List the most recently used past sessions (id, title, collection, turn count, date). Use it to "
                      "answer questions about recent activity, or to orient yourself before searching. Arguments: "
                      "`limit` (int, optional, default 20, max 100).",
       .args = {arg::integer("limit", "").opt()},
       .result = runtime::Fields{arg::record_list(
           "sessions", "",
           {arg::string("session_id", ""), arg::string("title", "").opt(), arg::string("collection", "").opt(),
            arg::boolean("archived", "").opt(), arg::integer("turns", ""), arg::string("last_at", "")})}},
      [logs](runtime::ToolContext&, const json& args) -> Result<json> {
        // The time of last use is known only from the loaded file, so all sessions are read and
        // sorted before the limit is applied.
        std::vector<Conv> convs;
        for (const auto& id : list_session_ids(logs)) {
          auto conv = load_conv(logs, id);
          if (conv.ok() && *conv && (*conv)->searchable()) convs.push_back(std::move(**conv));
        }
        std::stable_sort(convs.begin(), convs.end(),
                         [](const Conv& a, const Conv& b) { return a.last_at() > b.last_at(); });
        int limit = semindex::int_arg(args, "limit");
        if (limit < 1) limit = kDefaultListLimit;
        limit = std::min(limit, kMaxListLimit);
        json sessions = json::array();
        for (const auto& c : convs) {
          if (sessions.size() == static_cast<size_t>(limit)) break;
          json s{{"session_id", c.id}};
          if (!c.title.empty()) s["title"] = c.title;
          if (!c.collection.empty()) s["collection"] = c.collection;
          if (c.archived) s["archived"] = true;
          s["turns"] = c.turns.size();
          s["last_at"] = format_time(c.last_at());
          sessions.push_back(std::move(s));
        }
        return json{{"sessions", sessions}};
      });
  if (list.ok()) out.push_back(*list);

  auto report = runtime::make_function_tool(
      {.name = "report_sessions",
       .description = "Report the sessions that actually answer the user's question, in relevance order, each with a "
                      "one-line reason. Call this ONCE, as your final tool call, before writing your answer — the user "
                      "interface renders the reported sessions as the clickable result list, so a session you do not "
                      "report here is not shown. Report only sessions you verified; report none if none match. "
                      "Arguments: `sessions` (array of {`session_id`, `reason`}, required).",
       .args = {arg::record_list("sessions", "", {arg::string("session_id", ""), arg::string("reason", "")})},
       .result = runtime::Fields{arg::boolean("ok", ""), arg::integer("count", "")}},
      [](runtime::ToolContext& tc, const json& args) -> Result<json> {
        // Counts the entries with a session id that is not blank. The ids are not looked up, and a
        // missing or malformed list gives 0, not an error.
        int count = 0;
        if (args.contains("sessions") && args["sessions"].is_array()) {
          for (const auto& s : args["sessions"])
            if (!str::trim_space(runtime::arg_string(s, "session_id")).empty()) ++count;
        }
        // Ends the agent's turn once this call is done, which is why the description asks for it
        // as the last tool call.
        adk::end_turn_after_tool_call(tc);
        return json{{"ok", true}, {"count", count}};
      });
  if (report.ok()) out.push_back(*report);
  return out;
}

}  // namespace ruvak::sessindex
