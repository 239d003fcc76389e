/*
 * Checks which values are held, how text looks once they are replaced, and that the logger applies
 * this. The list of values is shared by the whole process, so the fixture empties it before and
 * after each test. The cases go through direct adding, an environment block and a captured log
 * line.
 */
#include "base/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace ruvak::secrets {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_for_tests(); }
  void TearDown() override { clear_for_tests(); }
};

TEST_F(SecretsTest, EveryHeldValueBecomesStars) {
  add("sk-live-0123456789");
  add("  tok-abcdefgh  ");  // held trimmed
  // Contains the first value whole. Were the shorter one replaced first, "***-extended" would be
  // left over.
  add("sk-live-0123456789-extended");
  add("short");  // too short to look for
  add("");
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"nothing to hide", "nothing to hide"},
      {"401: {\"error\":\"bad key sk-live-0123456789\"}", "401: {\"error\":\"bad key ***\"}"},
      {"sk-live-0123456789sk-live-0123456789", "******"},
      {"Bearer tok-abcdefgh, again tok-abcdefgh", "Bearer ***, again ***"},
      {"a value holding another: sk-live-0123456789-extended", "a value holding another: ***"},
      {"short words stay short", "short words stay short"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

TEST_F(SecretsTest, EnvironmentValuesUnderKeyAndTokenNames) {
  // Four names end in a listed word, one of them in lower case. KEYBOARD only starts with one, and
  // the last entry has no "=" and is skipped.
  std::vector<std::string> block = {"OPENAI_API_KEY=sk-env-1234567890",
                                    "GITHUB_TOKEN=ghp-env-1234567890",
                                    "my_secret=lowercase-name-value",
                                    "DB_PASSWORD=hunter2-hunter2",
                                    "HOME=/home/someone-long",
                                    "KEYBOARD=layout-us-intl",
                                    "NOEQUALSIGN"};
  // Points into the strings of `block`, which must stay unchanged while `envp` is used.
  std::vector<char*> envp;
  for (auto& e : block) envp.push_back(e.data());
  // The reading loop stops at this null pointer, as in `environ`.
  envp.push_back(nullptr);
  add_from_environment(envp.data());
  EXPECT_EQ(redact("sk-env-1234567890 ghp-env-1234567890 lowercase-name-value hunter2-hunter2"), "*** *** *** ***");
  // These values are long enough to be held, so only their names keep them out.
  EXPECT_EQ(redact("/home/someone-long layout-us-intl"), "/home/someone-long layout-us-intl");
}

TEST_F(SecretsTest, TheLoggerWritesNoHeldValue) {
  add("sk-logged-0123456789");
  // Installed before the call, so the line lands here and not on standard error.
  log::Capture logs;
  log::printf("provider said: {}", "invalid key sk-logged-0123456789");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "provider said: invalid key ***");
}

}  // namespace
}  // namespace ruvak::secrets
