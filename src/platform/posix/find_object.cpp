// SPDX-License-Identifier: MIT
// The one thing the unwinder asks of the C library that musl does not have.
//
// libgcc's unwinder, built against glibc, finds the unwind table that covers
// a code address by calling _dl_find_object, and takes no other way when the
// call fails. In a statically linked program there is one object, the
// program itself, and its table is the segment PT_GNU_EH_FRAME that the link
// makes (--eh-frame-hdr). This answers from the program's own headers, as
// mapped in memory: no lock, no heap, no system call, safe inside an
// interrupt.
#include <elf.h>
#include <link.h>
#include <stdint.h>

#include "machine.h"
#include "platform/addr.h"
#include "program_image.h"

extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name

namespace sys {

// glibc's struct dl_find_object, as the unwinder was compiled against it;
// on a machine where it hands over a base for data-relative pointers (i386)
// that base and the padding that keeps the 64-bit fields aligned follow the
// table.
template <bool DataBase>
struct FoundObject {
  unsigned long long flags;
  void* mapStart;
  void* mapEnd;
  void* linkMap;
  void* ehFrame;
  unsigned long long reserved[7];
};
template <>
struct FoundObject<true> {
  unsigned long long flags;
  void* mapStart;
  void* mapEnd;
  void* linkMap;
  void* ehFrame;
  void* ehDataBase;
  uint32_t ehDataBasePad;
  unsigned long long reserved[7];
};
using Found = FoundObject<machine::kEhDataBase>;

ProgramImage ReadProgramImage(const ElfW(Ehdr) & header) {
  const auto base = reinterpret_cast<Addr>(&header);
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + header.e_phoff);
  // The load bias: where the header is against where the link put it.
  Addr bias = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) bias = base - ph[i].p_vaddr;
  }
  ProgramImage image{~Addr{0}, 0, 0};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const Addr at = bias + ph[i].p_vaddr;
    if (ph[i].p_type == PT_LOAD) {
      if (at < image.start) image.start = at;
      if (at + ph[i].p_memsz > image.end) image.end = at + ph[i].p_memsz;
    } else if (ph[i].p_type == PT_GNU_EH_FRAME) {
      image.ehFrame = at;
    }
  }
  return image;
}

}  // namespace sys

// Answers for the program itself: 0 and the object's table when `pc` lies in
// it, -1 otherwise.
extern "C" int _dl_find_object(void* pc, sys::Found* result) {  // NOLINT: the C library's name
  const sys::ProgramImage image = sys::ReadProgramImage(__ehdr_start);
  const auto at = reinterpret_cast<sys::Addr>(pc);
  if (image.ehFrame == 0 || at < image.start || at >= image.end) return -1;
  *result = {};
  result->mapStart = reinterpret_cast<void*>(image.start);
  result->mapEnd = reinterpret_cast<void*>(image.end);
  result->ehFrame = reinterpret_cast<void*>(image.ehFrame);
  return 0;
}
