// SPDX-License-Identifier: MIT
// How both systems put a new post-mortem file in place of a stale one: made
// under a name of its own beside the stale one, it takes the name once it
// holds its first line, so that a run that cannot make it leaves the old
// file as it was.
#pragma once

#include <stdint.h>

namespace sys {

// Where the file CreateReplacing made stands until it holds its first line.
enum class Place : uint8_t {
  kNamed,      // under the name itself, which stood free
  kBeside,     // under a name of its own beside it, to replace the name
  kOverStale,  // the stale file itself, written over from its start
};

// The name beside the post-mortem file's: its name, a dot and random bytes
// from the system in hexadecimal. No other run can count on the same name,
// in this process id's namespace or another's, and no other user can make
// it in advance: a name found taken is never removed (it may be another
// run's live file, or something planted there) but stepped around with new
// bytes, a few times at most.
inline constexpr uint32_t kBesideRandom = 8;  // bytes
inline constexpr uint32_t kBesideTries = 8;
inline constexpr uint32_t kBesideMax = 64;
// The most of the name that goes into it: a longer one is cut, so that the
// dot, the random digits and the end always fit.
inline constexpr uint32_t kBesideNameMax = kBesideMax - 2 - 2 * kBesideRandom;

// The name beside `name`, with the random bytes `random`, in `to` (room for
// kBesideMax characters). One rule for both systems' characters.
template <class Char>
void NameBeside(const Char* name, const unsigned char (&random)[kBesideRandom], Char* to) {
  uint32_t n = 0;
  for (; name[n] != Char{} && n < kBesideNameMax; ++n) to[n] = name[n];
  to[n++] = Char{'.'};
  constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : random) {
    to[n++] = static_cast<Char>(kHex[b >> 4]);
    to[n++] = static_cast<Char>(kHex[b & 0xF]);
  }
  to[n] = Char{};
}

}  // namespace sys
