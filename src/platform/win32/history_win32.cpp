// SPDX-License-Identifier: MIT
// The call history on Windows. A position is named by the PE section of the
// executable that holds it (counted from 0 in the section table of the image
// in memory) and the offset from that section's start.
//
// 64-bit code is walked with the system's table-based unwinder. 32-bit
// Windows has none: the walk follows the chain of saved frame pointers,
// which this program keeps in all its own code (see the 32-bit toolchain
// file). A system function that sets up no frame of its own, such as the stub
// that enters the kernel, is skipped over by that chain; its caller appears
// in its place.
//
// Either walk reads memory this program did not write. An access violation
// during the walk (a corrupt stack, a frame that cannot be read) ends the
// history with the frames already given: a vectored handler, registered for
// the length of the walk only, resumes the walking thread at the walk's end.
#include "platform/sys.h"

#include <string.h>
#include <windows.h>

#include "platform/win32/context.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // NOLINT: the linker's name
#if defined(__i386__)
int main(int argc, char** argv);
#endif

namespace sys {
namespace {

// The executable's image in memory: where it starts, and its headers.
Addr ImageBase() { return reinterpret_cast<Addr>(&__ImageBase); }
const IMAGE_NT_HEADERS& ImageHeaders() {
  return *reinterpret_cast<const IMAGE_NT_HEADERS*>(ImageBase() +
                                                    static_cast<Addr>(__ImageBase.e_lfanew));
}

// The section holding `a`; outside the executable, kNoSection.
CodePos Locate(Addr a) {
  const Addr base = ImageBase();
  const IMAGE_NT_HEADERS& nt = ImageHeaders();
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(&nt);
  if (a >= base) {
    const Addr rva = a - base;
    for (uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      if (rva >= s[i].VirtualAddress && rva - s[i].VirtualAddress < s[i].Misc.VirtualSize) {
        return {static_cast<uint32_t>(rva - s[i].VirtualAddress), i};
      }
    }
  }
  return {static_cast<uint32_t>(a), kNoSection};
}

// The frames lie between the stack's limit and its base, as the thread's
// information block records them.
const NT_TIB& ThreadBlock() { return *reinterpret_cast<const NT_TIB*>(NtCurrentTeb()); }
Addr StackBase() { return reinterpret_cast<Addr>(ThreadBlock().StackBase); }

}  // namespace

#if defined(__x86_64__)

namespace {

[[gnu::noinline]] void Walk(const void* from, const void* last, Visit visit, void* ctx) {
  CONTEXT c{};
  bool exact = win32::Interrupted(from, c);  // the first frame is the interrupted one
  if (!exact) RtlCaptureContext(&c);
  bool started = exact;

  DWORD64 base = 0;
  const RUNTIME_FUNCTION* fn =
      RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(last) - 1, &base, nullptr);
  const DWORD64 mainStart = fn != nullptr ? base + fn->BeginAddress : 0;

  const Addr top = StackBase();
  while (c.Rip != 0 && c.Rsp < top) {
    const DWORD64 ip = c.Rip;
    // A return address is named by its call instruction, the byte before it.
    const DWORD64 named = exact ? ip : ip - 1;
    fn = RtlLookupFunctionEntry(named, &base, nullptr);
    if (!started && ip == reinterpret_cast<DWORD64>(from)) started = true;
    if (started) {
      if (!visit(ctx, Locate(named))) return;
      if (fn != nullptr && base + fn->BeginAddress == mainStart) return;
    }
    exact = false;
    const DWORD64 sp = c.Rsp;
    if (fn != nullptr) {
      void* data = nullptr;
      DWORD64 frame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, ip, const_cast<RUNTIME_FUNCTION*>(fn), &c, &data,
                       &frame, nullptr);
    } else {
      // A function without an entry is a leaf: its return address is on top.
      c.Rip = *reinterpret_cast<const DWORD64*>(c.Rsp);
      c.Rsp += sizeof(DWORD64);
    }
    if (c.Rsp <= sp) return;  // no progress: the stack is not what we think
  }
}

}  // namespace

#elif defined(__i386__)

