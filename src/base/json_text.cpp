#include "base/json_text.h"

#include <locale.h>

#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/shortest_double.h"
#include "base/utf8.h"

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
  // The shortest round-trip digits and the exponent of the first one; the
  // layout is ours: a large plain value is those digits padded with zeros
  // (34080165418863730000), not its exact digits (34080165418863730688).
  const double a = std::fabs(d);
  char digits[24];
  int exp = 0;
  const size_t ndigits = static_cast<size_t>(ShortestScientific(a, digits, &exp));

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

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Powers of ten that binary64 holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

bool ToBinary64(std::string_view literal, double* out) {
  // Check the whole text against the JSON number grammar first: the library
  // parser below would also take hex, "inf", "nan" and leading space.
  // Gather up to 19 significant digits on the way for the fast path.
  const char* p = literal.data();
  const char* const end = p + literal.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || !IsDigit(*p)) return false;
  uint64_t mantissa = 0;
  int ndigits = 0;       // significant digits in mantissa
  int scale = 0;         // power of ten that mantissa is in units of
  bool inexact = false;  // significant digits beyond the 19th
  auto take = [&](char c, bool fraction) {
    if (mantissa == 0 && c == '0') {
      if (fraction) --scale;
    } else if (ndigits < 19) {
      mantissa = mantissa * 10 + uint64_t(c - '0');
      ++ndigits;
      if (fraction) --scale;
    } else {
      inexact = true;
    }
  };
  if (*p == '0') {
    ++p;
  } else {
    for (; p != end && IsDigit(*p); ++p) take(*p, false);
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    for (; p != end && IsDigit(*p); ++p) take(*p, true);
  }
  int exp10 = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exp_negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    for (; p != end && IsDigit(*p); ++p) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');  // far past any finite nonzero value
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (p != end) return false;

  // Integer digits beyond the 19th were not counted in scale; in that case
  // only the slow path below runs.
  if (!inexact) {
    if (mantissa == 0) {
      *out = negative ? -0.0 : 0.0;
      return true;
    }
    // One correctly rounded operation on two exact operands is the correctly
    // rounded result.
    const int e = scale + exp10;
    if (FLT_EVAL_METHOD == 0 && mantissa <= (uint64_t(1) << 53) && e >= -22 && e <= 22) {
      double v = double(mantissa);
      v = e < 0 ? v / kExactPow10[-e] : v * kExactPow10[e];
      *out = negative ? -v : v;
      return true;
    }
  }

  // strtod in the C locale rounds correctly and tells overflow (inf, refused)
  // from underflow (zero or subnormal, accepted).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (c_locale == locale_t(0)) return false;
  char small[64];
  std::string large;
  const char* text;
  if (literal.size() < sizeof small) {
    std::memcpy(small, literal.data(), literal.size());
    small[literal.size()] = 0;
    text = small;
  } else {
    large.assign(literal);
    text = large.c_str();
  }
  char* stop = nullptr;
  const double d = strtod_l(text, &stop, c_locale);
  if (stop != text + literal.size() || std::isinf(d)) return false;
  *out = d;
  return true;
}

}  // namespace zel::base::json
