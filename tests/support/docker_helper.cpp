/*
 * Runs the docker CLI through base::ExecRunner with a two-minute timeout. Availability first
 * requires DOCKER_HOST and then asks the engine for its server version. Images are built from the
 * host's busybox and imported under a mutex, and names are made unique per process.
 */
#include "support/docker_helper.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "base/runner.h"
#include "support/process.h"

namespace zel::testsupport {

// On failure the error message is returned in place of the output.
std::string Docker(const std::vector<std::string>& args, bool* ok) {
  base::ExecRunner runner;
  base::CommandOutput out =
      runner.Run(base::Context::Background().WithTimeout(std::chrono::minutes(2)), "docker", args);
  if (ok) *ok = !out.err;
  return out.err ? out.err.message() : out.output;
}

bool DockerAvailable(std::string* why) {
  if (!std::getenv("DOCKER_HOST")) {
    *why = "DOCKER_HOST is not set: run the tests through scripts/test.sh, which starts a private dockerd";
    return false;
  }
  bool ok = false;
  std::string out = Docker({"version", "--format", "{{.Server.Version}}"}, &ok);
  if (!ok) *why = "docker engine does not answer: " + out;
  return ok;
}

// The mutex serialises callers in this process: one builds and imports, and later callers find the
// tag through image inspect and return. Failures throw std::runtime_error.
void EnsureTinyImage(const std::string& tag) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  bool ok = false;
  Docker({"image", "inspect", tag}, &ok);
  if (ok) return;
  TempDir dir;
  std::string script = "set -e; mkdir -p '" + dir.path() + "/root/bin'; cp /bin/busybox '" + dir.path() +
                       "/root/bin/busybox'; for c in sh sleep true false cat echo; do ln -s busybox '" + dir.path() +
                       "/root/bin/'$c; done; tar -C '" + dir.path() + "/root' -cf '" + dir.path() + "/root.tar' .";
  ProcessResult r = RunProcess({"/bin/sh", "-c", script});
  if (r.exit_code != 0) throw std::runtime_error("building the tiny root filesystem failed: " + r.err);
  std::string out = Docker({"import", dir.path() + "/root.tar", tag}, &ok);
  if (!ok) throw std::runtime_error("docker import failed: " + out);
}

// The process id plus a shared counter, for example prefix-4242-0, then prefix-4242-1.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

}  // namespace zel::testsupport
