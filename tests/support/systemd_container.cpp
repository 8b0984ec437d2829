/*
 * Boots a real systemd under systemd-nspawn and runs commands inside it. Available checks the root
 * variable, its readiness marker and the nspawn binary. Boot forks nspawn with its output in a log
 * under the share directory, waits for a systemd child of nspawn to appear, then waits for
 * systemctl to report the system up. Every command goes through nsenter into init_pid_'s
 * namespaces, so Exec, Shell, MainPID, Environ and Cmdline need a successful Boot. Stop, also run
 * by the destructor, ends nspawn and clears both pids.
 */
#include "support/systemd_container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zel::testsupport {
namespace {

// An unset ZEL_SYSTEMD_ROOT gives an empty string, which Available treats as no root.
std::string rootDir() {
  const char* root = std::getenv("ZEL_SYSTEMD_ROOT");
  return root ? root : "";
}

// childOf finds the child of parent whose command name is name.
int childOf(int parent, const std::string& name) {
  // pgrep exits non-zero when nothing matches, giving 0; with several matches atoi reads only the
  // first pid line.
  ProcessResult r = RunProcess({"/usr/bin/pgrep", "-P", std::to_string(parent), "-x", name});
  if (r.exit_code != 0) return 0;
  return std::atoi(r.out.c_str());
}

// A trailing NUL adds no empty last entry while empty entries in the middle are kept, e.g.
// "A=1\0B=2\0" gives {"A=1", "B=2"}.
std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : data) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// why must not be null: every false return writes the reason into it.
bool SystemdContainer::Available(std::string* why) {
  std::string root = rootDir();
  if (root.empty()) {
    *why = "ZEL_SYSTEMD_ROOT is not set: run the tests through scripts/test.sh, which prepares a systemd root";
    return false;
  }
  if (access((root + "/.zel-root-ready").c_str(), F_OK) != 0) {
    *why = "no prepared systemd root at " + root + " (scripts/systemd-root.sh makes one)";
    return false;
  }
  if (access("/usr/bin/systemd-nspawn", X_OK) != 0) {
    *why = "systemd-nspawn is not installed (package systemd-container)";
    return false;
  }
  return true;
}

bool SystemdContainer::Boot(const std::string& share, std::string* why) {
  // The process id plus a counter shared by all Boot calls gives each machine a distinct name
  // across concurrent test processes.
  static std::atomic<int> counter{0};
  std::string name = "zel-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  log_ = share + "/nspawn.log";
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The child starts a new session, takes /dev/null as stdin and the log as stdout and stderr;
    // dup2 clears close-on-exec on the copies, so after exec only descriptors 0 to 2 remain.
    setsid();
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string bind = "--bind=" + share + ":/share";
    std::string dir = rootDir();
    // Without a host systemd, registration must be off or nspawn exits at once;
    // the overlay keeps the cached root pristine.
    execl("/usr/bin/systemd-nspawn", "systemd-nspawn", "-D", dir.c_str(), "-b", "-M", name.c_str(), "--register=no",
          "--keep-unit", "--volatile=overlay", bind.c_str(), "--console=read-only", static_cast<char*>(nullptr));
    _exit(127);
  }
  nspawn_pid_ = pid;
  // Up to 300 polls 100 ms apart; if nspawn exits first it is reaped here and the reason points at
  // the log.
  for (int i = 0; i < 300 && init_pid_ == 0; ++i) {
    int status = 0;
    if (waitpid(nspawn_pid_, &status, WNOHANG) == nspawn_pid_) {
      nspawn_pid_ = 0;
      *why = "systemd-nspawn exited during boot, see " + log_;
      return false;
    }
    init_pid_ = childOf(nspawn_pid_, "systemd");
    if (init_pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (init_pid_ == 0) {
    *why = "systemd did not start in the container, see " + log_;
    Stop();
    return false;
  }
  // "degraded" also means up: some unit of the minimal root may have failed.
  for (int i = 0; i < 60; ++i) {
    ProcessResult r = Exec({"systemctl", "is-system-running", "--wait"});
    if (r.out.find("running") != std::string::npos || r.out.find("degraded") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  *why = "systemd in the container did not finish booting, see " + log_;
  Stop();
  return false;
}

ProcessResult SystemdContainer::Exec(const std::vector<std::string>& argv) const {
  // -a enters every namespace of the container's init, and the fixed PATH lets bare command names
  // resolve inside the container.
  std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(init_pid_), "-a", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full, {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
}

ProcessResult SystemdContainer::Shell(const std::string& script) const { return Exec({"/bin/sh", "-c", script}); }

int SystemdContainer::MainPID(const std::string& unit) const {
  // systemctl prints 0 when the unit has no main process, and atoi also yields 0 for empty or
  // unparsable output.
  ProcessResult r = Exec({"systemctl", "show", "-P", "MainPID", unit});
  return std::atoi(r.out.c_str());
}

std::vector<std::string> SystemdContainer::Environ(int pid) const {
  return splitNul(Exec({"cat", "/proc/" + std::to_string(pid) + "/environ"}).out);
}

std::vector<std::string> SystemdContainer::Cmdline(int pid) const {
  return splitNul(Exec({"cat", "/proc/" + std::to_string(pid) + "/cmdline"}).out);
}

// SIGTERM first, then up to 100 polls 100 ms apart, then SIGKILL and a blocking wait. With
// nspawn_pid_ already 0 only init_pid_ is cleared, so a second call does nothing more.
void SystemdContainer::Stop() {
  if (nspawn_pid_ > 0) {
    kill(nspawn_pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(nspawn_pid_, &status, WNOHANG) == nspawn_pid_) {
        nspawn_pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (nspawn_pid_ > 0) {
      kill(nspawn_pid_, SIGKILL);
      waitpid(nspawn_pid_, &status, 0);
      nspawn_pid_ = 0;
    }
  }
  init_pid_ = 0;
}

SystemdContainer::~SystemdContainer() { Stop(); }

}  // namespace zel::testsupport
