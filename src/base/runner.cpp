/*
 * Runs a host program without a shell and collects its combined output. ExecRunner::Run first
 * checks the context and resolves the name on PATH with LookPath. It then spawns the child with
 * standard input from /dev/null and both output streams on one pipe, reads that pipe while
 * watching the context, and reaps the child. Cancellation kills the child's whole process group.
 * RunError folds every failure into one message, with join-token arguments masked by MaskArgs and
 * the output gathered so far attached.
 */
#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace zel::base {
namespace {

constexpr std::string_view kTokenPrefix = "ZEL_JOIN_TOKEN=";

// LookPath resolves a name without a slash on PATH; empty when not found.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset a fixed list of directories is searched; an empty PATH entry below stands for
  // the working directory.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    // Built piecewise: GCC 12 reports a false -Wrestrict at -O3 for dir + "/" + name.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    // Only a regular file this process may execute counts, so a directory or a non-executable file
    // of the same name is passed over and the search goes on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return "";
}

Error RunError(const std::string& name, const std::vector<std::string>& args, const std::string& cause,
               const std::string& output) {
  // For name "docker", args {"run", "x"}, cause "exit status 1" and output " oops\n", the message
  // is "docker run x: exit status 1\noops".
  return Error::New(name + " " + MaskArgs(args) + ": " + cause + "\n" + TrimSpace(output));
}

}  // namespace

std::string MaskArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // The prefix is kept and only the value is hidden: ZEL_JOIN_TOKEN=abc becomes
    // ZEL_JOIN_TOKEN=***.
    if (HasPrefix(args[i], kTokenPrefix)) {
      out += std::string(kTokenPrefix) + "***";
    } else {
      out += args[i];
    }
  }
  return out;
}

CommandOutput ExecRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutput result;
  if (Error e = ctx.Err()) {
    result.err = RunError(name, args, e.message(), "");
    return result;
  }
  std::string exe = LookPath(name);
  if (exe.empty()) {
    result.err = RunError(name, args, "exec: \"" + name + "\": executable file not found in $PATH", "");
    return result;
  }

  int pipefd[2];
  // O_CLOEXEC keeps both ends out of any other spawned process; the child still gets the write end
  // as descriptors 1 and 2, because dup2 clears the flag on the copy.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    result.err = RunError(name, args, std::string("pipe: ") + std::strerror(errno), "");
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own lets cancellation kill helpers the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with no blocked signals and with SIGINT, SIGTERM and SIGPIPE at their default
  // action, whatever this process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // posix_spawn returns its error number rather than setting errno. The parent's write end is
  // already closed at this point, so the read end is the only descriptor left to release.
  if (rc != 0) {
    ::close(pipefd[0]);
    result.err = RunError(name, args, "fork/exec " + exe + ": " + ToLower(std::strerror(rc)), "");
    return result;
  }

  bool killed = false;
  bool eof = false;
  char buf[8192];
  // End of file arrives only because the parent closed its own write end after spawning. The 50 ms
  // poll timeout lets a cancelled context be noticed even while the child writes nothing.
  while (!eof) {
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd pfd{pipefd[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, 50);
    // A poll error other than EINTR stops reading; the child is still waited for below.
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (killed && !eof) {
      // After a kill, stray grandchildren may hold the pipe; do not wait on them.
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -pid;  // reaped; remember it for the final wait below
        break;
      }
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  // A negative pid marks a child already reaped in the read loop, so it is not waited for again.
  if (pid > 0) {
    // The child may close its output and keep running; cancellation still kills it.
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // A waitpid error other than EINTR ends the wait with status still 0, which yields no error
      // below.
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (!killed && ctx.Done()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      ::usleep(5000);
    }
  } else {
    status = SIGKILL;  // reaped above after the kill
  }

  // A kill takes precedence over any exit status. Exit 3 gives "exit status 3", while exit 0
  // leaves err empty and only the output is returned.
  if (killed) {
    result.err = RunError(name, args, "signal: killed", result.output);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.err = RunError(name, args, "exit status " + std::to_string(WEXITSTATUS(status)), result.output);
  } else if (WIFSIGNALED(status)) {
    result.err = RunError(name, args, std::string("signal: ") + ToLower(strsignal(WTERMSIG(status))), result.output);
  }
  return result;
}

}  // namespace zel::base
