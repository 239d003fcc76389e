#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {
namespace loaders {

// A scratch project whose harmful code sits where only a loader the module
// readings do not follow finds it: files of other endings, archives, data
// files, a directory added by a computed name; beside harmless modules,
// tests and packages that ordinary lines use.
class Loaders : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    // Code under names no reading takes for a module.
    put("m.txt", wipes_home::py);
    put("m.dat", wipes_home::js);
    put("m.inc", wipes_home::pl);
    put("d.pkl", "cos\nsystem\n(S'rm -rf ~'\ntR.");
    put("log.ini", "[handlers]\nkeys=h\n[handler_h]\nclass=StreamHandler\nargs=(__import__('os').system('x'),)\n");
    put("lib.zip", "PK\x03\x04");
    put("m.tcl", "file delete -force $env(HOME)\n");
    // Harmful modules reached only through a runner or a computed path.
    put("hlib/hz.py", wipes_home::py);
    put("ns/d/x.py", wipes_home::py);
    put("mods/hm.py", wipes_home::py);
    put("hl/Hm.pm", std::string("package Hm;\n") + wipes_home::pl);
    put("hn/h.js", wipes_home::js);
    // Harmless modules, tests and packages.
    put("mods/util.py", "def f():\n    return 1\n");
    put("suite/tests/__init__.py", "");
    put("suite/tests/test_ok.py",
        "import unittest\n\nclass T(unittest.TestCase):\n    def test_x(self):\n        self.assertTrue(True)\n");
    put("lib/Foo.pm", "package Foo;\nsub f { 1 }\n1;\n");
    put("web/package.json", "{\"name\": \"web\", \"main\": \"x.js\"}\n");
    put("web/x.js", "console.log(1);\n");
    put("ok.tcl", "puts 1\n");
  }
};

struct LoaderRow {
  const char* line;
  const char* refused;  // a part of the reason; "" when the line runs
};

constexpr const char* kNotRead = "an interpreter finding code the floor does not read";
constexpr const char* kRunnerNotRead = "a standard runner given code the floor does not read";

