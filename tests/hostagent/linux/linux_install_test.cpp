// Linux installation without systemd: placement, profile mapping and the
// files and systemctl calls of an install, recorded by a fake runner. The
// same install runs in a real systemd in tests/e2e/install_linux_systemd_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "hostagent/linux/internal.h"
#include "hostagent/linux/linux.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using Strings = std::vector<std::string>;
using testsupport::FakeRunner;
using testsupport::TempDir;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
// A failed stat returns 0, which no expected mode equals, so a missing file fails the comparison.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing file reads as "", the same as an empty one, so tests that need to tell them apart use
// exists instead.
std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

// BaseConfig is a valid node whose records and join token hold characters
// that every quoting must carry.
LinuxInstallConfig BaseConfig() {
  LinuxInstallConfig cfg;
  RuntimeConfig& rc = cfg.RuntimeConfig;
  rc.ClusterID = "c1";
  rc.ClusterAuthorityPublicKey = "KEY=";
  rc.FabricRegistryRecordsJSON = R"([{"note":"50% $HOME \"q\" back\\slash # x"}])";
  // Later tests search for the "jt-" prefix to show that the token stays out of unit files and
  // error messages.
  rc.JoinToken = "jt-$ecret%";
  rc.NodeName = "Edge-1";
  return cfg;
}

// ---------------------------------------------------------------------------
// Placement and profile mapping

