// A real systemd, booted with systemd-nspawn on the cached Debian root that
// scripts/systemd-root.sh makes (ZEL_SYSTEMD_ROOT), for tests that prove units
// and environment files against systemd itself.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace zel::testsupport {

class SystemdContainer {
 public:
  SystemdContainer() = default;
  ~SystemdContainer();
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  // Available reports whether a root is configured; under ZEL_REQUIRE_SYSTEMD
  // (the test command sets it) a missing root is a failure, not a skip.
  static bool Available(std::string* why);

  // Boot starts systemd on a throw-away overlay of the root, with share bound
  // at /share and the host's network (a simulator on loopback is reachable),
  // and waits until the system is up. False with a reason otherwise.
  bool Boot(const std::string& share, std::string* why);

  // Exec runs argv inside the container's namespaces.
  ProcessResult Exec(const std::vector<std::string>& argv) const;
  // Shell runs a /bin/sh script inside.
  ProcessResult Shell(const std::string& script) const;

  // MainPID is the main process of a unit (0 when none).
  int MainPID(const std::string& unit) const;
  // Environ and Cmdline read /proc/PID of a process inside, NUL-separated
  // entries split into a list.
  std::vector<std::string> Environ(int pid) const;
  std::vector<std::string> Cmdline(int pid) const;

  void Stop();
  const std::string& log() const { return log_; }

 private:
  int nspawn_pid_ = 0;
  int init_pid_ = 0;
  std::string log_;
};

}  // namespace zel::testsupport

// Skips the test (or fails it under ZEL_REQUIRE_SYSTEMD) when no root is set.
#define ZEL_REQUIRE_SYSTEMD_OR_SKIP()                                  \
  do {                                                                 \
    std::string zel_why_;                                              \
    if (!::zel::testsupport::SystemdContainer::Available(&zel_why_)) { \
      if (std::getenv("ZEL_REQUIRE_SYSTEMD")) FAIL() << zel_why_;      \
      GTEST_SKIP() << zel_why_;                                        \
    }                                                                  \
  } while (0)
