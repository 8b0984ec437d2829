// One way to wait: block on a condition variable until a predicate holds,
// the context ends or a deadline passes. Cancelling the context wakes the
// waiter at once through a hook on the context; deadlines (the context's and
// the caller's) bound the wait itself, so nothing polls.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace zel::base {

enum class WaitStatus { kReady, kContextDone, kDeadline };

namespace wait_internal {

// Hook is what a cancelled context calls: it takes the waiter's mutex before
// notifying, so a waiter between its checks and its sleep cannot miss it.
struct Hook {
  std::mutex m;
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  bool live = true;
  void Fire() {
    std::lock_guard g(m);
    if (!live) return;
    std::lock_guard g2(*mu);
    cv->notify_all();
  }
};

// Arm registers a hook for the wait on (mu, cv); it returns null when the
// context cannot be cancelled any more (already ended).
std::shared_ptr<Hook> Arm(const Context& ctx, std::mutex* mu, std::condition_variable* cv, uint64_t* id);
// Disarm must run without the waiter's mutex held: Fire takes the hook's
// mutex first and the waiter's second.
void Disarm(const Context& ctx, const std::shared_ptr<Hook>& hook, uint64_t id);

}  // namespace wait_internal

// WaitUntil waits with lk held (on entry and on return) until ready() holds
// (kReady), ctx has ended (kContextDone, see ctx.Err()) or deadline has passed
// (kDeadline). ready() runs with lk held.
template <class Pred>
WaitStatus WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Context& ctx,
                     std::optional<Clock::time_point> deadline, Pred ready) {
  std::shared_ptr<wait_internal::Hook> hook;
  uint64_t id = 0;
  WaitStatus status;
  for (;;) {
    if (ready()) {
      status = WaitStatus::kReady;
      break;
    }
    if (ctx.Done()) {
      status = WaitStatus::kContextDone;
      break;
    }
    auto until = deadline;
    if (auto cd = ctx.Deadline(); cd && (!until || *cd < *until)) until = cd;
    if (deadline && Clock::now() >= *deadline) {
      status = WaitStatus::kDeadline;
      break;
    }
    if (!hook) {
      hook = wait_internal::Arm(ctx, lk.mutex(), &cv, &id);
      continue;  // re-check: the context may have ended meanwhile
    }
    if (until) {
      cv.wait_until(lk, *until);
    } else {
      cv.wait(lk);
    }
  }
  if (hook) {
    lk.unlock();
    wait_internal::Disarm(ctx, hook, id);
    lk.lock();
  }
  return status;
}

// WaitUntil without a deadline of its own.
template <class Pred>
WaitStatus WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Context& ctx, Pred ready) {
  return WaitUntil(lk, cv, ctx, std::nullopt, std::move(ready));
}

}  // namespace zel::base
