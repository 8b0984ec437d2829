// The one wait: predicate, context end and deadline, and the wake-up through
// the context's cancel hook (no polling: the waits below have no deadline, so
// only the hook can end them).
#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace zel::base {
namespace {

using namespace std::chrono_literals;

// Far longer than any wake-up needs, far shorter than a hang.
constexpr auto kGenerous = 20s;

TEST(WaitUntil, Outcomes) {
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    std::optional<Duration> deadline;
    bool ready;
    WaitStatus want;
    const Error* wantErr;
  };
  const Case cases[] = {
      {"predicate already holds", [] { return Context::Background(); }, std::nullopt, true, WaitStatus::kReady,
       nullptr},
      {"predicate wins over an ended context",
       [] {
         auto c = Context::Background().WithCancel();
         c.Cancel();
         return c;
       },
       std::nullopt, true, WaitStatus::kReady, nullptr},
      {"cancelled before the wait",
       [] {
         auto c = Context::Background().WithCancel();
         c.Cancel();
         return c;
       },
       std::nullopt, false, WaitStatus::kContextDone, &ErrCanceled},
      {"context deadline", [] { return Context::Background().WithTimeout(20ms); }, std::nullopt, false,
       WaitStatus::kContextDone, &ErrDeadlineExceeded},
      {"own deadline", [] { return Context::Background(); }, Duration(20ms), false, WaitStatus::kDeadline, nullptr},
      {"own deadline before the context's", [] { return Context::Background().WithTimeout(1h); }, Duration(20ms), false,
       WaitStatus::kDeadline, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    Context ctx = c.ctx();
    std::unique_lock lk(mu);
    std::optional<Clock::time_point> deadline;
    if (c.deadline) deadline = Clock::now() + *c.deadline;
    EXPECT_EQ(WaitUntil(lk, cv, ctx, deadline, [&] { return c.ready; }), c.want);
    EXPECT_TRUE(lk.owns_lock());
    if (c.wantErr) {
      EXPECT_TRUE(Is(ctx.Err(), *c.wantErr)) << ctx.Err().message();
    }
  }
}

TEST(WaitUntil, CancelWakesAWaiterWithoutDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> waiting{false};
  auto done = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    waiting = true;
    return WaitUntil(lk, cv, ctx, [] { return false; });
  });
  while (!waiting) std::this_thread::yield();
  // Let the waiter reach its sleep; the hook must also catch a cancel that
  // comes before it.
  std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready) << "the waiter was not woken by the cancel";
  EXPECT_EQ(done.get(), WaitStatus::kContextDone);
}

TEST(WaitUntil, CancelOfAParentWakesAWaiterOnAChild) {
  std::mutex mu;
  std::condition_variable cv;
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  auto done = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return WaitUntil(lk, cv, child, [] { return false; });
  });
  std::this_thread::sleep_for(5ms);
  root.Cancel();
  ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(done.get(), WaitStatus::kContextDone);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(WaitUntil, NotifyWakesForThePredicate) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto done = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return WaitUntil(lk, cv, Context::Background(), [&] { return ready; });
  });
  std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(done.get(), WaitStatus::kReady);
}

TEST(WaitUntil, FinishedWaitsLeaveNoHookBehind) {
  // Waits on short-lived mutexes and condition variables share one context;
  // cancelling it afterwards must not reach any of them (a sanitizer run
  // reports the use after free if a hook stayed registered).
  Context ctx = Context::Background().WithCancel();
  for (int i = 0; i < 200; i++) {
    auto mu = std::make_unique<std::mutex>();
    auto cv = std::make_unique<std::condition_variable>();
    bool ready = false;
    std::thread notifier([&] {
      std::lock_guard lk(*mu);
      ready = true;
      cv->notify_all();
    });
    {
      std::unique_lock lk(*mu);
      EXPECT_EQ(WaitUntil(lk, *cv, ctx, [&] { return ready; }), WaitStatus::kReady);
    }
    notifier.join();
  }
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
}

TEST(WaitUntil, ManyWaitersOnOneLockAllWake) {
  // Waiters sharing one mutex and one context: the hooks of all of them run
  // on the cancelling thread, each taking the shared mutex in turn.
  std::mutex mu;
  std::condition_variable cv;
  Context ctx = Context::Background().WithCancel();
  std::vector<std::future<WaitStatus>> waiters;
  for (int i = 0; i < 8; i++)
    waiters.push_back(std::async(std::launch::async, [&] {
      std::unique_lock lk(mu);
      return WaitUntil(lk, cv, ctx, [] { return false; });
    }));
  std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(w.get(), WaitStatus::kContextDone);
  }
}

}  // namespace
}  // namespace zel::base
