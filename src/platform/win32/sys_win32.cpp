// SPDX-License-Identifier: MIT
// The system seam on Windows: standard handles, WriteFile, the console
// control handler, the module's own file name.
#include "platform/sys.h"

#include <windows.h>

#include "platform/win32/ntsecurity.h"

#include "platform/replacing.h"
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
// program's own file names are plain ASCII.
struct WideName {
  wchar_t text[MAX_PATH];

  explicit WideName(const char* name) {
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < MAX_PATH; ++n) text[n] = static_cast<unsigned char>(name[n]);
    text[n] = L'\0';
  }
};

// One character's UTF-8 bytes.
struct Utf8Char {
  char bytes[4];
  uint32_t len;
};

bool HighSurrogate(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool LowSurrogate(uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

// The character that starts at w[i] of the n UTF-16 units, in UTF-8; `i`
// moves past it. Written here, not by the system, whose conversions may
// allocate. A surrogate without its partner (a name Windows accepts, though
// it is no text) is written as the three bytes its own value would take, as
// if it were a character: strict UTF-8 readers refuse those bytes, but the
// path still names its one file.
Utf8Char NextUtf8(const wchar_t* w, uint32_t n, uint32_t& i) {
  uint32_t c = static_cast<uint16_t>(w[i++]);
  if (HighSurrogate(c) && i < n && LowSurrogate(static_cast<uint16_t>(w[i]))) {
    c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(w[i++]) - 0xDC00);
  }
  Utf8Char u{};
  if (c < 0x80) {
    u.bytes[0] = static_cast<char>(c);
    u.len = 1;
    return u;
  }
  // The lead byte's marks for 2, 3 and 4 bytes; then six bits a byte.
  u.len = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (uint32_t k = u.len - 1; k > 0; --k, c >>= 6)
    u.bytes[k] = static_cast<char>(0x80 | (c & 0x3F));
  u.bytes[0] = static_cast<char>(kLead[u.len] | c);
  return u;
}

// The UTF-8 of the n units at w, as much of it as fits in `cap` bytes: a
// character that does not fit whole is left out with all that follows, so
// that a cut never splits one. Returns the bytes written.
uint32_t ToUtf8(const wchar_t* w, uint32_t n, char* to, uint32_t cap) {
  uint32_t len = 0;
  for (uint32_t i = 0; i < n;) {
    const Utf8Char u = NextUtf8(w, n, i);
    if (u.len > cap - len) break;
    for (uint32_t k = 0; k < u.len; ++k) to[len++] = u.bytes[k];
  }
  return len;
}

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

// How often the name is tried again when what stood under it went away
// between two looks.
constexpr uint32_t kCreateTries = 8;

struct Made {
  HANDLE file;
  Place place;
  wchar_t beside[kBesideMax];
};

// The file the run made: one at most, on the fatal path.
constinit Made made{INVALID_HANDLE_VALUE, Place::kNamed, {}};

// What the system answers about its processors' interrupts, which its
// documentation offers as an unpredictable seed for a generator (Wine's
// answer is random bytes): 24 bytes a processor, refused whole when the
// buffer holds fewer than the system has. Kept here, not on the stack,
// which the fatal path keeps small.
constexpr ULONG kSystemInterruptInformation = 23;
constexpr ULONG kSeedRoom = 24 * 1024;  // a thousand processors
alignas(8) constinit unsigned char seed[kSeedRoom]{};

// Random bytes for the name beside, at its try `tries`: the whole of that
// answer folded into them. It is a system call of ntdll, which every process
// has mapped: nothing is loaded or allocated on the fatal path, as the C
// runtime's rand_s would at its first call (it looks up the system's
// generator, whose library the program does not load). Where the system
// gives nothing, the clock stands in; the try is mixed in either way, so
// that each try differs.
void RandomBytes(unsigned char (&to)[kBesideRandom], uint32_t tries) {
  ULONG n = 0;
  if (!win32::Succeeded(
          NtQuerySystemInformation(kSystemInterruptInformation, seed, sizeof seed, &n)) ||
      n == 0 || n > sizeof seed) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    for (n = 0; n < sizeof now.QuadPart; ++n) {
      seed[n] = static_cast<unsigned char>(static_cast<uint64_t>(now.QuadPart) >> (8 * n));
    }
  }
  uint64_t h = 0xCBF29CE484222325U;
  for (ULONG i = 0; i < n; ++i) h = (h ^ seed[i]) * 0x100000001B3U;
  h ^= uint64_t{tries} * 0x9E3779B97F4A7C15U;
  for (uint32_t k = 0; k < kBesideRandom; ++k) to[k] = static_cast<unsigned char>(h >> (8 * k));
}

