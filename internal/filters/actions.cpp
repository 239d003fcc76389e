/*
 * Rewrites a list of text lines through named steps. A caller fetches a step with get_action and
 * runs it on the current result and a JSON object of parameters; the step leaves its input
 * unchanged and returns a new result or an error. Small readers supply a default when a parameter
 * is missing or has the wrong type, and patterns given as parameters are compiled anew at each
 * call. Metadata is carried from step to step, which lets format_template print counts that
 * group_by or aggregate stored earlier. Steps that collect keys pair a vector in first-seen order
 * with a map from key to position.
 */
#include "internal/filters/actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/filters/json_input.hpp"
#include "internal/filters/template.hpp"

namespace ruvak::filters {

namespace {

using nlohmann::json;
using Regex = std::unique_ptr<re2::RE2>;

// The piece points at the caller's characters without copying them, so the text must outlive it
// and every match group taken from it.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Logging is off, so a bad pattern shows up solely in the returned error. compile_pattern passes
// that error on, while dedup, aggregate and state_machine drop it and carry on without the
// pattern.
Result<Regex> compile(const std::string& pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) return Error(re->error());
  return re;
}

// The match may lie anywhere in the text; a pattern has to bring its own ^ or $ to be tied to an
// end.
bool finds(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(piece(text), re); }

// ---- Parameters ----

std::string get_str(const json& params, const std::string& key, const std::string& fallback = "") {
  // An empty string counts as absent and gives the fallback, so no caller can be handed an
  // explicit "". That is why an empty "pattern" is reported as missing and an empty "ellipsis"
  // turns into "...".
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return fallback;
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? fallback : s;
}

// Accepts JSON numbers only: the string "3" gives the fallback. Fractions are cut towards zero, so
// 2.9 becomes 2 and -2.9 becomes -2.
int64_t get_int(const json& params, const std::string& key, int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  double d = std::trunc(it->get<double>());
  if (std::isnan(d)) return fallback;
  // Casting a double outside the int64_t range is undefined behaviour, so large values are clamped
  // first. The bound 9.2e18 lies a little below the real maximum of about 9.223e18, which a double
  // cannot hold exactly.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Only a JSON true counts; the number 1 and the string "true" both read as false.
bool get_bool(const json& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// One element that is not a string rejects the whole list, whereas an empty array is a valid,
// empty list.
std::optional<std::vector<std::string>> string_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A missing, non-string or empty parameter gives the same "missing" error. A pattern that does not
// compile is quoted in the error text, so the user can see which one failed.
Result<Regex> compile_pattern(const json& params, const std::string& key) {
  std::string p = get_str(params, key);
  if (p.empty()) return Error(fmt::format("missing {} param", str::quote(key)));
  auto re = compile(p);
  if (!re.ok()) return Error::wrap(fmt::format("compile {}", str::quote(p)), re.error());
  return re;
}

// Works on a copy because the incoming metadata belongs to the earlier result. Other keys survive
// and an existing entry under the same key is overwritten; metadata that is not an object is
// replaced by an empty one first, since a key could not be set on it.
json copy_meta(const json& meta, const std::string& key, json value) {
  json out = meta.is_object() ? meta : json::object();
  out[key] = std::move(value);
  return out;
}

// ---- Replacing matches ----

// Go-style template expansion: $1, ${1}, ${name}, $name and $$.
void expand(std::string& out, std::string_view tmpl, const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  // A name is the longest run of letters, digits and underscores after the dollar. "$1x" therefore
  // asks for a group called "1x" and expands to nothing, while "${1}x" gives group 1 followed by
  // x.
  const auto& names = re.NamedCapturingGroups();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out.push_back(c);
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string name;
    size_t next = i + 1;
    auto name_char = [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    };
    if (tmpl[next] == '{') {
      size_t close = next + 1;
      while (close < tmpl.size() && name_char(tmpl[close])) ++close;
      // An unclosed or empty brace, as in "${1" or "${}", is no reference. The dollar is written
      // as it stands and the loop copies the following characters as plain text.
      if (close >= tmpl.size() || tmpl[close] != '}' || close == next + 1) {
        out.push_back('$');
        continue;
      }
      name = std::string(tmpl.substr(next + 1, close - next - 1));
      next = close + 1;
    } else {
      size_t e = next;
      while (e < tmpl.size() && name_char(tmpl[e])) ++e;
      if (e == next) {
        out.push_back('$');
        continue;
      }
      name = std::string(tmpl.substr(next, e - next));
      next = e;
    }
    // The loop's own ++i then lands on the first character behind the reference.
    i = next - 1;
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      // More than nine digits could overflow an int and make std::stoi throw; such a number keeps
      // index -1 and expands to nothing.
      if (name.size() <= 9) index = std::stoi(name);
    } else if (auto it = names.find(name); it != names.end()) {
      index = it->second;
    }
    // A group that took no part in the match has a null data pointer. It expands to nothing, as
    // does a number beyond the last group or an unknown name.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[static_cast<size_t>(index)].data())
      out.append(groups[static_cast<size_t>(index)].data(), groups[static_cast<size_t>(index)].size());
  }
}

// Every match of `re` in `text` replaced: by the expanded template, or by
// `literal` when `expand_template` is false. Empty matches next to a
// previous match are skipped, as the usual replace-all does.
std::string replace_all(const re2::RE2& re, std::string_view text, std::string_view repl, bool expand_template) {
  // One slot more than the pattern has groups, because slot 0 receives the whole match.
  size_t ngroups = static_cast<size_t>(re.NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> groups(ngroups);
  std::string out;
  // `last_end` is the end of the previous match, up to which the text has been dealt with;
  // `search` is where the next attempt starts. They differ after an empty match, when `search`
  // moves on by a character that still has to be copied.
  size_t last_end = 0, search = 0;
  bool any = false;
  while (search <= text.size()) {
    if (!re.Match(piece(text), search, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(ngroups)))
      break;
    size_t a0 = static_cast<size_t>(groups[0].data() - text.data());
    size_t a1 = a0 + groups[0].size();
    out.append(text.substr(last_end, a0 - last_end));
    // Drops an empty match that touches the previous one. With b* and "-" on "abb", the empty
    // match at 0 gives "-", then "bb" gives "a-", and the empty match at 3 ends where the last one
    // did and adds nothing, so the result is "-a-".
    if (a1 > last_end || a0 == 0 || !any) {
      if (expand_template)
        expand(out, repl, re, groups);
      else
        out.append(repl);
    }
    any = true;
    last_end = a1;
    size_t width = 1;
    // The step forward is one whole character, not one byte, so an empty match is not looked for
    // inside a multi-byte character.
    if (search < text.size()) str::decode_rune(text, search, width);
    // An empty match leaves a1 at `search`, and without a forced step the loop would find it again
    // forever. A longer match simply continues at its end.
    if (search + width > a1)
      search += width;
    else if (search + 1 > a1)
      search += 1;
    else
      search = a1;
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

// ---- Sorting counted keys ----

struct Counted {
  // In dedup this is the normalised text of a line, in group_by the text of the first capturing
  // group.
  std::string key;
  int64_t count;
};

// Highest count first; equal counts keep their first-seen order.
void sort_and_top(std::vector<Counted>& v, int64_t top) {
  // Stability matters because callers fill the vector in first-seen order. A `top` of zero or
  // less, or one not below the number of entries, keeps them all.
  std::stable_sort(v.begin(), v.end(), [](const Counted& a, const Counted& b) { return a.count > b.count; });
  if (top > 0 && static_cast<size_t>(top) < v.size()) v.resize(static_cast<size_t>(top));
}

// An empty string gives one empty line rather than none, and text that ends in a line break gives
// an empty last line.
std::vector<std::string> split_lines(const std::string& s) { return str::split(s, "\n"); }

// ---- The actions ----

Result<ActionResult> keep_or_remove(const ActionResult& in, const json& params, bool keep) {
  // `keep` is the match result a line must have to stay, which lets one loop serve both keep_lines
  // and remove_lines.
  RUVAK_ASSIGN(Regex re, compile_pattern(params, "pattern"));
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines)
    if (finds(*re, l) == keep) out.lines.push_back(l);
  return out;
}

Result<ActionResult> truncate_lines(const ActionResult& in, const json& params) {
  int64_t max = get_int(params, "max", 80);
  std::string ellipsis = get_str(params, "ellipsis", "...");
  int64_t e = static_cast<int64_t>(str::rune_count(ellipsis));
  // The ellipsis has to fit with at least one character in front of it, so a smaller max is
  // raised. With max 2 and "..." the limit becomes 4: "abcd" stays whole and "abcde" becomes
  // "a...".
  int64_t limit = e < max ? max : e + 1;
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines) {
    if (static_cast<int64_t>(str::rune_count(l)) <= limit) {
      out.lines.push_back(l);
      continue;
    }
    std::string cut;
    size_t i = 0;
    // Counts characters, not bytes. The line is longer than `limit`, so the loop cannot run past
    // its end. An invalid byte counts as one character and is written back as U+FFFD.
    for (int64_t n = 0; n < limit - e; ++n) {
      size_t w = 0;
      char32_t r = str::decode_rune(l, i, w);
      str::append_rune(cut, r);
      i += w;
    }
    out.lines.push_back(cut + ellipsis);
  }
  return out;
}

// Gives exactly one line for each input line, even when `fn` returns an empty string.
Result<ActionResult> map_lines(const ActionResult& in, std::string (*fn)(std::string_view)) {
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines) out.lines.push_back(fn(l));
  return out;
}

Result<ActionResult> head(const ActionResult& in, const json& params) {
  // A negative n would place the iterator below in front of the first line, so it is raised to 0.
  int64_t n = std::max<int64_t>(0, get_int(params, "n", 10));
  if (static_cast<int64_t>(in.lines.size()) <= n) return in;
  ActionResult out{{in.lines.begin(), in.lines.begin() + n}, in.metadata};
  // The note comes on top of the n kept lines: n 3 on five lines gives four, the last being "+2
  // more lines". An overflow_msg is used word for word, with no count filled in.
  std::string note = get_str(params, "overflow_msg");
  if (note.empty()) note = fmt::format("+{} more lines", static_cast<int64_t>(in.lines.size()) - n);
  out.lines.push_back(note);
  return out;
}

Result<ActionResult> tail(const ActionResult& in, const json& params) {
  int64_t n = std::max<int64_t>(0, get_int(params, "n", 10));
  // Also guards the subtraction below, which needs n to be no larger than the number of lines.
  // Unlike head, tail leaves no note about what it dropped.
  if (static_cast<int64_t>(in.lines.size()) <= n) return in;
  return ActionResult{{in.lines.end() - n, in.lines.end()}, in.metadata};
}

Result<ActionResult> group_by(const ActionResult& in, const json& params) {
  RUVAK_ASSIGN(Regex re, compile_pattern(params, "pattern"));
  std::vector<Counted> keys;
  std::map<std::string, size_t> index;
  // Keys come from the first capturing group, so a pattern without groups counts nothing. The
  // steps below still run, which means a bad format is reported even then.
  if (re->NumberOfCapturingGroups() > 0) {
    for (const auto& l : in.lines) {
      re2::StringPiece g;
      std::vector<re2::StringPiece> groups(2);
      if (!re->Match(piece(l), 0, l.size(), re2::RE2::UNANCHORED, groups.data(), 2)) continue;
      // A group that took no part in the match counts under the empty key; a line that does not
      // match at all is not counted.
      std::string key = groups[1].data() ? std::string(groups[1].data(), groups[1].size()) : std::string();
      auto [it, fresh] = index.emplace(key, keys.size());
      if (fresh)
        keys.push_back({key, 1});
      else
        ++keys[it->second].count;
    }
  }
  json all = json::object();
  // Must come before sort_and_top, which cuts the vector: the metadata holds every key even when
  // `top` limits the printed rows.
  for (const auto& k : keys) all[k.key] = k.count;
  sort_and_top(keys, get_int(params, "top", 0));
  auto t = Template::parse("group", get_str(params, "format", "{{.Key}}: {{.Count}}"));
  if (!t.ok()) return Error::wrap("format template", t.error());
  std::vector<std::string> rows;
  for (const auto& k : keys) {
    auto r = t->execute(json{{"Key", k.key}, {"Count", k.count}});
    if (!r.ok()) return Error::wrap("group_by template", r.error());
    // A row stays one entry even if the format puts a line break in it; it is not split.
    rows.push_back(std::move(*r));
  }
  ActionResult out;
  out.metadata = copy_meta(in.metadata, "groups", std::move(all));
  if (get_bool(params, "append")) out.lines = in.lines;
  out.lines.insert(out.lines.end(), rows.begin(), rows.end());
  return out;
}

Result<ActionResult> dedup(const ActionResult& in, const json& params) {
  std::vector<Regex> normalize;
  // Entries that are not strings or do not compile are passed over, so a bad pattern weakens the
  // normalising but does not fail the step.
  if (auto it = params.find("normalize"); it != params.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) continue;
      auto re = compile(e.get<std::string>());
      if (re.ok()) normalize.push_back(std::move(*re));
    }
  }
  std::vector<Counted> entries;
  std::map<std::string, size_t> index;
  for (const auto& l : in.lines) {
    std::string s = l;
    // Each pattern works on what the previous one left, so their order counts: "ab" then "xb"
    // turns "xabb" into "xb" and then into "".
    for (const auto& re : normalize) s = replace_all(*re, s, "", false);
    // Lines are compared and printed in this trimmed, normalised form. "10:00:01 retry" and
    // "10:00:02 retry" with a time pattern both become "retry" and come out as "retry (x2)".
    std::string key(str::trim_space(s));
    auto [it, fresh] = index.emplace(key, entries.size());
    if (fresh)
      entries.push_back({key, 1});
    else
      ++entries[it->second].count;
  }
  sort_and_top(entries, get_int(params, "top", 0));
  ActionResult out{{}, in.metadata};
  for (const auto& e : entries) out.lines.push_back(e.count > 1 ? fmt::format("{} (x{})", e.key, e.count) : e.key);
  return out;
}

