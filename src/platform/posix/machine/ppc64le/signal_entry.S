/* SPDX-License-Identifier: MIT */
/* The interrupt entry on ppc64el (machine.h): the kernel enters it for an
   interrupt, and it calls the handler, RangeprobeOnSignal, keeping the
   address of the ucontext's saved registers in r31 meanwhile. Its unwind
   data describes it as the signal frame: each rule reads register N of the
   interrupted code at r31 + 8 * N (the link register, 65, from its slot; the
   interrupted position, in the return column 67 as the unwinder's own
   fallback uses it, from its slot); the frame's address is the interrupted
   code's stack pointer, slot 1. The global entry point sets up the table of
   contents from r12, as the kernel enters a handler. */
#include "frame.h"

/* DW_CFA_expression for register `reg`: r31 + 8 * slot. */
	.macro rangeprobe_saved reg, slot
	.cfi_escape 0x10, \reg, 3, 0x8f, ((8 * \slot) & 0x7f) | 0x80, (8 * \slot) >> 7
	.endm

	.text
	.align 4
	.globl RangeprobeSignalEntry
	.hidden RangeprobeSignalEntry
	.type RangeprobeSignalEntry, @function
RangeprobeSignalEntry:
	.cfi_startproc
	.cfi_signal_frame
	.cfi_return_column 67
0:	addis 2, 12, .TOC.-0b@ha
	addi 2, 2, .TOC.-0b@l
	.localentry RangeprobeSignalEntry, .-RangeprobeSignalEntry
	mflr 0
	std 31, -8(1)
	std 0, 16(1)
	stdu 1, -48(1)
	addi 31, 5, RANGEPROBE_GP_REGS
	/* DW_CFA_def_cfa_expression: the value at r31 + 8. */
	.cfi_escape 0x0f, 4, 0x8f, 0x88, 0x00, 0x06
	.irp r, 0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16
	rangeprobe_saved \r, \r
	.endr
	.irp r, 17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	rangeprobe_saved \r, \r
	.endr
	rangeprobe_saved 65, RANGEPROBE_LNK
	rangeprobe_saved 67, RANGEPROBE_NIP
	bl RangeprobeOnSignal
	nop
	addi 1, 1, 48
	ld 0, 16(1)
	ld 31, -8(1)
	mtlr 0
	blr
	.cfi_endproc
	.size RangeprobeSignalEntry, .-RangeprobeSignalEntry
	.purgem rangeprobe_saved

	.section .note.GNU-stack, "", @progbits