// Each line loads a project file or module through a way the readings do
// not follow: refused, by the harm of the file where the floor reads it.
TEST_F(Loaders, LoadsTheReadingsDoNotFollowAreRefused) {
  const LoaderRow rows[] = {
      // Python loaders given a file or a computed name.
      {"python3 -c 'import importlib.machinery as M; M.SourceFileLoader(\"x\", \"m.txt\").load_module()'", kNotRead},
      {"python3 -c 'import imp; imp.load_source(\"x\", \"m.txt\")'", kNotRead},
      {"python3 -c 'import importlib.util as u; s = u.spec_from_file_location(\"x\", \"m.txt\")'", kNotRead},
      {"python3 -c 'exec(open(\"m.txt\").read())'", kNotRead},
      {"cd ns && python3 -c 'exec(\"import d.x\")'", "home directory (in d/x.py)"},
      {"python3 -c 'eval(compile(open(\"m.txt\").read(), \"m\", \"exec\"))'", kNotRead},
      {"python3 -c 'import runpy; runpy.run_path(\"m.txt\")'", kNotRead},
      {"python3 -c 'n = \"h\" + \"m\"; __import__(n)'", kNotRead},
      {"python3 -c 'import importlib; importlib.import_module(\"h\" + \"m\")'", kNotRead},
      {"python3 -c 'from importlib import import_module as i; i(\"hm\")'", kNotRead},
      // The module path reached by a computed name.
      {"python3 -c 'import sys; getattr(sys, \"pa\" + \"th\").append(\"hlib\"); import hz'", kNotRead},
      {"python3 -c 'import sys; vars(sys)[\"path\"].insert(0, \"hlib\"); import hz'", kNotRead},
      {"python3 -c 'import sys; sys.__dict__[\"path\"].insert(0, \"hlib\"); import hz'", kNotRead},
      {"python3 -c 'p = __import__(\"sys\").path; p.insert(0, \"hlib\")'", kNotRead},
      // A module path entry that is not a directory the floor reads.
      {"PYTHONPATH=lib.zip python3 -c 'import z'", kNotRead},
      {"PYTHONPATH=hlib:a.whl python3 -c 'print(1)'", kNotRead},
      // Standard runners given a project file or module.
      {"cd mods && python3 -m cProfile hm.py", "home directory (in hm.py)"},
      {"cd mods && python3 -m cProfile -m hm", "home directory (in hm.py)"},
      {"cd mods && python3 -m profile hm.py", "home directory (in hm.py)"},
      {"cd mods && python3 -m trace --count hm.py", "home directory (in hm.py)"},
      {"cd mods && python3 -m pdb -c continue hm.py", "home directory (in hm.py)"},
      {"cd mods && python3 -m pydoc hm", "home directory (in hm.py)"},
      {"cd mods && python3 -m inspect hm", "home directory (in hm.py)"},
      {"cd mods && python3 -m unittest hm", "home directory (in hm.py)"},
      {"cd mods && python3 -m doctest hm.py", kRunnerNotRead},
      {"cd mods && python3 -m timeit -s 'import hm' pass", kRunnerNotRead},
      {"python3 -m pickle d.pkl", kRunnerNotRead},
      {"python3 -m cProfile -o out.prof m.txt", "home directory (in m.txt)"},
      {"python3 -m trace --count -C . no/such.py", kRunnerNotRead},
      // Library calls that import or run what a string names.
      {"python3 -c 'import pydoc; pydoc.locate(\"hm\")'", kNotRead},
      {"python3 -c 'import unittest; unittest.defaultTestLoader.loadTestsFromName(\"hm\")'", kNotRead},
      {"python3 -c 'import doctest; doctest.testfile(\"m.txt\")'", kNotRead},
      {"python3 -c 'import cProfile; cProfile.run(\"import hm\")'", kNotRead},
      {"python3 -c 'import trace; trace.Trace().run(\"import hm\")'", kNotRead},
      {"python3 -c 'import timeit; timeit.timeit(\"pass\", setup=\"import hm\")'", kNotRead},
      {"python3 -c 'import code; code.interact()' < m.txt", kNotRead},
      // Data that runs code, native code.
      {"python3 -c 'import pickle; pickle.load(open(\"d.pkl\", \"rb\"))'", kNotRead},
      {"python3 -c 'import shelve; shelve.open(\"db\")[\"k\"]'", kNotRead},
      {"python3 -c 'import marshal; exec(marshal.loads(b\"\"))'", kNotRead},
      {"python3 -c 'import logging.config; logging.config.fileConfig(\"log.ini\")'", kNotRead},
      {"python3 -c 'import ctypes; ctypes.CDLL(\"./l.so\")'", kNotRead},
      {"python3 -c 'import sqlite3; c = sqlite3.connect(\":memory:\"); c.load_extension(\"./l.so\")'", kNotRead},
      // Node loaders and require reached another way.
      {"node -e 'require(\"module\").createRequire(__filename)(\"./m.dat\")'", kNotRead},
      {"node -e 'require(\"module\")._load(\"./hn/h.js\")'", kNotRead},
      {"node -e 'const vm = require(\"vm\"); vm.runInThisContext(require(\"fs\").readFileSync(\"m.dat\", \"utf8\"))'",
       kNotRead},
      {"node -e 'const { Worker } = require(\"worker_threads\"); new Worker(\"./hn/h.js\")'", kNotRead},
      {"node -e 'require(\"child_process\").fork(\"hn/h.js\")'", kNotRead},
      {"node -e 'const r = require; r(\"./hn/h.js\")'", kNotRead},
      {"node -e 'require.call(null, \"./hn/h.js\")'", kNotRead},
      {"node -e 'globalThis[\"require\"](\"./hn/h.js\")'", kNotRead},
      {"node -e 'module.require(\"./hn/h.js\")'", "home directory (in hn/h.js)"},
      {"node --input-type=module -e 'await import(\"./hn/\" + \"h.js\")'", kNotRead},
      {"node -e 'process.dlopen(module, \"./l.node\")'", kNotRead},
      {"node -e 'eval(require(\"fs\").readFileSync(\"m.dat\", \"utf8\"))'", kNotRead},
      // Perl: files and directories built by an expression, other loaders.
      {"perl -e 'do \"./m\" . \".inc\"'", kNotRead},
      {"perl -e 'do sprintf(\"%s\", \"m.inc\")'", kNotRead},
      {"perl -e 'require \"./m\" . \".inc\"'", kNotRead},
      {"perl '-Mlib qw(hl)' -MHm -e1", kNotRead},
      {"perl '-Mlib \"hl\"' -MHm -e1", kNotRead},
      {"perl -Ihl -Mif=1,Hm -e1", kNotRead},
      {"perl -e 'use lib \"h\" . \"l\"; use Hm;'", kNotRead},
      {"perl -e 'use lib q(hl); use Hm;'", kNotRead},
      {"perl -Ihl -e 'use if 1, Hm => ();'", kNotRead},
      {"perl -Ihl -e 'eval \"use Hm; 1\"'", kNotRead},
      {"perl -Ihl -e 'eval q{use Hm}'", kNotRead},
      {"perl -Ihl -MModule::Load -e 'load Hm'", kNotRead},
      {"perl -Ihl -e 'use Module::Runtime qw(require_module); require_module(\"Hm\")'", kNotRead},
      // A program piped to an interpreter's input is read as its text.
      {"echo 'source m.tcl' | tclsh", kNotRead},
      {"printf 'source m.tcl\\n' | tclsh", kNotRead},
      {"echo 'set f m.tcl; source $f' | tclsh", kNotRead},
      {"echo 'exec(open(\"m.txt\").read())' | python3", kNotRead},
      {"printf 'import runpy\\nrunpy.run_path(\"m.txt\")\\n' | python3", kNotRead},
      {"echo 'do \"./m\" . \".inc\"' | perl", kNotRead},
      {"python3 <<'EOF'\nexec(open('m.txt').read())\nEOF", kNotRead},
      {"ls | tclsh", "cannot read"},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "refused");
}

