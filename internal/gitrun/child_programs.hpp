// Every place the program itself starts another program, with what that
// program reads of the project it runs in and how nothing the repository
// names runs through it before the user trusts the project.
#pragma once

#include <span>
#include <string_view>

namespace ruvak::gitrun {

struct ChildProgram {
  std::string_view source;   // the source file that starts it
  std::string_view program;  // what it starts
  std::string_view reads;    // what of the project it reads that can name a program or library
  std::string_view guard;    // how that is kept from running what the repository names
};

// A test reads the sources and fails on a source that starts a program and
// is not listed here.
std::span<const ChildProgram> child_programs();

}  // namespace ruvak::gitrun
