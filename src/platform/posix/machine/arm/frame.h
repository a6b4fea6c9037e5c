/* SPDX-License-Identifier: MIT */
/* The signal frame as the kernel lays it out on 32-bit ARM, for the return
   routine (restore.S) and the C++ side (machine.h), which checks it against
   the C library's structures: the interrupted registers lie r0 first this
   many bytes above the stack pointer (the siginfo, then the ucontext up to
   its saved r0). */
#define RANGEPROBE_SIGNAL_REGS 160
