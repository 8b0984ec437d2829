// status: the node-agent container as Docker lists it.
#include <chrono>

#include "app/commands.h"
#include "app/flags.h"
#include "base/output.h"
#include "hostagent/docker/docker.h"

namespace zel::app {

base::Error runStatusWithin(const base::Context& ctx, const Args& args, std::chrono::seconds timeout) {
  FlagSet fs("status");
  fs.Summary("Lists the node-agent container; gives up when Docker does not answer within " +
             std::to_string(kStatusTimeout.count()) + " seconds.");
  std::string containerName;
  fs.String("container-name", &containerName, hostagent::kDefaultContainerName, "Docker container name.");
  if (base::Error err = fs.ParseOnly(args)) return err;
  // A hung Docker daemon must not hang the command with it.
  const base::Context bounded = ctx.WithTimeout(timeout);
  hostagent::DockerManager docker;
  base::CommandOutput out = docker.Status(bounded, containerName);
  // Scripts read Docker's output, also when it failed.
  (void)base::Stdout().Write(out.output);
  if (out.err) {
    if (!ctx.Err() && bounded.Err()) {
      return out.err.Wrap("docker did not answer within " + std::to_string(timeout.count()) + " seconds");
    }
    return out.err;
  }
  return {};
}

base::Error runStatus(const base::Context& ctx, const Args& args) { return runStatusWithin(ctx, args, kStatusTimeout); }

}  // namespace zel::app
