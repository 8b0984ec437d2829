/*
 * Exercises FlagSet, the option parser the commands share, and the lenient environment readers
 * that supply its defaults. ParseWith registers one option of each kind on a fresh set whose
 * output goes to a string, parses, and gathers the targets, leftover words, error text and printed
 * output into Parsed. The tests check syntax (dash forms, =, integer prefixes, stopping at the
 * first non-option), the error and help messages with the usage listing that follows them, hidden
 * defaults, ParseOnly's refusal of leftover words, and range checks that name the option.
 * shellJoin's quoting is checked on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/env.h"
#include "app/flags.h"
#include "base/output.h"

namespace zel::app {
namespace {

// Default member values equal the untouched targets, so a case's expected Parsed only names what
// differs; the options' own defaults (def, 5, 0.5) must still be spelled out.
struct Parsed {
  std::string s = "";
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::vector<std::string> list = {};
  std::vector<std::string> rest = {};
  std::string err = "";
  std::string output = "";
};

// Parse, unlike ParseOnly, leaves the words after the options in Args instead of failing, and the
// rest field records them.
Parsed ParseWith(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("install");
  base::StringOutput out;
  fs.SetOutput(&out);
  fs.String("name", &p.s, "def", "Name.");
  fs.Bool("dry-run", &p.b, false, "Dry run.");
  fs.Int("count", &p.i, 5, "Count.");
  fs.Float("ratio", &p.f, 0.5, "Ratio.");
  fs.List("env", &p.list, "Extra env.");
  base::Error err = fs.Parse(args);
  p.err = err.message();
  p.rest = fs.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSet, Syntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Parsed want;
  };
  // Worked cases: 0x1F is 31, a leading 0 makes 010 octal 8, -0b101 is -5 and 0o17 is 15; a bare
  // -dry-run is true and the following false is the first leftover, so -name x after it is never
  // parsed; of repeated values the last wins, so -dry-run=0 leaves b false.
  const std::vector<Case> cases = {
      {"defaults", {}, {.s = "def", .i = 5, .f = 0.5}},
      {"one and two dashes, = and next arg",
       {"-name", "a", "--count=7", "--ratio", "1.25"},
       {.s = "a", .i = 7, .f = 1.25}},
      {"bool alone is true and never takes the next argument",
       {"-dry-run", "false", "-name", "x"},
       {.s = "def", .b = true, .i = 5, .f = 0.5, .rest = {"false", "-name", "x"}}},
      {"bool with value forms",
       {"--dry-run=T", "-dry-run=True", "-dry-run=0"},
       {.s = "def", .b = false, .i = 5, .f = 0.5}},
      {"integer prefixes", {"-count=0x1F"}, {.s = "def", .i = 31, .f = 0.5}},
      {"leading zero is octal", {"-count", "010"}, {.s = "def", .i = 8, .f = 0.5}},
      {"binary and 0o", {"-count=-0b101"}, {.s = "def", .i = -5, .f = 0.5}},
      {"0o octal", {"-count=0o17"}, {.s = "def", .i = 15, .f = 0.5}},
      {"int64 min", {"-count=-9223372036854775808"}, {.s = "def", .i = INT64_MIN, .f = 0.5}},
      {"stops at first non-option",
       {"extra", "-dry-run"},
       {.s = "def", .i = 5, .f = 0.5, .rest = {"extra", "-dry-run"}}},
      {"double dash consumed", {"--", "-dry-run"}, {.s = "def", .i = 5, .f = 0.5, .rest = {"-dry-run"}}},
      {"single dash is an argument", {"-", "x"}, {.s = "def", .i = 5, .f = 0.5, .rest = {"-", "x"}}},
      {"last value wins, lists accumulate unchanged",
       {"-name=a", "-name=b", "-env", " A=1 ", "-env=", "-env", "B,C"},
       {.s = "b", .i = 5, .f = 0.5, .list = {" A=1 ", "", "B,C"}}},
      {"empty string value", {"-name="}, {.s = "", .i = 5, .f = 0.5}},
  };
  // No case should produce an error; every target and the leftovers are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed got = ParseWith(c.args);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.s, c.want.s);
    EXPECT_EQ(got.b, c.want.b);
    EXPECT_EQ(got.i, c.want.i);
    EXPECT_EQ(got.f, c.want.f);
    EXPECT_EQ(got.list, c.want.list);
    EXPECT_EQ(got.rest, c.want.rest);
  }
}

// Each error is both returned and printed with the usage listing; 9223372036854775808 is one above
// int64 max and 08 is not valid octal, so both are parse errors, and yes, which the environment
// reader accepts, is no boolean here.
TEST(FlagSet, ProblemsPrintProblemHeadingAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-count", "12abc"}, "invalid value \"12abc\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -count: parse error"},
      {{"-count", "08"}, "invalid value \"08\" for flag -count: parse error"},
      {{"-ratio", "1.5x"}, "invalid value \"1.5x\" for flag -ratio: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"---name=x"}, "bad flag syntax: ---name=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Parsed got = ParseWith(c.args);
    EXPECT_EQ(got.err, c.err);
    // The listing starts with -count although -name was registered first, so options are not
    // listed in registration order.
    EXPECT_EQ(got.output.rfind(c.err + "\nUsage of install:\n  -count int\n", 0), 0u) << got.output;
  }
  // Help is reported as an error of its own and prints the listing, with each default in quotes.
  for (const char* help : {"-h", "--help"}) {
    Parsed got = ParseWith({help});
    EXPECT_EQ(got.err, "flag: help requested");
    EXPECT_EQ(got.output.rfind("Usage of install:\n", 0), 0u);
    EXPECT_NE(got.output.find("  -name string\n    \tName. (default \"def\")\n"), std::string::npos) << got.output;
  }
}

// The default comes from the environment; HideDefault keeps it as the value but leaves it out of
// the listing.
TEST(FlagSet, HiddenDefaultNeverShown) {
  FlagSet fs("install");
  std::string token;
  setenv("ZEL_TEST_TOKEN_VALUE", "sup3rsecret", 1);
  fs.String("join-token", &token, getenv("ZEL_TEST_TOKEN_VALUE", ""), "Join token.");
  fs.HideDefault("join-token");
  EXPECT_EQ(token, "sup3rsecret");
  EXPECT_EQ(fs.Listing().find("sup3rsecret"), std::string::npos);
  unsetenv("ZEL_TEST_TOKEN_VALUE");
}

// Values are trimmed, Unicode spaces such as U+3000 and U+00A0 included, and whitespace alone
// counts as unset. Numbers are read from the leading part: 30s gives 30, 1.5e3x gives 1 as an
// integer and 1500 as a real, and 010 is decimal 10, unlike the flag parser. An integer that
// overflows, as 9223372036854775808 does, falls back to 42 while the real reader still reads it.
// Among these cases only OFF and 0 turn the boolean off.
TEST(EnvReaders, Leniency) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string str;
    bool boolean;
    int64_t integer;
    double real;
  };
  // Fallbacks: "fb", true, 42, 2.5
  const std::vector<Case> cases = {
      {nullptr, "fb", true, 42, 2.5},
      {"   ", "fb", true, 42, 2.5},
      {" yes  ", "yes", true, 42, 2.5},
      {"OFF", "OFF", false, 42, 2.5},
      {"enabled", "enabled", true, 42, 2.5},
      {"30s", "30s", true, 30, 30},
      {"010", "010", true, 10, 10},
      {"12abc", "12abc", true, 12, 12},
      {"abc", "abc", true, 42, 2.5},
      {"+7", "+7", true, 7, 7},
      {"-", "-", true, 42, 2.5},
      {"9223372036854775808", "9223372036854775808", true, 42, 9223372036854775808.0},
      {"-9223372036854775808", "-9223372036854775808", true, INT64_MIN, -9223372036854775808.0},
      {"\u3000 1.5e3x \u00a0", "1.5e3x", true, 1, 1500},
      {"2.5e", "2.5e", true, 2, 2.5},
      {"0", "0", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("ZEL_TEST_ENV", c.value, 1);
    } else {
      unsetenv("ZEL_TEST_ENV");
    }
    EXPECT_EQ(getenv("ZEL_TEST_ENV", "fb"), c.str);
    EXPECT_EQ(getenvBool("ZEL_TEST_ENV", true), c.boolean);
    EXPECT_EQ(getenvInt64("ZEL_TEST_ENV", 42), c.integer);
    // getenvInt is expected to agree with getenvInt64 on each case.
    EXPECT_EQ(getenvInt("ZEL_TEST_ENV", 42), c.integer);
    EXPECT_EQ(getenvFloat("ZEL_TEST_ENV", 2.5), c.real);
  }
  unsetenv("ZEL_TEST_ENV");
}

// Words with a space, double quote, apostrophe or tab are wrapped in double quotes and an inner
// double quote gets a backslash; an empty word adds nothing between its two spaces, and $HOME and
// backslashes pass unchanged.
TEST(ShellJoin, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(shellJoin({"run", "-e", "A=b c", "x\"y", "", "it's", "tab\there", "$HOME\\n"}),
            "run -e \"A=b c\" \"x\\\"y\"  \"it's\" \"tab\there\" $HOME\\n");
}

// A stray word must not silently drop the options after it (a real install
// in place of a dry run).
TEST(FlagSet, ParseOnlyRefusesLeftoverWords) {
  // ParseOnly returns the first leftover word as an error, printed before the usage listing; a
  // line break in it is shown escaped as \n.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"stray word before -dry-run", {"-name", "b.json", "oops", "-dry-run"}, "unexpected argument \"oops\""},
      {"words after --", {"--", "-dry-run"}, "unexpected argument \"-dry-run\""},
      {"single dash", {"-"}, "unexpected argument \"-\""},
      {"line break quoted", {"a\nb"}, "unexpected argument \"a\\nb\""},
      {"options only", {"-name", "x", "-dry-run"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FlagSet fs("install");
    base::StringOutput out;
    fs.SetOutput(&out);
    std::string name;
    bool dry = false;
    fs.String("name", &name, "", "Name.");
    fs.Bool("dry-run", &dry, false, "Dry run.");
    base::Error err = fs.ParseOnly(tc.args);
    EXPECT_EQ(err.message(), tc.err);
    if (!tc.err.empty()) {
      EXPECT_EQ(out.str().rfind(tc.err + "\nUsage of install:\n", 0), 0u) << out.str();
    }
  }
}

// Numbers that end up in unit files are refused with the option's name,
// from the command line and from the environment default alike.
TEST(FlagSet, RangesRefuseValuesWithTheOptionsName) {
  // Range checks are registered after the options, and Parse applies them to defaults too: a
  // jitter default of -5 read from the environment fails with no arguments given.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env;  // ZEL_TEST_RANGE_JITTER, or null
    std::string err;
  };
  // Delay's upper bound is kMaxOptionSeconds, which the message shows as 3153600000; NaN and +Inf
  // fail the 0 to 1 jitter range like any value outside it.
  const std::vector<Case> cases = {
      {"in range", {"-delay", "15", "-jitter", "0.5", "-percent", "100"}, nullptr, ""},
      {"delay that overflows once added to",
       {"-delay", "9223372036854775807"},
       nullptr,
       "invalid value \"9223372036854775807\" for flag -delay: must be between 0 and 3153600000"},
      {"negative delay",
       {"-delay=-1"},
       nullptr,
       "invalid value \"-1\" for flag -delay: must be between 0 and 3153600000"},
      {"NaN jitter", {"-jitter", "NaN"}, nullptr, "invalid value \"NaN\" for flag -jitter: must be between 0 and 1"},
      {"infinite jitter",
       {"-jitter", "+Inf"},
       nullptr,
       "invalid value \"+Inf\" for flag -jitter: must be between 0 and 1"},
      {"negative jitter",
       {"-jitter=-0.1"},
       nullptr,
       "invalid value \"-0.1\" for flag -jitter: must be between 0 and 1"},
      {"percent above 100",
       {"-percent", "101"},
       nullptr,
       "invalid value \"101\" for flag -percent: must be between 0 and 100"},
      {"negative from the environment", {}, "-5", "invalid value \"-5\" for flag -jitter: must be between 0 and 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.env) {
      ::setenv("ZEL_TEST_RANGE_JITTER", tc.env, 1);
    } else {
      ::unsetenv("ZEL_TEST_RANGE_JITTER");
    }
    FlagSet fs("install-updater");
    base::StringOutput out;
    fs.SetOutput(&out);
    int64_t delay = 0;
    int64_t percent = 0;
    double jitter = 0;
    fs.Int("delay", &delay, 15, "Delay.");
    fs.Int("percent", &percent, 80, "Percent.");
    fs.Float("jitter", &jitter, getenvFloat("ZEL_TEST_RANGE_JITTER", 0.15), "Jitter.");
    fs.IntRange("delay", 0, kMaxOptionSeconds);
    fs.IntRange("percent", 0, 100);
    fs.FloatRange("jitter", 0, 1);
    EXPECT_EQ(fs.Parse(tc.args).message(), tc.err);
  }
  ::unsetenv("ZEL_TEST_RANGE_JITTER");
}

}  // namespace
}  // namespace zel::app
