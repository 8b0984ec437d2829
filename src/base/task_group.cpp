/*
 * Keeps each background thread in a list guarded by mu_, paired with a shared done flag that the
 * thread sets after fn returns. Go reaps finished tasks before adding one. Wait repeatedly takes
 * every other thread out of the list and joins it. The destructor detaches only what Wait could
 * not join.
 */
#include "base/task_group.h"

namespace zel::base {

TaskGroup::~TaskGroup() {
  Wait();
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) {
    // Only the group's own last task can be left: the owner was released on
    // that thread, which is about to end anyway.
    if (t.thread.joinable()) t.thread.detach();
  }
}

void TaskGroup::ReapLocked(std::list<Task>* finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished->splice(finished->end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    ReapLocked(&finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  // The finished threads are joined after mu_ is released, so their exit does not hold up Go, Wait
  // or Running on other threads.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        // A thread cannot join itself, so the caller's own task stays in the list.
        if (it->thread.get_id() == self) {
          ++it;
        } else {
          batch.splice(batch.end(), tasks_, it++);
        }
      }
    }
    // Tasks may start more tasks while a batch is joined, so the loop repeats until nothing else
    // is left.
    if (batch.empty()) return;
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done->load()) n++;
  return n;
}

}  // namespace zel::base
