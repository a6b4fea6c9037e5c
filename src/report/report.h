// The report: the table line and one line for each probe value.
#pragma once

#include <cstdint>

namespace report {

// "ids = { 10, 20 }"
void Show0();
// The probe right-aligned in two characters, " -> ", then 1 when it lies
// inside the range and 0 when not.
void Show2(std::uint32_t x);

}  // namespace report
