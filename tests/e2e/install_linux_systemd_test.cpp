// install-linux inside a real systemd (systemd-nspawn on the cached Debian
// root): the built executable installs a stand-in node agent from a signed
// Linux join bundle, and systemd itself must hand the node agent exactly the
// runtime configuration and start the updater with exactly its arguments,
// whatever characters the values hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "hostagent/config/config.h"
#include "hostagent/config/internal.h"
#include "hostagent/config/profile.h"
#include "hostagent/linux/linux.h"
#include "support/authority_test_authority.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"
#include "support/systemd_container.h"

namespace zel {
namespace {

using base::json::Value;
using testsupport::ProcessResult;
using testsupport::SystemdContainer;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// The stand-in node agent: it copies its environment, NUL-separated, into
// its state directory (when it has one) and then waits to be stopped.
const char kStandInSource[] = R"(#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
extern char **environ;
int main(void) {
  const char *dir = getenv("ZEL_NODE_STATE_DIR");
  if (dir) {
    char path[4096], tmp[4200];
    snprintf(path, sizeof path, "%s/stand-in.environ", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 3;
    for (char **e = environ; *e; ++e) {
      if (write(fd, *e, strlen(*e) + 1) < 0) return 4;
    }
    close(fd);
    rename(tmp, path);
  }
  for (;;) pause();
}
)";

// Values systemd would change if an environment file or a unit were quoted
// the unit way or not at all: quotes, backslashes, specifiers, variables,
// spaces, a comment sign.
const std::string kTricky = R"(a "q" back\slash 50% %n $HOME ${X} `id` # end 'it')";
const std::string kJoinToken = "jt-" + kTricky;
// base::json::Quote escapes the tricky text, so the records stay valid JSON while still carrying
// quotes, backslashes and specifiers through to both services' environments.
const std::string kRecords =
    R"([{"schema_version":"zel.fabric_registry_gossip.v1","note":)" + base::json::Quote(kTricky) + "}]";

class InstallLinuxSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment check runs before anything is copied or compiled, so a skipped test does no
    // work.
    ZEL_REQUIRE_SYSTEMD_OR_SKIP();
    // share_ is later seen inside the container as /share (the test runs /share/zel-host-agent),
    // so the real agent binary must be copied in before the container boots.
    ProcessResult cp = testsupport::RunProcess({"/bin/cp", testsupport::AgentBinary(), share_.File("zel-host-agent")});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    // The std::ofstream temporary is flushed and closed at the end of this statement, so gcc below
    // reads the complete source.
    std::ofstream(share_.File("stand-in.c")) << kStandInSource;
    ProcessResult cc = testsupport::RunProcess(
        {"/usr/bin/gcc", "-static", "-O1", "-o", share_.File("stand-in"), share_.File("stand-in.c")});
    ASSERT_EQ(cc.exit_code, 0) << cc.out << cc.err;
    std::string why;
    ASSERT_TRUE(box_.Boot(share_.path(), &why)) << why;
  }

  // waitMainPID waits for a unit's main process to run program.
  int waitMainPID(const std::string& unit, const std::string& program) {
    // 100 tries with a 0.1 s sleep run inside the container give roughly a ten second budget
    // before giving up.
    for (int i = 0; i < 100; ++i) {
      int pid = box_.MainPID(unit);
      if (pid > 0) {
        Lines cmd = box_.Cmdline(pid);
        // A positive PID alone is not enough: the main process must also be the expected
        // executable, and an empty command line counts as not ready yet.
        if (!cmd.empty() && cmd[0] == program) return pid;
      }
      box_.Exec({"sleep", "0.1"});
    }
    // 0 means timeout; every caller asserts the PID is greater than zero and prints the unit's
    // journal on failure.
    return 0;
  }

  // waitFile waits for a file inside the container and returns its bytes.
  std::string waitFile(const std::string& path) {
    // Same ten second budget as waitMainPID; cat exits non-zero while the file does not exist yet.
    for (int i = 0; i < 100; ++i) {
      ProcessResult r = box_.Exec({"cat", path});
      if (r.exit_code == 0) return r.out;
      box_.Exec({"sleep", "0.1"});
    }
    // On timeout the empty string is returned, which cannot be told from an empty file, so the
    // later comparison fails instead.
    return "";
  }

