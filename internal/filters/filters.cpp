/*
 * Loads filters from JSON, matches them against shell command lines, and uses the winner to add
 * arguments before a run and rewrite the output after it. Configuration reads a directory, decodes
 * and validates each file, and hands the surviving filters to a registry that looks them up by
 * command and sub-command. An adapter around that registry is given to the shell runner, which
 * sees an empty optional whenever a filter has nothing to offer. Output travels as a list of lines
 * through the pipeline actions in order, and the filter's own error setting decides what a failing
 * action yields.
 */
#include "internal/filters/filters.hpp"

#include <memory>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/filters/actions.hpp"
#include "internal/paths/paths.hpp"
#include "internal/tools/bash.hpp"

namespace ruvak::filters {

namespace {

using nlohmann::json;

// An absent key and an explicit null both leave `out` null with an ok status, so callers test the
// pointer after checking the status. Any other non-object value is a type error.
Status read_object(const json& doc, std::string_view key, const char* type, const json*& out) {
  out = ruvak::json::find_field(doc, key);
  if (out && out->is_null()) out = nullptr;
  if (out && !out->is_object()) return ruvak::json::field_type_error(key, *out, type);
  return ok_status();
}

Status decode_match(const json& v, Match& m) {
  RUVAK_TRY(ruvak::json::read_field(v, "command", m.command));
  RUVAK_TRY(ruvak::json::read_field(v, "subcommand", m.subcommand));
  RUVAK_TRY(ruvak::json::read_field(v, "exclude_flags", m.exclude_flags));
  RUVAK_TRY(ruvak::json::read_field(v, "require_flags", m.require_flags));
  return ok_status();
}

Status decode_inject(const json& v, Inject& in) {
  RUVAK_TRY(ruvak::json::read_field(v, "args", in.args));
  RUVAK_TRY(ruvak::json::read_field(v, "skip_if_present", in.skip_if_present));
  const json* d = nullptr;
  RUVAK_TRY(read_object(v, "defaults", "map[string]string", d));
  if (d) {
    for (auto it = d->begin(); it != d->end(); ++it) {
      // A null default is kept as a flag with an empty value rather than rejected.
      if (it->is_null()) {
        in.defaults[it.key()] = "";
      } else if (it->is_string()) {
        in.defaults[it.key()] = it->get<std::string>();
      } else {
        return ruvak::json::field_type_error("defaults", *it, "string");
      }
    }
  }
  return ok_status();
}

// A null step, or one whose "action" is not a string, decodes without error but keeps an empty
// action_name. validate_filter then rejects the filter with "missing 'action'".
Status decode_action(const json& v, Action& a) {
  if (v.is_null()) return ok_status();
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "map[string]interface {}");
  // The parameters are a copy, so erasing "action" below leaves the parsed document untouched. The
  // name must be taken before the erase, which invalidates the iterator.
  a.params = v;
  if (auto it = a.params.find("action"); it != a.params.end()) {
    if (it->is_string()) a.action_name = it->get<std::string>();
    a.params.erase(it);
  }
  return ok_status();
}

// Null elements do reach `each`, which decides what they mean. The first element that fails ends
// the walk and its error is returned.
Status decode_list(const json& doc, std::string_view key, const char* type,
                   const std::function<Status(const json&)>& each) {
  const json* v = ruvak::json::find_field(doc, key);
  if (!v || v->is_null()) return ok_status();
  if (!v->is_array()) return ruvak::json::field_type_error(key, *v, type);
  for (const auto& e : *v) RUVAK_TRY(each(e));
  return ok_status();
}

Result<Filter> decode_filter(const json& doc) {
  if (!doc.is_object()) return ruvak::json::unmarshal_error(doc, "filter.Filter");
  Filter f;
  RUVAK_TRY(ruvak::json::read_field(doc, "name", f.name));
  RUVAK_TRY(ruvak::json::read_field(doc, "version", f.version));
  RUVAK_TRY(ruvak::json::read_field(doc, "description", f.description));
  const json* m = nullptr;
  RUVAK_TRY(read_object(doc, "match", "filter.Match", m));
  if (m) RUVAK_TRY(decode_match(*m, f.match));
  const json* in = nullptr;
  RUVAK_TRY(read_object(doc, "inject", "filter.Inject", in));
  if (in) {
    // Engaged before decoding, so even an empty "inject" object counts as present. should_inject
    // then returns the words unchanged instead of no result.
    f.inject.emplace();
    RUVAK_TRY(decode_inject(*in, *f.inject));
  }
  RUVAK_TRY(ruvak::json::read_field(doc, "streams", f.streams));
  auto add_action = [&](const json& e) -> Status {
    Action a;
    RUVAK_TRY(decode_action(e, a));
    // Null steps are stored too, which keeps the index in a pipeline[i] message equal to the
    // position in the file.
    f.pipeline.push_back(std::move(a));
    return ok_status();
  };
  RUVAK_TRY(decode_list(doc, "pipeline", "filter.Pipeline", add_action));
  RUVAK_TRY(ruvak::json::read_field(doc, "on_error", f.on_error));
  auto add_test = [&](const json& e) -> Status {
    FilterTest t;
    if (!e.is_null()) {
      if (!e.is_object()) return ruvak::json::unmarshal_error(e, "filter.FilterTest");
      RUVAK_TRY(ruvak::json::read_field(e, "name", t.name));
      RUVAK_TRY(ruvak::json::read_field(e, "input", t.input));
      RUVAK_TRY(ruvak::json::read_field(e, "expected", t.expected));
    }
    f.tests.push_back(std::move(t));
    return ok_status();
  };
  RUVAK_TRY(decode_list(doc, "tests", "[]filter.FilterTest", add_test));
  return f;
}

// Plain prefix test: "-n" also covers "-n5" and "-name". An empty prefix matches every word, while
// an empty list matches none.
bool begins_any(const std::string& word, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (word.starts_with(p)) return true;
  return false;
}

// Exclusions are checked first, so one excluded word rejects the filter even when all required
// flags are there. With both lists empty every command line passes.
bool matches_flags(const Filter& f, const std::vector<std::string>& flag_words) {
  for (const auto& w : flag_words)
    if (begins_any(w, f.match.exclude_flags)) return false;
  for (const auto& r : f.match.require_flags) {
    bool found = false;
    for (const auto& w : flag_words) found = found || w.starts_with(r);
    if (!found) return false;
  }
  return true;
}

// Gives "git" for a plain command filter and "git:log" for one with a sub-command. Registry::match
// must build its lookup keys in the same form.
std::string key_of(const Match& m) { return m.subcommand.empty() ? m.command : m.command + ":" + m.subcommand; }

// The runner's view of a registry: matching and injection before a command
// runs, filtering after.
class RegistryFilter final : public tools::BashOutputFilter {
 public:
  explicit RegistryFilter(Registry r) : registry_(std::move(r)) {}

