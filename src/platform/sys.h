// SPDX-License-Identifier: MIT
// The one seam between the program and the operating system.
//
// Everything the console facility needs from the system goes through these
// few functions. One implementation per system is linked in at build time
// (posix/ or win32/); unit tests link a fake instead. Every function here may
// be called from the fatal-stop path, so implementations use only calls that
// are safe inside an interrupt and allocate nothing.
//
// The rules every implementation keeps:
//
// Interrupted calls. Every retry makes progress or waits: nothing spins. A
// call the system answers "interrupted" (EINTR) is tried again at once only
// when a handler of the program's own ran meanwhile, once for each run of
// it. A read or a write so answered without a run of a handler (the kernel
// answers a blocked write with a send timeout so after a stop and continue,
// or when a tracer attaches) is tried once more after a wait for the handle;
// a second such answer before the call has made progress is the call's
// error, as is such an answer to the wait (a file system or a filter may
// give it to every call). A write or wait that is tried again after no
// progress has either waited for the handle or pauses first. Exit tries
// each way to end the process once.
//
// Stale files. CreateReplacing makes the post-mortem file afresh, never
// writing through what stood under its name, and never losing what stood
// there to a file that holds nothing:
//   - where the name stands free, the file is made under it;
//   - a file, a symbolic link or a named pipe of the user's own under the
//     name is replaced by a file made beside it, once that holds its first
//     line (PutInPlace); a link's target stays as it is, and a file another
//     run made meanwhile is replaced in the same way;
//   - the name beside holds random bytes from the system, so that no other
//     run (of the same process id in another pid namespace, say) and no
//     other user can count on it; one found taken is never removed, but
//     stepped around with new bytes, a few times at most (replacing.h);
//   - anything another user owns under the name stays as it was, whoever
//     the program runs as, root included, and whatever the directory would
//     let it do; it is looked at again just before it would be replaced;
//   - where the directory lets no file be made beside it (a directory the
//     user may not change), the stale file is written over only when it is
//     a regular file of the user's own with a single link and no mount over
//     it, looked at before and after it is opened; its old content is cut
//     away once the first line is in place;
//   - where a directory or a mount stands under the name, or the system
//     will not describe what does, it stays as it was, and no file is made.
// Nothing is removed but a file the program made itself, checked to be the
// one it holds open; on Windows through that handle.
// A file the program made and could not write a byte into is removed again
// where the name still stands for it, and a stale file written over that
// took no byte keeps its content (CloseRefused). On Windows, whose files
// cannot be replaced while another process holds them, a held stale file is
// written over as in a directory the user may not change, and never
// deleted.
#pragma once

#include <stdint.h>