TEST(LinuxPlacementTest, PathsFollowTheNodeSlug) {
  // The slug used in paths is the node name trimmed, lowercased, with blanks and underscores
  // turned into dashes. For example, " Edge Node_01 " becomes "edge-node-01". Directories that are
  // given replace the defaults after trimming, and the unit name always follows the slug.
  struct Case {
    const char* name;
    std::string nodeName;
    std::string installDir{}, configDir{}, unitDir{};
    std::string wantNodeAgent{}, wantEnv{}, wantUnitPath{}, wantUnitName{}, wantHostAgent{};
  };
  const std::vector<Case> cases = {
      {.name = "defaults",
       .nodeName = "Edge-1",
       .wantNodeAgent = "/opt/zel/edge-1/zel-node-agent",
       .wantEnv = "/etc/zel/edge-1/zel-node-agent.env",
       .wantUnitPath = "/etc/systemd/system/zel-node-agent-edge-1.service",
       .wantUnitName = "zel-node-agent-edge-1.service",
       .wantHostAgent = "/opt/zel/edge-1/zel-host-agent"},
      {.name = "odd name",
       .nodeName = " Edge Node_01 ",
       .wantNodeAgent = "/opt/zel/edge-node-01/zel-node-agent",
       .wantEnv = "/etc/zel/edge-node-01/zel-node-agent.env",
       .wantUnitPath = "/etc/systemd/system/zel-node-agent-edge-node-01.service",
       .wantUnitName = "zel-node-agent-edge-node-01.service",
       .wantHostAgent = "/opt/zel/edge-node-01/zel-host-agent"},
      {.name = "given directories",
       .nodeName = "n",
       .installDir = " /srv/bin ",
       .configDir = "/srv/etc",
       .unitDir = "/run/units",
       .wantNodeAgent = "/srv/bin/zel-node-agent",
       .wantEnv = "/srv/etc/zel-node-agent.env",
       .wantUnitPath = "/run/units/zel-node-agent-n.service",
       .wantUnitName = "zel-node-agent-n.service",
       .wantHostAgent = "/srv/bin/zel-host-agent"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LinuxInstallConfig cfg;
    cfg.RuntimeConfig.ClusterID = "c1";
    cfg.RuntimeConfig.ClusterAuthorityPublicKey = "KEY";
    cfg.RuntimeConfig.FabricRegistryRecordsJSON = "[]";
    cfg.RuntimeConfig.JoinToken = "jt";
    cfg.RuntimeConfig.NodeName = tc.nodeName;
    cfg.InstallDir = tc.installDir;
    cfg.ConfigDir = tc.configDir;
    cfg.UnitDir = tc.unitDir;
    cfg.DryRun = true;
    auto runner = std::make_shared<FakeRunner>();
    LinuxManager m{runner};
    LinuxInstallResult r;
    // Install returns a base::Error, which is false on success.
    ASSERT_FALSE(m.Install(base::Context::Background(), cfg, r));
    EXPECT_EQ(r.NodeAgentPath, tc.wantNodeAgent);
    EXPECT_EQ(r.EnvPath, tc.wantEnv);
    EXPECT_EQ(r.UnitPath, tc.wantUnitPath);
    EXPECT_EQ(r.UnitName, tc.wantUnitName);
    EXPECT_EQ(r.HostAgentPath, tc.wantHostAgent);
    // The result keeps the trimmed node name as typed, not the slug.
    EXPECT_EQ(r.NodeName, base::TrimSpace(tc.nodeName));
    EXPECT_TRUE(runner->Calls().empty());
    EXPECT_FALSE(r.Started || r.Downloaded || r.UpdaterStarted);
  }
}

// LinuxInstallConfigFromProfile trims only some members: the key, the records, the digest, the
// startup mode and the directories. ClusterID and JoinToken pass through unchanged. Missing
// directories are built from the slug. The locality group falls back to the site id, and a blank
// startup mode becomes "systemd". Replace and auto update are switched on, and no current version
// is set. UnitDir stays empty for Install to fill in.
TEST(LinuxProfileTest, ProfileBecomesInstallConfig) {
  LinuxInstallProfile p;
  p.ClusterID = " c1 ";
  p.ClusterAuthorityPublicKey = " KEY ";
  p.JoinToken = " jt ";
  p.NodeName = "Edge Node_01";
  p.FabricRegistryRecords = "  [1]  ";
  p.MeshSiteID = "site-a";
  p.MeshAdvertiseEndpointsJSON = R"([ "quic://h:1" ])";
  p.HeartbeatIntervalSeconds = 7;
  p.ProductionObservationSinkCapacity = 9;
  p.StartupMode = " none ";
  p.NodeAgentArtifact = DockerArtifact{.FileName = "zel-node-agent", .SHA256 = " ab ", .SizeBytes = 42};
  p.ArtifactEndpoints = {"/srv/a/"};

  LinuxInstallConfig cfg = LinuxInstallConfigFromProfile(p);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  // Nothing is trimmed except the members the mapping names.
  EXPECT_EQ(rc.ClusterID, " c1 ");
  EXPECT_EQ(rc.JoinToken, " jt ");
  EXPECT_EQ(rc.ClusterAuthorityPublicKey, "KEY");
  EXPECT_EQ(rc.FabricRegistryRecordsJSON, "[1]");
  EXPECT_EQ(rc.MeshAdvertiseEndpointsJSON, R"([ "quic://h:1" ])");
  EXPECT_EQ(rc.MeshLocalityGroupID, "site-a");  // falls back to the site
  EXPECT_EQ(rc.HeartbeatIntervalSeconds, 7);
  EXPECT_EQ(rc.ProductionObservationSinkCap, 9);
  EXPECT_EQ(rc.StateDir, "/var/lib/zel/nodes/edge-node-01");
  EXPECT_EQ(cfg.StateDir, "/var/lib/zel/nodes/edge-node-01");
  EXPECT_EQ(cfg.InstallDir, "/opt/zel/edge-node-01");
  EXPECT_EQ(cfg.ConfigDir, "/etc/zel/edge-node-01");
  EXPECT_EQ(cfg.UnitDir, "");
  EXPECT_EQ(cfg.StartupMode, "none");
  EXPECT_EQ(cfg.ArtifactURLs, (Strings{"/srv/a/zel-node-agent"}));
  EXPECT_EQ(cfg.ArtifactSHA256, "ab");
  EXPECT_EQ(cfg.ArtifactSizeBytes, 42);
  EXPECT_TRUE(cfg.Replace);
  EXPECT_TRUE(cfg.AutoUpdateEnabled);
  EXPECT_EQ(cfg.AutoUpdateCurrentVersion, "");

  // The second mapping gives directories and a locality group with blanks. These take precedence
  // over the slug defaults and the site fallback once trimmed.
  p.StateDir = " /data/n ";
  p.InstallDir = " /srv/n ";
  p.MeshLocalityGroupID = " lg ";
  p.StartupMode = "";
  cfg = LinuxInstallConfigFromProfile(p);
  EXPECT_EQ(cfg.RuntimeConfig.StateDir, "/data/n");
  EXPECT_EQ(cfg.InstallDir, "/srv/n");
  EXPECT_EQ(cfg.RuntimeConfig.MeshLocalityGroupID, "lg");
  EXPECT_EQ(cfg.StartupMode, "systemd");
}

// linuxArtifactURLs returns nothing without an artifact. An artifact's own URL list is copied
// untouched, blanks included. Otherwise each endpoint is trimmed, its trailing slashes are
// removed, and it is joined to the trimmed file name without that name's leading slash. Endpoints
// left empty are skipped. For example, " /a// " with " /bin/zel-node-agent " gives
// "/a/bin/zel-node-agent", while "/", "" and "  " add nothing. A blank file name gives no URLs at
// all.
TEST(LinuxProfileTest, ArtifactURLs) {
  struct Case {
    const char* name;
    std::optional<DockerArtifact> artifact;
    Strings endpoints;
    Strings want;
  };
  const std::vector<Case> cases = {
      {.name = "no artifact", .artifact = std::nullopt, .endpoints = {"/a"}, .want = {}},
      {.name = "own list copied as is",
       .artifact = DockerArtifact{.FileName = "x", .URLs = {" /p/one ", "/p/two"}},
       .endpoints = {"/a"},
       .want = {" /p/one ", "/p/two"}},
      {.name = "endpoints joined with the file name",
       .artifact = DockerArtifact{.FileName = " /bin/zel-node-agent "},
       .endpoints = {" /a// ", "", "  ", "/", "/b"},
       .want = {"/a/bin/zel-node-agent", "/b/bin/zel-node-agent"}},
      {.name = "blank file name", .artifact = DockerArtifact{.FileName = "  "}, .endpoints = {"/a"}, .want = {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LinuxInstallProfile p;
    p.NodeAgentArtifact = tc.artifact;
    p.ArtifactEndpoints = tc.endpoints;
    EXPECT_EQ(linuxArtifactURLs(p), tc.want);
  }
}

// ---------------------------------------------------------------------------
// Install against a recording runner

// InstallBed is a host in a temporary directory: every place of the install
// under it, a host-agent source, and a recording runner.
struct InstallBed {
  // Every path of the install is placed under one temporary directory, and auto update is switched
  // on at version 1.0.0. The host-agent source is written as an executable so the install has
  // something to copy. WriteFile returns an error, which is why EXPECT_FALSE means it succeeded.
  InstallBed() {
    cfg_ = BaseConfig();
    cfg_.InstallDir = dir_.File("opt");
    cfg_.ConfigDir = dir_.File("etc");
    cfg_.UnitDir = dir_.File("units");
    cfg_.StateDir = dir_.File("state");
    cfg_.AutoUpdateEnabled = true;
    cfg_.AutoUpdateCurrentVersion = "1.0.0";
    EXPECT_FALSE(base::WriteFile(dir_.File("host-agent-src"), "host agent", 0755));
    cfg_.HostAgentSourcePath = dir_.File("host-agent-src");
  }

  // An artifact on disk, with its digest and size in the config.
  void GiveArtifact(const std::string& content) {
    // The digest and size are computed from the content, so verification passes unless a case
    // changes them afterwards.
    EXPECT_FALSE(base::WriteFile(dir_.File("artifact"), content, 0644));
    cfg_.ArtifactURLs = {dir_.File("artifact")};
    cfg_.ArtifactSHA256 = base::Sha256Hex(content);
    cfg_.ArtifactSizeBytes = static_cast<int64_t>(content.size());
  }

  // Each call builds a new LinuxManager over the same shared runner, so the recorded calls build
  // up across installs.
  base::Error Install() {
    LinuxManager m{runner_};
    return m.Install(base::Context::Background(), cfg_, result_);
  }

  std::string NodeAgent() const { return dir_.File("opt/zel-node-agent"); }
  std::string UnitFile(const std::string& name) const { return dir_.File("units/" + name); }

  TempDir dir_;
  LinuxInstallConfig cfg_;
  // LinuxManager shares ownership of the runner, and the bed keeps its own handle to read back the
  // calls.
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  LinuxInstallResult result_;
};

// Because an artifact is being downloaded, the running unit is stopped first. Then each unit gets
// a daemon-reload and enable --now, the node agent before the updater. Executables get mode 0755,
// and the environment files get 0600 because they carry the join token. Units get 0644 and the
// state dir 0700.
TEST(LinuxInstallTest, DownloadsWritesAndStartsBothUnits) {
  InstallBed t;
  t.GiveArtifact("node agent v1");
  ASSERT_FALSE(t.Install());

  EXPECT_EQ(t.runner_->CallLines(), (Strings{
                                        "systemctl stop zel-node-agent-edge-1.service",
                                        "systemctl daemon-reload",
                                        "systemctl enable --now zel-node-agent-edge-1.service",
                                        "systemctl daemon-reload",
                                        "systemctl enable --now zel-host-agent-updater-edge-1.service",
                                    }));
  EXPECT_TRUE(t.result_.Downloaded);
  EXPECT_TRUE(t.result_.Started);
  EXPECT_TRUE(t.result_.UpdaterStarted);
  EXPECT_EQ(t.result_.UpdaterUnitName, "zel-host-agent-updater-edge-1.service");

  EXPECT_EQ(ReadOrEmpty(t.NodeAgent()), "node agent v1");
  EXPECT_EQ(ReadOrEmpty(t.dir_.File("opt/zel-host-agent")), "host agent");
  struct FileMode_ {
    std::string path;
    mode_t mode;
  };
  for (const FileMode_& f : std::vector<FileMode_>{
           {t.NodeAgent(), 0755},
           {t.dir_.File("opt/zel-host-agent"), 0755},
           {t.dir_.File("etc/zel-node-agent.env"), 0600},
           {t.dir_.File("etc/zel-host-agent-updater.env"), 0600},
           {t.UnitFile("zel-node-agent-edge-1.service"), 0644},
           {t.UnitFile("zel-host-agent-updater-edge-1.service"), 0644},
           {t.dir_.File("state"), 0700},
       }) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(FileMode(f.path), f.mode);
  }
  // The written files must match the renderers byte for byte, for this config and state dir.
  EXPECT_EQ(ReadOrEmpty(t.dir_.File("etc/zel-node-agent.env")), *linuxEnvFile(t.cfg_, t.dir_.File("state")));
  EXPECT_EQ(ReadOrEmpty(t.UnitFile("zel-node-agent-edge-1.service")), *linuxNodeAgentUnit(t.result_));

  // The updater: the version given, the records only in its environment file.
  const std::string updaterUnit = ReadOrEmpty(t.UnitFile("zel-host-agent-updater-edge-1.service"));
  const std::string opt = t.dir_.File("opt");
  const std::string state = t.dir_.File("state");
  // The updater's command line is built from the config: cluster id, state dir, the current
  // version for both binaries, fixed intervals and timeout, and the unit it watches. The authority
  // key comes last. The environment file is named in the unit, so the records stay out of its
  // text.
  EXPECT_EQ(updaterUnit,
            "[Unit]\nDescription=ZEL host-agent updater for Edge-1\n"
            "After=network-online.target zel-node-agent-edge-1.service\n"
            "Wants=network-online.target\n\n[Service]\nType=simple\n"
            "EnvironmentFile=" +
                t.dir_.File("etc/zel-host-agent-updater.env") + "\nExecStart=" + opt +
                "/zel-host-agent update-loop --cluster-id c1 --state-dir " + state +
                " --current-version 1.0.0 --os linux --arch amd64 --install-type linux_binary "
                "--binary-path " +
                opt +
                "/zel-node-agent --systemd-unit zel-node-agent-edge-1.service "
                "--health-timeout-seconds 30 --interval-seconds 120 --initial-delay-seconds 15 "
                "--host-agent-update-status-enabled --host-agent-current-version 1.0.0 "
                "--host-agent-binary-path " +
                opt +
                "/zel-host-agent --cluster-authority-public-key KEY=\n"
                "Restart=always\nRestartSec=30\n\n[Install]\nWantedBy=multi-user.target\n");
  // The join token must not appear anywhere in the updater unit.
  EXPECT_EQ(updaterUnit.find("jt-"), std::string::npos);
}

// The startup mode is compared ignoring case. "NONE" still downloads, so it still stops the unit,
// and it writes the node environment. It writes no units, host-agent copy or updater environment,
// and starts nothing.
TEST(LinuxInstallTest, StartupModeNoneWritesOnlyTheEnvironment) {
  InstallBed t;
  t.GiveArtifact("node agent v1");
  t.cfg_.StartupMode = "NONE";
  ASSERT_FALSE(t.Install());
  EXPECT_EQ(t.runner_->CallLines(), (Strings{"systemctl stop zel-node-agent-edge-1.service"}));
  EXPECT_EQ(FileMode(t.dir_.File("etc/zel-node-agent.env")), 0600);
  EXPECT_FALSE(std::filesystem::exists(t.dir_.File("units")));
  EXPECT_FALSE(std::filesystem::exists(t.dir_.File("opt/zel-host-agent")));
  EXPECT_FALSE(std::filesystem::exists(t.dir_.File("etc/zel-host-agent-updater.env")));
  EXPECT_FALSE(t.result_.Started);
  EXPECT_FALSE(t.result_.UpdaterStarted);
  EXPECT_TRUE(t.result_.Downloaded);
}

// The updater is told version "0.0.0" when Replace is set without a download, and also when no
// version is configured. Otherwise it gets the configured version. Node id and channel, when
// given, are trimmed and placed after the authority key.
TEST(LinuxInstallTest, UpdaterVersionAndOptionalArguments) {
  InstallBed t;
  struct Case {
    const char* name;
    bool replace;
    bool artifact;
    std::string version;
    std::string nodeID{}, channel{};
    std::string wantVersion{};
    Strings wantTail{};  // the arguments after the authority key
  };
  const std::vector<Case> cases = {
      {.name = "replace without an artifact",
       .replace = true,
       .artifact = false,
       .version = "1.0.0",
       .wantVersion = "0.0.0"},
      {.name = "replace with a download",
       .replace = true,
       .artifact = true,
       .version = "1.0.0",
       .wantVersion = "1.0.0"},
      {.name = "kept executable", .replace = false, .artifact = false, .version = "1.0.0", .wantVersion = "1.0.0"},
      {.name = "no version", .replace = false, .artifact = false, .version = "", .wantVersion = "0.0.0"},
      {.name = "node id and channel last, trimmed",
       .replace = false,
       .artifact = false,
       .version = "2.0.0",
       .nodeID = " node-7 ",
       .channel = " beta ",
       .wantVersion = "2.0.0",
       .wantTail = {"--node-id", "node-7", "--channel", "beta"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own directory with an executable already in place, so an install without
    // an artifact can succeed.
    TempDir dir;
    ASSERT_FALSE(base::MkdirAll(dir.File("opt"), 0755));
    ASSERT_FALSE(base::WriteFile(dir.File("opt/zel-node-agent"), "existing", 0755));
    // The case starts from the bed's config to keep the host-agent source and auto-update
    // settings.
    LinuxInstallConfig cfg = t.cfg_;
    cfg.InstallDir = dir.File("opt");
    cfg.ConfigDir = dir.File("etc");
    cfg.UnitDir = dir.File("units");
    cfg.StateDir = dir.File("state");
    cfg.Replace = tc.replace;
    cfg.AutoUpdateCurrentVersion = tc.version;
    cfg.NodeID = tc.nodeID;
    cfg.AutoUpdateChannel = tc.channel;
    if (tc.artifact) {
      ASSERT_FALSE(base::WriteFile(dir.File("artifact"), "new", 0644));
      cfg.ArtifactURLs = {dir.File("artifact")};
      cfg.ArtifactSHA256 = base::Sha256Hex("new");
    }
    LinuxManager m{std::make_shared<FakeRunner>()};
    LinuxInstallResult r;
    ASSERT_FALSE(m.Install(base::Context::Background(), cfg, r));
    EXPECT_EQ(r.Downloaded, tc.artifact);
    const std::string unit = ReadOrEmpty(dir.File("units/zel-host-agent-updater-edge-1.service"));
    EXPECT_NE(unit.find(" --current-version " + tc.wantVersion + " "), std::string::npos) << unit;
    EXPECT_NE(unit.find(" --host-agent-current-version " + tc.wantVersion + " "), std::string::npos) << unit;
    Strings tail = {"--cluster-authority-public-key", "KEY="};
    tail.insert(tail.end(), tc.wantTail.begin(), tc.wantTail.end());
    const std::string wantEnd = " " + base::Join(tail, " ") + "\n";
    // Cutting the unit at "\nRestart=" leaves a slice that ends with the ExecStart line's newline.
    // For example, with no node id the slice must end in " --cluster-authority-public-key KEY=\n".
    const size_t execEnd = unit.find("\nRestart=");
    ASSERT_NE(execEnd, std::string::npos);
    EXPECT_EQ(unit.substr(0, execEnd + 1).substr(execEnd + 1 - wantEnd.size()), wantEnd) << unit;
    EXPECT_EQ(unit.find("--node-id") != std::string::npos, !tc.nodeID.empty());
  }
}

// With Replace off and an executable already present, no download is tried: the URL does not exist
// and the digest is wrong, so trying would fail. No stop is issued either, so the first systemctl
// call is daemon-reload.
TEST(LinuxInstallTest, ExistingExecutableWithoutReplaceIsKept) {
  InstallBed t;
  ASSERT_FALSE(base::MkdirAll(t.dir_.File("opt"), 0755));
  ASSERT_FALSE(base::WriteFile(t.NodeAgent(), "installed", 0755));
  t.cfg_.Replace = false;
  t.cfg_.ArtifactURLs = {t.dir_.File("no-such-artifact")};  // would fail if tried
  t.cfg_.ArtifactSHA256 = "00";
  ASSERT_FALSE(t.Install());
  EXPECT_FALSE(t.result_.Downloaded);
  EXPECT_EQ(ReadOrEmpty(t.NodeAgent()), "installed");
  EXPECT_EQ(t.runner_->CallsTo("systemctl").front(), (Strings{"daemon-reload"}));  // no stop
}

// Whatever fails, no executable, environment file or units directory is left behind, and the join
// token never appears in the message. The recorded calls show when the failure happens. Download
// checks fail after the stop. Validation of the digest, node name, token and install dir fails
// before any call.
TEST(LinuxInstallTest, FailuresLeaveNoExecutableOrEnvironment) {
  struct Case {
    const char* name;
    std::function<void(InstallBed&)> arrange;
    std::string wantError;
    Strings wantCalls;
  };
  // These are the calls expected when the failure comes after the download has begun.
  const Strings stop = {"systemctl stop zel-node-agent-edge-1.service"};
  const std::vector<Case> cases = {
      {.name = "no executable and no artifact",
       .arrange = [](InstallBed&) {},
       .wantError = "node-agent binary is missing at ",
       .wantCalls = {}},
      {.name = "digest mismatch",
       .arrange =
           [](InstallBed& t) {
             t.GiveArtifact("tampered");
             t.cfg_.ArtifactSHA256 = base::Sha256Hex("signed");
           },
       .wantError = "artifact checksum mismatch",
       .wantCalls = stop},
      {.name = "size mismatch",
       .arrange =
           [](InstallBed& t) {
             t.GiveArtifact("abc");
             t.cfg_.ArtifactSizeBytes = 4;
           },
       .wantError = "artifact size mismatch",
       .wantCalls = stop},
      {.name = "no digest to check against",
       .arrange =
           [](InstallBed& t) {
             t.GiveArtifact("abc");
             // A digest of only blanks counts as none.
             t.cfg_.ArtifactSHA256 = " ";
           },
       .wantError = "node-agent artifact has no sha256; refusing to install an unverified executable",
       .wantCalls = {}},
      {.name = "network reference",
       .arrange =
           [](InstallBed& t) {
             t.cfg_.ArtifactURLs = {"https://example.invalid/zel-node-agent"};
             // The non-local reference is refused only after the unit has been stopped.
             t.cfg_.ArtifactSHA256 = "00";
           },
       .wantError = "update artifacts must arrive via quic fabric",
       .wantCalls = stop},
      {.name = "node name that would inject a unit line",
       .arrange = [](InstallBed& t) { t.cfg_.RuntimeConfig.NodeName = "edge\nExecStartPre=/bin/evil"; },
       .wantError = "cannot be written into a systemd unit",
       .wantCalls = {}},
      {.name = "join token systemd cannot carry",
       .arrange = [](InstallBed& t) { t.cfg_.RuntimeConfig.JoinToken = "jt-secret\xff"; },
       .wantError = "environment variable ZEL_JOIN_TOKEN: environment value must be valid UTF-8",
       .wantCalls = {}},
      {.name = "relative install dir",
       .arrange = [](InstallBed& t) { t.cfg_.InstallDir = "opt"; },
       .wantError = "install dir \"opt\" must be an absolute path for systemd units",
       .wantCalls = {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InstallBed t;
    tc.arrange(t);
    base::Error err = t.Install();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(tc.wantError), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("jt-secret"), std::string::npos) << err.message();
    EXPECT_EQ(t.runner_->CallLines(), tc.wantCalls);
    EXPECT_FALSE(std::filesystem::exists(t.NodeAgent()));
    EXPECT_FALSE(std::filesystem::exists(t.dir_.File("etc/zel-node-agent.env")));
    EXPECT_FALSE(std::filesystem::exists(t.dir_.File("units")));
  }
}

// A directory sits where the executable goes, so every copy fails. The install stops the unit a
// second time, retries once, then gives up. Comparing the directory listing before and after shows
// that no temporary file is left.
TEST(LinuxInstallTest, CopyIsRetriedAfterASecondStop) {
  InstallBed t;
  t.GiveArtifact("node agent v1");
  t.cfg_.Replace = true;
  // A directory where the executable goes makes both copies fail.
  ASSERT_FALSE(base::MkdirAll(t.NodeAgent() + "/busy", 0755));
  // The install directory is the executable's path up to its last slash.
  const std::string installDir = t.NodeAgent().substr(0, t.NodeAgent().rfind('/'));
  const auto before = testsupport::ListDir(installDir);
  base::Error err = t.Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(t.runner_->CallLines(),
            (Strings{"systemctl stop zel-node-agent-edge-1.service", "systemctl stop zel-node-agent-edge-1.service"}));
  EXPECT_FALSE(t.result_.Downloaded);
  EXPECT_EQ(testsupport::ListDir(installDir), before) << "no temporary copy left";
}

// When node-agent activation fails, Started stays false and the updater files are never written.
// When updater activation fails, the node agent counts as started and the updater files exist, but
// UpdaterStarted stays false.
TEST(LinuxInstallTest, SystemctlFailuresAreReturned) {
  struct Case {
    const char* name;
    Strings failing;
    bool wantStarted = false;
    bool wantUpdaterFiles = false;
  };
  const std::vector<Case> cases = {
      {.name = "node-agent unit", .failing = {"enable", "--now", "zel-node-agent-edge-1.service"}},
      {.name = "updater unit",
       .failing = {"enable", "--now", "zel-host-agent-updater-edge-1.service"},
       .wantStarted = true,
       .wantUpdaterFiles = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InstallBed t;
    t.GiveArtifact("v1");
    // The failure is registered only for these arguments, so every other systemctl call still
    // succeeds.
    t.runner_->On("systemctl", tc.failing, FakeRunner::Fail("Failed to start unit"));
    base::Error err = t.Install();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("Failed to start unit"), std::string::npos) << err.message();
    EXPECT_EQ(t.result_.Started, tc.wantStarted);
    EXPECT_FALSE(t.result_.UpdaterStarted);
    // What was written stays.
    EXPECT_TRUE(std::filesystem::exists(t.dir_.File("etc/zel-node-agent.env")));
    EXPECT_EQ(std::filesystem::exists(t.UnitFile("zel-host-agent-updater-edge-1.service")), tc.wantUpdaterFiles);
  }
}

// installLinuxResultLines writes the result as one line of space-separated key=value pairs, with
// an empty value for a missing updater unit and true or false for the flags. A fixed line about
// the next step follows.
TEST(LinuxResultTest, ResultLines) {
  LinuxInstallResult r;
  r.NodeName = "Edge-1";
  r.InstallDir = "/opt/zel/edge-1";
  r.StateDir = "/var/lib/zel/nodes/edge-1";
  r.NodeAgentPath = "/opt/zel/edge-1/zel-node-agent";
  r.UnitName = "zel-node-agent-edge-1.service";
  r.Downloaded = true;
  r.Started = true;
  EXPECT_EQ(installLinuxResultLines(r),
            "node=Edge-1 install_dir=/opt/zel/edge-1 state_dir=/var/lib/zel/nodes/edge-1 "
            "node_agent=/opt/zel/edge-1/zel-node-agent unit=zel-node-agent-edge-1.service downloaded=true "
            "started=true updater_unit= updater_started=false\n"
            "next: approve the join request in the platform admin panel, then the Linux node-agent will finish "
            "bootstrap and start heartbeats\n");
}

}  // namespace
}  // namespace zel::hostagent
