// SignalWatcher turns SIGINT/SIGTERM into cancellation of a context.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace zel::app {

// The first SIGINT/SIGTERM cancels ctx and the command winds down; a second
// one ends the process at once with that signal, for a command that could
// not honour the first in time. The signals are blocked in every thread and
// taken with sigwait, so no handler runs at an awkward moment. Create it
// before any other thread starts.
class SignalWatcher {
 public:
  explicit SignalWatcher(base::Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  base::Context ctx_;
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zel::app
