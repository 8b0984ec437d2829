// The container helpers ask Docker about containers only: an image (or a
// volume) that happens to carry a container's name must not stand in for it.
// Without `--type container`, `docker inspect NAME` answers with the image
// NAME:latest when no container has the name, and a repair would then take a
// missing container for a present one.
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/runner.h"
#include "hostagent/container/container.h"
#include "support/docker_helper.h"

namespace zel::hostagent {
namespace {

TEST(ContainerLookupE2E, AnImageOrVolumeNamedLikeTheContainerIsNotTheContainer) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage("zel-test/tiny:1");
  const std::string name = testsupport::UniqueName("zel-lookup");
  bool ok = false;
  testsupport::Docker({"tag", "zel-test/tiny:1", name + ":latest"}, &ok);
  ASSERT_TRUE(ok);
  testsupport::Docker({"volume", "create", name}, &ok);
  ASSERT_TRUE(ok);
  base::ExecRunner runner;
  const base::Context ctx = base::Context::Background();

  auto exists = containerExists(ctx, runner, "docker", name);
  ASSERT_TRUE(exists.ok()) << exists.error().message();
  EXPECT_FALSE(*exists) << "the image or volume " << name << " was taken for a container";
  auto state = inspectContainerRunState(ctx, runner, "docker", name);
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(isNoSuchContainerError(state.error())) << state.error().message();

  testsupport::Docker({"run", "-d", "--name", name, "zel-test/tiny:1", "/bin/sleep", "600"}, &ok);
  EXPECT_TRUE(ok);
  exists = containerExists(ctx, runner, "docker", name);
  EXPECT_TRUE(exists.ok() && *exists);
  state = inspectContainerRunState(ctx, runner, "docker", name);
  EXPECT_TRUE(state.ok() && state->Running) << (state.ok() ? "" : state.error().message());

  testsupport::Docker({"rm", "-f", name});
  testsupport::Docker({"volume", "rm", name});
  testsupport::Docker({"rmi", name + ":latest"});
}

}  // namespace
}  // namespace zel::hostagent
