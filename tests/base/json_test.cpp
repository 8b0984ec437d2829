#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <new>

#include "alloc_counter.h"

namespace zel::base::json {
namespace {

TEST(JsonParse, KeepsRawBytesOfEveryValue) {
  const std::string text = R"({ "q" : { "b" : 1.50 ,"a":[ "\u0041" ] } , "n": -0.0e1 })";
  auto v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Find("q")->RawText(), R"({ "b" : 1.50 ,"a":[ "\u0041" ] })");
  EXPECT_EQ(v->Find("q")->Find("a")->Items()[0].Text(), "A");
  EXPECT_EQ(v->Find("n")->RawText(), "-0.0e1");
  EXPECT_EQ(v->RawText(), text.substr(0, text.size()));
}

TEST(JsonParse, StringsAndErrors) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string want;  // decoded string, or error text
  };
  const std::vector<Case> cases = {
      {.name = "surrogate pair", .input = R"("\ud83d\ude00")", .ok = true, .want = "\xF0\x9F\x98\x80"},
      {.name = "lone high surrogate then letter",
       .input = R"("\ud800\u0041")",
       .ok = true,
       .want = "\xEF\xBF\xBD"
               "A"},
      {.name = "lone low surrogate", .input = R"("\udc00")", .ok = true, .want = "\xEF\xBF\xBD"},
      {.name = "invalid utf8 byte per byte", .input = "\"a\xff\xc3\"", .ok = true, .want = "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {.name = "utf8 encoded surrogate",
       .input = "\"\xed\xa0\x80\"",
       .ok = true,
       .want = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {.name = "raw control char",
       .input = "\"a\nb\"",
       .ok = false,
       .want = "invalid character '\\x0a' in string literal"},
      {.name = "trailing garbage", .input = "{} x", .ok = false, .want = "invalid character 'x' after top-level value"},
      {.name = "truncated", .input = "[1,", .ok = false, .want = "unexpected end of JSON input"},
      {.name = "blank", .input = "  ", .ok = false, .want = "unexpected end of JSON input"},
      {.name = "leading zero", .input = "01", .ok = false, .want = "invalid character '1' after top-level value"},
      {.name = "bad escape", .input = R"("\x")", .ok = false, .want = "invalid character 'x' in string escape code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.input);
    ASSERT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().message());
    if (c.ok) {
      EXPECT_EQ(v->Text(), c.want);
    } else {
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "exceeded max depth");
}

// Every nested value used to hold its own copy of its source text, so a
// document cost its depth times its size: 1 MiB nested 990 deep took 2 GB.
TEST(JsonParse, MemoryFollowsInputSizeNotDepth) {
  const std::string payload = "\"" + std::string(256 << 10, 'x') + "\"";
  std::string objects;
  for (int i = 0; i < 990; ++i) objects += R"({"k":)";
  objects += payload + std::string(990, '}');
  std::string wide = "{";
  for (int i = 0; i < 64; ++i) wide += "\"m" + std::to_string(i) + "\":" + payload.substr(0, 4096) + "\",";
  wide.back() = '}';
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {.name = "arrays 990 deep", .input = std::string(990, '[') + payload + std::string(990, ']')},
      {.name = "objects 990 deep", .input = objects},
      {.name = "wide object of long strings", .input = wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t peak = 0;
    {
      testing::AllocCounter counter;
      auto v = Parse(c.input);
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v->RawText().size(), c.input.size());
      peak = counter.Peak();
    }
    // One copy of the input for raw spans, the decoded strings, ~150 bytes a node.
    EXPECT_LT(peak, 3 * c.input.size() + (256 << 10)) << "input " << c.input.size() << " bytes";
  }
}

TEST(JsonParse, RawTextOutlivesTheParsedTreeAndCopiesAreDeep) {
  Value inner;
  {
    auto v = Parse(R"({"a": {"b":[1, 2]}, "c": null})");
    ASSERT_TRUE(v.ok()) << v.error().message();
    inner = *v->Find("a");
  }
  EXPECT_EQ(inner.RawText(), R"({"b":[1, 2]})");
  EXPECT_EQ(inner.Find("b")->Items()[1].RawText(), "2");
  Value copy = inner;
  copy.MutableMembers().clear();
  ASSERT_EQ(inner.Members().size(), 1u);
  EXPECT_EQ(inner.Find("b")->Items().size(), 2u);

  auto bare = Parse(R"({"a": [1]})", {.keep_raw = false});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Find("a")->RawText(), "");
  EXPECT_EQ(bare->Find("a")->Items()[0].Text(), "1");
}

// parseUnderMemoryLimit parses doc with room for the input and its copy but
// far from enough for its tree. Whatever leaves the parser ends up at the
// terminate handler, which the command's front end also uses: through the
// noexcept here where the library has exceptions, straight from the failed
// allocation where it has none (the Release build). The handler names what
// ended the process and exits 0 only for an allocation failure; a result
// returned instead is printed and exits 1.
void reportWhatEnded() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory\n");
    _exit(0);
  } catch (...) {
    std::fprintf(stderr, "another exception\n");
  }
  _exit(2);
}

