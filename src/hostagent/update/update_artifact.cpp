/*
 * Copies a local artifact file into a fresh temporary file, hashing it during the copy, then
 * checks the byte count and SHA-256 against the plan's values before returning the copy's path.
 * downloadFirstArtifact walks a list of paths and retries each one before moving to the next.
 * removeStaleLeftovers deletes old temporary files that earlier runs left behind. Any copy that
 * fails a check is unlinked before the error is returned.
 */
#include "hostagent/update/update_artifact.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/output.h"
#include "base/strings.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;

// Each non-blank path is tried this many times in a row before the next path is tried.
constexpr int kArtifactAttempts = 3;
// 1 MiB read buffer, so an artifact of any size costs one fixed allocation.
constexpr size_t kCopyChunk = 1 << 20;

}  // namespace

base::Result<std::string> downloadArtifact(const base::Context& ctx, std::string_view rawPath,
                                           std::string_view expectedSHA256, int64_t expectedSize) {
  if (Error e = ctx.Err()) return e;
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Error::New("artifact path is empty");
  // Any "://" marks a network reference, which is refused before anything is opened.
  if (path.find("://") != std::string::npos) {
    return Error::New("network artifact reference " + base::QuoteGo(path) +
                      " is disabled; update artifacts must arrive via quic fabric");
  }
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::ErrnoError("open", path, errno).Wrap("open artifact " + path);
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto temp = base::CreateTempFile(base::TempDir(), "zel-docker-image-", ".tar");
  if (!temp.ok()) return temp.error();
  base::UniqueFd out = std::move(temp->fd);
  const std::string copyPath = temp->path;

  base::Sha256Hasher hasher;
  int64_t copied = 0;
  Error err;
  std::vector<char> buf(kCopyChunk);
  while (true) {
    if (Error e = ctx.Err()) {
      err = e;
      break;
    }
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Hashing the same bytes that are written avoids reading the copy a second time.
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (Error e = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), copyPath)) {
      err = e;
      break;
    }
    copied += n;
  }
  // The close runs even after a failure, but its error is kept only when nothing failed earlier,
  // so the first cause is reported.
  if (Error e = out.Close(copyPath); e && !err) err = e;
  if (err) {
    ::unlink(copyPath.c_str());
    return err;
  }

  const std::string expected = TrimSpace(expectedSHA256);
  // A non-positive expectedSize skips this check. A size mismatch is fatal only when a digest is
  // also expected; otherwise it is printed and the copy goes on to the digest step.
  if (expectedSize > 0 && copied != expectedSize) {
    const std::string mismatch = "artifact size mismatch for " + path + ": got " + std::to_string(copied) +
                                 " bytes want " + std::to_string(expectedSize);
    if (!expected.empty()) {
      ::unlink(copyPath.c_str());
      return Error::New(mismatch);
    }
    (void)base::Stdout().Write(mismatch + "; proceeding because checksum is absent\n");
  }
  const base::Sha256Digest digest = hasher.Finish();
  const std::string actual =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // An empty expected digest skips the comparison. The expected value is lower-cased before it is
  // compared with the encoded digest.
  if (!expected.empty() && base::ToLower(expected) != actual) {
    ::unlink(copyPath.c_str());
    return Error::New("artifact checksum mismatch for " + path + ": got " + actual + " want " + expected);
  }
  // The caller owns the returned temporary file and must remove it.
  return copyPath;
}

base::Result<std::string> downloadFirstArtifact(const base::Context& ctx, const std::vector<std::string>& paths,
                                                std::string_view expectedSHA256, int64_t expectedSize) {
  Error last;
  bool any = false;
  for (const std::string& raw : paths) {
    const std::string path = TrimSpace(raw);
    if (path.empty()) continue;
    any = true;
    // The retries repeat the same call, so a later success discards the earlier attempts' errors.
    for (int attempt = 0; attempt < kArtifactAttempts; ++attempt) {
      auto copy = downloadArtifact(ctx, path, expectedSHA256, expectedSize);
      if (copy.ok()) return copy;
      last = copy.error();
    }
  }
  // With only blank entries (or an empty list) no copy is attempted. Otherwise the error of the
  // very last attempt is returned.
  if (!any) return Error::New("no artifact paths configured");
  return last;
}

int removeStaleLeftovers(std::string_view rawDir, std::string_view prefix, std::chrono::seconds olderThan) {
  const std::string dir = TrimSpace(rawDir);
  if (dir.empty() || prefix.empty()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // With now = 10000 and olderThan = 3600, the cutoff is 6400. A file whose mtime is 6400 or later
  // is kept.
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(olderThan.count());
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!base::HasPrefix(name, prefix)) continue;
    struct stat st {};
    // Without following links, a symlink is stat'ed itself and is then skipped by the regular-file
    // test.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace zel::hostagent
