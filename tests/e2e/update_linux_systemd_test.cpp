// The Linux node-agent update inside a real systemd (systemd-nspawn on the
// cached Debian root, sharing the host's network): install-linux places a
// stand-in node agent from a signed Linux join bundle, then `update` runs
// in the container against the control-plane simulator on the host's
// loopback over real QUIC, and systemd itself must show the new executable
// running with the new records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/update_client.h"
#include "sign/signing.h"
#include "support/authority_test_authority.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/systemd_container.h"

namespace zel {
namespace {

using base::json::Value;
using hostagent::NodeUpdatePlan;
using testsupport::ProcessResult;
using testsupport::SimHarness;
using testsupport::SystemdContainer;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// The stand-in node agent: it copies its environment, NUL-separated, into
// its state directory (when it has one) and waits to be stopped.
const char kStandInSource[] = R"(#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
extern char **environ;
const char *version = "stand-in " VERSION;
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

// Version 2 comes through the fabric, whose artifacts are kept small: the
// stand-in without libc, which only sleeps. Version 4 is the same stand-in
// run for a second, then exiting: Restart=always brings it back after ten,
// and `is-active` right after the restart would have passed it.
const std::string kTinySource = std::string(ZEL_TESTDATA_DIR) + "/node-agent-stand-in.c";

// Version 3 cannot run at all: its interpreter does not exist, so the exec
// fails inside systemd's own child before any program code runs, and the
// unit drops to its 10-second restart wait at once.
const char kCannotRun[] = "#!/nonexistent/zel-interpreter\n";

constexpr char kUnit[] = "zel-node-agent-edge-1.service";
constexpr char kUpdater[] = "zel-host-agent-updater-edge-1.service";
constexpr char kBinary[] = "/opt/zel/edge-1/zel-node-agent";
constexpr char kStateDir[] = "/share/state";

class UpdateLinuxSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEL_REQUIRE_SYSTEMD_OR_SKIP();
    ASSERT_TRUE(h_.ok());
    ProcessResult cp = testsupport::RunProcess({"/bin/cp", testsupport::AgentBinary(), share_.File("zel-host-agent")});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    std::ofstream(share_.File("stand-in.c")) << kStandInSource;
    ProcessResult cc = testsupport::RunProcess(
        {"/usr/bin/gcc", "-static", "-O1", "-DVERSION=\"1\"", "-o", share_.File("v1"), share_.File("stand-in.c")});
    ASSERT_EQ(cc.exit_code, 0) << cc.out << cc.err;
    cc = testsupport::RunProcess(
        {"/usr/bin/gcc", "-static", "-nostdlib", "-O2", "-fno-stack-protector", "-o", share_.File("v2"), kTinySource});
    ASSERT_EQ(cc.exit_code, 0) << cc.out << cc.err;
    cc = testsupport::RunProcess({"/usr/bin/gcc", "-static", "-nostdlib", "-O2", "-fno-stack-protector",
                                  "-DEXIT_AFTER=1", "-o", share_.File("v4"), kTinySource});
    ASSERT_EQ(cc.exit_code, 0) << cc.out << cc.err;
    ASSERT_FALSE(base::MkdirAll(share_.File("bin"), 0755));
    // A systemctl for the update alone: it holds the agent once, before the
    // chosen subcommand runs, and tells where through /share/held.
    ASSERT_FALSE(base::WriteFile(share_.File("bin/systemctl"),
                                 testsupport::HoldingWrapper("/usr/bin/systemctl", "/share/held", 2), 0755));
    // The node's state directory is shared, with the identity that pins
    // the simulator's authority.
    ASSERT_FALSE(base::MkdirAll(share_.File("state"), 0700));
    auto identity = base::ReadFile(base::JoinPath(h_.StateDir(), "identity.json"));
    ASSERT_TRUE(identity.ok());
    ASSERT_FALSE(base::WriteFile(share_.File("state/identity.json"), *identity, 0600));
    std::string why;
    ASSERT_TRUE(box_.Boot(share_.path(), &why)) << why;
    Install();
  }

