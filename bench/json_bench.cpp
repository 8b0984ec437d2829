// Cost of spelling and reading JSON numbers, beside the C++ library's
// to_chars/from_chars that these replace.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/shortest_double.h"

namespace {

using namespace zel::base::json;

// Random bit patterns (17-digit values mostly), or values with few digits
// such as prices and ratios, which is what signed records mostly carry.
std::vector<double> Doubles(bool short_values) {
  // A fixed seed gives every run and every benchmark the same 4096 values.
  std::mt19937_64 rng(42);
  std::vector<double> v;
  while (v.size() < 4096) {
    // Short values are an integer below 100000 over a divisor from 1 to 1000, e.g. 12345 / 7 =
    // 1763.5714...; long values are 63 random bits with the sign bit cleared.
    double d = short_values ? double(rng() % 100000) / double(1 + rng() % 1000)
                            : std::bit_cast<double>(rng() & 0x7FFFFFFFFFFFFFFFu);
    // Rounds to three decimals, so 1763.5714... becomes 1763.571.
    if (short_values) d = std::round(d * 1000) / 1000;
    // Drops NaN, infinities and zero, so only finite positive values are kept.
    if (std::isfinite(d) && d > 0) v.push_back(d);
  }
  return v;
}

void BM_ShortestScientific(benchmark::State& state) {
  const std::vector<double> values = Doubles(state.range(0) != 0);
  char digits[24];
  int exp = 0;
  size_t i = 0;
  for (auto _ : state) {
    // i++ & 4095 cycles through the 4096 values with no bounds check.
    benchmark::DoNotOptimize(ShortestScientific(values[i++ & 4095], digits, &exp));
    benchmark::DoNotOptimize(digits);
  }
}
BENCHMARK(BM_ShortestScientific)->ArgName("short")->Arg(0)->Arg(1);

void BM_LibraryToCharsScientific(benchmark::State& state) {
  const std::vector<double> values = Doubles(state.range(0) != 0);
  char buf[40];
  size_t i = 0;
  for (auto _ : state) {
    // Scientific format without a precision asks the library for its shortest round-trip digits,
    // the same task ShortestScientific does.
    auto r = std::to_chars(buf, buf + sizeof buf, values[i++ & 4095], std::chars_format::scientific);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_LibraryToCharsScientific)->ArgName("short")->Arg(0)->Arg(1);

void BM_AppendFloat(benchmark::State& state) {
  const std::vector<double> values = Doubles(state.range(0) != 0);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first call the timing excludes
    // allocation.
    out.clear();
    AppendFloat(out, values[i++ & 4095]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendFloat)->ArgName("short")->Arg(0)->Arg(1);

// The literals are spelled by AppendFloat, so both parsers below read identical text.
std::vector<std::string> Literals(bool short_values) {
  std::vector<std::string> v;
  for (double d : Doubles(short_values)) {
    std::string s;
    AppendFloat(s, d);
    v.push_back(s);
  }
  return v;
}

void BM_ToBinary64(benchmark::State& state) {
  const std::vector<std::string> lits = Literals(state.range(0) != 0);
  double d = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ToBinary64(lits[i++ & 4095], &d));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ToBinary64)->ArgName("short")->Arg(0)->Arg(1);

void BM_LibraryFromChars(benchmark::State& state) {
  const std::vector<std::string> lits = Literals(state.range(0) != 0);
  double d = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = lits[i++ & 4095];
    // from_chars parses the whole literal into d; only its end pointer and value are kept.
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LibraryFromChars)->ArgName("short")->Arg(0)->Arg(1);

}  // namespace
