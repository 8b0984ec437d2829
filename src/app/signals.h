// SignalWatcher turns SIGINT/SIGTERM into cancellation of a context.
#pragma once

#include "base/context.h"

namespace zel::app {

// The first SIGINT/SIGTERM cancels ctx and the command winds down; a second
// one ends the process at once with that signal, for a command that could
// not honour the first in time. The signals are blocked in every thread and
// taken with sigwait, so no handler runs at an awkward moment. Create it
// before any other thread starts.
//
// The thread that takes the signals is started once per process and never
// joined: exit does not wait for it to be scheduled. While no watcher
// exists the signals stay blocked and are dropped, as they were before the
// first watcher.
class SignalWatcher {
 public:
  explicit SignalWatcher(base::Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
};

}  // namespace zel::app
