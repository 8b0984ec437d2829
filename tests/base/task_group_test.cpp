// The task group joins what it started, including tasks started by tasks.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitJoinsTasksAndTheirChildren) {
  TaskGroup g;
  std::atomic<int> finished{0};
  Context stop = Context::Background().WithCancel();
  for (int i = 0; i < 4; i++) {
    g.Go([&] {
      // A task that starts another one, as an accept loop does.
      g.Go([&] {
        stop.SleepFor(1h);
        finished++;
      });
      stop.SleepFor(1h);
      finished++;
    });
  }
  while (g.Running() < 8) std::this_thread::sleep_for(1ms);
  stop.Cancel();
  g.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, WaitFromInsideATaskJoinsTheOthers) {
  auto g = std::make_unique<TaskGroup>();
  std::atomic<bool> otherDone{false};
  Context stop = Context::Background().WithCancel();
  g->Go([&] {
    stop.SleepFor(1h);
    otherDone = true;
  });
  std::promise<void> waited;
  g->Go([&] {
    stop.Cancel();
    g->Wait();  // must not try to join itself
    waited.set_value();
  });
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(otherDone.load());
  g.reset();  // joins the task that called Wait
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> ran{false};
  {
    TaskGroup g;
    g.Go([&] {
      std::this_thread::sleep_for(10ms);
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace zel::base
