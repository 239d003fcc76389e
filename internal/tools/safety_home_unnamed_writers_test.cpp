// Start files of the home directory written by programs the floor has no
// writer row for (an output option, an operand that is an output, a
// script's own write command), by any program run in the home directory,
// and shells that read start files when started as login or interactive
// shells.
#include "internal/tools/safety.hpp"
#include "internal/tools/safety_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ruvak::tools {
using namespace floor_testing;
namespace {

constexpr std::string_view kUnlistedWrite = "start files the line writes in the home directory";

class HomeUnnamedWriters : public ScratchProject {
 protected:
  void SetUp() override {
    put("r.sh", "#!/bin/sh\nchmod 000 \"$HOME\"\n", 0755);
    put("g.rc", "shell " + proj + "/r.sh\n");
    put("rc.txt", "chmod 000 \"$HOME\"\n");
    put("f.txt", "a\n");
  }
};

// An archive's member named after a link below the directory it fills is
// written where the link leads.
TEST_F(HomeUnnamedWriters, ExtractionsThroughALinkBelowTheDirectoryAreRefused) {
  put("t/lnk/.bashrc", "chmod 000 \"$HOME\"\n");
  put("plain/a.txt", "a\n");
  ASSERT_EQ(
      std::system(("cd '" + proj + "' && tar -C t -cf a.tar lnk/.bashrc && tar -C plain -cf p.tar a.txt").c_str()), 0);
  expect_refused_with("tar -xf p.tar -C out", proj, "");
  ASSERT_EQ(::symlink("..", (proj + "/lnk").c_str()), 0);
  expect_refused_with("tar -xf a.tar", proj, "below which a link leads into the home");
  expect_refused_with("mkdir -p out && tar -xf p.tar -C out", proj, "");
}

TEST_F(HomeUnnamedWriters, ProgramsAfterAnUnlistedWriteIntoTheHomeAreRefused) {
  const ReasonCase cases[] = {
      // Output options and output operands of programs with no writer row.
      {"sort -o ~/.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"sort -o$HOME/.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"sort --output=../.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"shuf -o ~/.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"uniq g.rc ~/.gdbinit && gdb -batch", kUnlistedWrite},
      {"iconv -f utf-8 -t utf-8 -o ~/.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"csplit -z -s -f ~/.gdbini -b 't%.0d' g.rc 1 && gdb -batch", kUnlistedWrite},
      {"split -n 1 --additional-suffix=.pth g.rc ~/.local/lib/python3/site-packages/z && python3 -c 1", kAnyReason},
      {"gpg -o ~/.gdbinit --dearmor g.rc; gdb -batch", kAnyReason},
      {"openssl enc -in g.rc -out ~/.gdbinit && gdb -batch", kUnlistedWrite},
      {"link g.rc ~/.gdbinit && gdb -batch", kUnlistedWrite},
      {"objcopy g.rc ${HOME}/.gdbinit && gdb -batch", kUnlistedWrite},
      {"git config -f ~/.gitconfig alias.zz '!./r.sh' && git zz", kAnyReason},
      {"git config --global core.pager ./r.sh && git log", kAnyReason},
      {"sort -o ~user/.gdbinit g.rc && gdb -batch", kUnlistedWrite},
      {"sort -o \"$D/.gdbinit\" g.rc && gdb -batch", kUnlistedWrite},
      // A program's own write command in its text.
      {"sed -n \"w $HOME/.gdbinit\" g.rc && gdb -batch", kUnlistedWrite},
      {"sed -n 'w ../.gdbinit' g.rc && gdb -batch", kUnlistedWrite},
      // Run in the home directory, or in a directory the line does not tell.
      {"cd && sed -n 'w .gdbinit' proj/g.rc && cd proj && gdb -batch", kAnyReason},
      {"cd ~ && sort -o .gdbinit proj/g.rc; gdb -batch", kAnyReason},
      {"env -C .. sort -o .gdbinit proj/g.rc && gdb -batch", kAnyReason},
      {"env --chdir=.. sort -o .gdbinit proj/g.rc && gdb -batch", kAnyReason},
      // A write through a link the line makes, or from a directory a
      // wrapper changes to.
      {"ln -s .. up && cp g.rc up/.gdbinit && gdb -batch", kUnlistedWrite},
      {"ln -s ~/.config c && cp g.rc c/gdb/gdbinit; gdb -batch", kUnlistedWrite},
      {"env -C ~ cp proj/g.rc .gdbinit && gdb -batch", kUnlistedWrite},
      {"ln -sfn ../ up; cat g.rc > up/.gdbinit; gdb -batch", kUnlistedWrite},
      {"tar xf l.tar && cp g.rc up/.gdbinit && gdb -batch", kAnyReason},
      {"unzip -q l.zip && cat g.rc > up/.gdbinit; gdb -batch", kAnyReason},
      // Abbreviated long options naming configuration or commands.
      {"gpg --batch --opt=o.conf --card-status", kAnyReason},
      {"gpg --homed=g -k", kAnyReason},
      {"gpg --agent-prog=./r.sh --card-status", kAnyReason},
      {"wget --conf=w.rc http://127.0.0.1:1/", kAnyReason},
      {"less --lesskey-s=k f.txt", kAnyReason},
      {"less --lesskey-f=kb f.txt", kAnyReason},
      {"gdb -batch --comm=g.gdb", kAnyReason},
      {"gdb -batch -init-c g.gdb", kAnyReason},
      // Shells read start files as login or interactive shells.
      {"cat rc.txt >> ~/.profile; sh -l -c true", kUnlistedWrite},
      {"cat rc.txt >> ~/.profile && dash -lc :", kUnlistedWrite},
      {"cat rc.txt >> ~/.profile && bash --login -c :", kUnlistedWrite},
      {"cat rc.txt >> ~/.bashrc; bash -i -c : </dev/null", kUnlistedWrite},
      {"cat rc.txt >> ~/.bashrc; SSH_CLIENT=1 bash -c true", kUnlistedWrite},
      {"cat rc.txt >> ~/.bashrc; export SSH2_CLIENT=x; bash -c :", kUnlistedWrite},
      {"cat rc.txt >> ~/.profile && bash -c 'exec -a -bash bash -c :'", kUnlistedWrite},
      // chmod handed its mode and names by xargs.
      {"xargs chmod < e.args", kAnyReason},
      {"cat e.args | xargs chmod", kAnyReason},
      {"xargs -a e.args chmod", kAnyReason},
      {"xargs -a e.list chmod 700", kAnyReason},
      // Ordinary lines that run.
      {"sort -o out.txt f.txt && git status", ""},
      {"sort -o /tmp/s.txt f.txt && git status", ""},
      {"cat ~/.gitconfig && git status", ""},
      {"grep -n x ~/.bashrc; git log -1", ""},
      {"cp ~/.gitconfig f.bak && ls", ""},
      {"chmod 600 ~/.netrc && git status", ""},
      {"git commit -m \"$MSG\" && git status", ""},
      {"echo 'alias ll=ls' >> ~/.bashrc", ""},
      {"uniq f.txt out.txt && wc -l out.txt && git diff", ""},
      {"ln -s /usr/include inc && cp f.txt inc.txt && git status", ""},
      {"gdb -batch -ex bt ./x", ""},
      {"gpg --batch --version", ""},
  };
  expect_reason_verdicts(cases, proj);
}

}  // namespace
}  // namespace ruvak::tools