Result<ActionResult> json_extract(const ActionResult& in, const json& params) {
  auto f = params.find("fields");
  if (f == params.end()) return Error("json_extract: missing 'fields' param");
  auto fields = string_list(*f);
  if (!fields) return Error("json_extract: 'fields' must be a list of strings");
  // The lines are joined first because one JSON value may be spread over several of them.
  auto doc = parse_output_json(str::join(in.lines, "\n"));
  // Valid JSON of another kind, such as a list, is turned into an error here so that the check
  // below reports it like a parse failure. null passes and later counts as an object without
  // members.
  if (doc.ok() && !doc->is_object() && !doc->is_null())
    doc = ruvak::json::unmarshal_error(*doc, "map[string]interface {}");
  if (!doc.ok()) return Error::wrap("json_extract: parse", doc.error());
  json obj = doc->is_null() ? json::object() : *doc;
  ActionResult out{{}, in.metadata};
  std::string format = get_str(params, "format");
  if (!format.empty()) {
    RUVAK_ASSIGN(Template t, Template::parse("json", format));
    json data = json::object();
    // The template sees only the requested fields. One that the document lacks is left out of the
    // data and prints as "<no value>".
    for (const auto& name : *fields)
      if (auto it = obj.find(name); it != obj.end()) data[name] = *it;
    auto r = t.execute(data);
    if (!r.ok()) return Error::wrap("json_extract template", r.error());
    out.lines = split_lines(*r);
    return out;
  }
  // Lines follow the order of `fields`, not of the document, and a field that is absent gives no
  // line.
  for (const auto& name : *fields) {
    if (auto it = obj.find(name); it != obj.end()) out.lines.push_back(name + ": " + ruvak::json::format_value(*it));
  }
  return out;
}

