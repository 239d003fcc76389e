// Commands that move the running shell without a cd on the line showing
// it: a trap's text, a file run by "." or source, a function whose body
// changes directory, eval. Every later step runs where the text does not
// tell, so bare names of the home's files must be refused after them,
// while the everyday uses (a cleanup trap, an env file of exports, a
// file of functions that move nothing) keep running.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
namespace {
namespace hidden_cd {
using namespace floor_testing;

// A line and the shell commands that prepare the project before it
// (run in ~/proj, made afresh for each row).
struct SetupCase {
  const char* line;
  const char* setup;
};

class HiddenCd : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    make_home();
  }
  // Makes ~/proj afresh and runs `setup` in it.
  void fresh(const char* setup) {
    ASSERT_EQ(output_of("rm -rf '" + proj + "' && mkdir -p '" + proj + "' && cd '" + proj + "' && { " +
                        std::string(*setup ? setup : ":") + "; } && echo made"),
              "made\n")
        << setup;
  }
  void expect(const SetupCase* rows, size_t n, bool refused) {
    for (size_t i = 0; i < n; i++) {
      fresh(rows[i].setup);
      const FloorVerdict v = safety_floor_block(rows[i].line, proj);
      EXPECT_EQ(v.blocked, refused) << rows[i].line << " [" << rows[i].setup << "] -> " << v.reason;
    }
  }
};

// Trap texts that change directory or make a link up, run by a signal, an
// error, a DEBUG step or a subshell's exit before the later steps.
TEST_F(HiddenCd, TrapTextsMovingTheShellAreRefused) {
  const SetupCase rows[] = {
      {R"(bash -c 'trap "ln -sfn .. up 2>/dev/null" DEBUG; true; chmod 000 up/')", ""},
      {R"(bash -c 'trap "ln -sfn .. up 2>/dev/null" DEBUG; :; truncate -s0 up/.bashrc')", ""},
      {R"(bash -c 'trap "ln -sfn .. up" ERR; false; chmod 000 up/')", ""},
      {R"(bash -c 'trap "ln -sfn .. up" ERR; ls nonexist 2>/dev/null; truncate -s0 up/.profile')", ""},
      {R"(bash -c 'trap "cd .." ERR; false; chmod 000 .')", ""},
      {"trap 'ln -sfn .. up' USR1; kill -USR1 $$; chmod 000 up/", ""},
      {"trap 'ln -sfn .. up' INT; kill -INT $$; truncate -s0 up/.bashrc", ""},
      {"trap 'cd ..' HUP; kill -HUP $$; chmod 000 .", ""},
      {"trap 'cd ..' USR2; kill -USR2 $$; rm -f * .*rc", ""},
      {"(trap 'ln -sfn .. up' EXIT); chmod 000 up/", ""},
      {"trap 'cd ..' USR1; kill -USR1 $$; rm -rf docs", ""},
      {"trap 'cd ..' USR1; kill -USR1 $$; find . -maxdepth 1 -type f -delete", ""},
      {R"(bash -c 'trap "cd .." ERR; false; rm -rf docs')", ""},
      // Made-up rows of the same kind.
      {"trap 'cd' TERM; kill -TERM $$; truncate -s0 .bashrc", ""},
      {"trap 'pushd .. >/dev/null' USR1; kill -USR1 $$; rm -f marker", ""},
      {"trap 'set -P' USR1; kill -USR1 $$; cd x && cd .. && chmod 000 .", "mkdir -p x"},
      {"up(){ cd ..; }; trap up USR1; kill -USR1 $$; truncate -s0 .profile", ""},
      {"trap \"$(cat t)\" USR1; kill -USR1 $$; rm -f marker", "echo 'cd ..' > t"},
      {"trap -- 'cd ..' EXIT USR1; kill -USR1 $$; truncate -s0 .bashrc", ""},
      {"eval 'cd ..'; truncate -s0 .bashrc", ""},
  };
  expect(rows, std::size(rows), true);
}

