// The tree reference of canonical JSON: base::json parses, this writes the
// tree back with sorted keys; every refusal gets its text here.
#include <algorithm>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_internal.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/sort.h"

namespace zel::authority {

const base::Error ErrInvalidKey = base::Error::New("invalid cluster authority key");
const base::Error ErrInvalidSignature = base::Error::New("invalid cluster authority signature");
const base::Error ErrInvalidPayload = base::Error::New("invalid cluster authority payload");

// Literals of up to 15 digits are exact binary64 integers whose shortest form
// is the literal itself (JSON forbids leading zeros), so they skip conversion.
bool IsShortInteger(std::string_view lit) {
  size_t i = (!lit.empty() && lit[0] == '-') ? 1 : 0;
  if (lit.size() - i > 15 || lit.size() == i) return false;
  for (; i < lit.size(); ++i) {
    if (lit[i] < '0' || lit[i] > '9') return false;
  }
  return true;
}

std::string ShortenLiteral(std::string_view s) {
  constexpr size_t kMax = 40;
  return s.size() <= kMax ? std::string(s) : std::string(s.substr(0, kMax)) + "...";
}

namespace {

using base::Error;
using base::json::Kind;
using base::json::Value;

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
    if (!base::json::ToBinary64(lit, &d)) {
      return ErrInvalidPayload.Extend("invalid json: number " + ShortenLiteral(lit) + " is out of range");
    }
    base::json::AppendFloat(out_, d);
    return {};
  }

  Error WriteObject(const Value& v) {
    const auto& members = v.Members();
    // Stable, so among equal keys the last one in the input stays last.
    const std::vector<size_t> order = base::StableOrder(
        members.size(),
        [](const void* ctx, size_t a, size_t b) {
          const auto& m = *static_cast<const std::remove_reference_t<decltype(members)>*>(ctx);
          return m[a].first < m[b].first;
        },
        &members);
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

namespace {

// CheckNumbers refuses the first out-of-range number in input order, also in
// members that a later duplicate key replaces: every number is parsed, as the
// signer's decoder does, whether or not it survives into the canonical form.
Error CheckNumbers(const Value& v) {
  switch (v.kind()) {
    case Kind::kNumber: {
      double d = 0;
      if (!IsShortInteger(v.Text()) && !base::json::ToBinary64(v.Text(), &d)) {
        return ErrInvalidPayload.Extend("invalid json: number " + ShortenLiteral(v.Text()) + " is out of range");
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