  // `rest` is used only to pick the filter, while `after_first` is the list that is extended and
  // returned.
  std::optional<std::vector<std::string>> inject(std::string_view command, std::string_view subcommand,
                                                 const std::vector<std::string>& rest,
                                                 const std::vector<std::string>& after_first) override {
    const Filter* f = registry_.match(command, subcommand, rest);
    if (!f || !f->inject) return std::nullopt;
    return Registry::should_inject(*f, after_first);
  }

  // A failure that on_error turns into passthrough or empty text still returns a value here. Only
  // a missing match or a reported error gives none.
  std::optional<std::string> apply(std::string_view line, std::string_view output) override {
    Applied a = apply_for_command(&registry_, line, output);
    if (!a.matched || a.error) return std::nullopt;
    return std::move(a.text);
  }

 private:
  Registry registry_;
};

}  // namespace

Result<Filter> parse_filter(std::string_view bytes) {
  auto doc = ruvak::json::parse(bytes);
  if (!doc.ok()) return Error::wrap("parse filter", doc.error());
  auto f = decode_filter(*doc);
  if (!f.ok()) return Error::wrap("parse filter", f.error());
  // Returned without the "parse filter" prefix, since these messages already begin with "validate
  // filter".
  RUVAK_TRY(validate_filter(*f));
  return f;
}

