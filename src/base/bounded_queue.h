// A bounded FIFO between one or more producers and consumers. Closing it
// wakes every waiter: pushes fail from then on, and pops drain what is left
// before they fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"

namespace zel::base {

extern const Error ErrQueueClosed;  // "queue closed"

// QueueReader is the read side of a bounded queue.
template <class T>
class QueueReader {
 public:
  virtual ~QueueReader() = default;
  // Pop waits for an item until ctx ends (then ctx's error) or the queue is
  // closed and empty (then ErrQueueClosed).
  virtual Error Pop(const Context& ctx, T* out) = 0;
  virtual std::optional<T> TryPop() = 0;
  virtual size_t Size() const = 0;
};

template <class T>
class BoundedQueue final : public QueueReader<T> {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

  // TryPush adds v when there is room; false means it was dropped.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Push waits for room until ctx ends or the queue is closed (false).
  bool Push(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (WaitUntil(lk, cv_, ctx, [&] { return closed_ || q_.size() < cap_; }) != WaitStatus::kReady || closed_)
      return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Close ends waiting pushes and lets pops drain what is queued.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  Error Pop(const Context& ctx, T* out) override {
    std::unique_lock lk(mu_);
    if (WaitUntil(lk, cv_, ctx, [&] { return closed_ || !q_.empty(); }) != WaitStatus::kReady) {
      // An item that arrived with the end of ctx still goes to the caller.
      if (q_.empty()) return ctx.Err();
    }
    if (q_.empty()) return ErrQueueClosed;
    *out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return {};
  }
  std::optional<T> TryPop() override {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  size_t Size() const override {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zel::base
