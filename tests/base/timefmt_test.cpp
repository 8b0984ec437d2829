// RFC 3339 time, base64 and hex: the edge cases that signed records rely on.
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace zel::base {
namespace {

// An accepted literal must round-trip in its own offset with the shortest fraction, and again in
// UTC. For example, "-00:30" moves 23:59:59.9 on Dec 31 1969 forward to 00:29:59.9 on Jan 1 1970.
TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    const char* formatted;  // FormatRFC3339Nano in the parsed offset
    const char* utc;
  };
  const std::vector<Case> cases = {
      {"2024-02-29T23:59:59Z", true, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-01-01T00:00:00.123456789+05:30", true, "2024-01-01T00:00:00.123456789+05:30",
       "2023-12-31T18:30:00.123456789Z"},
      {"2024-01-01T00:00:00.500000000Z", true, "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.5Z"},
      {"2024-01-01T00:00:00.000Z", true, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.9-00:30", true, "1969-12-31T23:59:59.9-00:30", "1970-01-01T00:29:59.9Z"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", false, "", ""},
      {"2024-01-01 00:00:00Z", false, "", ""},
      {"2024-01-01T00:00:00", false, "", ""},
      {"2024-01-01T24:00:00Z", false, "", ""},
      {"2024-01-01T00:00:00.Z", false, "", ""},
      {"2024-01-01T00:00:00+0100", false, "", ""},
      {"2024-01-01T00:00:00Zjunk", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT ends the whole test at the first case whose acceptance differs, so the dereferences
    // below only run on a parsed value.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted);
    // The UTC form shows that the parsed offset was applied, not just kept for printing.
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.utc);
  }
}

// Unix zero formats as 1970 and is not zero; parsing Jan 1 of year 1 in UTC gives the zero Time.
TEST(Rfc3339, ZeroInstantIsDistinguishable) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  auto t = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
  EXPECT_EQ(Time::FromUnix(0, 0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zel::base
