// File helpers. Errors read like "open PATH: no such file or directory"; a
// missing file is recognisable with IsNotExist through any wrapping.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::base {

extern const Error ErrNotExist;  // "no such file or directory"

bool IsNotExist(const Error& err);

// ErrnoError builds "op path: strerror" whose identity is ErrNotExist for ENOENT.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

// UniqueFd owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Close closes now and reports what close(2) said about path.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

// WriteAll writes every byte of data to fd; errors name path.
Error WriteAll(int fd, std::string_view data, std::string_view path);
// ReadFull reads from fd until size bytes are in buf or the file ends (short
// reads and EINTR retried), returning how many arrived; errors name path.
Result<size_t> ReadFull(int fd, char* buf, size_t size, std::string_view path);

// TempDir is $TMPDIR, or /tmp when it is blank.
std::string TempDir();

struct TempFile {
  UniqueFd fd;
  std::string path;
};
// CreateTempFile creates "DIR/PREFIX<random>SUFFIX" exclusively (never
// through a link planted at that name) with mode, the umask applying, and
// opens it for writing.
Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix, std::string_view suffix,
                                mode_t mode = 0600);

// ReadFile reads a regular file whole; anything else (a FIFO, a device, a
// directory) is refused at once rather than waited on.
Result<std::string> ReadFile(const std::string& path);
// ReadFileLimited refuses files larger than limit bytes instead of allocating
// them. With info, it also tells what the file it read is (its fstat), for a
// caller that must trust who wrote it.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit, struct stat* info = nullptr);
// WriteFile writes in place, creating the file with mode (the umask applies on
// creation, as for open(2)); an existing file keeps its mode.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFileAtomic writes a fresh temporary sibling of path, syncs it, sets
// mode exactly, renames it over path and syncs the directory, so readers see
// the old or the new content, never a mix, and a link planted beside path is
// never followed. The temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// WriteCacheFileAtomic is WriteFileAtomic without the syncs, for a cache whose
// loss costs only what it saves: readers still see the old or the new content,
// and after a power cut the file may be empty or torn, which its reader must
// take for absent.
Error WriteCacheFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// CopyFileAtomic copies source over target the same way. With exactMode the
// copy gets mode exactly; otherwise mode less the umask, as a new file would.
Error CopyFileAtomic(const std::string& source, const std::string& target, mode_t mode, bool exactMode);
// CopyFile creates target's missing parent directories (0755) and copies
// source over target like CopyFileAtomic, the copy created with mode (the
// umask applies).
Error CopyFile(const std::string& source, const std::string& target, mode_t mode);
bool FileExists(const std::string& path);
// SyncDir makes a rename, link or unlink in dir durable; file systems that
// cannot sync a directory (EINVAL) need nothing more.
Error SyncDir(const std::string& dir);
// RenameDurably renames from over to and syncs to's directory.
Error RenameDurably(const std::string& from, const std::string& to);
// RemoveDurably unlinks path (a missing one is no error) and syncs its
// directory.
Error RemoveDurably(const std::string& path);

// MkdirAll creates path and missing parents with mode.
Error MkdirAll(const std::string& path, mode_t mode);
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// CleanPath resolves ".", ".." and repeated slashes lexically (no links).
std::string CleanPath(std::string_view path);
// AbsPath is the cleaned absolute form of path, relative paths taken from the
// working directory.
Result<std::string> AbsPath(std::string_view path);
// SamePath compares the absolute, cleaned forms of both paths (no symlinks
// resolved); when either cannot be made absolute, the strings as given.
bool SamePath(std::string_view a, std::string_view b);
// RunningExecutable is the path of this process's executable.
Result<std::string> RunningExecutable();

}  // namespace zel::base
