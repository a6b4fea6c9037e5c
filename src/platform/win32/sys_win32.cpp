// SPDX-License-Identifier: MIT
// The system seam on Windows: standard handles, WriteFile, the console
// control handler, the module's own file name.
#include "platform/sys.h"

#include <windows.h>

#include "platform/win32/ntsecurity.h"

#include "platform/stack_room.h"
#include "platform/win32/context.h"

namespace sys {
namespace {

HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }

constinit Breaks watched{};
constinit HANDLE mainThread = nullptr;
// Counts the writes the interrupt handler cancelled (see OnControl): a
// cancelled write is tried again only when this count moved meanwhile.
constinit volatile LONG cancels = 0;

CONTEXT interrupted;  // written by the handler while the main thread is suspended
constinit bool diverted = false;

// Where the diverted main thread starts: the interrupted position goes to
// `enter` from here, since a new context need not carry the registers that
// pass arguments (Wine keeps only the control registers of a thread stopped
// in a system call).
[[noreturn]] void EnterInterrupted() {
  watched.enter(reinterpret_cast<const void*>(win32::ProgramCounter(interrupted)));
  __builtin_unreachable();  // enter never returns
}

// The new frame is written from the handler's thread, where touching the
// main thread's guard page would fault: it must lie in stack the main thread
// has already used.
bool Usable(const void* p) {
  MEMORY_BASIC_INFORMATION m{};
  return VirtualQuery(p, &m, sizeof m) != 0 && m.State == MEM_COMMIT &&
         (m.Protect & PAGE_GUARD) == 0 && (m.Protect & PAGE_READWRITE) != 0;
}

// Points the suspended main thread's context at EnterInterrupted, as if the
// interrupted instruction had called it: the interrupted address is the
// return address of the new frame, so that the history walks on from there.
bool Divert(CONTEXT c) {
  const Addr at = win32::ProgramCounter(c);
  Addr* const ret = win32::EnterAsCalled(c, &EnterInterrupted);
  if (!Usable(ret)) return false;
  *ret = at;
  c.ContextFlags = CONTEXT_CONTROL;
  return SetThreadContext(mainThread, &c) != 0;
}

// Runs on a thread of its own that the system starts for each event; the
// main thread goes on meanwhile, so it is held still while it is looked at.
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // close, logoff, shutdown
  if (SuspendThread(mainThread) == static_cast<DWORD>(-1)) return FALSE;
  CONTEXT c{};
  c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (!GetThreadContext(mainThread, &c)) {
    ResumeThread(mainThread);
    return FALSE;
  }
  if (!watched.claim()) {  // held back, or the run is ending
    ResumeThread(mainThread);
    return TRUE;
  }
  win32::KeepInterrupted(c);
  if (!Divert(c)) {
    ResumeThread(mainThread);
    return FALSE;
  }
  ResumeThread(mainThread);
  // The new context takes effect when the thread comes back from the
  // system; a write blocked on a full pipe would keep it there. Its
  // cancellation is not a refusal (see WriteAll), and is counted first.
  InterlockedIncrement(&cancels);
  CancelSynchronousIo(mainThread);
  return TRUE;
}

}  // namespace

namespace win32 {

void KeepInterrupted(const CONTEXT& c) {
  interrupted = c;
  diverted = true;
}

bool Interrupted(const void* at, CONTEXT& c) {
  if (!diverted || ProgramCounter(interrupted) != reinterpret_cast<Addr>(at)) return false;
  c = interrupted;
  return true;
}

}  // namespace win32

void RefuseInsteadOfSignals() {}  // Windows ends no process for a refused write

