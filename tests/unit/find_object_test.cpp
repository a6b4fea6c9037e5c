// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The program's own _dl_find_object, in a program linked as the shipped one:
// a table of addresses, each found in the program or not. The expected
// bounds come from the link itself (the header's first byte, the end of
// .bss, the unwind table's header), not from the program headers the lookup
// reads. Exits 0 when every case holds, 1 otherwise, printing each failure.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "machine.h"

extern "C" const char __ehdr_start[];        // NOLINT: the linker's names
extern "C" const char _end[];                // NOLINT
extern "C" const char __GNU_EH_FRAME_HDR[];  // NOLINT

namespace {

// The unwinder's struct dl_find_object, field by field, and bytes after it
// that the lookup must not touch.
struct Found {
  unsigned long long flags;
  void* mapStart;
  void* mapEnd;
  void* linkMap;
  void* ehFrame;
  unsigned char rest[sys::machine::kEhDataBase ? 8 + 7 * 8 + 8 : 7 * 8];
  unsigned char guard[64];
};
constexpr unsigned char kUnset = 0xA5;

}  // namespace

extern "C" int _dl_find_object(void* pc, Found* result);  // NOLINT: the C library's name

int main() {
  const auto start = reinterpret_cast<uintptr_t>(__ehdr_start);
  const auto end = reinterpret_cast<uintptr_t>(_end);
  int local = 0;
  const struct {
    const char* what;
    uintptr_t pc;
    bool found;
  } cases[] = {
      {"the header's first byte", start, true},
      {"the lookup's own code", reinterpret_cast<uintptr_t>(&_dl_find_object), true},
      {"the last byte of .bss", end - 1, true},
      {"the byte after .bss", end, false},
      {"the byte before the header", start - 1, false},
      {"a local variable on the stack", reinterpret_cast<uintptr_t>(&local), false},
      {"address 0", 0, false},
      {"the highest address", ~uintptr_t{0}, false},
  };
  int failures = 0;
  for (const auto& c : cases) {
    Found a;
    memset(&a, kUnset, sizeof a);
    const int status = _dl_find_object(reinterpret_cast<void*>(c.pc), &a);
    bool ok = status == (c.found ? 0 : -1);
    if (ok && c.found) {
      ok = a.flags == 0 && a.mapStart == __ehdr_start && a.mapEnd == _end && a.linkMap == nullptr &&
           a.ehFrame == __GNU_EH_FRAME_HDR;
      for (const unsigned char b : a.rest) ok = ok && b == 0;
    }
    for (const unsigned char b : a.guard) ok = ok && b == kUnset;
    if (!ok) {
      ++failures;
      printf("FAIL: %s (%#lx): status %d, map %p..%p, table %p, flags %#llx, link map %p\n", c.what,
             static_cast<unsigned long>(c.pc), status, a.mapStart, a.mapEnd, a.ehFrame, a.flags,
             a.linkMap);
    }
  }
  printf("%d of %zu cases failed (program %p..%p, table %p)\n", failures,
         sizeof cases / sizeof cases[0], static_cast<const void*>(__ehdr_start),
         static_cast<const void*>(_end), static_cast<const void*>(__GNU_EH_FRAME_HDR));
  return failures == 0 ? 0 : 1;
}