// A new file, which its handle may remove again (DELETE) and rename;
// others may read it meanwhile.
HANDLE CreateNew(const wchar_t* name) {
  return CreateFileW(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True when the file's end can be set: set where it is.
bool LetsItselfBeCut(HANDLE f) {
  FILE_END_OF_FILE_INFO end{};
  return GetFileSizeEx(f, &end.EndOfFile) &&
         SetFileInformationByHandle(f, FileEndOfFileInfo, &end, sizeof end);
}

// A stale file under the name that cannot be replaced (a directory the user
// may not change, or a process holding it open): it is written over, from
// its start, only when it is a plain file of the caller's with a single
// link, opened without following a link, that lets itself be cut. Anything
// else stays as it is. Its old content stays until the first line is in
// place (PutInPlace). Others may only read it meanwhile, so a process that
// holds it open for writing keeps it from being opened.
HANDLE ReuseStale(const wchar_t* name) {
  const HANDLE f = CreateFileW(name, GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return f;
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD odd = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (GetFileInformationByHandle(f, &info) && (info.dwFileAttributes & odd) == 0 &&
      info.nNumberOfLinks == 1 && GetFileType(f) == FILE_TYPE_DISK && OwnedByCaller(f) &&
      LetsItselfBeCut(f)) {
    return f;
  }
  CloseHandle(f);
  return INVALID_HANDLE_VALUE;
}

// What stands under a name that a new file could not be made under.
enum class Standing : uint8_t {
  kGone,  // nothing by now: the name may be tried again
  kKept,  // a directory, another user's, or not described: stays, and no file is made
  kFile,  // replaced by a file made beside it
  kHeld,  // open in another process, or not to be removed by this one
};

// Looked at without following a link, with the right to delete it and no
// sharing at all, as a rename over it would need: that open fails while
// another process holds the file (Windows refuses to replace such a file,
// unless the holder let it be deleted and the system deletes the POSIX way;
// Wine always refuses). Only an entry of the user's own is replaced, whoever
// the user is.
Standing LookAtStale(const wchar_t* name) {
  const HANDLE f =
      CreateFileW(name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? Standing::kGone : Standing::kHeld;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool replaceable = GetFileInformationByHandle(f, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                           OwnedByCaller(f);
  CloseHandle(f);
  return replaceable ? Standing::kFile : Standing::kKept;
}

// Something stands under the name: a file is made beside it, to replace it
// once it holds a line, so that a run that cannot make the file or write a
// byte into it leaves the old one as it was. A name beside that is taken is
// stepped around, never removed. Where no file can be made beside it (a
// directory the user may not change), the stale file is written over, as
// ReuseStale says.
HANDLE CreateBeside(const wchar_t* name) {
  HANDLE f = INVALID_HANDLE_VALUE;
  for (uint32_t tries = 0; tries < kBesideTries; ++tries) {
    unsigned char random[kBesideRandom]{};
    RandomBytes(random, tries);
    NameBeside(name, random, made.beside);
    f = CreateNew(made.beside);
    if (f != INVALID_HANDLE_VALUE) {
      made.place = Place::kBeside;
      return f;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return INVALID_HANDLE_VALUE;
  made.place = Place::kOverStale;
  return ReuseStale(name);
}

// Removes the file the run made through its own handle, whatever name it
// stands under by now; a stale file written over keeps its old content past
// what was written, as nothing of the new file is in place. Nothing is ever
// removed by its name, which another process may have made a link meanwhile.
void DropMade(HANDLE f) {
  if (made.place == Place::kOverStale) return;
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(f, FileDispositionInfo, &gone, sizeof gone);
}

// The file beside the name takes the name in one step, through its own
// handle, replacing what stands there.
bool RenameOver(HANDLE f, const wchar_t* name) {
  // Not cleared first: clearing the whole buffer may become a call of the
  // C library's memset. The fields and the name's length say what counts,
  // and a NUL ends the name all the same: Wine reads it up to one.
  union {
    FILE_RENAME_INFO info;
    unsigned char room[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  } to;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  to.info.Flags = 0;
  to.info.ReplaceIfExists = TRUE;
  to.info.RootDirectory = nullptr;  // a bare name: the same directory
  uint32_t n = 0;
  for (; name[n] != L'\0' && n < MAX_PATH; ++n) to.info.FileName[n] = name[n];
  to.info.FileName[n] = L'\0';
  to.info.FileNameLength = n * sizeof(wchar_t);
  return SetFileInformationByHandle(f, FileRenameInfo, &to, sizeof to) != 0;
}

// Puts the made file under the name: the one beside it replaces what stood
// there; a stale file written over is cut where the writing stands.
bool PutMade(HANDLE f, const wchar_t* name) {
  bool placed = true;
  if (made.place == Place::kBeside) {
    // Looked at again: another user may have put a file under a name that
    // stood free, which no rename of this run replaces.
    const Standing stale = LookAtStale(name);
    placed = (stale == Standing::kGone || stale == Standing::kFile) && RenameOver(f, name);
  } else if (made.place == Place::kOverStale) {
    placed = SetEndOfFile(f) != 0;
  }
  if (placed) made.place = Place::kNamed;
  return placed;
}

// How far the file has been written.
bool WrittenUpTo(HANDLE f, LONGLONG& at) {
  LARGE_INTEGER here{};
  if (!SetFilePointerEx(f, LARGE_INTEGER{}, &here, FILE_CURRENT)) return false;
  at = here.QuadPart;
  return true;
}

}  // namespace

Handle CreateReplacing(const char* name) {
  const WideName wide(name);
  made.file = INVALID_HANDLE_VALUE;
  made.place = Place::kNamed;
  // Made afresh where the name stands free: CREATE_NEW never writes through
  // a link another process slips in. Otherwise made beside it, and put in
  // its place by PutInPlace; a stale file held open is written over.
  HANDLE f = INVALID_HANDLE_VALUE;
  for (uint32_t tries = 0; tries < kCreateTries; ++tries) {
    f = CreateNew(wide.text);
    if (f != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    const Standing stale = LookAtStale(wide.text);
    if (stale == Standing::kGone) continue;
    if (stale == Standing::kFile) {
      f = CreateBeside(wide.text);
    } else if (stale == Standing::kHeld) {
      made.place = Place::kOverStale;
      f = ReuseStale(wide.text);
    }
    break;
  }
  if (f == INVALID_HANDLE_VALUE) return kNoFile;
  made.file = f;
  return reinterpret_cast<Handle>(f);
}

bool PutInPlace(Handle h, const char* name) {
  if (H(h) != made.file) return true;
  const WideName wide(name);
  if (PutMade(H(h), wide.text)) return true;
  DropMade(H(h));
  return false;
}

void Close(Handle h) { CloseHandle(H(h)); }

bool CloseRefused(Handle h, const char* name) {
  // A file of its own making is removed by its own handle, whatever the
  // name stands for by now. A stale file written over tells by how far it
  // was written, and stays as it was when that is nowhere.
  LONGLONG size = 0;
  bool known = false;
  if (H(h) == made.file && made.place == Place::kOverStale) {
    known = WrittenUpTo(H(h), size);
  } else {
    LARGE_INTEGER whole{};
    known = GetFileSizeEx(H(h), &whole) != 0;
    size = whole.QuadPart;
  }
  // Cut short after its first bytes, the file takes the name all the same.
  const bool held = !known || size > 0;
  bool kept = false;
  if (held) {
    kept = PutInPlace(h, name);
  } else {
    DropMade(H(h));
  }
  CloseHandle(H(h));
  made.file = INVALID_HANDLE_VALUE;
  return kept;
}

namespace {

// The executable's path as the system has it, ample for any cut the
// post-mortem file makes.
constexpr DWORD kWidePathMax = 512;

}  // namespace

uint32_t ExePath(char* buf, uint32_t cap) {
  // A name the system cuts to fit its buffer ends in a NUL in the last
  // place: ask with room to spare, then cut to `cap` bytes here, between
  // two characters.
  wchar_t full[kWidePathMax];
  const DWORD n = GetModuleFileNameW(nullptr, full, kWidePathMax);
  return ToUtf8(full, n < kWidePathMax ? n : kWidePathMax - 1, buf, cap);
}

// Windows keeps the raw command line, quotes and all, which the argument
// vector would have lost. It is handed on in UTF-8, a piece at a time.
void CommandLine(const Args& /*args*/, Feed feed, void* ctx) {
  const wchar_t* line = GetCommandLineW();
  uint32_t n = 0;
  while (line[n] != L'\0') ++n;
  char piece[64];
  uint32_t len = 0;
  for (uint32_t i = 0; i < n;) {
    const Utf8Char u = NextUtf8(line, n, i);
    if (len + u.len > sizeof piece) {
      feed(ctx, piece, len);
      len = 0;
    }
    for (uint32_t k = 0; k < u.len; ++k) piece[len++] = u.bytes[k];
  }
  if (len > 0) feed(ctx, piece, len);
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

// The stack kept back for a stack overflow: Windows raises the overflow with
// this much left, and the failure report and its history walk run there,
// below the system's own dispatch of the exception.
constexpr ULONG kOverflowRoom = 64 * 1024;

// Wine grants no such room: it commits a thread's whole stack, keeps its
// guard page at the very end and raises the overflow a few KiB above it,
// where the report ran out of stack and Wine ended the thread with nothing
// written. Where that little is left, the report moves to a stack of the
// program's own, as on Linux; where the room was granted, it stays on the
// thread's stack, within the bounds the system's own code expects of it.
// Zero-filled data, whose pages become resident only when a report reaches
// them.
alignas(16) constinit char overflowStack[kOverflowRoom]{};
// Less room than this below the overflow handler, down to the start of the
// stack, and the report moves: half the room kept back, which Windows grants
// whole and Wine leaves a few pages of.
constexpr Addr kRoomToStay = 32 * 1024;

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

// The room the stack has left below `p`; none where the system cannot tell.
Addr RoomBelow(const void* p) {
  MEMORY_BASIC_INFORMATION m{};
  if (VirtualQuery(p, &m, sizeof m) == 0) return 0;
  return reinterpret_cast<Addr>(p) - reinterpret_cast<Addr>(m.AllocationBase);
}

// Where a stack overflow's report starts on the program's own stack.
[[noreturn]] void EnterOverflow() {
  faulted(Fault::Stack, reinterpret_cast<const void*>(win32::ProgramCounter(interrupted)));
  __builtin_unreachable();  // `faulted` never returns
}

// Called for every exception before the system looks for a handler in the
// frames, which takes stack of its own: a stack overflow with too little room
// left continues in EnterOverflow on overflowStack, its context kept for the
// history as the last-chance handler keeps it. Anything else, and an
// overflow with room, goes on to that handler.
LONG CALLBACK OnOverflow(EXCEPTION_POINTERS* e) {
  if (e->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW ||
      RoomBelow(__builtin_frame_address(0)) >= kRoomToStay) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  win32::KeepInterrupted(*e->ContextRecord);
  CONTEXT& c = *e->ContextRecord;
  c.*win32::kStackPointer = reinterpret_cast<Addr>(overflowStack + sizeof overflowStack);
  *win32::EnterAsCalled(c, &EnterOverflow) = 0;  // no caller: the history starts at the fault
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// No filter refuses a call by an exception here: `ending` is not asked.
void WatchFaults(EnterFault enter, Ending /*ending*/) {
  faulted = enter;
  ULONG room = kOverflowRoom;
  SetThreadStackGuarantee(&room);
  // After any other vectored handler, such as the history walk's own.
  AddVectoredExceptionHandler(0, OnOverflow);
  SetUnhandledExceptionFilter(OnUnhandled);
}

void ClaimReportRoom() { TouchStack<kReportRoom>(); }

void Exit(uint32_t status) { ExitProcess(status); }

}  // namespace sys
