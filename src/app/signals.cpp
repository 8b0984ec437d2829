#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <thread>

namespace zel::app {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Watch is the process's one signal thread and the context it currently
// serves. It is never freed: the thread may still sit in sigwait while the
// process exits.
class Watch {
 public:
  static Watch& Get() {
    static Watch* watch = new Watch();
    return *watch;
  }

  void Arm(base::Context ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
    cancelled_ = false;
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }

 private:
  Watch() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    const sigset_t set = watchedSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::optional<base::Context> first;
      {
        std::lock_guard lock(mu_);
        if (!ctx_) continue;  // no command is running: dropped
        if (!cancelled_) {
          cancelled_ = true;
          first = ctx_;
        }
      }
      if (first) {
        first->Cancel();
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
  }

  std::mutex mu_;
  std::optional<base::Context> ctx_;
  bool cancelled_ = false;
};

}  // namespace

SignalWatcher::SignalWatcher(base::Context ctx) {
  // Blocked before the thread starts, so every thread created from here on
  // inherits the mask and only sigwait sees the signals.
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Watch::Get().Arm(std::move(ctx));
}

SignalWatcher::~SignalWatcher() { Watch::Get().Disarm(); }

}  // namespace zel::app