std::string describe(const json& v, int64_t d, int64_t max_depth) {
  // Tested before the type, so max_depth 0 gives "..." even for a plain number.
  if (d >= max_depth) return "...";
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    // A list is described by its first element alone and hands `d` on unchanged; only objects add
    // a level of depth and indentation.
    case json::value_t::array: return v.empty() ? "[]" : "[" + describe(v[0], d, max_depth) + "]";
    case json::value_t::object: {
      if (v.empty()) return "{}";
      std::vector<std::string> members;
      std::string indent(static_cast<size_t>(2 * (d + 1)), ' ');
      for (auto it = v.begin(); it != v.end(); ++it)
        members.push_back(indent + it.key() + ": " + describe(it.value(), d + 1, max_depth));
      // Sorts the finished text, not the bare keys. "a-b: ..." comes before "a: ..." because "-"
      // is a smaller byte than ":".
      std::sort(members.begin(), members.end());
      return "{\n" + str::join(members, "\n") + "\n" + std::string(static_cast<size_t>(2 * d), ' ') + "}";
    }
    default: return "null";
  }
}

Result<ActionResult> json_schema(const ActionResult& in, const json& params) {
  auto doc = parse_output_json(str::join(in.lines, "\n"));
  if (!doc.ok()) return Error::wrap("json_schema: parse", doc.error());
  // An object's description spans several lines in one string, hence the split.
  return ActionResult{split_lines(describe(*doc, 0, get_int(params, "max_depth", 3))), in.metadata};
}