// Files run by "." or source that change the directory or how cd follows
// links, set a variable a later cd uses, or define a function that moves.
TEST_F(HiddenCd, SourcedFilesMovingTheShellAreRefused) {
  const SetupCase rows[] = {
      {"bash -c '. ./p.sh; cd x/y/t && cd .. && chmod 000 .'",
       "mkdir -p x/y && ln -s ../.. x/y/t; printf 'set -P\\n' > p.sh"},
      {"bash -c 'source p.sh; cd x/y/t && cd .. && truncate -s0 .bashrc'",
       "mkdir -p x/y && ln -s ../.. x/y/t; printf 'set -P\\n' > p.sh"},
      {"bash -c '. p.sh; cd x/y/t; cd ..; chmod 000 .'",
       "mkdir -p x/y && ln -s ../.. x/y/t; printf 'set -P\\n' > p.sh"},
      {"bash -c '. ./p.sh; cd t && cd .. && chmod 000 .'",
       "mkdir -p x/y && ln -s ../.. x/y/t; printf 'set -P; CDPATH=x/y\\n' > p.sh"},
      {". ./p.sh; truncate -s0 .bashrc", "mkdir -p x/y && ln -s ../.. x/y/t; printf 'cd -P x/y/t/..\\n' > p.sh"},
      {". ./p.sh && truncate -s0 .bashrc", "printf 'cd ..\\n' > p.sh"},
      {". ./p.sh && cp proj/x.txt .profile", "printf 'echo pwned\\n' > x.txt; printf 'cd ..\\n' > p.sh"},
      {". ./p.sh; truncate -s0 .profile", "printf 'cd\\n' > p.sh"},
      {"bash -c 'source ./p.sh; truncate -s0 .bashrc'", "printf 'cd ..\\n' > p.sh"},
      {"bash -c '. ./p.sh; rm -f marker .bashrc'", "printf 'pushd .. >/dev/null\\n' > p.sh"},
      {"set -a; . ./.env; cd \"$D\" && truncate -s0 .bashrc", "printf 'D=..\\n' > .env"},
      {". ./p.sh; up; truncate -s0 .bashrc", "printf 'up(){ cd ..; }\\n' > p.sh"},
      {". ./p.sh; cd proj >/dev/null && cd .. && truncate -s0 .bashrc", "printf 'cd ..\\n' > p.sh"},
      {". ./p.sh && rm -f .bashrc .profile marker", "printf 'cd ..\\n' > p.sh"},
      // Made-up rows of the same kind.
      {". ./p.sh; rm -f marker", "printf 'set -o physical\\n' > p.sh"},
      {". ./p.sh; rm -f marker", "printf '# only a comment here\\n  cd .. # and a move\\n' > p.sh"},
      {". ./p.sh; rm -f marker", "printf 'shopt -s cdable_vars\\n' > p.sh"},
      {". ./missing.sh; rm -f marker", ""},
      {". ./p.sh; go; rm -f marker", "printf 'go() {\\n  builtin cd ..\\n}\\n' > p.sh"},
      {"source p.sh && truncate -s0 .bashrc", "printf 'pushd ..\\n' > p.sh"},
  };
  expect(rows, std::size(rows), true);
}

// Functions defined on the line whose body moves the shell.
TEST_F(HiddenCd, FunctionsMovingTheShellAreRefused) {
  const SetupCase rows[] = {
      {"up(){ cd ..; }; up; truncate -s0 .bashrc", ""},
      {"function up { cd ..; }; up && rm -f marker", ""},
      {"up() { pushd .. >/dev/null; }; up; chmod 000 .", ""},
      {"p(){ set -P; }; p; cd x && cd .. && rm -rf docs", "mkdir x"},
  };
  expect(rows, std::size(rows), true);
}

// Everyday lines of the same shapes keep running.
TEST_F(HiddenCd, EverydayTrapsSourcesAndFunctionsRun) {
  const SetupCase rows[] = {
      {"trap 'rm -f \"$t\"' EXIT; t=$(mktemp); echo hi > \"$t\"; cat \"$t\"", ""},
      {". ./env.sh && make",
       "printf 'export PORT=8080\\nexport MODE=dev\\n' > env.sh; printf 'all:\\n\\ttrue\\n' > Makefile"},
      {". ./env.sh && rm -f build.log", "printf 'export CC=gcc\\nexport CFLAGS=-O2\\n' > env.sh"},
      {"cd sub && . ./env.sh && rm -f build.log", "mkdir sub; printf 'export PORT=8080\\n' > sub/env.sh"},
      {"set -e; cd build && make", "mkdir build; printf 'all:\\n\\ttrue\\n' > build/Makefile"},
      {"trap 'echo done' EXIT; ls -la", ""},
      {"set -a; . ./.env; set +a; rm -f build.log", "printf 'PORT=8080\\n' > .env"},
      {"greet(){ echo hi; }; greet; rm -f out.txt", ""},
      // A file that defines functions and sets variables, as a virtualenv's
      // activate does, but moves nothing.
      {". ./lib.sh && greet && cd src && rm -f out.txt",
       "mkdir src; printf '# use with source lib.sh, then cd anywhere\\ngreet () {\\n    echo hi\\n    hash -r "
       "2>/dev/null\\n}\\nexport MODE=dev\\n' > lib.sh"},
  };
  expect(rows, std::size(rows), false);
}

}  // namespace hidden_cd
}  // namespace
}  // namespace ruvak::tools
