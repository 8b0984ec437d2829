/*
 * Takes the per-state-directory update lock with a non-blocking flock polled every 100 ms until a
 * deadline, then writes the caller's pid into the lock file so a later waiter can name the holder
 * in its timeout error.
 */
#include "hostagent/update/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/strings.h"

namespace zel::hostagent {
namespace {

constexpr std::chrono::nanoseconds kDefaultUpdateLockWait = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kLockPoll{100};

// holderPid reads the pid the holder wrote; 0 when there is none yet.
long holderPid(int fd) {
  // One byte is kept back so the buffer stays NUL-terminated; an unreadable or missing pid gives
  // 0.
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  const std::string text = base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  long pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

}  // namespace

base::Error UpdateLock::Acquire(const base::Context& ctx, std::string_view stateDir, std::string_view target,
                                std::chrono::nanoseconds wait, UpdateLock* out) {
  *out = UpdateLock{};
  const std::string dir = base::TrimSpace(stateDir);
  if (dir.empty()) return {};
  const std::string path = base::JoinPath(dir, kUpdateLockFileName);
  // Never through a link planted at the name: the file is opened as root.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::ErrnoError("open", path, errno);
  if (wait.count() <= 0) wait = kDefaultUpdateLockWait;
  const auto deadline = base::Clock::now() + wait;
  // Non-blocking, so the loop can check the deadline and the context between 100 ms polls; EINTR
  // retries at once.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::ErrnoError("lock", path, errno);
    if (base::Clock::now() >= deadline) {
      return base::Error::New("another update of " + std::string(target) + " is in progress (pid " +
                              std::to_string(holderPid(fd.get())) + ")");
    }
    if (!ctx.SleepFor(kLockPoll)) return ctx.Err();
  }
  // Truncating first keeps no tail of a longer earlier pid: writing 99 over a file holding 12345
  // alone would leave 99, a newline, then 45.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return base::ErrnoError("write", path, errno);
  }
  // The lock lasts as long as this descriptor; moving it into out makes held() true and ties
  // release to out's lifetime.
  out->fd_ = std::move(fd);
  return {};
}

}  // namespace zel::hostagent
