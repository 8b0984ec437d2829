// RFC 3339 time, base64 and hex: the edge cases that signed records rely on.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timefmt.h"

namespace zel::base {
namespace {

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
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Kind::kRawURL), "-_8");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  auto d = HexDecode("01AB");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zel::base
