/*
 * Process and filesystem helpers for tests. RunProcess merges extra_env into the inherited
 * environment and spawns the program with stdin on /dev/null and stdout and stderr on separate
 * pipes. It drains both pipes with poll until each reaches EOF, then reaps the child.
 * HoldingWrapper generates a shell script that pauses one chosen call. FileSizeLimit, TempDir and
 * ScopedTmpDir change process state on construction and undo it in their destructors. ScopedTmpDir
 * restores TMPDIR in its destructor body before its TempDir member removes the directory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zel::testsupport {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra_env) {
      // The key keeps its trailing '=', so "PATH=" matches an inherited "PATH=..." but not
      // "PATHX=...".
      auto key = x.substr(0, x.find('=') + 1);
      if (entry.compare(0, key.size(), key) == 0) overridden = true;
    }
    if (!overridden) env.push_back(entry);
  }
  for (const auto& x : extra_env) {
    // An entry ending in '=' only removes the inherited variable and is not added back.
    if (x.back() != '=') env.push_back(x);
  }
  std::vector<char*> envp;
  // envp points into the strings of env, which stay unchanged and alive until after the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Stdin is /dev/null so a child that reads input gets EOF at once instead of blocking.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see EOF and the loop would
  // not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));

  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, so a pipe closed by the child is read once more to get 0 and be
      // closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // exit_code keeps its default of -1 when the child was killed by a signal.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

namespace {

// Wraps s in single quotes; each embedded quote becomes '\'' so that, for example, it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string HoldingWrapper(const std::string& program, const std::string& heldFile, int seconds) {
  const std::string held = shellQuote(heldFile);
  // The script holds only while heldFile is absent, so the first matching call creates it and
  // later matches run straight through. It compares $1, "$1 $2" and "$1 $2 $3 $4" with
  // ZEL_TEST_HOLD_AT, writes the shell's pid, sleeps, then execs program with the original
  // arguments.
  return "#!/bin/sh\n"
         "if [ -n \"$ZEL_TEST_HOLD_AT\" ] && [ ! -e " +
         held +
         " ] && { [ \"$1\" = \"$ZEL_TEST_HOLD_AT\" ] || [ \"$1 $2\" = \"$ZEL_TEST_HOLD_AT\" ] ||\n"
         "  [ \"$1 $2 $3 $4\" = \"$ZEL_TEST_HOLD_AT\" ]; }; then\n"
         "  echo $$ > " +
         held + "; sleep " + std::to_string(seconds) +
         "\n"
         "fi\n"
         "exec " +
         shellQuote(program) + " \"$@\"\n";
}

std::string AgentBinary() {
  const char* p = std::getenv("ZEL_HOST_AGENT_BIN");
  // A non-empty environment variable wins over the path fixed at build time.
  if (p && *p) return p;
  return ZEL_HOST_AGENT_BIN_PATH;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the process;
  // the old handler is kept for the destructor.
  saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  // Only the soft limit is changed, and the hard limit is left as read.
  saved_cur_ = lim.rlim_cur;
  lim.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("setrlimit RLIMIT_FSIZE failed");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  // Re-reading the limits first keeps the current hard limit while putting back the saved soft
  // limit.
  lim.rlim_cur = saved_cur_;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ::signal(SIGXFSZ, saved_handler_);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zel-test.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

ScopedTmpDir::ScopedTmpDir() {
  // old_ stays empty when TMPDIR was unset, so the destructor unsets it rather than setting it to
  // an empty value.
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

ScopedTmpDir::~ScopedTmpDir() {
  if (old_) {
    ::setenv("TMPDIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

std::vector<std::string> ScopedTmpDir::Files() const { return ListDir(dir_.path()); }

mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, an unreadable directory yields no entries instead of throwing;
  // sorting gives a stable order.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zel::testsupport
