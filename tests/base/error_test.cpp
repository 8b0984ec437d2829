// Errors, cancellation, files and the process runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>

#include "base/context.h"
#include "base/files.h"
#include "base/runner.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

const Error ErrSentinel = Error::New("sentinel text");

TEST(Errors, WrapKeepsIdentityAndChainsText) {
  Error e = ErrSentinel.Extend("detail").Wrap("outer");
  EXPECT_EQ(e.message(), "outer: sentinel text: detail");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(Error::New("sentinel text"), ErrSentinel));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Error().ok());
}

// Result has no bool conversion: Error's is true on failure, Result's was
// true on success, and `if (r)` read the same for both.
static_assert(!std::is_constructible_v<bool, Result<int>>);
static_assert(std::is_constructible_v<bool, Error>);

TEST(ResultDeathTest, MisuseStopsInsteadOfReadingGarbage) {
  EXPECT_DEATH({ Result<int> r{Error()}; }, "fatal: result made from an empty error");
  EXPECT_DEATH(
      {
        Result<std::string> r{Error::New("no such file")};
        std::fprintf(stderr, "%zu\n", r.value().size());
      },
      "fatal: value of a failed result: no such file");
  EXPECT_DEATH(
      {
        const Result<std::string> r{Error::New("gone")};
        std::fprintf(stderr, "%zu\n", r->size());
      },
      "fatal: value of a failed result: gone");
  Result<std::string> failed{Error::New("x")};
  EXPECT_EQ(failed.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace zel::base
