// RFC 3339 time, base64 and hex: the edge cases that signed records rely on.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timefmt.h"

namespace zel::base {
namespace {

// The cases cover the four kinds (padded or raw, standard or URL alphabet), plus line breaks,
// padding placement and trailing bits.
TEST(Base64, Kinds) {
  struct Case {
    const char* name;
    Base64Kind kind;
    const char* in;
    bool ok;
    std::string want;
  };
  // Only CR and LF are skipped, not spaces. With one '=' the last character has two spare bits
  // that must be zero, so "+/9=" is refused. A single leftover character holds only 6 bits, less
  // than a byte, so a raw input of 5 characters is refused.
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
    // ASSERT rather than EXPECT, so a wrong ok() never goes on to read the value of a failed
    // result.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // With no kind given, Base64Encode writes the padded standard form.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Kind::kRawURL), "-_8");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  // Decoding accepts uppercase digits, while encoding writes lowercase.
  auto d = HexDecode("01AB");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "\x01\xab");
  // Odd length is refused, as is a non-hex character.
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  // Known digest of the empty input, which needs a whole padding block and no data.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// FIPS 180-2 examples, plus lengths around the 55/56 and 64 byte padding
// boundaries, where a block-buffering slip would show.
TEST(Sha256, KnownAnswersOneShotAndStreamed) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256Hex(c.in), c.want);
    // Streamed in uneven pieces, crossing block boundaries at odd offsets.
    Sha256Hasher h;
    // Step goes 1, 14, 27, 40, 53, 66, 79, 92, 105, 21, and so on (step % 97 + 13), so piece ends
    // fall at changing offsets within 64-byte blocks; substr shortens the last piece to what
    // remains.
    for (size_t at = 0, step = 1; at < c.in.size(); at += step, step = step % 97 + 13) {
      h.Update(std::string_view(c.in).substr(at, step));
    }
    Sha256Digest d = h.Finish();
    // Finish gives raw digest bytes, so they are hex-encoded to compare against the same expected
    // string as the one-shot call.
    EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.want);
  }
}

}  // namespace
}  // namespace zel::base
