// Context carries cancellation and an optional deadline down a call tree.
// Every wait in the program takes one, so SIGINT/SIGTERM reach all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace zel::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Background is never cancelled and has no deadline.
  static Context Background();

  // WithCancel derives a context that ends when cancel() is called or the
  // parent ends.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Duration timeout) const;

  // Cancel ends this context and its children with ErrCanceled (no-op when
  // already ended).
  void Cancel() const;

  bool Done() const;
  // Err is empty while running, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // SleepFor waits d or until the context ends; false when it ended first.
  bool SleepFor(Duration d) const;

  // OnDone registers fn to run once when the context ends (at once when it
  // has already ended). The returned id removes it with RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // OnCancel registers fn to run once when the context is cancelled (itself
  // or through a parent), not when a deadline passes: a waiter bounds its own
  // wait by Deadline() and needs no timer for it. An ended context does not
  // take fn and returns 0. RemoveOnDone removes it.
  uint64_t OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context Derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace zel::base
