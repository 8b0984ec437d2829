// The shortest decimal that reads back as the same double, chosen the way
// Ryu chooses it (closest to the exact value among the shortest, an exact
// tie to the even digit), without pulling the C++ library's floating-point
// to_chars into the executable.
#pragma once

#include <cstdint>

namespace zel::base::json {

// value == Digits * 10^Exponent, Digits has no trailing zeros beyond what
// the round trip needs (at most 17 digits).
struct DecimalDouble {
  uint64_t Digits = 0;
  int Exponent = 0;
};

// ShortestDecimal takes a finite d > 0.
DecimalDouble ShortestDecimal(double d);

// ShortestScientific writes the shortest digits of a finite d > 0 to digits
// (at least 17 bytes) with no point, returns how many there are, and sets
// exponent to the power of ten of the first digit.
int ShortestScientific(double d, char* digits, int* exponent);

}  // namespace zel::base::json
