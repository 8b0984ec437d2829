/*
 * Tests for building and installing the host-agent's systemd units and for the small helpers
 * behind them. The helpers covered are unit-name slugs, systemd quoting, copying the executable
 * into place, the systemctl, schtasks and PowerShell calls, the printed command output, and
 * editing a flag inside a script line. The unit builders produce text that InstallUpdateService
 * writes to disk and RunInstallUpdater prints. No real system command runs: a FakeRunner is passed
 * in and records every call, so tests can check call order and supply chosen replies. The
 * InstallUpdateService fixture sends the source binary, the install path and the unit directory
 * into a TempDir, so every file the installer writes can be listed and read back.
 */
#include "hostagent/services/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/version.h"
#include "hostagent/services/internal.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using Strings = std::vector<std::string>;
using testsupport::Borrowed;
using testsupport::FakeRunner;
using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::RecordedCall;
using testsupport::TempDir;

// Only used to skip the verify tests: when this path is not executable, they report a skip instead
// of failing.
const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";

// A missing file reads as an empty string, so a check shows up as a plain mismatch instead of
// stopping the test on an empty optional.
std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

// Because this helper returns void, a failed ASSERT only leaves the helper; the calling test keeps
// running and fails later on its own checks.
void WriteExecutable(const std::string& path, const std::string& content) {
  ASSERT_FALSE(base::WriteFile(path, content, 0755));
  // chmod sets exactly 0755 even if the mode used at creation was cut down by the process umask.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// ---------------------------------------------------------------------------
// Naming and quoting

TEST(UnitNamingTest, SafeUnitSlug) {
  // Each case pairs a raw container name with the slug expected for unit names.
  struct Case {
    const char* in;
    const char* want;
  };
  // From these cases: letters are lowercased; each run of other bytes, including a whole
  // multi-byte letter, becomes one hyphen; hyphens at either end are trimmed; a result with no
  // letters or digits left falls back to zel-node-agent.
  const std::vector<Case> cases = {
      {.in = "Edge Node_01", .want = "edge-node-01"},
      {.in = "zel-node-agent", .want = "zel-node-agent"},
      {.in = "  ", .want = "zel-node-agent"},
      {.in = "---", .want = "zel-node-agent"},
      {.in = "__a__", .want = "a"},
      {.in = "a..//b", .want = "a-b"},
      {.in = "na\u00efve caf\u00e9", .want = "na-ve-caf"},  // a multi-byte letter is one run
      {.in = "\u00c4\u00d6", .want = "zel-node-agent"},
      {.in = " \u2003Web-1\u2003 ", .want = "web-1"},
  };
  for (const Case& tc : cases) {
    // SCOPED_TRACE adds the input to any failure message, so the failing row can be found.
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(safeUnitSlug(tc.in), tc.want);
  }
  // The updater and monitor unit names put a fixed prefix in front of the slug and add the
  // .service suffix.
  EXPECT_EQ(updateServiceUnitName("zel-node-agent"), "zel-host-agent-updater-zel-node-agent.service");
  EXPECT_EQ(monitorServiceUnitName("zel-node-agent"), "zel-host-agent-monitor-zel-node-agent.service");
}

// Quoting for one ExecStart argument. Values made only of plain characters stay bare. Values that
// are empty or hold blanks, quotes, backslashes or line breaks go inside double quotes.
TEST(UnitNamingTest, SystemdQuote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Inside quotes, backslash and double quote get a backslash, and CR and LF are written as \r and
  // \n. Percent and dollar are doubled whether or not the value is quoted.
  const std::vector<Case> cases = {
      {.name = "empty", .in = "", .want = R"("")"},
      {.name = "plain", .in = "--cluster-id", .want = "--cluster-id"},
      {.name = "base64 with equals and slash", .in = "ab+/cd==", .want = "ab+/cd=="},
      {.name = "space", .in = "a b", .want = R"("a b")"},
      {.name = "tab kept inside quotes", .in = "a\tb", .want = "\"a\tb\""},
      {.name = "single quote", .in = "it's", .want = R"("it's")"},
      {.name = "double quote", .in = R"(a"b)", .want = R"("a\"b")"},
      {.name = "backslash doubled", .in = R"(a\b)", .want = R"("a\\b")"},
      {.name = "backslash before quote", .in = R"(a\"b)", .want = R"("a\\\"b")"},
      {.name = "json", .in = R"([{"k": "v"}])", .want = R"("[{\"k\": \"v\"}]")"},
      // A raw line break would split the ExecStart line.
      {.name = "newline escaped", .in = "[\n1\r\n]", .want = R"("[\n1\r\n]")"},
      // systemd would expand these; doubled they stay literal.
      {.name = "percent", .in = "50%n", .want = "50%%n"},
      {.name = "dollar", .in = "$HOME", .want = "$$HOME"},
      {.name = "dollar inside quotes", .in = "a ${X}", .want = R"("a $${X}")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(systemdQuote(tc.in), tc.want);
  }
  // systemdJoin quotes each element on its own and joins them with one space, so the empty element
  // becomes "" and keeps its position.
  EXPECT_EQ(systemdJoin({"/usr/bin/x", "", "a b", "c"}), R"(/usr/bin/x "" "a b" c)");
  // An empty list joins to an empty string, not to "".
  EXPECT_EQ(systemdJoin({}), "");
}

// ---------------------------------------------------------------------------
// Unit texts

UpdateServiceConfig FullServiceConfig() {
  // Several values have blanks around them, quotes or duplicates, so that trimming, quoting and
  // deduplication all show up in the byte-for-byte texts below.
  UpdateServiceConfig cfg;
  cfg.RuntimeConfig.ClusterID = " c1 ";
  cfg.RuntimeConfig.ClusterAuthorityPublicKey = "KEY=";
  cfg.RuntimeConfig.ContainerName = "Edge.Node_01";
  cfg.RuntimeConfig.StateDir = "/var/lib/zel";
  cfg.RuntimeConfig.FabricRegistryRecordsJSON = R"([{"s":"a\"b", "k": "v w"}])";
  cfg.RuntimeConfig.MeshRegion = "eu west";
  cfg.RuntimeConfig.MeshSiteID = " site1 ";
  // The join token is set only so JoinTokenNeverInAnyUnit can check that no unit text contains it.
  cfg.RuntimeConfig.JoinToken = "never-in-a-unit";
  cfg.RuntimeConfig.NodeName = "edge";
  cfg.BinaryInstallPath = "/opt/zel/bin/zel-host-agent";
  // A blank CurrentVersion reaches the updater unit as --current-version "".
  cfg.CurrentVersion = "  ";
  cfg.Channel = " beta ";
  cfg.InitialDelaySeconds = 15;
  cfg.SelfUpdateVersion = "1.2.3";
  // In the monitor unit these become one --watch-container for Edge.Node_01 and one for sidecar.
  // Blanks are trimmed, the empty entry is dropped, and the repeated name and the main container
  // appear only once, with the main container first.
  cfg.MonitorContainers = {" sidecar ", "Edge.Node_01", "", "sidecar"};
  cfg.MonitorStatusFile = " /run/zel/status.json ";
  cfg.MonitorCleanupDocker = true;
  // Passed through unchanged as --disk-warn-percent -1, while a zero setting elsewhere gives the
  // default of 80.
  cfg.MonitorDiskWarn = -1;
  return cfg;
}

// The records JSON from FullServiceConfig after systemdQuote: it is wrapped in double quotes, and
// each of its quotes and backslashes gets a backslash in front.
const char* kRecordsQuoted = R"("[{\"s\":\"a\\\"b\", \"k\": \"v w\"}]")";

// The unit skeleton all three builders share. Only the description, the ExecStart line and
// RestartSec differ: 30 for the updater and the monitor, 60 for the self updater.
std::string UnitWith(const std::string& description, const std::string& exec, int restartSec) {
  return "[Unit]\nDescription=" + description +
         "\nAfter=network-online.target docker.service\nWants=network-online.target\nRequires=docker.service\n\n"
         "[Service]\nType=simple\nExecStart=" +
         exec + "\nRestart=always\nRestartSec=" + std::to_string(restartSec) +
         "\n\n[Install]\nWantedBy=multi-user.target\n";
}

// Cluster id and site id are trimmed, the container name is kept as given in both the description
// and --container-name, and the blank channel " beta " is trimmed to beta. NodeName and the join
// token appear nowhere.
TEST(UnitTextTest, UpdaterUnitByteForByte) {
  const std::string want = std::string(R"([Unit]
Description=ZEL host-agent updater for Edge.Node_01
After=network-online.target docker.service
Wants=network-online.target
Requires=docker.service

[Service]
Type=simple
ExecStart=/opt/zel/bin/zel-host-agent update-loop --cluster-id c1 --state-dir /var/lib/zel --container-name Edge.Node_01 --product zel-node-agent --current-version "" --interval-seconds 120 --initial-delay-seconds 15 --jitter 0.150 --health-timeout-seconds 30 --channel beta --fabric-registry-records-json )") +
                           kRecordsQuoted +
                           R"( --cluster-authority-public-key KEY= --mesh-region "eu west" --mesh-site-id site1
Restart=always
RestartSec=30

[Install]
WantedBy=multi-user.target
)";
  // The updater builder returns the text itself, while the other two builders return a struct with
  // Text, Name and Path.
  auto unit = buildUpdateServiceUnit(FullServiceConfig());
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  EXPECT_EQ(*unit, want);
}

// The self updater takes --current-version from SelfUpdateVersion, has no container name, and gets
// an initial delay of 45 from the configured 15.
TEST(UnitTextTest, SelfUpdaterUnitByteForByte) {
  const std::string exec =
      std::string(
          "/opt/zel/bin/zel-host-agent update-host-agent-loop --cluster-id c1 --state-dir /var/lib/zel "
          "--binary-path /opt/zel/bin/zel-host-agent --current-version 1.2.3 --interval-seconds 120 "
          "--initial-delay-seconds 45 --jitter 0.150 --channel beta --fabric-registry-records-json ") +
      kRecordsQuoted + R"( --cluster-authority-public-key KEY= --mesh-region "eu west" --mesh-site-id site1)";
  UpdateServiceConfig cfg = FullServiceConfig();
  // The trailing slash on UnitDir does not produce a double slash in Path.
  cfg.UnitDir = "/tmp/units/";
  auto unit = buildHostAgentSelfUpdateUnit(cfg);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  EXPECT_EQ(unit->Text, UnitWith("ZEL host-agent self updater", exec, 60));
  EXPECT_EQ(unit->Name, "zel-host-agent-self-updater.service");
  EXPECT_EQ(unit->Path, "/tmp/units/zel-host-agent-self-updater.service");
}

// The monitor uses SelfUpdateVersion as its current version. It writes all three disk thresholds,
// 85 and 95 being the defaults, and adds --cleanup-docker only because MonitorCleanupDocker is
// true. It also adds the trimmed status file.
TEST(UnitTextTest, MonitorUnitByteForByte) {
  const std::string exec =
      std::string(
          "/opt/zel/bin/zel-host-agent monitor-loop --cluster-id c1 --state-dir /var/lib/zel --current-version 1.2.3 "
          "--interval-seconds 60 --disk-warn-percent -1 --disk-cleanup-percent 85 --disk-critical-percent 95 "
          "--cleanup-docker --status-file /run/zel/status.json --watch-container Edge.Node_01 "
          "--watch-container sidecar --fabric-registry-records-json ") +
      kRecordsQuoted + R"( --cluster-authority-public-key KEY= --mesh-region "eu west" --mesh-site-id site1)";
  auto unit = buildHostAgentMonitorUnit(FullServiceConfig());
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  EXPECT_EQ(unit->Text, UnitWith("ZEL host-agent monitor for Edge.Node_01", exec, 30));
  // The unit name uses the slug edge-node-01 of Edge.Node_01, and with UnitDir unset the path
  // falls under /etc/systemd/system.
  EXPECT_EQ(unit->Name, "zel-host-agent-monitor-edge-node-01.service");
  EXPECT_EQ(unit->Path, "/etc/systemd/system/zel-host-agent-monitor-edge-node-01.service");
}

// Each case changes a copy of base and checks only the ExecStart line. This shows the defaults:
// binary /usr/local/bin/zel-host-agent, state dir /var/lib/zel-node-agent, container
// zel-node-agent, interval 120, jitter 0.150 and health timeout 30.
TEST(UnitTextTest, DefaultsAndOptionalArguments) {
  UpdateServiceConfig base;
  base.RuntimeConfig.ClusterID = "c1";
  base.RuntimeConfig.ClusterAuthorityPublicKey = "K";
  base.RuntimeConfig.FabricRegistryRecordsJSON = "[]";
  struct Case {
    const char* name;
    std::function<void(UpdateServiceConfig&)> set;
    std::function<base::Result<std::string>(const UpdateServiceConfig&)> build;
    std::string wantExec;
  };
  auto updater = [](const UpdateServiceConfig& c) { return buildUpdateServiceUnit(c); };
  // These adapters let the struct-returning builders share the Result<std::string> signature of
  // the updater builder. An error is passed on unchanged.
  auto self = [](const UpdateServiceConfig& c) -> base::Result<std::string> {
    auto u = buildHostAgentSelfUpdateUnit(c);
    if (!u.ok()) return u.error();
    return u->Text;
  };
  auto monitor = [](const UpdateServiceConfig& c) -> base::Result<std::string> {
    auto u = buildHostAgentMonitorUnit(c);
    if (!u.ok()) return u.error();
    return u->Text;
  };
  // Mesh options and --channel are missing from every expected line below, because their settings
  // are unset or blank.
  const std::vector<Case> cases = {
      {.name = "updater defaults",
       .set = [](UpdateServiceConfig&) {},
       .build = updater,
       .wantExec = "/usr/local/bin/zel-host-agent update-loop --cluster-id c1 --state-dir /var/lib/zel-node-agent "
                   "--container-name zel-node-agent --product zel-node-agent --current-version \"\" "
                   "--interval-seconds 120 --initial-delay-seconds 0 --jitter 0.150 --health-timeout-seconds 30 "
                   "--fabric-registry-records-json [] --cluster-authority-public-key K"},
      {.name = "updater jitter 0.2, own product, no locality options when unset",
       .set =
           [](UpdateServiceConfig& c) {
             // Jitter is printed with three decimals, so 0.2 becomes 0.200.
             c.Jitter = 0.2;
             c.Product = " other ";
             c.CurrentVersion = " 1.0 ";
             c.IntervalSeconds = 300;
             c.HealthTimeoutSec = 5;
             // A blank channel leaves out --channel altogether, where a blank version was written
             // as "".
             c.Channel = "  ";
           },
       .build = updater,
       .wantExec = "/usr/local/bin/zel-host-agent update-loop --cluster-id c1 --state-dir /var/lib/zel-node-agent "
                   "--container-name zel-node-agent --product other --current-version 1.0 --interval-seconds 300 "
                   "--initial-delay-seconds 0 --jitter 0.200 --health-timeout-seconds 5 "
                   "--fabric-registry-records-json [] --cluster-authority-public-key K"},
      {.name = "self-updater version falls back to current version",
       .set =
           [](UpdateServiceConfig& c) {
             c.CurrentVersion = " 0.9 ";
             // The expected delay of 20 fits a fixed 30 seconds added to the setting: 15 gave 45
             // earlier, and -10 gives 20 here. A negative setting is not clamped to zero first.
             c.InitialDelaySeconds = -10;
           },
       .build = self,
       .wantExec = "/usr/local/bin/zel-host-agent update-host-agent-loop --cluster-id c1 --state-dir "
                   "/var/lib/zel-node-agent --binary-path /usr/local/bin/zel-host-agent --current-version 0.9 "
                   "--interval-seconds 120 --initial-delay-seconds 20 --jitter 0.150 "
                   "--fabric-registry-records-json [] --cluster-authority-public-key K"},
      {.name = "monitor defaults watch only the main container",
       .set =
           [](UpdateServiceConfig& c) {
             // The blank entry is dropped, and the trimmed copy of the main container is not
             // repeated, so only one --watch-container remains.
             c.MonitorContainers = {" ", "zel-node-agent "};
           },
       .build = monitor,
       .wantExec = "/usr/local/bin/zel-host-agent monitor-loop --cluster-id c1 --state-dir /var/lib/zel-node-agent "
                   "--current-version \"\" --interval-seconds 60 --disk-warn-percent 80 --disk-cleanup-percent 85 "
                   "--disk-critical-percent 95 --watch-container zel-node-agent "
                   "--fabric-registry-records-json [] --cluster-authority-public-key K"},
      {.name = "monitor numbers given",
       .set =
           [](UpdateServiceConfig& c) {
             c.MonitorIntervalSec = 10;
             c.MonitorDiskWarn = 70;
             c.MonitorDiskCleanup = 75;
             c.MonitorDiskCritical = -1;
             // With SelfUpdateVersion set, the monitor prints 2.0 instead of the empty current
             // version.
             c.SelfUpdateVersion = "2.0";
           },
       .build = monitor,
       .wantExec = "/usr/local/bin/zel-host-agent monitor-loop --cluster-id c1 --state-dir /var/lib/zel-node-agent "
                   "--current-version 2.0 --interval-seconds 10 --disk-warn-percent 70 --disk-cleanup-percent 75 "
                   "--disk-critical-percent -1 --watch-container zel-node-agent "
                   "--fabric-registry-records-json [] --cluster-authority-public-key K"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh copy of base, so changes from one case never leak into the
    // next.
    UpdateServiceConfig cfg = base;
    tc.set(cfg);
    auto text = tc.build(cfg);
    ASSERT_TRUE(text.ok()) << text.error().message();
    // Putting a newline on both sides makes the search match the whole ExecStart line, not just a
    // prefix of it.
    const std::string line = "\nExecStart=" + tc.wantExec + "\n";
    EXPECT_NE(text->find(line), std::string::npos) << *text;
  }
}

// The updater error lists only the missing settings, in a fixed order. The self updater and the
// monitor always give one fixed sentence naming all four required settings.
TEST(UnitTextTest, MissingSettingsMessages) {
  struct Case {
    const char* name;
    std::function<void(RuntimeConfig&)> set;
    const char* updater;
    const char* self;
    const char* monitor;
  };
  // This sentence also names state-dir, although the updater falls back to a default state dir and
  // never reports it.
  const char* selfMsg =
      "fabric-registry-records-json, cluster-authority-public-key, cluster-id, and state-dir are required for "
      "host-agent self updater";
  const char* monitorMsg =
      "fabric-registry-records-json, cluster-authority-public-key, cluster-id, and state-dir are required for "
      "host monitor";
  const std::vector<Case> cases = {
      {.name = "nothing set",
       .set = [](RuntimeConfig&) {},
       .updater = "missing required update service settings: fabric-registry-records-json, "
                  "cluster-authority-public-key, cluster-id",
       .self = selfMsg,
       .monitor = monitorMsg},
      {.name = "only the key missing",
       .set =
           [](RuntimeConfig& c) {
             c.ClusterID = "c";
             c.FabricRegistryRecordsJSON = "[]";
             // A value made only of blanks counts as missing, so the key is the only setting
             // reported.
             c.ClusterAuthorityPublicKey = " ";
           },
       .updater = "missing required update service settings: cluster-authority-public-key",
       .self = selfMsg,
       .monitor = monitorMsg},
      {.name = "only records missing",
       .set =
           [](RuntimeConfig& c) {
             c.ClusterID = "c";
             c.ClusterAuthorityPublicKey = "k";
           },
       .updater = "missing required update service settings: fabric-registry-records-json",
       .self = selfMsg,
       .monitor = monitorMsg},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A default config in every case, changed only in its RuntimeConfig by the case's setter.
    UpdateServiceConfig cfg;
    tc.set(cfg.RuntimeConfig);
    auto u = buildUpdateServiceUnit(cfg);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), tc.updater);
    auto s = buildHostAgentSelfUpdateUnit(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), tc.self);
    auto m = buildHostAgentMonitorUnit(cfg);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), tc.monitor);
  }
}

