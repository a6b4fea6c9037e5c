// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The kernel the unit tests of the Linux seam play (fake_kernel.h).
#include "fake_kernel.h"

#include <sys/auxv.h>

#include <cstdlib>

#include "platform/posix/kernel.h"

namespace fake_kernel {

std::function<long(const SysCall&)> fakeKernel;

const char* execFn = nullptr;

[[noreturn]] void NeverEntered(const void* /*at*/) { std::abort(); }

}  // namespace fake_kernel

using fake_kernel::execFn;
using fake_kernel::fakeKernel;
using fake_kernel::SysCall;

long sys::machine::Call(long n, long a, long b, long c, long d, long e) {
  return fakeKernel(SysCall{n, a, b, c, d, e});
}

// The aux vector as the kernel handed it (the C library's own lookup), but
// for the executable's name, which a case sets.
extern "C" unsigned long __getauxval(unsigned long type) noexcept;  // NOLINT: the C library's name
extern "C" unsigned long getauxval(unsigned long type) noexcept {   // NOLINT: the C library's name
  return type == AT_EXECFN ? reinterpret_cast<unsigned long>(execFn) : __getauxval(type);
}
