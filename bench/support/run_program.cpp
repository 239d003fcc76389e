/*
 * Spawns a program, waits for it and turns the kernel's accounting for that child into a
 * ProgramRun. When peak memory is asked for, the command is wrapped in /usr/bin/time, whose figure
 * travels through a file in a temporary directory that is removed before returning. A run that
 * cannot start comes back with the default values and ok false.
 */
#include "bench/support/run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/fs.hpp"

extern char** environ;

namespace ruvak::benchsupport {

namespace {

// The figure /usr/bin/time -f %M wrote (KiB) as MiB; -1 when there is none.
double peak_from(const std::string& file) {
  auto text = fs::read_file(file);
  if (!text.ok()) return -1;
  // Its last line; one before it says so when the program failed.
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  const size_t nl = t.rfind('\n');
  const std::string last(nl == std::string_view::npos ? t : t.substr(nl + 1));
  char* end = nullptr;
  const double kib = std::strtod(last.c_str(), &end);
  // When strtod finds no number it leaves `end` at the start; "20480" gives 20.
  return end != last.c_str() ? kib / 1024 : -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv_in, const std::vector<std::string>& env,
                       const RunOptions& opts) {
  std::vector<std::string> argv = argv_in;
  std::string peak_file;
  if (opts.peak_rss) {
    auto dir = fs::make_temp_dir("ruvak-bench-peak-");
    if (!dir.ok()) return {};
    peak_file = *dir + "/peak";
    // The figure goes to a file because stderr is discarded. time exits with the program's own
    // status, so `ok` keeps its meaning.
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file});
  }
  // These pointers borrow from the strings in `argv` and `env`, so the wrapper has to be inserted
  // before they are taken.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The directory changes in the child only; this process stays where it is.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Failure comes back as an error number in `rc`, not through errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ProgramRun out;
  if (rc == 0) {
    int status = 0;
    struct rusage ru {};
    // A signal can interrupt the wait, so it is repeated until the child is reaped.
    while (wait4(pid, &status, 0, &ru) < 0) {}
    const auto t1 = std::chrono::steady_clock::now();
    auto ms = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
    };
    // A non-zero exit or a death by signal clears only `ok`; the times and faults are still filled
    // in.
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
    out.faults = static_cast<double>(ru.ru_minflt + ru.ru_majflt);
  }
  if (!peak_file.empty()) {
    if (out.ok) out.peak_rss_mib = peak_from(peak_file);
    (void)fs::remove_all(peak_file.substr(0, peak_file.rfind('/')));
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // For an even count the two middle values are averaged: 1, 2, 3, 4 gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace ruvak::benchsupport
