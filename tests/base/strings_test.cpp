// RFC 3339 time, base64 and hex: the edge cases that signed records rely on.
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/timefmt.h"

namespace zel::base {
namespace {

TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("\t\n x y \u00a0\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u2028a\u205f"), "a");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");  // a truncated sequence is not space
  EXPECT_EQ(QuoteGo("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace zel::base
