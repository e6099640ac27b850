// Internal part of the FIR design (the exported functions are declared in
// device_uhd.h).
#ifndef VARDO_FIR_DESIGN_H
#define VARDO_FIR_DESIGN_H

#include <cstdint>

namespace vardo {

// A designed tap to its fixed-point integer: the nearest integer, halves
// away from zero (2.5 -> 3, -2.5 -> -3), kept inside int32; a tap that is
// not a number loads as 0.
int32_t fir_quantise(double tap);

}  // namespace vardo

#endif
