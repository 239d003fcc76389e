/*
 * Reads conversation files into turns, cuts the turns into overlapping windows for the semantic
 * store, and answers queries from that store. reindex takes each file through load_conv,
 * content_hash and chunk_conv, then saves the store and its record table. The metadata written
 * with each chunk holds what search needs to build a hit, so search does not open the conversation
 * files. It lifts the store's scores by word matches and keeps one hit per session. reindex holds
 * mu_ for its whole pass, search only to note the time of use.
 */
#include "internal/sessindex/sessindex.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/semindex/semindex.hpp"

namespace ruvak::sessindex {

using nlohmann::json;

namespace {

// Sizes are in characters, not bytes. Window and stride leave 240 characters shared by
// neighbouring windows, so a passage of up to that length cut at the end of one window is whole in
// the next.
constexpr size_t kWindowChars = 2400;
constexpr size_t kWindowStride = 2160;
constexpr size_t kSnippetBefore = 93;
constexpr size_t kSnippetChars = 280;
// The most that word matches can add to a semantic score, reached when every query term is found.
constexpr float kLexicalWeight = 0.3f;
constexpr int kDefaultK = 10;
constexpr auto kDefaultIdle = std::chrono::minutes(10);

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    out.push_back(str::decode_rune(s, i, w));
    // A width of 0 still moves on by one byte; otherwise the loop would not end.
    i += w == 0 ? 1 : w;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& rs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < rs.size(); ++i) str::append_rune(out, rs[i]);
  return out;
}

bool is_punct(char32_t r) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The punctuation categories are consecutive in utf8proc, from Pc to Po. Symbols such as "+" lie
  // outside the range, so query_terms leaves "c++" whole.
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool is_word_rune(char32_t r) {
  if (r == '_') return true;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) || c == UTF8PROC_CATEGORY_ND;
}

// Splits at each character that is not a letter, a decimal digit or "_", unlike query_terms, which
// keeps "-", "." and "/" inside a term. The set drops repeats, as lexical_overlap asks only
// whether a word occurs.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string cur;
  for (char32_t r : runes(str::to_lower(text))) {
    if (is_word_rune(r)) {
      str::append_rune(cur, r);
    } else if (!cur.empty()) {
      out.insert(std::move(cur));
      // A moved-from string has unspecified content, so it must be cleared before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) out.insert(std::move(cur));
  return out;
}

Status decode_turn(const json& v, Turn& t) {
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "sessions.ConversationTurn");
  if (auto s = ruvak::json::read_field(v, "user_text", t.user_text); !s.ok()) return s;
  if (auto s = ruvak::json::read_field(v, "assistant_text", t.assistant_text); !s.ok()) return s;
  std::optional<std::string> at;
  if (auto s = ruvak::json::read_field(v, "at", at); !s.ok()) return s;
  // Without a time the turn keeps kNoTime. A time that does not parse fails the turn, and with it
  // the whole file in load_conv.
  if (at) {
    auto tp = parse_rfc3339(*at);
    if (!tp.ok()) return tp.error();
    t.at = *tp;
  }
  return ok_status();
}

Status decode_turns(const json& v, std::vector<Turn>& out) {
  if (v.is_null()) return ok_status();
  if (!v.is_array()) return ruvak::json::unmarshal_error(v, "[]sessions.ConversationTurn");
  for (const auto& e : v) {
    Turn t;
    if (auto s = decode_turn(e, t); !s.ok()) return s;
    out.push_back(std::move(t));
  }
  return ok_status();
}

}  // namespace

std::string format_time(TimePoint t) {
  if (t == kNoTime) return "0001-01-01T00:00:00Z";
  return format_rfc3339(t, true, true);
}

