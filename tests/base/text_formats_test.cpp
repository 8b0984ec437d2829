// RFC 3339 time, base64 and hex: the edge cases that signed records rely on.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace zel::base {
namespace {

// Each accepted literal must format back in its own offset and again in UTC. The fraction loses
// trailing zeros, so ".500000000Z" prints ".5Z" and an all-zero fraction disappears. The refused
// cases are Feb 29 in a non-leap year, a space separator, no offset, hour 24, a dot with no
// digits, an offset without a colon, and trailing text.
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
    // ASSERT returns from the whole test at the first case whose acceptance differs, so the
    // dereferences below only run on a parsed value.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted);
    // Converting to UTC shifts the wall time by the offset: 00:00 at +05:30 becomes 18:30 on the
    // previous day.
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.utc);
  }
}

// The zero Time is Jan 1 of year 1 in UTC, not the Unix epoch, so an unset time stays apart from
// epoch zero. Parsing that date gives a zero Time again.
TEST(Rfc3339, ZeroInstantIsDistinguishable) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  auto t = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
  EXPECT_EQ(Time::FromUnix(0, 0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
}

// Each kind pairs an alphabet with the padded or raw form, and refuses the other alphabet and the
// wrong padding. CR and LF are skipped but a space is not. Non-zero leftover bits, a single
// trailing character and data after padding all fail.
TEST(Base64, Kinds) {
  struct Case {
    const char* name;
    Base64Kind kind;
    const char* in;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"std padded", Base64Kind::kStd, "+/8=", true, "\xfb\xff"},
      {"std missing padding", Base64Kind::kStd, "+/8", false, ""},
      {"raw std", Base64Kind::kRawStd, "+/8", true, "\xfb\xff"},
      {"raw std refuses padding", Base64Kind::kRawStd, "+/8=", false, ""},
      {"std refuses url alphabet", Base64Kind::kStd, "-_8=", false, ""},
      {"url", Base64Kind::kURL, "-_8=", true, "\xfb\xff"},
      {"raw url", Base64Kind::kRawURL, "-_8", true, "\xfb\xff"},
      {"crlf skipped", Base64Kind::kStd, "aGVs\r\nbG8=", true, "hello"},
      {"non-zero trailing bits", Base64Kind::kStd, "+/9=", false, ""},
      {"single trailing char", Base64Kind::kRawStd, "aGVsb", false, ""},
      {"data after padding", Base64Kind::kStd, "aA==aA==", false, ""},
      {"empty", Base64Kind::kStd, "", true, ""},
      {"space is not skipped", Base64Kind::kStd, "aGVs bG8=", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Base64Decode(c.in, c.kind);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // With no kind given, encoding uses the padded standard alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Kind::kRawURL), "-_8");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  auto d = HexDecode("01AB");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "\x01\xab");
  // Decoding refuses an odd number of digits and non-hex letters. It accepts upper case, although
  // encoding writes lower case.
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Trimming removes non-ASCII spaces at both ends but leaves an incomplete multi-byte sequence
// alone. QuoteGo escapes the quote and the newline inside the added quotes.
TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("\t\n x y \u00a0\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u2028a\u205f"), "a");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // a truncated sequence is not space
  EXPECT_EQ(QuoteGo("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace zel::base
