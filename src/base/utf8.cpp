#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

namespace zel::base {

uint32_t DecodeUTF8(std::string_view s, size_t i, size_t& width, bool& ok) {
  auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 could only start overlong forms, F5 and above only values past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    width = 2;
    return (uint32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      width = 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp =
        (uint32_t(b0 & 0x07) << 18) | (uint32_t(at(1) & 0x3F) << 12) | (uint32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      width = 4;
      return cp;
    }
  }
  ok = false;
  return kReplacementChar;
}

bool ValidUTF8(std::string_view s) {
  size_t width = 1;
  bool ok = true;
  for (size_t i = 0; i < s.size(); i += width) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      width = 1;
      continue;
    }
    DecodeUTF8(s, i, width, ok);
    if (!ok) return false;
  }
  return true;
}

namespace {

// nextRune decodes one sequence and advances past it. An invalid byte
// becomes the unpaired surrogate U+DC00+byte: no letter maps to it, and two
// such bytes are equal only when they are the same byte.
char32_t nextRune(std::string_view s, size_t* i) {
  size_t width;
  bool ok;
  const uint32_t cp = DecodeUTF8(s, *i, width, ok);
  const auto byte = static_cast<unsigned char>(s[*i]);
  *i += width;
  return ok ? char32_t(cp) : char32_t(0xDC00 + byte);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ra = nextRune(a, &i);
    const char32_t rb = nextRune(b, &j);
    if (ra == rb) continue;
    if (utf8 == static_cast<locale_t>(nullptr)) {
      if (ra < 0x80 && rb < 0x80 && std::tolower(static_cast<int>(ra)) == std::tolower(static_cast<int>(rb))) continue;
      return false;
    }
    const auto wa = static_cast<wint_t>(ra), wb = static_cast<wint_t>(rb);
    if (towlower_l(wa, utf8) == towlower_l(wb, utf8) || towupper_l(wa, utf8) == towupper_l(wb, utf8)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zel::base
