// AllocCounter measures the peak of live heap bytes while it is alive, so a
// test can show that work costs memory in proportion to its input.
#pragma once

#include <cstddef>

namespace zel::base::testing {

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  // Peak is the most bytes live at once since construction, beyond those
  // live at construction.
  size_t Peak() const;
};

}  // namespace zel::base::testing
