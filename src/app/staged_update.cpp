#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/commands.h"

namespace zel::app {

namespace {

// notSwapped says, in one line, why a staged update stays where it is.
void notSwapped(const std::string& next, const char* why, int err) {
  if (err != 0) {
    std::fprintf(stderr, "zel-host-agent: the staged update %s was not put in place: %s: %s\n", next.c_str(), why,
                 std::strerror(err));
  } else {
    std::fprintf(stderr, "zel-host-agent: the staged update %s was not put in place: %s\n", next.c_str(), why);
  }
}

}  // namespace

void stagedSwap(const std::string& exe) {
  const std::string next = exe + ".next";
  const std::string old = exe + ".old";
  // Only a regular file that whoever owns the executable placed there: a
  // link would have its target chmod-ed and put in the executable's place.
  struct stat nextSt {};
  if (::lstat(next.c_str(), &nextSt) != 0) return;
  if (!S_ISREG(nextSt.st_mode)) return notSwapped(next, "it is not a regular file", 0);
  struct stat exeSt {};
  if (::stat(exe.c_str(), &exeSt) != 0) return notSwapped(next, "the executable cannot be read", errno);
  if (nextSt.st_uid != exeSt.st_uid) return notSwapped(next, "it is not owned by the executable's owner", 0);
  // One rename over the executable: killed at any instant, the path holds
  // the old or the new executable, never nothing. The staged file stays
  // until the swap can happen: the next start tries again.
  ::unlink(old.c_str());  // left by an earlier version of this swap
  // Executable before it takes the path, so no start ever finds it 0600.
  if (::chmod(next.c_str(), 0755) != 0) return notSwapped(next, "it cannot be made executable", errno);
  if (::rename(next.c_str(), exe.c_str()) != 0) {
    return notSwapped(next, "it cannot be renamed over the executable", errno);
  }
}

void applyStagedSelfUpdate() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  std::string exe(buf, static_cast<size_t>(n));
  // A replaced executable shows as "PATH (deleted)"; that path is not ours to swap.
  if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) return;
  stagedSwap(exe);
}

}  // namespace zel::app
