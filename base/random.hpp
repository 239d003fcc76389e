// Cryptographic randomness for identifiers and seeds.
#pragma once

#include <cstdint>
#include <string>

namespace ruvak::rnd {

// Fills `buf` from the kernel's random source.
void fill(void* buf, size_t n);
uint64_t u64();
// A random version-4 UUID in its 36-character lower-case form.
std::string uuid_v4();
// `nbytes` random bytes as lower-case hex.
std::string hex(size_t nbytes);

}  // namespace ruvak::rnd
