// TaskGroup owns the threads of background tasks so that their owner (a
// transport, a loop) can join them when it closes: nothing is detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zel::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // The destructor joins like Wait.
  ~TaskGroup();

  // Go runs fn on a thread of its own. Tasks that have finished are joined
  // here, so a long-lived group holds only its running tasks.
  void Go(std::function<void()> fn);

  // Wait joins every task, including tasks started by tasks while it waits.
  // Called from one of the group's own tasks it joins the others; that task
  // is joined by a later Wait or the destructor.
  void Wait();

  // Running counts the tasks that have not finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Task>* finished);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zel::base
