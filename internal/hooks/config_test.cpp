#include "internal/hooks/config.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::hooks {
namespace {

// "event: cmd1,cmd2 | event2: ..." of a configuration, matchers flattened.
std::string shape(const Config& c) {
  std::vector<std::string> evs;
  for (const auto& [ev, list] : c.events()) {
    std::vector<std::string> cmds;
    for (const auto& m : list)
      for (const auto& h : m.hooks) cmds.push_back(m.matcher + "=" + h.command);
    evs.push_back(ev + ": " + str::join(cmds, ","));
  }
  return str::join(evs, " | ");
}

TEST(HooksParse, ShapesAndEmptyDocuments) {
  struct Case {
    const char* doc;
    const char* want;  // shape, or "ERR"
  } cases[] = {
      {"", ""},
      {"{}", ""},
      {R"({"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "a"}]}]})",
       "PreToolUse: Bash=a"},
      {R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "a"}]}]}})",
       "PreToolUse: Bash=a"},
      // A wrapped empty map wins over members that look like events.
      {R"({"hooks": {}, "PreToolUse": [{"hooks": [{"command": "a"}]}]})", ""},
      // Event names keep their case; unknown events are kept.
      {R"({"preToolUse": [{"hooks": [{"command": "x"}]}], "Custom": []})", "Custom:  | preToolUse: =x"},
      // A bare document that is not a map of matcher lists: empty, no error.
      {R"({"PreToolUse": "nope"})", ""},
      {R"({"version": 2, "PreToolUse": [{"hooks": [{"command": "a"}]}]})", ""},
      // Errors: not an object; wrapped values of the wrong type.
      {"[1]", "ERR"},
      {"not json", "ERR"},
      {R"({"hooks": "x"})", "ERR"},
      {R"({"hooks": {"PreToolUse": [{"hooks": [{"command": 3}]}]}})", "ERR"},
      {R"({"hooks": {"PreToolUse": [{"matcher": 1}]}})", "ERR"},
      // The removal marker is not an event in either shape.
      {R"({"hooks_removed": ["Stop"], "PreToolUse": [{"hooks": [{"command": "a"}]}]})", "PreToolUse: =a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto cfg = parse(c.doc);
    if (std::string(c.want) == "ERR") {
      EXPECT_FALSE(cfg.ok());
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(shape(**cfg), c.want);
  }
}

TEST(HooksParse, CommandFields) {
  auto cfg = parse(R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "a", "timeout": 5, "fail_closed": true}, {"command": "b"}]}]}})");
  ASSERT_TRUE(cfg.ok());
  auto cmds = (*cfg)->match("Stop", "");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].type, "command");
  EXPECT_EQ(cmds[0].timeout, 5);
  EXPECT_TRUE(cmds[0].fail_closed);
  EXPECT_EQ(cmds[1].timeout, 0);
  EXPECT_FALSE(cmds[1].fail_closed);
}

TEST(HooksLoad, MissingAndUnreadableFiles) {
  auto dir = fs::make_temp_dir("hooks-load-");
  ASSERT_TRUE(dir.ok());
  auto none = load(*dir + "/absent.json");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->empty());
  auto blank = load("");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE((*blank)->empty());
  // A directory cannot be read as a file.
  EXPECT_FALSE(load(*dir).ok());
  (void)fs::remove_all(*dir);
}

TEST(HooksMatch, Patterns) {
  Config c;
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"Edit", "Edit", true},
      {"Edit", "MultiEdit", true},  // unanchored
      {"^Edit$", "MultiEdit", false},
      {"*", "Anything", true},
      {"", "Anything", true},
      {"Bash", "", true},  // every pattern matches an empty subject
      {"Bash", "Read", false},
      {"Write|Edit", "Write", true},
      {"(?i)bash", "Bash", true},
      // Does not compile: compared literally.
      {"Edit(", "Edit(", true},
      {"Edit(", "Edit", false},
      {"Edit(", "MultiEdit(", false},
      {"(?=x)", "(?=x)", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.pattern) + " ~ " + k.subject);
    EXPECT_EQ(c.matches(k.pattern, k.subject), k.want);
    EXPECT_EQ(c.matches(k.pattern, k.subject), k.want) << "cached";
  }
}

TEST(HooksMatch, CommandsOfEveryMatchingMatcherInOrder) {
  auto cfg = parse(R"({"PreToolUse": [
      {"matcher": "Bash", "hooks": [{"command": "one"}, {"command": "two"}]},
      {"matcher": "Read", "hooks": [{"command": "skip"}]},
      {"matcher": "B.*", "hooks": [{"command": "three"}]}]})");
  ASSERT_TRUE(cfg.ok());
  std::vector<std::string> got;
  for (const auto& c : (*cfg)->match("PreToolUse", "Bash")) got.push_back(c.command);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE((*cfg)->match("PostToolUse", "Bash").empty());
  EXPECT_EQ((*cfg)->match("PreToolUse", "").size(), 4u);
}

TEST(HooksMerge, LayersConcatenateAndRemovalDropsInheritedEvents) {
  auto layer = [](const char* doc) {
    auto c = parse(doc);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : empty_config();
  };
  auto base = layer(R"({"PreToolUse": [{"matcher": "b", "hooks": [{"command": "base"}]}],
                        "Stop": [{"hooks": [{"command": "stop"}]}]})");
  auto one = layer(R"({"hooks": {"PreToolUse": [{"matcher": "o1", "hooks": [{"command": "one"}]}]}})");
  auto two = layer(R"({"PreToolUse": [{"matcher": "o2", "hooks": [{"command": "two"}]}]})");
  EXPECT_EQ(shape(*merge(base, {one, nullptr, two})), "PreToolUse: b=base,o1=one,o2=two | Stop: =stop");

  // An upper layer that removed "Stop" and "PreToolUse": the inherited ones
  // are gone, its own matchers and those above it stay.
  auto removing = layer(R"({"hooks": {"PreToolUse": [{"matcher": "r", "hooks": [{"command": "own"}]}]},
                            "hooks_removed": ["Stop", "PreToolUse"]})");
  EXPECT_EQ(shape(*merge(base, {one, removing, two})), "PreToolUse: r=own,o2=two");
  EXPECT_TRUE(merge(base, {removing})->match("Stop", "").empty());
}

}  // namespace
}  // namespace ruvak::hooks
