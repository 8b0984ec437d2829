#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/commands.h"

namespace zel::app {

void stagedSwap(const std::string& exe) {
  const std::string next = exe + ".next";
  const std::string old = exe + ".old";
  // Only a regular file that whoever owns the executable placed there: a
  // link would have its target chmod-ed and put in the executable's place.
  struct stat nextSt {};
  if (::lstat(next.c_str(), &nextSt) != 0 || !S_ISREG(nextSt.st_mode)) return;
  struct stat exeSt {};
  if (::stat(exe.c_str(), &exeSt) != 0 || nextSt.st_uid != exeSt.st_uid) return;
  ::unlink(old.c_str());
  if (::rename(exe.c_str(), old.c_str()) != 0) return;
  if (::rename(next.c_str(), exe.c_str()) != 0) {
    (void)::rename(old.c_str(), exe.c_str());
    return;
  }
  (void)::chmod(exe.c_str(), 0755);
  ::unlink(old.c_str());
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