  // Install places version 1 from a signed Linux join bundle; the updater
  // is a stand-in too, so only this test runs updates.
  void Install() {
    ASSERT_FALSE(base::MkdirAll(share_.File("artifacts"), 0755));
    auto v1 = base::ReadFile(share_.File("v1"));
    ASSERT_TRUE(v1.ok());
    ASSERT_FALSE(base::WriteFile(share_.File("artifacts/zel-node-agent"), *v1, 0755));
    testsupport::TestAuthority signer;
    Value profile = testsupport::LinuxProfile(signer, testsupport::kSimCluster);
    testsupport::SetMember(profile, "node_name", Value::String("edge-1"));
    testsupport::SetMember(profile, "fabric_registry_records", Value::Raw(h_.sim().RecordsJSON()));
    testsupport::SetMember(profile, "state_dir", Value::String(kStateDir));
    Value art = Value::Object();
    art.Set("kind", Value::String("executable"));
    art.Set("file_name", Value::String("zel-node-agent"));
    art.Set("sha256", Value::String(base::Sha256Hex(*v1)));
    art.Set("size_bytes", Value::Int(static_cast<int64_t>(v1->size())));
    testsupport::SetMember(profile, "node_agent_artifact", std::move(art));
    Value endpoints = Value::Array();
    endpoints.Push(Value::String("/share/artifacts"));
    testsupport::SetMember(profile, "artifact_endpoints", std::move(endpoints));
    testsupport::JoinBundleParams params;
    params.cluster_id = testsupport::kSimCluster;
    params.profile_key = "linux_install_profile";
    params.profile = base::json::Encode(profile);
    ASSERT_FALSE(base::WriteFile(share_.File("bundle.json"), testsupport::BuildJoinBundle(signer, params), 0600));
    ProcessResult r = box_.Exec({"/share/zel-host-agent", "install-linux", "-join-bundle", "/share/bundle.json",
                                 "-host-agent-source-path", "/share/v1", "-auto-update-current-version", "1.0.0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    v1PID_ = waitMainPID(kUnit, kBinary, 0);
    ASSERT_GT(v1PID_, 0) << journal(kUnit);
  }

  // waitMainPID waits for a unit's main process, other than notPID, to run
  // program.
  int waitMainPID(const std::string& unit, const std::string& program, int notPID) {
    for (int i = 0; i < 100; ++i) {
      int pid = box_.MainPID(unit);
      if (pid > 0 && pid != notPID) {
        Lines cmd = box_.Cmdline(pid);
        if (!cmd.empty() && cmd[0] == program) return pid;
      }
      box_.Exec({"sleep", "0.1"});
    }
    return 0;
  }
  std::string journal(const std::string& unit) { return box_.Exec({"journalctl", "--no-pager", "-u", unit}).out; }

  NodeUpdatePlan Plan(const std::string& action, const std::string& version, const std::string& bytes) {
    NodeUpdatePlan plan = testsupport::NodeAgentUpdatePlan(
        h_, {.action = action,
             .currentVersion = "1.0.0",
             .targetVersion = version,
             .artifact = bytes.empty() ? std::nullopt : std::optional<std::string>(bytes),
             .artifactID = "bin-" + version,
             .installType = "linux_binary"});
    if (plan.Artifact) {
      EXPECT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), bytes, 0644));
    }
    return plan;
  }
  void Serve(NodeUpdatePlan plan) {
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // ServedRecords is the served plan's records as an agent receives them.
  std::string ServedRecords() {
    hostagent::UpdateRequest request{.StateDir = h_.StateDir(), .FabricRegistryRecordsJSON = h_.sim().RecordsJSON()};
    auto plan = hostagent::FetchNodeUpdatePlan(base::Context::Background(), request);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    return plan.ok() ? base::TrimSpace(plan->FabricRegistryRecords) : "";
  }

  Lines UpdateArgs(const Lines& env = {}) {
    Lines argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    Lines rest = {"/share/zel-host-agent",
                  "update",
                  "-install-type",
                  "linux_binary",
                  "-state-dir",
                  kStateDir,
                  "-fabric-registry-records-json",
                  h_.sim().RecordsJSON(),
                  "-binary-path",
                  kBinary,
                  "-systemd-unit",
                  kUnit,
                  "-current-version",
                  "1.0.0"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  ProcessResult RunUpdate() { return box_.Exec(UpdateArgs()); }

  // StartHeldUpdate starts `update` in the background inside the container,
  // held by the systemctl wrapper before holdAt; its exit code lands in
  // /share/rc.
  void StartHeldUpdate(const std::string& holdAt) {
    std::string cmd;
    for (const std::string& a : UpdateArgs({"PATH=/share/bin:/usr/bin:/bin", "ZEL_TEST_HOLD_AT=" + holdAt})) {
      cmd += "'" + a + "' ";
    }
    ProcessResult r = box_.Shell("rm -f /share/held /share/rc /share/agent.pid; (" + cmd +
                                 ">/share/out 2>/share/err & echo $! > /share/agent.pid; wait $!; echo $? > /share/rc)"
                                 " </dev/null >/dev/null 2>&1 &");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // WaitFile waits, bounded, for a file in the share to appear.
  bool WaitFile(const std::string& name, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (base::FileExists(share_.File(name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string ShareText(const std::string& name) {
    return base::TrimSpace(base::ReadFile(share_.File(name)).value_or(""));
  }

  // RunningSHA256 is the digest of what the unit's main process runs, once
  // it runs kBinary.
  std::string RunningSHA256() {
    const int pid = waitMainPID(kUnit, kBinary, 0);
    if (pid <= 0) return "no main process: " + journal(kUnit);
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    std::string out = box_.Exec({"sha256sum", exe}).out;
    return out.substr(0, out.find(' '));
  }
  // ResetToV1 puts version 1 back and runs it, nothing aside, nothing stored.
  void ResetToV1() {
    ProcessResult r =
        box_.Shell(std::string("set -e; systemctl stop ") + kUnit + "; cp /share/v1 " + kBinary + "; rm -f " + kBinary +
                   ".zel-previous " + kStateDir + "/host-update-state.json; systemctl reset-failed " + kUnit +
                   " || true; systemctl start " + kUnit);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
  }

  // Reports lists "phase/status" of every status received.
  Lines Reports(std::vector<Value>* payloads = nullptr) {
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      auto v = base::json::Parse(std::string_view(*text).substr(start, nl - start));
      start = nl + 1;
      if (!v.ok() || v->Find("body") == nullptr) continue;
      Value body = *v->Find("body");
      if (body.kind() == base::json::Kind::kString) body = base::json::Parse(body.Text()).value_or(Value());
      const Value* phase = body.Find("phase");
      const Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
      if (payloads) payloads->push_back(body.Find("payload") ? *body.Find("payload") : Value::Object());
    }
    return out;
  }

  std::string EnvValue(int pid, const std::string& key) {
    for (const std::string& e : box_.Environ(pid)) {
      if (base::HasPrefix(e, key + "=")) return e.substr(key.size() + 1);
    }
    return "<unset>";
  }

  SimHarness h_;
  TempDir share_;
  SystemdContainer box_;
  int v1PID_ = 0;
};

TEST_F(UpdateLinuxSystemdTest, UpdateReplacesTheExecutableAndRestartsTheUnit) {
  auto v2 = base::ReadFile(share_.File("v2"));
  ASSERT_TRUE(v2.ok());
  Serve(Plan("update", "2.0.0", *v2));
  ProcessResult r = RunUpdate();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("action=update reason=release target=2.0.0 container=") + kUnit + " image=" + kBinary +
                       " id= loaded=false replaced=true rolled_back=false\n");

  EXPECT_EQ(box_.Exec({"sha256sum", kBinary}).out, base::Sha256Hex(*v2) + "  " + kBinary + "\n");
  EXPECT_EQ(box_.Exec({"stat", "-c", "%a", kBinary}).out, "755\n");
  const int pid = waitMainPID(kUnit, kBinary, v1PID_);
  ASSERT_GT(pid, 0) << journal(kUnit);
  EXPECT_EQ(box_.Exec({"systemctl", "is-active", kUnit}).out, "active\n");
  // The running process is version 2: its executable is the new file.
  EXPECT_EQ(box_.Exec({"sha256sum", "/proc/" + std::to_string(pid) + "/exe"}).out,
            base::Sha256Hex(*v2) + "  /proc/" + std::to_string(pid) + "/exe\n");

  EXPECT_EQ(Reports(), (Lines{"download/started", "download/succeeded", "health_check/succeeded"}));
  auto state = base::ReadFile(share_.File("state/host-update-state.json"));
  ASSERT_TRUE(state.ok());
  auto parsed = base::json::Parse(*state);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Find("current_version")->Text(), "2.0.0");
  EXPECT_EQ(parsed->Find("container_name")->Text(), kUnit);
  EXPECT_EQ(parsed->Find("image")->Text(), kBinary);
}

TEST_F(UpdateLinuxSystemdTest, NoopWithNewRecordsRewritesTheFilesAndRestartsTheUnits) {
  // An updater unit of an older install: the records on its command line,
  // no environment file.
  const std::string updaterPath = std::string("/etc/systemd/system/") + kUpdater;
  ProcessResult old = box_.Shell(
      "set -e; f=" + updaterPath +
      "; sed -i -e '/^EnvironmentFile=/d' -e 's|update-loop|update-loop --fabric-registry-records-json []|' $f;"
      " systemctl daemon-reload; systemctl restart " +
      kUpdater);
  ASSERT_EQ(old.exit_code, 0) << old.err;
  const int updaterPID = waitMainPID(kUpdater, "/opt/zel/edge-1/zel-host-agent", 0);
  ASSERT_GT(updaterPID, 0) << journal(kUpdater);
  ASSERT_EQ(EnvValue(updaterPID, "ZEL_FABRIC_REGISTRY_RECORDS_JSON"), "<unset>");

  // The same signed records in another order: new to the node.
  NodeUpdatePlan plan = Plan("noop", "1.0.0", "");
  auto records = base::json::Parse(h_.sim().RecordsJSON());
  ASSERT_TRUE(records.ok());
  Value reversed = Value::Array();
  for (auto it = records->Items().rbegin(); it != records->Items().rend(); ++it) reversed.Push(*it);
  plan.FabricRegistryRecords = base::json::Encode(reversed);
  Serve(plan);
  const std::string served = ServedRecords();
  ASSERT_NE(served, base::TrimSpace(h_.sim().RecordsJSON()));

  ProcessResult r = RunUpdate();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("action=noop reason=release target=1.0.0 container=") + kUnit + " image=" + kBinary +
                       " id= loaded=false replaced=false rolled_back=false\n");

  // The node agent was restarted and sees the new records.
  const int pid = waitMainPID(kUnit, kBinary, v1PID_);
  ASSERT_GT(pid, 0) << journal(kUnit);
  EXPECT_EQ(EnvValue(pid, "ZEL_FABRIC_REGISTRY_RECORDS_JSON"), served);
  // The updater reads them from its environment file now, and was
  // restarted to do so.
  const int newUpdaterPID = waitMainPID(kUpdater, "/opt/zel/edge-1/zel-host-agent", updaterPID);
  ASSERT_GT(newUpdaterPID, 0) << journal(kUpdater);
  EXPECT_EQ(EnvValue(newUpdaterPID, "ZEL_FABRIC_REGISTRY_RECORDS_JSON"), served);
  const Lines cmd = box_.Cmdline(newUpdaterPID);
  EXPECT_EQ(std::find(cmd.begin(), cmd.end(), "--fabric-registry-records-json"), cmd.end());
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "update-loop"), 1);
  ProcessResult verify = box_.Exec({"systemd-analyze", "verify", updaterPath});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(box_.Exec({"stat", "-c", "%a %n", "/etc/zel/edge-1/zel-node-agent.env",
                       "/etc/zel/edge-1/zel-host-agent-updater.env"})
                .out,
            "600 /etc/zel/edge-1/zel-node-agent.env\n600 /etc/zel/edge-1/zel-host-agent-updater.env\n");

  std::vector<Value> payloads;
  EXPECT_EQ(Reports(&payloads), (Lines{"plan/noop"}));
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_NE(payloads[0].Find("restart_needed"), nullptr);
  EXPECT_EQ(base::json::Encode(*payloads[0].Find("restart_needed")), "true");
}

// A new version that does not stay up is rolled back: the previous
// executable is put back and runs again, and nothing is stored.
TEST_F(UpdateLinuxSystemdTest, VersionThatDoesNotStayUpIsRolledBack) {
  auto v1 = base::ReadFile(share_.File("v1"));
  auto v4 = base::ReadFile(share_.File("v4"));
  ASSERT_TRUE(v1.ok() && v4.ok());
  struct Case {
    const char* name;
    std::string version, bytes;
  };
  const std::vector<Case> cases = {
      {"cannot run at all", "3.0.0", kCannotRun},
      {"exits after a second under Restart=always", "4.0.0", *v4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetToV1();
    Serve(Plan("update", c.version, c.bytes));
    ProcessResult r = RunUpdate();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::HasPrefix(r.err, std::string("update failed: systemd unit ") + kUnit + " ")) << r.err;
    EXPECT_EQ(Reports(), (Lines{"download/started", "download/succeeded", "health_check/failed"}));
    EXPECT_EQ(box_.Exec({"sha256sum", kBinary}).out, base::Sha256Hex(*v1) + "  " + kBinary + "\n");
    EXPECT_EQ(RunningSHA256(), base::Sha256Hex(*v1));
    EXPECT_EQ(box_.Exec({"systemctl", "is-active", kUnit}).out, "active\n");
    EXPECT_FALSE(base::FileExists(share_.File("state/host-update-state.json")));
    EXPECT_EQ(box_.Exec({"ls", "/opt/zel/edge-1"}).out, "zel-host-agent\nzel-node-agent\n");
  }
}

// The update is stopped by SIGTERM or kill -9 at chosen points of the
// replace. Whatever the moment, after at most one more `update` the unit
// runs version 1 or version 2 from the executable's own path, nothing is
// left aside, and the stored state agrees with what runs.
TEST_F(UpdateLinuxSystemdTest, InterruptedReplaceLeavesTheUnitRunningTheOldOrTheNewExecutable) {
  auto v1 = base::ReadFile(share_.File("v1"));
  auto v2 = base::ReadFile(share_.File("v2"));
  ASSERT_TRUE(v1.ok() && v2.ok());
  struct Case {
    const char* holdAt;  // the systemctl subcommand the update is held before
    int signal;
    std::string wantRepaired;  // the start of the next update's repair line (kill -9)
  };
  const std::vector<Case> cases = {
      {"stop", SIGTERM, ""},
      {"restart", SIGTERM, ""},
      {"show", SIGTERM, ""},
      {"stop", SIGKILL, "update: removed the copy of " + std::string(kBinary) + " kept aside by an interrupted update"},
      {"restart", SIGKILL, "update: restored the previous executable " + std::string(kBinary)},
      {"show", SIGKILL, "update: kept the new executable " + std::string(kBinary)},
  };
  Serve(Plan("update", "2.0.0", *v2));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holdAt) + (c.signal == SIGKILL ? " kill -9" : " SIGTERM"));
    ResetToV1();
    StartHeldUpdate(c.holdAt);
    ASSERT_TRUE(WaitFile("held", 60)) << ShareText("err");
    const std::string agent = ShareText("agent.pid");
    ASSERT_FALSE(agent.empty());
    if (c.signal == SIGTERM) {
      box_.Shell("kill -TERM " + agent);
    } else {
      // The held systemctl dies with the agent, as it would with its unit.
      box_.Shell("kill -KILL " + agent + " " + ShareText("held"));
    }
    ASSERT_TRUE(WaitFile("rc", 120)) << ShareText("err");
    EXPECT_NE(ShareText("rc"), "0") << ShareText("err");
    if (c.signal == SIGTERM) {
      // The attempt finished on its own: rolled back, reported, and the
      // failure told.
      EXPECT_TRUE(base::HasPrefix(ShareText("err"), "update failed: ")) << ShareText("err");
      const Lines reports = Reports();
      ASSERT_FALSE(reports.empty());
      EXPECT_TRUE(base::HasSuffix(reports.back(), "/failed")) << base::Join(reports, " ");
    } else {
      ProcessResult again = RunUpdate();
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_TRUE(base::HasPrefix(again.err, c.wantRepaired)) << again.err;
    }
    EXPECT_EQ(box_.Exec({"systemctl", "is-active", kUnit}).out, "active\n");
    const std::string running = RunningSHA256();
    const std::string installed = box_.Exec({"sha256sum", kBinary}).out;
    EXPECT_EQ(installed, running + "  " + kBinary + "\n");
    EXPECT_EQ(box_.Exec({"ls", "/opt/zel/edge-1"}).out, "zel-host-agent\nzel-node-agent\n") << "a file was left aside";
    const bool stored = base::FileExists(share_.File("state/host-update-state.json"));
    if (running == base::Sha256Hex(*v2)) {
      ASSERT_TRUE(stored);
      auto parsed = base::json::Parse(base::ReadFile(share_.File("state/host-update-state.json")).value_or(""));
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->Find("current_version")->Text(), "2.0.0");
    } else {
      EXPECT_EQ(running, base::Sha256Hex(*v1));
      EXPECT_FALSE(stored);
    }
  }
}

