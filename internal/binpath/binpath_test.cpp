/*
 * Tests the PATH building against a made-up home directory, /home/u, in an environment each test
 * controls. The fixture clears the variables that steer the candidates and the switch, and changes
 * go through an EnvScope, whose destructor restores the old values when the fixture object is
 * destroyed after the test. The expected lists are exact, so order matters as well as content.
 */
#include "internal/binpath/binpath.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace ruvak::binpath {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // The old value is saved on the first change alone: a later set of the same name would
    // otherwise store the test's own value as the one to restore.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class BinpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PIPX_BIN_DIR", "GOBIN", "GOPATH", "CARGO_HOME", "RUVAK_PATH_AUGMENT"})
      env_.set(v, std::nullopt);
    env_.set("HOME", "/home/u");
  }
  EnvScope env_;
};

TEST_F(BinpathTest, Switch) {
  struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true},    {"1", true},      {"yes", true},  {"  OFF  ", false},
               {"0", false},         {"No", false}, {"false", false}, {"off", false}, {"maybe", true}};
  for (const auto& c : cases) {
    env_.set("RUVAK_PATH_AUGMENT", c.value);
    EXPECT_EQ(enabled(), c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(BinpathTest, CandidatesDefault) {
  EXPECT_EQ(candidate_dirs(), (std::vector<std::string>{"/home/u/.local/bin", "/home/u/go/bin", "/home/u/.cargo/bin",
                                                        "/home/u/.deno/bin"}));
}

TEST_F(BinpathTest, CandidatesFromVariables) {
  env_.set("PIPX_BIN_DIR", " /opt/pipx bin ");
  env_.set("GOPATH", ":/gp1:/gp2");
  env_.set("CARGO_HOME", "/c");
  EXPECT_EQ(candidate_dirs(), (std::vector<std::string>{"/opt/pipx bin", "/home/u/.local/bin", "/gp1/bin", "/c/bin",
                                                        "/home/u/.deno/bin"}));

  env_.set("GOBIN", "   ");  // blank counts as unset
  // Index 2 is the Go directory, after the pipx and ~/.local/bin entries. The blank GOBIN falls
  // through to GOPATH, whose leading empty entry is skipped.
  EXPECT_EQ(candidate_dirs()[2], "/gp1/bin");
  env_.set("GOBIN", "/gobin");
  EXPECT_EQ(candidate_dirs()[2], "/gobin");

  env_.set("GOBIN", std::nullopt);
  env_.set("GOPATH", "::");  // every entry empty: no Go directory at all
  auto c = candidate_dirs();
  EXPECT_EQ(c, (std::vector<std::string>{"/opt/pipx bin", "/home/u/.local/bin", "/c/bin", "/home/u/.deno/bin"}));
}

TEST_F(BinpathTest, AugmentedPath) {
  std::vector<std::string> cands = {"/home/u/.local/bin", "/home/u/go/bin", "/home/u/go//bin/", " ", "/x"};
  // The first candidate is already present once cleaned, go/bin is added, go//bin/ cleans to the
  // same path and is dropped, the blank is skipped and /x is added. The existing entry keeps its
  // trailing slash.
  EXPECT_EQ(augmented_path("/usr/bin:/home/u/.local/bin/", cands), "/usr/bin:/home/u/.local/bin/:/home/u/go/bin:/x");
  EXPECT_EQ(augmented_path("", cands), "/home/u/.local/bin:/home/u/go/bin:/x");
  EXPECT_EQ(augmented_path("/x:/home/u/go/bin:/home/u/.local/bin", cands), "/x:/home/u/go/bin:/home/u/.local/bin");
}

// The once flag lasts for the whole process, so this must be the first call of ensure in the test
// program; a second test that relied on ensure doing its work would find the flag used up.
TEST_F(BinpathTest, EnsureRunsOnce) {
  env_.set("PATH", "/usr/bin:/bin");
  ensure();
  std::string after = std::getenv("PATH");
  EXPECT_EQ(after, "/usr/bin:/bin:/home/u/.local/bin:/home/u/go/bin:/home/u/.cargo/bin:/home/u/.deno/bin");
  // Changes both inputs so that a second run would show: it would append the candidates to
  // /usr/bin, with /other/bin among them.
  env_.set("CARGO_HOME", "/other");
  env_.set("PATH", "/usr/bin");
  ensure();
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin");
}

TEST_F(BinpathTest, ApplyDisabledLeavesPath) {
  env_.set("PATH", "/usr/bin");
  env_.set("RUVAK_PATH_AUGMENT", " Off ");
  apply();
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin");
}

TEST_F(BinpathTest, UnsetPathStartsFromTheSystemDefault) {
  env_.set("PATH", std::nullopt);
  apply();
  const char* got = std::getenv("PATH");
  ASSERT_NE(got, nullptr);
  std::string path = got;
  const std::string added = ":/home/u/.local/bin:/home/u/go/bin:/home/u/.cargo/bin:/home/u/.deno/bin";
  ASSERT_GT(path.size(), added.size());
  EXPECT_EQ(path.substr(path.size() - added.size()), added);
  // The system directories come first, so ordinary commands are found.
  std::string system = path.substr(0, path.size() - added.size());
  // The added colons let the search match whole entries, the first and last included, so /usr/bin2
  // would not pass.
  EXPECT_NE((":" + system + ":").find(":/usr/bin:"), std::string::npos) << system;
}

}  // namespace
}  // namespace ruvak::binpath
