/*
 * Checks that EscapeControlChars leaves printable text and valid UTF-8 alone, writes C0 controls,
 * DEL and C1 controls in UTF-8 as visible escapes, and doubles backslashes, so escaped output
 * cannot be read as a raw control.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

namespace zel::base {
namespace {

TEST(EscapeControlChars, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A UTF-8 lead byte cut off at the end of the input passes through unchanged.
  const Case cases[] = {
      {"plain text passes", "update failed: no plan", "update failed: no plan"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"terminal escape sequence", "\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"line breaks cannot forge a line", "ok\nzel-host-agent: fake\r", "ok\\nzel-host-agent: fake\\r"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
      {"C1 control in UTF-8 (CSI)",
       "x\xc2\x9b"
       "31m",
       "x\\u009b31m"},
      {"a backslash cannot pose as an escape", "\\x1b", "\\\\x1b"},
      {"lone C2 at the end", "x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zel::base
