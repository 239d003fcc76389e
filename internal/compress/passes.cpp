/*
 * Shrinks a long conversation through passes that each take a History and a number of recent
 * contents to spare. They blank the results of repeated calls, cut long results down to their two
 * ends, remove skill loadings that nothing later mentions, and put a summary in place of the
 * middle. recent_boundary or split_bounds first settles which contents a pass may touch, and
 * call_pairs tells which response belongs to which call so that the two are not parted. Edits go
 * through the History's own methods, which keeps its token count right. Two of the passes are
 * built by functions that bind their settings into the returned closure.
 */
#include "internal/compress/passes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace ruvak::compress {

namespace {

// Pairs of (content holding a call, content holding its response). A
// response answers the earliest unanswered call with its id, else (no id, or
// no call with it) the earliest unanswered call of its name.
std::vector<std::pair<size_t, size_t>> call_pairs(const Contents& contents) {
  // The call pointer reaches into the contents being scanned, so it holds only while they stay
  // unchanged.
  struct Open {
    size_t at;
    const genai::FunctionCall* call;
    bool answered = false;
  };
  std::vector<Open> open;
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < contents.size(); ++i) {
    for (const auto& p : contents[i].parts) {
      if (p.function_call) open.push_back(Open{i, &*p.function_call});
      if (!p.function_response) continue;
      const auto& r = *p.function_response;
      Open* match = nullptr;
      if (!r.id.empty())
        for (auto& o : open)
          if (!o.answered && o.call->id == r.id) {
            match = &o;
            break;
          }
      // With calls of one name open under ids a and b, a response with id b takes the second; a
      // response of that name with an unknown id then takes the first.
      if (!match)
        for (auto& o : open)
          if (!o.answered && o.call->name == r.name) {
            match = &o;
            break;
          }
      // A response with no open call forms no pair, so it puts no limit on where the contents may
      // be split.
      if (!match) continue;
      match->answered = true;
      out.emplace_back(match->at, i);
    }
  }
  return out;
}

bool single_part_call(const genai::Content& c, std::string_view name) {
  return c.parts.size() == 1 && c.parts[0].function_call && c.parts[0].function_call->name == name;
}

bool single_part_response(const genai::Content& c, std::string_view name) {
  return c.parts.size() == 1 && c.parts[0].function_response && c.parts[0].function_response->name == name;
}