// The updater unit, with the real agent, updates the node agent; restarted
// (as after a reboot, or when the loop ends), it starts again with the
// install-time version on its command line, yet asks for the plan with the
// version the executable proves and, the plan being the same, restarts
// nothing: the node agent keeps its process.
TEST_F(UpdateLinuxSystemdTest, RestartedUpdaterReportsTheUpdatedVersionAndLeavesTheNodeAgentAlone) {
  auto v2 = base::ReadFile(share_.File("v2"));
  ASSERT_TRUE(v2.ok());
  Serve(Plan("update", "2.0.0", *v2));
  // The updater's own step finds nothing to do.
  NodeUpdatePlan hostAgent = Plan("none", "", "");
  hostAgent.Product = "zel-host-agent";
  ASSERT_FALSE(sign::SignPlan(&hostAgent, h_.key()));
  h_.PutProductPlan(hostAgent);

  const std::string updaterPath = std::string("/etc/systemd/system/") + kUpdater;
  ProcessResult real = box_.Shell(std::string("set -e; systemctl stop ") + kUpdater +
                                  "; cp /share/zel-host-agent /opt/zel/edge-1/zel-host-agent; "
                                  "sed -i 's|--initial-delay-seconds 15|--initial-delay-seconds 0|' " +
                                  updaterPath + "; grep -q -- '--current-version 1.0.0 ' " + updaterPath +
                                  "; systemctl daemon-reload; systemctl start " + kUpdater);
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  auto waitJournal = [&](const std::string& line) {
    for (int i = 0; i < 600; ++i) {
      if (journal(kUpdater).find(line) != std::string::npos) return true;
      box_.Exec({"sleep", "0.1"});
    }
    return false;
  };
  ASSERT_TRUE(waitJournal("linux_update_loop run=1 action=update reason=release target=2.0.0 unit=" +
                          std::string(kUnit) + " replaced=true"))
      << journal(kUpdater);
  ASSERT_TRUE(waitJournal("linux_host_agent_update_loop run=1 ")) << journal(kUpdater);
  const int v2PID = waitMainPID(kUnit, kBinary, v1PID_);
  ASSERT_GT(v2PID, 0) << journal(kUnit);

  ProcessResult restart = box_.Exec({"systemctl", "restart", kUpdater});
  ASSERT_EQ(restart.exit_code, 0) << restart.err;
  ASSERT_TRUE(waitJournal("linux_update_loop run=1 status=already_running target=2.0.0")) << journal(kUpdater);
  ASSERT_TRUE(waitJournal("linux_host_agent_update_loop run=1 ")) << journal(kUpdater);
  EXPECT_EQ(box_.MainPID(kUnit), v2PID) << "the node agent was restarted";
  EXPECT_EQ(box_.Exec({"sha256sum", kBinary}).out, base::Sha256Hex(*v2) + "  " + kBinary + "\n");

  // The node agent's plan requests and records, in order: the first run
  // from the unit's 1.0.0, the restarted one from 2.0.0 only.
  const Lines products = h_.PlanQueryValues("product");
  const Lines versions = h_.PlanQueryValues("current_version");
  Lines asked;
  for (size_t i = 0; i < products.size(); ++i) {
    if (products[i] == "zel-node-agent") asked.push_back(versions[i]);
  }
  EXPECT_EQ(asked, (Lines{"1.0.0", "2.0.0"}));
  Lines records;
  for (const Value& body : h_.StatusBodies()) {
    if (body.Find("product")->Text() != "zel-node-agent") continue;
    records.push_back(body.Find("phase")->Text() + "/" + body.Find("status")->Text() + "@" +
                      body.Find("current_version")->Text());
  }
  EXPECT_EQ(records, (Lines{"download/started@1.0.0", "download/succeeded@1.0.0", "health_check/succeeded@1.0.0",
                            "plan/noop@2.0.0"}));
  auto state = base::ReadFile(share_.File("state/host-update-state.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(base::json::Parse(*state).value().Find("current_version")->Text(), "2.0.0");
}

}  // namespace
}  // namespace zel
