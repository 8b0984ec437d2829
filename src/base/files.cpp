/*
 * Wraps POSIX file calls in functions that return Error or Result, with messages shaped as "op
 * path: reason". ErrnoError builds those messages and gives ENOENT the ErrNotExist identity, so
 * IsNotExist can recognise a missing file. UniqueFd holds descriptors so that every early return
 * closes them. Reads go through openRegular, which refuses anything but a regular file before any
 * blocking read. Whole-file writes go through replaceThroughTemp, which fills an exclusively
 * created sibling from CreateTempFile, renames it over the target and, when durable, fsyncs both
 * the file and its directory. The path helpers only work on the text of the path and never touch
 * the file system.
 */
#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace zel::base {

// The identity error: texts made from it with WithText still match through Is, which IsNotExist
// depends on.
const Error ErrNotExist = Error::New("no such file or directory");

bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(errnum);
  // ENOENT derives from ErrNotExist instead of a fresh error, so IsNotExist holds for it. Other
  // errno values get a new Error that has no identity to match.
  if (errnum == ENOENT) {
    // Lower-case like the rest of the system's messages.
    return ErrNotExist.WithText(std::string(op) + " " + std::string(path) + ": no such file or directory");
  }
  // strerror starts with a capital; messages in this system are lower case.
  size_t colon = text.rfind(": ");
  // Lower-cases only the first letter after the last ": ". For example, "open /x: Permission
  // denied" becomes "open /x: permission denied". Text that starts with a non-letter is left as it
  // is.
  if (colon != std::string::npos && colon + 2 < text.size() && text[colon + 2] >= 'A' && text[colon + 2] <= 'Z') {
    text[colon + 2] = static_cast<char>(text[colon + 2] - 'A' + 'a');
  }
  return Error::New(text);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // A self-move does nothing. Otherwise the descriptor held now is closed, other's descriptor is
  // taken, and other is left at -1.
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing, so the caller must close the number it gets back.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes any descriptor held before taking fd, so reset() with no argument just closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// An empty UniqueFd reports no error. The descriptor is released before close, so the destructor
// never closes the number a second time, even when close fails.
Error UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  int fd = release();
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  return {};
}

// write may accept only part of the data, so each pass drops the n bytes written from the front
// and EINTR retries the same call. Empty data returns success without calling write.
Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadFull(int fd, char* buf, size_t size, std::string_view path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    // The end of the file stops the loop early, and the count returned is then smaller than size,
    // which callers must check.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

namespace {

// Bounds how many random names CreateTempFile tries before it reports EEXIST.
constexpr int kTempAttempts = 100;
constexpr size_t kTempRandomChars = 12;

// Each random byte picks one of the 62 letters and digits by taking it modulo the alphabet length,
// so byte 200 maps to index 200 % 62 = 14, the letter o.
std::string randomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[kTempRandomChars];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop fills in the rest.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back on something that still differs per
      // call; O_EXCL keeps the creation safe either way.
      for (size_t i = got; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(std::rand());
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += kAlphabet[c % (sizeof kAlphabet - 1)];
  return out;
}

// openRegular opens path for reading without waiting on a FIFO or device and
// requires a regular file.
Result<UniqueFd> openRegular(const std::string& path, struct stat* st) {
  // O_NONBLOCK stops open from waiting on a FIFO that has no writer. O_NOCTTY stops a terminal
  // from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  // Uses fstat on the open descriptor, not stat on the path, so the checks apply to the same file
  // that will be read.
  if (::fstat(fd.get(), st) != 0) return ErrnoError("stat", path, errno);
  if (S_ISDIR(st->st_mode)) return ErrnoError("read", path, EISDIR);
  // A directory gets the EISDIR text, and any other non-regular file gets this fixed message.
  if (!S_ISREG(st->st_mode)) return Error::New("read " + path + ": not a regular file");
  // Regular files never block; plain reads from here on.
  int flags = ::fcntl(fd.get(), F_GETFL);
  // A failure of either fcntl is ignored, and the descriptor simply stays non-blocking.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads in 64 KiB chunks until end of file instead of trusting st_size, because the file can
// change after fstat. The limit is checked against the bytes actually read.
Result<std::string> ReadAll(const std::string& path, size_t limit, struct stat* info) {
  struct stat local {};
  // When the caller passes info, the fstat result is written there; otherwise a local copy absorbs
  // it.
  struct stat& st = info ? *info : local;
  auto fd = openRegular(path, &st);
  if (!fd.ok()) return fd.error();
  std::string out;
  // Reserves memory only when the reported size is within limit, so a huge st_size cannot force a
  // large allocation up front.
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    // Example: with limit 10 and 8 bytes held, a read of 5 gives 13 > 10, and the call fails
    // before appending.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Error::New("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// replaceThroughTemp fills a fresh temporary sibling of target through fill,
// syncs it (when durable), sets the mode when exactMode, renames it over
// target and syncs the directory (when durable).
template <typename Fill>
Error replaceThroughTemp(const std::string& target, mode_t mode, bool exactMode, Fill fill, bool durable = true) {
  const std::string dir = DirName(target);
  // With exactMode the temporary file starts at 0600 and gets mode later through fchmod, which the
  // umask does not affect. Without it, mode goes to open and the umask applies.
  auto temp = CreateTempFile(dir, BaseName(target) + ".tmp-", "", exactMode ? 0600 : mode);
  if (!temp.ok()) return temp.error();
  const std::string tmp = temp->path;
  Error err = fill(temp->fd.get(), tmp);
  // Each step runs only when every earlier step succeeded, and err keeps the first failure.
  if (!err && durable && ::fsync(temp->fd.get()) != 0) err = ErrnoError("sync", tmp, errno);
  if (!err && exactMode && ::fchmod(temp->fd.get(), mode) != 0) err = ErrnoError("chmod", tmp, errno);
  // Close always runs so the descriptor is released. Its error counts only when nothing failed
  // before, since close(2) can report write errors that were deferred.
  if (Error e = temp->fd.Close(tmp); e && !err) err = e;
  // The rename is the one step that makes the new content visible, so readers see either the old
  // file or the new one whole.
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = ErrnoError("rename " + tmp, target, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the directory makes the rename itself survive a crash.
  return durable ? SyncDir(dir) : Error{};
}

}  // namespace

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", dir, errno);
  // EINVAL means the file system cannot sync a directory, and it is treated as success.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return ErrnoError("sync", dir, errno);
  return {};
}

Error RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from, to, errno);
  return SyncDir(DirName(to));
}

Error RemoveDurably(const std::string& path) {
  // A missing file is no error, and the directory is still synced.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return SyncDir(DirName(path));
}

Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix, std::string_view suffix, mode_t mode) {
  // Errors show the name pattern with * in place of the random part, for example "open /d/f.tmp-*:
  // permission denied".
  const std::string shown = JoinPath(dir, std::string(prefix) + "*" + std::string(suffix));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + randomName() + std::string(suffix));
    // O_CREAT with O_EXCL fails on any entry that already has the name, a symlink included, so the
    // file is always newly created. EEXIST moves on to another random name, and any other errno
    // ends the loop.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return ErrnoError("open", shown, errno);
  }
  // Every attempt collided, so the result is reported as EEXIST.
  return ErrnoError("open", shown, EEXIST);
}