namespace sys {

// An open file as the system names it: a descriptor or a HANDLE.
using Handle = intptr_t;

// Called once, before the first write: from then on every write the system
// refuses comes back from WriteAll as an error code instead of ending the
// process some other way (the signal of a broken pipe or of a file-size
// limit).
void RefuseInsteadOfSignals();

// What stands behind a standard handle, settled once when a stream opens.
enum class Kind : uint8_t {
  Disk,     // a regular file: worth a buffer
  Device,   // a terminal, pipe, socket or device, or no handle at all
  Invalid,  // the system says the handle is invalid: discard all output
};

Handle StdOut();
Handle StdErr();
Kind KindOf(Handle h);

// Writes all n bytes, going on after short writes and interruptions. A
// handle that does not block (a descriptor the parent made non-blocking, a
// pipe in no-wait mode) is waited on until it takes more; its mode is shared
// with the parent and stays as it is, and the wait makes no system call
// until the handle is found full. An interrupt during the wait is taken as
// during any other write. A write that hands over nothing for no such reason
// is refused with the system's code for a failing device.
// Returns 0, or the system's error code for the write that was refused.
uint32_t WriteAll(Handle h, const char* p, uint32_t n);

// Creates `name` in the current directory for writing, replacing whatever
// stands under that name without writing through it. Never hands back one
// of the standard handles. Returns kNoFile when it cannot, and then leaves
// no file of its own making, and what stood under the name as it was.
inline constexpr Handle kNoFile = -1;
Handle CreateReplacing(const char* name);

// Puts the file CreateReplacing made under `name` in place of what stood
// there, once it holds its first line; until then what stood there stays as
// it was (where the system makes the file under the name at once, this does
// nothing). Returns false when the name cannot be replaced: the file is then
// dropped, and its handle is still to be closed.
bool PutInPlace(Handle h, const char* name);
void Close(Handle h);

// Closes a file that CreateReplacing made for `name` and that was refused
// a write. One that holds something is put in place as PutInPlace does. One
// that holds not a byte is removed as well, as long as the name it stands
// under still stands for it (an empty file would pass for a report that was
// written); where the name cannot be removed, or the system will not say
// whether it still stands for the file, it stays empty. Returns true when
// the file holds something and stands under `name`, or when the system
// cannot tell its size.
bool CloseRefused(Handle h, const char* name);

// The full path of the running executable, cut to `cap` bytes. Windows
// gives it in UTF-8, cut between characters. Returns its length; 0 when the
// system cannot tell.
uint32_t ExePath(char* buf, uint32_t cap);

// The argument vector the process started with, as main was handed it: kept
// where it is, never copied.
struct Args {
  int argc;
  const char* const* argv;
};

// Hands the raw command line to `feed`, in one or more pieces, in order.
// Where the system keeps no raw command line of its own (Linux), it is the
// arguments of `args` joined by single spaces; elsewhere `args` is not used
// (Windows gives its command line in UTF-8).
using Feed = void (*)(void* ctx, const char* p, uint32_t n);
void CommandLine(const Args& args, Feed feed, void* ctx);

// A place in the code: the offset from the start of the executable's section
// that holds it, and that section's index. A place outside every section of
// the executable has the section kNoSection and keeps its run-time address
// (its low 32 bits) as the offset.
struct CodePos {
  uint32_t offset;
  uint32_t section;
};
inline constexpr uint32_t kNoSection = 0xFFFFFFFF;

// Walks the calls that led to the caller, innermost first. The walk starts at
// the frame whose code address is `from` (a return address, or the exact
// address of an interrupted instruction) and ends with the frame of the
// function that holds `last` (a return address inside `main`). Each frame is
// given to `visit`, which returns false to stop the walk. A frame that is a
// return address is named by its call instruction, not by the instruction
// after it. A fault while the walk reads a frame (a corrupt stack, a position
// that cannot be read) ends the walk there, not the process: the frames
// already given stand.
using Visit = bool (*)(void* ctx, CodePos pos);
void History(const void* from, const void* last, Visit visit, void* ctx);

// Console interrupts (Ctrl+C, Ctrl+Break). On each one the platform asks
// `claim` whether to divert the main thread now; when it says yes it calls
// `enter` on the main thread with the interrupted code address, and `enter`
// does not return. When it says no, the interrupt counts as handled.
// An interrupt the parent process set to be ignored stays ignored.
struct Breaks {
  bool (*claim)();
  void (*enter)(const void* at);  // never returns
};
void WatchBreaks(const Breaks& breaks);

// Machine faults: an instruction of the program's own that the machine
// refused to run. From the call on, each such fault calls `enter` on the
// thread that faulted, on a stack the platform keeps for it (the fault may be
// that the thread's own stack ran out), with the kind of fault and the
// address of the faulting instruction, and `enter` does not return. A fault
// during `enter` calls it again. The same signals sent by any process (the
// system marks a sent signal as sent, whatever sender it names) keep the
// action they had.
//
// A system call that a filter refuses by a signal (Fault::Filter) while
// `ending` says the run is ending (a fatal stop, or the end of the run,
// under way) is no fault: it fails with an error, as a call the filter
// refuses with one, and the program goes on without it.
enum class Fault : uint8_t {
  Memory,       // a bad memory access: no page there, or not this kind of access
  Stack,        // the stack ran out
  Instruction,  // an instruction the machine will not run, or a trap
  Arithmetic,   // an integer division by zero, or an arithmetic trap
  Filter,       // a system call that a filter refused by a signal (Linux)
};
using EnterFault = void (*)(Fault kind, const void* at);  // never returns
using Ending = bool (*)();
void WatchFaults(EnterFault enter, Ending ending);

// Makes sure the stack holds the room a failure report about to start
// needs below its caller (kReportRoom): where it does not, the stack runs
// out here, before the report has written a byte, and that fault is entered
// as any other. Does nothing where such a fault could not be reported (on
// Linux, a thread without the signal stack, such as one a test made) or
// cannot happen (on the signal stack itself).
inline constexpr uint32_t kReportRoom = 4 * 1024;
void ClaimReportRoom();

// Ends the process with `status`. Where the system refuses that, it ends it
// another way, by a fatal signal at worst, or waits, costing nothing, for
// something outside to end it.
[[noreturn]] void Exit(uint32_t status);

}  // namespace sys
