/*
 * Turns hooks.json documents into Config objects, stacks them in layers and picks the commands for
 * an event. load reads a file and passes its bytes to parse, which chooses between the two
 * document shapes and decodes downwards from events to matchers to commands; merge then folds
 * several results into one. Lookups go through match, which filters an event's matchers with
 * matches. The cache of compiled patterns is the only state that changes after construction, and a
 * mutex guards it.
 */
#include "internal/hooks/config.hpp"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace ruvak::hooks {

namespace {

constexpr std::string_view kRemovedKey = "hooks_removed";

// A null value is no error and leaves `out` at its defaults, so a null entry in a list still
// becomes an element.
Status decode_command(const nlohmann::json& v, Command& out) {
  if (v.is_null()) return ok_status();
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "hooks.Command");
  RUVAK_TRY(ruvak::json::read_field(v, "type", out.type));
  RUVAK_TRY(ruvak::json::read_field(v, "command", out.command));
  RUVAK_TRY(ruvak::json::read_field(v, "timeout", out.timeout));
  RUVAK_TRY(ruvak::json::read_field(v, "fail_closed", out.fail_closed));
  return ok_status();
}

Status decode_matcher(const nlohmann::json& v, Matcher& out) {
  if (v.is_null()) return ok_status();
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "hooks.Matcher");
  RUVAK_TRY(ruvak::json::read_field(v, "matcher", out.matcher));
  const nlohmann::json* hooks = ruvak::json::find_field(v, "hooks");
  // A matcher without commands is valid and stays in its event's list; it just adds nothing to a
  // match.
  if (!hooks || hooks->is_null()) return ok_status();
  if (!hooks->is_array()) return ruvak::json::field_type_error("hooks", *hooks, "[]hooks.Command");
  for (const auto& c : *hooks) {
    Command cmd;
    RUVAK_TRY(decode_command(c, cmd));
    out.hooks.push_back(std::move(cmd));
  }
  return ok_status();
}

// An object of event name to matcher list.
Status decode_events(const nlohmann::json& v, EventMap& out) {
  if (!v.is_object()) return ruvak::json::unmarshal_error(v, "map[string][]hooks.Matcher");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::vector<Matcher> list;
    if (!it.value().is_null()) {
      if (!it.value().is_array()) return ruvak::json::unmarshal_error(it.value(), "[]hooks.Matcher");
      for (const auto& m : it.value()) {
        Matcher one;
        RUVAK_TRY(decode_matcher(m, one));
        list.push_back(std::move(one));
      }
    }
    // Stored even when the list is empty or null, so {"Custom": []} gives a configuration that is
    // not empty(). Events finished before a later one fails stay in `out`; the caller has to
    // discard them.
    out[it.key()] = std::move(list);
  }
  return ok_status();
}