// Values are trimmed, so " [1] " becomes [1]. The blank region is left out, and the other options
// follow in a fixed order after the existing arguments.
TEST(UnitTextTest, AppendFabricUpdateArgs) {
  RuntimeConfig rc;
  rc.FabricRegistryRecordsJSON = " [1] ";
  rc.ClusterAuthorityPublicKey = "K";
  rc.MeshRegion = " ";
  rc.MeshSiteID = "s";
  rc.MeshLocalityGroupID = "l";
  rc.MeshNATGroupID = "n";
  EXPECT_EQ(appendFabricUpdateArgs({"x"}, rc, true),
            (Strings{"x", "--fabric-registry-records-json", "[1]", "--cluster-authority-public-key", "K",
                     "--mesh-site-id", "s", "--mesh-locality-group-id", "l", "--mesh-nat-group-id", "n"}));
  // With false, the records JSON is left out while the key and mesh options stay.
  EXPECT_EQ(appendFabricUpdateArgs({}, rc, false),
            (Strings{"--cluster-authority-public-key", "K", "--mesh-site-id", "s", "--mesh-locality-group-id", "l",
                     "--mesh-nat-group-id", "n"}));
}

// The token is set both as a field and in ExtraEnv, and neither may reach a unit. The search for
// JOIN also rules out any environment line naming it.
TEST(UnitTextTest, JoinTokenNeverInAnyUnit) {
  UpdateServiceConfig cfg = FullServiceConfig();
  cfg.RuntimeConfig.ExtraEnv = {"ZEL_JOIN_TOKEN=never-in-a-unit"};
  cfg.DryRun = true;
  cfg.InstallSelfUpdater = true;
  cfg.InstallMonitor = true;
  UpdateServiceResult result;
  // A dry run never calls the runner, so nullptr is accepted here. All three texts must still be
  // built, which the non-empty check below confirms.
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), nullptr, cfg, result));
  for (const std::string* text : {&result.Unit, &result.SelfUnit, &result.MonitorUnit}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->find("never-in-a-unit"), std::string::npos);
    EXPECT_EQ(text->find("JOIN"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// InstallUpdateService

class InstallUpdateServiceTest : public ::testing::Test {
 protected:
  // Every path the installer writes points inside dir_, and all three units and systemd management
  // are switched on, so each test turns off only what it does not need.
  void SetUp() override {
    source_ = dir_.File("built-agent");
    // A tiny shell script stands in as the built binary, so its copy can be compared byte for
    // byte.
    WriteExecutable(source_, "#!/bin/sh\nexit 0\n");
    cfg_.RuntimeConfig.ClusterID = "c1";
    cfg_.RuntimeConfig.ClusterAuthorityPublicKey = "KEY=";
    cfg_.RuntimeConfig.FabricRegistryRecordsJSON = R"([{"a": "b"}])";
    cfg_.SourceBinaryPath = source_;
    cfg_.BinaryInstallPath = dir_.File("usr/local/bin/zel-host-agent");
    cfg_.UnitDir = dir_.File("etc/systemd/system");
    cfg_.InstallSelfUpdater = true;
    cfg_.InstallMonitor = true;
    cfg_.ManageSystemd = true;
  }
  // Joins with one slash, matching how the installer forms the unit paths asserted below.
  std::string UnitPath(const std::string& name) const { return cfg_.UnitDir + "/" + name; }

  TempDir dir_;
  std::string source_;
  UpdateServiceConfig cfg_;
  FakeRunner runner_;
  UpdateServiceResult result_;
};

// A name with a line break would add directives (an ExecStartPre= as root)
// to the units: every name is checked before anything is written.
TEST_F(InstallUpdateServiceTest, NamesOutsideDockersRuleWriteNothing) {
  // Each case makes exactly one name invalid, and the expected error quotes that name with its
  // control characters escaped.
  struct Case {
    const char* name;
    std::function<void(UpdateServiceConfig&)> edit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"line break in the container name",
       [](UpdateServiceConfig& c) { c.RuntimeConfig.ContainerName = "x\nExecStartPre=/bin/sh -c id"; },
       "invalid container name \"x\\nExecStartPre=/bin/sh -c id\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*"},
      {"blank inside the container name",
       [](UpdateServiceConfig& c) { c.RuntimeConfig.ContainerName = "Edge Node_01"; },
       "invalid container name \"Edge Node_01\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*"},
      {"leading dot", [](UpdateServiceConfig& c) { c.RuntimeConfig.ContainerName = ".hidden"; },
       "invalid container name \".hidden\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*"},
      {"monitor container with a line break",
       [](UpdateServiceConfig& c) {
         c.MonitorContainers = {"ok", "a\rb"};
       },
       "monitor container: invalid container name \"a\\rb\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*"},
  };
  // The name check must also happen in a dry run, so both modes are run on the same cases.
  for (bool dryRun : {true, false}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (dryRun ? " (dry run)" : ""));
      UpdateServiceConfig cfg = cfg_;
      cfg.DryRun = dryRun;
      tc.edit(cfg);
      // result_ is shared by all iterations; the checks below show the failed call left it with no
      // unit text and not marked as installed.
      EXPECT_EQ(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg, result_).message(), tc.err);
      EXPECT_FALSE(result_.Installed);
      EXPECT_EQ(result_.Unit, "");
      // Neither the unit directory nor the binary exists afterwards, so the check happened before
      // the first write.
      EXPECT_FALSE(base::FileExists(cfg_.UnitDir));
      EXPECT_FALSE(base::FileExists(cfg_.BinaryInstallPath));
      EXPECT_TRUE(runner_.Calls().empty());
    }
  }
}

