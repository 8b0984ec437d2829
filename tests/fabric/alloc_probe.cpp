// Replaces the global allocation functions of the fabric test executable
// with malloc/free plus a high-water mark that AllocProbe arms.
#include "alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};

void* allocate(size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load(std::memory_order_relaxed);
    // Raises the mark only when n exceeds it; a failed exchange reloads cur, so a racing larger
    // value also ends the loop.
    while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
  }
  // A zero-byte request asks malloc for one byte, so operator new does not return null for it; a
  // failed malloc throws instead.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace zel::fabric::testing {

// The mark is cleared before arming, so each probe starts from zero; every probe shares this one
// global mark.
AllocProbe::AllocProbe() {
  g_largest.store(0);
  g_armed.store(true);
}
AllocProbe::~AllocProbe() { g_armed.store(false); }
size_t AllocProbe::Largest() const { return g_largest.load(); }

}  // namespace zel::fabric::testing
