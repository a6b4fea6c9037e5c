// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// The kernel the unit tests of the Linux seam play (machine.h): every system
// call the seam makes is handed to the running test's answer, and the aux
// vector names the executable as the test sets it. Each test file answers
// with a model of its own: a script of answers for the write path
// (write_path_test.cpp), a small model of the current directory
// (directory_test.cpp), the test's own executable read back
// (executable_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fake_kernel {

struct SysCall {
  long n, a, b, c, d, e;
};

// The kernel of the running test: every system call of the seam, answered.
extern std::function<long(const SysCall&)> fakeKernel;

// The aux vector's name of the executable, as the test sets it.
extern const char* execFn;

template <class T>
T* At(long a) {
  return reinterpret_cast<T*>(a);
}

// A table's case named for the test's output.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

// A diversion of the run that no test takes: the second function
// sys::WatchBreaks is handed, and a function no history walk meets.
[[noreturn]] void NeverEntered(const void* at);

}  // namespace fake_kernel
