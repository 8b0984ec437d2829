#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/flags.h"
#include "app/update_flags.h"

namespace zel::app {
namespace {

using hostagent::UpdateRequest;

// Every environment variable the request options read; cleared around each
// test so that the machine's environment cannot leak in.
const std::vector<std::string> kUpdateEnv = {
    "ZEL_CLUSTER_ID",
    "ZEL_NODE_ID",
    "ZEL_NODE_STATE_DIR",
    "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
    "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
    "ZEL_MESH_REGION",
    "ZEL_UPDATE_PRODUCT",
    "ZEL_NODE_AGENT_VERSION",
    "ZEL_UPDATE_OS",
    "ZEL_UPDATE_ARCH",
    "ZEL_UPDATE_INSTALL_TYPE",
    "ZEL_UPDATE_CHANNEL",
    "ZEL_NODE_AGENT_CONTAINER",
    "ZEL_NODE_AGENT_BINARY_PATH",
    "ZEL_WINDOWS_TASK_NAME",
    "ZEL_SYSTEMD_UNIT",
    "ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS",
};

class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& key : kUpdateEnv) ::unsetenv(key.c_str());
  }
  void TearDown() override {
    for (const auto& key : kUpdateEnv) ::unsetenv(key.c_str());
  }
  struct Parsed {
    UpdateRequest request;
    base::Error err;
  };
  static Parsed Parse(const std::vector<std::string>& args) {
    Parsed p;
    int64_t seconds = 0;
    FlagSet fs("update");
    std::ostringstream sink;
    fs.SetOutput(&sink);
    registerUpdateFlags(fs, &p.request, &seconds);
    p.err = fs.Parse(args);
    p.request.HealthTimeout = updateHealthTimeout(seconds);
    return p;
  }
};

TEST_F(UpdateCommandTest, Defaults) {
  Parsed p = Parse({});
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.request, (UpdateRequest{
                           .Product = "zel-node-agent",
                           .CurrentVersion = "0.2.355-rescue-hold",
                           .OS = "linux",
                           .Arch = "amd64",
                           .InstallType = "docker",
                           .ContainerName = "zel-node-agent",
                           .HealthTimeout = std::chrono::seconds(30),
                       }));
}

