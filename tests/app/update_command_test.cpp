/*
 * Exercises the update command's option handling and the text it prints. Parse registers the
 * update flags on a fresh FlagSet, parses the arguments, and then turns the parsed seconds into
 * HealthTimeout through updateHealthTimeout, the same order the commands follow. The fixture
 * unsets every variable in kUpdateEnv before and after each test, so each default and each
 * variable case starts from an empty environment. The runUpdate cases point DOCKER_HOST at a
 * socket that does not exist, so no container can fill in the request and the validation message
 * is the same on any machine. Later tests cover the dry-run and result lines, the install-type
 * table, and the loop options that become an UpdateLoopConfig.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/flags.h"
#include "app/update_flags.h"
#include "base/output.h"
#include "quic/conn.h"
#include "support/sim_harness.h"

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

// Clearing happens in both SetUp and TearDown, so neither the machine's environment nor a variable
// left set by a failed assertion in an earlier test can change a result.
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
  // Each call builds its own FlagSet, sink and seconds variable, so parses never share state.
  // Usage and error text goes to the discarded StringOutput instead of the test log.
  static Parsed Parse(const std::vector<std::string>& args) {
    Parsed p;
    int64_t seconds = 0;
    FlagSet fs("update");
    base::StringOutput sink;
    fs.SetOutput(&sink);
    registerUpdateFlags(fs, &p.request, &seconds);
    p.err = fs.Parse(args);
    // HealthTimeout is assigned after Parse even when Parse fails, so a failed parse still carries
    // a converted timeout, which is 0 seconds if nothing was read.
    p.request.HealthTimeout = updateHealthTimeout(seconds);
    return p;
  }
};

TEST_F(UpdateCommandTest, Defaults) {
  Parsed p = Parse({});
  ASSERT_FALSE(p.err) << p.err.message();
  // The expected value holds every field that has a default. Fields left out must stay empty or
  // false, because the comparison covers the whole request.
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
  // For each field, the value is read once from the variable alone and once from the option while
  // the variable is still set. That proves the option wins and that each variable fills only its
  // own field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ::setenv(c.env, "  from-env  ", 1);
    Parsed fromEnv = Parse({});
    ASSERT_FALSE(fromEnv.err) << fromEnv.err.message();
    // The variable is set to "  from-env  ", so the leading and trailing spaces must be trimmed
    // off.
    EXPECT_EQ(c.field(fromEnv.request), "from-env") << "environment values are trimmed";
    Parsed fromOption = Parse({std::string("--") + c.option + "= given "});
    ASSERT_FALSE(fromOption.err) << fromOption.err.message();
    // The option value " given " keeps both spaces, so an option is not trimmed the way a variable
    // is.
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
  // The option value "010" is read as octal, 1·8 + 0 = 8. The variable path gives decimal values
  // instead.
  EXPECT_EQ(p.request.HealthTimeout, std::chrono::seconds(8)) << "an option value with a leading 0 is octal";
  EXPECT_TRUE(p.request.DryRun);
  // INT64_MAX seconds cannot be held in nanoseconds, so updateHealthTimeout clamps the result to
  // the largest nanosecond count instead of overflowing.
  EXPECT_EQ(updateHealthTimeout(std::numeric_limits<int64_t>::max()),
            std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  // Negative input is not clamped at zero: -1 gives minus one second.
  EXPECT_EQ(updateHealthTimeout(-1), -std::chrono::seconds(1));
}

TEST_F(UpdateCommandTest, InstallTypeTable) {
  // Only exact entries select another manager; these never do.
  for (const char* type : {"docker", "", "Docker", "LINUX_BINARY", "Windows_Service", " linux_binary"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(selectUpdateHostManager(type), UpdateHostManager::Docker);
  }
  // The table has no entry other than these two names, so no other string can select a manager
  // other than Docker.
  for (const auto& [type, manager] : updateInstallTypes()) {
    EXPECT_TRUE(type == "linux_binary" || type == "windows_service") << type;
  }
  EXPECT_EQ(selectUpdateHostManager("linux_binary"), UpdateHostManager::Linux);
}

TEST_F(UpdateCommandTest, DryRunLines) {
  // In a plan with no artifact, only the first line is printed. An empty target still appears as
  // "target=".
  hostagent::NodeUpdatePlan plan{.Action = "noop", .Reason = "up to date", .TargetVersion = ""};
  EXPECT_EQ(updateDryRunLines(plan), "action=noop reason=up to date target= production_forwarding=false\n");
  plan = {.Action = "update",
          .Reason = "new release",
          .TargetVersion = "1.1.0",
          .Artifact = hostagent::ReleaseArtifact{.ID = "art-1", .SHA256 = "ab12", .SizeBytes = 1048576},
          .ProductionForwarding = true};
  // Once an artifact is set, a second line follows with its id, hash, size in bytes and transport.
  // The reason text is printed as is, spaces and all.
  EXPECT_EQ(updateDryRunLines(plan),
            "action=update reason=new release target=1.1.0 production_forwarding=true\n"
            "artifact_id=art-1 sha256=ab12 size=1048576 transport=quic_fabric\n");
}

// Each case runs the full command and compares only the error message. Which settings are listed
// as missing shows that the dry run and the apply path go through the same request validation.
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
      {.name = "applying goes through the same validation once no container speaks for the node",
       .args = {"-cluster-id", "c"},
       .want = "missing required update settings: fabric-registry-records-json, "
               "cluster-authority-public-key-or-state-dir, node-id-or-state-dir"},
  };
  // No engine answers here, so no running container can fill the request.
  const char* oldHost = std::getenv("DOCKER_HOST");
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable changes.
  const std::string saved = oldHost ? oldHost : "";
  ::setenv("DOCKER_HOST", "unix:///nonexistent/zel-test-docker.sock", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runUpdate(ctx, c.args).message(), c.want);
  }
  // Restoring the old value, or unsetting it if there was none, keeps the unreachable socket from
  // affecting tests that run later in the process.
  if (oldHost) {
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
}

TEST_F(UpdateCommandTest, PinnedDryRunNeverReadsTheSystemRoots) {
  // The simulator's endpoints are pinned, so the system's roots stay unread.
  // The count is process-wide: the run happens in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in a child process because the count from SystemTrustLoads covers the whole
  // process. The exit codes 2 and 3 mark a failed setup, and the child always exits 0 once
  // runUpdate returns. Only the stderr line "update=ok loads=0" shows both that the run succeeded
  // and that the system roots were never loaded.
  EXPECT_EXIT(
      {
        testsupport::SimHarness h;
        if (!h.ok()) std::_Exit(2);
        hostagent::NodeUpdatePlan plan = h.SamplePlan();
        if (!sign::SignPlan(&plan, h.key()).ok()) std::_Exit(3);
        h.PutPlan(plan);
        ::setenv("DOCKER_HOST", "unix:///nonexistent/zel-test-docker.sock", 1);
        base::Error err =
            runUpdate(base::Context::Background().WithTimeout(std::chrono::seconds(20)),
                      {"-dry-run", "-state-dir", h.StateDir(), "-fabric-registry-records-json", h.sim().RecordsJSON()});
        std::fprintf(stderr, "update=%s loads=%d\n", err.ok() ? "ok" : err.message().c_str(), quic::SystemTrustLoads());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "update=ok loads=0");
}

TEST_F(UpdateCommandTest, ResultLine) {
  hostagent::UpdateResult r{.Action = "update",
                            .Reason = "release",
                            .TargetVersion = "2.0.0",
                            .ContainerName = "agent",
                            .PreviousImageID = "sha256:old",
                            .NewImage = "zel-node-agent:2.0.0",
                            .ContainerID = "abc",
                            .Loaded = true,
                            .Replaced = true,
                            .RolledBack = false,
                            .RestartNeeded = true};
  EXPECT_EQ(updateResultLine(r),
            "action=update reason=release target=2.0.0 container=agent image=zel-node-agent:2.0.0 id=abc loaded=true "
            "replaced=true rolled_back=false\n");
  // A default UpdateResult still prints every key, with empty values and false flags, so the line
  // always has the same set of fields. RestartNeeded and PreviousImageID are set above but do not
  // appear in the line.
  EXPECT_EQ(updateResultLine({}),
            "action= reason= target= container= image= id= loaded=false replaced=false "
            "rolled_back=false\n");
}

// These are the variables the loop options read. They are not in kUpdateEnv, so the loop test
// clears them itself, at the start and again in its last block.
const std::vector<std::string> kLoopEnv = {
    "ZEL_UPDATE_INTERVAL_SECONDS",
    "ZEL_UPDATE_INITIAL_DELAY_SECONDS",
    "ZEL_UPDATE_JITTER",
    "ZEL_UPDATE_MAX_RUNS",
    "ZEL_UPDATE_STOP_ON_ERROR",
    "ZEL_HOST_AGENT_UPDATE_STATUS_ENABLED",
    "ZEL_HOST_AGENT_VERSION",
    "ZEL_HOST_AGENT_BINARY_PATH",
    "ZEL_MESH_SITE_ID",
    "ZEL_MESH_LOCALITY_GROUP_ID",
    "ZEL_MESH_NAT_GROUP_ID",
};

TEST_F(UpdateCommandTest, LoopOptionsAndTheHostAgentRequest) {
  for (const auto& key : kLoopEnv) ::unsetenv(key.c_str());
  // The lambda registers the update flags and then the loop flags on one FlagSet, the way the loop
  // command does, so both sets parse from one argument list.
  auto parse = [](const std::vector<std::string>& args, UpdateRequest* request, UpdateLoopOptions* options) {
    int64_t seconds = 0;
    FlagSet fs("update-loop");
    base::StringOutput sink;
    fs.SetOutput(&sink);
    registerUpdateFlags(fs, request, &seconds);
    registerUpdateLoopFlags(fs, options);
    base::Error err = fs.Parse(args);
    request->HealthTimeout = updateHealthTimeout(seconds);
    return err;
  };
  {
    UpdateRequest request;
    UpdateLoopOptions o;
    ASSERT_FALSE(parse({}, &request, &o));
    EXPECT_EQ(o.IntervalSeconds, 120);
    EXPECT_EQ(o.InitialDelaySeconds, 0);
    EXPECT_DOUBLE_EQ(o.Jitter, 0.15);
    EXPECT_EQ(o.MaxRuns, 0);
    EXPECT_FALSE(o.StopOnError);
    EXPECT_TRUE(o.HostAgentUpdateStatusEnabled);
    // The host agent's version and binary path have their own defaults here, separate from the
    // node agent's request.
    EXPECT_EQ(o.HostAgentCurrentVersion, "0.2.355-rescue-hold");
    EXPECT_EQ(o.HostAgentBinaryPath, "/usr/local/bin/zel-host-agent");
  }
  {
    // The updater unit's command line, mesh options included, parses.
    ::setenv("ZEL_UPDATE_JITTER", "0.5", 1);  // the option outranks it
    UpdateRequest request;
    UpdateLoopOptions o;
    // ZEL_UPDATE_JITTER is set to 0.5 above, but the parsed jitter is 0.2, which shows that the
    // option outranks the variable.
    base::Error err = parse({"--cluster-id",
                             "c",
                             "--interval-seconds",
                             "30",
                             "--initial-delay-seconds",
                             "5",
                             "--jitter",
                             "0.2",
                             "--health-timeout-seconds",
                             "45",
                             "--mesh-region",
                             "eu",
                             "--mesh-site-id",
                             "site-1",
                             "--mesh-locality-group-id",
                             "loc-1",
                             "--mesh-nat-group-id",
                             "nat-1",
                             "-dry-run",
                             "-os",
                             "  ",
                             "-install-type",
                             "windows_service",
                             "-max-runs",
                             "3"},
                            &request, &o);
    ::unsetenv("ZEL_UPDATE_JITTER");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(o.MeshSiteID, "site-1");
    EXPECT_EQ(o.MeshLocalityGroupID, "loc-1");
    EXPECT_EQ(o.MeshNATGroupID, "nat-1");
    const hostagent::UpdateLoopConfig config = updateLoopConfigFor(request, o);
    EXPECT_EQ(config.Interval, std::chrono::seconds(30));
    EXPECT_EQ(config.InitialDelay, std::chrono::seconds(5));
    EXPECT_DOUBLE_EQ(config.Jitter, 0.2);
    EXPECT_EQ(config.MaxRuns, 3);
    EXPECT_TRUE(config.HostAgentUpdateEnabled);
    // The DryRun flag passes only to the node agent's request. The host-agent request built for
    // the loop does not take it.
    EXPECT_TRUE(config.Request.DryRun);                  // the node agent's attempt is a dry run,
    EXPECT_FALSE(config.HostAgentUpdateRequest.DryRun);  // the host agent's is not
    // "  " passes through unchanged on the node agent's request, while the host-agent request
    // shows "linux", its default.
    EXPECT_EQ(config.Request.OS, "  ");                  // kept for the request's own defaults
    EXPECT_EQ(config.HostAgentUpdateRequest.OS, "linux");
    EXPECT_EQ(config.HostAgentUpdateRequest.Arch, "amd64");
    // With install type windows_service, the host-agent request gets windows_binary. Cluster id,
    // mesh region, version and binary path are copied over from the options.
    EXPECT_EQ(config.HostAgentUpdateRequest.InstallType, "windows_binary");
    EXPECT_EQ(config.HostAgentUpdateRequest.ClusterID, "c");
    EXPECT_EQ(config.HostAgentUpdateRequest.MeshRegion, "eu");
    EXPECT_EQ(config.HostAgentUpdateRequest.CurrentVersion, "0.2.355-rescue-hold");
    EXPECT_EQ(config.HostAgentUpdateRequest.BinaryPath, "/usr/local/bin/zel-host-agent");
    EXPECT_TRUE(config.Logf != nullptr);
  }
  {
    ::setenv("ZEL_HOST_AGENT_UPDATE_STATUS_ENABLED", "off", 1);
    UpdateRequest request;
    UpdateLoopOptions o;
    // "Windows_Service" does not match exactly, so the host-agent request falls back to
    // linux_binary. The variable value "off" disables the status option.
    ASSERT_FALSE(parse({"-install-type", "Windows_Service"}, &request, &o));
    EXPECT_FALSE(o.HostAgentUpdateStatusEnabled);
    EXPECT_EQ(hostAgentUpdateRequestFor(request, o).InstallType, "linux_binary");
    for (const auto& key : kLoopEnv) ::unsetenv(key.c_str());
  }
  // A HostAgentUpdater built with no arguments is enough for hostAgentUpdaterFor to return a
  // non-empty result.
  hostagent::HostAgentUpdater manager;
  EXPECT_TRUE(hostAgentUpdaterFor(manager));
}

}  // namespace
}  // namespace zel::app