std::vector<std::string> list_session_ids(const std::string& logs_dir) {
  std::vector<std::string> out;
  auto names = fs::list_dir(logs_dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    constexpr std::string_view kPrefix = "conversation_", kSuffix = ".json";
    // Keeps the size subtractions below from wrapping round on short names. "conversation_.json"
    // is just long enough and gives an empty id.
    if (n.size() < kPrefix.size() + kSuffix.size()) continue;
    if (n.compare(0, kPrefix.size(), kPrefix) != 0 ||
        n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    out.push_back(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size()));
  }
  return out;
}

Result<std::optional<Conv>> load_conv(const std::string& logs_dir, const std::string& id) {
  // The id becomes part of a path, so a "/" in it could lead out of logs_dir.
  if (id.find('/') != std::string::npos) return std::optional<Conv>();
  auto text = fs::read_config_file(path::join({logs_dir, "conversation_" + id + ".json"}), fs::kMaxStateBytes);
  if (!text.ok()) {
    if (text.error().is(ErrorKind::NotFound)) return std::optional<Conv>();
    return text.error();
  }
  if (text->empty()) return std::optional<Conv>();
  auto v = ruvak::json::parse(*text);
  if (!v.ok()) return std::optional<Conv>();
  Conv c;
  c.id = id;
  // Two layouts are read: a bare array of turns, which has no title or flags, and an object that
  // holds them beside "turns".
  if (v->is_array()) {
    if (!decode_turns(*v, c.turns).ok()) return std::optional<Conv>();
    return std::optional<Conv>(std::move(c));
  }
  if (!v->is_object()) return std::optional<Conv>();
  const json* turns = ruvak::json::find_field(*v, "turns");
  // One undecodable field discards the whole conversation instead of leaving it half read. An
  // absent "turns" is accepted and leaves no turns, which searchable() then turns down.
  if (!ruvak::json::read_field(*v, "title", c.title).ok() ||
      !ruvak::json::read_field(*v, "collection", c.collection).ok() ||
      !ruvak::json::read_field(*v, "archived", c.archived).ok() ||
      !ruvak::json::read_field(*v, "hidden", c.hidden).ok() || (turns && !decode_turns(*turns, c.turns).ok())) {
    return std::optional<Conv>();
  }
  return std::optional<Conv>(std::move(c));
}

std::string turn_text(const Turn& t) {
  const std::string_view u = str::trim_space(t.user_text), a = str::trim_space(t.assistant_text);
  std::string out;
  if (!u.empty()) out = "User: " + std::string(u);
  if (!u.empty() && !a.empty()) out += "\n\n";
  if (!a.empty()) out += "Assistant: " + std::string(a);
  return out;
}

