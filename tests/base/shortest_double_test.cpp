/*
 * Checks a shortest-digits double formatter against the standard library. std::to_chars in
 * scientific form gives the expected digits and exponent, and a layout rebuilt on those digits
 * gives the expected FormatFloat bytes. Six families of positive finite doubles supply the inputs:
 * random bit patterns, parsed short decimals, powers of two and ten with their neighbours,
 * subnormal and top-of-range edges, and integers. A small big-integer helper checks each
 * power-of-five multiplier exactly, since a last-bit error would rarely change any digits.
 */
#include "base/shortest_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace zel::base::json {
namespace {

// Reinterprets the 64 bits without conversion, so adjacent positive bit patterns are adjacent
// doubles.
double FromBits(uint64_t b) { return std::bit_cast<double>(b); }

// What the library's shortest scientific form prints.
std::string LibraryScientific(double d) {
  // to_chars writes no terminator, so r.ptr marks where the text ends.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// The same layout built from our digits.
std::string OurScientific(double d) {
  // ShortestScientific fills digits without a point and returns how many it wrote. The exponent is
  // padded to two digits to match to_chars: 1e-7 gives digits "1", exp -7, and "1e-07".
  char digits[24];
  int exp = 0;
  const int n = ShortestScientific(d, digits, &exp);
  std::string s(1, digits[0]);
  if (n > 1) {
    s += '.';
    s.append(digits + 1, static_cast<size_t>(n - 1));
  }
  s += exp < 0 ? "e-" : "e+";
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// The canonical layout as it was written on top of the library's digits.
std::string LibraryCanonical(double d) {
  // Splits the to_chars text into bare digits and an exponent. Magnitudes in [1e-6, 1e21) are laid
  // out plainly and the rest in scientific form without exponent padding. For 0.00012 the text is
  // "1.2e-04", so digits are "12", exp is -4 and point is -3, giving "0.00012".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const double a = std::fabs(d);
  const std::string sci = LibraryScientific(a);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, 1) + (e > 1 ? sci.substr(2, e - 2) : "");
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = std::signbit(d) ? "-" : "";
  if (a >= 1e-6 && a < 1e21) {
    const int point = exp + 1;
    if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    // A point at or past the last digit pads with zeros: 1e20 has digits "1" and point 21, giving
    // 1 followed by 20 zeros.
    if (static_cast<size_t>(point) >= digits.size())
      return out + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    // Otherwise the point falls inside the digits: 123.456 has digits "123456" and point 3.
    return out + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + (exp < 0 ? "e-" : "e+") + std::to_string(exp < 0 ? -exp : exp);
}

// Steps n values up from start (or down when n < 0), by bit pattern.
void AddRun(std::vector<double>& out, uint64_t start, int n) {
  // k steps toward n in either direction, so a negative n walks down from start. Zero is skipped,
  // and so is any pattern at or above +infinity's, which unsigned comparison makes include
  // negative and wrapped patterns.
  for (int k = 0; k != n; n > 0 ? ++k : --k) {
    const uint64_t b = start + static_cast<uint64_t>(static_cast<int64_t>(k));
    if (b == 0 || b >= 0x7FF0000000000000u) continue;
    out.push_back(FromBits(b));
  }
}

// values builds its list only when called, so the test holds one family's values at a time.
struct Family {
  const char* name;
  std::function<std::vector<double>()> values;
};

std::vector<Family> Families() {
  return {
      {"random bit patterns",
       [] {
         std::mt19937_64 rng(20261215);
         std::vector<double> v;
         while (v.size() < 3'000'000) {
           // Clearing the sign bit keeps values positive; zero and the all-ones exponent patterns
           // (infinity, NaN) are rejected.
           const uint64_t b = rng() & 0x7FFFFFFFFFFFFFFFu;
           if (b != 0 && b < 0x7FF0000000000000u) v.push_back(FromBits(b));
         }
         return v;
       }},
      {"short decimals (exact ties and trailing zeros)",
       [] {
         // m * 10^e read back: many of these sit exactly on short decimals,
         // which is where ties and closed intervals decide the digits.
         std::mt19937_64 rng(7);
         std::vector<double> v;
         for (int i = 0; i < 400'000; ++i) {
           // m has 1 to 17 digits with a nonzero lead, and e runs from -330 to 309. Literals
           // outside the double range make from_chars report an error and are dropped, as are
           // results equal to zero.
           const int len = 1 + int(rng() % 17);
           uint64_t m = 1 + rng() % 9;
           for (int k = 1; k < len; ++k) m = m * 10 + rng() % 10;
           const int e = int(rng() % 640) - 330;
           const std::string lit = std::to_string(m) + "e" + std::to_string(e);
           double d = 0;
           auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
           if (r.ec == std::errc() && d != 0) v.push_back(d);
         }
         return v;
       }},
      {"powers of two and their neighbours",
       [] {
         std::vector<double> v;
         for (int e = -1074; e <= 1023; ++e) {
           // ldexp(1, e) is exact from -1074 to 1023, so the run adds two patterns below each
           // power, the power itself and two above.
           const uint64_t b = std::bit_cast<uint64_t>(std::ldexp(1.0, e));
           AddRun(v, b - 2, 5);
         }
         return v;
       }},
      {"subnormal and normal edges, DBL_MAX",
       [] {
         std::vector<double> v;
         AddRun(v, 1, 5000);                                              // from 5e-324 up
         AddRun(v, 0x000FFFFFFFFFFFFFu, -2000);                           // largest subnormals
         AddRun(v, std::bit_cast<uint64_t>(DBL_MIN), 2000);               // smallest normals
         AddRun(v, std::bit_cast<uint64_t>(DBL_MAX), -5000);              // largest finite
         // Converting FLT_MAX to double is exact; 100 patterns on each side of it are added.
         AddRun(v, std::bit_cast<uint64_t>(double(FLT_MAX)) - 100, 200);  // float boundaries
         return v;
       }},
      {"integers",
       [] {
         std::vector<double> v;
         // Below 2^53 adjacent doubles are one apart and above it two apart, so 3000 patterns on
         // each side cover both spacings.
         AddRun(v, std::bit_cast<uint64_t>(9007199254740992.0) - 3000, 6000);  // around 2^53
         for (uint64_t n = 1; n <= 100'000; ++n) v.push_back(double(n));
         std::mt19937_64 rng(53);
         // Shifting right by 0 to 63 bits spreads integers over every magnitude up to 2^64; adding
         // 1 after conversion rules out zero.
         for (int i = 0; i < 200'000; ++i) v.push_back(double(rng() >> (rng() % 64)) + 1);
         return v;
       }},
      {"powers of ten and their neighbours",
       [] {
         std::vector<double> v;
         for (int e = -323; e <= 308; ++e) {
           const std::string lit = "1e" + std::to_string(e);
           double d = 0;
           std::from_chars(lit.data(), lit.data() + lit.size(), d);
           AddRun(v, std::bit_cast<uint64_t>(d) - 3, 7);
         }
         for (double d : {1e22, 1e23, 5e-324, 9007199254740993.0, 0.1, 0.3, 2.0 / 3, 123.456, 1.5e300,
                          34080165418863730688.0, 12345678901234567890.0})
           v.push_back(d);
         return v;
       }},
  };
}

// Whole strings are compared, so digits and exponent must both match. Only the first five
// mismatches are printed, as hex bit patterns, while the failure count still reports the total.
TEST(ShortestDecimal, MatchesLibraryScientificDigits) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(f.name);
    const std::vector<double> values = f.values();
    ASSERT_GT(values.size(), 100u);
    size_t failures = 0;
    for (double d : values) {
      const std::string want = LibraryScientific(d);
      const std::string got = OurScientific(d);
      if (got == want) continue;
      if (++failures <= 5)
        ADD_FAILURE() << std::hex << std::bit_cast<uint64_t>(d) << ": got " << got << ", want " << want;
    }
    EXPECT_EQ(failures, 0u) << "of " << values.size();
  }
}

// The canonical bytes come from the same layout rules applied to the library's digits, so any
// difference in sign handling, padding or the point's position shows up here.
TEST(ShortestDecimal, CanonicalLayoutUnchanged) {
  // FormatFloat's bytes are signed; they must be those the layout gave on
  // top of the library's digits, sign and both layouts included.
  std::mt19937_64 rng(99);
  size_t failures = 0;
  for (int i = 0; i < 300'000; ++i) {
    double d = FromBits(rng());
    // Infinity and NaN patterns are skipped; the replacement below, a 53-bit integer scaled by
    // 2^-90 to 2^69, is always finite and may be zero.
    if (!std::isfinite(d)) continue;
    if (i % 3 == 0) d = std::ldexp(double(rng() >> 11), int(rng() % 160) - 90);  // dense around both layout limits
    const std::string want = LibraryCanonical(d);
    const std::string got = FormatFloat(d);
    if (got != want && ++failures <= 5) ADD_FAILURE() << "got " << got << ", want " << want;
  }
  EXPECT_EQ(failures, 0u);
}

// Just enough unsigned big-integer arithmetic to check the multipliers
// exactly: little-endian 32-bit limbs.
using Big = std::vector<uint32_t>;

// Splits the two 64-bit halves into four 32-bit limbs and trims zero limbs at the top. An empty
// vector is zero, and Cmp can rely on limb counts.
Big BigOf(uint64_t low, uint64_t high = 0) {
  Big b = {uint32_t(low), uint32_t(low >> 32), uint32_t(high), uint32_t(high >> 32)};
  while (!b.empty() && b.back() == 0) b.pop_back();
  return b;
}

// Schoolbook product. Each t is at most (2^32-1)^2 + 2(2^32-1) = 2^64-1, so it fits in uint64_t,
// and the final carry fills the limb just past row i.
Big Mul(const Big& a, const Big& b) {
  Big r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      const uint64_t t = uint64_t(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = uint32_t(t);
      carry = t >> 32;
    }
    r[i + b.size()] = uint32_t(carry);
  }
  while (!r.empty() && r.back() == 0) r.pop_back();
  return r;
}

// n/32 leading zero limbs do the whole-limb part of the shift, and the other n%32 bits carry from
// each limb into the next. A zero remainder is handled apart, because shifting a 32-bit value by
// 32 is undefined.
Big Shl(const Big& a, int n) {
  Big r(size_t(n / 32), 0);
  uint32_t carry = 0;
  for (uint32_t limb : a) {
    r.push_back(n % 32 ? limb << (n % 32) | carry : limb);
    carry = n % 32 ? limb >> (32 - n % 32) : 0;
  }
  r.push_back(carry);
  while (!r.empty() && r.back() == 0) r.pop_back();
  return r;
}

// Expects trimmed inputs: more limbs means larger, and equal lengths compare from the top limb
// down.
int Cmp(const Big& a, const Big& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// For example, {0, 1} gives 32 + bit_width(1) = 33 bits, the length of 2^32.
int BitLength(const Big& a) { return a.empty() ? 0 : int(32 * (a.size() - 1)) + std::bit_width(a.back()); }

// Carries through limbs that wrap to zero, adding a top limb if every limb wraps, so {0xFFFFFFFF}
// becomes {0, 1}.
Big Plus1(Big a) {
  for (uint32_t& limb : a) {
    if (++limb != 0) return a;
  }
  a.push_back(1);
  return a;
}

TEST(ShortestDecimal, MultipliersAreExact) {
  // The short tables rebuild every multiplier; a value off by one in the
  // last bit barely changes any digits, so it is checked here directly.
  Big pow5 = {1};
  // pow5 holds 5^i exactly and is multiplied only after each i is checked, for i from 0 to 325.
  for (int i = 0; i <= 325; ++i, pow5 = Mul(pow5, {5})) {
    SCOPED_TRACE(i);
    const int bits = BitLength(pow5);
    const detail::Multiplier m = detail::Pow5Multiplier(i);
    const Big split = BigOf(m.Low, m.High);
    // If 5^i fits in 125 bits, the multiplier must be 5^i shifted so its top bit is bit 124.
    // Larger powers must be truncated, with split·2^(bits-125) ≤ 5^i < (split+1)·2^(bits-125).
    if (bits <= 125) {
      EXPECT_EQ(Cmp(split, Shl(pow5, 125 - bits)), 0);
    } else {
      // split = floor(5^i / 2^(bits - 125))
      EXPECT_LE(Cmp(Shl(split, bits - 125), pow5), 0);
      EXPECT_GT(Cmp(Shl(Plus1(split), bits - 125), pow5), 0);
    }
    if (i <= 290) {
      // inv - 1 = floor(2^n / 5^i)
      const detail::Multiplier v = detail::Pow5InvMultiplier(i);
      ASSERT_FALSE(v.Low == 0 && v.High == 0);
      // Subtracts one from the 128-bit pair by hand, borrowing from High when Low is zero; the
      // assert above excludes the all-zero pair, which would wrap.
      const Big inv_minus_1 = BigOf(v.Low - 1, v.Low == 0 ? v.High - 1 : v.High);
      // n = bits - 1 + 125, and 5^i is at least 2^(bits-1), so 2^n / 5^i is at most 2^125.
      const Big two_n = Shl({1}, bits - 1 + 125);
      // Together with the next check, this pins inv - 1 as the floor: (inv-1)·5^i ≤ 2^n < inv·5^i.
      EXPECT_LE(Cmp(Mul(inv_minus_1, pow5), two_n), 0);
      EXPECT_GT(Cmp(Mul(Plus1(inv_minus_1), pow5), two_n), 0);
    }
  }
}

TEST(ShortestDecimal, DigitsAndExponent) {
  struct Case {
    double in;
    uint64_t digits;
    int exponent;
  };
  // Digits is the shortest digit string read as an integer, and Exponent is the power of ten of
  // its last digit. 120.0 gives 12 and 1; DBL_MAX gives 17 digits with exponent 292, which puts
  // its first digit at 10^308.
  const Case cases[] = {
      {1.0, 1, 0},
      {1e22, 1, 22},
      {1e23, 1, 23},
      {5e-324, 5, -324},
      {0.3, 3, -1},
      {DBL_MAX, 17976931348623157, 292},
      {120.0, 12, 1},
      {9007199254740992.0, 9007199254740992, 0},
      {DBL_MIN, 22250738585072014, -324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const DecimalDouble v = ShortestDecimal(c.in);
    EXPECT_EQ(v.Digits, c.digits);
    EXPECT_EQ(v.Exponent, c.exponent);
  }
}

}  // namespace
}  // namespace zel::base::json
