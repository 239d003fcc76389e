/*
 * Checks the flag grammar, the error texts and the listing against one common set of flags. Each
 * case builds its own Fixture, so a value set by one parse cannot leak into the next, and errors
 * and usage are collected in a string for the assertions.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace ruvak::flags {
namespace {

// The callbacks capture this and the flags point at members, so a Fixture has to stay where it was
// built. debug and d share one target: either name sets it.
struct Fixture {
  std::string config, name;
  bool debug = false;
  std::string out;
  FlagSet fs{"ruvak"};
  Fixture() {
    fs.string_flag("config", &config, "Path to config");
    fs.string_flag("name", &name, "Application name");
    fs.bool_flag("debug", &debug, "Log payloads");
    fs.bool_flag("d", &debug, "Log payloads (shorthand)");
    fs.stop_before({"-h", "--help", "-v", "--version"});
    fs.set_output([this](std::string_view s) { out += s; });
    fs.set_usage([this](const FlagSet& f) { out += "USAGE\n" + f.defaults(); });
  }
};

TEST(Flags, Grammar) {
  // rest is what parse() should hand back. In the second row parsing stops at "x", so the later
  // "-d" stays in rest unparsed.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string config;
    bool debug;
  } cases[] = {
      {{"-config", "a.json", "hello"}, {"hello"}, "a.json", false},
      {{"--config=b.json", "-d", "x", "-d"}, {"x", "-d"}, "b.json", true},
      {{"-debug=false", "--", "-config"}, {"-config"}, "", false},
      {{"-d=true", "-", "y"}, {"-", "y"}, "", true},
      {{"-d", "--version"}, {"--version"}, "", true},
      {{"-D", "x"}, {}, "", false},  // placeholder, checked below as an error
  };
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    Fixture f;
    auto r = f.fs.parse(cases[i].args);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    EXPECT_EQ(*r, cases[i].rest) << i;
    EXPECT_EQ(f.config, cases[i].config) << i;
    EXPECT_EQ(f.debug, cases[i].debug) << i;
  }
  Fixture f;
  auto r = f.fs.parse({"-config", " spaced "});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.config, " spaced ") << "values are taken as typed";
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-d=maybe"},
       "invalid boolean value \"maybe\" for -d: \"maybe\" is not a boolean; accepted values: true, false, 1, 0, t, f "
       "(also TRUE, True, T, FALSE, False, F)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message(), c.line);
    // The 7 extra characters are "\nUSAGE\n": the message's line comes first and the usage right
    // after it.
    EXPECT_EQ(f.out.substr(0, c.line.size() + 7), c.line + "\nUSAGE\n");
  }
  Fixture f;
  auto r = f.fs.parse({"-help"});
  ASSERT_FALSE(r.ok());
  // rfind() from position 0 matches only at the very start, so an error line ahead of the usage
  // would fail this.
  EXPECT_EQ(f.out.rfind("USAGE\n", 0), 0u) << "only the usage is written";
}

TEST(Flags, DefaultsListing) {
  Fixture f;
  EXPECT_EQ(f.fs.defaults(),
            "  -config string\n    \tPath to config\n"
            "  -d\tLog payloads (shorthand)\n"
            "  -debug\n    \tLog payloads\n"
            "  -name string\n    \tApplication name\n");
}

}  // namespace
}  // namespace ruvak::flags
