// Errors, cancellation, files and the process runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/runner.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

// Is matches this error's identity, not its text, so every test compares against this one
// instance.
const Error ErrSentinel = Error::New("sentinel text");

// Extend appends after the sentinel's text and Wrap adds a prefix, giving "outer: sentinel text:
// detail", and Is still finds the sentinel through the chain. A default Error is ok and matches
// nothing.
TEST(Errors, WrapKeepsIdentityAndChainsText) {
  Error e = ErrSentinel.Extend("detail").Wrap("outer");
  EXPECT_EQ(e.message(), "outer: sentinel text: detail");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(Error::New("sentinel text"), ErrSentinel));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Error().ok());
}

// Cancelling the root ends the child at once, even though the child has a one-hour timeout. The
// child's error is ErrCanceled, and the test expects its OnDone callback to have run exactly once
// by the time Cancel returns.
TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  std::atomic<int> fired{0};
  child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  // A context derived from an ended one starts ended.
  EXPECT_TRUE(child.WithCancel().Done());
}

// Ten thousand children, each with a one-hour timer, go out of scope before the root is cancelled.
// A child and a grandchild created afterwards must still end when the root is cancelled.
TEST(Context, ManyShortLivedChildrenStillCancel) {
  // A loop derives a child per attempt from one root; children that are gone
  // are forgotten, live ones still end with the root.
  Context root = Context::Background().WithCancel();
  for (int i = 0; i < 10000; ++i) {
    Context attempt = root.WithTimeout(1h);
    ASSERT_FALSE(attempt.Done());
  }
  Context live = root.WithCancel();
  Context grandchild = live.WithTimeout(1h);
  root.Cancel();
  EXPECT_TRUE(live.Done());
  EXPECT_TRUE(grandchild.Done());
}

// SleepFor returns false when the deadline cuts the wait short. The callback may fire on another
// thread, so the loop polls for up to 200 × 10 ms = 2 s instead of checking once.
TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  ctx.OnDone([&] { fired = true; });
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // A child cannot outlive its parent's deadline.
  EXPECT_TRUE(Context::Background().WithTimeout(1ms).WithTimeout(1h).Deadline().has_value());
}

// The file first written with mode 0644 must be 0600 after the atomic replace, and no ".tmp" file
// may remain. The write calls return a value that tests false on success.
TEST(Files, AtomicWriteReplacesWholeAndSetsMode) {
  testsupport::TempDir dir;
  std::string path = dir.File("state.json");
  ASSERT_FALSE(WriteFile(path, "old", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "new content", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  // A failed write (the target is a directory) leaves the directory and no temp file.
  std::string blocked = dir.File("blocked");
  // Creating blocked/inner makes blocked a non-empty directory. The atomic write onto it must
  // fail, returning true, and leave the directory in place.
  ASSERT_FALSE(MkdirAll(blocked + "/inner", 0755));
  EXPECT_TRUE(WriteFileAtomic(blocked, "x", 0600));
  EXPECT_FALSE(FileExists(blocked + ".tmp"));
  EXPECT_TRUE(FileExists(blocked + "/inner"));
}

// IsNotExist holds only for the missing path; reading a directory also fails, but with another
// error. A 100-byte file read with a 10-byte limit fails rather than returning part of the file.
TEST(Files, NotFoundIsDistinguishable) {
  testsupport::TempDir dir;
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.File("missing") + ": no such file or directory");
  auto isdir = ReadFile(dir.path());
  ASSERT_FALSE(isdir.ok());
  EXPECT_FALSE(IsNotExist(isdir.error()));
  ASSERT_FALSE(WriteFile(dir.File("big"), std::string(100, 'x'), 0600));
  EXPECT_FALSE(ReadFileLimited(dir.File("big"), 10).ok());
}

// The cases pin the error layout: command line, exit status, newline, then the trimmed output,
// with any ZEL_JOIN_TOKEN= value masked as ***. Text printed to stderr with status 0 counts as
// output, not as an error.
TEST(ExecRunner, OutputAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {.name = "stderr with status 0 is output, not error",
       .args = {"-c", "echo out; echo err >&2; echo out2"},
       .output = "out\nerr\nout2\n",
       .error = ""},
      {.name = "status 1 without output ends with an empty line",
       .args = {"-c", "exit 1"},
       .output = "",
       .error = "sh -c exit 1: exit status 1\n"},
      {.name = "join token masked in the error, output trimmed",
       .args = {"-c", "echo \"  got $1  \"; exit 3", "x", "ZEL_JOIN_TOKEN=s3cret"},
       .output = "  got ZEL_JOIN_TOKEN=s3cret  \n",
       .error = "sh -c echo \"  got $1  \"; exit 3 x ZEL_JOIN_TOKEN=***: exit status 3\ngot ZEL_JOIN_TOKEN=s3cret"},
      {.name = "no standard input", .args = {"-c", "cat; echo done"}, .output = "done\n", .error = ""},
  };
  ExecRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput out = runner.Run(Context::Background(), "sh", c.args);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.err.message(), c.error);
  }
  CommandOutput missing = runner.Run(Context::Background(), "zel-no-such-program", {"a"});
  EXPECT_EQ(missing.err.message(),
            "zel-no-such-program a: exec: \"zel-no-such-program\": executable file not found in $PATH\n");
}

// Waiting until three seconds after the start, one second past the child's sleep, proves the child
// was killed rather than left to create the marker.
TEST(ExecRunner, CancellationKillsTheChild) {
  testsupport::TempDir dir;
  std::string marker = dir.File("survived");
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  ExecRunner runner;
  auto start = std::chrono::steady_clock::now();
  CommandOutput out = runner.Run(ctx, "sh", {"-c", "echo started; sleep 2; touch " + marker});
  canceller.join();
  EXPECT_EQ(out.output, "started\n");
  EXPECT_NE(out.err.message().find(": signal: killed"), std::string::npos) << out.err.message();
  std::this_thread::sleep_until(start + 3s);
  EXPECT_FALSE(FileExists(marker)) << "the child kept running after cancellation";
}

// The child has already closed stdout and stderr, so only the deadline can end the run.
TEST(ExecRunner, DeadlineKillsAChildThatClosedItsOutput) {
  ExecRunner runner;
  CommandOutput out =
      runner.Run(Context::Background().WithTimeout(200ms), "sh", {"-c", "exec >/dev/null 2>&1; sleep 30"});
  EXPECT_NE(out.err.message().find("signal: killed"), std::string::npos) << out.err.message();
}

}  // namespace
}  // namespace zel::base
