#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace zel::base::json {
namespace {

// Signed canonical JSON depends on these digits; large plain numbers are the
// shortest round-trip digits padded with zeros, not the value's exact digits.
TEST(FormatFloatAuthority, ShortestDigitsInBothLayouts) {
  struct Case {
    double in{};
    std::string want{};
  };
  const std::vector<Case> cases = {
      {.in = 34080165418863730688.0, .want = "34080165418863730000"},
      {.in = 12345678901234567890.0, .want = "12345678901234567000"},
      {.in = 1e20, .want = "100000000000000000000"},
      {.in = 1e21, .want = "1e+21"},
      {.in = -1.5e300, .want = "-1.5e+300"},
      {.in = 1e-6, .want = "0.000001"},
      {.in = 1e-7, .want = "1e-7"},
      {.in = 1.234e-7, .want = "1.234e-7"},
      {.in = 0.00012, .want = "0.00012"},
      {.in = 123.456, .want = "123.456"},
      {.in = 2.0, .want = "2"},
      {.in = -0.0, .want = "-0"},
      {.in = 5e-324, .want = "5e-324"},
      {.in = 1.7976931348623157e308, .want = "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace zel::base::json
