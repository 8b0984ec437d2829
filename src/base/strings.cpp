/*
 * Byte-string helpers. TrimSpace strips ASCII and multibyte UTF-8 white space, measuring
 * characters from the front with SpaceWidth and from the back with SpaceWidthBack. The other
 * helpers are ASCII-only: case folding, prefix and suffix tests, field splitting, joining and
 * Go-style quoting.
 */
#include "base/strings.h"

#include <cstdio>

namespace zel::base {
namespace {

// Width of a Unicode white-space character at s[i], or 0.
size_t SpaceWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Bytes 9 through 13 are tab, newline, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // at gives 0 past the end, which matches no expected byte, so a sequence cut off at the end of s
  // has width 0.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned b = at(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Width of a white-space character ending at s[end-1], or 0.
size_t SpaceWidthBack(std::string_view s, size_t end) {
  // Tries widths 1 to 3. For a string ending in U+3000 (E3 80 80), widths 1 and 2 start on
  // continuation bytes and give 0; width 3 measures exactly 3 and is returned.
  for (size_t w = 1; w <= 3 && w <= end; ++w) {
    if (SpaceWidth(s, end - w) == w) return w;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t w = SpaceWidth(s, b);
    if (w == 0) break;
    b += w;
  }
  size_t e = s.size();
  // e never passes b, so input made only of white space gives an empty string.
  while (e > b) {
    size_t w = SpaceWidthBack(s, e);
    if (w == 0) break;
    e -= w;
  }
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps its length, so a prefix longer than s just fails to compare equal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    // Runs of white space yield no empty fields, so "" and "  " give no fields and " a  b " gives
    // {"a", "b"}.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other control bytes and DEL become \xNN, so 0x01 gives \x01. Bytes 0x80 and above are
        // copied unchanged, so UTF-8 text passes through unescaped.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zel::base
