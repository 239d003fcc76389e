// SHA-256 (FIPS 180-4) of a byte string, for the content keys of caches and
// indexes. The program needs no other digest, so it carries its own rather
// than linking a cryptography library into every process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruvak::hash {

std::array<uint8_t, 32> sha256(std::string_view data);
// The digest in lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view data);

}  // namespace ruvak::hash
