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

// The room for the name beside the post-mortem file's: its name, a dot and
// the process id, which no other process has at the same time.
inline constexpr uint32_t kBesideMax = 64;
// The most of the name that goes into it: a longer one is cut, so that the
// dot, the id (ten digits at most) and the end always fit.
inline constexpr uint32_t kBesideNameMax = kBesideMax - 12;

}  // namespace sys