// The name is checked first because every later message quotes it. Action names are resolved here
// as well, so a filter with an unknown action is refused at load time instead of failing on its
// first use.
Status validate_filter(const Filter& f) {
  if (f.name.empty()) return Error("validate filter: missing 'name'");
  std::string qname = str::quote(f.name);
  if (f.match.command.empty()) return Error(fmt::format("validate filter {}: missing 'match.command'", qname));
  for (const auto& s : f.streams) {
    if (s != "stdout" && s != "stderr")
      return Error(fmt::format("validate filter {}: unknown stream {} (valid: stdout, stderr)", qname, str::quote(s)));
  }
  for (size_t i = 0; i < f.pipeline.size(); ++i) {
    const auto& name = f.pipeline[i].action_name;
    if (name.empty()) return Error(fmt::format("validate filter {}: pipeline[{}] missing 'action'", qname, i));
    if (!get_action(name))
      return Error(fmt::format("validate filter {}: pipeline[{}] unknown action {}", qname, i, str::quote(name)));
  }
  return ok_status();
}

Result<std::vector<Filter>> load_dir(const std::string& dir) {
  auto names = fs::list_dir(dir);
  if (!names.ok()) {
    // Only a directory that really does not exist counts as having no filters. A NotFound error
    // for a path that does exist is still reported.
    if (names.error().is(ErrorKind::NotFound) && !fs::exists(dir)) return std::vector<Filter>{};
    return Error::wrap("read filter dir", names.error());
  }
  std::vector<Filter> out;
  for (const auto& name : *names) {  // list_dir sorts by byte order
    std::string p = path::join({dir, name});
    if (fs::is_dir(p) || !name.ends_with(".json")) continue;
    auto bytes = fs::read_config_file(p);
    // A file that cannot be read fails the whole load, unlike one that reads but does not parse or
    // validate, which is left out.
    if (!bytes.ok()) return Error::wrap(fmt::format("read filter {}", name), bytes.error());
    auto f = parse_filter(*bytes);
    if (f.ok()) out.push_back(std::move(*f));
  }
  return out;
}

std::string default_rules_dir(const paths::Env& env) { return paths::find_config_dir("filters", env); }

// For example "/usr/bin/git log -n 5" gives command "git", sub-command "log" and words "-n", "5".
// A blank line gives empty fields.
CommandWords split_command_line(std::string_view line) {
  CommandWords out;
  auto words = str::fields(line);
  if (words.empty()) return out;
  out.command = path::base(words[0]);
  if (words.size() > 1) out.subcommand = words[1];
  if (words.size() > 2) out.words.assign(words.begin() + 2, words.end());
  return out;
}

// Stores indexes in load order, so the earliest loaded filter of a key is tried first. Indexes,
// unlike pointers, also stay correct when the registry is copied.
Registry::Registry(std::vector<Filter> filters) : filters_(std::move(filters)) {
  for (size_t i = 0; i < filters_.size(); ++i) by_key_[key_of(filters_[i].match)].push_back(i);
}

// The returned pointer refers into filters_ and is valid only as long as this registry is.
const Filter* Registry::match(std::string_view command, std::string_view subcommand,
                              const std::vector<std::string>& words) const {
  std::vector<std::string> flag_words;
  // The second word may itself be a flag, as in "ls -la", so it takes part in the flag checks too.
  if (!subcommand.empty()) flag_words.emplace_back(subcommand);
  flag_words.insert(flag_words.end(), words.begin(), words.end());
  auto first_in = [&](const std::string& key) -> const Filter* {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    for (size_t i : it->second)
      if (matches_flags(filters_[i], flag_words)) return &filters_[i];
    return nullptr;
  };
  if (!subcommand.empty()) {
    // When no filter under the sub-command key passes its flag checks, the search goes on to the
    // plain command filters.
    if (const Filter* f = first_in(std::string(command) + ":" + std::string(subcommand))) return f;
  }
  return first_in(std::string(command));
}

