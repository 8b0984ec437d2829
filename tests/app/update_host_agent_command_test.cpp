/*
 * Tests the update-host-agent options, which parseHostAgentUpdate reads from the environment and
 * the command line into one HostAgentUpdateOptions: a HostAgentUpdateRequest plus the loop's
 * interval, initial delay, jitter, run limit and stop-on-error. Variable values are trimmed and
 * read as decimal, with an optional s unit. Option values are taken as given, and integer options
 * also accept 0x and leading-0 prefixes. hostAgentUpdateLoopConfig copies the parsed options into
 * the loop's config. The one-shot command parses the loop options but never checks them, while the
 * loop command rejects a jitter above 1.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/update_host_agent_flags.h"
#include "base/output.h"

namespace zel::app {
namespace {

using hostagent::HostAgentUpdateRequest;

// Every environment variable the options read; cleared around each test so
// that the machine's environment cannot leak in.
const std::vector<std::string> kEnv = {
    "ZEL_CLUSTER_ID",
    "ZEL_NODE_ID",
    "ZEL_NODE_STATE_DIR",
    "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
    "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
    "ZEL_MESH_REGION",
    "ZEL_HOST_AGENT_VERSION",
    "ZEL_UPDATE_CHANNEL",
    "ZEL_HOST_AGENT_UPDATE_OS",
    "ZEL_HOST_AGENT_UPDATE_ARCH",
    "ZEL_HOST_AGENT_UPDATE_INSTALL_TYPE",
    "ZEL_HOST_AGENT_BINARY_PATH",
    "ZEL_HOST_AGENT_UPDATE_INTERVAL_SECONDS",
    "ZEL_HOST_AGENT_UPDATE_INITIAL_DELAY_SECONDS",
    "ZEL_UPDATE_JITTER",
    "ZEL_UPDATE_MAX_RUNS",
    "ZEL_UPDATE_STOP_ON_ERROR",
};

// Every variable in kEnv is unset before and after each test, so defaults and per-variable cases
// never see values from the machine or from an earlier test.
class UpdateHostAgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& key : kEnv) ::unsetenv(key.c_str());
  }
  void TearDown() override {
    for (const auto& key : kEnv) ::unsetenv(key.c_str());
  }
  // A parse failure is recorded as a test failure, and a default HostAgentUpdateOptions is
  // returned, so the caller's field checks still run without dereferencing an error result.
  static HostAgentUpdateOptions Parse(const std::vector<std::string>& args) {
    base::StringOutput sink;
    auto parsed = parseHostAgentUpdate(args, &sink);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    return parsed.ok() ? *parsed : HostAgentUpdateOptions{};
  }
};

TEST_F(UpdateHostAgentCommandTest, Defaults) {
  HostAgentUpdateOptions o = Parse({});
  // Unlike the node agent's update, the defaults here are the linux_binary install type and a
  // binary path, and no container name is set.
  EXPECT_EQ(o.Request, (HostAgentUpdateRequest{.CurrentVersion = "0.2.355-rescue-hold",
                                               .OS = "linux",
                                               .Arch = "amd64",
                                               .InstallType = "linux_binary",
                                               .BinaryPath = "/usr/local/bin/zel-host-agent"}));
  EXPECT_EQ(o.IntervalSeconds, 120);
  // The initial delay defaults to 45 seconds here, while the node agent's update loop uses 0.
  EXPECT_EQ(o.InitialDelaySeconds, 45);
  EXPECT_EQ(o.Jitter, 0.15);
  EXPECT_EQ(o.MaxRuns, 0);
  EXPECT_FALSE(o.StopOnError);
}

// Each string option reads its own variable into its own field; the command
// line overrides the variable. No option sets the restart fields.
TEST_F(UpdateHostAgentCommandTest, StringOptionsAndTheirVariables) {
  using R = HostAgentUpdateRequest;
  struct Case {
    const char* option;
    const char* env;
    std::function<std::string(const R&)> field{};
  };
  const std::vector<Case> cases = {
      {"cluster-id", "ZEL_CLUSTER_ID", [](const R& r) { return r.ClusterID; }},
      {"node-id", "ZEL_NODE_ID", [](const R& r) { return r.NodeID; }},
      {"state-dir", "ZEL_NODE_STATE_DIR", [](const R& r) { return r.StateDir; }},
      {"cluster-authority-public-key", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
       [](const R& r) { return r.ClusterAuthorityPublicKey; }},
      {"fabric-registry-records-json", "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
       [](const R& r) { return r.FabricRegistryRecordsJSON; }},
      {"mesh-region", "ZEL_MESH_REGION", [](const R& r) { return r.MeshRegion; }},
      {"current-version", "ZEL_HOST_AGENT_VERSION", [](const R& r) { return r.CurrentVersion; }},
      {"channel", "ZEL_UPDATE_CHANNEL", [](const R& r) { return r.Channel; }},
      {"os", "ZEL_HOST_AGENT_UPDATE_OS", [](const R& r) { return r.OS; }},
      {"arch", "ZEL_HOST_AGENT_UPDATE_ARCH", [](const R& r) { return r.Arch; }},
      {"install-type", "ZEL_HOST_AGENT_UPDATE_INSTALL_TYPE", [](const R& r) { return r.InstallType; }},
      {"binary-path", "ZEL_HOST_AGENT_BINARY_PATH", [](const R& r) { return r.BinaryPath; }},
  };
  // For each case, the variable gives a trimmed value, and an option given while the variable is
  // still set overrides it with the spaces kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ::setenv(c.env, "  from-env  ", 1);
    HostAgentUpdateOptions fromEnv = Parse({});
    EXPECT_EQ(c.field(fromEnv.Request), "from-env") << "environment values are trimmed";
    HostAgentUpdateOptions fromOption = Parse({std::string("--") + c.option + "= given "});
    EXPECT_EQ(c.field(fromOption.Request), " given ") << "option values are taken as given";
    ::unsetenv(c.env);
    // Setting any string option never touches RestartService or RestartAfterApply; they stay empty
    // and false.
    EXPECT_EQ(fromOption.Request.RestartService, "");
    EXPECT_FALSE(fromOption.Request.RestartAfterApply);
  }
}

// The variables give "30s" → 30 with the unit dropped, "010" → 10 in decimal, " 0.5 " → 0.5 after
// trimming, and "yes " → true.
TEST_F(UpdateHostAgentCommandTest, LoopOptionsAndTheirVariables) {
  ::setenv("ZEL_HOST_AGENT_UPDATE_INTERVAL_SECONDS", "30s", 1);
  ::setenv("ZEL_HOST_AGENT_UPDATE_INITIAL_DELAY_SECONDS", "010", 1);
  ::setenv("ZEL_UPDATE_JITTER", " 0.5 ", 1);
  ::setenv("ZEL_UPDATE_MAX_RUNS", "3", 1);
  ::setenv("ZEL_UPDATE_STOP_ON_ERROR", "yes ", 1);
  HostAgentUpdateOptions env = Parse({});
  EXPECT_EQ(env.IntervalSeconds, 30);
  EXPECT_EQ(env.InitialDelaySeconds, 10) << "an environment value with a leading 0 is decimal";
  EXPECT_EQ(env.Jitter, 0.5);
  EXPECT_EQ(env.MaxRuns, 3);
  EXPECT_TRUE(env.StopOnError);

  // The options give "0x10" → 16 in hex and "010" → 8 in octal. "-stop-on-error=false" clears the
  // flag. -dry-run belongs to the request, not to the loop settings.
  HostAgentUpdateOptions given = Parse({"-interval-seconds", "0x10", "-initial-delay-seconds=010", "-jitter", "1",
                                        "-max-runs", "1", "-stop-on-error=false", "-dry-run"});
  EXPECT_EQ(given.IntervalSeconds, 16);
  EXPECT_EQ(given.InitialDelaySeconds, 8) << "an option value with a leading 0 is octal";
  EXPECT_EQ(given.Jitter, 1.0);
  EXPECT_EQ(given.MaxRuns, 1);
  EXPECT_FALSE(given.StopOnError);
  EXPECT_TRUE(given.Request.DryRun);

  // Called with a null second argument, the config still copies the request unchanged and turns
  // the whole-second counts into durations.
  hostagent::HostAgentUpdateLoopConfig cfg = hostAgentUpdateLoopConfig(given, nullptr);
  EXPECT_EQ(cfg.Request, given.Request);
  EXPECT_EQ(cfg.Interval, std::chrono::seconds(16));
  EXPECT_EQ(cfg.InitialDelay, std::chrono::seconds(8));
  EXPECT_EQ(cfg.Jitter, 1.0);
  EXPECT_EQ(cfg.MaxRuns, 1);
  EXPECT_FALSE(cfg.StopOnError);
}

// The one-shot command takes the loop options and ignores them: a jitter
// the loop would refuse reaches request validation unremarked.
TEST_F(UpdateHostAgentCommandTest, OneShotIgnoresTheLoopOptions) {
  // A negative interval and delay, a jitter of 2 and a run count all pass through the one-shot
  // command unremarked. The command fails only on the request settings that are missing.
  base::Error err = runUpdateHostAgent(
      base::Context::Background(),
      {"-interval-seconds", "-5", "-initial-delay-seconds", "-1", "-jitter", "2", "-max-runs", "9", "-stop-on-error"});
  EXPECT_EQ(err.message(),
            "missing required update settings: fabric-registry-records-json, "
            "cluster-authority-public-key-or-state-dir, cluster-id, node-id-or-state-dir");
  // The same jitter makes the loop command fail before any request validation runs, with the range
  // check's message.
  err = runUpdateHostAgentLoop(base::Context::Background(), {"-jitter", "2"});
  EXPECT_EQ(err.message(), "host-agent update loop jitter must be between 0 and 1");
}

TEST_F(UpdateHostAgentCommandTest, OptionProblemsNameTheOptionSet) {
  base::StringOutput out;
  // "lots" is not a number, so the parse fails and writes usage to out. The usage names the
  // update-host-agent option set and includes the loop options such as -max-runs.
  auto parsed = parseHostAgentUpdate({"-jitter", "lots"}, &out);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(out.str().find("Usage of update-host-agent:\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("-max-runs"), std::string::npos) << "the loop options are listed too";
}

}  // namespace
}  // namespace zel::app
