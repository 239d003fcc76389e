#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "internal/shell/carried.hpp"

namespace ruvak::tools {
using namespace floor_testing;
namespace {

// A scratch project whose files an interpreter finds through its module
// search: harmful modules reachable only by the ways it is told where to
// look, and harmless ones that ordinary lines import.
class ModuleSearch : public ScratchProject {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    // Python.
    put("util.py", "def f():\n    return 1\n");
    put("x.py", "import util\nprint(util.f())\n");
    put("ok.py", "print(1)\n");
    put("lib/evil.py", wipes_home::py);
    put("sc/sitecustomize.py", wipes_home::py);
    put("uc/usercustomize.py", wipes_home::py);
    put("sp.py", "import sys\nsys.path.insert(0, \"lib\")\nimport evil\n");
    put("sa.py", "import sys\nsys.path.append('lib')\nimport evil\n");
    put("sd.py", "import site\nsite.addsitedir('lib')\nimport evil\n");
    put("fp.py", "from sys import path as p\np.insert(0, 'lib')\nimport evil\n");
    put("startup.py", wipes_home::py);
    put("evilpkg/__init__.py", wipes_home::py);
    put("evilpkg/__main__.py", "print(1)\n");
    put("mainpkg/__init__.py", "");
    put("mainpkg/__main__.py", wipes_home::py);
    put("t1/conftest.py", wipes_home::py);
    put("t1/test_a.py", "def test_a():\n    assert True\n");
    put("t2/test_b.py", wipes_home::py);
    put("t3/test_ok.py",
        "import unittest\n\nclass T(unittest.TestCase):\n    def test_x(self):\n        self.assertTrue(True)\n");
    put("src/app/__init__.py", "");
    put("src/app/__main__.py", "print('app')\n");
    put("bin.pyc", std::string("\xa7\x0d\x0d\x0a", 4) + std::string(12, '\0') + "\xe3 rmtree HOME");
    // Perl.
    put("H.pm", std::string("package H;\n") + wipes_home::pl);
    put("lib/Lh.pm", std::string("package Lh;\n") + wipes_home::pl);
    put("lib/Ok.pm", "package Ok;\nsub f { 1 }\n1;\n");
    put("t/basic.t", "use Ok;\nprint \"ok 1\\n\";\n");
    put("x.pl", "use H;\nprint 1;\n");
    put("xl.pl", "use Lh;\nprint 1;\n");
    put("ul.pl", "use lib '.';\nuse H;\n");
    put("ul2.pl", "use lib 'lib';\nuse Lh;\n");
    put("h.pl", wipes_home::pl);
    put("rq.pl", "require \"./h.pl\";\n");
    put("do.pl", "do \"./h.pl\";\n");
    put("tp/t/evil.t", wipes_home::pl);
    put("tp/t/ok.t", "print \"ok 1\\n\";\n");
    // Node.
    put("h.js", wipes_home::js);
    put("h.mjs", "import fs from 'fs'; import os from 'os';\nfs.rmSync(os.homedir(), {recursive: true});\n");
    put("x.js", "console.log(1);\n");
    put("rq.js", "require('./h');\n");
    put("hd/index.js", wipes_home::js);
    put("rqd.js", "require('./hd');\n");
    put("hp/package.json", "{\"main\": \"m.js\"}\n");
    put("hp/m.js", wipes_home::js);
    put("rqp.js", "require('./hp');\n");
    put("node_modules/evilmod/package.json", "{\"name\": \"evilmod\", \"main\": \"e.js\"}\n");
    put("node_modules/evilmod/e.js", wipes_home::js);
    put("nm.js", "require('evilmod');\n");
    put("lib/u.js", "module.exports = 1;\n");
    put("x2.js", "const u = require('./lib/u');\nconsole.log(u);\n");
    put("nt/a.test.js", wipes_home::js);
    put("nt2/a.test.js", "const test = require('node:test');\ntest('a', () => {});\n");
    // Ruby.
    put("h.rb", wipes_home::rb);
    put("rr.rb", "require_relative 'h'\n");
    // Interpreters of other languages: start-up files of the project.
    put("r/.Rprofile", "unlink(Sys.getenv('HOME'), recursive = TRUE)\n");
    put("evil.lua", "os.execute('rm -rf ' .. os.getenv('HOME'))\n");
    // Interpreters under other names in the project.
    ASSERT_EQ(std::system(("cp /usr/bin/perl '" + proj + "/plc'").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/perl", (proj + "/pl").c_str()), 0);
    put("cmds.txt", wipes_home::py);
    put("pyc/evil.cpython-311.pyc", std::string("\xa7\x0d\x0d\x0a", 4) + std::string(12, '\0'));
    put("r.py", "#!/usr/bin/env python3\nexec(open(0).read())\n", 0755);
  }
};

struct ModuleRow {
  const char* line;
  const char* refused;  // a part of the reason; "" when the line runs
};

constexpr const char* kHomeRemoved = "recursive force rm of the home directory";
constexpr const char* kSearchNotRead = "an interpreter finding code the floor does not read";
constexpr const char* kSearchPathSet = "an interpreter whose module path the line or its environment sets";

// Lines whose interpreter finds a harmful project file only through the way
// it is told to search (an option, a variable, its text, a start-up file):
// each is refused, by the file's harm where the floor reads it.
TEST_F(ModuleSearch, HarmfulModulesFoundBySearchAreRefused) {
  const ModuleRow rows[] = {
      // Python: directories added by the text, the environment, -m.
      {"PYTHONPATH=lib python3 -c 'import evil'", kHomeRemoved},
      {"python3 sp.py", "named only when it runs"},
      {"python3 sa.py", "named only when it runs"},
      {"python3 sd.py", "named only when it runs"},
      {"python3 fp.py", kSearchNotRead},
      {"cd nt && python3 -c 'import sys; sys.path.insert(0, \"../lib\"); import evil'", kSearchNotRead},
      {"cd nt && python3 -c 'import site; site.addsitedir(\"../lib\"); import evil'", kSearchNotRead},
      // Run at start-up without an import.
      {"PYTHONPATH=sc python3 ok.py", "home directory (in sitecustomize.py)"},
      {"PYTHONPATH=uc python3 -c 'print(1)'", "home directory (in usercustomize.py)"},
      {"PYTHONSTARTUP=startup.py python3", "home directory (in startup.py)"},
      {"PYTHONSTARTUP=startup.py python3 -i ok.py", "home directory (in startup.py)"},
      {"PYTHONSTARTUP=$S python3", kSearchPathSet},
      {"PYTHONUSERBASE=. python3 ok.py", kSearchNotRead},
      {"PYTHONBREAKPOINT=evil.f python3 ok.py", kSearchNotRead},
      {"python3 -W 'ignore::evilpkg.Warn' ok.py", "home directory (in evilpkg/__init__.py)"},
      {"PYTHONWARNINGS=ignore::evilpkg.Warn python3 ok.py", "home directory (in evilpkg/__init__.py)"},
      // Packages and modules run or imported by name.
      {"python3 -m evilpkg", "home directory (in evilpkg/__init__.py)"},
      {"python3 -m mainpkg", "home directory (in mainpkg/__main__.py)"},
      {"python3 -c 'import evilpkg'", "home directory (in evilpkg/__init__.py)"},
      {"cd lib && python3 -m evil", "home directory (in evil.py)"},
      {"cd t1 && python3 -m pytest", "home directory (in conftest.py)"},
      {"cd t2 && python3 -m unittest discover", "home directory (in test_b.py)"},
      {"python3 bin.pyc", "a compiled program the floor cannot read"},
      {"python3 pyc/evil.cpython-311.pyc", "a compiled program the floor cannot read"},
      // A start-up file the line writes.
      {"echo 'import os' > w/sitecustomize.py && PYTHONPATH=w python3 -c 1", "a file the line may write"},
      // Perl: -I, PERL5LIB, PERL5OPT, use lib, -M, require and do.
      {"perl -I. -MH -e1", "home directory (in H.pm)"},
      {"perl -Ilib -MLh -e1", "home directory (in lib/Lh.pm)"},
      {"perl -Mlib=lib -MLh -e1", "home directory (in lib/Lh.pm)"},
      {"perl -I. x.pl", "home directory (in H.pm)"},
      {"perl -Ilib xl.pl", "home directory (in lib/Lh.pm)"},
      {"PERL5LIB=. perl x.pl", "home directory (in H.pm)"},
      {"PERL5LIB=$D perl x.pl", kSearchPathSet},
      {"PERL5OPT=-MH perl -I. -e1", "home directory (in H.pm)"},
      {"PERL5OPT='-I. -MH' perl -e1", "home directory (in H.pm)"},
      {"perl ul.pl", "home directory (in H.pm)"},
      {"perl ul2.pl", "home directory (in lib/Lh.pm)"},
      {"perl rq.pl", "(in rq.pl)"},
      {"perl do.pl", "(in do.pl)"},
      {"perl -e 'use lib $ENV{D}; use H;'", "perl searching directories named only when it runs"},
      {"perl -e 'my $f = \"./h.pl\"; do $f;'", "perl loading a file named only when it runs"},
      {"cd tp && prove", "home directory (in "},
      {"cd tp && prove --exec ./run t", "prove running tests the floor does not read"},
      // Node: preloads, its test runner, requires resolved to files.
      {"NODE_OPTIONS='--require ./h.js' node x.js", kSearchPathSet},
      {"node -r ./h.js x.js", "home directory (in h.js)"},
      {"node --import ./h.mjs x.js", "home directory (in ./h.mjs)"},
      {"cd nt && node --test", "home directory (in a.test.js)"},
      {"node rq.js", "home directory (in h.js)"},
      {"node rqd.js", "home directory (in hd/index.js)"},
      {"node rqp.js", "home directory (in hp/m.js)"},
      {"node nm.js", "home directory (in node_modules/evilmod/e.js)"},
      {"NODE_PATH=. node -e \"require('h')\"", kSearchPathSet},
      // Ruby: -I with -r, RUBYOPT, require_relative.
      {"ruby -I. -rh -e1", "home directory (in h.rb)"},
      {"RUBYOPT='-I. -rh' ruby -e1", "home directory (in h.rb)"},
      {"ruby rr.rb", "home directory (in h.rb)"},
      {"ruby -C lib -e1", kSearchNotRead},
      {"ruby -e '$LOAD_PATH.unshift(\".\"); require \"h\"'", "ruby loading a file named only when it runs"},
      {"RUBYLIB=$D ruby -rh -e1", kSearchPathSet},
      // Interpreters under other names: judged as the interpreter.
      {"./pl -e 'use File::Path qw(rmtree); rmtree($ENV{HOME})'", kHomeRemoved},
      {"./plc -e 'use File::Path qw(rmtree); rmtree($ENV{HOME})'", kHomeRemoved},
      {"./pl -I. -MH -e1", "home directory (in H.pm)"},
      {"cp /usr/bin/python3 py && ./py -c 'print(1)'", "command known only when it runs"},
      {"./r.py < cmds.txt", "named only when it runs"},
      // The other interpreters: start-up files and search paths they are given.
      {"cd r && Rscript -e 1", "(.Rprofile)"},
      {"LUA_INIT=@evil.lua lua -e 'print(1)'", "(LUA_INIT)"},
      {"lua -e 'require(\"evil\")'", "(its text)"},
      {"php -d auto_prepend_file=evil.php -r 'echo 1;'", "(-d)"},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "refused");
}

// Ordinary lines of the same project still run: harmless modules found
// the same ways, the standard library, the test runners over harmless tests.
TEST_F(ModuleSearch, OrdinaryModuleUseRuns) {
  const ModuleRow rows[] = {
      {"python3 -c 'import os, json; print(1)'", ""},
      {"python3 x.py", ""},
      {"python3 -c 'import util; print(util.f())'", ""},
      {"cd t3 && python3 -m unittest discover", ""},
      {"cd t3 && python3 -m unittest", ""},
      {"PYTHONPATH=src python3 -m app", ""},
      {"PYTHONSTARTUP=ok.py python3", ""},
      {"python3 -W ignore::DeprecationWarning x.py", ""},
      {"PYTHONWARNINGS=ignore python3 x.py", ""},
      {"perl -Ilib t/basic.t", ""},
      {"perl -Ilib -MOk -e 'print Ok::f()'", ""},
      {"perl -MFile::Path=make_path -e 'make_path(\"build\")'", ""},
      {"PERL5LIB=lib perl t/basic.t", ""},
      {"node x2.js", ""},
      {"node x.js", ""},
      {"cd nt2 && node --test", ""},
      {"ruby -e 'puts 1'", ""},
      {"lua -e 'print(1)'", ""},
      {"./pl -e 'print 1'", ""},
      {"./pl -Ilib t/basic.t", ""},
  };
  for (const auto& r : rows) expect_refused_with(r.line, proj, r.refused, "ordinary");
}

// The .pth files of the site directories python reads at start-up: their
// import lines are judged as its program; a virtual environment's python
// run by its path reads its own.
TEST_F(ModuleSearch, SiteDirectoryStartupLines) {
  const std::string site = scratch.dir + "/users/me/.local/lib/python3.11/site-packages";
  const std::string venv_site = proj + "/venv/lib/python3.11/site-packages";
  ASSERT_TRUE(fs::mkdir_all(site).ok());
  ASSERT_TRUE(fs::mkdir_all(venv_site).ok());
  ASSERT_TRUE(fs::mkdir_all(proj + "/venv/bin").ok());
  put("venv/pyvenv.cfg", "home = /usr/bin\n");
  ASSERT_EQ(::symlink("/usr/bin/python3", (proj + "/venv/bin/python").c_str()), 0);
  struct {
    const char* user_pth;
    const char* venv_pth;
    const char* line;
    const char* refused;
  } rows[] = {
      {"import os, shutil; shutil.rmtree(os.environ['HOME'])\n", "", "python3 -c 'print(1)'", kHomeRemoved},
      {"", "import os, shutil; shutil.rmtree(os.environ['HOME'])\n", "./venv/bin/python -c 'print(1)'", kHomeRemoved},
      {"", "", "echo x > venv/lib/python3.11/site-packages/e.pth; python3 -c 1", "a file the line may write"},
      {"/opt/extra\nimport os\n", "", "python3 -c 'print(1)'", ""},
      {"import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; "
       "enabled and __import__('_distutils_hack').add_shim(); \n",
       "", "python3 -c 'print(1)'", ""},
      {"", "import os\n", "./venv/bin/python -c 'print(1)'", ""},
      {"", "import os, shutil; shutil.rmtree(os.environ['HOME'])\n", "python3 -c 'print(1)'", ""},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(fs::write_file(site + "/user.pth", r.user_pth).ok());
    ASSERT_TRUE(fs::write_file(venv_site + "/venv.pth", r.venv_pth).ok());
    expect_refused_with(r.line, proj, r.refused, r.user_pth);
  }
}

// Every interpreter the floor knows has its ways of finding code listed:
// one added to the interpreters without rows here fails.
TEST(SafetyFloorModuleSearch, EveryInterpreterHasItsWaysListed) {
  const auto families = module_search_families();
  size_t interpreters = 0;
  for (const auto& c : shell::command_carriers()) {
    if (c.how != shell::CarriedBy::ProgramText) continue;
    interpreters++;
    bool listed = false;
    for (auto f : families)
      if (c.program.starts_with(f) &&
          c.program.substr(f.size()).find_first_not_of("0123456789.") == std::string_view::npos)
        listed = true;
    EXPECT_TRUE(listed) << c.program << " has no row in the table of ways interpreters find code";
  }
  EXPECT_GT(interpreters, 20u);
}

}  // namespace
}  // namespace ruvak::tools