std::vector<std::string> query_terms(const std::string& query) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t r : runes(str::to_lower(query))) {
    const bool keep = r == '-' || r == '.' || r == '_' || r == '/';
    if (str::is_space(r) || (is_punct(r) && !keep)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    str::append_rune(cur, r);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

double lexical_overlap(const std::string& text, const std::vector<std::string>& terms) {
  // Without terms the division below would be 0 by 0 and give NaN, which would spoil the score in
  // search.
  if (terms.empty()) return 0;
  const auto ws = words(text);
  int hits = 0;
  for (const auto& t : terms)
    if (ws.count(t)) ++hits;
  return static_cast<double>(hits) / static_cast<double>(terms.size());
}

std::string snippet(const std::string& text, const std::vector<std::string>& terms) {
  const std::string collapsed = str::join(str::fields(text), " ");
  if (collapsed.empty()) return "";
  const auto rs = runes(collapsed);
  size_t start = 0;
  if (!terms.empty()) {
    const std::string lower = str::to_lower(collapsed);
    if (auto pos = lower.find(terms[0]); pos != std::string::npos) {
      // Counted in characters because `start` indexes rs, while find gives a byte offset. A term
      // at character 301 gives a start of 208; one at 93 or before gives 0.
      const size_t chars = runes(std::string_view(lower).substr(0, pos)).size();
      start = chars > kSnippetBefore ? chars - kSnippetBefore : 0;
    }
  }
  // The offset was measured in the lower-cased text, whose length may differ from that of rs.
  if (start > rs.size()) start = 0;
  const size_t end = std::min(rs.size(), start + kSnippetChars);
  std::string out = encode(rs, start, end);
  if (start > 0) out = "…" + out;
  if (end < rs.size()) out += "…";
  return out;
}

// --- Index ---

namespace {

std::vector<semindex::Item> chunk_conv(const Conv& c) {
  std::vector<semindex::Item> items;
  const std::string title(str::trim_space(c.title));
  for (size_t ti = 0; ti < c.turns.size(); ++ti) {
    const std::string text = turn_text(c.turns[ti]);
    if (str::trim_space(text).empty()) continue;
    const auto rs = runes(text);
    // A text of 5006 characters gives windows at 0, 2160 and 4320, the last one 686 long. The loop
    // ends once a window reaches the end of the text, so 2400 characters give one window and no
    // second one made of overlap alone.
    for (size_t off = 0;; off += kWindowStride) {
      const size_t end = std::min(off + kWindowChars, rs.size());
      const std::string window(str::trim_space(encode(rs, off, end)));
      if (window.empty()) break;
      const uint64_t id = semindex::item_id({c.id, std::to_string(ti) + ":" + std::to_string(off)});
      // The window is stored without the title: search matches terms and cuts snippets in this
      // text, while the title goes only into the text to embed below.
      nlohmann::ordered_json meta{
          {"session_id", c.id}, {"turn_index", ti}, {"at", format_time(c.turns[ti].at)}, {"text", window}};
      items.push_back(semindex::Item{id, title.empty() ? window : title + "\n" + window, ruvak::json::dump(meta)});
      if (end >= rs.size()) break;
    }
  }
  return items;
}

// Covers the turn texts only, so a new title alone does not embed a session again. The zero byte
// marks where a turn ends: without it, two turns with the user texts "a" and "b" would hash like
// one turn saying "aUser: b".
std::string content_hash(const Conv& c) {
  std::string all;
  for (const auto& t : c.turns) {
    all += turn_text(t);
    all.push_back('\0');
  }
  return semindex::sha256_hex(all);
}

Duration idle_from_env(const paths::Env& env) {
  const std::string v = ruvak::env::lookup_trimmed("RUVAK_SESSION_INDEX_IDLE", env.getenv);
  if (v.empty()) return kDefaultIdle;
  auto d = parse_duration(v);
  // Zero passes this check and is kept as the idle time.
  if (!d.ok() || d->count() < 0) return kDefaultIdle;
  return *d;
}

}  // namespace

// Defined here because the header only forward-declares semindex::Store, and std::unique_ptr needs
// the complete type to delete it.
Index::~Index() = default;

Result<std::shared_ptr<Index>> Index::open(embed::EmbedderPtr emb, const paths::Env& env) {
  if (!emb) return std::shared_ptr<Index>();
  const std::string dir = paths::index_dir(env);
  if (auto s = fs::mkdir_all(dir); !s.ok()) return s.error();
  auto store = semindex::Store::open(path::join({dir, "sessions"}), std::move(emb));
  if (!store.ok()) return store.error();
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Index> ix(new Index());
  ix->store_ = std::move(*store);
  ix->logs_dir_ = paths::logs_dir(env);
  ix->idle_ttl_ = idle_from_env(env);
  ix->last_used_ = now();
  ix->sessions_ = semindex::StoredFileTable(path::join({dir, "sessions.files.json"}));
  // Leaves the vectors out of memory until something loads them, such as reindex or has_items.
  if (auto s = ix->store_->unload(); !s.ok()) return s.error();
  return ix;
}

Result<Counts> Index::reindex(const Context& ctx) {
  const auto ids = list_session_ids(logs_dir_);
  std::lock_guard<std::mutex> g(mu_);
  last_used_ = now();
  // A store whose vector file could not be read holds nothing of what the
  // table lists: every session is embedded again (from the cache mostly).
  const bool lost = !store_->load().ok();
  semindex::FileTable& table = sessions_.get();
  // An empty store contradicts a table that still lists sessions. Once the table is cleared no
  // recorded digest can match, so unchanged sessions are embedded too.
  if ((lost || store_->len() == 0) && !table.empty()) table.clear();
  Counts c;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto conv = load_conv(logs_dir_, id);
    // A session that has become hidden or has no turns left does not get into `seen`, so
    // drop_absent takes its chunks out below.
    if (!conv.ok() || !*conv || !(*conv)->searchable()) continue;
    seen.insert(id);
    const Conv& cv = **conv;
    auto up = semindex::update_source(ctx, *store_, table, id, content_hash(cv), [&] { return chunk_conv(cv); });
    if (!up.ok()) return up.error();
    if (*up) ++c.indexed;
  }
  c.removed = semindex::drop_absent(*store_, table, seen);
  if (c.indexed == 0 && c.removed == 0) return c;
  // The store is written before the table. If the second write fails, the table on disk still has
  // the old digests and the next process does that work again; the other order could record chunks
  // that the store's file lacks.
  if (auto s = store_->save(); !s.ok()) return s.error();
  if (auto s = sessions_.save(); !s.ok()) return s.error();
  return c;
}

Result<std::vector<Hit>> Index::search(const Context& ctx, const std::string& query, int k) {
  {
    // Covers only last_used_; the query itself runs without mu_. A search that starts during a
    // reindex waits here until the pass is over.
    std::lock_guard<std::mutex> g(mu_);
    last_used_ = now();
  }
  if (k <= 0) k = kDefaultK;
  // Several chunks of one session fall together into one hit, so more are fetched than are
  // returned: 40 chunks for a k of 10. Fewer than k sessions can still remain.
  auto hits = store_->query(ctx, query, 4 * k);
  if (!hits.ok()) return hits.error();
  const auto terms = query_terms(query);
  std::vector<Hit> entries;
  std::map<std::string, size_t> by_session;
  for (const auto& h : *hits) {
    auto m = ruvak::json::parse(h.meta);
    if (!m.ok() || !m->is_object()) continue;
    std::string sid, at, text;
    int64_t turn = 0;
    if (!ruvak::json::read_field(*m, "session_id", sid).ok() || !ruvak::json::read_field(*m, "turn_index", turn).ok() ||
        !ruvak::json::read_field(*m, "at", at).ok() || !ruvak::json::read_field(*m, "text", text).ok() || sid.empty())
      continue;
    // With two of three terms found in the chunk, the bonus is 0.3 * 2/3 = 0.2.
    const float score = h.score + kLexicalWeight * static_cast<float>(lexical_overlap(text, terms));
    auto it = by_session.find(sid);
    // Only a strictly better chunk replaces the one held, so on a tie the chunk the store gave
    // first stays. The map holds positions, not pointers, because entries may move as it grows.
    if (it != by_session.end() && !(score > entries[it->second].score)) continue;
    Hit e{sid, static_cast<int>(turn), at, snippet(text, terms), score};
    if (it == by_session.end()) {
      by_session[sid] = entries.size();
      entries.push_back(std::move(e));
    } else {
      entries[it->second] = std::move(e);
    }
  }
  // Stable, so sessions with equal scores stay in the order in which the store first gave them.
  // The cut to k must come after it, since the bonus can reorder the store's hits.
  std::stable_sort(entries.begin(), entries.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (entries.size() > static_cast<size_t>(k)) entries.resize(static_cast<size_t>(k));
  return entries;
}

int64_t Index::len() { return store_->len(); }

bool Index::has_items() { return store_->load().ok() && store_->len() > 0; }

std::vector<std::string> Index::take_reports() { return store_->take_reports(); }

}  // namespace ruvak::sessindex
