#include "app/signals.h"

#include <pthread.h>

namespace zel::app {

SignalWatcher::SignalWatcher(base::Context ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    bool cancelled = false;
    while (true) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (!cancelled) {
        cancelled = true;
        ctx_.Cancel();
        continue;
      }
      // Second signal: die of it, with its default action, in this thread.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace zel::app
