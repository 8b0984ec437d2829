// Errors, cancellation, files and the process runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace zel::base
