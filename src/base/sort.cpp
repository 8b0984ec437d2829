/*
 * Sorts index positions with one std::stable_sort instantiation, called through a function
 * pointer, shared by every StableSort caller.
 */
#include "base/sort.h"

#include <algorithm>

namespace zel::base {

std::vector<size_t> StableOrder(size_t n, PositionLess less, const void* ctx) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [less, ctx](size_t a, size_t b) { return less(ctx, a, b); });
  return order;
}

}  // namespace zel::base