// The limit is half of SIZE_MAX, so in practice only memory bounds the read.
Result<std::string> ReadFile(const std::string& path) { return ReadAll(path, static_cast<size_t>(-1) / 2, nullptr); }

Result<std::string> ReadFileLimited(const std::string& path, size_t limit, struct stat* info) {
  return ReadAll(path, limit, info);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC empties the file in place, so a reader can see partial content while the write runs.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd.get(), data, path);
  if (Error e = fd.Close(path); e && !err) err = e;
  return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceThroughTemp(path, mode, true,
                            [data](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); });
}

Error WriteCacheFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // durable is false, so both fsyncs are skipped, but the mode is still set exactly.
  return replaceThroughTemp(
      path, mode, true, [data](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); }, false);
}

Error CopyFileAtomic(const std::string& source, const std::string& target, mode_t mode, bool exactMode) {
  struct stat st {};
  // The source is opened and checked before any temporary file exists, so a bad source leaves
  // nothing behind.
  auto in = openRegular(source, &st);
  if (!in.ok()) return in.error();
  return replaceThroughTemp(target, mode, exactMode, [&](int out, const std::string& tmp) -> Error {
    // A 128 KiB heap buffer. Each chunk is passed to WriteAll until read returns 0. Read errors
    // name the source and write errors name the temporary path.
    std::vector<char> buf(1 << 17);
    while (true) {
      ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", source, errno);
      }
      if (n == 0) return {};
      if (Error e = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), tmp)) return e;
    }
  });
}

Error CopyFile(const std::string& source, const std::string& target, mode_t mode) {
  // Parent directories are created first, and a failure there returns before anything is written.
  if (Error e = MkdirAll(DirName(target), 0755)) return e;
  return CopyFileAtomic(source, target, mode, false);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a dangling link counts as absent. Any stat failure, including a
  // permission error, gives false.
  return ::stat(path.c_str(), &st) == 0;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  // When the path exists, the result is success only if it is a directory (links followed), and
  // ENOTDIR otherwise.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion stops at "." or "/", so "a/b/c" creates "a", then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted, because the directory can appear between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // A path with no slash, or a path that is just "/", comes back whole, while "a/b/" gives "b".
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop uses <= so the last segment after the final slash is visited too. Empty parts from
  // doubled or trailing slashes are dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." cancels the previous name. At the root it is dropped, so "/.." is "/". In a relative
      // path with nothing to cancel it is kept, so "../a/../.." gives "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  out += Join(parts, "/");
  // A relative path in which everything cancels gives ".".
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  // The working directory must fit in PATH_MAX bytes, or getcwd fails.
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", ".", errno);
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

bool SamePath(std::string_view a, std::string_view b) {
  auto absA = AbsPath(a);
  auto absB = AbsPath(b);
  if (!absA.ok() || !absB.ok()) return a == b;
  return *absA == *absB;
}

Result<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError("readlink", "/proc/self/exe", errno);
  // readlink does not add a NUL, so the string is built from the length n it returns.
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk; the path is still the one to use.
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace zel::base
