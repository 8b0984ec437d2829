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

namespace detail {

struct Multiplier {
  uint64_t Low = 0;
  uint64_t High = 0;
};

// The 125-bit multipliers the digits come from, rebuilt from the short
// tables: 5^i scaled down to 125 bits (i in [0, 325]), and
// floor(2^(bits(5^q) - 1 + 125) / 5^q) + 1 (q in [0, 290]).
Multiplier Pow5Multiplier(int i);
Multiplier Pow5InvMultiplier(int q);

}  // namespace detail

}  // namespace zel::base::json
