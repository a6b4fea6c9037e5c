/* SPDX-License-Identifier: MIT */
/* The signal return of the interrupt handlers on x86-64: rt_sigreturn, in the
   bytes the unwinder knows (machine.h). The instruction before it belongs to
   no function, as a return address is looked up one byte early. */
	.text
	.align 16
	nop
	.globl RangeprobeRestoreRt
	.hidden RangeprobeRestoreRt
	.type RangeprobeRestoreRt, @function
RangeprobeRestoreRt:
	movq $15, %rax	/* rt_sigreturn */
	syscall
	.size RangeprobeRestoreRt, .-RangeprobeRestoreRt

	.section .note.GNU-stack, "", @progbits