// The console asks for each handle once, at start-up.
Handle StdOut() { return reinterpret_cast<Handle>(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle StdErr() { return reinterpret_cast<Handle>(GetStdHandle(STD_ERROR_HANDLE)); }

Kind KindOf(Handle h) {
  const HANDLE f = H(h);
  if (f == INVALID_HANDLE_VALUE) return Kind::Invalid;
  // NULL, no handle at all, is written to like a device and refuses.
  if (f != nullptr && GetFileType(f) == FILE_TYPE_DISK) return Kind::Disk;
  return Kind::Device;
}

namespace {
constexpr DWORD kNoWaitPause = 15;  // milliseconds, about a tick of the clock
}  // namespace

// Every try again either follows progress or waits: a write is tried again
// at once only after the interrupt handler cancelled it.
uint32_t WriteAll(Handle h, const char* p, uint32_t n) {
  while (n > 0) {
    DWORD done = 0;
    const LONG cancelled = cancels;
    if (!WriteFile(H(h), p, n, &done, nullptr)) {
      const DWORD e = GetLastError();
      // Cancelled by the interrupt handler (see OnControl), which cancels
      // whatever write the main thread is in: when that is already one of
      // the failure report's own, it goes on. A cancellation from anywhere
      // else is a refusal like any other, or it could be repeated for ever.
      if (e != ERROR_OPERATION_ABORTED || cancels == cancelled) return e;
    } else if (done == 0) {
      // A pipe takes nothing only when the parent set it to PIPE_NOWAIT and
      // it is full. Its mode is shared with the parent and stays as it is;
      // with no way to wait for room, the program looks again after a
      // while, and an interrupt meanwhile diverts this thread as in any
      // other wait. Anywhere else a write that hands over nothing would be
      // tried forever.
      if (GetFileType(H(h)) != FILE_TYPE_PIPE) return ERROR_WRITE_FAULT;
      Sleep(kNoWaitPause);
    }
    p += done;
    n -= done;
  }
  return 0;
}

namespace {

// Reached on the diverted main thread too, so the name is widened here, on
// the stack, and the wide calls are used: the ANSI ones may convert it on the
// process heap, whose lock the interrupted thread could be holding. The
// program's file names are plain ASCII.
struct WideName {
  wchar_t text[MAX_PATH];

  explicit WideName(const char* name) {
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < MAX_PATH; ++n) text[n] = static_cast<unsigned char>(name[n]);
    text[n] = L'\0';
  }
};

// True when the file's owner is the user this process runs as. Asked of
// ntdll, which the process loads in any case.
bool OwnedByCaller(HANDLE f) {
  alignas(8) unsigned char sd[512];
  ULONG need = 0;
  PSID owner = nullptr;
  BOOLEAN defaulted = FALSE;
  if (!win32::Succeeded(
          NtQuerySecurityObject(f, OWNER_SECURITY_INFORMATION, sd, sizeof sd, &need)) ||
      !win32::Succeeded(RtlGetOwnerSecurityDescriptor(sd, &owner, &defaulted)) ||
      owner == nullptr) {
    return false;
  }
  HANDLE token = nullptr;
  if (!win32::Succeeded(NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))) return false;
  alignas(8) unsigned char user[256];
  const bool same =
      win32::Succeeded(NtQueryInformationToken(token, TokenUser, user, sizeof user, &need)) &&
      RtlEqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, owner);
  CloseHandle(token);
  return same;
}

// How often a file another run made under the name meanwhile is replaced.
constexpr uint32_t kCreateTries = 8;

