// Keeping a product rounded on its own. The stored format fixes the order and
// rounding of every operation of the encoder (files must be the same bits
// whatever built them), but a compiler may merge a multiplication and the
// addition that uses it into one fused multiply-add, rounded once: GCC does so
// by default wherever the processor has the instruction (the AVX-512 kernels,
// any -march build, most other processors), and a command-line
// -ffp-contract=off is not enough, since a precompiled header can bring the
// default back. SORQEL_ROUNDED(x) hides how the value x was made: the
// operation that made x is rounded into x, and whatever uses x starts from
// that value, under any flags, precompiled headers and link-time
// optimisation. It costs no instruction while x can stay in a register.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

// x is an lvalue that fits one register of the enclosing function (a float,
// a double, a 16-byte GNU vector, or a wider one in a function compiled for
// its width); the statement leaves its value as it is.
#if defined(__clang__)
// Clang checks the operand against the registers of a function without
// vector extensions; memory fits every type.
#define SORQEL_ROUNDED(x) asm("" : "+m"(x))
#elif defined(__x86_64__) || defined(__i386__)
#define SORQEL_ROUNDED(x) asm("" : "+v"(x))
#elif defined(__aarch64__)
#define SORQEL_ROUNDED(x) asm("" : "+w"(x))
#else
#define SORQEL_ROUNDED(x) asm("" : "+m"(x))
#endif

namespace ruvak::sorqel::fp {

// SORQEL_ROUNDED for a GNU vector wider than the registers the function may
// use (the portable kernels), one 16-byte piece at a time.
template <class V>
[[gnu::always_inline]] inline void round_in_pieces(V& x) {
  using E = std::remove_cvref_t<decltype(x[0])>;
  typedef E Piece __attribute__((vector_size(16)));
  static_assert(sizeof(V) % sizeof(Piece) == 0);
  constexpr size_t kPieces = sizeof(V) / sizeof(Piece);
  Piece p[kPieces];
  std::memcpy(p, &x, sizeof x);
  for (size_t i = 0; i < kPieces; ++i) SORQEL_ROUNDED(p[i]);
  std::memcpy(&x, p, sizeof x);
}

}  // namespace ruvak::sorqel::fp
