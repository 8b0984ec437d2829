// The byte-level text rules of JSON that every reader and writer here shares:
// UTF-8 encoding (decoding is base/utf8.h's), escape decoding, string quoting
// and number spelling. The tree parser, the writer and the canonicaliser all call these,
// so a signed payload is spelled the same whichever path wrote it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zel::base::json {

// AppendUTF8 writes code point cp (at most U+10FFFF) as UTF-8.
void AppendUTF8(std::string& out, uint32_t cp);

// Outcome of decoding one backslash escape inside a string literal.
enum class EscapeStatus { kOk, kEnd, kBadEscape, kBadHex };

// ReadEscape decodes the escape whose backslash is at s[pos]. On success pos
// is past it and cp holds the code point: a high surrogate joins an escaped
// low one right after it, any other surrogate becomes U+FFFD. On failure pos
// is at the offending byte (kBadEscape, kBadHex) or at the end (kEnd).
EscapeStatus ReadEscape(std::string_view s, size_t& pos, uint32_t& cp);

// Bytes that end a run of bytes that a quoted string copies unchanged:
// kStopDecoded while decoding a literal (quote, backslash, controls,
// non-ASCII), kStopQuoted while quoting text (those and < > &).
inline constexpr uint8_t kStopDecoded = 1;
inline constexpr uint8_t kStopQuoted = 2;
inline constexpr std::array<uint8_t, 256> kStopTable = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) t[static_cast<size_t>(c)] = kStopDecoded | kStopQuoted;
  }
  for (char c : {'<', '>', '&'}) t[static_cast<size_t>(c)] = kStopQuoted;
  return t;
}();

// AppendEscaped writes one decoded code point as a quoted string spells it:
// the short escapes, \u00XX for other controls and for < > &, \u2028 and
// \u2029 escaped, everything else as UTF-8.
void AppendEscaped(std::string& out, uint32_t cp);

// AppendQuoted writes s as a JSON string with the escaping above; invalid
// UTF-8 bytes are written as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// AppendFloat writes the shortest round-trip digits of d, in plain notation
// for magnitudes in [1e-6, 1e21) and with an exponent otherwise.
void AppendFloat(std::string& out, double d);

// ToBinary64 rounds a JSON number literal to the nearest binary64. Values too
// large for binary64 fail; values too small become (signed) zero. Any other
// text fails (hex, "inf", "nan", spaces, a leading '+' or zero) and leaves
// *out alone.
bool ToBinary64(std::string_view literal, double* out);

}  // namespace zel::base::json
