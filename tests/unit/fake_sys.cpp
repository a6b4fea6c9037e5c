// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
#include "fake_sys.h"

namespace fake {

// The seam functions below take their answers from this one object and record in it what they were
// asked. The callbacks the run registers are kept apart, in the three variables that follow, and
// Reset clears both.
World world;

namespace {
sys::Breaks breaks{};
sys::EnterFault faulted = nullptr;
sys::Ending ending = nullptr;

File* FileOf(sys::Handle h) {
  switch (h) {
    case kOut: return &world.out;
    case kErr: return &world.err;
    case kPostMortem: return &world.postMortem;
    default: return nullptr;
  }
}
}  // namespace

std::string File::Bytes() const {
  std::string all;
  for (const auto& w : writes) all += w;
  return all;
}

void Reset() {
  world = World{};
  breaks = {};
  faulted = nullptr;
  ending = nullptr;
}

// The claim is asked first, and a refused one leaves enter uncalled. When enter ends in sys::Exit,
// the Exited exception passes through here to the test.
void Interrupt(const void* at) {
  if (Claim()) breaks.enter(at);
}

void Fault(sys::Fault kind, const void* at) {
  if (faulted != nullptr) faulted(kind, at);
}

bool Ending() { return ending != nullptr && ending(); }

bool Claim() { return breaks.claim != nullptr && breaks.claim(); }

}  // namespace fake

namespace sys {

void RefuseInsteadOfSignals() {}
Handle StdOut() { return fake::kOut; }
Handle StdErr() { return fake::kErr; }
Kind KindOf(Handle h) {
  if (fake::world.onKind != nullptr) fake::world.onKind(h);
  return fake::FileOf(h)->kind;
}

std::uint32_t WriteAll(Handle h, const char* p, std::uint32_t n) {
  if (fake::world.onWrite != nullptr) fake::world.onWrite(h);
  fake::File* f = fake::FileOf(h);
  if (f == nullptr || f->closed) return 9;
  if (f->refuse != 0) {
    // With refuse 5 and accept 2, two writes are recorded and return 0; the third and later ones
    // return 5 and leave no record.
    if (f->accept == 0) return f->refuse;
    --f->accept;
  }
  f->writes.emplace_back(p, n);
  return 0;
}

Handle CreateReplacing(const char* name) {
  if (!fake::world.canCreate) return kNoFile;
  fake::world.createdName = name;
  return fake::kPostMortem;
}

bool PutInPlace(Handle h, const char* /*name*/) {
  fake::File* f = fake::FileOf(h);
  f->placed = fake::world.canPlace;
  return f->placed;
}

void Close(Handle h) { fake::FileOf(h)->closed = true; }

bool CloseRefused(Handle h, const char* /*name*/) {
  fake::File* f = fake::FileOf(h);
  f->closed = true;
  // Counts recorded calls, not bytes: an accepted write of length 0 also keeps the file.
  f->removed = f->writes.empty();
  return !f->removed;
}

std::uint32_t ExePath(char* buf, std::uint32_t cap) {
  const auto n = static_cast<std::uint32_t>(fake::world.exePath.size());
  // Cuts without a terminator: the 18-character default path with a cap of 7 gives "/opt/rp" and
  // returns 7.
  const std::uint32_t k = n < cap ? n : cap;
  fake::world.exePath.copy(buf, k);
  return k;
}

void CommandLine(const Args& args, Feed feed, void* ctx) {
  fake::world.args = args;
  // In two pieces, so that the reader is shown to carry state across them.
  const std::string& s = fake::world.commandLine;
  // An odd length puts the extra byte in the second piece; an empty line still makes two calls,
  // each of 0 bytes.
  const std::size_t half = s.size() / 2;
  feed(ctx, s.data(), static_cast<std::uint32_t>(half));
  feed(ctx, s.data() + half, static_cast<std::uint32_t>(s.size() - half));
}

void History(const void* from, const void* /*last*/, Visit visit, void* ctx) {
  fake::world.historyFrom = from;
  for (const CodePos& pos : fake::world.frames) {
    if (!visit(ctx, pos)) break;
  }
}

void WatchBreaks(const Breaks& b) { fake::breaks = b; }

void WatchFaults(EnterFault enter, Ending ending) {
  fake::faulted = enter;
  fake::ending = ending;
}

void ClaimReportRoom() {
  // Counted before the hook runs, so a fault raised there already sees this claim.
  ++fake::world.claims;
  if (fake::world.onClaim != nullptr) fake::world.onClaim();
}

// Unwinds through the run's own frames, so a noexcept function on the way would call
// std::terminate.
void Exit(std::uint32_t status) { throw fake::Exited{status}; }

}  // namespace sys
