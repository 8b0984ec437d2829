// The one UTF-8 decoder and what is built on it.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::base {
namespace {

// One decoder step: the code point, the number of bytes it consumed, and whether those bytes
// formed a valid sequence. The defaulted == lets whole step lists be compared.
struct Step {
  uint32_t cp;
  size_t width;
  bool ok;
  bool operator==(const Step&) const = default;
};

// The code point is printed in hex so a failed comparison lists readable steps.
std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{U+" << std::hex << s.cp << std::dec << " width " << s.width << (s.ok ? " ok}" : " invalid}");
}

// decodeAll walks s the way every caller does: one call per step, advancing
// by the width it reports.
std::vector<Step> decodeAll(std::string_view s) {
  std::vector<Step> out;
  for (size_t i = 0; i < s.size();) {
    Step st{};
    // DecodeUTF8 reads at index i and reports the width and validity through its reference
    // arguments.
    st.cp = DecodeUTF8(s, i, st.width, st.ok);
    out.push_back(st);
    // The index advances by the reported width, so a width of zero would never end this loop.
    i += st.width;
  }
  return out;
}

// Every invalid step yields the replacement character with width 1, so decoding resumes at the
// very next byte.
constexpr Step kBad{kReplacementChar, 1, false};

// The valid cases cover the first and last code point of each width and both sides of the
// surrogates. Each invalid case shows a bad step consuming one byte. A truncated three-byte
// sequence followed by 'z' gives two bad steps, then 'z'. Overlong forms, surrogates, values past
// U+10FFFF and lead F5 are refused byte by byte.
TEST(UTF8, DecodeSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Step> want;
  };
  const std::vector<Case> cases = {
      {"ascii and NUL", std::string("a\0", 2), {{'a', 1, true}, {0, 1, true}}},
      {"last one-byte", "\x7f", {{0x7F, 1, true}}},
      {"first two-byte", "\xc2\x80", {{0x80, 2, true}}},
      {"two-byte letter", "\xc3\xa4", {{0xE4, 2, true}}},
      {"last two-byte", "\xdf\xbf", {{0x7FF, 2, true}}},
      {"first three-byte", "\xe0\xa0\x80", {{0x800, 3, true}}},
      {"euro sign", "\xe2\x82\xac", {{0x20AC, 3, true}}},
      {"just below the surrogates", "\xed\x9f\xbf", {{0xD7FF, 3, true}}},
      {"just above the surrogates", "\xee\x80\x80", {{0xE000, 3, true}}},
      {"first four-byte", "\xf0\x90\x80\x80", {{0x10000, 4, true}}},
      {"last code point", "\xf4\x8f\xbf\xbf", {{0x10FFFF, 4, true}}},
      {"lone continuation",
       "\x80"
       "a",
       {kBad, {'a', 1, true}}},
      {"truncated two-byte", "\xc3", {kBad}},
      {"truncated three-byte then ascii", "\xe2\x82z", {kBad, kBad, {'z', 1, true}}},
      {"truncated four-byte", "\xf0\x9f\x98", {kBad, kBad, kBad}},
      {"ascii where a continuation belongs", "\xc3(", {kBad, {'(', 1, true}}},
      {"new lead where a continuation belongs", "\xe2\xc3\xa4", {kBad, {0xE4, 2, true}}},
      {"overlong two-byte slash", "\xc0\xaf", {kBad, kBad}},
      {"overlong two-byte A", "\xc1\x81", {kBad, kBad}},
      {"overlong three-byte", "\xe0\x80\xaf", {kBad, kBad, kBad}},
      {"overlong four-byte", "\xf0\x80\x80\xaf", {kBad, kBad, kBad, kBad}},
      {"high surrogate", "\xed\xa0\x80", {kBad, kBad, kBad}},
      {"low surrogate", "\xed\xbf\xbf", {kBad, kBad, kBad}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"lead F5", "\xf5\x80\x80\x80", {kBad, kBad, kBad, kBad}},
      {"bytes FE FF", "\xfe\xff", {kBad, kBad}},
  };
  // EXPECT rather than ASSERT, so every case reports its own mismatch.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(decodeAll(tc.in), tc.want);
  }
}

// The text is valid only if every step decodes; a sequence cut short by the end of the text also
// fails.
TEST(UTF8, ValidOnlyWhenEverySequenceDecodes) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"ok\xff", false},            // a byte that starts nothing, at the end
      {"\xc3", false},              // cut short by the end
      {"\xe2\x82", false},          // cut short by the end
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\x80z", false},            // continuation without a lead
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.in));
    EXPECT_EQ(ValidUTF8(tc.in), tc.want);
  }
}

// Folding matches across scripts and special forms such as the Kelvin sign and final sigma. An
// invalid byte matches only the same byte: never the replacement character it decodes to, an
// overlong form, or the letter a truncated sequence begins.
TEST(UTF8, EqualFold) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", "node-a", "node-a", true},
      {"ascii case", "NODE-a", "node-A", true},
      {"ascii other letter", "node-a", "node-b", false},
      {"prefix only", "node-a", "node-a2", false},
      {"empty", "", "", true},
      {"empty against text", "", "a", false},
      {"latin umlaut", "\xc3\x84rger", "\xc3\xa4RGER", true},  // Ärger / äRGER
      {"umlaut against its base letter", "\xc3\xa4", "a", false},
      {"cyrillic", "\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8", true},  // ПРИ / при
      {"greek final sigma", "\xcf\x82", "\xce\xa3", true},                         // ς / Σ
      {"kelvin sign", "\xe2\x84\xaa", "k", true},                                  // K / k
      {"different lengths in bytes", "\xc3\x84", "\xc3\xa4x", false},
      {"same invalid byte", "a\xff", "A\xff", true},
      {"different invalid bytes", "\xfe", "\xff", false},
      {"invalid byte against the replacement character", "\xff", "\xef\xbf\xbd", false},
      {"truncated sequence against the letter", "\xc3", "\xc3\xa4", false},
      {"overlong A against a", "\xc1\x81", "a", false},
      {"encoded surrogate against a lone byte", "\xed\xb2\x80", "\x80", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EqualFold(tc.a, tc.b), tc.want);
    // Folding must not depend on argument order, so each pair is also checked swapped.
    EXPECT_EQ(EqualFold(tc.b, tc.a), tc.want) << "reversed";
  }
}

}  // namespace
}  // namespace zel::base
