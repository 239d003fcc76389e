// Shared libraries loaded when a feature first needs them.
//
// A library the program links is loaded and relocated at every start, even
// by `ruvak --version`; one that only some commands use (TLS, image
// metadata, markdown) is opened here on first use instead, and stays loaded.
#pragma once

#include <string>
#include <string_view>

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

// Opens `soname` at the first call and fills a `Table` of function pointers
// with `fill(library, soname, table)`; later calls return the same table, or
// the same error, prefixed with `what`. The table lives as long as the
// program.
template <typename Table, typename Fill>
Result<const Table*> load_table(const std::string& soname, std::string_view what, Fill fill) {
  static const Result<const Table*> table = [&]() -> Result<const Table*> {
    auto lib = open(soname);
    if (!lib.ok()) return Error::wrap(what, lib.error());
    static Table t;
    if (Status st = fill(*lib, soname, t); !st.ok()) return Error::wrap(what, st.error());
    return &t;
  }();
  return table;
}

}  // namespace ruvak::dynlib

// For a table listed as X(function) X(function) ...: a field per function,
// and the statement inside a `fill` (parameters `library`, `soname`, `t`)
// that binds one.
#define RUVAK_DYNLIB_FIELD(name) decltype(&::name) name = nullptr;
#define RUVAK_DYNLIB_BIND(name) \
  if (::ruvak::Status st = ::ruvak::dynlib::bind(library, soname, #name, t.name); !st.ok()) return st;
