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
#include "platform/sys.h"

#include <windows.h>

#include "platform/win32/interrupted.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // NOLINT: the linker's name
#if defined(__i386__)
int main();
#endif

namespace sys {
namespace {

using Addr = std::uintptr_t;

// Outside the executable an address keeps its run-time value (its low 32
// bits) and the index FFFFFFFF.
CodePos Locate(Addr a) {
  const auto base = reinterpret_cast<Addr>(&__ImageBase);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<Addr>(__ImageBase.e_lfanew));
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
  if (a >= base) {
    const Addr rva = a - base;
    for (std::uint32_t i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      if (rva >= s[i].VirtualAddress && rva - s[i].VirtualAddress < s[i].Misc.VirtualSize) {
        return {static_cast<std::uint32_t>(rva - s[i].VirtualAddress), i};
      }
    }
  }
  return {static_cast<std::uint32_t>(a), 0xFFFFFFFFU};
}

// The frames lie between the current stack pointer and the stack's base.
Addr StackBase() {
  return reinterpret_cast<Addr>(reinterpret_cast<const NT_TIB*>(NtCurrentTeb())->StackBase);
}

}  // namespace

#if defined(__x86_64__)

void History(const void* from, const void* last, Visit visit, void* ctx) {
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
      c.Rsp += 8;
    }
    if (c.Rsp <= sp) return;  // no progress: the stack is not what we think
  }
}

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

// True when the call that returned to `ip` was a direct call (E8 rel32) of
// main. Only code inside the executable is read.
bool CalledMain(Addr ip) {
  const auto base = reinterpret_cast<Addr>(&__ImageBase);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<Addr>(__ImageBase.e_lfanew));
  if (ip < base + 5 || ip - base > nt->OptionalHeader.SizeOfImage) return false;
  const auto* call = reinterpret_cast<const unsigned char*>(ip - 5);
  std::int32_t rel = 0;
  for (int i = 4; i >= 1; --i)
    rel = static_cast<std::int32_t>(static_cast<std::uint32_t>(rel) << 8 | call[i]);
  return call[0] == 0xE8 && ip + static_cast<Addr>(rel) == MainEntry();
}

}  // namespace

void History(const void* from, const void* /*last*/, Visit visit, void* ctx) {
  // Each frame holds the caller's frame pointer, then the return address.
  Addr ip = 0;
  Addr fp = 0;
  CONTEXT c{};
  bool exact = win32::Interrupted(from, c);
  if (exact) {
    ip = c.Eip;
    fp = c.Ebp;
  } else {
    const auto* own = static_cast<const Addr*>(__builtin_frame_address(0));
    ip = own[1];
    fp = own[0];
  }
  bool started = exact;
  const Addr top = StackBase();
  const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto bottom = reinterpret_cast<Addr>(tib->StackLimit);
  while (ip != 0) {
    if (!started && ip == reinterpret_cast<Addr>(from)) started = true;
    if (started && !visit(ctx, Locate(exact ? ip : ip - 1))) return;
    exact = false;
    if (fp < bottom || fp >= top - 8 || fp % 4 != 0) return;
    const auto* frame = reinterpret_cast<const Addr*>(fp);
    const Addr next = frame[0];
    ip = frame[1];
    if (started && CalledMain(ip)) return;  // the frame just named was main's
    if (next <= fp) return;                 // frames lie ever closer to the stack's base
    fp = next;
  }
}

#else
#error "unknown machine: say how to walk the stack"
#endif

}  // namespace sys
