// SPDX-License-Identifier: MIT
// The program's output and its fatal stops.
//
// All output goes through here: the report to standard output through WrStr,
// WrCard and WrLn, a broken precondition to standard error through FatalError,
// and every other fatal stop through FailureReport. A run ends with status 0
// after a normal run and 9 after any fatal stop.
//
// WrStr, WrCard, WrLn, FatalError and FailureReport are the program's given
// names, as are ChkMon, Find, InRng, Show0, Show2 and ids elsewhere: they
// keep their spelling.
#pragma once

#include <stdint.h>

namespace console {

// The life of the output facility, held by main for the whole run. Creating
// it binds the two streams, keeps main's argument vector for the post-mortem
// file (where it is, uncopied) and starts watching for console interrupts;
// destroying it ends the run: interrupts are ignored from then on and any
// buffered text reaches its file.
class Session {
 public:
  [[gnu::noinline]] Session(int argc, const char* const* argv);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Writes the text up to its terminating NUL to standard output.
void WrStr(const char* s);
// Writes `value` in decimal, right-aligned in `width` characters; a wider
// number is written whole.
void WrCard(uint32_t value, uint32_t width);
// Ends the current line of standard output.
void WrLn();

// Writes `message` and a line end to standard error and ends the run.
[[noreturn]] void FatalError(const char* message);

// Every code the failure report is raised with, and the text that goes with
// it. A code is written in decimal; only these ten occur.
enum FailureCode : uint32_t {
  kInvalidIndex = 0,      // "invalid index": an index outside the table
  kHardDeviceError = 4,   // "IOException.hardDeviceError XXXXXXXXH": a write the
                          // system refused, with the system's error code
  kWholeOverflow = 5,     // "whole overflow": a checked addition carried out of
                          // 32 bits, or a subtraction went below zero
  kStackSmashed = 7,      // "stack smashed": a protected function found its copy
                          // of the stack guard overwritten (Linux)
  kBadMemory = 10,        // "bad memory access": a machine fault reading, writing
                          // or running memory that is not there for it
  kStackOverflow = 11,    // "stack overflow": the stack ran out
  kBadInstruction = 12,   // "bad instruction": an illegal instruction or a trap
  kArithmeticFault = 13,  // "arithmetic fault": an integer division by zero
  kSyscallFiltered = 14,  // "system call refused by a filter" (Linux)
  kUserBreak = 21,        // "USER BREAK": a console interrupt
};

// Writes the failure report and the post-mortem file, and ends the run. The
// history starts at the call of FailureReport.
[[noreturn, gnu::noinline]] void FailureReport(uint32_t code, const char* text);

}  // namespace console
