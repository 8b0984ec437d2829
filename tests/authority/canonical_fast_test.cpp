// CanonicalJSON writes the canonical form without building base::json's tree
// and falls back to the tree for refusals. The two must agree byte for byte,
// on output and on error text; these tests compare them directly.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_internal.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/authority_test_authority.h"

namespace zel::authority {
namespace {

// Outcome of one comparison, for the counts the tests check.
enum class Verdict { kFast, kRefused, kTreeOnly };

// Compare checks one input on both paths and returns which path decided.
Verdict Compare(std::string_view input) {
  auto tree = CanonicalJSONTree(input);
  std::string fast;
  const bool fast_ok = CanonicalJSONFast(input, fast);
  auto got = CanonicalJSON(input);
  if (fast_ok) {
    EXPECT_TRUE(tree.ok()) << "fast path accepted what the tree refuses: " << tree.error().message();
    if (tree.ok()) {
      EXPECT_EQ(fast, *tree);
    }
  }
  // Whatever path answers, CanonicalJSON says exactly what the tree says.
  EXPECT_EQ(got.ok(), tree.ok());
  if (got.ok() && tree.ok()) {
    EXPECT_EQ(*got, *tree);
  } else if (!got.ok() && !tree.ok()) {
    EXPECT_EQ(got.error().message(), tree.error().message());
  }
  if (fast_ok) return Verdict::kFast;
  return tree.ok() ? Verdict::kTreeOnly : Verdict::kRefused;
}

TEST(CanonicalJSONFast, SharedVectorsMatchTree) {
  auto file = base::ReadFile(testsupport::TestDataPath("canonical/vectors.jsonl"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  size_t fast = 0, refused = 0, lines = 0;
  size_t start = 0;
  while (start < file->size()) {
    size_t end = file->find('\n', start);
    if (end == std::string::npos) end = file->size();
    std::string_view line(file->data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto vec = base::json::Parse(line);
    ASSERT_TRUE(vec.ok()) << vec.error().message();
    ASSERT_NE(vec->Find("input_b64"), nullptr);
    auto input = base::Base64Decode(vec->Find("input_b64")->Text());
    ASSERT_TRUE(input.ok());
    SCOPED_TRACE(vec->Find("name") ? vec->Find("name")->Text() : "?");
    ++lines;
    switch (Compare(*input)) {
      case Verdict::kFast:
        ++fast;
        break;
      case Verdict::kRefused:
        ++refused;
        break;
      case Verdict::kTreeOnly:
        ADD_FAILURE() << "valid vector left to the tree path";
        break;
    }
  }
  EXPECT_GT(fast, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(fast + refused, lines);
}

// Generator makes JSON-like documents from a fixed seed: duplicate keys,
// escapes of every kind, surrogates, invalid UTF-8, numbers across the whole
// binary64 range, random white space; some are then damaged.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Document returns a document; out_of_range is set when it holds a number
  // beyond binary64 (the only valid input the fast path leaves to the tree).
  std::string Document(bool& out_of_range) {
    out_of_range_ = false;
    std::string out;
    Space(out);
    Value(out, 0);
    Space(out);
    if (Chance(5)) Damage(out);
    out_of_range = out_of_range_;
    return out;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  void Space(std::string& out) {
    static const char* const kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n  ", " \t"};
    out += kSpace[Pick(std::size(kSpace))];
  }

  void Value(std::string& out, int depth) {
    size_t kind = Pick(depth >= 5 ? 4 : 7);
    switch (kind) {
      case 0: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        out += kLiterals[Pick(3)];
        return;
      }
      case 1:
      case 2:
        Number(out);
        return;
      case 3:
        String(out, false);
        return;
      case 4:
      case 5:
        Object(out, depth);
        return;
      default:
        Array(out, depth);
        return;
    }
  }

  void Object(std::string& out, int depth) {
    out += '{';
    // Now and then more members than a sort handles by insertion, so
    // duplicates must keep their order by rule, not by luck.
    size_t n = depth < 2 && Chance(10) ? 17 + Pick(40) : Pick(7);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      Space(out);
      String(out, true);
      Space(out);
      out += ':';
      Space(out);
      Value(out, depth + 1);
      Space(out);
    }
    out += '}';
  }

  void Array(std::string& out, int depth) {
    out += '[';
    size_t n = Pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      Space(out);
      Value(out, depth + 1);
      Space(out);
    }
    out += ']';
  }

  // Keys come from a small pool so objects repeat them; pieces mix the
  // spellings that decode alike ("a" and "\u0061").
  void String(std::string& out, bool key) {
    static const char* const kPieces[] = {
        "a",
        "b",
        "\\u0061",
        "Z",
        "_",
        "key",
        "x<y",
        ">",
        "&",
        "/",
        "\\/",
        "\\\"",
        "\\\\",
        "\\b",
        "\\f",
        "\\n",
        "\\r",
        "\\t",
        "\\u0000",
        "\\u001f",
        "\\u007f",
        "\x7f",
        "\\u003C",
        "\xc3\xa9",
        "\\u00e9",
        "\xe6\x97\xa5",
        "\xf0\x9f\x98\x80",
        "\\ud83d\\ude00",
        "\\uD83D\\uDE00",
        "\\ud800",
        "\\udc00",
        "\\ud800\\u0041",
        "\\ud800\\ud800",
        "\\udbff\\udfff",
        "\xe2\x80\xa8",
        "\\u2028",
        "\xe2\x80\xa9",
        "\\u2029",
        "\xff",
        "\xc0\xaf",
        "\xe2\x82",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xef\xbf\xbf",
        "\\uffff",
        "\\ufffd",
        " ",
        "plain text, longer than the rest",
    };
    out += '"';
    size_t n = key ? Pick(3) : Pick(5);
    for (size_t i = 0; i < n; ++i) out += kPieces[Pick(key ? 12 : std::size(kPieces))];
    if (key && Chance(20)) out += kPieces[Pick(std::size(kPieces))];
    out += '"';
  }

  void Number(std::string& out) {
    char buf[64];
    switch (Pick(8)) {
      case 0:
        out += std::to_string(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
        return;
      case 1: {  // long integers, beyond 2^53 and beyond 15 digits
        if (Chance(50)) out += '-';
        out += char('1' + Pick(9));
        for (size_t i = Pick(25); i > 0; --i) out += char('0' + Pick(10));
        return;
      }
      case 2: {  // any finite binary64 below 1e280 in magnitude, in %.17g
        uint64_t bits = (uint64_t(rng_()) << 32) | rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d) || std::fabs(d) >= 1e280) d = 1.5;
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
        return;
      }
      case 3: {  // shortest digits, around the plain/exponent boundaries
        static const double kEdges[] = {1e-6,   9.999999999999999e-7,    1e-7, 1e21, 9.99999999999999e20, 1e20,
                                        5e-324, 2.2250738585072014e-308, 0.1,  100,  123456789012345680,  0.000001234};
        double d = kEdges[Pick(std::size(kEdges))] * (Chance(50) ? -1 : 1);
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
        return;
      }
      case 4: {  // mantissa and exponent spelled in every way
        const size_t start = out.size();
        if (Chance(30)) out += '-';
        out += Chance(20) ? "0" : std::to_string(1 + Pick(99999));
        if (Chance(60)) {
          out += '.';
          for (size_t i = 1 + Pick(12); i > 0; --i) out += char('0' + Pick(10));
        }
        if (Chance(70)) {
          out += Chance(50) ? 'e' : 'E';
          out += "\0+-"[Pick(3)];
          if (out.back() == '\0') out.pop_back();
          out += std::to_string(Pick(2) ? Pick(30) : Pick(400));
        }
        if (std::isinf(std::strtod(out.c_str() + start, nullptr))) out_of_range_ = true;
        return;
      }
      case 5: {
        static const char* const kOdd[] = {"0", "-0", "-0.0", "0e5", "0.0e-5", "1e-400", "-1e-400", "1E2", "2.50"};
        out += kOdd[Pick(std::size(kOdd))];
        return;
      }
      case 6: {
        if (Chance(15)) {
          out_of_range_ = true;
          static const char* const kHuge[] = {"1e400", "-1e309", "1.7976931348623159e308", "1e999999"};
          out += kHuge[Pick(std::size(kHuge))];
        } else {
          out += "1.7976931348623157e308";
        }
        return;
      }
      default:
        out += std::to_string(Pick(1000));
        return;
    }
  }

  // Damage truncates, deletes or inserts one byte; the result is mostly
  // invalid, and never holds an out-of-range number Number did not flag.
  void Damage(std::string& out) {
    if (out.empty()) return;
    size_t at = Pick(out.size());
    switch (Pick(3)) {
      case 0:
        out.resize(at);
        return;
      case 1: {
        // Number bytes stay, so no number moves out of range.
        if (std::strchr("0123456789.eE+-", out[at]) != nullptr) return;
        out.erase(at, 1);
        return;
      }
      default: {
        static const char kBytes[] = "\"\\,:[]{} x\x01\xff";
        out.insert(at, 1, kBytes[Pick(sizeof kBytes - 1)]);
        return;
      }
    }
  }

  std::mt19937 rng_;
  bool out_of_range_ = false;
};

TEST(CanonicalJSONFast, GeneratedDocumentsMatchTree) {
  Generator gen(20240607);
  size_t fast = 0, refused = 0, tree_only = 0;
  for (int i = 0; i < 4000; ++i) {
    bool out_of_range = false;
    std::string doc = gen.Document(out_of_range);
    SCOPED_TRACE("document " + std::to_string(i) + ": " + doc);
    switch (Compare(doc)) {
      case Verdict::kFast:
        ++fast;
        break;
      case Verdict::kRefused:
        ++refused;
        break;
      case Verdict::kTreeOnly:
        ++tree_only;
        EXPECT_TRUE(out_of_range) << "a valid document without out-of-range numbers must not need the tree";
        break;
    }
    if (::testing::Test::HasFailure()) break;  // one document's report is enough
  }
  // The mix must exercise every path, the fast one above all.
  EXPECT_GT(fast, 2500u);
  EXPECT_GT(refused, 100u);
  RecordProperty("fast", static_cast<int>(fast));
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("tree_only", static_cast<int>(tree_only));
}

TEST(CanonicalJSONFast, EdgeCases) {
  struct Case {
    const char* name{};
    std::string input{};
    Verdict want{};
  };
  const std::vector<Case> cases = {
      // An out-of-range number is refused even where a later duplicate key
      // would drop it: every number is parsed, as the signer's decoder does.
      {.name = "dropped_out_of_range", .input = R"({"a":1e999,"a":1})", .want = Verdict::kRefused},
      {.name = "kept_out_of_range", .input = R"({"a":1,"a":1e999})", .want = Verdict::kRefused},
      // Two out-of-range numbers: the first in input order is reported.
      {.name = "first_in_key_order", .input = R"({"b":1e400,"a":1e500})", .want = Verdict::kRefused},
      {.name = "depth_1000", .input = std::string(1000, '[') + std::string(1000, ']'), .want = Verdict::kFast},
      {.name = "depth_1001", .input = std::string(1001, '[') + std::string(1001, ']'), .want = Verdict::kRefused},
      {.name = "depth_1001_objects",
       .input = std::string(1000, '[') + R"({"a":1})" + std::string(1000, ']'),
       .want = Verdict::kRefused},
      {.name = "deep_unclosed", .input = std::string(100000, '['), .want = Verdict::kRefused},
      {.name = "escape_at_end", .input = "\"\\", .want = Verdict::kRefused},
      {.name = "short_unicode_escape", .input = "\"\\u12\"", .want = Verdict::kRefused},
      {.name = "bad_hex_after_high_surrogate", .input = R"("\ud800\u12x4")", .want = Verdict::kRefused},
      {.name = "high_surrogate_at_end", .input = R"("\ud800)", .want = Verdict::kRefused},
      {.name = "literal_cut", .input = "[tru", .want = Verdict::kRefused},
      {.name = "minus_alone", .input = "-", .want = Verdict::kRefused},
      {.name = "nul_byte_after_value", .input = std::string("1\0", 2), .want = Verdict::kRefused},
      {.name = "sixteen_digit_integer", .input = "[1234567890123456,-123456789012345]", .want = Verdict::kFast},
      {.name = "same_key_three_times", .input = R"({"k":1,"j":0,"k":2,"k":{"z":3,"z":4}})", .want = Verdict::kFast},
      {.name = "keys_equal_after_decoding",
       .input = R"({"\u0061":1,"a":2,"\ud800":3,"\udc00":4})",
       .want = Verdict::kFast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compare(c.input), c.want);
  }
  auto first = CanonicalJSON(R"({"b":1e400,"a":1e500})");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "invalid cluster authority payload: invalid json: number 1e400 is out of range");
}

// The canonicaliser keeps its working buffers from call to call on a thread;
// nothing of one document may leak into the next, whether the first was
// refused half-way, large enough for its buffers to be given back, or fine.
TEST(CanonicalJSONFast, ReusedBuffersCarryNothingOver) {
  std::string big = "[";
  for (int i = 0; i < 400000; ++i) big += i ? ",\"x\\n\"" : "\"x\\n\"";  // arena and nodes past the kept size
  big += "]";
  const std::vector<std::string> sequence = {
      R"({"b":[1,2,{"d":"\u00e9","c":0.5}],"a":"x)",  // refused at the end, after filling every buffer
      R"({"z":1,"y":"\n"})",
      big,
      R"({"b":1,"a":[{"y":2,"x":1}]})",
      "[1e400,",
      "0.1",
  };
  for (size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    Compare(sequence[i]);
  }
  std::string out;
  ASSERT_TRUE(CanonicalJSONFast(R"({"b":1,"a":[{"y":2,"x":1}]})", out));
  EXPECT_EQ(out, R"({"a":[{"x":1,"y":2}],"b":1})");
}

}  // namespace
}  // namespace zel::authority
