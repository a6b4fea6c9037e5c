// SPDX-License-Identifier: MIT
// The few native calls of ntdll that tell who owns a file, and the one that
// seeds the name beside the post-mortem file, declared here: the headers
// that declare them are the driver kit's, which do not mix with <windows.h>.
// ntdll is loaded into every process, and these calls take no lock of the
// process heap.
#pragma once

#include <windows.h>

namespace sys::win32 {

using NtStatus = LONG;

inline bool Succeeded(NtStatus s) { return s >= 0; }

}  // namespace sys::win32

// Laid out by hand: formatters of different versions break these
// declarations differently.
// clang-format off
extern "C" {
__declspec(dllimport) sys::win32::NtStatus NTAPI
    NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd,
                          ULONG length, PULONG needed);
__declspec(dllimport) sys::win32::NtStatus NTAPI
    RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR sd, PSID* owner, PBOOLEAN defaulted);
__declspec(dllimport) sys::win32::NtStatus NTAPI
    NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
__declspec(dllimport) sys::win32::NtStatus NTAPI
    NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS what, PVOID info, ULONG length,
                            PULONG returned);
__declspec(dllimport) BOOLEAN NTAPI RtlEqualSid(PSID a, PSID b);
__declspec(dllimport) sys::win32::NtStatus NTAPI
    NtQuerySystemInformation(ULONG what, PVOID info, ULONG length, PULONG returned);
}
// clang-format on