namespace {

// 32-bit code has no tables that tell which function holds an address, so
// main's frame is known by its caller's direct call to main's entry; `last`
// lies in main by the console's own contract.
Addr MainEntry() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // the address of main
  return reinterpret_cast<Addr>(&main);
#pragma GCC diagnostic pop
}

// A direct call: the opcode E8, then the target's distance from the next
// instruction (a 32-bit little-endian number).
constexpr unsigned char kCallRel32 = 0xE8;
constexpr Addr kCallRel32Size = 5;

// True when the call that returned to `ip` was a direct call of main. Only
// code inside the executable is read.
bool CalledMain(Addr ip) {
  const Addr base = ImageBase();
  if (ip < base + kCallRel32Size || ip - base > ImageHeaders().OptionalHeader.SizeOfImage) {
    return false;
  }
  const auto* call = reinterpret_cast<const unsigned char*>(ip - kCallRel32Size);
  int32_t rel = 0;
  memcpy(&rel, call + 1, sizeof rel);
  return call[0] == kCallRel32 && ip + static_cast<Addr>(rel) == MainEntry();
}

[[gnu::noinline]] void Walk(const void* from, const void* /*last*/, Visit visit, void* ctx) {
  // Each frame holds the caller's frame pointer, then the return address.
  Addr ip = 0;
  Addr fp = 0;
  CONTEXT c{};
  bool exact = win32::Interrupted(from, c);
  if (exact) {
    ip = win32::ProgramCounter(c);
    fp = c.Ebp;
  } else {
    const auto* own = static_cast<const Addr*>(__builtin_frame_address(0));
    ip = own[1];
    fp = own[0];
  }
  bool started = exact;
  const Addr top = StackBase();
  const auto bottom = reinterpret_cast<Addr>(ThreadBlock().StackLimit);
  while (ip != 0) {
    if (!started && ip == reinterpret_cast<Addr>(from)) started = true;
    if (started && !visit(ctx, Locate(exact ? ip : ip - 1))) return;
    exact = false;
    if (fp < bottom || fp >= top - 2 * sizeof(Addr) || fp % sizeof(Addr) != 0) return;
    const auto* frame = reinterpret_cast<const Addr*>(fp);
    const Addr next = frame[0];
    ip = frame[1];
    if (started && CalledMain(ip)) return;  // the frame just named was main's
    if (next <= fp) return;                 // frames lie ever closer to the stack's base
    fp = next;
  }
}

}  // namespace

#else
#error "unknown machine: say how to walk the stack"
#endif

namespace {

// Where the walking thread resumes after a fault (a __builtin_setjmp buffer:
// frame, place and stack pointer), and which thread walks: a console
// interrupt runs its handler on a thread of its own.
void* walkResume[5];
DWORD walker = 0;

[[noreturn, gnu::noinline]] void ResumeAfterFault() { __builtin_longjmp(walkResume, 1); }

LONG CALLBACK OnWalkFault(EXCEPTION_POINTERS* e) {
  const DWORD code = e->ExceptionRecord->ExceptionCode;
  // The walk only reads. A read fault may come as an illegal instruction
  // where the system cannot tell what trapped (Wine on an emulated i386
  // receives no page-fault trap number); the walk runs no foreign code, so
  // that too can only be its reading.
  const bool memory = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR ||
                      code == EXCEPTION_DATATYPE_MISALIGNMENT || code == EXCEPTION_STACK_OVERFLOW ||
                      code == EXCEPTION_ILLEGAL_INSTRUCTION;
  if (!memory || GetCurrentThreadId() != walker) return EXCEPTION_CONTINUE_SEARCH;
  // Continue in ResumeAfterFault on the stack as the fault left it, as if
  // called there.
  win32::EnterAsCalled(*e->ContextRecord, &ResumeAfterFault);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void History(const void* from, const void* last, Visit visit, void* ctx) {
  walker = GetCurrentThreadId();
  void* const handler = AddVectoredExceptionHandler(1, OnWalkFault);
  if (__builtin_setjmp(walkResume) == 0) Walk(from, last, visit, ctx);
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
}

}  // namespace sys
