/* SPDX-License-Identifier: MIT */
/* The signal return of the interrupt handlers on i386 (machine.h), the
   bytes the C library uses where there is no vDSO. The instruction before it
   belongs to no function, as a return address is looked up one byte early. */
	.text
	.align 16
	nop
	.globl RangeprobeRestoreRt
	.hidden RangeprobeRestoreRt
	.type RangeprobeRestoreRt, @function
RangeprobeRestoreRt:
	movl $173, %eax	/* rt_sigreturn */
	int $0x80
	.size RangeprobeRestoreRt, .-RangeprobeRestoreRt

	.section .note.GNU-stack, "", @progbits