Result<ActionResult> ndjson_stream(const ActionResult& in, const json& params) {
  std::string by = get_str(params, "group_by");
  struct Group {
    std::string key;
    json events = json::array();
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& l : in.lines) {
    std::string_view t = str::trim_space(l);
    if (t.empty()) continue;
    auto obj = parse_output_json(t);
    // Blank lines, lines that are not JSON and values such as lists are skipped without an error,
    // since log text may be mixed in. null is taken as an empty object.
    if (!obj.ok() || !(obj->is_object() || obj->is_null())) continue;
    json o = obj->is_null() ? json::object() : *obj;
    // Stays empty when no group_by is given or the object lacks that member, so such events share
    // one group with an empty name.
    std::string key;
    if (!by.empty()) {
      if (auto it = o.find(by); it != o.end()) key = ruvak::json::format_value(*it);
    }
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.push_back({key, json::array()});
    // `o` is moved from here, so the key has to be read before this point.
    groups[it->second].events.push_back(std::move(o));
  }
  ActionResult out{{}, in.metadata};
  std::string format = get_str(params, "format");
  if (format.empty()) {
    for (const auto& g : groups) out.lines.push_back(fmt::format("{}: {} events", g.key, g.events.size()));
    return out;
  }
  RUVAK_ASSIGN(Template t, Template::parse("ndjson", format));
  for (const auto& g : groups) {
    auto r = t.execute(json{{"Key", g.key}, {"Count", static_cast<int64_t>(g.events.size())}, {"Events", g.events}});
    if (!r.ok()) return Error::wrap("ndjson_stream template", r.error());
    // Each group gives one entry, in first-seen order; line breaks from the format stay inside it.
    out.lines.push_back(std::move(*r));
  }
  return out;
}

