// Removal of stale temporary build entries. It runs as root in a directory
// anyone may write to, so it never resolves a path twice: the directory is
// opened once, every entry is examined without following links, a link is
// removed itself, and a directory is entered only through its descriptor
// (O_NOFOLLOW), never onto another file system. A link planted in place of a
// directory, before the pass or while it runs, costs the link and nothing
// it points to. An entry that cannot go (too deep, another file system, a
// name the pass may not remove) is left and named; the others still go.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/monitor/internal.h"
#include "hostagent/monitor/monitor.h"

namespace zel::hostagent {

using base::Error;

namespace {

// Deeper trees than this are refused rather than followed: every level holds
// a descriptor and a stack frame.
constexpr int kMaxRemoveDepth = 512;

std::function<void(const std::string&)>& cleanupHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// listNames reads the entry names of the directory open at fd, sorted, without
// "." and "..". The descriptor itself stays open and unmoved.
Error listNames(int fd, const std::string& path, std::vector<std::string>* names) {
  int dirFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::ErrnoError("open", path, errno);
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    int e = errno;
    ::close(dirFd);
    return base::ErrnoError("open", path, e);
  }
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::ErrnoError("readdirent", path, e);
  std::sort(names->begin(), names->end());
  return {};
}

Error otherFileSystem(const std::string& path) {
  return Error::New("remove " + path + ": refusing to cross into another file system");
}

// removeAt removes name, relative to the directory open at parentFd, with
// everything under it. dev is the file system it must stay on; entry is the
// top-level entry being removed, named when its tree is too deep.
Error removeAt(int parentFd, const std::string& parentPath, const std::string& name, dev_t dev, int depth,
               const std::string& entry) {
  const std::string path = base::JoinPath(parentPath, name);
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // Files, sockets and links alike: the name goes, nothing it points to.
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) return base::ErrnoError("unlinkat", path, errno);
    return {};
  }
  if (st.st_dev != dev) return otherFileSystem(path);
  if (depth >= kMaxRemoveDepth) return Error::New("remove " + entry + ": directory tree too deep");
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e == ELOOP || e == ENOTDIR) {
      // Replaced by a link or a file since it was examined: remove that name
      // itself, never what it leads to.
      if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::ErrnoError("unlinkat", path, errno);
      }
      return {};
    }
    return base::ErrnoError("openat", path, e);
  }
  FdGuard guard(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::ErrnoError("fstat", path, errno);
  if (opened.st_dev != dev) return otherFileSystem(path);
  std::vector<std::string> children;
  if (Error err = listNames(fd, path, &children)) return err;
  for (const std::string& child : children) {
    if (Error err = removeAt(fd, path, child, dev, depth + 1, entry)) return err;
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::ErrnoError("unlinkat", path, errno);
  }
  return {};
}

}  // namespace

void setTmpCleanupHookForTest(std::function<void(const std::string& path)> hook) { cleanupHook() = std::move(hook); }

std::string cleanPathLexically(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Error cleanupStaleTmpEntries(const std::string& rawDir, std::chrono::nanoseconds minAge, TmpCleanup* out) {
  *out = TmpCleanup{};
  const std::string dir = cleanPathLexically(base::TrimSpace(rawDir));
  if (dir == "." || dir == "/") return Error::New("unsafe tmp dir: " + base::QuoteGo(dir));
  const base::Time start = base::Time::Now();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", dir, errno);
  FdGuard guard(fd);
  struct stat root {};
  if (::fstat(fd, &root) != 0) return base::ErrnoError("fstat", dir, errno);
  std::vector<std::string> names;
  if (Error err = listNames(fd, dir, &names)) return err;
  for (const std::string& name : names) {
    if (!base::HasPrefix(name, "zel-") && !base::HasPrefix(name, "go-build")) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    base::Time modified = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    if (start.Sub(modified) < minAge) continue;
    const std::string path = base::JoinPath(dir, name);
    if (cleanupHook()) cleanupHook()(path);
    // One entry anyone could have made must not keep the pass from freeing
    // the others: it stays, named, and the pass goes on.
    if (Error err = removeAt(fd, dir, name, root.st_dev, 0, path)) {
      out->Refused.push_back(err.message());
      continue;
    }
    ++out->Removed;
  }
  return {};
}

}  // namespace zel::hostagent
