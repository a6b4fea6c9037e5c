// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The routines the compiler calls by itself, as the program brings them
// (src/platform/posix/memory.cpp; on armel its atomic operations too),
// checked by a table of cases in a program linked as the shipped one.
// Prints each case that fails and exits 1; exits 0 when all hold.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

namespace {

// Called through pointers the compiler cannot see through, so that every
// case is a call of the linked routine, not the compiler's own inline copy.
void* (*volatile copy)(void*, const void*, size_t) = memcpy;
void* (*volatile move)(void*, const void*, size_t) = memmove;
void* (*volatile fill)(void*, int, size_t) = memset;
size_t (*volatile length)(const char*) = strlen;

int failures = 0;

void Say(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  if (write(STDERR_FILENO, s, n) < 0) return;
}

void Check(bool ok, const char* routine, const char* what, size_t n) {
  if (ok) return;
  ++failures;
  char digits[24];
  size_t i = sizeof digits;
  digits[--i] = '\0';
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  Say(routine);
  Say(": ");
  Say(what);
  Say(", length ");
  Say(digits + i);
  Say("\n");
}

// Larger than a page on every machine here, with room for the offsets and
// the guards around the bytes a case touches.
constexpr size_t kRoom = size_t{4} * 65536;
unsigned char buf[kRoom];
unsigned char want[kRoom];

// A pattern no routine would make by accident: byte i of it.
unsigned char Pattern(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

void Reset() {
  for (size_t i = 0; i < kRoom; ++i) buf[i] = want[i] = Pattern(i);
}

bool Same() {
  for (size_t i = 0; i < kRoom; ++i) {
    if (buf[i] != want[i]) return false;
  }
  return true;
}

// Lengths: none, one, odd, a word and a byte, longer than a 64 KiB page.
constexpr size_t kLengths[] = {0, 1, 7, 9, 65536 + 13};
constexpr size_t kBase = 64;

void Copies() {
  for (size_t n : kLengths) {
    constexpr size_t kFroms[] = {kBase, kBase + 3};  // aligned or not
    for (size_t from : kFroms) {
      const size_t to = kRoom / 2 + 1;  // apart from the source
      Reset();
      for (size_t i = 0; i < n; ++i) want[to + i] = want[from + i];
      const void* r = copy(buf + to, buf + from, n);
      Check(r == buf + to, "memcpy", "returns its destination", n);
      Check(Same(), "memcpy", "copies the bytes and no others", n);
    }
  }
}

void Moves() {
  // Overlapping both ways (the destination below and above the source), by
  // one byte and by more, and apart.
  constexpr ptrdiff_t kShifts[] = {-1, 1, -5, 5, static_cast<ptrdiff_t>(kRoom / 2)};
  static unsigned char source[kRoom];
  for (size_t n : kLengths) {
    for (ptrdiff_t shift : kShifts) {
      const size_t from = kBase + 16;
      const size_t to = static_cast<size_t>(static_cast<ptrdiff_t>(from) + shift);
      Reset();
      for (size_t i = 0; i < n; ++i) source[i] = buf[from + i];
      for (size_t i = 0; i < n; ++i) want[to + i] = source[i];
      const void* r = move(buf + to, buf + from, n);
      Check(r == buf + to, "memmove", "returns its destination", n);
      Check(Same(), shift < 0 ? "memmove down" : "memmove up", "moves the bytes and no others", n);
    }
  }
}

void Fills() {
  for (size_t n : kLengths) {
    constexpr int kBytes[] = {0, 0xA5, 0x1FF};  // only the low byte counts
    for (int byte : kBytes) {
      Reset();
      for (size_t i = 0; i < n; ++i) want[kBase + 1 + i] = static_cast<unsigned char>(byte);
      const void* r = fill(buf + kBase + 1, byte, n);
      Check(r == buf + kBase + 1, "memset", "returns its destination", n);
      Check(Same(), "memset", "fills the bytes with the value's low byte and no others", n);
    }
  }
}

void Lengths() {
  for (size_t n : kLengths) {
    Reset();
    for (size_t i = 0; i < n; ++i) buf[kBase + 3 + i] = 'x';
    buf[kBase + 3 + n] = '\0';
    Check(length(reinterpret_cast<const char*>(buf + kBase + 3)) == n, "strlen",
          "counts up to the terminating zero", n);
  }
}

// The atomic operations the program's interrupt handling uses, on a word;
// on ARMv5 each is a call of the program's own routines.
void Atomics() {
  static uint32_t word = 0;
  __atomic_store_n(&word, 5U, __ATOMIC_SEQ_CST);
  Check(__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 5, "atomic store", "then load", 4);
  uint32_t expected = 5;
  Check(__atomic_compare_exchange_n(&word, &expected, 7U, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST) &&
            word == 7,
        "compare-and-swap", "swaps when the word holds the expected value", 4);
  expected = 5;
  Check(!__atomic_compare_exchange_n(&word, &expected, 9U, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST) &&
            expected == 7 && word == 7,
        "compare-and-swap", "leaves the word and tells what it holds otherwise", 4);
  Check(__atomic_exchange_n(&word, 0U, __ATOMIC_SEQ_CST) == 7 && word == 0, "exchange",
        "stores and gives the old value", 4);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

}  // namespace

int main() {
  Copies();
  Moves();
  Fills();
  Lengths();
  Atomics();
  if (failures == 0) Say("runtime routines: every case holds\n");
  return failures == 0 ? 0 : 1;
}
