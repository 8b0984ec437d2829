// SIGINT/SIGTERM: the first cancels, a second ends the process.
#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zel::app {
namespace {

using namespace std::chrono_literals;

// The watcher runs in a child process (a death test) so that the signals
// and the process's end stay there.
TEST(SignalWatcherDeathTest, FirstSignalCancelsSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& tc : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(
        {
          base::Context ctx = base::Context::Background().WithCancel();
          SignalWatcher watcher(ctx);
          ::kill(::getpid(), tc.sig);
          for (int i = 0; i < 200 && !ctx.Err(); ++i) std::this_thread::sleep_for(10ms);
          if (!ctx.Err()) std::_Exit(3);  // the first signal did not cancel
          // A command that does not honour the cancellation in time.
          ::kill(::getpid(), tc.sig);
          std::this_thread::sleep_for(10s);
          std::_Exit(4);
        },
        ::testing::KilledBySignal(tc.sig), "");
  }
}

TEST(SignalWatcherDeathTest, OneSignalLeavesTheCommandToFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::Context ctx = base::Context::Background().WithCancel();
        {
          SignalWatcher watcher(ctx);
          ::kill(::getpid(), SIGTERM);
          for (int i = 0; i < 200 && !ctx.Err(); ++i) std::this_thread::sleep_for(10ms);
        }
        std::_Exit(ctx.Err() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// One process may run watchers one after another (the signal thread is
// shared): each serves its own context, and a signal that comes while none
// exists is dropped rather than cancelling a finished command's context or
// ending the process.
TEST(SignalWatcherDeathTest, LaterWatcherServesItsOwnContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::Context first = base::Context::Background().WithCancel();
        { SignalWatcher watcher(first); }
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(100ms);
        if (first.Err()) std::_Exit(3);  // cancelled after its watcher had gone

        base::Context second = base::Context::Background().WithCancel();
        {
          SignalWatcher watcher(second);
          ::kill(::getpid(), SIGINT);
          for (int i = 0; i < 200 && !second.Err(); ++i) std::this_thread::sleep_for(10ms);
        }
        if (first.Err()) std::_Exit(4);
        std::_Exit(second.Err() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel::app
