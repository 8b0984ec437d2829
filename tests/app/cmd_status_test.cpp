// status against a stand-in docker program on PATH: its output is shown also
// when it fails, and a docker that never answers is given up on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/commands.h"
#include "base/files.h"
#include "support/process.h"

namespace zel::app {
namespace {

// Puts the temporary directory first on PATH so a script named docker there runs in place of any
// real one; TearDown puts the saved PATH back.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  // Writes script as an executable shell script named docker; chmod sets 0755 once more so it can
  // be run.
  void Docker(const std::string& script) {
    ASSERT_FALSE(base::WriteFile(dir_.File("docker"), "#!/bin/sh\n" + script, 0755));
    ASSERT_EQ(::chmod(dir_.File("docker").c_str(), 0755), 0);
  }
  // Runs status with the given timeout and returns through out what it printed on stdout.
  base::Error Run(std::chrono::seconds timeout, std::string* out) {
    ::testing::internal::CaptureStdout();
    base::Error err = runStatusWithin(base::Context::Background(), {}, timeout);
    *out = ::testing::internal::GetCapturedStdout();
    return err;
  }
  testsupport::TempDir dir_;
  std::string saved_;
};

TEST_F(StatusTest, FailureStillPrintsDockersOutput) {
  Docker("echo 'Cannot connect to the Docker daemon'\nexit 1\n");
  std::string out;
  base::Error err = Run(std::chrono::seconds(30), &out);
  EXPECT_EQ(out, "Cannot connect to the Docker daemon\n");
  // The error joins the command line, its exit status and, after a newline, docker's output.
  EXPECT_EQ(err.message(),
            "docker ps -a --filter name=^/zel-node-agent$ --format {{.Names}}\t{{.Image}}\t{{.Status}}: exit status "
            "1\nCannot connect to the Docker daemon");
}

TEST_F(StatusTest, HungDockerIsGivenUpOn) {
  // The script prints a line and then hangs for 600 s; with a 1 s limit the line printed so far is
  // still shown.
  Docker("echo partial\nexec sleep 600\n");
  std::string out;
  base::Error err = Run(std::chrono::seconds(1), &out);
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(err.message().rfind("docker did not answer within 1 seconds: docker ps ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace zel::app
