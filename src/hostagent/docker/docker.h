// DockerManager runs the Docker CLI through a CommandRunner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_loop.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"

namespace zel::hostagent {

struct InstallResult {
  std::string ContainerName{};
  std::string Image{};
  bool Replaced = false;
  bool Pulled = false;
  bool Loaded = false;
  std::string ContainerID{};
};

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

  // Install turns a validated config into a running node-agent container:
  // state directory, TUN device for VPN gateway mode, image (pulled or loaded
  // from a checked archive), removal of the old container when asked, run.
  // result holds what was settled before a failure; nothing is undone.
  base::Error Install(const base::Context& ctx, const RuntimeConfig& config, InstallResult& result);

  // ensureImageFromArtifact loads the configured image archive unless the
  // image is present and Replace is off; it reports whether it loaded.
  base::Result<bool> ensureImageFromArtifact(const base::Context& ctx, base::CommandRunner& runner,
                                             const std::string& docker, const RuntimeConfig& config);

  // ApplyUpdate makes one update attempt of the node-agent container: the
  // container's settings outrank the request, the plan is fetched and
  // verified, its image is downloaded through the fabric, loaded and run in
  // place of the old container, and rolled back when it does not run and
  // the plan allows it. Every step after the plan is fetched is reported to
  // the control API; the update state is stored only after success. result
  // holds what was done, also with an error.
  base::Error ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result);

  // RunUpdateLoop runs runUpdateLoop with this manager's container
  // read-back and ApplyUpdate.
  base::Error RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config);

  // InstallUpdateService writes and starts the updater, self-updater and
  // monitor units through this manager's runner.
  base::Error InstallUpdateService(const base::Context& ctx, const UpdateServiceConfig& cfg,
                                   UpdateServiceResult& result);
};

// looksLikeHostPath tells a host path from a Docker volume name.
bool looksLikeHostPath(std::string_view value);

inline constexpr const char* kDefaultContainerName = "zel-node-agent";

}  // namespace zel::hostagent
