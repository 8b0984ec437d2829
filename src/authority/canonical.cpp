#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_internal.h"
#include "base/encoding.h"
#include "base/json.h"

namespace zel::authority {

const base::Error ErrInvalidKey = base::Error::New("invalid cluster authority key");
const base::Error ErrInvalidSignature = base::Error::New("invalid cluster authority signature");
const base::Error ErrInvalidPayload = base::Error::New("invalid cluster authority payload");

namespace {

using base::Error;
using base::json::Kind;
using base::json::Value;

// Literals of up to 15 digits are exact binary64 integers whose shortest form
// is the literal itself (JSON forbids leading zeros), so they skip conversion.
bool IsShortInteger(const std::string& lit) {
  size_t i = (!lit.empty() && lit[0] == '-') ? 1 : 0;
  if (lit.size() - i > 15 || lit.size() == i) return false;
  for (; i < lit.size(); ++i) {
    if (lit[i] < '0' || lit[i] > '9') return false;
  }
  return true;
}

// ToBinary64 rounds a JSON number literal to the nearest binary64. Values too
// large for binary64 fail; values too small become (signed) zero.
bool ToBinary64(std::string_view lit, double* out) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc() && r.ptr == e) return true;
  // from_chars reports underflow and overflow alike; strtod in the C locale
  // tells them apart (inf for overflow, zero or subnormal for underflow).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string text(lit);
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || std::isinf(d)) return false;
  *out = d;
  return true;
}

std::string Shorten(const std::string& s) {
  constexpr size_t kMax = 40;
  return s.size() <= kMax ? s : s.substr(0, kMax) + "...";
}

class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  Error Write(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_ += "null";
        return {};
      case Kind::kBool:
        out_ += v.AsBool() ? "true" : "false";
        return {};
      case Kind::kString:
        base::json::AppendQuoted(out_, v.Text());
        return {};
      case Kind::kNumber:
        return WriteNumber(v.Text());
      case Kind::kArray: {
        out_ += '[';
        bool first = true;
        for (const Value& item : v.Items()) {
          if (!first) out_ += ',';
          first = false;
          if (Error err = Write(item)) return err;
        }
        out_ += ']';
        return {};
      }
      case Kind::kObject:
        return WriteObject(v);
      case Kind::kRaw:
        break;
    }
    return ErrInvalidPayload.Extend("canonical json: unexpected raw value");
  }

 private:
  Error WriteNumber(const std::string& lit) {
    if (IsShortInteger(lit)) {
      out_ += lit;
      return {};
    }
    double d = 0;
    if (!ToBinary64(lit, &d)) {
      return ErrInvalidPayload.Extend("invalid json: number " + Shorten(lit) + " is out of range");
    }
    out_ += base::json::FormatFloat(d);
    return {};
  }

  Error WriteObject(const Value& v) {
    const auto& members = v.Members();
    std::vector<uint32_t> order(members.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so among equal keys the last one in the input stays last.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
    out_ += '{';
    bool first = true;
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [key, value] = members[order[k]];
      if (k + 1 < order.size() && members[order[k + 1]].first == key) continue;  // a later duplicate wins
      if (!first) out_ += ',';
      first = false;
      base::json::AppendQuoted(out_, key);
      out_ += ':';
      if (Error err = Write(value)) return err;
    }
    out_ += '}';
    return {};
  }

  std::string& out_;
};

// ------------------------------------------------------------ fast path
//
// FastCanonicalizer parses into a flat list of nodes in document order, with
// each string already in its output spelling (keys in their decoded bytes,
// for sorting) and each number already formatted, then writes the list back
// with every object's members sorted. Text that needs no change stays in the
// input and is copied once. The decoding and escaping rules below are those
// of base::json's Parse and AppendQuoted; the tests compare the two paths.

constexpr int kMaxDepth = base::json::ParseOptions{}.max_depth;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// Character classes for the string scanner: bytes that end a run of bytes
// copied as they are, in a key (decoded) and in a value (escaped).
constexpr uint8_t kStopKey = 1;
constexpr uint8_t kStopValue = 2;
constexpr auto kStopTable = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) t[static_cast<size_t>(c)] = kStopKey | kStopValue;
  }
  for (char c : {'<', '>', '&'}) t[static_cast<size_t>(c)] = kStopValue;
  return t;
}();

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

