// install-windows options: defaults, what a signed Windows join bundle
// overrides and what the command line keeps, and the command's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install_windows.h"
#include "base/files.h"
#include "support/authority_test_authority.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"

namespace zel::app {
namespace {

using base::json::Value;
using testsupport::TempDir;

// Without a bundle the state directory goes straight into the runtime configuration, unlike
// install-linux, and the install directory stays empty.
TEST(InstallWindowsOptionsTest, DefaultsWithoutBundle) {
  auto cfg = parseInstallWindows({"-node-name", "n1", "-state-dir", "D:\\n1"});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const hostagent::RuntimeConfig& rc = cfg->RuntimeConfig;
  EXPECT_EQ(rc.NodeName, "n1");
  EXPECT_EQ(rc.MeshRegion, "windows");
  EXPECT_EQ(rc.StateDir, "D:\\n1");
  EXPECT_EQ(cfg->InstallDir, "");
  // The startup mode defaults to auto here, not systemd.
  EXPECT_EQ(cfg->StartupMode, "auto");
  EXPECT_TRUE(cfg->Replace);
  EXPECT_TRUE(cfg->AutoUpdateEnabled);
  EXPECT_FALSE(cfg->DryRun);
  EXPECT_TRUE(cfg->ArtifactURLs.empty());
  // No config directory here.
  EXPECT_FALSE(parseInstallWindows({"-config-dir", "x"}).ok());
}

// Same fixture as install-linux's, but a bundle is signed under windows_install_profile unless
// another key is passed.
class InstallWindowsBundleTest : public ::testing::Test {
 protected:
  std::string WriteBundle(const Value& profile, const std::string& key = "windows_install_profile") {
    testsupport::JoinBundleParams params;
    params.profile_key = key;
    params.profile = base::json::Encode(profile);
    const std::string path = dir_.File("bundle-" + key + ".json");
    EXPECT_FALSE(base::WriteFile(path, testsupport::BuildJoinBundle(signer_, params), 0600));
    return path;
  }

  testsupport::TestAuthority signer_;
  TempDir dir_;
};

// A Linux profile signed under the Windows key is accepted: the envelope key chooses the command,
// and the profile's install_dir and startup_mode apply.
TEST_F(InstallWindowsBundleTest, BundleDecidesTheNodeAndTheCommandLineTheRun) {
  Value profile = testsupport::LinuxProfile(signer_);
  testsupport::SetMember(profile, "install_dir", Value::String("D:\\zel"));
  testsupport::SetMember(profile, "startup_mode", Value::String("user-task"));
  const std::string bundle = WriteBundle(profile);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantStartupMode;
  };
  // Startup mode precedence as on Linux: defaulted, the option's auto wins over the bundle's
  // user-task; a blank value defers to user-task; an explicit none wins.
  const std::vector<Case> cases = {
      {.name = "startup mode option defaulted", .args = {}, .wantStartupMode = "auto"},
      {.name = "startup mode given blank", .args = {"-startup-mode", " "}, .wantStartupMode = "user-task"},
      {.name = "startup mode given", .args = {"-startup-mode", "none"}, .wantStartupMode = "none"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"-join-bundle",
                                     bundle,
                                     "-replace=false",
                                     "-node-name",
                                     "ignored",
                                     "-install-dir",
                                     "E:\\x",
                                     "-state-dir",
                                     "E:\\s",
                                     "-dry-run",
                                     "-auto-update-enabled=false",
                                     "-host-agent-source-path",
                                     "C:\\ha.exe"};
    // Each case's options are appended after the fixed ones.
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto cfg = parseInstallWindows(args);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->RuntimeConfig.NodeName, "edge-1");
    EXPECT_EQ(cfg->InstallDir, "D:\\zel");
    // rfind at position 0 is a prefix test: the state directory lies under
    // C:\ProgramData\ZEL\nodes whatever -state-dir says.
    EXPECT_EQ(cfg->RuntimeConfig.StateDir.rfind("C:\\ProgramData\\ZEL\\nodes", 0), 0u);
    EXPECT_TRUE(cfg->Replace);
    EXPECT_TRUE(cfg->DryRun);
    EXPECT_FALSE(cfg->AutoUpdateEnabled);
    EXPECT_EQ(cfg->HostAgentSourcePath, "C:\\ha.exe");
    EXPECT_EQ(cfg->StartupMode, tc.wantStartupMode);
  }
}

// Linux and Docker bundles are refused by install-windows with the same message the Linux command
// gives.
TEST_F(InstallWindowsBundleTest, OtherBundleKindsAreRefused) {
  const std::string linux = WriteBundle(testsupport::LinuxProfile(signer_), "linux_install_profile");
  const std::string docker = WriteBundle(testsupport::DockerProfile(signer_), "docker_install_profile");
  for (const std::string& path : {linux, docker}) {
    SCOPED_TRACE(path);
    auto cfg = parseInstallWindows({"-join-bundle", path});
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "join bundle envelope is missing signed install profile payload");
  }
}

// Runs the built agent as a child process; blanking LOCALAPPDATA, USERPROFILE and ZEL_JOIN_TOKEN
// keeps the test host's values out of the printed plan.
TEST_F(InstallWindowsBundleTest, CommandPrintsThePlanInADryRunAndFailsOtherwise) {
  const std::string bundle = WriteBundle(testsupport::LinuxProfile(signer_));
  const std::vector<std::string> env = {"LOCALAPPDATA=", "USERPROFILE=", "ZEL_JOIN_TOKEN="};
  auto dry =
      testsupport::RunProcess({testsupport::AgentBinary(), "install-windows", "-join-bundle", bundle, "-dry-run"}, env);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // In the dry run nothing is downloaded or started, and the paths join the Windows defaults and
  // the node name with forward slashes.
  EXPECT_EQ(dry.out,
            "node=edge-1 install_dir=C:\\Program Files\\ZEL/edge-1 state_dir=C:\\ProgramData\\ZEL\\nodes/edge-1 "
            "node_agent=C:\\Program Files\\ZEL/edge-1/zel-node-agent.exe startup_mode=auto task=ZEL Node Agent edge-1 "
            "downloaded=false started=false updater_task=ZEL Host Agent Updater edge-1 updater_started=false "
            "admin_fallback=false\n"
            "next: approve the join request in the platform admin panel, then the Windows node-agent will finish "
            "bootstrap and start heartbeats\n");
  // The join token from the bundle never appears in the output.
  EXPECT_EQ(dry.out.find("jt-secret"), std::string::npos);

  // Without -dry-run the command on this non-Windows test host exits 1, prints nothing on stdout
  // and writes its error to stderr.
  auto real = testsupport::RunProcess({testsupport::AgentBinary(), "install-windows", "-join-bundle", bundle}, env);
  EXPECT_EQ(real.exit_code, 1);
  EXPECT_EQ(real.out, "");
  EXPECT_EQ(real.err, "install-windows failed: windows install is only supported on windows hosts\n");
}

}  // namespace
}  // namespace zel::app
