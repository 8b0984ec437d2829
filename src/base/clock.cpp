/*
 * Supplies the process-wide WaitClock backed by the steady clock, sleeping through the context so
 * that a sleep ends early when the context ends.
 */
#include "base/clock.h"

namespace zel::base {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(const Context& ctx, Clock::time_point t) override {
    auto now = Clock::now();
    if (t <= now) return !ctx.Done();
    return ctx.SleepFor(t - now);
  }
};

}  // namespace

WaitClock& SystemWaitClock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace zel::base