// Lenient on purpose of shape: a value that is not a list gives no removals and entries that are
// not strings are skipped, so this key cannot make a document fail.
std::vector<std::string> removed_events(const nlohmann::json& doc) {
  std::vector<std::string> out;
  auto it = doc.find(kRemovedKey);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

Config::Config(EventMap events, std::vector<std::string> removed)
    : events_(std::move(events)), removed_(std::move(removed)) {}

bool Config::matches(const std::string& pattern, std::string_view subject) const {
  // Has to come before the compile step: "*" alone is not a valid RE2 expression and would
  // otherwise match only a literal asterisk.
  if (pattern.empty() || pattern == "*" || subject.empty()) return true;
  std::shared_ptr<re2::RE2> re;
  {
    // Held across lookup and compile, so two threads asking for the same new pattern compile it
    // once. The search itself runs after the lock is released, on a shared pointer.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = compiled_.find(pattern);
    if (it == compiled_.end()) {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto made = std::make_shared<re2::RE2>(pattern, opts);
      // The null is cached as well, so a bad pattern is not compiled again at each call.
      if (!made->ok()) made.reset();
      it = compiled_.emplace(pattern, std::move(made)).first;
    }
    re = it->second;
  }
  if (!re) return subject == pattern;
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

std::vector<Command> Config::match(std::string_view event, std::string_view subject) const {
  std::vector<Command> out;
  // EventMap has the plain string comparator, so the lookup needs a std::string.
  auto it = events_.find(std::string(event));
  if (it == events_.end()) return out;
  for (const auto& m : it->second) {
    if (!matches(m.matcher, subject)) continue;
    out.insert(out.end(), m.hooks.begin(), m.hooks.end());
  }
  return out;
}

ConfigPtr empty_config() { return std::make_shared<Config>(); }

Result<ConfigPtr> parse(std::string_view bytes) {
  if (bytes.empty()) return empty_config();
  auto doc = ruvak::json::parse(bytes);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return ruvak::json::unmarshal_error(*doc, "hooks.File");
  std::vector<std::string> removed = removed_events(*doc);

  const nlohmann::json* wrapped = ruvak::json::find_field(*doc, "hooks");
  // Any object under "hooks", even an empty one, selects the wrapped shape, and event names beside
  // it are ignored. Type errors inside it are returned, unlike those of the bare shape below.
  if (wrapped && !wrapped->is_null()) {
    if (!wrapped->is_object()) return ruvak::json::field_type_error("hooks", *wrapped, "map[string][]hooks.Matcher");
    EventMap events;
    RUVAK_TRY(decode_events(*wrapped, events));
    return std::make_shared<Config>(std::move(events), std::move(removed));
  }

  // The bare shape; the removal list is not an event.
  nlohmann::json bare = *doc;
  // If it stayed, ["Stop"] would be decoded as a matcher list, fail on the string, and empty the
  // whole map.
  bare.erase(std::string(kRemovedKey));
  EventMap events;
  // Clears what was decoded before the failure: in {"version": 2, "PreToolUse": [...]} the keys
  // are visited in sorted order, so PreToolUse is already stored when "version" fails. The
  // removals are kept.
  if (!decode_events(bare, events).ok()) events.clear();
  return std::make_shared<Config>(std::move(events), std::move(removed));
}

Result<ConfigPtr> load(const std::string& path) {
  if (path.empty()) return empty_config();
  auto data = fs::read_config_file(path);
  if (!data.ok()) {
    if (data.error().is(ErrorKind::NotFound)) return empty_config();
    return data.error();
  }
  RUVAK_ASSIGN(ConfigPtr cfg, parse(*data));
  // There are no commands to mark, but the layer may still carry removals, so it is returned as
  // parsed.
  if (cfg->events().empty()) return cfg;
  // The parsed configuration is const, so the sources are set on a copy of its events and a second
  // Config is built, with the removals handed on.
  EventMap events = cfg->events();
  for (auto& [ev, matchers] : events)
    for (auto& m : matchers)
      for (auto& c : m.hooks) c.source = path;
  return std::make_shared<Config>(std::move(events), cfg->removed());
}

ConfigPtr merge(const ConfigPtr& base, const std::vector<ConfigPtr>& overlays) {
  EventMap merged;
  auto take = [&](const ConfigPtr& layer) {
    if (!layer) return;
    // Removals come before the layer's own matchers, so a layer can replace an event: over b=base,
    // a layer that removes PreToolUse and adds r=own leaves just r=own.
    for (const auto& ev : layer->removed()) merged.erase(ev);
    for (const auto& [ev, list] : layer->events()) {
      auto& into = merged[ev];
      into.insert(into.end(), list.begin(), list.end());
    }
  };
  take(base);
  for (const auto& o : overlays) take(o);
  // The result carries no removals, since they are already applied. Using it as an overlay on
  // another base would drop nothing there, so layers that remove events must be merged together
  // with the ones below them.
  return std::make_shared<Config>(std::move(merged));
}

}  // namespace ruvak::hooks
