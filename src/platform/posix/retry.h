// SPDX-License-Identifier: MIT
// Every retry makes progress or waits. This is the one rule for each system
// call the Linux seam makes again after the kernel answered it without
// doing its work (sys.h, "Interrupted calls"), and the one place it is kept:
//
//   - A call answered "interrupted" (EINTR) is made again at once only when
//     a handler of the program's own ran meanwhile, once for each run.
//   - Any other EINTR may be the answer of a filter or a file system to
//     every try. The kernel also gives it to a blocked call after a stop and
//     continue, or when a tracer attaches: such a call is made once more,
//     after a wait for its descriptor, and a second one before the call has
//     made progress is its error.
//   - A write that hands over nothing is tried again only after a wait that
//     found room, or a pause (sys_posix.cpp, WaitToRetry).
//   - The end of the process tries each way out once, and waits at the last
//     (sys::Exit).
#pragma once

#include <stdint.h>

namespace sys::retry {

// How the tries of one call have gone since it last made progress.
struct Tries {
  bool polled;       // the last try followed a wait that found the descriptor ready
  bool strayed;      // an EINTR came that no run of a handler explains
  uint32_t pauseMs;  // the last pause after such a wait
};

// A call on `fd` that waits for `events` (POLLIN, POLLOUT) answered EINTR:
// returns 0 to make it again, or the error code that refuses it.
uint32_t Interrupted(int fd, short events, Tries& t);

}  // namespace sys::retry
