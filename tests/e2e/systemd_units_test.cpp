// The units that install-updater writes, loaded and started by a real systemd
// (systemd-nspawn on the cached Debian root): the processes must run with
// exactly the arguments the operator gave, whatever characters they hold.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "support/process.h"
#include "support/systemd_container.h"

namespace zel {
namespace {

using testsupport::ProcessResult;
using testsupport::SystemdContainer;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// A value systemd would change if the unit quoting were wrong: specifiers,
// variables, quotes, backslashes, spaces and a comment sign.
const std::string kRecords = R"([{"note":"50% %n $HOME ${USER} \"q\" back\\slash # x"}])";
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The self-updater and monitor units run a copy of the installing executable:
// they start from its version.
const std::string kOwnVersion(zel::base::BuildVersion());

// A stand-in docker.service, since the units require one and the container
// has no engine.
const char kDockerUnit[] =
    "[Unit]\nDescription=stand-in engine\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
    "ExecStart=/bin/true\n";

// Each test boots a systemd container that shares a temporary host directory holding a copy of the
// agent binary. It then installs and loads a docker.service unit so the units that require one can
// start.
class SystemdUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test when this host cannot run the systemd container.
    ZEL_REQUIRE_SYSTEMD_OR_SKIP();
    // The agent binary is copied into the shared directory, which the container sees as /share.
    ProcessResult cp = testsupport::RunProcess({"/bin/cp", testsupport::AgentBinary(), share_.File("zel-host-agent")});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    std::string why;
    // Boot gets the share path; on failure, why carries the reason.
    ASSERT_TRUE(box_.Boot(share_.path(), &why)) << why;
    // The unit text is written on the host side of the share. It is then copied into
    // /etc/systemd/system inside the container, and daemon-reload makes systemd pick it up.
    std::ofstream(share_.File("docker.service")) << kDockerUnit;
    ProcessResult r = box_.Shell("cp /share/docker.service /etc/systemd/system/ && systemctl daemon-reload");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // waitMainPID waits for a unit's main process to have started this program.
  int waitMainPID(const std::string& unit) {
    // Polls up to 100 times, sleeping 0.1s inside the container between tries, about ten seconds
    // in all. A main PID only counts once its argv[0] is the installed binary path, so a process
    // still running another program is skipped. Returns 0 on timeout.
    for (int i = 0; i < 100; ++i) {
      int pid = box_.MainPID(unit);
      if (pid > 0) {
        Lines cmd = box_.Cmdline(pid);
        if (!cmd.empty() && cmd[0] == "/usr/local/bin/zel-host-agent") return pid;
      }
      box_.Exec({"sleep", "0.1"});
    }
    return 0;
  }

  // Host directory mounted in the container as /share; it lives as long as the fixture.
  TempDir share_;
  SystemdContainer box_;
};

// install-updater, run from the share, installs the binary at /usr/local/bin and writes three
// units. Each unit must load, pass systemd-analyze verify, run with exactly the expected argv, and
// stay active.
TEST_F(SystemdUnitsTest, InstallUpdaterUnitsRunWithExactArguments) {
  ProcessResult r =
      box_.Exec({"/share/zel-host-agent", "install-updater", "-cluster-id", "c1", "-cluster-authority-public-key", kKey,
                 "-fabric-registry-records-json", kRecords, "-monitor-container", "extra-1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The summary line names the updater service and its unit path, the installed binary, that it
  // started, the self-updater and the monitor service.
  EXPECT_EQ(r.out,
            "updater_service=zel-host-agent-updater-zel-node-agent.service "
            "unit=/etc/systemd/system/zel-host-agent-updater-zel-node-agent.service "
            "binary=/usr/local/bin/zel-host-agent started=true self_updater=zel-host-agent-self-updater.service "
            "monitor_service=zel-host-agent-monitor-zel-node-agent.service\n");

  struct Case {
    std::string unit;
    Lines args;
  };
  // Expected arguments after the binary path for each unit. kRecords must arrive byte for byte, so
  // any quoting error or specifier expansion shows up here. The self-updater and monitor carry
  // kOwnVersion, and -monitor-container extra-1 becomes a second --watch-container after
  // zel-node-agent.
  const std::vector<Case> cases = {
      {.unit = "zel-host-agent-updater-zel-node-agent.service",
       .args = {"update-loop",
                "--cluster-id",
                "c1",
                "--state-dir",
                "/var/lib/zel-node-agent",
                "--container-name",
                "zel-node-agent",
                "--product",
                "zel-node-agent",
                "--current-version",
                "0.2.355-rescue-hold",
                "--interval-seconds",
                "120",
                "--initial-delay-seconds",
                "15",
                "--jitter",
                "0.150",
                "--health-timeout-seconds",
                "30",
                "--fabric-registry-records-json",
                kRecords,
                "--cluster-authority-public-key",
                kKey}},
      {.unit = "zel-host-agent-self-updater.service",
       .args = {"update-host-agent-loop", "--cluster-id", "c1", "--state-dir", "/var/lib/zel-node-agent",
                "--binary-path", "/usr/local/bin/zel-host-agent", "--current-version", kOwnVersion,
                "--interval-seconds", "120", "--initial-delay-seconds", "45", "--jitter", "0.150",
                "--fabric-registry-records-json", kRecords, "--cluster-authority-public-key", kKey}},
      {.unit = "zel-host-agent-monitor-zel-node-agent.service",
       .args = {"monitor-loop",
                "--cluster-id",
                "c1",
                "--state-dir",
                "/var/lib/zel-node-agent",
                "--current-version",
                kOwnVersion,
                "--interval-seconds",
                "60",
                "--disk-warn-percent",
                "80",
                "--disk-cleanup-percent",
                "85",
                "--disk-critical-percent",
                "95",
                "--cleanup-docker",
                "--watch-container",
                "zel-node-agent",
                "--watch-container",
                "extra-1",
                "--fabric-registry-records-json",
                kRecords,
                "--cluster-authority-public-key",
                kKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // -P prints only the property value, so the output is exactly "loaded\n".
    ProcessResult load = box_.Exec({"systemctl", "show", "-P", "LoadState", c.unit});
    EXPECT_EQ(load.out, "loaded\n");
    ProcessResult verify = box_.Exec({"systemd-analyze", "verify", "/etc/systemd/system/" + c.unit});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    // On timeout the ASSERT stops the loop and prints the unit's status.
    int pid = waitMainPID(c.unit);
    ASSERT_GT(pid, 0) << box_.Exec({"systemctl", "status", "--no-pager", c.unit}).out;
    Lines want = {"/usr/local/bin/zel-host-agent"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    // The process argv inside the container is compared element by element with the expected list.
    EXPECT_EQ(box_.Cmdline(pid), want);
    // On failure the unit's journal is printed.
    EXPECT_EQ(box_.Exec({"systemctl", "is-active", c.unit}).out, "active\n")
        << box_.Exec({"journalctl", "--no-pager", "-u", c.unit}).out;
  }
}

}  // namespace
}  // namespace zel
