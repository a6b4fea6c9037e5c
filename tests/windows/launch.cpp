// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// Starts the program the way only a Windows parent can, for the black-box
// suite under Wine:
//
//   launch stdout=invalid PROGRAM [ARG...]  standard output INVALID_HANDLE_VALUE
//   launch stdout=null PROGRAM [ARG...]     no standard output at all (NULL)
//   launch ctrl-c PROGRAM [ARG...]          Ctrl+C, or Ctrl+Break, on the shared
//   launch ctrl-break PROGRAM [ARG...]      console once a line arrives on
//   launch ctrl-c-ignored PROGRAM [ARG...]  standard input; the last with Ctrl+C
//                                           ignored, as the child inherits it.
//                                           With the event handled, "diverted"
//                                           on standard error once the
//                                           program's main thread has been
//                                           given a new place to go on from
//   launch stdout=nowait PROGRAM [ARG...]   standard output a pipe of 16 bytes in
//                                           non-blocking mode (PIPE_NOWAIT); once
//                                           the program has filled it, "full" on
//                                           standard error, and once a line
//                                           arrives on standard input, the pipe
//                                           emptied a few bytes at a time onto
//                                           the launcher's standard output
//   launch hold-stale PROGRAM [ARG...]      errinfo.$$$ in the current directory
//                                           held open while the program runs,
//                                           shared for reading and writing but
//                                           not for deleting, so that the
//                                           program cannot delete it
//   launch hold-stale-deletable PROGRAM [ARG...]
//                                           the same, shared for deleting too
//
// The other standard handles are passed on as they are. The exit status is
// the program's, or 125 when the launcher fails (with a line on standard
// error saying what failed).
#include <windows.h>
#include <winternl.h>

#include <string>

namespace {

// The child's command line: the launcher's own less its first two words.
const char* ChildCommandLine() {
  const char* p = GetCommandLineA();
  for (int word = 0; word < 2; ++word) {
    while (*p == ' ' || *p == '\t') ++p;
    bool quoted = false;
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '"') quoted = !quoted;
      ++p;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

[[noreturn]] void Fail(const std::string& what, HANDLE child = nullptr) {
  const std::string text =
      "launch: " + what + " failed, error " + std::to_string(GetLastError()) + "\n";
  if (child != nullptr) TerminateProcess(child, 125);
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done,
            nullptr);
  ExitProcess(125);
}

// Puts `value` into the child's process parameters as its standard output.
void SetStdOutput(HANDLE process, HANDLE value) {
  PROCESS_BASIC_INFORMATION info{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, nullptr) !=
      0) {
    Fail("NtQueryInformationProcess", process);
  }
  // PEB: four pointer-sized fields, then the process parameters. Those
  // start with four ULONGs, the console handle and flags, standard input,
  // then standard output.
  const auto* peb = reinterpret_cast<const char*>(info.PebBaseAddress);
  char* params = nullptr;
  if (!ReadProcessMemory(process, peb + 4 * sizeof(void*), &params, sizeof params, nullptr)) {
    Fail("reading the child's parameters", process);
  }
  char* slot = params + 16 + 3 * sizeof(void*);
  if (!WriteProcessMemory(process, slot, &value, sizeof value, nullptr))
    Fail("setting its standard output", process);
}

// Wine hands the child NULL where STARTF_USESTDHANDLES asks for
// INVALID_HANDLE_VALUE, while Windows passes the value on: the child, started
// under the debugging interface, gets the value asked for at its first
// breakpoint, once its start-up has settled its handles and before its own
// code runs, and then goes on alone.
void StartWithStdOutput(const PROCESS_INFORMATION& pi, HANDLE value) {
  for (;;) {
    DEBUG_EVENT e{};
    if (!WaitForDebugEvent(&e, INFINITE)) Fail("WaitForDebugEvent", pi.hProcess);
    if (e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) CloseHandle(e.u.CreateProcessInfo.hFile);
    if (e.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) CloseHandle(e.u.LoadDll.hFile);
    if (e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
        e.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
      SetStdOutput(pi.hProcess, value);
      DebugSetProcessKillOnExit(FALSE);
      ContinueDebugEvent(e.dwProcessId, e.dwThreadId, DBG_CONTINUE);
      if (!DebugActiveProcessStop(pi.dwProcessId)) Fail("DebugActiveProcessStop", pi.hProcess);
      return;
    }
    const DWORD how =
        e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE;
    ContinueDebugEvent(e.dwProcessId, e.dwThreadId, how);
  }
}

BOOL WINAPI Survive(DWORD) { return TRUE; }  // the event is for the child

