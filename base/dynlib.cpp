/*
 * Wraps dlopen and dlsym, turning a null result into an Error that names the library.
 */
#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace ruvak::dynlib {

Result<void*> open(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Reading dlerror also clears it, so the message is fetched once and kept.
    const char* why = ::dlerror();
    return Error::format("load {}: {}", soname, why ? why : "not found");
  }
  return h;
}

Result<void*> symbol(void* library, const std::string& soname, const char* name) {
  ::dlerror();
  void* p = ::dlsym(library, name);
  if (p == nullptr) return Error::format("load {}: no symbol {}", soname, name);
  return p;
}

}  // namespace ruvak::dynlib