// Units and the executable go through temporary siblings: links planted at
// the names the fixed-name code used leave their target alone.
TEST_F(InstallUpdateServiceTest, PlantedLinksBesideUnitsAndExecutableAreNotFollowed) {
  // A file with mode 0600 whose content and mode must both survive the install unchanged.
  const std::string victim = dir_.File("victim");
  ASSERT_FALSE(base::WriteFile(victim, "precious", 0600));
  ASSERT_FALSE(base::MkdirAll(cfg_.UnitDir, 0755));
  ASSERT_FALSE(base::MkdirAll(base::DirName(cfg_.BinaryInstallPath), 0755));
  // One link for the binary and one for each of the three units, each at the name made by adding
  // .tmp to the final path.
  const std::vector<std::string> planted = {
      cfg_.BinaryInstallPath + ".tmp",
      UnitPath("zel-host-agent-updater-zel-node-agent.service") + ".tmp",
      UnitPath("zel-host-agent-self-updater.service") + ".tmp",
      UnitPath("zel-host-agent-monitor-zel-node-agent.service") + ".tmp",
  };
  // Each link points at victim, so writing through any of them would change its content or mode.
  for (const std::string& link : planted) ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << link;
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  EXPECT_TRUE(result_.Installed);
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // Only the permission bits, 07777, are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The real unit and the binary still landed at their final paths despite the links.
  EXPECT_EQ(*base::ReadFile(result_.UnitPath), result_.Unit);
  EXPECT_EQ(*base::ReadFile(cfg_.BinaryInstallPath), "#!/bin/sh\nexit 0\n");
}