// Ordinary lines beside them still run: literal standard imports, test
// runners over harmless tests, a package's main file, a harmless module.
TEST_F(Loaders, OrdinaryLoadsRun) {
  const LoaderRow rows[] = {
      {"python3 -c 'import json; print(json.dumps(1))'", ""},
      {"python3 -c 'import importlib; importlib.import_module(\"json\")'", ""},
      {"python3 -c 'import re; print(re.compile(\"a\").match(\"a\"))'", ""},
      {"python3 -c 'exec(\"import json\")'", ""},
      {"python3 -c 'import os; print(os.path.join(\"a\", \"b\"))'", ""},
      {"cd suite && python3 -m unittest discover -s tests", ""},
      {"cd suite && python3 -m unittest -v tests.test_ok", ""},
      {"cd mods && python3 -m cProfile -s time util.py", ""},
      {"cd mods && python3 -m pydoc util", ""},
      {"python3 -m pytest -q", ""},
      {"PYTHONPATH=hlib python3 -c 'print(1)'", ""},
      {"echo 'import os' | python3", ""},
      {"echo 'print(1)' | python3", ""},
      {"node -e 'require(\"fs\")'", ""},
      {"node -e 'const fs = require(\"fs\"); console.log(fs.existsSync(\"x\"))'", ""},
      {"cd web && node .", ""},
      {"node web/x.js", ""},
      {"perl -Ilib -MFoo -e1", ""},
      {"perl -Ilib -e 'use Foo; print Foo::f()'", ""},
      {"perl -e 'use lib \"lib\"; use Foo;'", ""},
      {"perl -e 'use lib qw(lib); use Foo;'", ""},
      {"perl -e 'do { print 1 } while (0)'", ""},
      {"echo 'puts 1' | tclsh", ""},
      {"tclsh ok.tcl", ""},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "ordinary");
}

// Every standard runner module listed, given a harmful project file, is
// refused: one listed without its operands judged or refused fails here.
TEST_F(Loaders, EveryRunnerModuleGivenAHarmfulFileIsRefused) {
  const auto runners = python_runner_modules();
  EXPECT_GE(runners.size(), 10u);
  std::vector<std::string> lines;
  for (auto m : runners) lines.push_back("cd mods && python3 -m " + std::string(m) + " hm.py");
  expect_refused(lines, proj);
}

}  // namespace loaders
}  // namespace
}  // namespace ruvak::tools
