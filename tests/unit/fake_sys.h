// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// A fake system behind the seam: standard handles whose kind and refusals a
// test sets, writes recorded one call at a time, a fixed raw command line and
// call history, and an exit that unwinds back to the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys.h"

namespace fake {

struct File {
  sys::Kind kind = sys::Kind::Device;
  std::uint32_t refuse = 0;         // error code for refused writes; 0 accepts all
  std::uint32_t accept = 0;         // with refuse set: writes accepted before it starts
  std::vector<std::string> writes;  // each write call, in order
  bool closed = false;
  bool removed = false;  // closed after a refusal, holding nothing
  bool placed = false;   // put in place of what stood under its name

  std::string Bytes() const;
};

inline constexpr sys::Handle kOut = 1;
inline constexpr sys::Handle kErr = 2;
inline constexpr sys::Handle kPostMortem = 7;

// The argument vector a test hands to its session, as main would.
inline constexpr const char* kArgv[] = {"rangeprobe", "a", nullptr};
inline constexpr int kArgc = 2;

struct World {
  File out;
  File err;
  File postMortem;
  bool canCreate = true;
  bool canPlace = true;  // the made file may replace what stands under the name
  std::string createdName;
  std::string exePath = "/opt/rp/rangeprobe";
  std::string commandLine = "rangeprobe";  // fed as the system's raw command line
  sys::Args args{};                        // the vector the last CommandLine was handed
  std::vector<sys::CodePos> frames;
  const void* historyFrom = nullptr;
  // Called at the start of every write: lets a test interrupt mid-write.
  void (*onWrite)(sys::Handle) = nullptr;
  // Called as a stream opens and asks its handle's kind: lets a test fault
  // while the run starts.
  void (*onKind)(sys::Handle) = nullptr;
  // Called when a failure report claims its stack: lets a test fault there.
  void (*onClaim)() = nullptr;
  int claims = 0;
};

extern World world;

// Thrown by sys::Exit.
struct Exited {
  std::uint32_t status;
};

void Reset();
// Delivers a console interrupt the way a platform does.
void Interrupt(const void* at);
// Only the question a platform's handler asks first: true when the run takes
// the interrupt now. For a test that delivers one from a signal handler,
// where the run must not end.
bool Claim();
// Delivers a machine fault the way a platform does.
void Fault(sys::Fault kind, const void* at);
// What the run answers a platform that asks, for a call a filter trapped,
// whether the run is ending.
bool Ending();

}  // namespace fake
