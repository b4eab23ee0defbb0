#pragma once
// Switching a thread between stacks, for the read loop's fibers: the
// callee-saved registers and the floating-point control words are kept on
// the stack being left, and nothing else. Unlike swapcontext(3) it leaves
// the signal mask alone, which saves two system calls per switch; a fiber
// never changes the mask.
#include <cstddef>

namespace artshow {

// Where a stack that is not running was left.
struct StackPoint {
  void* sp = nullptr;
};

// Prepares the `size` bytes at `base` so that the first switch to the
// returned point calls entry(argument) on them. `entry` must never return.
StackPoint PrepareStack(void* base, std::size_t size, void (*entry)(void*), void* argument);

// Saves the running stack in `from` and continues on `to`; returns when
// another switch comes back to `from`.
void SwitchStack(StackPoint& from, const StackPoint& to);

}  // namespace artshow
