// Errors, cancellation, files and the process runner.
#include "base/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

// Runs sh with each case's arguments and compares the captured text and the error message. The
// expected strings show that stderr is captured along with stdout. A failure message is the
// command line, then ": exit status N", a newline, and the output with surrounding spaces trimmed.
// Any ZEL_JOIN_TOKEN= value in the command line is shown as ***, while the output field keeps the
// text as printed.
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
  // A program that is not on PATH fails before it starts, and its message still begins with the
  // command line and ends in a newline.
  CommandOutput missing = runner.Run(Context::Background(), "zel-no-such-program", {"a"});
  EXPECT_EQ(missing.err.message(),
            "zel-no-such-program a: exec: \"zel-no-such-program\": executable file not found in $PATH\n");
}

// The child would create the marker file after two seconds. Cancelling at 300 ms must kill it, so
// finding no marker three seconds after the start shows the process did not keep running.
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

// The child closes its output, so the runner cannot see its end through end-of-file; only the 200
// ms deadline can stop the 30-second sleep.
TEST(ExecRunner, DeadlineKillsAChildThatClosedItsOutput) {
  ExecRunner runner;
  CommandOutput out =
      runner.Run(Context::Background().WithTimeout(200ms), "sh", {"-c", "exec >/dev/null 2>&1; sleep 30"});
  EXPECT_NE(out.err.message().find("signal: killed"), std::string::npos) << out.err.message();
}

}  // namespace
}  // namespace zel::base