Result<ActionResult> regex_extract(const ActionResult& in, const json& params) {
  RUVAK_ASSIGN(Regex re, compile_pattern(params, "pattern"));
  std::string format = get_str(params, "format");
  size_t n = static_cast<size_t>(re->NumberOfCapturingGroups());
  std::vector<re2::StringPiece> g(n + 1);
  // `g` points into the line matched last, so the text is copied out before the next line is
  // tried.
  auto text = [&](size_t i) { return g[i].data() ? std::string(g[i].data(), g[i].size()) : std::string(); };
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines) {
    // Takes the first match of a line; further matches in the same line are ignored.
    if (!re->Match(piece(l), 0, l.size(), re2::RE2::UNANCHORED, g.data(), static_cast<int>(n + 1))) continue;
    if (!format.empty()) {
      std::string s = format;
      // Replaces "$0", "$1" and so on in turn over the whole string, unlike the single pass in
      // expand. "$10" thus becomes group 1 followed by 0, and a "$2" that group 1 brought in is
      // replaced as well.
      for (size_t i = 0; i <= n; ++i) s = str::replace_all(s, "$" + std::to_string(i), text(i));
      out.lines.push_back(std::move(s));
    } else if (n > 0) {
      std::vector<std::string> parts;
      for (size_t i = 1; i <= n; ++i) parts.push_back(text(i));
      out.lines.push_back(str::join(parts, " "));
    } else {
      out.lines.push_back(text(0));
    }
  }
  return out;
}