[[noreturn]] void parseUnderMemoryLimit(const std::string& doc) noexcept {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
  const rlimit lim{limit, limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  std::set_terminate(reportWhatEnded);
  auto v = Parse(doc);
  std::fprintf(stderr, "%s\n", v.ok() ? "parsed" : v.error().message().c_str());
  _exit(1);
}

// A document whose tree does not fit in memory is not mistaken for a
// malformed one or cut short: the allocation failure leaves the parser
// uncaught, for the command to end with its out-of-memory line.
TEST(JsonParseDeathTest, RunningOutOfMemoryIsNotAnErrorOfTheDocument) {
  std::string doc = "[";
  for (int i = 0; i < (4 << 20); ++i) doc += "0,";
  doc.back() = ']';
  EXPECT_EXIT(parseUnderMemoryLimit(doc), ::testing::ExitedWithCode(0), "^out of memory\n$");
}

TEST(JsonWrite, EscapesLikeTheSignerAndIndentsWithTwoSpaces) {
  Value rec = Value::Object();
  rec.Set("name", Value::String("a<b>&c\u2028\u2029\x01\t\"\\/"));
  rec.Set("count", Value::Int(-3));
  rec.Set("empty_list", Value::Array());
  rec.Set("empty_obj", Value::Object());
  rec.Set("raw", Value::Raw(R"({"z" :  [1, 2],"a":"x y"})"));
  rec.Set("list", Value::Array().Push(Value::Bool(true)).Push(Value::Null()));
  EXPECT_EQ(Encode(rec),
            R"({"name":"a\u003cb\u003e\u0026c\u2028\u2029\u0001\t\"\\/","count":-3,"empty_list":[],"empty_obj":{},)"
            R"("raw":{"z":[1,2],"a":"x y"},"list":[true,null]})");
  EXPECT_EQ(EncodeIndent(rec),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\u0001\\t\\\"\\\\/\",\n"
            "  \"count\": -3,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"raw\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"a\": \"x y\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null\n"
            "  ]\n"
            "}");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementEscape) { EXPECT_EQ(Quote("a\xff"), R"("a\ufffd")"); }

TEST(JsonWrite, FormatFloat) {
  struct Case {
    double in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {9007199254740993.0, "9007199254740992"},
      {-123.456e2, "-12345.6"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(JsonRecords, LenientReading) {
  auto v = Parse(
      R"({"name":"n","count":7,"unknown":{"x":1},"list":["a",null],"nothing":null,"when":"2024-01-02T03:04:05.5+02:00","name":"last"})");
  ASSERT_TRUE(v.ok());
  std::string name, missing = "untouched", nothing = "kept";
  int64_t count = 0;
  std::vector<std::string> list;
  Time when;
  ObjectReader r(*v);
  r.String("name", &name);
  r.String("missing", &missing);
  r.String("nothing", &nothing);
  r.Int64("count", &count);
  r.StringList("list", &list);
  r.Time("when", &when);
  ASSERT_FALSE(r.Finish());
  EXPECT_EQ(name, "last");  // a repeated key keeps its last value
  EXPECT_EQ(missing, "untouched");
  EXPECT_EQ(nothing, "kept");  // null leaves the field as it is
  EXPECT_EQ(count, 7);
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(when.FormatRFC3339Nano(), "2024-01-02T03:04:05.5+02:00");
}

TEST(JsonRecords, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    const char* doc;
  };
  const std::vector<Case> cases = {
      {"string given number", R"({"s":1})"}, {"int given float", R"({"i":1.5})"},
      {"int given string", R"({"i":"1"})"},  {"int overflow", R"({"i":9223372036854775808})"},
      {"list given string", R"({"l":"a"})"}, {"time not rfc3339", R"({"t":"yesterday"})"},
      {"time given number", R"({"t":5})"},   {"bool given string", R"({"b":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.doc);
    ASSERT_TRUE(v.ok());
    std::string s;
    int64_t i = 0;
    bool b = false;
    std::vector<std::string> l;
    Time t;
    ObjectReader r(*v);
    r.String("s", &s);
    r.Int64("i", &i);
    r.Bool("b", &b);
    r.StringList("l", &l);
    r.Time("t", &t);
    EXPECT_TRUE(r.Finish());
  }
  auto arr = Parse("[]");
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(ObjectReader(*arr).Finish());
}

TEST(JsonRecords, RawKeepsBytesAndCompactKeepsTokens) {
  auto v = Parse(R"({"q":  { "b" : "\u003c" ,  "a": 1.0 } })");
  ASSERT_TRUE(v.ok());
  std::string raw;
  ObjectReader(*v).Raw("q", &raw);
  EXPECT_EQ(raw, R"({ "b" : "\u003c" ,  "a": 1.0 })");
  auto c = Compact(raw);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, R"({"b":"\u003c","a":1.0})");
  EXPECT_FALSE(Compact("{").ok());
}

TEST(JsonRecords, RawValuesAreWrittenWithTheWritersEscaping) {
  // Compact leaves tokens alone; a raw value inside a written record gets the
  // same <>& and U+2028/U+2029 escaping as every other string.
  const std::string raw = "{\"k<\": \"a&b>\u2028\\u003c\"}";
  auto c = Compact(raw);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "{\"k<\":\"a&b>\u2028\\u003c\"}");
  Value rec = Value::Object();
  rec.Set("raw", Value::Raw(raw));
  EXPECT_EQ(Encode(rec), R"({"raw":{"k\u003c":"a\u0026b\u003e\u2028\u003c"}})");
}

}  // namespace
}  // namespace zel::base::json
