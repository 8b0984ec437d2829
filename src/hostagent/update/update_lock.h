// The node's update lock: one attempt at a time per state directory, across
// processes. flock(2) ties it to an open file, so the kernel releases it when
// its holder dies, however it dies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace zel::hostagent {

// The lock file, in the state directory.
inline constexpr char kUpdateLockFileName[] = "update.lock";

class UpdateLock {
 public:
  UpdateLock() = default;
  bool held() const { return fd_.valid(); }

  // Acquire takes the lock of stateDir, waiting up to wait (0: 60 s) for a
  // holder to finish; then it fails with "another update of %s is in
  // progress (pid %d)", naming target and the holder. A blank stateDir has
  // nothing to lock: an unheld lock and no error. The lock file keeps the
  // holder's pid; it is never removed, since removing it would let two
  // processes lock two different files.
  [[nodiscard]] static base::Error Acquire(const base::Context& ctx, std::string_view stateDir, std::string_view target,
                                           std::chrono::nanoseconds wait, UpdateLock* out);

 private:
  base::UniqueFd fd_{};
};

}  // namespace zel::hostagent