  // Keeps only entries beginning with ZEL_, in their original order, so comparisons ignore
  // variables systemd adds itself but still check ordering; rfind with position 0 is a prefix
  // test.
  Lines zelEntries(const Lines& environ) {
    Lines out;
    for (const std::string& e : environ) {
      if (e.rfind("ZEL_", 0) == 0) out.push_back(e);
    }
    return out;
  }

  // systemd-analyze verify must exit 0, so a unit that merely happens to start is not enough.
  void expectVerified(const std::string& unitPath) {
    ProcessResult verify = box_.Exec({"systemd-analyze", "verify", unitPath});
    EXPECT_EQ(verify.exit_code, 0) << unitPath << "\n" << verify.out << verify.err;
  }

  TempDir share_;
  SystemdContainer box_;
};

TEST_F(InstallLinuxSystemdTest, BundleInstallRunsNodeAgentAndUpdaterExactly) {
  // The artifact is the stand-in, offered from a local artifact endpoint.
  ASSERT_EQ(testsupport::RunProcess({"/bin/mkdir", share_.File("artifacts")}).exit_code, 0);
  ASSERT_EQ(
      testsupport::RunProcess({"/bin/cp", share_.File("stand-in"), share_.File("artifacts/zel-node-agent")}).exit_code,
      0);
  auto artifact = base::ReadFile(share_.File("stand-in"));
  ASSERT_TRUE(artifact.ok());

  // A state directory with spaces, a percent sign and a dollar sign must reach the node agent, the
  // updater's arguments and the dumped file unchanged.
  const std::string stateDir = "/var/lib/zel/nodes/edge 1 50% $X";
  testsupport::TestAuthority signer;
  Value profile = testsupport::LinuxProfile(signer);
  testsupport::SetMember(profile, "node_name", Value::String("Edge 1"));
  testsupport::SetMember(profile, "join_token", Value::String(kJoinToken));
  // Value::Raw inserts kRecords as the JSON array it already is, not as a string.
  testsupport::SetMember(profile, "fabric_registry_records", Value::Raw(kRecords));
  testsupport::SetMember(profile, "state_dir", Value::String(stateDir));
  testsupport::SetMember(profile, "mesh_site_id", Value::String("site $HOME 5%"));
  testsupport::SetMember(profile, "mesh_region", Value::String("eu west"));
  Value art = Value::Object();
  art.Set("kind", Value::String("executable"));
  art.Set("file_name", Value::String("zel-node-agent"));
  art.Set("sha256", Value::String(base::Sha256Hex(*artifact)));
  art.Set("size_bytes", Value::Int(static_cast<int64_t>(artifact->size())));
  testsupport::SetMember(profile, "node_agent_artifact", std::move(art));
  Value endpoints = Value::Array();
  endpoints.Push(Value::String("/share/artifacts/"));
  testsupport::SetMember(profile, "artifact_endpoints", std::move(endpoints));
  testsupport::JoinBundleParams params;
  params.profile_key = "linux_install_profile";
  params.profile = base::json::Encode(profile);
  ASSERT_FALSE(base::WriteFile(share_.File("bundle.json"), testsupport::BuildJoinBundle(signer, params), 0600));

  // The channel holds kTricky and travels as a single argument; it must come back as the updater's
  // last argument exactly.
  const std::string channel = "beta " + kTricky;
  ProcessResult r = box_.Exec({"/share/zel-host-agent", "install-linux", "-join-bundle", "/share/bundle.json",
                               "-host-agent-source-path", "/share/stand-in", "-auto-update-channel", channel,
                               "-auto-update-current-version", "1.2.3"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "node=Edge 1 install_dir=/opt/zel/edge-1 state_dir=" + stateDir +
                       " node_agent=/opt/zel/edge-1/zel-node-agent unit=zel-node-agent-edge-1.service "
                       "downloaded=true started=true updater_unit=zel-host-agent-updater-edge-1.service "
                       "updater_started=true\n"
                       "next: approve the join request in the platform admin panel, then the Linux node-agent will "
                       "finish bootstrap and start heartbeats\n");
  // Neither stream may contain any part of the join token.
  EXPECT_EQ(r.out.find("jt-"), std::string::npos);
  EXPECT_EQ(r.err.find("jt-"), std::string::npos);

  // The node agent: active, started from its place, with exactly the
  // runtime configuration's environment.
  const std::string unit = "zel-node-agent-edge-1.service";
  int pid = waitMainPID(unit, "/opt/zel/edge-1/zel-node-agent");
  ASSERT_GT(pid, 0) << box_.Exec({"journalctl", "--no-pager", "-u", unit}).out;
  EXPECT_EQ(box_.Exec({"systemctl", "is-active", unit}).out, "active\n");
  // The node agent is started with no arguments at all; its configuration arrives only through the
  // environment.
  EXPECT_EQ(box_.Cmdline(pid), (Lines{"/opt/zel/edge-1/zel-node-agent"}));

  // The expected environment is derived by the library from the same signed bundle, with Replace
  // set to true on a copy of its runtime configuration.
  auto loaded = hostagent::LoadLinuxJoinBundle(share_.File("bundle.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const hostagent::LinuxInstallConfig want = hostagent::LinuxInstallConfigFromProfile(*loaded);
  hostagent::RuntimeConfig runtime = want.RuntimeConfig;
  runtime.Replace = true;
  const Lines wantEnv = hostagent::NodeAgentEnvWithStateDir(stateDir, runtime);
  const Lines gotEnv = zelEntries(box_.Environ(pid));
  // Compared as whole ordered lists, so a missing, extra, reordered or altered ZEL_ entry fails.
  EXPECT_EQ(gotEnv, wantEnv);
  // Spelled out for the values that matter most.
  EXPECT_NE(std::find(gotEnv.begin(), gotEnv.end(), "ZEL_JOIN_TOKEN=" + kJoinToken), gotEnv.end());
  EXPECT_NE(std::find(gotEnv.begin(), gotEnv.end(), "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kRecords), gotEnv.end());
  EXPECT_NE(std::find(gotEnv.begin(), gotEnv.end(), "ZEL_NODE_STATE_DIR=" + stateDir), gotEnv.end());
  // The node agent's own view agrees byte for byte.
  const std::string dumped = waitFile(stateDir + "/stand-in.environ");
  Lines dumpedEnv;
  // Splits on NUL; the final entry ends with NUL, so no empty entry is added. Example:
  // "A=1\0B=2\0" (8 bytes) yields A=1 with start 4, then B=2 with start 8, and the loop ends.
  for (size_t start = 0; start < dumped.size();) {
    size_t end = dumped.find('\0', start);
    if (end == std::string::npos) end = dumped.size();
    dumpedEnv.push_back(dumped.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(zelEntries(dumpedEnv), wantEnv);

  // The updater: loaded, running with exactly its command line (the
  // stand-in in the host agent's place shows what systemd passed).
  const std::string updater = "zel-host-agent-updater-edge-1.service";
  EXPECT_EQ(box_.Exec({"systemctl", "show", "-P", "LoadState", updater}).out, "loaded\n");
  int updaterPID = waitMainPID(updater, "/opt/zel/edge-1/zel-host-agent");
  ASSERT_GT(updaterPID, 0) << box_.Exec({"journalctl", "--no-pager", "-u", updater}).out;
  // The locality group id equals the site id because the profile sets no group of its own.
  EXPECT_EQ(box_.Cmdline(updaterPID), (Lines{"/opt/zel/edge-1/zel-host-agent",
                                             "update-loop",
                                             "--cluster-id",
                                             "cluster-test",
                                             "--state-dir",
                                             stateDir,
                                             "--current-version",
                                             "1.2.3",
                                             "--os",
                                             "linux",
                                             "--arch",
                                             "amd64",
                                             "--install-type",
                                             "linux_binary",
                                             "--binary-path",
                                             "/opt/zel/edge-1/zel-node-agent",
                                             "--systemd-unit",
                                             unit,
                                             "--health-timeout-seconds",
                                             "30",
                                             "--interval-seconds",
                                             "120",
                                             "--initial-delay-seconds",
                                             "15",
                                             "--host-agent-update-status-enabled",
                                             "--host-agent-current-version",
                                             "1.2.3",
                                             "--host-agent-binary-path",
                                             "/opt/zel/edge-1/zel-host-agent",
                                             "--cluster-authority-public-key",
                                             signer.PublicKeyB64(),
                                             "--mesh-region",
                                             "eu west",
                                             "--mesh-site-id",
                                             "site $HOME 5%",
                                             "--mesh-locality-group-id",
                                             "site $HOME 5%",
                                             "--channel",
                                             channel}));
  // Of the ZEL_ variables, the updater receives only the registry records; the join token is not
  // among them.
  EXPECT_EQ(zelEntries(box_.Environ(updaterPID)), (Lines{"ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kRecords}));
  EXPECT_NE(box_.Exec({"systemctl", "show", "-P", "ExecStart", updater}).out.find("update-loop"), std::string::npos);

  expectVerified("/etc/systemd/system/" + unit);
  expectVerified("/etc/systemd/system/" + updater);
  // Both environment files are 600 because the node agent's holds the join token; the executable
  // stays 755.
  EXPECT_EQ(box_.Exec({"stat", "-c", "%a %n", "/etc/zel/edge-1/zel-node-agent.env",
                       "/etc/zel/edge-1/zel-host-agent-updater.env", "/opt/zel/edge-1/zel-node-agent"})
                .out,
            "600 /etc/zel/edge-1/zel-node-agent.env\n600 /etc/zel/edge-1/zel-host-agent-updater.env\n"
            "755 /opt/zel/edge-1/zel-node-agent\n");

  // Installing again over the running node agent stops it, replaces the
  // executable and starts it afresh.
  ProcessResult again = box_.Exec({"/share/zel-host-agent", "install-linux", "-join-bundle", "/share/bundle.json",
                                   "-host-agent-source-path", "/share/stand-in", "-auto-update-enabled=false"});
  // The second install passes -auto-update-enabled=false and no channel or version, and must still
  // succeed over the running unit.
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(" downloaded=true started=true "), std::string::npos) << again.out;
  int againPID = waitMainPID(unit, "/opt/zel/edge-1/zel-node-agent");
  EXPECT_GT(againPID, 0);
  // A different main PID shows the unit was really restarted, not left running.
  EXPECT_NE(againPID, pid);
  EXPECT_EQ(box_.Exec({"systemctl", "is-active", unit}).out, "active\n");
}

// Configuration comes from command-line options rather than a bundle.
TEST_F(InstallLinuxSystemdTest, OddDirectoriesFromOptions) {
  // Places with spaces, specifiers, variables and glob characters: the unit
  // must still find the executable and the environment file.
  const std::string installDir = "/opt/zel/odd $HOME 50%";
  // Glob characters and a percent specifier in the config directory must not be expanded by
  // systemd when it locates the environment file.
  const std::string configDir = "/etc/zel/odd [x]* 50%n";
  // The path is passed as $1, with sh as $0, so the shell never interprets the spaces, $HOME or %
  // in it.
  ProcessResult prep =
      box_.Exec({"/bin/sh", "-c", "mkdir -p \"$1\" && cp /share/stand-in \"$1/zel-node-agent\"", "sh", installDir});
  ASSERT_EQ(prep.exit_code, 0) << prep.err;
  ProcessResult r =
      box_.Exec({"/share/zel-host-agent", "install-linux", "-cluster-id", "c1", "-cluster-authority-public-key",
                 "KEY=", "-fabric-registry-records-json", kRecords, "-join-token", kJoinToken, "-node-name", "odd",
                 "-install-dir", installDir, "-config-dir", configDir, "-state-dir", "/var/lib/zel/odd",
                 "-auto-update-enabled=false"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // downloaded=false because no artifact comes from a bundle, and with auto-update off the updater
  // unit is empty and not started.
  EXPECT_NE(r.out.find(" downloaded=false started=true updater_unit= updater_started=false\n"), std::string::npos)
      << r.out;

  const std::string unit = "zel-node-agent-odd.service";
  int pid = waitMainPID(unit, installDir + "/zel-node-agent");
  ASSERT_GT(pid, 0) << box_.Exec({"journalctl", "--no-pager", "-u", unit}).out;
  const Lines env = zelEntries(box_.Environ(pid));
  EXPECT_NE(std::find(env.begin(), env.end(), "ZEL_JOIN_TOKEN=" + kJoinToken), env.end());
  // No region was given, so the node agent is expected to receive linux as its mesh region.
  EXPECT_NE(std::find(env.begin(), env.end(), "ZEL_MESH_REGION=linux"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "ZEL_NODE_STATE_DIR=/var/lib/zel/odd"), env.end());
  expectVerified("/etc/systemd/system/" + unit);
}

}  // namespace
}  // namespace zel