// In a dry run all names, paths and texts are filled in exactly as the builders produce them, yet
// no file is written and no command runs.
TEST_F(InstallUpdateServiceTest, DryRunBuildsAllTextsAndTouchesNothing) {
  cfg_.DryRun = true;
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  EXPECT_FALSE(result_.Installed);
  EXPECT_FALSE(result_.Started);
  EXPECT_EQ(result_.UnitName, "zel-host-agent-updater-zel-node-agent.service");
  EXPECT_EQ(result_.UnitPath, UnitPath("zel-host-agent-updater-zel-node-agent.service"));
  EXPECT_EQ(result_.BinaryPath, cfg_.BinaryInstallPath);
  EXPECT_EQ(result_.SelfUnitName, "zel-host-agent-self-updater.service");
  EXPECT_EQ(result_.MonitorUnitName, "zel-host-agent-monitor-zel-node-agent.service");
  EXPECT_EQ(result_.Unit, *buildUpdateServiceUnit(cfg_));
  EXPECT_EQ(result_.SelfUnit, buildHostAgentSelfUpdateUnit(cfg_)->Text);
  EXPECT_EQ(result_.MonitorUnit, buildHostAgentMonitorUnit(cfg_)->Text);
  EXPECT_TRUE(runner_.Calls().empty());
  // Only the source binary from SetUp exists, so neither the install directory nor the unit
  // directory was created.
  EXPECT_EQ(ListDir(dir_.path()), Strings{"built-agent"});
}

