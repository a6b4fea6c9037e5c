/* SPDX-License-Identifier: MIT */
/* The signal return of the interrupt handlers on s390x (machine.h), as the
   C library's. The instruction before it belongs to no function, as a return
   address is looked up one byte early. */
	.text
	.align 8
	nopr %r7
	.globl RangeprobeRestoreRt
	.hidden RangeprobeRestoreRt
	.type RangeprobeRestoreRt, @function
RangeprobeRestoreRt:
	svc 173	/* rt_sigreturn */
	.size RangeprobeRestoreRt, .-RangeprobeRestoreRt

	.section .note.GNU-stack, "", @progbits