// Where the thread goes on from when it runs again: held still while it is
// looked at.
DWORD64 ResumesAt(HANDLE thread, HANDLE child) {
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) Fail("SuspendThread", child);
  CONTEXT c{};
  c.ContextFlags = CONTEXT_CONTROL;
  const BOOL got = GetThreadContext(thread, &c);
  ResumeThread(thread);
  if (!got) Fail("GetThreadContext", child);
#if defined(__x86_64__)
  return c.Rip;
#else
  return c.Eip;
#endif
}

constexpr DWORD kLookAgain = 10;  // milliseconds

// Waits until the program's console control handler has diverted its main
// thread, blocked in a write: the place the thread goes on from changes then,
// and stays changed until the write returns, which the caller holds back.
// The handler's own thread may come and go at any time: what it leaves is
// what counts.
void WaitUntilDiverted(HANDLE thread, HANDLE child, DWORD64 before) {
  while (ResumesAt(thread, child) == before) Sleep(kLookAgain);
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "diverted\n", 9, &done, nullptr);
}

constexpr DWORD kNoWaitSize = 16;

// The program's end of a pipe that takes no more than `size` bytes, in the
// mode where a write that does not fit succeeds with nothing written; `keep`
// is the launcher's end.
HANDLE NoWaitPipe(DWORD size, HANDLE& keep) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE end = nullptr;
  if (!CreatePipe(&keep, &end, &inherit, size)) Fail("CreatePipe");
  SetHandleInformation(keep, HANDLE_FLAG_INHERIT, 0);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(end, &mode, nullptr, nullptr)) Fail("SetNamedPipeHandleState");
  return end;
}

// Copies the pipe to standard output slowly, until its writer has gone.
void EmptySlowly(HANDLE from) {
  char chunk[3];
  DWORD got = 0;
  while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk, got, &done, nullptr);
    Sleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Fail("usage: launch MODE PROGRAM [ARG...]; reading the arguments");
  const std::string mode = argv[1];
  std::string command = ChildCommandLine();

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  DWORD event = 0;
  bool signal = false;
  HANDLE slow = nullptr;
  HANDLE stale = nullptr;
  if (mode == "stdout=nowait") {
    si.hStdOutput = NoWaitPipe(kNoWaitSize, slow);
  } else if (mode == "stdout=invalid") {
    si.hStdOutput = INVALID_HANDLE_VALUE;
  } else if (mode == "stdout=null") {
    si.hStdOutput = nullptr;
  } else if (mode == "hold-stale" || mode == "hold-stale-deletable") {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE |
                        (mode == "hold-stale-deletable" ? FILE_SHARE_DELETE : 0);
    stale = CreateFileW(L"errinfo.$$$", GENERIC_READ, share, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stale == INVALID_HANDLE_VALUE) Fail("CreateFile errinfo.$$$");
  } else if (mode == "ctrl-c" || mode == "ctrl-c-ignored" || mode == "ctrl-break") {
    signal = true;
    event = mode == "ctrl-break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    // Access denied: there is a console already.
    if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED) Fail("AllocConsole");
    if (mode == "ctrl-c-ignored") {
      SetConsoleCtrlHandler(nullptr, TRUE);  // the child inherits this
    } else {
      SetConsoleCtrlHandler(Survive, TRUE);
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    Fail("mode " + mode);
  }

  PROCESS_INFORMATION pi{};
  const bool invalid = si.hStdOutput == INVALID_HANDLE_VALUE;
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                      invalid ? DEBUG_ONLY_THIS_PROCESS : 0, nullptr, nullptr, &si, &pi)) {
    Fail("CreateProcess");
  }
  if (invalid) StartWithStdOutput(pi, si.hStdOutput);
  if (slow != nullptr) {
    CloseHandle(si.hStdOutput);
    DWORD held = 0;
    while (PeekNamedPipe(slow, nullptr, 0, nullptr, &held, nullptr) && held < kNoWaitSize) Sleep(5);
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "full\n", 5, &done, nullptr);
    char line[16];
    DWORD got = 0;
    ReadFile(si.hStdInput, line, sizeof line, &got, nullptr);
    EmptySlowly(slow);
  }
  if (signal) {
    char line[16];
    DWORD got = 0;
    ReadFile(si.hStdInput, line, sizeof line, &got, nullptr);
    const bool handled = mode != "ctrl-c-ignored";
    const DWORD64 blocked = handled ? ResumesAt(pi.hThread, pi.hProcess) : 0;
    // Group 0: every process on the console, the child and the launcher.
    if (!GenerateConsoleCtrlEvent(event, 0)) Fail("GenerateConsoleCtrlEvent", pi.hProcess);
    if (handled) WaitUntilDiverted(pi.hThread, pi.hProcess, blocked);
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  if (stale != nullptr) CloseHandle(stale);
  DWORD status = 125;
  GetExitCodeProcess(pi.hProcess, &status);
  return static_cast<int>(status);
}
