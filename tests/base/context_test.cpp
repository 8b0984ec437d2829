// Errors, cancellation, files and the process runner.
#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/runner.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  std::atomic<int> fired{0};
  child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  // A context derived from an ended one starts ended.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, ManyShortLivedChildrenStillCancel) {
  // A loop derives a child per attempt from one root; children that are gone
  // are forgotten, live ones still end with the root.
  Context root = Context::Background().WithCancel();
  for (int i = 0; i < 10000; ++i) {
    Context attempt = root.WithTimeout(1h);
    ASSERT_FALSE(attempt.Done());
  }
  Context live = root.WithCancel();
  Context grandchild = live.WithTimeout(1h);
  root.Cancel();
  EXPECT_TRUE(live.Done());
  EXPECT_TRUE(grandchild.Done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  ctx.OnDone([&] { fired = true; });
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // A child cannot outlive its parent's deadline.
  EXPECT_TRUE(Context::Background().WithTimeout(1ms).WithTimeout(1h).Deadline().has_value());
}

}  // namespace
}  // namespace zel::base
