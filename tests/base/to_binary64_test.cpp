/*
 * Checks that ToBinary64 turns a JSON number literal into the correctly rounded double, or refuses
 * it and leaves the output alone. A table pins exact bit patterns at the hard edges: ties past
 * 2^53 go to even, subnormals, underflow accepted as signed zero, overflow refused, and syntax
 * JSON forbids refused. Two randomized runs then compare bits against std::from_chars on generated
 * literals, and against every finite double after AppendFloat writes it out.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "base/json_text.h"

namespace zel::base::json {
namespace {

struct Case {
  const char* name;
  std::string literal;
  // An engaged value must match bit for bit; for example, "-1e-400" must give -0.0, not 0.0.
  std::optional<double> want;  // nullopt: refused
};

// The table fixes the boundaries: "9007199254740993" is a tie and goes down to the even 2^53, and
// "9007199254740995" goes up to 9007199254740996. Any digit past the tie breaks it upward, and an
// exponent that overflows refuses the literal while one that underflows gives signed zero.
TEST(ToBinary64, Literals) {
  // clang-format off
  const Case cases[] = {
      {"zero", "0", 0.0},
      {"negative zero", "-0", -0.0},
      {"negative zero with exponent", "-0.000e-5", -0.0},
      {"zero with a huge exponent", "0e999999999999999999999", 0.0},
      {"integer", "42", 42.0},
      {"fraction", "-1.5", -1.5},
      {"upper-case exponent", "25E-1", 2.5},
      {"exponent with plus", "1e+2", 100.0},
      {"tenth", "0.1", 0.1},
      {"exactly 1e22", "1e22", 1e22},
      {"1e23 rounds to its nearest", "1e23", 1e23},
      {"largest exact integer", "9007199254740992", 9007199254740992.0},
      {"half-way past 2^53 goes to even (down)", "9007199254740993", 9007199254740992.0},
      {"half-way goes to even (up)", "9007199254740995", 9007199254740996.0},
      {"just above half-way rounds up", "9007199254740993.0000000000000000000001", 9007199254740994.0},
      {"fast path limits", "9007199254740992e22", 9007199254740992e22},
      {"fast path small", "123456789012345e-22", 123456789012345e-22},
      {"leading zeros of a fraction", "0.000000000000000000000000000001", 1e-30},
      {"many digits, exact binary value of 0.1", "0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"twenty digits", "12345678901234567890", 12345678901234567890.0},
      {"DBL_MAX", "1.7976931348623157e308", DBL_MAX},
      {"just below the overflow threshold", "1.7976931348623158e308", DBL_MAX},
      {"DBL_MIN", "2.2250738585072014e-308", DBL_MIN},
      {"smallest subnormal", "5e-324", 5e-324},
      {"rounds up to the smallest subnormal", "2.4703282292062328e-324", 5e-324},
      {"underflow to zero accepted", "2.4703282292062327e-324", 0.0},
      {"deep underflow accepted", "-1e-400", -0.0},
      {"huge negative exponent", "1e-99999999999999999999", 0.0},
      {"overflow refused", "1e309", std::nullopt},
      {"negative overflow refused", "-1e309", std::nullopt},
      {"overflow threshold refused", "1.7976931348623159e308", std::nullopt},
      {"huge exponent refused", "1e99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"hex float", "0x1p3", std::nullopt},
      {"inf", "inf", std::nullopt},
      {"negative infinity", "-Infinity", std::nullopt},
      {"nan", "nan", std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"plus sign", "+1", std::nullopt},
      {"leading zero", "01", std::nullopt},
      {"no integer part", ".5", std::nullopt},
      {"no fraction digits", "1.", std::nullopt},
      {"no exponent digits", "1e", std::nullopt},
      {"exponent sign alone", "1e+", std::nullopt},
      {"double minus", "--1", std::nullopt},
      {"fractional exponent", "1e2.5", std::nullopt},
      {"embedded NUL", std::string("1\0", 2), std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shows whether a refused literal wrote to the output.
    double got = 12345.0;
    const bool ok = ToBinary64(c.literal, &got);
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      // Bits are compared, not values, because -0.0 == 0.0 would hide a lost sign.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(*c.want)) << got << " vs " << *c.want;
    } else {
      EXPECT_EQ(got, 12345.0) << "a refused literal must leave the output alone";
    }
  }
}

// The fixed seed makes every run check the same literals, so a failure can be reproduced.
TEST(ToBinary64, MatchesLibraryParser) {
  // Random JSON literals of every length and scale, both fast and slow
  // paths, against std::from_chars as the oracle.
  std::mt19937_64 rng(1215);
  size_t checked = 0, failures = 0;
  for (int i = 0; i < 300'000; ++i) {
    std::string lit = rng() % 2 ? "-" : "";
    // Short literals get at most 8 integer and 8 fraction digits; long ones get up to 25 each.
    const bool short_digits = rng() % 2;  // mostly within the fast path
    const int int_digits = 1 + int(rng() % (short_digits ? 8 : 25));
    // The first digit is 1 to 9, so no literal has the leading zero that JSON refuses.
    lit += char('1' + rng() % 9);
    for (int k = 1; k < int_digits; ++k) lit += char('0' + rng() % 10);
    if (rng() % 2) {
      lit += '.';
      const int frac_digits = 1 + int(rng() % (short_digits ? 8 : 25));
      for (int k = 0; k < frac_digits; ++k) lit += char('0' + rng() % 10);
    }
    if (rng() % 3) {
      // The exponent is uniform in [-range, range-1], so -30..29 or -700..699.
      const int range = rng() % 2 ? 30 : 700;  // near the fast path's limits, or anywhere
      lit += "e" + std::to_string(int(rng() % (2 * range)) - range);
    }
    double want = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), want);
    // Literals the oracle reports as out of range are skipped; the table checks overflow and
    // underflow.
    if (r.ec != std::errc()) continue;  // out of range: the table covers both sides
    // The oracle must consume the whole literal, or it would have parsed a different number.
    ASSERT_EQ(r.ptr, lit.data() + lit.size());
    ++checked;
    double got = 0;
    if (!ToBinary64(lit, &got) || std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) {
      // Only the first five mismatches are printed, but every one is counted.
      if (++failures <= 5) ADD_FAILURE() << lit << ": got " << got << ", want " << want;
    }
  }
  EXPECT_EQ(failures, 0u);
  // This keeps the test from passing after the skip above has thrown away most literals.
  EXPECT_GT(checked, 200'000u);
}

TEST(ToBinary64, ReadsBackEveryFormattedDouble) {
  std::mt19937_64 rng(64);
  size_t failures = 0;
  for (int i = 0; i < 300'000; ++i) {
    // Random bit patterns reach every exponent, subnormals included; NaN and the infinities are
    // skipped because JSON has no literal for them.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string s;
    // Whatever AppendFloat writes must parse back to exactly the same bits.
    AppendFloat(s, d);
    double got = 0;
    if (!ToBinary64(s, &got) || std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(d)) {
      if (++failures <= 5) ADD_FAILURE() << s;
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace zel::base::json
