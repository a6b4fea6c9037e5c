// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// Each line gives the mutation runner's test one kind of outcome.
static int Half(int x) { return x / 2; }
static volatile int sink;
constexpr int kFour = 4;
static_assert(kFour == 4);  // kFour changed: does not compile

int main() {
  sink = 7;                // nothing looks at it: survives, unless reviewed
  return Half(8) - kFour;  // 8 becomes 9: the same code; the rest is killed
}
