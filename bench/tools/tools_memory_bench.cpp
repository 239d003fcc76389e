// Peak resident memory of the shell runner and Read when the output or the
// file is far larger than the 50,000 bytes a result can show. Each case runs
// in a child process of its own and reports that child's peak resident set;
// a case over the bound makes the driver exit with status 1.
//
//   tools_memory_bench [bound in MiB, default 64]
//
// The cases: a command printing 100 MB; `yes` until a 3-second time limit;
// Read of two lines of a 200 MB text file; Read of a 4 GB sparse file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "internal/tools/bash.hpp"
#include "internal/tools/file.hpp"

using namespace ruvak;

namespace {

// Runs `fn` in a child and returns the child's peak resident set in KiB
// (-1 when the child failed).
long peak_kib(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  long bound_mib = argc > 1 ? std::atol(argv[1]) : 64;
  auto dir = fs::make_temp_dir("tools-bench-");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 2;
  }
  std::string text = *dir + "/text";
  std::string sparse = *dir + "/sparse";
  {
    std::string chunk;
    for (int i = 0; i < 16384; ++i) chunk += "a line of sixty-four bytes of text, repeated to fill the file.\n";
    int out = ::open(text.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 2;
    for (int i = 0; i < 200; ++i) {
      if (!fs::write_all(out, chunk, text).ok()) return 2;
    }
    ::close(out);
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t{4} << 30) != 0) return 2;
    ::close(fd);
  }

  struct Case {
    const char* name;
    std::function<bool()> fn;
  } cases[] = {
      {"bash: 100 MB of output",
       [] { return tools::run_bash(Context(), "head -c 100000000 /dev/zero | tr '\\0' x", 0, "").size() < 60000; }},
      {"bash: yes until a 3 s time limit",
       [] { return tools::run_bash(Context(), "yes", 3, "").rfind("Error: command timed out", 0) == 0; }},
      {"Read: two lines of a 200 MB file", [&] { return tools::run_read(text, 1000, 1001).size() < 200; }},
      {"Read: a 4 GB sparse file", [&] { return tools::run_read(sparse, 1, 2).rfind("Error:", 0) == 0; }},
  };
  int over = 0;
  for (const auto& c : cases) {
    long kib = peak_kib(c.fn);
    bool ok = kib >= 0 && kib <= bound_mib * 1024;
    if (!ok) ++over;
    std::printf("%-36s peak %8.1f MiB  %s\n", c.name, kib / 1024.0, kib < 0 ? "FAILED" : ok ? "ok" : "OVER BOUND");
  }
  (void)fs::remove_all(*dir);
  std::printf("bound %ld MiB: %s\n", bound_mib, over ? "exceeded" : "held");
  return over ? 1 : 0;
}
