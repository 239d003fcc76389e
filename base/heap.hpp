// Start-up help for the C library's allocator.
#pragma once

#include <cstddef>

namespace ruvak::heap {

// Makes the first `bytes` of heap growth resident in one step. Each page a
// process touches for the first time costs a fault, which on a virtual
// machine is about ten times what populating the same page costs in one
// system call, and a huge page costs about as much as one such fault; a turn
// touches a few hundred kilobytes of fresh heap. So where the kernel gives
// transparent huge pages on request, the heap's free top is first moved to a
// 2 MiB boundary (the address space below it is left to a block never freed
// nor touched) and the next 2 MiB are marked for a huge page. Also keeps the
// allocator from handing that memory back between allocations (it would be
// faulted in again) and serves blocks of up to 4 MiB from the heap, as its
// adaptive threshold settles on once it has seen such blocks. Returns the
// number of bytes made resident (0 when not done: a sanitiser owns the
// allocator, the kernel lacks the call, or it was done before).
size_t prefault(size_t bytes);

// Has every thread started from now on allocate from the main thread's
// arena. The C library gives a thread an arena of its own, which keeps up to
// the trim threshold of free memory at its top as the main arena does: a
// process that handles a long answer on a worker thread (the terminal
// interface's turns) kept that much again beside what the main arena keeps,
// where the one-shot front end, whose turn runs on the main thread, reuses
// the main arena's. Call it before other threads start. Returns false when
// not done (a sanitiser owns the allocator).
bool share_main_arena();

}  // namespace ruvak::heap
