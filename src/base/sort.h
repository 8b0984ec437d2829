// A stable sort that is compiled once for the whole program.
//
// std::stable_sort brings about 3 KB of merge and rotate code for every
// element type and comparison it is called with; the agent sorts a handful of
// small tables (registry endpoints and signatures, fabric addresses, restart
// history), and the executable has to fit one fabric frame. StableSort orders
// the positions with one sort over indices and moves each element once.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zel::base {

// Compares the elements at positions a and b of whatever ctx points to.
using PositionLess = bool (*)(const void* ctx, size_t a, size_t b);

// The positions 0..n-1 in the order less gives them; equal ones keep their
// original order.
std::vector<size_t> StableOrder(size_t n, PositionLess less, const void* ctx);

// Sorts v by less, keeping the original order of equal elements.
template <class T, class Less>
void StableSort(std::vector<T>& v, const Less& less) {
  struct Bound {
    const std::vector<T>* values;
    const Less* less;
  };
  const Bound bound{&v, &less};
  std::vector<size_t> order = StableOrder(
      v.size(),
      [](const void* ctx, size_t a, size_t b) {
        const auto* c = static_cast<const Bound*>(ctx);
        return (*c->less)((*c->values)[a], (*c->values)[b]);
      },
      &bound);
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

}  // namespace zel::base
