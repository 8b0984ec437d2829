// Replaces the global allocation functions of the base test executable with
// malloc/free that keep a count of live bytes and its high-water mark.
#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// g_live is the sum of malloc_usable_size over live blocks, so it counts the allocator's
// rounded-up sizes, not the sizes asked for; g_peak is the highest g_live seen since it was last
// reset.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* allocate(size_t n) {
  // Asking for at least 1 byte keeps a zero-size new from getting a null pointer, which would be
  // taken for failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  // fetch_add returns the value before the add, so adding size gives the total including this
  // block.
  const int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop ends once this thread stores live
  // or another thread has stored something at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // Subtracts the usable size of the same block, which is what allocate added for it.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The sized forms ignore the size passed in and use the block's usable size, so the counts stay
// matched with allocate.
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace zel::base::testing {

namespace {
// One baseline shared by every AllocCounter, so building a second counter moves the first one's
// baseline too.
int64_t g_base = 0;
}

AllocCounter::AllocCounter() {
  g_base = g_live.load();
  // Peak restarts at the current live total: with 1000 bytes live here and a high of 1500 later,
  // Peak() returns 500.
  g_peak.store(g_base);
}
AllocCounter::~AllocCounter() = default;
size_t AllocCounter::Peak() const { return static_cast<size_t>(g_peak.load() - g_base); }

}  // namespace zel::base::testing
