/*
 * DockerManager's basic plumbing: runner() creates a process runner on first use and keeps it in
 * Runner, so later calls share it. binary() trims Binary and falls back to "docker". Docker and
 * Status send their arguments through both.
 */
#include "hostagent/docker/docker.h"

#include "base/strings.h"
#include "hostagent/docker/internal.h"

namespace zel::hostagent {

base::CommandRunner& DockerManager::runner() {
  if (!Runner) Runner = std::make_shared<base::ExecRunner>();
  return *Runner;
}

std::string DockerManager::binary() const {
  std::string b = base::TrimSpace(Binary);
  return b.empty() ? "docker" : b;
}

base::CommandOutput DockerManager::Docker(const base::Context& ctx, const std::vector<std::string>& args) {
  return runner().Run(ctx, binary(), args);
}

base::CommandOutput DockerManager::Status(const base::Context& ctx, const std::string& containerName) {
  std::string name = base::TrimSpace(containerName);
  if (name.empty()) name = kDefaultContainerName;
  // The anchors make the filter match the whole name, so "zel-node-agent-2" is not listed for
  // "zel-node-agent".
  return Docker(ctx,
                {"ps", "-a", "--filter", "name=^/" + name + "$", "--format", "{{.Names}}\t{{.Image}}\t{{.Status}}"});
}

}  // namespace zel::hostagent