// systemd is reloaded once, after all three files are written. The units are then enabled one by
// one in the order updater, self updater, monitor.
TEST_F(InstallUpdateServiceTest, InstallsBinaryWritesUnitsAndStartsThemInOrder) {
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  EXPECT_TRUE(result_.Installed);
  EXPECT_TRUE(result_.Started);
  EXPECT_EQ(runner_.CallLines(),
            (Strings{"systemctl daemon-reload", "systemctl enable --now zel-host-agent-updater-zel-node-agent.service",
                     "systemctl enable --now zel-host-agent-self-updater.service",
                     "systemctl enable --now zel-host-agent-monitor-zel-node-agent.service"}));
  EXPECT_EQ(ReadOrEmpty(cfg_.BinaryInstallPath), "#!/bin/sh\nexit 0\n");
  // The binary is 0755, the unit directory is created with 0755, and the unit files get 0644.
  EXPECT_EQ(FileMode(cfg_.BinaryInstallPath), 0755);
  EXPECT_EQ(FileMode(cfg_.UnitDir), 0755);
  EXPECT_EQ(ListDir(cfg_.UnitDir),
            (Strings{"zel-host-agent-monitor-zel-node-agent.service", "zel-host-agent-self-updater.service",
                     "zel-host-agent-updater-zel-node-agent.service"}));
  EXPECT_EQ(ReadOrEmpty(result_.UnitPath), result_.Unit);
  EXPECT_EQ(ReadOrEmpty(result_.SelfUnitPath), result_.SelfUnit);
  EXPECT_EQ(ReadOrEmpty(result_.MonitorUnitPath), result_.MonitorUnit);
  for (const std::string* path : {&result_.UnitPath, &result_.SelfUnitPath, &result_.MonitorUnitPath}) {
    EXPECT_EQ(FileMode(*path), 0644) << *path;
  }
  // Only the final binary is in its directory, with no temporary sibling left behind.
  EXPECT_EQ(ListDir(dir_.File("usr/local/bin")), Strings{"zel-host-agent"});
}

// With both extra units off and systemd not managed, only the updater unit file is written, and
// Started stays false.
TEST_F(InstallUpdateServiceTest, OnlyUpdaterWithoutSystemd) {
  cfg_.InstallSelfUpdater = false;
  cfg_.InstallMonitor = false;
  cfg_.ManageSystemd = false;
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  EXPECT_TRUE(result_.Installed);
  EXPECT_FALSE(result_.Started);
  EXPECT_TRUE(result_.SelfUnit.empty());
  EXPECT_TRUE(result_.MonitorUnitName.empty());
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(ListDir(cfg_.UnitDir), Strings{"zel-host-agent-updater-zel-node-agent.service"});
}

// Only the self-updater enable fails. The error gives the command line, the exit status and the
// trimmed output of the failed call.
TEST_F(InstallUpdateServiceTest, FirstSystemctlFailureStopsAndIsReturned) {
  runner_.On("systemctl", {"enable", "--now", "zel-host-agent-self-updater.service"},
             FakeRunner::Fail("Failed to enable unit\n"));
  base::Error err = InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "systemctl enable --now zel-host-agent-self-updater.service: exit status 1\nFailed to enable unit");
  // The files are already in place when systemctl fails, so Installed is true while Started stays
  // false.
  EXPECT_TRUE(result_.Installed);
  EXPECT_FALSE(result_.Started);
  // The calls were daemon-reload, enable updater and the failing enable self updater, so the
  // monitor was never enabled.
  EXPECT_EQ(runner_.CallLines().size(), 3u) << "the monitor unit must not be enabled after a failure";
}

// The settings are checked before the binary is copied, so only the source file remains.
TEST_F(InstallUpdateServiceTest, MissingSettingsWriteNothing) {
  cfg_.RuntimeConfig.ClusterAuthorityPublicKey = "";
  base::Error err = InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_);
  EXPECT_EQ(err.message(), "missing required update service settings: cluster-authority-public-key");
  // The unit name is filled in before the check fails, while the unit text stays empty.
  EXPECT_EQ(result_.UnitName, "zel-host-agent-updater-zel-node-agent.service");
  EXPECT_TRUE(result_.Unit.empty());
  EXPECT_FALSE(result_.Installed);
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(ListDir(dir_.path()), Strings{"built-agent"});
}

TEST_F(InstallUpdateServiceTest, UnwritableUnitDirFailsBeforeSystemd) {
  // The unit directory's place is taken by a file.
  ASSERT_FALSE(base::MkdirAll(dir_.File("etc/systemd"), 0755));
  // A regular file where the unit directory should be makes creating that directory fail.
  ASSERT_FALSE(base::WriteFile(cfg_.UnitDir, "not a dir", 0644));
  base::Error err = InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_);
  ASSERT_TRUE(err);
  // The error names the unit directory, so the message shows which path failed.
  EXPECT_NE(err.message().find(cfg_.UnitDir), std::string::npos) << err.message();
  EXPECT_FALSE(result_.Installed);
  EXPECT_TRUE(runner_.Calls().empty());
  // The executable step came first and stays.
  EXPECT_EQ(ReadOrEmpty(cfg_.BinaryInstallPath), "#!/bin/sh\nexit 0\n");
}

TEST_F(InstallUpdateServiceTest, MissingSourceBinaryFailsAndLeavesNoTemporaryFile) {
  cfg_.SourceBinaryPath = dir_.File("nope");
  base::Error err = InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_);
  // The error text has the form of the failed open. IsNotExist still recognises it, so callers can
  // test for the missing file case.
  EXPECT_EQ(err.message(), "open " + dir_.File("nope") + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_FALSE(base::FileExists(cfg_.UnitDir));
  // The failure comes before any temporary copy is made, and the units were never started.
  EXPECT_FALSE(base::FileExists(cfg_.BinaryInstallPath + ".tmp"));
}

