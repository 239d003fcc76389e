// One run of a program with its output thrown away, as the whole-process
// benchmarks time it.
#pragma once

#include <string>
#include <vector>

namespace ruvak::benchsupport {

struct ProgramRun {
  bool ok = false;           // started and exited with status 0
  double wall_ms = 0;        // from the spawn to the exit
  double cpu_ms = 0;         // user and system time (from wait4)
  double faults = 0;         // page faults, minor and major
  double peak_rss_mib = -1;  // with RunOptions::peak_rss, else -1
};

struct RunOptions {
  std::string dir;  // where it runs; this process's directory when empty
  // The program's own peak resident set: it then runs under /usr/bin/time,
  // which starts it from a process of its own (a child spawned from here
  // carries this process's peak into its wait4 figure), and whose own CPU
  // time, a fraction of a millisecond, is counted with the program's.
  bool peak_rss = false;
};

// Runs argv[0] (looked up in PATH) with stdin, stdout and stderr on
// /dev/null, in `env` (this process's environment when empty).
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const RunOptions& opts = {});

// The median of `v`; 0 when it is empty.
double median(std::vector<double> v);

}  // namespace ruvak::benchsupport
