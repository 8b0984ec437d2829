// The output the commands write through: whole writes, remembered failures.
#include "base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zel::base {
namespace {

void OnAlarm(int) {}

// A large write to a slow pipe while a timer keeps interrupting the writer:
// write(2) comes back short or with EINTR many times, and every byte must
// still arrive, in order.
TEST(FdOutput, DeliversEverythingThroughShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: interrupted writes return
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // The reader must not take the alarms: block them while it starts.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (true) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  FdOutput out(fds[1], "test pipe");
  Error err = out.Write(data);

  itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(out.Failed());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FdOutput, FailureIsReportedAndRemembered) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  FdOutput out(fds[1], "standard output");
  EXPECT_FALSE(out.Failed());
  Error err = out.Write("line\n");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(err.message(), "write standard output: broken pipe");
  EXPECT_TRUE(out.Failed());

  // An empty write succeeds but does not clear the earlier failure.
  EXPECT_TRUE(out.Write("").ok());
  EXPECT_TRUE(out.Failed());
}

TEST(StringOutput, KeepsEveryWriteInOrder) {
  StringOutput out;
  EXPECT_TRUE(out.Write("one\n").ok());
  EXPECT_TRUE(out.Write("").ok());
  EXPECT_TRUE(out.Write(std::string_view("two\0three\n", 10)).ok());
  EXPECT_EQ(out.str(), std::string("one\ntwo\0three\n", 14));
}

}  // namespace
}  // namespace zel::base
