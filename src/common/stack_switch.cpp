#include "common/stack_switch.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)

// artshow_stack_switch(void** save, void* load): pushes the callee-saved
// registers and the MXCSR and x87 control words, stores the stack pointer
// in *save, takes `load` as the stack pointer and pops the same from it.
// artshow_stack_entry is where a prepared stack starts: entry(argument),
// which are left in r13 and r12.
asm(R"(
  .text
  .globl artshow_stack_switch
  .type artshow_stack_switch, @function
artshow_stack_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size artshow_stack_switch, .-artshow_stack_switch

  .globl artshow_stack_entry
  .type artshow_stack_entry, @function
artshow_stack_entry:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size artshow_stack_entry, .-artshow_stack_entry
  .section .note.GNU-stack, "", @progbits
  .text
)");

extern "C" void artshow_stack_switch(void** save, void* load);
extern "C" void artshow_stack_entry();

namespace artshow {

StackPoint PrepareStack(void* base, std::size_t size, void (*entry)(void*), void* argument) {
  // From the point up: the control words, r15, r14, r13, r12, rbx, rbp and
  // the return address; after the return the stack is 16-byte aligned, as
  // a call expects it to be before it pushes its own return address.
  auto top = (reinterpret_cast<std::uintptr_t>(base) + size) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 16 - 64);
  std::memset(frame, 0, 64);
  const std::uint32_t mxcsr = 0x1f80;  // the defaults of a new thread
  const std::uint16_t fpucw = 0x037f;
  std::memcpy(reinterpret_cast<char*>(frame), &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(frame) + 4, &fpucw, sizeof fpucw);
  frame[3] = reinterpret_cast<std::uint64_t>(entry);     // r13
  frame[4] = reinterpret_cast<std::uint64_t>(argument);  // r12
  frame[7] = reinterpret_cast<std::uint64_t>(&artshow_stack_entry);
  return StackPoint{frame};
}

void SwitchStack(StackPoint& from, const StackPoint& to) { artshow_stack_switch(&from.sp, to.sp); }

}  // namespace artshow

#else

#include <ucontext.h>

#include <new>

// Elsewhere: ucontext, whose switches also save and restore the signal mask.
namespace artshow {
namespace {

struct Started {
  ucontext_t context;
  void (*entry)(void*);
  void* argument;
};

void Begin(unsigned int high, unsigned int low) {
  auto* started = reinterpret_cast<Started*>((static_cast<std::uintptr_t>(high) << 32) | low);
  started->entry(started->argument);
}

}  // namespace

StackPoint PrepareStack(void* base, std::size_t size, void (*entry)(void*), void* argument) {
  // The context lives at the top of the stack it describes.
  auto top = (reinterpret_cast<std::uintptr_t>(base) + size - sizeof(Started)) & ~std::uintptr_t{63};
  auto* started = new (reinterpret_cast<void*>(top)) Started{};
  started->entry = entry;
  started->argument = argument;
  ::getcontext(&started->context);
  started->context.uc_stack.ss_sp = base;
  started->context.uc_stack.ss_size = top - reinterpret_cast<std::uintptr_t>(base);
  started->context.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(started);
  ::makecontext(&started->context, reinterpret_cast<void (*)()>(&Begin), 2, static_cast<unsigned int>(address >> 32),
                static_cast<unsigned int>(address & 0xffffffffu));
  return StackPoint{&started->context};
}

void SwitchStack(StackPoint& from, const StackPoint& to) {
  // A stack that is left keeps its context on the thread's stack being left.
  ucontext_t here;
  from.sp = &here;
  ::swapcontext(&here, static_cast<ucontext_t*>(to.sp));
}

}  // namespace artshow

#endif
