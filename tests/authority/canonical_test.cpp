/*
 * Checks CanonicalJSON and HashRaw from the outside, against a hand-written table, a nesting test,
 * fixed digests and a shared vector file. Each table row holds either the exact canonical bytes or
 * the full error text. Every accepted output is fed back in to check that it comes out unchanged.
 * Every refusal must be classed ErrInvalidPayload and not ErrInvalidSignature. HashRaw must equal
 * the SHA-256 hex of the canonical bytes and must pass CanonicalJSON's error through unchanged.
 * The vector file is read one JSON object per line, with the input in base64 and the expected
 * canonical text and digest alongside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authority/authority.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/authority_test_authority.h"

namespace zel::authority {
namespace {

using namespace std::string_literals;

// The loop chooses the branch by want_error alone, so a row that leaves both strings empty is read
// as expecting empty canonical bytes.
struct Case {
  const char* name{};
  std::string input{};
  std::string want{};        // canonical bytes when want_error is empty
  std::string want_error{};  // full error text
};

// The number rows trace the shortest round-trip form. For example, 9007199254740993 lies halfway
// between the doubles 2^53 and 2^53+2 and rounds to the even one, 9007199254740992. Plain notation
// holds from 1e-6 up to just below 1e21, so 0.0000001 becomes 1e-7 and 1e21 becomes 1e+21.
TEST(CanonicalJSON, Table) {
  const std::vector<Case> cases = {
      // Documents.
      {.name = "example",
       .input = R"({ "b": 1.0, "a": [true, null, "x<y"] })",
       .want = R"({"a":[true,null,"x\u003cy"],"b":1})"},
      {.name = "duplicate_last_wins", .input = R"({"a":1,"a":2})", .want = R"({"a":2})"},
      {.name = "duplicate_keeps_last_even_when_smaller",
       .input = R"({"b":{"y":1},"a":0,"b":[3]})",
       .want = R"({"a":0,"b":[3]})"},
      {.name = "nested_duplicates", .input = R"([{"k":{"z":1,"a":2,"z":3}}])", .want = R"([{"k":{"a":2,"z":3}}])"},
      {.name = "white_space_everywhere", .input = " \t\r\n[ 1 ,\n2 , { } , [ ] ]\r\n ", .want = "[1,2,{},[]]"},
      {.name = "top_level_scalars_string", .input = R"("s")", .want = R"("s")"},
      {.name = "top_level_true", .input = "true", .want = "true"},
      {.name = "top_level_null", .input = " null ", .want = "null"},
      // Keys compare by UTF-8 bytes: U+FFFF (EF BF BF) sorts before U+1F600
      // (F0 ...), the reverse of UTF-16 order; upper case before lower.
      {.name = "key_order_utf8_bytes",
       .input = "{\"\xf0\x9f\x98\x80\":1,\"\\uffff\":2,\"\xc3\xa9\":3,\"a\":4,\"Z\":5,\"\":6,\"aa\":7}",
       .want = "{\"\":6,\"Z\":5,\"a\":4,\"aa\":7,\"\xc3\xa9\":3,\"\xef\xbf\xbf\":2,\"\xf0\x9f\x98\x80\":1}"},
      // Numbers.
      {.name = "beyond_2^53_rounds_to_even", .input = "9007199254740993", .want = "9007199254740992"},
      {.name = "long_integer", .input = "123456789012345678", .want = "123456789012345680"},
      {.name = "small_plain_boundary", .input = "0.000001", .want = "0.000001"},
      {.name = "below_1e-6_exponent", .input = "0.0000001", .want = "1e-7"},
      {.name = "just_below_1e-6", .input = "9.99999999999999e-7", .want = "9.99999999999999e-7"},
      {.name = "same_double_as_1e-6", .input = "9.999999999999999e-7", .want = "0.000001"},
      {.name = "plain_uses_shortest_digits", .input = "12345678901234567890", .want = "12345678901234567000"},
      {.name = "plain_below_1e21", .input = "999999999999999999999", .want = "1e+21"},
      {.name = "largest_plain", .input = "9.99999999999999e20", .want = "999999999999999000000"},
      {.name = "1e20_plain", .input = "100000000000000000000", .want = "100000000000000000000"},
      {.name = "1e21_exponent", .input = "1e21", .want = "1e+21"},
      {.name = "negative_1e21", .input = "-1E21", .want = "-1e+21"},
      {.name = "large_mantissa_digits", .input = "1.5e300", .want = "1.5e+300"},
      {.name = "trailing_zero_fraction", .input = "2.50", .want = "2.5"},
      {.name = "exponent_to_integer", .input = "1E2", .want = "100"},
      {.name = "one_tenth", .input = "0.1", .want = "0.1"},
      {.name = "negative_zero", .input = "-0", .want = "-0"},
      {.name = "negative_zero_fraction", .input = "-0.0e5", .want = "-0"},
      {.name = "zero_exponent", .input = "0e-5", .want = "0"},
      {.name = "underflow_to_zero", .input = "1e-400", .want = "0"},
      {.name = "underflow_to_negative_zero", .input = "-1e-400", .want = "-0"},
      {.name = "smallest_subnormal", .input = "5e-324", .want = "5e-324"},
      {.name = "largest_finite", .input = "1.7976931348623157e308", .want = "1.7976931348623157e+308"},
      {.name = "integer_15_digits", .input = "-999999999999999", .want = "-999999999999999"},
      {.name = "integer_16_digits", .input = "9999999999999999", .want = "10000000000000000"},
      // Strings.
      {.name = "short_escapes", .input = R"("\u0008\u000c\n\r\t\"\\")", .want = R"("\b\f\n\r\t\"\\")"},
      {.name = "other_controls", .input = R"("\u0000\u0001\u001f\u000b")", .want = R"("\u0000\u0001\u001f\u000b")"},
      {.name = "del_and_slash_raw", .input = "\"\\u007f\\/ /\"", .want = "\"\x7f/ /\""},
      {.name = "html_characters",
       .input = R"("<a href='x'>&</a>")",
       .want = R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {.name = "line_separators", .input = "\"\\u2028\xe2\x80\xa9\"", .want = R"("\u2028\u2029")"},
      {.name = "non_ascii_raw", .input = R"("\u00e9\u65e5")", .want = "\"\xc3\xa9\xe6\x97\xa5\""},
      {.name = "surrogate_pair", .input = R"("\ud83d\ude00")", .want = "\"\xf0\x9f\x98\x80\""},
      {.name = "lone_high_surrogate", .input = R"("\ud800x")", .want = "\"\xef\xbf\xbdx\""},
      {.name = "lone_low_then_high", .input = R"("\udc00\ud800")", .want = "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {.name = "high_then_escaped_non_surrogate",
       .input = R"("\ud800\u0041")",
       .want = "\"\xef\xbf\xbd"
               "A\""},
      {.name = "invalid_byte",
       .input = "\"a\xff"
                "b\"",
       .want = "\"a\xef\xbf\xbd"
               "b\""},
      {.name = "truncated_sequence_per_byte", .input = "\"\xe2\x82\"", .want = "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {.name = "overlong_per_byte", .input = "\"\xc0\xaf\"", .want = "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {.name = "utf8_encoded_surrogate",
       .input = "\"\xed\xa0\x80\"",
       .want = "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {.name = "invalid_utf8_in_key", .input = "{\"\xff\":1}", .want = "{\"\xef\xbf\xbd\":1}"},
      // Refusals.
      {.name = "empty", .input = "", .want_error = "invalid cluster authority payload: empty payload"},
      {.name = "blanks_only",
       .input = " \n\t ",
       .want_error = "invalid cluster authority payload: invalid json: unexpected end of JSON input"},
      {.name = "out_of_range",
       .input = "1e400",
       .want_error = "invalid cluster authority payload: invalid json: number 1e400 is out of range"},
      {.name = "out_of_range_nested",
       .input = R"({"a":[-1.7976931348623159e308]})",
       .want_error = "invalid cluster authority payload: invalid json: number -1.7976931348623159e308 is out of range"},
      {.name = "trailing_value",
       .input = "{} {}",
       .want_error = "invalid cluster authority payload: invalid json: invalid character '{' after top-level value"},
      {.name = "trailing_comma",
       .input = "[1,]",
       .want_error =
           "invalid cluster authority payload: invalid json: invalid character ']' looking for beginning of value"},
      {.name = "leading_zero",
       .input = "01",
       .want_error = "invalid cluster authority payload: invalid json: invalid character '1' after top-level value"},
      {.name = "nan",
       .input = "NaN",
       .want_error =
           "invalid cluster authority payload: invalid json: invalid character 'N' looking for beginning of value"},
      {.name = "raw_control_in_string",
       .input = "\"a\nb\"",
       .want_error = "invalid cluster authority payload: invalid json: invalid character '\\x0a' in string literal"},
      {.name = "truncated",
       .input = R"({"a":)",
       .want_error = "invalid cluster authority payload: invalid json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalJSON(c.input);
    // A row with want_error set expects a refusal, so valid rows must keep want_error empty.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // The canonical form is a fixed point.
      auto again = CanonicalJSON(*got);
      // A second pass that changed the bytes would mean one document has two canonical forms, and
      // any hash taken over them would differ.
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(*again, *got);
    } else {
      // gtest builds the message only when the assertion fails, which here means got is ok, so
      // dereferencing it is valid.
      ASSERT_FALSE(got.ok()) << "accepted as " << *got;
      EXPECT_EQ(got.error().message(), c.want_error);
      // The error must match ErrInvalidPayload through base::Is and must not match
      // ErrInvalidSignature, so a caller can tell the two apart.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidPayload));
      EXPECT_FALSE(base::Is(got.error(), ErrInvalidSignature));
    }
  }
}

// Two hundred thousand levels lies far past the depth limit, which the fast-path tests place at
// 1000. It must come back as an ordinary refusal and not exhaust the stack.
TEST(CanonicalJSON, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep(200000, '[');
  auto got = CanonicalJSON(deep + std::string(200000, ']'));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidPayload));

  // Five hundred levels stays under the limit. With no white space and no members the input is
  // already canonical, so the output must equal the input.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  auto nested = CanonicalJSON(ok);
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(*nested, ok);
}

TEST(HashRaw, DigestOfCanonicalForm) {
  auto got = HashRaw(R"({ "a" : 1.0 })");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  // The digest covers the canonical bytes, not the raw input: "1.0" becomes 1 and the spaces go,
  // which leaves {"a":1}.
  EXPECT_EQ(*got, base::Sha256Hex(R"({"a":1})"));

  // CanonicalJSON's error comes back unchanged.
  for (std::string bad : {"", "   ", "[1e999]"}) {
    SCOPED_TRACE(bad);
    auto hash = HashRaw(bad);
    auto canonical = CanonicalJSON(bad);
    ASSERT_FALSE(hash.ok());
    ASSERT_FALSE(canonical.ok());
    EXPECT_EQ(hash.error().message(), canonical.error().message());
    EXPECT_TRUE(base::Is(hash.error(), ErrInvalidPayload));
  }
}

// The vectors come from an independent implementation of the same form.
TEST(CanonicalJSON, SharedVectors) {
  // Each non-empty line is a JSON object with name, input_b64, sha256, valid and canonical. The
  // same file drives the fast-path comparison test.
  auto file = base::ReadFile(testsupport::TestDataPath("canonical/vectors.jsonl"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  size_t count = 0, valid = 0;
  size_t start = 0;
  while (start < file->size()) {
    size_t end = file->find('\n', start);
    if (end == std::string::npos) end = file->size();
    std::string_view line(file->data() + start, end - start);
    start = end + 1;
    // Blank lines are skipped, so a trailing newline or a final line without one both work.
    if (line.empty()) continue;
    auto vec = base::json::Parse(line);
    ASSERT_TRUE(vec.ok()) << vec.error().message();
    std::string name, input_b64, sha;
    bool is_valid = false;
    // ObjectReader fills the named fields, and Finish must succeed for every line. A line it
    // cannot read stops the test.
    base::json::ObjectReader r(*vec);
    r.String("name", &name);
    r.String("input_b64", &input_b64);
    r.String("sha256", &sha);
    r.Bool("valid", &is_valid);
    ASSERT_TRUE(r.Finish().ok());
    // "canonical" is read with Find and must be present on every line, refusals included, though
    // only valid lines compare against it.
    const base::json::Value* canonical_value = vec->Find("canonical");
    ASSERT_NE(canonical_value, nullptr) << name;
    SCOPED_TRACE(name);
    auto input = base::Base64Decode(input_b64);
    ASSERT_TRUE(input.ok()) << input.error().message();
    ++count;

    auto got = CanonicalJSON(*input);
    auto hash = HashRaw(*input);
    if (is_valid) {
      ++valid;
      ASSERT_TRUE(got.ok()) << got.error().message();
      // For valid lines both the canonical text and the HashRaw digest must match the vector
      // exactly.
      EXPECT_EQ(*got, canonical_value->Text());
      ASSERT_TRUE(hash.ok());
      EXPECT_EQ(*hash, sha);
    } else {
      // Here EXPECT is used rather than ASSERT, so a wrongly accepted vector is reported and the
      // loop goes on to the rest. The message is built only on failure, when got is ok.
      EXPECT_FALSE(got.ok()) << "accepted as " << *got;
      EXPECT_FALSE(hash.ok());
      if (!got.ok()) {
        // For refused vectors only the error class is checked, not the error text.
        EXPECT_TRUE(base::Is(got.error(), ErrInvalidPayload)) << got.error().message();
      }
    }
  }
  // The file must be non-empty and must hold both accepted and refused vectors, so neither branch
  // passes vacuously.
  EXPECT_GT(count, 0u);
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, count) << "the vectors should include refusals";
}

}  // namespace
}  // namespace zel::authority
