/* SPDX-License-Identifier: MIT */
/* The ucontext as the kernel hands it to a handler on ppc64el, for the
   interrupt entry (signal_entry.S) and the C++ side (machine.h), which checks
   it against the C library's structures: where the saved registers lie in
   it, and the slots of the interrupted position (the kernel's PT_NIP) and
   of the link register (PT_LNK) among them. */
#define RANGEPROBE_GP_REGS 232
#define RANGEPROBE_NIP 32
#define RANGEPROBE_LNK 36
