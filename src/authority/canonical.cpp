#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

#include "authority/authority.h"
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
bool ToBinary64(const std::string& lit, double* out) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc() && r.ptr == e) return true;
  // from_chars reports underflow and overflow alike; strtod in the C locale
  // tells them apart (inf for overflow, zero or subnormal for underflow).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(lit.c_str(), &end, c_locale);
  if (end != lit.c_str() + lit.size() || std::isinf(d)) return false;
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
      case Kind::kNull: out_ += "null"; return {};
      case Kind::kBool: out_ += v.AsBool() ? "true" : "false"; return {};
      case Kind::kString: base::json::AppendQuoted(out_, v.Text()); return {};
      case Kind::kNumber: return WriteNumber(v.Text());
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
      case Kind::kObject: return WriteObject(v);
      case Kind::kRaw: break;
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

}  // namespace

base::Result<std::string> CanonicalJSON(std::string_view raw) {
  if (raw.empty()) return ErrInvalidPayload.Extend("empty payload");
  auto parsed = base::json::Parse(raw, {.keep_raw = false});
  if (!parsed.ok()) return ErrInvalidPayload.Extend("invalid json: " + parsed.error().message());
  std::string out;
  out.reserve(raw.size());
  if (Error err = CanonicalWriter(out).Write(*parsed)) return err;
  return out;
}

base::Result<std::string> HashRaw(std::string_view raw) {
  auto canonical = CanonicalJSON(raw);
  if (!canonical.ok()) return canonical.error();
  return base::Sha256Hex(*canonical);
}

}  // namespace zel::authority
