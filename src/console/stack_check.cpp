// SPDX-License-Identifier: MIT
// A protected function found its copy of the stack guard overwritten: the
// program's own end for a smashed stack, in place of the C library's.
//
// It is a fatal stop like the others, with its own code: the report line on
// standard error and the post-mortem file, exit status 9. The history is
// not walked: the stack it would be read from is the one found broken, and
// the walk would follow whatever the overrun left there.
#include "console/console.h"
#include "console/failure.h"

namespace {

constexpr const char* kStackText = "stack smashed";

}  // namespace

extern "C" {

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn, gnu::used, gnu::no_stack_protector]] void __stack_chk_fail() {
  console::detail::FailureReportFrom(console::kStackSmashed, kStackText, nullptr);
}

// What position-independent code calls instead on i386, as the C library's
// own protected functions there do: defined here, so that the C library's
// failure routine, which would clash with the one above, is never linked.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn, gnu::used, gnu::no_stack_protector, gnu::visibility("hidden")]] void
__stack_chk_fail_local() {
  __stack_chk_fail();
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}
