// install-linux options: defaults, and what a signed Linux join bundle
// overrides and what the command line keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install_linux.h"
#include "base/files.h"
#include "support/authority_test_authority.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"

namespace zel::app {
namespace {

using base::json::Value;
using testsupport::TempDir;

// With no join bundle every value comes from the options' defaults; only the node name and the
// state directory are given here.
TEST(InstallLinuxOptionsTest, DefaultsWithoutBundle) {
  auto cfg = parseInstallLinux({"-node-name", "n1", "-state-dir", "/data/n1"});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const hostagent::RuntimeConfig& rc = cfg->RuntimeConfig;
  EXPECT_EQ(rc.NodeName, "n1");
  EXPECT_EQ(rc.FabricListenPortMode, "auto");
  // Auto port mode carries the range 19131 to 19231 by default.
  EXPECT_EQ(rc.FabricListenAutoPortStart, 19131);
  EXPECT_EQ(rc.FabricListenAutoPortEnd, 19231);
  EXPECT_EQ(rc.MeshConnectivityMode, "outbound_only");
  EXPECT_EQ(rc.MeshNATType, "unknown");
  EXPECT_EQ(rc.MeshRegion, "linux");
  EXPECT_EQ(rc.MeshAdvertiseTransport, "quic");
  // The state directory belongs to the install configuration.
  EXPECT_EQ(cfg->StateDir, "/data/n1");
  // -state-dir does not reach the runtime configuration: its StateDir stays blank.
  EXPECT_EQ(rc.StateDir, "");
  EXPECT_EQ(cfg->StartupMode, "systemd");
  EXPECT_TRUE(cfg->Replace);
  EXPECT_TRUE(cfg->AutoUpdateEnabled);
  EXPECT_FALSE(cfg->DryRun);
  // The default current version is the same string the monitor command defaults to.
  EXPECT_EQ(cfg->AutoUpdateCurrentVersion, "0.2.355-rescue-hold");
  EXPECT_EQ(cfg->AutoUpdateIntervalSeconds, 120);
  EXPECT_EQ(cfg->AutoUpdateInitialDelaySeconds, 15);
  EXPECT_EQ(cfg->AutoUpdateHealthTimeoutSeconds, 30);
  EXPECT_TRUE(cfg->ArtifactURLs.empty());
}

// Each test gets its own signing authority and temporary directory, so a bundle signed in one test
// is never seen by another.
class InstallLinuxBundleTest : public ::testing::Test {
 protected:
  // WriteBundle signs profile under key and returns the bundle's path.
  std::string WriteBundle(const Value& profile, const std::string& key = "linux_install_profile") {
    testsupport::JoinBundleParams params;
    params.profile_key = key;
    params.profile = base::json::Encode(profile);
    const std::string path = dir_.File("bundle-" + key + ".json");
    // WriteFile returns an error on failure, so EXPECT_FALSE checks that the write succeeded; the
    // key in the file name keeps two bundles written in one test apart.
    EXPECT_FALSE(base::WriteFile(path, testsupport::BuildJoinBundle(signer_, params), 0600));
    return path;
  }

  testsupport::TestAuthority signer_;
  TempDir dir_;
};

// The signed profile decides who the node is (name edge-1, the join token, the install, state and
// config directories) and forces Replace on; the command line still decides how this run behaves
// (dry run, auto-update settings, host-agent source path).
TEST_F(InstallLinuxBundleTest, BundleDecidesTheNodeAndTheCommandLineTheRun) {
  Value profile = testsupport::LinuxProfile(signer_);
  testsupport::SetMember(profile, "install_dir", Value::String("/srv/zel"));
  testsupport::SetMember(profile, "startup_mode", Value::String("none"));
  const std::string bundle = WriteBundle(profile);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantStartupMode;
  };
  // Startup mode shows the precedence: left at its default, the option's systemd wins over the
  // bundle's none; a blank value defers to the bundle; an explicit value wins.
  const std::vector<Case> cases = {
      {.name = "startup mode option defaulted", .args = {}, .wantStartupMode = "systemd"},
      {.name = "startup mode given blank", .args = {"-startup-mode", " "}, .wantStartupMode = "none"},
      {.name = "startup mode given", .args = {"-startup-mode", "auto"}, .wantStartupMode = "auto"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"-join-bundle",
                                     bundle,
                                     "-replace=false",
                                     "-node-name",
                                     "ignored",
                                     "-install-dir",
                                     "/ignored",
                                     "-state-dir",
                                     "/ignored",
                                     "-dry-run",
                                     "-auto-update-enabled=false",
                                     "-auto-update-channel",
                                     "beta",
                                     "-auto-update-current-version",
                                     "9.9.9",
                                     "-auto-update-interval-seconds",
                                     "60",
                                     "-host-agent-source-path",
                                     "/usr/bin/ha"};
    // The case's options go last, after the fixed ones, so each case adds only -startup-mode.
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto cfg = parseInstallLinux(args);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->RuntimeConfig.NodeName, "edge-1");
    EXPECT_EQ(cfg->RuntimeConfig.JoinToken, "jt-secret-0123456789");
    EXPECT_EQ(cfg->InstallDir, "/srv/zel");
    // Both directories are built from the bundle's node name, edge-1, so -state-dir /ignored has
    // no effect.
    EXPECT_EQ(cfg->StateDir, "/var/lib/zel/nodes/edge-1");
    EXPECT_EQ(cfg->ConfigDir, "/etc/zel/edge-1");
    // -replace=false is overridden by the bundle.
    EXPECT_TRUE(cfg->Replace);
    EXPECT_TRUE(cfg->DryRun);
    EXPECT_FALSE(cfg->AutoUpdateEnabled);
    EXPECT_EQ(cfg->AutoUpdateChannel, "beta");
    EXPECT_EQ(cfg->AutoUpdateCurrentVersion, "9.9.9");
    EXPECT_EQ(cfg->AutoUpdateIntervalSeconds, 60);
    EXPECT_EQ(cfg->HostAgentSourcePath, "/usr/bin/ha");
    EXPECT_EQ(cfg->StartupMode, tc.wantStartupMode);
  }
}

// A Docker profile under its own key and a Linux profile signed under the Windows key both fail
// with the same message, so the envelope's key, not the profile's contents, is what is checked.
TEST_F(InstallLinuxBundleTest, OtherBundleKindsAreRefused) {
  const std::string docker = WriteBundle(testsupport::DockerProfile(signer_), "docker_install_profile");
  const std::string windows = WriteBundle(testsupport::LinuxProfile(signer_), "windows_install_profile");
  for (const std::string& path : {docker, windows}) {
    SCOPED_TRACE(path);
    auto cfg = parseInstallLinux({"-join-bundle", path});
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "join bundle envelope is missing signed install profile payload");
  }
}

}  // namespace
}  // namespace zel::app
