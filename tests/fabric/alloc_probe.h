// AllocProbe records the largest single heap allocation made while it is
// alive, so tests can show that a size announced by a peer was not allocated.
#pragma once

#include <cstddef>

namespace zel::fabric::testing {

class AllocProbe {
 public:
  AllocProbe();
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;
  size_t Largest() const;
};

}  // namespace zel::fabric::testing
