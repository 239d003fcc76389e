// Fast approximations of the stage-1 dot product over nibble rows, used to
// skip slots whose exact score cannot enter the current top k. Internal to
// the package.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvak::sorqel::scan {

// Instruction-set levels of the kernels: 0 portable, 1 AVX2+FMA, 2 AVX-512F.
int best_level();
// The level in use (the best one unless tests lowered it).
int level();
// Uses min(want, best_level()); returns the level now in use.
int set_level(int want);

// For `count` consecutive rows of `stride` bytes (two 3-bit codes per byte,
// low nibble first): out[r] ~ sum over bytes b of qlo[b] * table[lo(b)] +
// qhi[b] * table[hi(b)]. qlo, qhi and table are float32; qlo/qhi hold at least
// padded_bytes(stride) entries (zero past the row), table 16 entries.
// *chain receives the longest float32 summation chain of any partial sum,
// for the error bound.
void approx_nibble_dots(const uint8_t* rows, size_t stride, size_t count, const float* qlo, const float* qhi,
                        const float* table, double* out, size_t* chain);
size_t padded_bytes(size_t stride);

// How many slots the calling thread's last search scored exactly (the rest
// were ruled out by the pre-filter). For tests and benchmarks.
size_t last_exact_scored();
void note_exact_scored(size_t n);

// d - 2 * popcount(a xor b) over n bytes.
int64_t sign_agreement(const uint8_t* a, const uint8_t* b, size_t n, int64_t d);
// popcount(a & b) and popcount(b) over n bytes, the last byte masked by `last_mask`.
void and_counts(const uint8_t* a, const uint8_t* b, size_t n, uint8_t last_mask, int64_t* both, int64_t* in_b);

}  // namespace ruvak::sorqel::scan