void AppendU00(std::string& out, unsigned char c) {
  const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(b, 6);
}

// AppendEscaped writes one code point as the canonical form spells it.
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

// DecodeUTF8 reads one code point at s[i]; an invalid sequence (overlong,
// surrogate, beyond U+10FFFF, truncated) counts one byte and sets ok=false.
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
  return kReplacement;
}

// AppendQuotedKey writes a decoded key (valid UTF-8 by construction) quoted.
void AppendQuotedKey(std::string& out, std::string_view key) {
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (!(kStopTable[c] & kStopValue)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Only U+2028 and U+2029 (E2 80 A8/A9) among non-ASCII need escaping.
      if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(key[i + 2]) & 0xFE) == 0xA8) {
        out.append(key.substr(run, i - run));
        out += key[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else {
        ++i;
      }
      continue;
    }
    out.append(key.substr(run, i - run));
    AppendEscaped(out, c);
    run = ++i;
  }
  out.append(key.substr(run));
  out += '"';
}

// AppendFloat writes d as base::json::FormatFloat does, without allocating.
void AppendFloat(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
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

class FastCanonicalizer {
 public:
  explicit FastCanonicalizer(std::string_view s) : s_(s) {}

  bool Run(std::string& out) {
    nodes_.reserve(s_.size() / 6 + 4);
    SkipWS();
    if (!ParseValue(0)) return false;
    SkipWS();
    if (pos_ != s_.size()) return false;
    out.clear();
    out.reserve(s_.size());
    Write(0, out);
    return true;
  }

 private:
  enum class NodeKind : uint8_t { kNull, kTrue, kFalse, kText, kKey, kArray, kObject };

  struct Node {
    NodeKind kind;
    bool in_arena;  // text is in arena_, else in the input
    uint32_t off;   // text offset; for a container, the index past its subtree
    uint32_t len;   // text length
  };

  struct Member {
    std::string_view key;
    uint32_t value;  // node index; increases with input order
  };

  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  void PushText(NodeKind kind, bool in_arena, size_t off, size_t len) {
    nodes_.push_back({kind, in_arena, static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
  }

  bool ParseValue(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"':
        return ParseString<true>();
      case 't':
        return Literal("true", NodeKind::kTrue);
      case 'f':
        return Literal("false", NodeKind::kFalse);
      case 'n':
        return Literal("null", NodeKind::kNull);
      default:
        return ParseNumber();
    }
  }

  bool Literal(std::string_view word, NodeKind kind) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    PushText(kind, false, 0, 0);
    return true;
  }

  bool ParseNumber() {
    const size_t start = pos_;
    const size_t n = s_.size();
    auto digit = [&] { return pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    const size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (pos_ < n && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    // Up to 15 digits an integer is exact and already in shortest form.
    if (integer && pos_ - int_start <= 15) {
      PushText(NodeKind::kText, false, start, pos_ - start);
      return true;
    }
    double d = 0;
    if (!ToBinary64(s_.substr(start, pos_ - start), &d)) return false;
    const size_t at = arena_.size();
    AppendFloat(arena_, d);
    PushText(NodeKind::kText, true, at, arena_.size() - at);
    return true;
  }

  bool ReadHex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // ParseString reads the string at pos_: a value (kValue) in its escaped
  // output spelling with quotes, a key in its decoded bytes. Either stays a
  // view of the input when it needs no change.
  template <bool kValue>
  bool ParseString() {
    constexpr uint8_t kStop = kValue ? kStopValue : kStopKey;
    const size_t n = s_.size();
    const size_t start = ++pos_;
    const size_t at = arena_.size();
    bool copied = false;
    size_t run = start;
    auto flush = [&] {
      if (!copied) {
        copied = true;
        if (kValue) arena_ += '"';
      }
      arena_.append(s_.data() + run, pos_ - run);
    };
    while (true) {
      while (pos_ < n && !(kStopTable[static_cast<unsigned char>(s_[pos_])] & kStop)) ++pos_;
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        flush();
        uint32_t cp = 0;
        if (!ReadEscape(cp)) return false;
        if (kValue) {
          AppendEscaped(arena_, cp);
        } else {
          AppendUTF8(arena_, cp);
        }
        run = pos_;
        continue;
      }
      if (c < 0x80) {  // < > & in a value
        flush();
        AppendU00(arena_, c);
        run = ++pos_;
        continue;
      }
      size_t width;
      bool ok;
      uint32_t cp = DecodeUTF8(s_, pos_, width, ok);
      if (ok && (!kValue || (cp != 0x2028 && cp != 0x2029))) {
        pos_ += width;
        continue;
      }
      flush();
      if (ok) {
        arena_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        arena_ += "\xef\xbf\xbd";
      }
      pos_ += width;
      run = pos_;
    }
    const NodeKind kind = kValue ? NodeKind::kText : NodeKind::kKey;
    if (!copied) {
      if (kValue) {
        PushText(kind, false, start - 1, pos_ + 1 - (start - 1));
      } else {
        PushText(kind, false, start, pos_ - start);
      }
    } else {
      flush();
      if (kValue) arena_ += '"';
      PushText(kind, true, at, arena_.size() - at);
    }
    ++pos_;  // closing quote
    return true;
  }

  // ReadEscape decodes the escape at pos_ (a backslash); an unpaired
  // surrogate becomes U+FFFD.
  bool ReadEscape(uint32_t& cp) {
    ++pos_;
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_++]) {
      case '"':
        cp = '"';
        return true;
      case '\\':
        cp = '\\';
        return true;
      case '/':
        cp = '/';
        return true;
      case 'b':
        cp = '\b';
        return true;
      case 'f':
        cp = '\f';
        return true;
      case 'n':
        cp = '\n';
        return true;
      case 'r':
        cp = '\r';
        return true;
      case 't':
        cp = '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (!ReadHex4(cp)) return false;
    if (cp < 0xD800 || cp > 0xDFFF) return true;
    // A high surrogate joins only with an escaped low one right after it.
    uint32_t lo = 0;
    if (cp < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const size_t save = pos_;
      pos_ += 2;
      if (ReadHex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        return true;
      }
      pos_ = save;
    }
    cp = kReplacement;
    return true;
  }

  bool ParseArray(int depth) {
    if (depth > kMaxDepth) return false;
    const size_t self = nodes_.size();
    PushText(NodeKind::kArray, false, 0, 0);
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
    while (true) {
      SkipWS();
      if (!ParseValue(depth)) return false;
      SkipWS();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return false;
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
  }

  bool ParseObject(int depth) {
    if (depth > kMaxDepth) return false;
    const size_t self = nodes_.size();
    PushText(NodeKind::kObject, false, 0, 0);
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
    while (true) {
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      if (!ParseString<false>()) return false;
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      SkipWS();
      if (!ParseValue(depth)) return false;
      SkipWS();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return false;
      ++pos_;
      nodes_[self].off = static_cast<uint32_t>(nodes_.size());
      return true;
    }
  }

  std::string_view Text(const Node& node) const {
    return node.in_arena ? std::string_view(arena_).substr(node.off, node.len) : s_.substr(node.off, node.len);
  }

  uint32_t Next(uint32_t i) const {
    const Node& node = nodes_[i];
    return (node.kind == NodeKind::kArray || node.kind == NodeKind::kObject) ? node.off : i + 1;
  }

  // Write recurses once per nesting level, which parsing bounded.
  void Write(uint32_t i, std::string& out) {
    const Node& node = nodes_[i];
    switch (node.kind) {
      case NodeKind::kNull:
        out += "null";
        return;
      case NodeKind::kTrue:
        out += "true";
        return;
      case NodeKind::kFalse:
        out += "false";
        return;
      case NodeKind::kText:
        out.append(Text(node));
        return;
      case NodeKind::kKey:
        return;  // written by its object
      case NodeKind::kArray: {
        out += '[';
        const uint32_t end = node.off;
        for (uint32_t c = i + 1; c < end; c = Next(c)) {
          if (c != i + 1) out += ',';
          Write(c, out);
        }
        out += ']';
        return;
      }
      case NodeKind::kObject:
        WriteObject(i, out);
        return;
    }
  }

  void WriteObject(uint32_t i, std::string& out) {
    // Members of every open object share one stack; nested objects push
    // above this one's and pop before returning.
    const size_t base = members_.size();
    const uint32_t end = nodes_[i].off;
    for (uint32_t c = i + 1; c < end; c = Next(c + 1)) members_.push_back({Text(nodes_[c]), c + 1});
    const size_t top = members_.size();
    auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    auto last = members_.begin() + static_cast<ptrdiff_t>(top);
    bool increasing = true;  // the usual case for signed records: nothing to sort
    for (size_t k = base + 1; k < top && increasing; ++k) increasing = members_[k - 1].key < members_[k].key;
    // Ties keep input order, so the last of equal keys comes last.
    if (!increasing) {
      std::sort(first, last, [](const Member& a, const Member& b) {
        int cmp = a.key.compare(b.key);
        return cmp < 0 || (cmp == 0 && a.value < b.value);
      });
    }
    out += '{';
    bool written = false;
    for (size_t k = base; k < top; ++k) {
      const Member m = members_[k];
      if (k + 1 < top && members_[k + 1].key == m.key) continue;  // a later duplicate wins
      if (written) out += ',';
      written = true;
      AppendQuotedKey(out, m.key);
      out += ':';
      Write(m.value, out);
    }
    out += '}';
    members_.resize(base);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::string arena_;
  std::vector<Member> members_;
};

}  // namespace

namespace {

// CheckNumbers refuses the first out-of-range number in input order, also in
// members that a later duplicate key replaces: every number is parsed, as the
// signer's decoder does, whether or not it survives into the canonical form.
Error CheckNumbers(const Value& v) {
  switch (v.kind()) {
    case Kind::kNumber: {
      double d = 0;
      if (!IsShortInteger(v.Text()) && !ToBinary64(v.Text(), &d)) {
        return ErrInvalidPayload.Extend("invalid json: number " + Shorten(v.Text()) + " is out of range");
      }
      return {};
    }
    case Kind::kArray:
      for (const Value& item : v.Items()) {
        if (Error err = CheckNumbers(item)) return err;
      }
      return {};
    case Kind::kObject:
      for (const auto& member : v.Members()) {
        if (Error err = CheckNumbers(member.second)) return err;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

base::Result<std::string> CanonicalJSONTree(std::string_view raw) {
  if (raw.empty()) return ErrInvalidPayload.Extend("empty payload");
  auto parsed = base::json::Parse(raw, {.keep_raw = false});
  if (!parsed.ok()) return ErrInvalidPayload.Extend("invalid json: " + parsed.error().message());
  if (Error err = CheckNumbers(*parsed)) return err;
  std::string out;
  out.reserve(raw.size());
  if (Error err = CanonicalWriter(out).Write(*parsed)) return err;
  return out;
}

bool CanonicalJSONFast(std::string_view raw, std::string& out) {
  // Offsets are 32-bit and escaping can grow a string sixfold.
  if (raw.empty() || raw.size() > (size_t{1} << 29)) return false;
  return FastCanonicalizer(raw).Run(out);
}

base::Result<std::string> CanonicalJSON(std::string_view raw) {
  if (raw.empty()) return ErrInvalidPayload.Extend("empty payload");
  std::string out;
  if (CanonicalJSONFast(raw, out)) return out;
  // Refusals (and the rare out-of-range number) take the tree path, which
  // words every error as the parser does.
  return CanonicalJSONTree(raw);
}

base::Result<std::string> HashRaw(std::string_view raw) {
  auto canonical = CanonicalJSON(raw);
  if (!canonical.ok()) return canonical.error();
  return base::Sha256Hex(*canonical);
}

}  // namespace zel::authority
