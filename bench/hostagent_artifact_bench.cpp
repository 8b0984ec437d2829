// Copy-and-hash of a local 256 MiB image archive (downloadArtifact) next to
// sha256sum reading the same file in the same run. Both read from the page
// cache after the first pass; downloadArtifact also writes the copy.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "hostagent/update/update_artifact.h"

namespace {

// 256 << 20 is 268435456 bytes.
constexpr size_t kArchiveBytes = 256u << 20;

struct Archive {
  std::string dir;
  std::string path;
  std::string sha256;
};

const Archive& TheArchive() {
  // A function-local static, so the archive is built once on first use and shared by both
  // benchmarks.
  static const Archive archive = [] {
    Archive a;
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/zel-artifact-bench-XXXXXX";
    a.dir = ::mkdtemp(pattern);
    a.path = a.dir + "/archive.tar";
    std::string data(kArchiveBytes, '\0');
    // Xorshift state must not start at zero, since zero would stay zero and fill the archive with
    // zero bytes.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < data.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Spreads each 64-bit state over eight bytes, lowest byte first; the bound only matters if
      // the size is not a multiple of 8.
      for (size_t j = 0; j < 8 && i + j < data.size(); ++j) data[i + j] = static_cast<char>(x >> (8 * j));
    }
    // The expected hash is computed once from memory and then checked by both benchmarks.
    a.sha256 = zel::base::Sha256Hex(data);
    if (zel::base::WriteFile(a.path, data, 0600)) std::abort();
    // Copies go next to the archive, on the same file system.
    ::setenv("TMPDIR", a.dir.c_str(), 1);
    // The cleanup calls TheArchive again, which returns the already built static rather than
    // building a new archive.
    std::atexit([] {
      ::unlink(TheArchive().path.c_str());
      ::rmdir(TheArchive().dir.c_str());
    });
    return a;
  }();
  return archive;
}

void BM_DownloadArtifact(benchmark::State& state) {
  const Archive& a = TheArchive();
  const zel::base::Context ctx = zel::base::Context::Background();
  for (auto _ : state) {
    // Copies the local archive, checking it against the known hash and size.
    auto copy = zel::hostagent::downloadArtifact(ctx, a.path, a.sha256, static_cast<int64_t>(kArchiveBytes));
    if (!copy.ok()) {
      state.SkipWithError(copy.error().message().c_str());
      break;
    }
    ::unlink(copy->c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kArchiveBytes));
}
BENCHMARK(BM_DownloadArtifact)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  const Archive& a = TheArchive();
  // The path is single-quoted so the shell takes it as one word.
  const std::string command = "sha256sum '" + a.path + "'";
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("popen sha256sum failed");
      break;
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    const int status = ::pclose(p);
    // sha256sum's line starts with the hex digest; rfind at position 0 is a prefix test.
    if (!read || status != 0 || std::string(line).rfind(a.sha256, 0) != 0) {
      state.SkipWithError("sha256sum disagrees");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kArchiveBytes));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