Result<ActionResult> state_machine(const ActionResult& in, const json& params) {
  auto it = params.find("states");
  if (it == params.end()) return Error("state_machine: missing 'states' param");
  if (!it->is_object()) return Error("state_machine: 'states' must be a map");
  struct State {
    // Either may be null: without `until` a state does not end, and without `keep` it lets every
    // line through.
    Regex until, keep;
    std::string next;
  };
  std::map<std::string, State> states;
  // An absent, non-string or bad pattern gives null and so acts as if it had not been set.
  auto pattern = [](const json& obj, const char* key) -> Regex {
    auto p = obj.find(key);
    if (p == obj.end() || !p->is_string()) return nullptr;
    auto re = compile(p->get<std::string>());
    return re.ok() ? std::move(*re) : nullptr;
  };
  for (auto s = it->begin(); s != it->end(); ++s) {
    if (!s->is_object()) continue;
    State st;
    st.until = pattern(*s, "until");
    st.keep = pattern(*s, "keep");
    if (auto n = s->find("next"); n != s->end() && n->is_string()) st.next = n->get<std::string>();
    states.emplace(s.key(), std::move(st));
  }
  // Without a "start" state the first name in byte order begins, since std::map is sorted.
  std::string current = states.count("start") ? "start" : states.empty() ? "" : states.begin()->first;
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines) {
    auto s = states.find(current);
    // A `next` that names no state ends the run here, and the remaining lines are dropped.
    if (s == states.end()) break;
    // Checked before `keep`, so the line that ends a state is itself dropped and the new state
    // begins with the line after it. With an empty `next` the state goes on, but the line is still
    // dropped.
    if (s->second.until && finds(*s->second.until, l)) {
      if (!s->second.next.empty()) current = s->second.next;
      continue;
    }
    if (!s->second.keep || finds(*s->second.keep, l)) out.lines.push_back(l);
  }
  return out;
}

Result<ActionResult> aggregate(const ActionResult& in, const json& params) {
  auto it = params.find("patterns");
  if (it == params.end()) return Error("aggregate: missing 'patterns' param");
  if (!it->is_object()) return Error("aggregate: 'patterns' must be a map");
  struct Counter {
    std::string name;
    Regex re;
    int64_t count = 0;
  };
  std::vector<Counter> counters;  // the object keeps its keys in byte order
  for (auto p = it->begin(); p != it->end(); ++p) {
    // Unusable patterns get no counter at all, so their names are missing from the output instead
    // of showing 0.
    if (!p->is_string() || p->get_ref<const std::string&>().empty()) continue;
    auto re = compile(p->get<std::string>());
    if (re.ok()) counters.push_back({p.key(), std::move(*re), 0});
  }
  // A line may raise several counters, but each by one at most, however often its pattern occurs
  // in it.
  for (const auto& l : in.lines)
    for (auto& c : counters)
      if (finds(*c.re, l)) ++c.count;
  json stats = json::object();
  for (const auto& c : counters) stats[c.name] = c.count;
  std::vector<std::string> rows;
  std::string format = get_str(params, "format");
  if (format.empty()) {
    for (const auto& c : counters) rows.push_back(fmt::format("{}: {}", c.name, c.count));
  } else {
    RUVAK_ASSIGN(Template t, Template::parse("agg", format));
    auto r = t.execute(stats);
    if (!r.ok()) return Error::wrap("aggregate template", r.error());
    rows = split_lines(*r);
  }
  ActionResult out;
  // `stats` is moved away here, so the template has to run on it before.
  out.metadata = copy_meta(in.metadata, "stats", std::move(stats));
  if (get_bool(params, "append")) out.lines = in.lines;
  out.lines.insert(out.lines.end(), rows.begin(), rows.end());
  return out;
}

