// Shared by the two Win32 files: the main thread's context as a console
// interrupt found it, so that the call history can start at the interrupted
// instruction itself.
#pragma once

#include <windows.h>

namespace sys::win32 {

// Set by the interrupt handler before the main thread is diverted.
void KeepInterrupted(const CONTEXT& c);
// When the main thread was diverted from `at`, copies the context it had
// there into `c` and returns true.
bool Interrupted(const void* at, CONTEXT& c);

}  // namespace sys::win32
