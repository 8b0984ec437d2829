// Closing a queue releases its waiters; cancelling a context releases a
// waiting push or pop at once.
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zel::base {
namespace {

using namespace std::chrono_literals;
// The limit on each wait for a released waiter is large, so a slow or loaded machine does not
// cause a false failure.
constexpr auto kGenerous = 20s;

TEST(BoundedQueue, CloseReleasesAWaitingPushAndDrainsPops) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));  // full
  auto push = std::async(std::launch::async, [&] { return q.Push(Context::Background(), 3); });
  // The sleep gives the async push time to block on the full queue before Close runs; otherwise
  // the push might simply meet a queue that is already closed.
  std::this_thread::sleep_for(5ms);
  q.Close();
  ASSERT_EQ(push.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(push.get());
  int v = 0;
  // Pop returns an error that is empty on success, so ASSERT_FALSE means an item came out even
  // though the queue is closed.
  ASSERT_FALSE(q.Pop(Context::Background(), &v));  // what was queued still comes out
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(Is(q.Pop(Context::Background(), &v), ErrQueueClosed));
  // After Close the queue refuses new items even though it has room again.
  EXPECT_FALSE(q.TryPush(4));
}

TEST(BoundedQueue, CloseReleasesAWaitingPop) {
  BoundedQueue<int> q(4);
  auto pop = std::async(std::launch::async, [&] {
    int v;
    return q.Pop(Context::Background(), &v);
  });
  std::this_thread::sleep_for(5ms);
  q.Close();
  ASSERT_EQ(pop.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(Is(pop.get(), ErrQueueClosed));
}

TEST(BoundedQueue, CancelReleasesWaitersWithTheContextError) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  // A second, empty queue lets one cancel release a push blocked on a full queue and a pop blocked
  // on an empty one at the same time.
  BoundedQueue<int> empty(1);
  Context ctx = Context::Background().WithCancel();
  auto push = std::async(std::launch::async, [&] { return q.Push(ctx, 2); });
  auto pop = std::async(std::launch::async, [&] {
    int v;
    return empty.Pop(ctx, &v);
  });
  std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  ASSERT_EQ(push.wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(pop.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(push.get());
  EXPECT_TRUE(Is(pop.get(), ErrCanceled));
  // The cancelled push left the queue's one item untouched.
  EXPECT_EQ(q.Size(), 1u);
}

}  // namespace
}  // namespace zel::base