// Each string option reads its own variable and fills its own field, and the
// command line overrides the variable.
TEST_F(UpdateCommandTest, StringOptionsAndTheirVariables) {
  struct Case {
    const char* option;
    const char* env;
    std::function<std::string(const UpdateRequest&)> field{};
  };
  const std::vector<Case> cases = {
      {"cluster-id", "ZEL_CLUSTER_ID", [](const UpdateRequest& r) { return r.ClusterID; }},
      {"node-id", "ZEL_NODE_ID", [](const UpdateRequest& r) { return r.NodeID; }},
      {"state-dir", "ZEL_NODE_STATE_DIR", [](const UpdateRequest& r) { return r.StateDir; }},
      {"cluster-authority-public-key", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
       [](const UpdateRequest& r) { return r.ClusterAuthorityPublicKey; }},
      {"fabric-registry-records-json", "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
       [](const UpdateRequest& r) { return r.FabricRegistryRecordsJSON; }},
      {"mesh-region", "ZEL_MESH_REGION", [](const UpdateRequest& r) { return r.MeshRegion; }},
      {"product", "ZEL_UPDATE_PRODUCT", [](const UpdateRequest& r) { return r.Product; }},
      {"current-version", "ZEL_NODE_AGENT_VERSION", [](const UpdateRequest& r) { return r.CurrentVersion; }},
      {"os", "ZEL_UPDATE_OS", [](const UpdateRequest& r) { return r.OS; }},
      {"arch", "ZEL_UPDATE_ARCH", [](const UpdateRequest& r) { return r.Arch; }},
      {"install-type", "ZEL_UPDATE_INSTALL_TYPE", [](const UpdateRequest& r) { return r.InstallType; }},
      {"channel", "ZEL_UPDATE_CHANNEL", [](const UpdateRequest& r) { return r.Channel; }},
      {"container-name", "ZEL_NODE_AGENT_CONTAINER", [](const UpdateRequest& r) { return r.ContainerName; }},
      {"binary-path", "ZEL_NODE_AGENT_BINARY_PATH", [](const UpdateRequest& r) { return r.BinaryPath; }},
      {"windows-task-name", "ZEL_WINDOWS_TASK_NAME", [](const UpdateRequest& r) { return r.WindowsTaskName; }},
      {"systemd-unit", "ZEL_SYSTEMD_UNIT", [](const UpdateRequest& r) { return r.SystemdUnitName; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ::setenv(c.env, "  from-env  ", 1);
    Parsed fromEnv = Parse({});
    ASSERT_FALSE(fromEnv.err) << fromEnv.err.message();
    EXPECT_EQ(c.field(fromEnv.request), "from-env") << "environment values are trimmed";
    Parsed fromOption = Parse({std::string("--") + c.option + "= given "});
    ASSERT_FALSE(fromOption.err) << fromOption.err.message();
    EXPECT_EQ(c.field(fromOption.request), " given ") << "option values are taken as given";
    ::unsetenv(c.env);
  }
}

TEST_F(UpdateCommandTest, HealthTimeoutAndDryRun) {
  ::setenv("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", "45s", 1);
  Parsed p = Parse({});
  EXPECT_EQ(p.request.HealthTimeout, std::chrono::seconds(45));
  EXPECT_FALSE(p.request.DryRun);
  p = Parse({"-health-timeout-seconds", "010", "-dry-run"});
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.request.HealthTimeout, std::chrono::seconds(8)) << "an option value with a leading 0 is octal";
  EXPECT_TRUE(p.request.DryRun);
  EXPECT_EQ(updateHealthTimeout(std::numeric_limits<int64_t>::max()),
            std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(updateHealthTimeout(-1), -std::chrono::seconds(1));
}

TEST_F(UpdateCommandTest, InstallTypeTable) {
  // Only exact entries select another manager; these never do.
  for (const char* type : {"docker", "", "Docker", "LINUX_BINARY", "Windows_Service", " linux_binary"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(selectUpdateHostManager(type), UpdateHostManager::Docker);
  }
  for (const auto& [type, manager] : updateInstallTypes()) {
    EXPECT_TRUE(type == "linux_binary" || type == "windows_service") << type;
  }
}

TEST_F(UpdateCommandTest, DryRunLines) {
  hostagent::NodeUpdatePlan plan{.Action = "noop", .Reason = "up to date", .TargetVersion = ""};
  EXPECT_EQ(updateDryRunLines(plan), "action=noop reason=up to date target= production_forwarding=false\n");
  plan = {.Action = "update",
          .Reason = "new release",
          .TargetVersion = "1.1.0",
          .Artifact = hostagent::ReleaseArtifact{.ID = "art-1", .SHA256 = "ab12", .SizeBytes = 1048576},
          .ProductionForwarding = true};
  EXPECT_EQ(updateDryRunLines(plan),
            "action=update reason=new release target=1.1.0 production_forwarding=true\n"
            "artifact_id=art-1 sha256=ab12 size=1048576 transport=quic_fabric\n");
}

TEST_F(UpdateCommandTest, RunUpdate) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::vector<std::string> args{};
    std::string want{};
  };
  const std::vector<Case> cases = {
      {.name = "dry run goes through request validation whatever the install type",
       .args = {"-dry-run", "-install-type", "windows_service", "-binary-path", "b", "-windows-task-name", "t"},
       .want = "missing required update settings: fabric-registry-records-json, "
               "cluster-authority-public-key-or-state-dir, cluster-id, node-id-or-state-dir"},
      {.name = "applying names what this build lacks",
       .args = {"-cluster-id", "c"},
       .want = "applying an update needs the Docker node-agent update (DockerManager.ApplyUpdate), which is not "
               "available in this build yet; use -dry-run to fetch and verify the plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runUpdate(ctx, c.args).message(), c.want);
  }
}

}  // namespace
}  // namespace zel::app
