// Times CanonicalJSON on whole documents read from files, the same way
// bench/ref/remarshal.go times Go's encoding/json re-marshal on the same
// files, so that scripts/bench.sh can set the two side by side.
//
//   zel_canonical_time FILE...
//
// Prints one line per file: file=PATH bytes=N ns_per_op=MEDIAN (the median of
// five timed batches of about 0.2 s each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "authority/authority.h"

namespace {

bool readFile(const char* path, std::string* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

using Clock = std::chrono::steady_clock;

// batch runs CanonicalJSON n times and returns the nanoseconds per call, or a
// negative value when a call fails.
double batch(const std::string& doc, long n) {
  size_t sink = 0;
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto out = zel::authority::CanonicalJSON(doc);
    if (!out.ok()) return -1;
    sink += out->size();
  }
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink == 0) return -1;
  return ns / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zel_canonical_time FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string doc;
    if (!readFile(argv[i], &doc)) {
      std::fprintf(stderr, "zel_canonical_time: cannot read %s\n", argv[i]);
      return 1;
    }
    double first = batch(doc, 1);
    if (first < 0) {
      std::fprintf(stderr, "zel_canonical_time: %s is not accepted\n", argv[i]);
      return 1;
    }
    // Calibrate to about 0.2 s per batch.
    long n = 1;
    for (double t = batch(doc, n); t * static_cast<double>(n) < 2e7 && n < (1L << 30); t = batch(doc, n)) n *= 4;
    n = std::max(1L, static_cast<long>(2e8 / batch(doc, n)));
    std::vector<double> times;
    for (int rep = 0; rep < 5; ++rep) times.push_back(batch(doc, n));
    std::sort(times.begin(), times.end());
    std::printf("file=%s bytes=%zu ns_per_op=%.1f\n", argv[i], doc.size(), times[2]);
  }
  return 0;
}