// Cut points that do not split a UTF-8 sequence: a cut backs off to the start
// of the character it would fall into.
size_t rune_start_at_or_before(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// In a string holding one two-byte character, a cut at 1 falls on the continuation byte: this
// function moves it to 2, the one above moves it to 0.
size_t rune_start_at_or_after(std::string_view s, size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

// Index of the first recent content: keeping 3 of 10 gives 7. A keep of zero or less, or one that
// reaches the full length, gives the size, so all contents then count as old.
size_t recent_boundary(const Contents& contents, int keep) {
  if (keep > 0 && static_cast<size_t>(keep) < contents.size()) return contents.size() - static_cast<size_t>(keep);
  return contents.size();
}

// Sixteen hex digits keep 64 bits of the digest. nlohmann::json stores object keys sorted, so the
// order in which the arguments were written does not affect the result.
std::string hash_args(const nlohmann::json& args) {
  std::string text = ruvak::json::dump(args);
  return hash::sha256_hex(text).substr(0, 16);
}

// The first of the three keys that holds a string wins and the other fields are left out.
// {"result": 5, "output": "ok"} gives ok, while {"result": 5} has no such string and comes out as
// JSON.
std::string render_response(const nlohmann::json& response) {
  if (response.is_null()) return "";
  if (response.is_object())
    for (const char* key : {"result", "output", "content"}) {
      auto it = response.find(key);
      if (it != response.end() && it->is_string()) return it->get<std::string>();
    }
  return ruvak::json::dump(response);
}

// Starts from the requested head and recent sizes and widens both until no call is separated from
// its response. Callers read equal bounds as no middle to work on.
SplitBounds split_bounds(const Contents& contents, int head, int recent) {
  const size_t n = contents.size();
  size_t h = static_cast<size_t>(std::max(head, 0));
  size_t r = static_cast<size_t>(std::max(recent, 0));
  // This also keeps n - r below from wrapping around.
  if (h + r >= n) return {};
  size_t head_end = h;          // contents [0, head_end) are the head
  size_t recent_start = n - r;  // contents [recent_start, n) are the recent part
  const auto pairs = call_pairs(contents);
  // Moving one border can make another pair straddle it, so the pairs are checked again until a
  // round moves nothing. The head only grows and the recent part only moves down, so the loop
  // ends. With n 10, head 2, recent 3 and pairs (1,2) and (6,7), the borders go from 2 and 7 to 3
  // and 6, leaving contents 3 to 5.
  for (bool moved = true; moved && head_end < recent_start;) {
    moved = false;
    for (auto [call, resp] : pairs) {
      if (call < head_end && resp >= head_end) {
        head_end = resp + 1;
        moved = true;
      }
      if (call < recent_start && resp >= recent_start) {
        recent_start = call;
        moved = true;
      }
    }
  }
  // A pair that spans the whole middle, such as a call in the head answered in the recent part,
  // pushes the borders past each other.
  if (head_end >= recent_start) return {};
  return SplitBounds{head_end, recent_start};
}

// The three lists are copies that together give the contents in order. Without a middle all three
// are empty, so a caller must then go on using the original contents.
Split split_middle(const Contents& contents, int head, int recent) {
  const SplitBounds b = split_bounds(contents, head, recent);
  if (b.middle_begin == b.middle_end) return {};
  Split s;
  s.head.assign(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(b.middle_begin));
  s.middle.assign(contents.begin() + static_cast<std::ptrdiff_t>(b.middle_begin),
                  contents.begin() + static_cast<std::ptrdiff_t>(b.middle_end));
  s.recent.assign(contents.begin() + static_cast<std::ptrdiff_t>(b.middle_end), contents.end());
  return s;
}

// Within a part the order is text, call, result. Results go through render_response, so a plain
// string result appears as its text and not as quoted JSON.
std::string render_transcript(const Contents& contents) {
  std::string out;
  for (const auto& c : contents) {
    out += fmt::format("\n[{}]\n", c.role);
    for (const auto& p : c.parts) {
      if (!p.text.empty()) {
        out += p.text;
        out += '\n';
      }
      if (p.function_call)
        out += fmt::format("<tool_call name={} args={}/>\n", str::quote(p.function_call->name),
                           ruvak::json::dump(p.function_call->args));
      if (p.function_response)
        out += fmt::format("<tool_result name={}>{}</tool_result>\n", str::quote(p.function_response->name),
                           render_response(p.function_response->response));
    }
  }
  return out;
}

// Needs no model and never returns an empty text, which makes it the last resort of
// pass_summarize_middle. The map orders the names, so two calls of read and one of ls give "ls×1,
// read×2" whatever their order in the contents.
std::string extractive_summary(const Contents& contents) {
  std::map<std::string, int> calls;
  for (const auto& c : contents)
    for (const auto& p : c.parts)
      if (p.function_call) ++calls[p.function_call->name];
  std::string out = "Earlier turns (summarised offline):\n";
  if (calls.empty()) return out + "- (text-only turns, no tool calls recorded)\n";
  std::vector<std::string> entries;
  for (const auto& [name, n] : calls) entries.push_back(fmt::format("{}\u00d7{}", name, n));
  return out + "- Tools invoked: " + str::join(entries, ", ") + "\n";
}

// When the same call is made at contents 2 and 6, the response in 3 becomes a notice and the one
// in 7 stays, so the newest result remains readable. Responses are matched only with calls in the
// content just before them; others are left as they are.
void pass_dedupe_tool_calls(History& history, int keep_recent) {
  const size_t b = recent_boundary(history.contents(), keep_recent);
  // Only a call whose name comes back below the boundary can be repeated, so
  // only such calls have their arguments hashed (once each: the arguments of
  // a call that wrote a large file are large).
  std::map<std::string, int, std::less<>> calls_of;
  for (size_t i = 0; i < b; ++i)
    for (const auto& p : history[i].parts)
      if (p.function_call) ++calls_of[p.function_call->name];
  auto repeatable = [&](const std::string& name) {
    auto it = calls_of.find(name);
    return it != calls_of.end() && it->second > 1;
  };
  std::map<std::pair<size_t, size_t>, std::string> hashes;  // (content, part) to hash_args of its call
  // The returned reference stays valid while more hashes are added, because std::map does not move
  // its nodes.
  auto hash_of = [&](size_t i, size_t k) -> const std::string& {
    auto [it, added] = hashes.try_emplace({i, k});
    if (added) it->second = hash_args(history[i].parts[k].function_call->args);
    return it->second;
  };
  using Key = std::pair<std::string, std::string>;
  // Later contents overwrite earlier ones, so each name and argument hash ends up with its last
  // position below the boundary.
  std::map<Key, size_t> latest;
  for (size_t i = 0; i < b; ++i)
    for (size_t k = 0; k < history[i].parts.size(); ++k) {
      const auto& p = history[i].parts[k];
      if (p.function_call && repeatable(p.function_call->name)) latest[{p.function_call->name, hash_of(i, k)}] = i;
    }
  // Only response parts are replaced, never the calls; a replacement copies
  // the contents once, so every part is looked up afresh.
  for (size_t i = 1; i < b; ++i) {
    std::vector<size_t> prev;  // the call parts of content i - 1
    for (size_t k = 0; k < history[i - 1].parts.size(); ++k)
      if (history[i - 1].parts[k].function_call) prev.push_back(k);
    auto call_at = [&](size_t k) -> const genai::FunctionCall& { return *history[i - 1].parts[k].function_call; };
    for (size_t j = 0; j < history[i].parts.size(); ++j) {
      const auto& p = history[i].parts[j];
      if (!p.function_response) continue;
      const auto& r = *p.function_response;
      std::optional<size_t> match;
      for (size_t k : prev)
        if (call_at(k).name == r.name && call_at(k).id == r.id) {
          match = k;
          break;
        }
      // When no call has both the name and the id, the first call of that name is taken.
      if (!match)
        for (size_t k : prev)
          if (call_at(k).name == r.name) {
            match = k;
            break;
          }
      if (!match || !repeatable(r.name)) continue;
      auto it = latest.find({r.name, hash_of(i - 1, *match)});
      // Identical calls within one content share its index, so none of their results is replaced
      // in favour of another.
      if (it == latest.end() || it->second == i - 1) continue;
      // The new part is complete before set_part overwrites the old one that r refers to, so r
      // must not be used after this call. The name and id are carried over so that the response
      // still answers its call.
      history.set_part(
          i, j,
          genai::Part::from_function_response(r.name, nlohmann::json{{"result", kDedupedNotice}}, std::string(r.id)));
    }
  }
}

Pass pass_truncate_tool_results(int cap) {
  return [cap](History& history, int keep_recent) {
    const size_t b = recent_boundary(history.contents(), keep_recent);
    // A cap below 1 is raised to 1, which halves to 0 and keeps neither end.
    const size_t c = static_cast<size_t>(std::max(cap, 1));
    for (size_t i = 0; i < b; ++i)
      for (size_t j = 0; j < history[i].parts.size(); ++j) {
        const auto& p = history[i].parts[j];
        if (!p.function_response) continue;
        std::string t = render_response(p.function_response->response);
        // The cap is compared with the rendered text in bytes, not with the stored JSON.
        if (t.size() <= c) continue;
        // With a cap of 100 and 250 bytes of text, the head is bytes 0 to 49 and the tail 200 to
        // 249. Moving a cut to a character border only shortens its piece, so the two never
        // overlap or exceed the cap together.
        const size_t h = c / 2;
        std::string_view v(t);
        size_t head_end = rune_start_at_or_before(v, h);
        size_t tail_start = rune_start_at_or_after(v, t.size() - h);
        nlohmann::json m = {{"truncated", true},
                            {"original_bytes", t.size()},
                            {"head", std::string(v.substr(0, head_end))},
                            {"tail", std::string(v.substr(tail_start))}};
        history.set_part(i, j,
                         genai::Part::from_function_response(std::string(p.function_response->name), std::move(m),
                                                             std::string(p.function_response->id)));
      }
  };
}

namespace {

// The name must already be in lower case, as only the searched text is lowered here. It is a
// substring test, so a skill named pdf is also found in "pdfs"; such a chance hit keeps the skill.
bool mentions(const genai::Content& c, const std::string& name) {
  for (const auto& p : c.parts) {
    if (str::contains(str::to_lower(p.text), name)) return true;
    if (p.function_call && (str::contains(str::to_lower(p.function_call->name), name) ||
                            str::contains(str::to_lower(ruvak::json::dump(p.function_call->args)), name)))
      return true;
    if (p.function_response && str::contains(str::to_lower(ruvak::json::dump(p.function_response->response)), name))
      return true;
  }
  return false;
}

}  // namespace

void pass_drop_unused_skills(History& history, int keep_recent) {
  const Contents& contents = history.contents();
  const size_t b = recent_boundary(contents, keep_recent);
  // A loading takes two contents, a call and its response, so fewer than two old ones leave
  // nothing to drop.
  if (b <= 1) return;
  // Each loading of a skill whose call is below the boundary, with the
  // content that holds its response (when below the boundary too).
  std::set<size_t> marked;
  const auto pairs = call_pairs(contents);
  for (size_t j = 0; j < b; ++j) {
    const auto& c = contents[j];
    for (const auto& p : c.parts) {
      if (!p.function_call || p.function_call->name != "load_skill") continue;
      auto it = p.function_call->args.is_object() ? p.function_call->args.find("name") : p.function_call->args.end();
      if (it == p.function_call->args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      const std::string& name = it->get_ref<const std::string&>();
      // The response of this very call: the pair that starts here and whose
      // response part is a load_skill response in the next content.
      std::optional<size_t> resp;
      if (j + 1 < b && single_part_response(contents[j + 1], "load_skill"))
        for (auto [call, r] : pairs)
          if (call == j && r == j + 1) resp = r;
      // The search starts past the response, because a skill's text naming itself is not a use of
      // the skill.
      const size_t after = resp ? *resp : j;
      const std::string lower = str::to_lower(name);
      bool used = false;
      // Recent contents are searched too. A later loading of the same skill has the name in its
      // arguments, so it counts as a use and keeps the earlier one.
      for (size_t k = after + 1; k < contents.size() && !used; ++k) used = mentions(contents[k], lower);
      if (used) continue;
      // The loading goes only as a whole: its call alone in its content and
      // its response alone in the next.
      if (!resp || !single_part_call(c, "load_skill")) continue;
      marked.insert(j);
      marked.insert(*resp);
    }
  }
  // Erasing once at the end keeps the collected indices and the references into the contents valid
  // during the scan. An empty set returns early and causes no copy.
  history.erase(marked);
}

// The returned pass holds its own copies of the settings and does not use them up, so it can run
// repeatedly.
Pass pass_summarize_middle(int keep_head, Summariser summariser, std::string state_log) {
  return [keep_head = std::max(keep_head, 0), summariser = std::move(summariser), state_log = std::move(state_log)](
             History& history, int keep_recent) {
    const SplitBounds b = split_bounds(history.contents(), keep_head, keep_recent);
    if (b.middle_begin == b.middle_end) return;
    const Contents middle(history.contents().begin() + static_cast<std::ptrdiff_t>(b.middle_begin),
                          history.contents().begin() + static_cast<std::ptrdiff_t>(b.middle_end));
    std::string summary;
    // No summariser, a failed call and a blank reply all leave the summary empty, and the offline
    // one then takes its place.
    if (summariser) {
      auto reply = summariser(render_transcript(middle));
      if (reply.ok() && !str::trim_space(*reply).empty()) summary = std::move(*reply);
    }
    if (summary.empty()) summary = extractive_summary(middle);
    std::string text = kSummaryHeader + summary;
    if (!str::trim_space(state_log).empty()) text = state_log + "\n\n" + text;
    // The middle becomes a single user content between the untouched head and recent part. Since
    // split_bounds keeps pairs whole, no call outside it loses its response.
    history.replace(b.middle_begin, b.middle_end, genai::Content::user_text(std::move(text)));
  };
}

}  // namespace ruvak::compress
