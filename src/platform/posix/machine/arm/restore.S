/* SPDX-License-Identifier: MIT */
/* The signal return of the interrupt handlers on 32-bit ARM (machine.h). Its
   entry in ARM's exception index restores every register from the frame
   the kernel laid out, for an unwinder that knows no signal frames. ARM
   code, as the kernel enters a return routine without the Thumb bit; the
   unwinder looks a return address up less two, hence the instruction before
   it, inside the entry. */
#include "frame.h"

	.text
	.arm
	.align 2
	.globl RangeprobeRestoreRtRegion
	.hidden RangeprobeRestoreRtRegion
	.type RangeprobeRestoreRtRegion, %function
RangeprobeRestoreRtRegion:
	.fnstart
	.save {r0-r15}
	.pad #RANGEPROBE_SIGNAL_REGS
	nop
	.globl RangeprobeRestoreRt
	.hidden RangeprobeRestoreRt
	.type RangeprobeRestoreRt, %function
RangeprobeRestoreRt:
	mov r7, #173	/* rt_sigreturn */
	svc 0
	.fnend
	.size RangeprobeRestoreRtRegion, .-RangeprobeRestoreRtRegion

	.section .note.GNU-stack, "", %progbits
