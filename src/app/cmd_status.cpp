#include <iostream>

#include "app/commands.h"
#include "app/flags.h"
#include "hostagent/docker/docker.h"

namespace zel::app {

base::Error runStatus(const base::Context& ctx, const Args& args) {
  FlagSet fs("status");
  std::string containerName;
  fs.String("container-name", &containerName, hostagent::kDefaultContainerName, "Docker container name.");
  if (base::Error err = fs.Parse(args)) return err;
  hostagent::DockerManager docker;
  base::CommandOutput out = docker.Status(ctx, containerName);
  // The error text already carries Docker's output; print it only once.
  if (out.err) return out.err;
  std::cout << out.output << std::flush;
  return {};
}

}  // namespace zel::app
