// Shared libraries loaded when a feature first needs them.
//
// A library the program links is loaded and relocated at every start, even
// by `ruvak --version`; one that only some commands use (TLS, image
// metadata, markdown) is opened here on first use instead, and stays loaded.
#pragma once

#include <string>

#include "base/error.hpp"

namespace ruvak::dynlib {

// Opens `soname` (RTLD_NOW, local symbols). The error names the library and
// what the loader said.
Result<void*> open(const std::string& soname);

// The address of `name` in a library `open` returned.
Result<void*> symbol(void* library, const std::string& soname, const char* name);

// Fills a table of function pointers: `Fn` is the C function's type, and the
// pointer is set from the symbol of the same name.
template <typename Fn>
Status bind(void* library, const std::string& soname, const char* name, Fn*& out) {
  auto p = symbol(library, soname, name);
  if (!p.ok()) return p.error();
  out = reinterpret_cast<Fn*>(*p);
  return {};
}

}  // namespace ruvak::dynlib