Result<ActionResult> format_template(const ActionResult& in, const json& params) {
  std::string text = get_str(params, "template");
  if (text.empty()) return Error("format_template: missing 'template' param");
  auto t = Template::parse("fmt", text);
  if (!t.ok()) return Error::wrap("format_template", t.error());
  json data{{"lines", str::join(in.lines, "\n")}, {"count", static_cast<int64_t>(in.lines.size())}};
  // Copied only when an earlier step stored them; a template that prints an absent one gets "<no
  // value>".
  for (const char* key : {"groups", "stats"}) {
    if (auto it = in.metadata.find(key); it != in.metadata.end()) data[key] = *it;
  }
  auto r = t->execute(data);
  if (!r.ok()) return Error::wrap("format_template execute", r.error());
  // Final line breaks would turn into empty lines. Output that is empty altogether still gives one
  // empty line.
  std::string s = std::move(*r);
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return ActionResult{split_lines(s), in.metadata};
}

Result<ActionResult> replace(const ActionResult& in, const json& params) {
  RUVAK_ASSIGN(Regex re, compile_pattern(params, "pattern"));
  // An absent replacement is the empty string, which deletes the matches.
  std::string repl = get_str(params, "replacement");
  ActionResult out{{}, in.metadata};
  for (const auto& l : in.lines) out.lines.push_back(replace_all(*re, l, repl, true));
  return out;
}

Result<ActionResult> match_output(const ActionResult& in, const json& params) {
  RUVAK_ASSIGN(Regex re, compile_pattern(params, "pattern"));
  std::string message = get_str(params, "message", "ok");
  // Matching runs on the joined text, so a pattern can span lines, and ^ and $ need (?m) to apply
  // to single lines.
  std::string text = str::join(in.lines, "\n");
  std::string unless = get_str(params, "unless");
  // Tested before the pattern's result, so it wins when both match. A bad `unless` is an error
  // even if the pattern would not have matched.
  if (!unless.empty()) {
    auto u = compile(unless);
    if (!u.ok()) return Error::wrap("match_output unless", u.error());
    if (finds(**u, text)) return in;
  }
  if (!finds(*re, text)) return in;
  return ActionResult{{message}, in.metadata};
}

Result<ActionResult> on_empty(const ActionResult& in, const json& params) {
  // No lines at all count as empty too, since the loop then finds nothing to return for.
  for (const auto& l : in.lines)
    if (!str::trim_space(l).empty()) return in;
  return ActionResult{{get_str(params, "message", "ok")}, in.metadata};
}

// Built at the first call and not changed afterwards, so the pointers get_action hands out stay
// valid. std::less<> allows lookups by string_view without building a string.
const std::map<std::string, ActionFunc, std::less<>>& table() {
  static const std::map<std::string, ActionFunc, std::less<>> t = {
      {"keep_lines", [](const ActionResult& in, const json& p) { return keep_or_remove(in, p, true); }},
      {"remove_lines", [](const ActionResult& in, const json& p) { return keep_or_remove(in, p, false); }},
      {"truncate_lines", truncate_lines},
      {"strip_ansi", [](const ActionResult& in, const json&) { return map_lines(in, strip_ansi); }},
      {"head", head},
      {"tail", tail},
      {"group_by", group_by},
      {"dedup", dedup},
      {"json_extract", json_extract},
      {"json_schema", json_schema},
      {"ndjson_stream", ndjson_stream},
      {"regex_extract", regex_extract},
      {"state_machine", state_machine},
      {"aggregate", aggregate},
      {"format_template", format_template},
      {"compact_path", [](const ActionResult& in, const json&) { return map_lines(in, compact_path); }},
      {"replace", replace},
      {"match_output", match_output},
      {"on_empty", on_empty},
  };
  return t;
}

}  // namespace

const ActionFunc* get_action(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

std::string strip_ansi(std::string_view text) {
  // Compiled once and shared by all calls. Parameters may hold only digits and semicolons, so ESC
  // "[?25l" stays in the text.
  static const re2::RE2 kEscape("\x1b\\[[0-9;]*[a-zA-Z]");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, kEscape, "");
  return s;
}

std::string compact_path(std::string_view text) {
  for (std::string_view prefix : {"src/", "lib/", "internal/", "pkg/", "vendor/"}) {
    // Returns at the first prefix found, so "internal/pkg/x.go" becomes "pkg/x.go" and keeps its
    // second one.
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  return std::string(text);
}

}  // namespace ruvak::filters