// A stale file under the name that could not be deleted (a directory the
// user may not change, or a process holding it open without letting it be
// deleted): it is written over, emptied first, only when it is a plain file
// of the caller's with a single link, opened without following a link.
// Anything else stays as it is.
HANDLE ReuseStale(const wchar_t* name) {
  const HANDLE f = CreateFileW(name, GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return f;
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD odd = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (GetFileInformationByHandle(f, &info) && (info.dwFileAttributes & odd) == 0 &&
      info.nNumberOfLinks == 1 && GetFileType(f) == FILE_TYPE_DISK && OwnedByCaller(f) &&
      SetEndOfFile(f)) {  // at offset 0: empty
    return f;
  }
  CloseHandle(f);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

Handle CreateReplacing(const char* name) {
  const WideName wide(name);
  // CREATE_ALWAYS would write through a link standing under the name:
  // remove the name first, then insist on a new file. A file that stands
  // again once the name was found free was made by another run meanwhile:
  // it is replaced in turn, a few times at most.
  HANDLE f = INVALID_HANDLE_VALUE;
  for (uint32_t tries = 0; tries < kCreateTries; ++tries) {
    const bool wasFree = DeleteFileW(wide.text) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    f = CreateFileW(wide.text, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    if (!wasFree) {
      f = ReuseStale(wide.text);
      break;
    }
  }
  return f == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<Handle>(f);
}

// The file is made under its name at once (CreateReplacing frees the name
// first): there is nothing left to put in place.
bool PutInPlace(Handle /*h*/, const char* /*name*/) { return true; }

void Close(Handle h) { CloseHandle(H(h)); }

bool CloseRefused(Handle h, const char* /*name*/) {
  // The handle itself removes the file, whatever the name stands for by
  // now: a file made afresh has the right to (DELETE), a reused one has not
  // and stays.
  LARGE_INTEGER size{};
  const bool empty = GetFileSizeEx(H(h), &size) && size.QuadPart == 0;
  if (empty) {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(H(h), FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(H(h));
  return !empty;
}

uint32_t ExePath(char* buf, uint32_t cap) {
  // A name the system cuts to fit its buffer ends in a NUL in the last
  // place: ask with room to spare, then cut to `cap` here.
  char full[1024];
  const DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
  const uint32_t k = n < cap ? n : cap;
  for (uint32_t i = 0; i < k; ++i) buf[i] = full[i];
  return k;
}

// Windows keeps the raw command line, quotes and all, which the argument
// vector would have lost.
void CommandLine(const Args& /*args*/, Feed feed, void* ctx) {
  const char* line = GetCommandLineA();
  uint32_t n = 0;
  while (line[n] != '\0') ++n;
  feed(ctx, line, n);
}

void WatchBreaks(const Breaks& breaks) {
  watched = breaks;
  // The handler runs on another thread and needs a real handle to this one.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return;
  }
  // A parent that started the program with Ctrl+C ignored keeps it so: the
  // system does not call handlers for an ignored Ctrl+C.
  SetConsoleCtrlHandler(OnControl, TRUE);
}

namespace {

constinit EnterFault faulted = nullptr;

// The stack kept back for a stack overflow: the failure report and its
// history walk run on it, below the system's own dispatch of the exception.
constexpr ULONG kOverflowRoom = 64 * 1024;

// The kind of each exception the machine raises for an instruction of the
// program's own; false for any other, which the system ends as it would.
bool FaultOf(DWORD code, Fault& kind) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: kind = Fault::Memory; return true;
    case EXCEPTION_STACK_OVERFLOW: kind = Fault::Stack; return true;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP: kind = Fault::Instruction; return true;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK: kind = Fault::Arithmetic; return true;
    default: return false;
  }
}

// The system's last chance for an exception nothing handled, on the thread
// that raised it: the history starts at the exception's context, as at an
// interrupt's.
LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* e) {
  Fault kind = Fault::Memory;
  if (!FaultOf(e->ExceptionRecord->ExceptionCode, kind)) return EXCEPTION_CONTINUE_SEARCH;
  win32::KeepInterrupted(*e->ContextRecord);
  faulted(kind, reinterpret_cast<const void*>(win32::ProgramCounter(*e->ContextRecord)));
  return EXCEPTION_CONTINUE_SEARCH;  // not reached: `faulted` ends the run
}

}  // namespace

void WatchFaults(EnterFault enter) {
  faulted = enter;
  ULONG room = kOverflowRoom;
  SetThreadStackGuarantee(&room);
  SetUnhandledExceptionFilter(OnUnhandled);
}

void ClaimReportRoom() { TouchStack<kReportRoom>(); }

void Exit(uint32_t status) { ExitProcess(status); }

}  // namespace sys
