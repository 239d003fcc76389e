// The x86 vector intrinsics of the kernels; SORQEL_X86 is defined where they
// exist. GCC reports the deliberately undefined vectors inside the AVX-512
// reduction, conversion and shuffle intrinsics as maybe-uninitialised.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define SORQEL_X86 1
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