// With args "-n 5", the words "log main" become "log -n 5 main", and "log main -- f" becomes "log
// main -n 5 -- f". Skip entries are tested against the caller's words only, before anything is
// inserted.
std::optional<std::vector<std::string>> Registry::should_inject(const Filter& f,
                                                                const std::vector<std::string>& words) {
  if (!f.inject) return std::nullopt;
  const Inject& in = *f.inject;
  for (const auto& w : words)
    if (begins_any(w, in.skip_if_present)) return std::nullopt;
  std::vector<std::string> out = words;
  auto dash = std::find(out.begin(), out.end(), "--");
  if (dash != out.end()) {
    out.insert(dash, in.args.begin(), in.args.end());
  } else if (out.empty()) {
    out = in.args;
  } else {
    out.insert(out.begin() + 1, in.args.begin(), in.args.end());
  }
  // The defaults go in flag order.
  for (const auto& [flag, value] : in.defaults) {
    // Looks through `out`, not `words`, so a flag supplied by args also suppresses its default. A
    // default for "-n" is likewise dropped when "-n5" is there.
    bool present = false;
    for (const auto& w : out) present = present || w.starts_with(flag);
    if (present) continue;
    out.push_back(flag);
    out.push_back(value);
  }
  return out;
}

Result<std::string> apply_pipeline(const Filter& f, std::string_view output) {
  ActionResult cur;
  cur.lines = str::split(output, "\n");
  // Text ending in a newline splits with an empty last piece, which is not a line: "a\r\nb\n"
  // becomes "a", "b". Only one piece is dropped, so a real blank line at the end survives.
  if (!cur.lines.empty() && cur.lines.back().empty()) cur.lines.pop_back();
  for (auto& l : cur.lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  for (size_t i = 0; i < f.pipeline.size(); ++i) {
    const Action& a = f.pipeline[i];
    const ActionFunc* fn = get_action(a.action_name);
    if (!fn) return Error(fmt::format("unknown action {} at pipeline[{}]", str::quote(a.action_name), i));
    // Each action receives the whole result of the one before. An error abandons the partly
    // processed lines, leaving the caller to choose what to show.
    auto r = (*fn)(cur, a.params);
    if (!r.ok()) return Error::wrap(fmt::format("pipeline[{}] {}", i, a.action_name), r.error());
    cur = std::move(*r);
  }
  if (cur.lines.empty()) return std::string("\n");
  return str::join(cur.lines, "\n") + "\n";
}

Applied apply_for_command(const Registry* registry, std::string_view line, std::string_view output) {
  Applied out;
  // Starts as the unfiltered output, so every early return, and a failure under passthrough, hands
  // it back unchanged.
  out.text = std::string(output);
  if (!registry || str::trim_space(line).empty()) return out;
  CommandWords cw = split_command_line(line);
  const Filter* f = registry->match(cw.command, cw.subcommand, cw.words);
  if (!f) return out;
  out.matched = true;
  auto r = apply_pipeline(*f, output);
  if (r.ok()) {
    out.text = std::move(*r);
  } else if (f->on_error == "empty") {
    out.text.clear();
  } else if (!f->on_error.empty() && f->on_error != "passthrough") {
    out.error = r.error();
  }
  return out;
}

Status configure_bash_output_filter(bool enabled, std::string_view dir, const paths::Env& env) {
  // The old filter is removed before anything can fail, so neither disabling nor a failed load
  // leaves earlier rules active.
  tools::set_bash_output_filter(nullptr);
  if (!enabled) return ok_status();
  std::string d(str::trim_space(dir));
  if (d.empty()) d = default_rules_dir(env);
  auto loaded = load_dir(d);
  if (!loaded.ok())
    return Error::wrap(fmt::format("bash output filter: load rules from {}", str::quote(d)), loaded.error());
  // A missing directory also arrives here, installing an empty registry that matches no command.
  tools::set_bash_output_filter(std::make_shared<RegistryFilter>(Registry(std::move(*loaded))));
  return ok_status();
}

}  // namespace ruvak::filters
