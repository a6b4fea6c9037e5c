// SPDX-License-Identifier: MIT
// The memory and string routines the compiler calls by itself, for a
// structure zeroed or copied whole, as the program's own code. The C library
// the program links (musl) carries no unwind data, and these calls come
// while the interrupt handlers are armed: an interrupt inside the C
// library's routine would end the history walk at its first step. Built
// without link-time optimisation (CMake), so that the compiler never takes
// them for its own builtins, and with loops it must not turn back into
// calls of themselves (-fno-tree-loop-distribute-patterns).
#include <stddef.h>

extern "C" {

void* memset(void* to, int byte, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(byte);
  return to;
}

void* memcpy(void* __restrict to, const void* __restrict from, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  const auto* q = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < n; ++i) p[i] = q[i];
  return to;
}

void* memmove(void* to, const void* from, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  const auto* q = static_cast<const unsigned char*>(from);
  if (p < q) {
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    for (size_t i = n; i > 0; --i) p[i - 1] = q[i - 1];
  }
  return to;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

}  // extern "C"
