// Peak resident memory and CPU time of Edit, MultiEdit and Write on a large
// file. Each case runs in a child process of its own (forked from a parent
// that never holds the file) and reports that child's peak resident set and
// its user + system CPU time, the median over the runs; a case whose peak is
// over the bound makes the driver exit with status 1.
//
//   edit_memory_bench [MiB, default 50] [runs, default 3]
//
// The bound is 2.5 times the file. The cases: Edit of one unique string in
// the file; the same file edited a second time in the same process (the
// snapshot store then holds the first edit's snapshot, one more copy of the
// file, kept by design); Edit of a file written just before (its bytes are
// compared before the rewrite); Edit of a file with a second hard link
// (rewritten in place); MultiEdit of two strings; Write of the whole
// file (its snapshot is the old content); and, for comparison, a plain
// read-replace-write without snapshot or checks, and an empty child.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "internal/tools/file.hpp"

using namespace ruvak;

namespace {

struct Usage {
  long peak_kib = -1;
  double cpu_ms = 0;
};

// Runs `fn` in a child and returns the child's peak resident set and CPU
// time (peak -1 when the child failed).
Usage run_child(const std::function<bool()>& fn) {
  Usage u;
  pid_t pid = ::fork();
  if (pid < 0) return u;
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return u;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return u;
  u.peak_kib = ru.ru_maxrss;
  u.cpu_ms = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0);
  return u;
}

// A text file of `bytes` bytes of numbered lines, with "MARKER-ONE" and
// "MARKER-TWO" once each, near the middle and the end.
bool make_file(const std::string& path, size_t bytes) {
  int out = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  std::string chunk;
  size_t written = 0;
  for (size_t line = 0; written < bytes; ++line) {
    std::string l = "line " + std::to_string(line) + ": some text that fills the file up to its size\n";
    if (line == 400000) l = "MARKER-ONE\n";
    if (written + l.size() + 64 >= bytes && chunk.find("MARKER-TWO") == std::string::npos) l = "MARKER-TWO\n";
    chunk += l;
    written += l.size();
    if (chunk.size() > (1u << 20) || written >= bytes) {
      if (!fs::write_all(out, chunk, path).ok()) return false;
      chunk.clear();
    }
  }
  ::close(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const long bound_kib = mib * 1024 * 5 / 2;
  auto dir = fs::make_temp_dir("edit-bench-");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 2;
  }
  const std::string file = *dir + "/big.txt";
  const size_t bytes = static_cast<size_t>(mib) << 20;

  struct Case {
    const char* name;
    bool bounded;
    std::function<bool()> fn;
    bool fresh = false;  // the file is edited as soon as it is made
  } cases[] = {
      {"empty child", false, [] { return true; }},
      {"plain read-replace-write", false,
       [&] {
         // The least an edit holds: what it read and what it writes.
         auto r = fs::read_file(file);
         if (!r.ok()) return false;
         size_t at = r->find("MARKER-ONE");
         if (at == std::string::npos) return false;
         std::string updated;
         updated.reserve(r->size());
         updated.append(*r, 0, at).append("MARKER-1").append(*r, at + 10);
         return fs::write_file_atomic(file, updated).ok();
       }},
      {"Edit", true, [&] { return tools::run_edit(file, "MARKER-ONE", "MARKER-1", false).rfind("edited ", 0) == 0; }},
      {"Edit of a file just written", true,
       [&] { return tools::run_edit(file, "MARKER-ONE", "MARKER-1", false).rfind("edited ", 0) == 0; }, true},
      {"Edit, then Edit again", false,
       [&] {
         return tools::run_edit(file, "MARKER-ONE", "MARKER-1", false).rfind("edited ", 0) == 0 &&
                tools::run_edit(file, "MARKER-TWO", "MARKER-2", false).rfind("edited ", 0) == 0;
       }},
      {"Edit of a hard-linked file", false,
       [&] {
         // Rewritten in place: the old bytes are read again to copy them aside.
         const std::string other = file + ".link";
         (void)::unlink(other.c_str());
         if (::link(file.c_str(), other.c_str()) != 0) return false;
         const bool ok = tools::run_edit(file, "MARKER-ONE", "MARKER-1", false).rfind("edited ", 0) == 0;
         (void)::unlink(other.c_str());
         return ok;
       }},
      {"MultiEdit of two strings", true,
       [&] {
         return tools::run_multi_edit({{file, {{"MARKER-ONE", "MARKER-1"}, {"MARKER-TWO", "MARKER-2"}}}})
                    .rfind("MultiEdit applied", 0) == 0;
       }},
      {"Write of the whole file", true,
       [&] {
         std::string content(bytes, 'w');
         return !tools::run_write(file, content).error;
       }},
  };
  int over = 0;
  std::printf("file %ld MiB, bound %.1f MiB (2.5x), median of %d runs\n", mib, bound_kib / 1024.0, runs);
  for (const auto& c : cases) {
    std::vector<long> peaks;
    std::vector<double> cpu;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
      // A fresh file each run, left alone for more than two seconds unless
      // the case is about a file just written: the check before the rewrite
      // compares the bytes (reading the file again, in pieces) only for a
      // file changed shortly before it was read.
      if (!make_file(file, bytes)) return 2;
      if (!c.fresh) ::usleep(2100 * 1000);
      Usage u = run_child(c.fn);
      if (u.peak_kib < 0) failed = true;
      peaks.push_back(u.peak_kib);
      cpu.push_back(u.cpu_ms);
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(cpu.begin(), cpu.end());
    const long peak = peaks[peaks.size() / 2];
    const bool ok = !failed && (!c.bounded || peak <= bound_kib);
    if (!ok) ++over;
    std::printf("%-28s peak %7.1f MiB (%.2fx)  cpu %7.1f ms  %s\n", c.name, peak / 1024.0,
                static_cast<double>(peak) / static_cast<double>(mib * 1024), cpu[cpu.size() / 2],
                failed       ? "FAILED"
                : !c.bounded ? ""
                : ok         ? "ok"
                             : "OVER BOUND");
  }
  (void)fs::remove_all(*dir);
  std::printf("bound: %s\n", over ? "exceeded" : "held");
  return over ? 1 : 0;
}
