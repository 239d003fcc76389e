// ruvak: runs teams of language-model agents from a terminal.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/secrets.hpp"
#include "cmd/entry/entry.hpp"
#include "cmd/entry/maintenance.hpp"
#include "cmd/frontend/frontend.hpp"
#include "cmd/importagent/importagent.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/convert.hpp"
#include "platform/proc/proc.hpp"

// Written at build time (cmake/stamps.cmake).
extern const char* const kRuvakVersion;
extern const char* const kRuvakCommit;
extern const char* const kRuvakBuilt;

int main(int argc, char** argv) {
  using namespace ruvak;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Keys and tokens of the environment never show in what is printed or
  // logged.
  secrets::add_from_environment(environ);
  // What the commands leave running stays below the program, so that it
  // ends with it.
  proc::keep_descendants();
  entry::Commands cmds;
  cmds.cli = frontend::run_cli;
  cmds.tui = frontend::run_tui;
  entry::add_maintenance_commands(cmds, entry::process_streams());
  cmds.permissions = [](const Context&, const std::vector<std::string>& rest) {
    return permissions::run_permissions(rest, std::cin, std::cout, std::cerr);
  };
  cmds.import_agent = [](const Context&, const std::vector<std::string>& rest) {
    return importagent::run_import_agent(rest, std::cin, std::cout, std::cerr, paths::Env{});
  };
  entry::BuildStamps stamps{kRuvakVersion, kRuvakCommit, kRuvakBuilt};
  int code = entry::main_with(args, cmds, stamps, entry::process_streams(), env::process());
  std::cout.flush();
  return code;
}
