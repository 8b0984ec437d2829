// WaitClock is the time source of timed waits, so tests can drive them
// without sleeping.
#pragma once

#include "base/context.h"

namespace zel::base {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual Clock::time_point Now() = 0;
  // SleepUntil waits until t or until ctx ends; false when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, Clock::time_point t) = 0;
};

// SystemWaitClock is the process's steady clock.
WaitClock& SystemWaitClock();

}  // namespace zel::base
