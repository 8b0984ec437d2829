// Access to the private Docker engine the test command starts (DOCKER_HOST).
#pragma once

#include <string>
#include <vector>

namespace zel::testsupport {

// DockerAvailable reports whether an engine answers. When ZEL_REQUIRE_DOCKER
// is set (the test command sets it) a missing engine is a failure, not a skip.
bool DockerAvailable(std::string* why);

// Docker runs the docker CLI and returns its combined output; ok tells success.
std::string Docker(const std::vector<std::string>& args, bool* ok = nullptr);

// EnsureTinyImage imports a busybox-only root filesystem as tag (once).
void EnsureTinyImage(const std::string& tag);

// UniqueName returns a container name unique to this test process.
std::string UniqueName(const std::string& prefix);

}  // namespace zel::testsupport

// Skips the test (or fails it under ZEL_REQUIRE_DOCKER) when no engine answers.
#define ZEL_REQUIRE_DOCKER_OR_SKIP()                             \
  do {                                                           \
    std::string zel_why_;                                        \
    if (!::zel::testsupport::DockerAvailable(&zel_why_)) {       \
      if (std::getenv("ZEL_REQUIRE_DOCKER")) FAIL() << zel_why_; \
      GTEST_SKIP() << zel_why_;                                  \
    }                                                            \
  } while (0)
