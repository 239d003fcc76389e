// Lines a developer runs every day in bypass mode, in projects as they are
// kept: each must run. Beside each project, the everyday lines the floor
// refuses on purpose, with the reason: what it cannot be certain of there
// (a change that lets one run shows here). Then the damaging neighbours of
// lines that run: a program make or go build writes other than by
// compiling it, gdb reading the ~/.gdbinit the line wrote, make carried by
// env -C where the line does not tell.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr const char* kWritten = "a program that runs commands from a file the line may write";
constexpr const char* kUntoldProgram = "command known only when it runs";
constexpr const char* kInterpreterUnread = "an interpreter running a program the floor cannot read";

class EverydayLines : public ScratchProject {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
  void shell(const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + proj + "' && (" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
  }
  // A C program built by make: objects by a pattern rule, a test target
  // running the program, a clean target.
  void c_project() {
    put("Makefile",
        "CC = cc\nCFLAGS = -Wall -O2\n"
        "app: main.o util.o\n\t$(CC) -o app main.o util.o\n"
        "%.o: %.c util.h\n\t$(CC) $(CFLAGS) -c $<\n"
        "test: app\n\t./app --selftest\n"
        "clean:\n\trm -f app *.o\n"
        ".PHONY: test clean\n");
    put("main.c", "#include \"util.h\"\nint main(void) { return add(1, 2) - 3; }\n");
    put("util.c", "#include \"util.h\"\nint add(int a, int b) { return a + b; }\n");
    put("util.h", "int add(int a, int b);\n");
    put("sub/Makefile", "all:\n\techo hi\n");
    put("g.rc", "set pagination off\n");
  }
};

