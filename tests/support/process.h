// Runs a program as a user would and captures its streams separately.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zel::testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// RunProcess runs argv[0] (a path) with argv and the current environment plus
// extra "KEY=VALUE" entries (an entry "KEY=" with no value unsets KEY).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// AgentBinary is the built zel-host-agent (ZEL_HOST_AGENT_BIN).
std::string AgentBinary();

// HoldingWrapper is a shell script to put on PATH before program (an absolute
// path) so that a test can interrupt a run at a chosen moment: once, before
// the call whose first word (or first two, or four) is $ZEL_TEST_HOLD_AT, it writes its
// pid to heldFile, the marker the test waits for, and sleeps for `seconds`;
// every call then runs program.
std::string HoldingWrapper(const std::string& program, const std::string& heldFile, int seconds);

// FileSizeLimit caps the size of files this process writes (RLIMIT_FSIZE)
// while it lives, so a write fails with EFBIG instead of a signal: a write
// failure that even root meets.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long saved_cur_ = 0;
  void (*saved_handler_)(int) = nullptr;
};

// TempDir makes a fresh directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ScopedTmpDir points TMPDIR at a fresh directory for one test, so that the
// temporary files code makes can be counted, and restores the old value.
class ScopedTmpDir {
 public:
  ScopedTmpDir();
  ~ScopedTmpDir();
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::vector<std::string> Files() const;

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// FileMode is the permission bits (with setuid, setgid, sticky) of path, 0
// when it does not exist.
mode_t FileMode(const std::string& path);
// ListDir names the entries of dir, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace zel::testsupport
