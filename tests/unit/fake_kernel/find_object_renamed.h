// SPDX-FileCopyrightText: 2026 the rangeprobe authors
// SPDX-License-Identifier: MIT
// Read before the program's lookup of its unwind table (find_object.cpp) in
// the unit test: the C library's headers first, with their declaration of
// the lookup, then the program's under a name of the test's, so that the
// host's unwinder keeps the loader's.
#pragma once

#include <dlfcn.h>
#include <link.h>

#define _dl_find_object RangeprobeFindObject
