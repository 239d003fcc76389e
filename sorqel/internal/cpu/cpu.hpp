// The processor's instruction-set extensions that the kernels choose between.
//
// Asked for when a kernel is first chosen, not at start: the compiler's own
// check (__builtin_cpu_supports) links a constructor that reads the
// processor's whole description before main, in every run of the program,
// with a dozen CPUID instructions that a virtual machine traps one by one.
#pragma once

namespace ruvak::sorqel::cpu {

enum class Feature {
  kPopcnt,
  kSse42,
  kFma,
  kAvx2,
  kAvx512f,
  kAvx512bw,
  kAvx512vnni,
  kAvx512vpopcntdq,
};

// Whether the processor has `f` and the operating system saves the registers
// it uses (the vector extensions need the wider registers enabled in XCR0),
// as the compiler's check answers. False on processors other than x86.
bool has(Feature f);

}  // namespace ruvak::sorqel::cpu
