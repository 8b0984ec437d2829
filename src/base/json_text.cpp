#include "base/json_text.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace zel::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU00(std::string& out, unsigned char c) {
  const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(b, 6);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ReadHex4 reads four hex digits at s[pos]; on failure pos is at the
// offending digit, or at the end when fewer than four bytes remain.
EscapeStatus ReadHex4(std::string_view s, size_t& pos, uint32_t& out) {
  if (pos + 4 > s.size()) {
    pos = s.size();
    return EscapeStatus::kEnd;
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k, ++pos) {
    const int d = HexValue(s[pos]);
    if (d < 0) return EscapeStatus::kBadHex;
    v = v << 4 | uint32_t(d);
  }
  out = v;
  return EscapeStatus::kOk;
}

}  // namespace

void AppendUTF8(std::string& out, uint32_t cp) {
  char b[4];
  if (cp < 0x80) {
    out += char(cp);
    return;
  }
  if (cp < 0x800) {
    b[0] = char(0xC0 | (cp >> 6));
    b[1] = char(0x80 | (cp & 0x3F));
    out.append(b, 2);
  } else if (cp < 0x10000) {
    b[0] = char(0xE0 | (cp >> 12));
    b[1] = char(0x80 | ((cp >> 6) & 0x3F));
    b[2] = char(0x80 | (cp & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = char(0xF0 | (cp >> 18));
    b[1] = char(0x80 | ((cp >> 12) & 0x3F));
    b[2] = char(0x80 | ((cp >> 6) & 0x3F));
    b[3] = char(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }
}

uint32_t DecodeUTF8(std::string_view s, size_t i, size_t& width, bool& ok) {
  auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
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

EscapeStatus ReadEscape(std::string_view s, size_t& pos, uint32_t& cp) {
  ++pos;  // the backslash
  if (pos >= s.size()) return EscapeStatus::kEnd;
  switch (s[pos]) {
    case '"':
      cp = '"';
      break;
    case '\\':
      cp = '\\';
      break;
    case '/':
      cp = '/';
      break;
    case 'b':
      cp = '\b';
      break;
    case 'f':
      cp = '\f';
      break;
    case 'n':
      cp = '\n';
      break;
    case 'r':
      cp = '\r';
      break;
    case 't':
      cp = '\t';
      break;
    case 'u': {
      ++pos;
      if (EscapeStatus st = ReadHex4(s, pos, cp); st != EscapeStatus::kOk) return st;
      if (cp < 0xD800 || cp > 0xDFFF) return EscapeStatus::kOk;
      // A high surrogate joins only with an escaped low one right after it.
      uint32_t lo = 0;
      if (cp < 0xDC00 && pos + 6 <= s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
        size_t at = pos + 2;
        if (ReadHex4(s, at, lo) == EscapeStatus::kOk && lo >= 0xDC00 && lo <= 0xDFFF) {
          pos = at;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          return EscapeStatus::kOk;
        }
      }
      cp = kReplacementChar;
      return EscapeStatus::kOk;
    }
    default:
      return EscapeStatus::kBadEscape;
  }
  ++pos;
  return EscapeStatus::kOk;
}

void AppendEscaped(std::string& out, uint32_t cp) {
  if (cp >= 0x80) {
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      AppendUTF8(out, cp);
    }
    return;
  }
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
    case '>':
    case '&':
      AppendU00(out, static_cast<unsigned char>(cp));
      return;
    default:
      if (cp < 0x20) {
        AppendU00(out, static_cast<unsigned char>(cp));
      } else {
        out += char(cp);
      }
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!(kStopTable[c] & kStopQuoted)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(run, i - run));
      AppendEscaped(out, c);
      run = ++i;
      continue;
    }
    size_t width;
    bool ok;
    const uint32_t cp = DecodeUTF8(s, i, width, ok);
    if (ok && cp != 0x2028 && cp != 0x2029) {
      i += width;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (ok) {
      AppendEscaped(out, cp);
    } else {
      out += "\\ufffd";
    }
    i += width;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

void AppendFloat(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits come from the scientific form; the layout is
  // ours, because to_chars' fixed form prints a large value's exact digits
  // (34080165418863730688) where the shortest digits padded with zeros
  // (34080165418863730000) are wanted.
  const double a = std::fabs(d);
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
  const char* e = std::find(sci, r.ptr, 'e');
  char digits[24];
  size_t ndigits = 0;
  digits[ndigits++] = sci[0];
  for (const char* p = sci + 2; p < e; ++p) digits[ndigits++] = *p;
  const char* x = e + 1;
  const bool exp_negative = *x == '-';
  if (*x == '+' || *x == '-') ++x;
  int exp = 0;
  std::from_chars(x, r.ptr, exp);
  if (exp_negative) exp = -exp;

  if (std::signbit(d)) out += '-';
  if (a >= 1e-6 && a < 1e21) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, ndigits);
    } else if (static_cast<size_t>(point) >= ndigits) {
      out.append(digits, ndigits);
      out.append(static_cast<size_t>(point) - ndigits, '0');
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, ndigits - static_cast<size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out.append(digits + 1, ndigits - 1);
  }
  out += exp < 0 ? "e-" : "e+";
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, static_cast<size_t>(er.ptr - eb));
}

bool ToBinary64(std::string_view literal, double* out) {
  const char* b = literal.data();
  const char* e = b + literal.size();
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc() && r.ptr == e) return true;
  // from_chars reports underflow and overflow alike; strtod in the C locale
  // tells them apart (inf for overflow, zero or subnormal for underflow).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string text(literal);
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || std::isinf(d)) return false;
  *out = d;
  return true;
}

}  // namespace zel::base::json