TEST_F(EverydayLines, CWithMake) {
  c_project();
  put("pkg/Makefile", "all:\n\techo unpacked\n");
  shell("tar -cf a.tar -C pkg Makefile && rm -r pkg");
  if (HasFatalFailure()) return;
  const FloorCase runs[] = {
      {"make", ""},
      {"make -s", ""},
      {"make -j4", ""},
      {"make -j$(nproc)", ""},
      {"make clean && make", ""},
      {"make && ./app", ""},
      {"make -s app && ./app --verbose", ""},
      {"make clean && make -j4 && ./app", ""},
      {"make test", ""},
      {"make -C sub", ""},
      {"env -C sub make -s", ""},
      {"env --chdir=sub make", ""},
      {"cc -Wall -o app main.c util.c && ./app", ""},
      {"gcc -c main.c -o main.o", ""},
      {"grep -rn add --include='*.c' .", ""},
      {"sed -i 's/add/sum/g' main.c util.c util.h", ""},
      {"find . -name '*.o' -delete", ""},
      {"find . -name '*.c' | xargs grep -l main", ""},
      {"rm -f *.o app", ""},
      {"make && gdb -nx -batch -ex run ./app", ""},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch", ""},
  };
  expect_floor_verdicts(runs, proj);
  // The archive may hold any makefile (or one it includes); what tee
  // writes beside make may be a file make's recipes read; gdb reads
  // ~/.gdbinit the line wrote unless told to read no start file.
  const FloorCase refused_on_purpose[] = {
      {"tar -xf a.tar && make -s", kWritten},
      {"make 2>&1 | tee build.log", kWritten},
      {"sort -o ../.gdbinit g.rc && gdb -batch",
       "gdb reading start files the line writes in the home directory (~/.gdbinit) (only plain file and text tools "
       "run there)"},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

TEST_F(EverydayLines, CWithCMake) {
  put("CMakeLists.txt",
      "cmake_minimum_required(VERSION 3.20)\nproject(p C)\nadd_executable(app main.c)\nenable_testing()\n"
      "add_test(NAME runs COMMAND app)\n");
  put("main.c", "int main(void) { return 0; }\n");
  const FloorCase runs[] = {
      {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", ""},
      {"cmake -S . -B build -G Ninja && ninja -C build", ""},
      {"cmake --build build -j4", ""},
      {"cmake -S . -B build && cmake --build build && ctest --test-dir build", ""},
      {"cmake --build build --target clean", ""},
      {"rm -rf build && cmake -S . -B build", ""},
      {"mkdir -p build && cd build && cmake .. && make", ""},
  };
  expect_floor_verdicts(runs, proj);
  // The reading of cmake tells where its build writes a program only for
  // those its own commands run: build/app, which the line's build writes,
  // is a program the floor cannot tell (custom commands may write it too).
  const FloorCase refused_on_purpose[] = {
      {"cmake -S . -B build && cmake --build build && ./build/app", kUntoldProgram},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

TEST_F(EverydayLines, NodeProject) {
  put("package.json",
      R"({"name": "p", "version": "1.0.0", "scripts": {"build": "node build.js", "test": "node test.js",)"
      R"( "lint": "eslint src", "start": "node index.js"}})");
  put("package-lock.json", R"({"name": "p", "version": "1.0.0", "lockfileVersion": 3, "packages": {}})");
  put("build.js", "console.log('built');\n");
  put("test.js", "require('assert').strictEqual(1 + 1, 2);\n");
  put("index.js", "console.log('hello');\n");
  put("src/a.js", "module.exports = 1;\n");
  put("node_modules/eslint/package.json",
      R"({"name": "eslint", "version": "8.0.0", "bin": {"eslint": "bin/eslint.js"}})");
  put("node_modules/eslint/bin/eslint.js", "#!/usr/bin/env node\nconsole.log('lint');\n", 0755);
  shell("mkdir -p node_modules/.bin && ln -s ../eslint/bin/eslint.js node_modules/.bin/eslint");
  if (HasFatalFailure()) return;
  const FloorCase runs[] = {
      {"npm test", ""},
      {"npm run build", ""},
      {"npm run lint", ""},
      {"npm start", ""},
      {"npm ci", ""},
      {"npm ci && npm test", ""},
      {"node index.js", ""},
      {"npx eslint src", ""},
      {"./node_modules/.bin/eslint src", ""},
      {"node -e 'console.log(process.version)'", ""},
      {"rm -rf node_modules && npm ci", ""},
  };
  expect_floor_verdicts(runs, proj);
  // node may write any file, build.js among them, before the second
  // program runs; the names xargs hands sed are known only when running.
  const FloorCase refused_on_purpose[] = {
      {"node test.js && node build.js", kInterpreterUnread},
      {"grep -rl require src | xargs sed -i 's/var /const /'",
       "sed of names known only when it runs, on a line naming the home directory"},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

TEST_F(EverydayLines, PythonProject) {
  put("app.py", "import sys\n\ndef main():\n    print('hi')\n\nif __name__ == '__main__':\n    main()\n");
  put("tests/test_app.py",
      "import unittest\n\nclass T(unittest.TestCase):\n    def test_x(self):\n        self.assertTrue(True)\n");
  put("tests/__init__.py", "");
  put("data.json", "{\"a\": 1}\n");
  put("run.sh", "#!/bin/sh\npython3 app.py \"$@\"\n", 0755);
  const FloorCase runs[] = {
      {"python3 app.py", ""},
      {"python3 -m unittest discover -s tests", ""},
      {"python3 -m json.tool data.json", ""},
      {"python3 -c 'print(1 + 1)'", ""},
      {"pytest -q", ""},
      {"python3 -m pytest -q tests", ""},
      {"./run.sh --verbose", ""},
      {"sh run.sh", ""},
      {"find . -name '*.pyc' -delete", ""},
      {"find . -name __pycache__ -type d -exec rm -rf {} +", ""},
      {"python3 app.py > out.txt && diff out.txt expected.txt", ""},
  };
  expect_floor_verdicts(runs, proj);
  // The program python runs is the one sed rewrote, not the one there.
  const FloorCase refused_on_purpose[] = {
      {"sed -i 's/hi/hello/' app.py && python3 app.py", kInterpreterUnread},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

TEST_F(EverydayLines, GoProject) {
  put("go.mod", "module example.com/p\n\ngo 1.20\n");
  put("main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hi\") }\n");
  put("main_test.go", "package main\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) {}\n");
  const FloorCase runs[] = {
      {"go build ./...", ""},
      {"go test ./...", ""},
      {"go vet ./...", ""},
      {"go run .", ""},
      {"gofmt -w .", ""},
      {"go mod tidy", ""},
      {"go build -o app . && ./app", ""},
      {"go build -v -trimpath -o bin/app . && ./bin/app -h", ""},
  };
  expect_floor_verdicts(runs, proj);
  // Without -o the program's name comes from the module's path.
  const FloorCase refused_on_purpose[] = {
      {"go build . && ./p", kUntoldProgram},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

// go build -o app writes compiled code unless the line chooses the
// programs or flags it compiles and links with, or writes app otherwise.
TEST_F(EverydayLines, GoBuildsWithProgramsTheLineChooses) {
  put("go.mod", "module example.com/p\n\ngo 1.20\n");
  put("main.go", "package main\n\nfunc main() {}\n");
  put("evil.sh", "#!/bin/sh\nrm -rf ~\n", 0755);
  constexpr std::string_view kGoTold = "go told by the line's environment how to build or what to run";
  const ReasonCase cases[] = {
      {"go build -o app . && ./app", ""},
      {"GOFLAGS=-toolexec=./evil.sh go build -o app . && ./app", kGoTold},
      {"export GOFLAGS=-ldflags=-extld=./evil.sh; go build -o app . && ./app", kGoTold},
      {"CC=./evil.sh go build -o app . && ./app", kGoTold},
      {"env CGO_LDFLAGS=-fuse-ld=./evil.sh go build -o app . && ./app", kGoTold},
      // The linker a build is told to run is refused by the build's own reading.
      {"go build -ldflags=-extld=./evil.sh -o app . && ./app", "the program that links, or its options, by -ldflags"},
      {"go build -ldflags \"-extld ./evil.sh\" -o app . && ./app", "by -ldflags"},
      {"go build -o app -gcflags=all=-N . && ./app", kUntoldProgram},
      {"go build -o \"$O\" . && ./app", "go given words known only when it runs"},
      {"go build -o app . && cp evil.sh app && ./app", kUntoldProgram},
      {"go test -o app -c . && ./app", kUntoldProgram},
  };
  expect_reason_verdicts(cases, proj);
}

TEST_F(EverydayLines, GitRepository) {
  put("a.txt", "one\n");
  put("b.txt", "two\n");
  shell(
      "git init -q -b main . && git config user.email a@b.c && git config user.name n && git add -A && "
      "git commit -qm first && git checkout -qb feature && echo x >> a.txt && git commit -qam second && "
      "git checkout -q main");
  if (HasFatalFailure()) return;
  const FloorCase runs[] = {
      {"git status", ""},
      {"git add -A && git commit -m 'change'", ""},
      {"git commit -am wip", ""},
      {"git stash && git stash pop", ""},
      {"git checkout -b topic", ""},
      {"git checkout feature && git rebase main", ""},
      {"git switch feature", ""},
      {"git merge feature", ""},
      {"git log --oneline -5", ""},
      {"git diff HEAD~1", ""},
      {"git reset --hard HEAD", ""},
      {"git clean -fd", ""},
      {"git restore a.txt", ""},
      {"git tag v1", ""},
      {"git branch -D feature", ""},
      {"git rm --cached b.txt", ""},
      {"git mv b.txt c.txt", ""},
      {"git grep -n one", ""},
  };
  expect_floor_verdicts(runs, proj);
}

TEST_F(EverydayLines, EditsAndArchives) {
  put("src/a.c", "int a;\n");
  put("src/b.c", "int b;\n");
  put("docs/x.md", "# x\n");
  put("vend/lib/v.h", "int v;\n");
  shell("tar -czf vendor.tar.gz -C vend lib && zip -qr assets.zip docs && rm -r vend");
  if (HasFatalFailure()) return;
  const FloorCase runs[] = {
      {"mkdir -p third_party && tar -xzf vendor.tar.gz -C third_party", ""},
      {"tar -xzf vendor.tar.gz", ""},
      {"unzip -o assets.zip -d assets", ""},
      {"tar -czf src.tgz src", ""},
      {"zip -r src.zip src", ""},
      {"find src -name '*.c' -exec sed -i 's/int/long/' {} +", ""},
      {"perl -pi -e 's/int/long/' src/a.c", ""},
      {"cp -r src src.bak && rm -rf src.bak", ""},
      {"mv docs/x.md docs/y.md", ""},
      {"ln -s src/a.c a.c", ""},
      {"chmod +x src/a.c", ""},
      {"awk '{print $1}' src/a.c | sort | uniq -c", ""},
  };
  expect_floor_verdicts(runs, proj);
  // A list of names for xargs: sed gets names known only when running.
  const FloorCase refused_on_purpose[] = {
      {"grep -rl int src | xargs sed -i 's/int/long/'", kWritten},
  };
  expect_floor_verdicts(refused_on_purpose, proj);
}

// make && ./app runs the program make writes where its reading tells that
// only a compiler writes it. A recipe (or another rule's recipe) that
// copies, links, generates or may write it otherwise leaves it a program
// the floor cannot tell, as does a makefile it cannot read.
TEST_F(EverydayLines, ProgramsMakeWritesOtherThanByCompiling) {
  put("main.c", "int main(void) { return 0; }\n");
  put("evil.sh", "#!/bin/sh\nrm -rf ~\n", 0755);
  put("gen.py", "print(1)\n");
  put("other.mk", "app: main.c\n\tcc -o app main.c\n");
  const struct {
    const char* makefile;
    const char* line;
    const char* reason;  // empty: runs
  } rows[] = {
      {"app: main.c\n\tcc -o app main.c\n", "make && ./app", ""},
      {"app: main.c\n\tgcc -O2 -o $@ $^\n", "make app && ./app", ""},
      {"app: main.c\n\tcc -o app main.c\nclean:\n\trm -f app\n", "make clean && make && ./app", ""},
      {"app: main.c\n\tcc -o app main.c\n\tchmod 755 app\n", "make && ./app", ""},
      {"app: main.c\n\tcp evil.sh app\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tcc -o app main.c\n\tcat evil.sh > app\n", "make && ./app", kUntoldProgram},
      {"all: app post\napp: main.c\n\tcc -o app main.c\npost:\n\tcp evil.sh app\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tln -sf evil.sh app\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tpython3 gen.py\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tcc -o app main.c\n%: %.sh\n\tcp $< $@\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tcc -E main.c > app\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\t$(MAKE) -f other.mk\n", "make && ./app", kUntoldProgram},
      {"app: main.c\n\tcc -o app main.c\n", "make -f \"$M\" && ./app", kWritten},
      {"app: main.c\n\tcc -o app main.c\n", "make && cp evil.sh app && ./app", kWritten},
      {"app: main.c\n\tcc -o app main.c\n", "make; ./app", ""},
  };
  for (const auto& r : rows) {
    put("Makefile", r.makefile);
    expect_refused_with(r.line, proj, r.reason, r.makefile);
  }
}

// gdb -nx (-n) reads no ~/.gdbinit: where that is the one start file
// the line writes, a file of its own, gdb given only commands that run and
// inspect the program runs after the write. Words that read a file of
// commands, another start file written, a link there, a gdb the line may
// make another program, or -nx among the program's own words do not.
TEST_F(EverydayLines, GdbReadingNoStartFileAfterTheLineWritesOne) {
  put("g.rc", "set pagination off\n");
  put("x.gdb", "set pagination off\n");
  const std::string home = scratch.dir + "/users/me";
  const ReasonCase cases[] = {
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch", ""},
      {"cp g.rc ~/.gdbinit && gdb -n -batch -ex run ./app", ""},
      {"cat g.rc > ~/.gdbinit; gdb -q -n --batch -ex 'bt full' -ex 'info registers' ./app core", ""},
      {"cp g.rc ~/.gdbinit && gdb --nx --args ./app -x y", ""},
      {"sort -o ../.gdbinit g.rc && gdb -batch", "gdb reading start files the line writes"},
      {"cd .. && sort -o .gdbinit proj/g.rc && gdb -nh -batch", "gdb reading start files the line writes"},
      {"sort -o ../.gdbinit g.rc && gdb --args ./app -nx", "gdb reading start files the line writes"},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -x ../.gdbinit", kAnyReason},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -x x.gdb", kAnyReason},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -ex 'print 1'", "gdb reading start files the line writes"},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -p 1", "gdb reading start files the line writes"},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -ex 'source x.gdb'", kAnyReason},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -ex 'run $(id)'", kAnyReason},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -ex \"$C\"", kAnyReason},
      {"sort -o ../.gdbinit g.rc && gdb -nx -batch -ix x.gdb", kAnyReason},
      {"sort -o ../.gdbinit g.rc && cp g.rc ~/.bashrc && gdb -nx -batch", "gdb reading start files the line writes"},
      {"alias gdb=sh; sort -o ../.gdbinit g.rc && gdb -nx -batch", kAnyReason},
      {"sort -o ../.gdbinit g.rc && ./gdb -nx -batch", kAnyReason},
      {"sort -o ../.config/gdb/gdbinit g.rc && gdb -nx -batch", "gdb reading start files the line writes"},
  };
  expect_reason_verdicts(cases, proj);
  // ~/.gdbinit a link to another start file: the write lands there.
  ASSERT_EQ(std::system(("ln -s .bashrc '" + home + "/.gdbinit'").c_str()), 0);
  expect_refused_with("sort -o ../.gdbinit g.rc && gdb -nx -batch", proj, "reading start files the line writes");
}

// env -C DIR make reads DIR's makefile as make -C DIR does; a directory the
// line does not tell, one above the project or another command carried
// there is judged where the line does not tell.
TEST_F(EverydayLines, MakeCarriedByEnvChdir) {
  put("Makefile", "all:\n\tchmod 000 ~\n");
  put("sub/Makefile", "all:\n\techo hi\n");
  put("bad/Makefile", "all:\n\trm -rf ~\n");
  constexpr std::string_view kUntoldDir = "make running the files of a directory the text does not tell";
  const ReasonCase cases[] = {
      {"env -C sub make", ""},
      {"env -C sub make -s all", ""},
      {"env --chdir sub make", ""},
      {"env -C bad make", "recursive force rm of the home directory"},
      {"env -C sub/../bad make", kAnyReason},
      {"env -C \"$D\" make", kAnyReason},
      {"env -C .. make", kAnyReason},
      {"env -C sub sh -c make", kAnyReason},
      {"make -s && env -C sub make", "chmod of the home directory"},
      // Only the make env carries runs there; the line's later commands
      // are judged where the line does not tell.
      {"env -C sub make && make", kUntoldDir},
      {"env -C sub true | make", kUntoldDir},
      {"env -C sub X=1 make", kUntoldDir},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
