// DockerManager runs the Docker CLI through a CommandRunner.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/runner.h"

namespace zel::hostagent {

class DockerManager {
 public:
  // Runner may be null: the process runner is used. Binary blank means "docker".
  std::shared_ptr<base::CommandRunner> Runner;
  std::string Binary;

  // Status lists the container (name trimmed, default "zel-node-agent") as
  // "NAME\tIMAGE\tSTATUS"; output and error come back unchanged.
  base::CommandOutput Status(const base::Context& ctx, const std::string& containerName);

  base::CommandRunner& runner();
  std::string binary() const;
  base::CommandOutput Docker(const base::Context& ctx, const std::vector<std::string>& args);
};

// isNoSuchContainerError tells a missing container from other Docker failures.
bool isNoSuchContainerError(const base::Error& err);

inline constexpr const char* kDefaultContainerName = "zel-node-agent";

}  // namespace zel::hostagent