// The written units must load in systemd. Tricky values (quotes, newlines,
// specifiers, variables) are included so the quoting is checked too.
TEST_F(InstallUpdateServiceTest, WrittenUnitsPassSystemdAnalyzeVerify) {
  // The test is skipped on hosts without systemd-analyze, so a pass there says nothing about the
  // quoting.
  if (::access(kSystemdAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // Files are written but systemd is never called; the check relies only on systemd-analyze
  // reading the files.
  cfg_.ManageSystemd = false;
  cfg_.RuntimeConfig.ContainerName = "Edge.Node_01";
  // JSON with a line break, CR LF, a single quote, escaped double quotes and a backslash, all of
  // which systemdQuote must escape for systemd to parse.
  cfg_.RuntimeConfig.FabricRegistryRecordsJSON = "[\n  {\"a\": \"it's \\\"q\\\" \\\\ x\"}\r\n]";
  cfg_.RuntimeConfig.MeshRegion = "eu west $HOME";
  cfg_.Channel = "50%zoff";  // an unknown specifier that systemd refuses unless escaped
  // A blank in the status file path forces it into quotes.
  cfg_.MonitorStatusFile = dir_.File("status dir/status.json");
  cfg_.MonitorContainers = {"side_car"};
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  // --man=no stops verify from checking for man pages named in the units, so only the unit content
  // is judged.
  auto res = testsupport::RunProcess(
      {kSystemdAnalyze, "verify", "--man=no", result_.UnitPath, result_.SelfUnitPath, result_.MonitorUnitPath});
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  // Any warning printed on stderr fails the test too, not just a non-zero exit.
  EXPECT_EQ(res.err, "");
}

TEST_F(InstallUpdateServiceTest, VerifyRejectsAMissingExecutable) {
  // Guards the verify check above: it does look at ExecStart.
  if (::access(kSystemdAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  cfg_.ManageSystemd = false;
  cfg_.InstallSelfUpdater = false;
  cfg_.InstallMonitor = false;
  ASSERT_FALSE(InstallUpdateService(base::Context::Background(), Borrowed(runner_), cfg_, result_));
  // With the installed binary removed, verify must complain about ExecStart. This shows the test
  // above really checks the command.
  ASSERT_EQ(::unlink(cfg_.BinaryInstallPath.c_str()), 0);
  auto res = testsupport::RunProcess({kSystemdAnalyze, "verify", "--man=no", result_.UnitPath});
  EXPECT_NE(res.exit_code, 0) << res.out << res.err;
}

// ---------------------------------------------------------------------------
// Executable placement

TEST(InstallBinaryTest, SamePathOnlySetsMode) {
  // The source and the target name the same file, so the file is only made executable and is never
  // copied onto itself.
  TempDir dir;
  const std::string target = dir.File("agent");
  ASSERT_FALSE(base::WriteFile(target, "original", 0600));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // sub is never created, so the two paths can only match by their text once cleaned, not by a
  // lookup on disk.
  const std::string viaDots = dir.path() + "/./sub/../agent";
  // The surrounding blanks are trimmed before the comparison.
  ASSERT_FALSE(installHostAgentBinary(" " + viaDots + " ", target));
  EXPECT_EQ(FileMode(target), 0755);
  EXPECT_EQ(ReadOrEmpty(target), "original");
  // No temporary file appears, so no copy was started.
  EXPECT_EQ(ListDir(dir.path()), Strings{"agent"});
}

TEST(InstallBinaryTest, ReplacesExistingTargetWithExactMode) {
  TempDir dir;
  const std::string source = dir.File("new");
  const std::string target = dir.File("bin/deeper/agent");
  // 3 * 131072 + 17 = 393233 bytes, so the copy spans several 128 KiB pieces plus a partial one.
  // Byte i holds the low 8 bits of i * 31, so the bytes differ and a misplaced piece would not
  // match.
  std::string big(3 * (1 << 17) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_FALSE(base::WriteFile(source, big, 0600));
  ASSERT_FALSE(base::MkdirAll(dir.File("bin/deeper"), 0755));
  // An existing target with mode 0600 must be replaced, and must not keep its old mode.
  ASSERT_FALSE(base::WriteFile(target, "old", 0600));
  const mode_t old = ::umask(0077);  // the mode must not depend on the umask
  base::Error err = installHostAgentBinary(source, target);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadOrEmpty(target), big);
  EXPECT_EQ(FileMode(target), 0755);
  // Only the final file is left, and the parent directory bin/deeper was already there.
  EXPECT_EQ(ListDir(dir.File("bin/deeper")), Strings{"agent"});
}

// A blank source means the currently running executable, here the test binary itself.
TEST(InstallBinaryTest, BlankSourceCopiesTheRunningExecutable) {
  TempDir dir;
  const std::string target = dir.File("agent");
  ASSERT_FALSE(installHostAgentBinary("  ", target));
  auto self = base::RunningExecutable();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(ReadOrEmpty(target), ReadOrEmpty(*self));
  EXPECT_EQ(FileMode(target), 0755);
}

// The copy goes to a temporary sibling named target plus ".tmp-" plus a suffix, and the rename
// onto target fails.
TEST(InstallBinaryTest, FailedRenameRemovesTemporaryFile) {
  TempDir dir;
  const std::string source = dir.File("src");
  ASSERT_FALSE(base::WriteFile(source, "x", 0644));
  // A non-empty directory cannot be replaced by a file.
  const std::string target = dir.File("target");
  ASSERT_FALSE(base::MkdirAll(target + "/child", 0755));
  base::Error err = installHostAgentBinary(source, target);
  ASSERT_TRUE(err);
  // The message starts with the rename of the temporary path and ends with the system error for
  // the target.
  EXPECT_EQ(err.message().rfind("rename " + target + ".tmp-", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(" " + target + ": is a directory"), std::string::npos) << err.message();
  // Only src and the untouched target directory remain, so the temporary copy was removed after
  // the failed rename.
  EXPECT_EQ(testsupport::ListDir(dir.path()), (Strings{"src", "target"})) << "no temporary file is left";
  EXPECT_TRUE(base::FileExists(target + "/child"));
}

// ---------------------------------------------------------------------------
// Service managers

TEST(ServiceControlTest, InvocationsInOrder) {
  // Each method of ServiceControl must make exactly one call, with the program and arguments
  // shown.
  struct Case {
    const char* name;
    std::function<base::Error(const ServiceControl&, const base::Context&)> call;
    RecordedCall want;
  };
  // A path with blanks, backslashes and an apostrophe. The PowerShell command puts it in single
  // quotes and doubles the apostrophe.
  const std::string path = R"(C:\Program Files\ZEL's\zel-node-agent.exe)";
  const std::vector<Case> cases = {
      {.name = "daemon-reload",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.DaemonReload(c); },
       .want = {"systemctl", {"daemon-reload"}}},
      {.name = "enable",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.EnableNow(c, "u.service"); },
       .want = {"systemctl", {"enable", "--now", "u.service"}}},
      {.name = "stop",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.Stop(c, "u.service"); },
       .want = {"systemctl", {"stop", "u.service"}}},
      {.name = "restart",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.Restart(c, "u.service"); },
       .want = {"systemctl", {"restart", "u.service"}}},
      {.name = "is-active",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.IsActive(c, " u.service "); },
       .want = {"systemctl", {"is-active", "u.service"}}},
      {.name = "end task",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.EndTask(c, R"(\ZEL\Node Agent)"); },
       .want = {"schtasks", {"/End", "/TN", R"(\ZEL\Node Agent)"}}},
      {.name = "run task",
       .call = [](const ServiceControl& s, const base::Context& c) { return s.RunTask(c, "T"); },
       .want = {"schtasks", {"/Run", "/TN", "T"}}},
      {.name = "stop process",
       .call = [&path](const ServiceControl& s, const base::Context& c) { return s.StopProcessByPath(c, path); },
       .want =
           {"powershell",
            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
             R"(Get-Process zel-node-agent -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq 'C:\Program Files\ZEL''s\zel-node-agent.exe' } | Stop-Process -Force -ErrorAction SilentlyContinue)"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRunner runner;
    // The output "active" lets IsActive succeed. The other calls do not depend on the output, so
    // one reply serves every case.
    runner.OnProgram("systemctl", FakeRunner::Ok("active\n"));
    ServiceControl control(Borrowed(runner));
    EXPECT_FALSE(tc.call(control, base::Context::Background()));
    // The runner is new in each case, so exactly one recorded call means nothing else was run.
    EXPECT_EQ(runner.Calls(), std::vector<RecordedCall>{tc.want});
  }
}

// Success needs the trimmed output to equal active exactly. Other output gives a not-active error,
// a non-zero exit gives the runner's own error, and a blank unit returns success without any call.
TEST(ServiceControlTest, IsActiveResults) {
  struct Case {
    const char* name;
    const char* unit;
    FakeRunner::Reply reply;
    std::string want;
    size_t calls;
  };
  // The call counts show that the blank unit case never reaches the runner.
  const std::vector<Case> cases = {
      {.name = "active", .unit = "n.service", .reply = FakeRunner::Ok(" active \n"), .want = "", .calls = 1},
      {.name = "activating",
       .unit = "n.service",
       .reply = FakeRunner::Ok("activating\n"),
       .want = "systemd unit n.service is not active: activating",
       .calls = 1},
      {.name = "non-zero exit gives the runner's error",
       .unit = "n.service",
       .reply = FakeRunner::Fail("inactive\n", "exit status 3"),
       .want = "systemctl is-active n.service: exit status 3\ninactive",
       .calls = 1},
      {.name = "blank unit skips", .unit = " ", .reply = FakeRunner::Fail(), .want = "", .calls = 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRunner runner;
    runner.OnProgram("systemctl", tc.reply);
    EXPECT_EQ(ServiceControl(Borrowed(runner)).IsActive(base::Context::Background(), tc.unit).message(), tc.want);
    EXPECT_EQ(runner.Calls().size(), tc.calls);
  }
}

// Both the schtasks end and the PowerShell stop fail here, yet both still run.
TEST(ServiceControlTest, WindowsStopRunsBothHalvesWhateverTheFirstGave) {
  FakeRunner runner;
  runner.OnProgram("schtasks", FakeRunner::Fail("ERROR: task not running"));
  runner.OnProgram("powershell", FakeRunner::Fail());
  // The return value is not checked; only the recorded calls are asserted.
  ServiceControl(Borrowed(runner)).StopWindowsNodeAgent(base::Context::Background(), "T", "C:\\zel.exe");
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (RecordedCall{"schtasks", {"/End", "/TN", "T"}}));
  EXPECT_EQ(calls[1].name, "powershell");
}

// A default-constructed ServiceControl runs real programs. PATH points at an empty temporary
// directory, so systemctl cannot be found.
TEST(ServiceControlTest, NullRunnerStartsRealProcesses) {
  // With no runner the real program runs; a missing one is an error naming it.
  TempDir dir;
  // A null getenv result would be undefined behaviour for a std::string, so an unset PATH is saved
  // as an empty string.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  base::Error err = ServiceControl().DaemonReload(base::Context::Background());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(err);
  // Only the prefix is checked, because the text after it comes from the failed start and can vary
  // by system.
  EXPECT_EQ(err.message().rfind("systemctl daemon-reload: ", 0), 0u) << err.message();
}

// ---------------------------------------------------------------------------
// Command output

TEST(ServiceOutputTest, ResultLines) {
  // The values are short so each output format below can be read at a glance.
  UpdateServiceResult r;
  r.UnitName = "u.service";
  r.UnitPath = "/etc/systemd/system/u.service";
  r.BinaryPath = "/usr/local/bin/zel-host-agent";
  r.Started = true;
  r.Unit = "U\n";
  r.SelfUnit = "S\n";
  r.MonitorUnit = "M\n";
  r.SelfUnitName = "s.service";
  r.MonitorUnitName = "m.service";
  EXPECT_EQ(installUpdaterOutput(r, false),
            "updater_service=u.service unit=/etc/systemd/system/u.service binary=/usr/local/bin/zel-host-agent "
            "started=true self_updater=s.service monitor_service=m.service\n");
  // With true, only the three unit texts are printed, one after another in the order updater, self
  // updater, monitor.
  EXPECT_EQ(installUpdaterOutput(r, true), "U\nS\nM\n");
  // The dry-run text of the plain install includes the monitor but not the self updater.
  EXPECT_EQ(installServiceDryRunText(r), "U\nM\n");
  // This result line leaves out the self_updater field; the rest matches the first line.
  EXPECT_EQ(installServiceResultLine(r),
            "updater_service=u.service unit=/etc/systemd/system/u.service binary=/usr/local/bin/zel-host-agent "
            "started=true monitor_service=m.service\n");
  // Unset fields still print their key, with an empty value, and an unset Started prints false.
  UpdateServiceResult bare;
  bare.UnitName = "u";
  EXPECT_EQ(installUpdaterOutput(bare, false),
            "updater_service=u unit= binary= started=false self_updater= monitor_service=\n");
}

// RunInstallUpdater ignores the caller's mesh region and self-update version. Both units take the
// build version of this executable as their version.
TEST_F(InstallUpdateServiceTest, RunInstallUpdaterDryRunPrintsThreeUnitsWithFixedChoices) {
  cfg_.DryRun = true;
  cfg_.RuntimeConfig.MeshRegion = "eu";  // not an option of install-updater
  cfg_.RuntimeConfig.NodeName = "n";
  cfg_.SelfUpdateVersion = "9.9.9";
  cfg_.CurrentVersion = "1.0.0";
  auto out = RunInstallUpdater(base::Context::Background(), Borrowed(runner_), cfg_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->find("--mesh-region"), std::string::npos);
  // The self updater's --current-version is the build version, followed by a blank so that a mere
  // prefix of the version cannot match.
  EXPECT_NE(out->find("update-host-agent-loop --cluster-id c1 --state-dir /var/lib/zel-node-agent --binary-path " +
                      cfg_.BinaryInstallPath + " --current-version " + std::string(base::BuildVersion()) + " "),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("9.9.9"), std::string::npos);
  UpdateServiceConfig plain = cfg_;
  plain.RuntimeConfig.MeshRegion = "";
  // The units run a copy of this executable, so its own version.
  plain.SelfUpdateVersion = std::string(base::BuildVersion());
  // Equal to the plain concatenation of the three builder texts for a config without a region and
  // with the build version as the self-update version.
  EXPECT_EQ(*out, *buildUpdateServiceUnit(plain) + buildHostAgentSelfUpdateUnit(plain)->Text +
                      buildHostAgentMonitorUnit(plain)->Text);
  // A dry run through the command also makes no calls and writes no files.
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(ListDir(dir_.path()), Strings{"built-agent"});
}

TEST_F(InstallUpdateServiceTest, RunInstallUpdaterRealRunWithoutSelfUpdaterAndMonitor) {
  cfg_.InstallSelfUpdater = false;
  cfg_.InstallMonitor = false;
  cfg_.ManageSystemd = false;  // the command decides: not a dry run, so systemd is managed
  auto out = RunInstallUpdater(base::Context::Background(), Borrowed(runner_), cfg_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The printed line reports started=true and empty self updater and monitor fields.
  EXPECT_EQ(*out, "updater_service=zel-host-agent-updater-zel-node-agent.service unit=" +
                      UnitPath("zel-host-agent-updater-zel-node-agent.service") + " binary=" + cfg_.BinaryInstallPath +
                      " started=true self_updater= monitor_service=\n");
  // The reload and a single enable show that systemd was managed even though ManageSystemd was
  // false.
  EXPECT_EQ(runner_.CallLines(), (Strings{"systemctl daemon-reload",
                                          "systemctl enable --now zel-host-agent-updater-zel-node-agent.service"}));
}

// The settings are checked even when nothing would be written, and the message names both missing
// settings in the usual order.
TEST_F(InstallUpdateServiceTest, RunInstallUpdaterMissingKeyFailsInDryRunToo) {
  cfg_.DryRun = true;
  cfg_.RuntimeConfig.ClusterAuthorityPublicKey = "";
  cfg_.RuntimeConfig.FabricRegistryRecordsJSON = "";
  auto out = RunInstallUpdater(base::Context::Background(), Borrowed(runner_), cfg_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "missing required update service settings: fabric-registry-records-json, cluster-authority-public-key");
}

// ---------------------------------------------------------------------------
// FakeRunner, which other tests rely on

TEST(FakeRunnerTest, LookupOrderSequencesAndErrorShape) {
  // Replies set with On for an exact program and argument list are used in order, and the last one
  // keeps repeating. Calls that match none of them fall back to the OnProgram reply for the
  // program.
  FakeRunner runner;
  runner.On("docker", {"inspect", "a"}, FakeRunner::Ok("first"));
  runner.On("docker", {"inspect", "a"}, FakeRunner::Ok("second"));
  runner.OnProgram("docker", FakeRunner::Fail("  no such container \n"));
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(runner.Run(ctx, "docker", {"inspect", "a"}).output, "first");
  EXPECT_EQ(runner.Run(ctx, "docker", {"inspect", "a"}).output, "second");
  EXPECT_EQ(runner.Run(ctx, "docker", {"inspect", "a"}).output, "second");  // the last repeats
  // Unmatched arguments, so the OnProgram failure answers.
  auto failed = runner.Run(ctx, "docker", {"run", "-e", "ZEL_JOIN_TOKEN=s3cret", "img"});
  EXPECT_EQ(failed.output, "  no such container \n");
  // The error shows the value after ZEL_JOIN_TOKEN= as ***. It gives exit status 1 by default and
  // trims the output, while the raw output field stays untrimmed.
  EXPECT_EQ(failed.err.message(), "docker run -e ZEL_JOIN_TOKEN=*** img: exit status 1\nno such container");
  // A program with no reply at all succeeds.
  EXPECT_FALSE(runner.Run(ctx, "modprobe", {"tun"}).err);  // default: success
  // All four docker calls are recorded, whichever reply answered them.
  EXPECT_EQ(runner.CallsTo("docker").size(), 4u);
  // Recorded calls keep the real arguments.
  EXPECT_EQ(runner.Calls()[3].args[2], "ZEL_JOIN_TOKEN=s3cret");
  runner.ClearCalls();
  EXPECT_TRUE(runner.Calls().empty());
}

// Four threads make 100 calls each, and every call must get its own argument back. The total of
// 400 recorded calls shows that none was lost.
TEST(FakeRunnerTest, HandlerAndConcurrentCalls) {
  FakeRunner runner;
  // A handler answers each call from its own arguments, instead of returning a fixed reply.
  runner.OnProgram("echo", [](const base::Context&, const std::string&, const Strings& args) {
    return FakeRunner::Ok(args.empty() ? "" : args[0]);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&runner, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string arg = std::to_string(t * 1000 + i);
        EXPECT_EQ(runner.Run(base::Context::Background(), "echo", {arg}).output, arg);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runner.Calls().size(), 400u);
}

// Each row gives a script, a flag, a new value and whether to quote it. Together the rows show
// that only the first line containing the flag is changed.
TEST(ReplaceCLIArgTest, Table) {
  struct Case {
    const char* name;
    std::string script;
    std::string flag;
    std::string value;
    bool quoted;
    std::string want;
  };
  // A blank value removes the flag and its old value. A missing flag is added right after the
  // first update-loop, or the script is left as it is when there is none, and the existing line
  // endings are kept.
  const std::vector<Case> cases = {
      {"plain value replaced", "run update-loop --version 1.0 --x y", "--version", "2.0", false,
       "run update-loop --version 2.0 --x y"},
      {"quoted value replaced", "agent --path \"C:\\old dir\\a.exe\" --n 1", "--path", " C:\\new\\b.exe ", true,
       "agent --path \"C:\\new\\b.exe\" --n 1"},
      {"quoted flag whose old value is bare", "agent --path old --n 1", "--path", "new", true,
       "agent --path \"new\" --n 1"},
      {"unterminated quote drops the rest", "agent --path \"old --n 1", "--path", "new", true, "agent --path \"new\""},
      {"only the first line with the flag", "a --v 1\nb --v 2", "--v", "3", false, "a --v 3\nb --v 2"},
      // The blanks on both sides of the removed pair stay: only trailing ones go.
      {"empty value removes the flag and its value", "x update-loop --v 1 --w 2", "--v", " ", false,
       "x update-loop  --w 2"},
      {"empty value at the line end leaves no trailing space", "x update-loop --v 1", "--v", "", false,
       "x update-loop"},
      {"flag without value at the end", "x --v", "--v", "9", false, "x --v 9"},
      {"tabs after the flag", "x --v\t\t1 y", "--v", "2", false, "x --v 2 y"},
      {"missing flag inserted after update-loop", "exec bin update-loop --a b\nupdate-loop", "--v", "2", false,
       "exec bin update-loop --v 2 --a b\nupdate-loop"},
      {"missing flag inserted quoted", "bin update-loop", "--p", "a b", true, "bin update-loop --p \"a b\""},
      {"missing flag, no update-loop", "bin run", "--v", "2", false, "bin run"},
      {"missing flag, empty value", "bin update-loop", "--v", "", false, "bin update-loop"},
      {"windows line ends stay", "a --v 1\r\nb", "--v", "2", false, "a --v 2\r\nb"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the loop has no SCOPED_TRACE.
    EXPECT_EQ(replaceCLIArg(c.script, c.flag, c.value, c.quoted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zel::hostagent
