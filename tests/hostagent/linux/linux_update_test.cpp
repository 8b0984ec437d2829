// The Linux node-agent update without systemd: the runtime rewrite of the
// environment files and the updater unit under a scratch root, and
// ApplyUpdate against the control-plane simulator over real QUIC with a
// recording stand-in for systemctl. The same update runs in a real systemd
// in tests/e2e/update_linux_systemd_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/linux/internal.h"
#include "hostagent/linux/linux.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_state.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

constexpr char kUnit[] = "zel-node-agent-edge-1.service";
constexpr char kUpdaterUnit[] = "zel-host-agent-updater-edge-1.service";
constexpr char kExecutable[] = "node agent executable, version 2.0.0";
// A value holding what environment-file quoting must carry.
const std::string kJoinTokenLine = R"(ZEL_JOIN_TOKEN="jt-50% \$HOME \"q\"")";

mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

TEST(LinuxRuntimeFilesTest, SlugFromTheUnitName) {
  struct Case {
    const char* unit;
    std::string slug, env, updaterUnit;
  };
  const std::vector<Case> cases = {
      {"zel-node-agent-edge-1.service", "edge-1", "/etc/zel/edge-1/zel-node-agent.env",
       "zel-host-agent-updater-edge-1.service"},
      {"  zel-node-agent-edge-1.service ", "edge-1", "/etc/zel/edge-1/zel-node-agent.env",
       "zel-host-agent-updater-edge-1.service"},
      {"custom-agent.service", "custom-agent", "/etc/zel/custom-agent/zel-node-agent.env",
       "zel-host-agent-updater-custom-agent.service"},
      {"zel-node-agent-Edge_2", "Edge_2", "/etc/zel/Edge_2/zel-node-agent.env",
       "zel-host-agent-updater-edge-2.service"},
      {"zel-node-agent-.service", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const LinuxRuntimeFiles f = linuxRuntimeFiles(c.unit);
    EXPECT_EQ(f.Slug, c.slug);
    EXPECT_EQ(f.EnvPath, c.env);
    EXPECT_EQ(f.UpdaterUnitName, c.updaterUnit);
    if (!c.slug.empty()) {
      EXPECT_EQ(f.UpdaterEnvPath, "/etc/zel/" + c.slug + "/zel-host-agent-updater.env");
      EXPECT_EQ(f.UpdaterUnitPath, "/etc/systemd/system/" + c.updaterUnit);
    }
  }
  EXPECT_EQ(linuxRuntimeFiles(kUnit, "/scratch").UpdaterUnitPath,
            "/scratch/etc/systemd/system/zel-host-agent-updater-edge-1.service");
}

// A node as install-linux leaves it, under a scratch root.
class LinuxRuntimeRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = linuxRuntimeFiles(kUnit, root_.path());
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/zel/edge-1"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/systemd/system"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("state"), 0700));
  }
  void WriteNode(const std::string& records, const std::string& updaterUnit) {
    auto quoted = envFileQuote(records);
    ASSERT_TRUE(quoted.ok());
    ASSERT_FALSE(
        base::WriteFile(files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + *quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + *quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterUnitPath, updaterUnit, 0644));
  }
  static std::string Unit(const std::string& execStart, bool withEnvFile) {
    return "[Unit]\nDescription=ZEL host-agent updater for edge-1\n\n[Service]\nType=simple\n" +
           std::string(withEnvFile ? "EnvironmentFile=/etc/zel/edge-1/zel-host-agent-updater.env\n" : "") +
           "ExecStart=" + execStart + "\nRestart=always\nRestartSec=30\n\n[Install]\nWantedBy=multi-user.target\n";
  }
  base::Result<bool> Rewrite(const std::string& records, bool* nodeRestarted = nullptr) {
    UpdateRequest request{.StateDir = root_.File("state"), .SystemdUnitName = kUnit};
    NodeUpdatePlan plan{.ClusterID = " c1 ", .NodeID = "n1", .Product = "zel-node-agent"};
    plan.FabricRegistryRecords = records;
    return rewriteLinuxControlPlaneRuntime(base::Context::Background(), runner_, request, plan, root_.path(),
                                           nodeRestarted);
  }

  TempDir root_;
  LinuxRuntimeFiles files_;
  FakeRunner runner_;
};

const std::string kOld = R"(["old"])";
const std::string kNew = R"([{"note":"new 50% $X \"q\""}])";
const std::string kQuotedNew = R"("[{\"note\":\"new 50% \$X \\\"q\\\"\"}]")";
const std::string kNewExec = "/opt/zel/edge-1/zel-host-agent update-loop --cluster-id c1";

TEST_F(LinuxRuntimeRewriteTest, NewRecordsRewriteBothFilesAndAnOldUpdaterUnit) {
  // An updater unit of an older install carries the records on its command
  // line and reads no environment file.
  WriteNode(kOld, Unit(kNewExec + R"( --fabric-registry-records-json "[\"old\"]" --node-id n1)", false));
  bool nodeRestarted = false;
  auto r = Rewrite(kNew, &nodeRestarted);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(nodeRestarted);
  EXPECT_EQ(ReadOrEmpty(files_.EnvPath), kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew + "\n");
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterEnvPath), "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew + "\n");
  EXPECT_EQ(FileMode(files_.EnvPath), 0600u);
  EXPECT_EQ(FileMode(files_.UpdaterEnvPath), 0600u);
  // The option goes, its neighbours stay (the blank left between them is
  // nothing to systemd).
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterUnitPath), Unit(kNewExec + "  --node-id n1", true));
  EXPECT_EQ(FileMode(files_.UpdaterUnitPath), 0644u);
  EXPECT_FALSE(base::FileExists(files_.EnvPath + ".tmp"));
  // The node agent before the updater: restarting the updater may end the
  // process that runs this.
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl daemon-reload", std::string("systemctl restart ") + kUnit,
                                        std::string("systemctl restart ") + kUpdaterUnit}));

  // Applied again, nothing is left to change or restart.
  runner_.ClearCalls();
  r = Rewrite(kNew, &nodeRestarted);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(nodeRestarted);
  EXPECT_EQ(runner_.CallLines(), Lines{});
}

TEST_F(LinuxRuntimeRewriteTest, WhatChangesDecidesWhatRestarts) {
  struct Case {
    const char* name;
    std::string records;  // of the plan
    bool envHasNew;       // both environment files already hold kNew
    bool oldUnit;         // the updater unit still carries the records option
    bool wantRestarted, wantNodeRestarted;
    Lines wantCalls;
  };
  const std::string node = std::string("systemctl restart ") + kUnit;
  const std::string updater = std::string("systemctl restart ") + kUpdaterUnit;
  const std::vector<Case> cases = {
      {"no records in the plan: nothing changes", "", false, true, false, false, {}},
      {"blank records count as none", " \n ", false, true, false, false, {}},
      {"only the environment files change", kNew, false, false, true, true, {node}},
      {"only the updater unit changes: the node agent is not restarted",
       kNew,
       true,
       true,
       true,
       false,
       {"systemctl daemon-reload", updater}},
      {"everything current", kNew, true, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    const std::string oldUnit = Unit(kNewExec + R"( --fabric-registry-records-json "[\"old\"]")", false);
    const std::string newUnit = Unit(kNewExec, true);
    WriteNode(c.envHasNew ? kNew : kOld, c.oldUnit ? oldUnit : newUnit);
    const std::string envBefore = ReadOrEmpty(files_.EnvPath);
    bool nodeRestarted = true;
    auto r = Rewrite(c.records, &nodeRestarted);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.wantRestarted);
    EXPECT_EQ(nodeRestarted, c.wantNodeRestarted);
    EXPECT_EQ(runner_.CallLines(), c.wantCalls);
    if (base::TrimSpace(c.records).empty()) {
      EXPECT_EQ(ReadOrEmpty(files_.EnvPath), envBefore);
      EXPECT_EQ(ReadOrEmpty(files_.UpdaterUnitPath), oldUnit);
    }
  }
}

TEST_F(LinuxRuntimeRewriteTest, MissingFilesAndFailures) {
  // No environment file of the node agent: it is not created; the updater
  // file is, and only the node-agent unit is restarted (the updater unit
  // does not exist).
  auto r = Rewrite(kNew);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(base::FileExists(files_.EnvPath));
  // Appended to empty text, the line comes after an empty one.
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterEnvPath), "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew);
  EXPECT_EQ(FileMode(files_.UpdaterEnvPath), 0600u);
  EXPECT_EQ(runner_.CallLines(), (Lines{std::string("systemctl restart ") + kUnit}));

  // A failing daemon-reload is the rewrite's error; a failing restart is not.
  WriteNode(kOld, Unit(kNewExec + " --fabric-registry-records-json old", false));
  runner_.ClearCalls();
  runner_.On("systemctl", {"daemon-reload"}, FakeRunner::Fail("Failed to reload daemon"));
  runner_.On("systemctl", {"restart", kUnit}, FakeRunner::Fail("unit failed"));
  r = Rewrite(kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("systemctl daemon-reload"), std::string::npos) << r.error().message();

  // A unit name that names no node touches nothing.
  runner_.ClearCalls();
  UpdateRequest request{.StateDir = root_.File("state"), .SystemdUnitName = ".service"};
  NodeUpdatePlan plan{.FabricRegistryRecords = kNew};
  r = rewriteLinuxControlPlaneRuntime(base::Context::Background(), runner_, request, plan, root_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(runner_.CallLines(), Lines{});
}

TEST(EnsureLinuxUnitActiveTest, OnlyExactlyActivePasses) {
  struct Case {
    const char* name;
    FakeRunner::Reply reply;
    std::string wantError;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"active", FakeRunner::Ok("active\n"), ""},
      {"active among blanks", FakeRunner::Ok("  active \n"), ""},
      {"exit 0 but activating", FakeRunner::Ok("activating\n"),
       "systemd unit zel-node-agent-edge-1.service is not active: activating"},
      {"exit 0 and nothing said", FakeRunner::Ok(""), "systemd unit zel-node-agent-edge-1.service is not active: "},
      {"non-zero exit", FakeRunner::Fail("failed\n", "exit status 3"),
       "systemctl is-active zel-node-agent-edge-1.service: exit status 3\nfailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("systemctl", {"is-active", kUnit}, c.reply);
    base::Error err = ensureLinuxUnitActive(base::Context::Background(), runner, kUnit);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    EXPECT_EQ(runner.CallLines(), (Lines{std::string("systemctl is-active ") + kUnit}));
  }
  FakeRunner runner;
  EXPECT_FALSE(ensureLinuxUnitActive(base::Context::Background(), runner, ""));
  EXPECT_EQ(runner.CallLines(), Lines{});
}

Lines FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  Lines found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (base::HasPrefix(e->d_name, prefix)) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

// ApplyUpdate against the simulator, systemctl recorded, files under a
// scratch root.
class LinuxApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    runner_ = std::make_shared<FakeRunner>();
    runner_->On("systemctl", {"is-active", kUnit}, FakeRunner::Ok("active\n"));
    manager_.Runner = runner_;
    manager_.FileRoot = root_.path();
    files_ = linuxRuntimeFiles(kUnit, root_.path());
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/zel/edge-1"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("opt/zel/edge-1"), 0755));
    ASSERT_FALSE(base::WriteFile(Binary(), "old executable", 0755));
    ASSERT_FALSE(base::WriteFile(
        files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(Records()) + "\n", 0600));
    ASSERT_FALSE(
        base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(Records()) + "\n", 0600));
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }
  std::string Binary() const { return root_.File("opt/zel/edge-1/zel-node-agent"); }
  // The records as a plan carries them: trimmed.
  std::string Records() { return base::TrimSpace(h_.sim().RecordsJSON()); }
  static std::string Quoted(const std::string& v) {
    auto q = envFileQuote(v);
    return q.ok() ? *q : "";
  }

  NodeUpdatePlan Plan() {
    NodeUpdatePlan plan;
    plan.SchemaVersion = "zel.node_update_plan.v1";
    plan.ClusterID = testsupport::kSimCluster;
    plan.NodeID = testsupport::kSimNode;
    plan.Product = "zel-node-agent";
    plan.Action = "update";
    plan.Reason = "release";
    plan.TargetVersion = "2.0.0";
    plan.FabricRegistryRecords = Records();
    plan.Artifact = sign::ArtifactFor(kExecutable, "bin-2.0.0", plan.Product, plan.TargetVersion);
    plan.Artifact->InstallType = "linux_binary";
    return plan;
  }
  void Serve(NodeUpdatePlan plan, const std::string& served = kExecutable) {
    if (plan.Artifact) {
      ASSERT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), served, 0644));
    }
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // NodeHasPlanRecords writes the served plan's records, as the node would
  // have received them, into both environment files.
  void NodeHasPlanRecords() {
    auto plan = FetchNodeUpdatePlan(base::Context::Background(), Request());
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    const std::string quoted = Quoted(base::TrimSpace(plan->FabricRegistryRecords));
    ASSERT_FALSE(
        base::WriteFile(files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + quoted + "\n", 0600));
  }
  UpdateRequest Request() {
    return UpdateRequest{.StateDir = h_.StateDir(),
                         .FabricRegistryRecordsJSON = Records(),
                         .CurrentVersion = "1.0.0",
                         .BinaryPath = Binary(),
                         .SystemdUnitName = kUnit};
  }
  // Reports lists "phase/status" of every status received; payloads the
  // payload objects.
  Lines Reports(std::vector<base::json::Value>* payloads = nullptr) {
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
      base::json::Value body = *v->Find("body");
      if (body.kind() == base::json::Kind::kString) body = base::json::Parse(body.Text()).value_or(base::json::Value());
      const base::json::Value* phase = body.Find("phase");
      const base::json::Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
      if (payloads) {
        const base::json::Value* p = body.Find("payload");
        payloads->push_back(p ? *p : base::json::Value::Object());
      }
    }
    return out;
  }
  base::Error Apply(UpdateResult& result, UpdateRequest request) {
    return manager_.ApplyUpdate(base::Context::Background(), request, result);
  }
  base::Error Apply(UpdateResult& result) { return Apply(result, Request()); }
  std::string StoredVersion() {
    auto s = loadUpdateState(h_.StateDir(), "zel-node-agent");
    return s.ok() ? s->CurrentVersion : "";
  }

  testsupport::SimHarness h_;
  TempDir tmp_;
  TempDir root_;
  std::string oldTmp_;
  std::shared_ptr<FakeRunner> runner_;
  LinuxManager manager_;
  LinuxRuntimeFiles files_;
};

TEST_F(LinuxApplyUpdateTest, UpdateReplacesTheExecutableRestartsAndStoresTheState) {
  Serve(Plan());
  NodeHasPlanRecords();
  UpdateResult result;
  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Action, "update");
  EXPECT_EQ(result.TargetVersion, "2.0.0");
  EXPECT_EQ(result.ContainerName, kUnit);
  EXPECT_EQ(result.NewImage, Binary());
  EXPECT_TRUE(result.Replaced);
  EXPECT_FALSE(result.RestartNeeded);  // the records did not change
  EXPECT_EQ(ReadOrEmpty(Binary()), kExecutable);
  EXPECT_EQ(FileMode(Binary()), 0755u);
  EXPECT_EQ(runner_->CallLines(),
            (Lines{std::string("systemctl stop ") + kUnit, std::string("systemctl restart ") + kUnit,
                   std::string("systemctl is-active ") + kUnit}));
  std::vector<base::json::Value> payloads;
  EXPECT_EQ(Reports(&payloads), (Lines{"download/started", "download/succeeded", "health_check/succeeded"}));
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(base::json::Encode(payloads[0]), R"({"artifact_id":"bin-2.0.0","binary_path":)" +
                                                 base::json::Quote(Binary()) + R"(,"transport":"quic_fabric"})");
  EXPECT_NE(payloads[1].Find("fabric_distributors"), nullptr);
  EXPECT_EQ(base::json::Encode(payloads[2]),
            R"({"binary_path":)" + base::json::Quote(Binary()) + R"(,"systemd_unit":")" + kUnit + R"("})");
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
  EXPECT_EQ(state->ContainerName, kUnit);
  EXPECT_EQ(state->Image, Binary());
  EXPECT_EQ(FilesWithPrefix(tmp_.path(), ""), (Lines{".", ".."})) << "the downloaded copy is removed";
}

TEST_F(LinuxApplyUpdateTest, EachFailureIsReportedInItsPhase) {
  struct Case {
    const char* name;
    std::function<void(NodeUpdatePlan&)> plan = [](NodeUpdatePlan&) {};
    std::string served = kExecutable;
    std::vector<std::pair<Lines, FakeRunner::Reply>> systemctl{};
    std::string binaryPath{};  // default: the installed one
    Lines reports;
    std::string error;  // the start of the error
    bool replaced = false;
    Lines calls{};
  };
  const std::string stop = std::string("systemctl stop ") + kUnit;
  const std::string restart = std::string("systemctl restart ") + kUnit;
  const std::string isActive = std::string("systemctl is-active ") + kUnit;
  const std::vector<Case> cases = {
      {.name = "production forwarding without permission",
       .plan = [](NodeUpdatePlan& p) { p.ProductionForwarding = true; },
       .reports = {"preflight/failed"},
       .error = "refusing update plan with production forwarding enabled"},
      {.name = "no artifact",
       .plan = [](NodeUpdatePlan& p) { p.Artifact.reset(); },
       .reports = {"preflight/failed"},
       .error = "update plan has no artifact"},
      {.name = "install type in another letter case",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "Linux_Binary"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type "Linux_Binary")"},
      {.name = "install type with blanks",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = " linux_binary"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type " linux_binary")"},
      {.name = "docker artifact",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "docker"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type "docker")"},
      {.name = "artifact without a signed digest",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->SHA256 = ""; },
       .reports = {"preflight/failed"},
       .error = "update artifact has no sha256 digest"},
      {.name = "artifact without a signed size",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->SizeBytes = 0; },
       .reports = {"preflight/failed"},
       .error = R"(update artifact "bin-2.0.0" has no sha256 and size)"},
      {.name = "served bytes differ from the signed digest: nothing stopped or copied",
       .served = "node agent executable, version 6.6.6",
       .reports = {"download/started", "download/failed"},
       .error = "fabric artifact checksum mismatch"},
      {.name = "served bytes of another size",
       .served = "short",
       .reports = {"download/started", "download/failed"},
       .error = "fabric artifact size mismatch"},
      {.name = "copy fails: the unit stays stopped",
       .binaryPath = "below-a-file",
       .reports = {"download/started", "download/succeeded", "apply/failed"},
       .error = "mkdir " + Binary() + ": not a directory",
       .calls = {stop}},
      {.name = "restart fails",
       .systemctl = {{{"restart", kUnit}, FakeRunner::Fail("Job failed")}},
       .reports = {"download/started", "download/succeeded", "restart/failed"},
       .error = "systemctl restart zel-node-agent-edge-1.service: exit status 1",
       .replaced = true,
       .calls = {stop, restart}},
      {.name = "unit answers exit 0 but is not active",
       .systemctl = {{{"is-active", kUnit}, FakeRunner::Ok("activating\n")}},
       .reports = {"download/started", "download/succeeded", "health_check/failed"},
       .error = "systemd unit zel-node-agent-edge-1.service is not active: activating",
       .replaced = true,
       .calls = {stop, restart, isActive}},
      {.name = "is-active exits non-zero",
       .systemctl = {{{"is-active", kUnit}, FakeRunner::Fail("failed\n", "exit status 3")}},
       .reports = {"download/started", "download/succeeded", "health_check/failed"},
       .error = "systemctl is-active zel-node-agent-edge-1.service: exit status 3\nfailed",
       .replaced = true,
       .calls = {stop, restart, isActive}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(Binary(), "old executable", 0755));
    ::unlink(h_.sim().Paths().StatusLog.c_str());
    ::unlink(updateStatePath(h_.StateDir(), "zel-node-agent").c_str());
    runner_ = std::make_shared<FakeRunner>();
    runner_->OnProgram("systemctl", FakeRunner::Ok("active\n"));
    for (const auto& [args, reply] : c.systemctl) runner_->On("systemctl", args, reply);
    manager_.Runner = runner_;
    NodeUpdatePlan plan = Plan();
    c.plan(plan);
    Serve(plan, c.served);
    NodeHasPlanRecords();
    UpdateRequest request = Request();
    if (!c.binaryPath.empty()) request.BinaryPath = Binary() + "/" + c.binaryPath;  // not a directory

    UpdateResult result;
    base::Error err = Apply(result, request);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.message(), c.error)) << err.message();
    EXPECT_EQ(Reports(), c.reports);
    EXPECT_EQ(result.Replaced, c.replaced);
    EXPECT_EQ(ReadOrEmpty(Binary()), c.replaced ? kExecutable : "old executable");
    EXPECT_EQ(runner_->CallLines(), c.calls);
    EXPECT_EQ(StoredVersion(), "") << "nothing is stored after a failure";
    EXPECT_EQ(FilesWithPrefix(tmp_.path(), ""), (Lines{".", ".."}));
  }
}

TEST_F(LinuxApplyUpdateTest, UpdateWithNewRecordsRestartsOnceThroughTheRewrite) {
  NodeUpdatePlan plan = Plan();
  // The same services in another order: records the node has not seen.
  auto parsed = base::json::Parse(Records());
  ASSERT_TRUE(parsed.ok());
  base::json::Value reversed = base::json::Value::Array();
  for (auto it = parsed->Items().rbegin(); it != parsed->Items().rend(); ++it) reversed.Push(*it);
  plan.FabricRegistryRecords = base::json::Encode(reversed);
  ASSERT_NE(plan.FabricRegistryRecords, Records());
  Serve(plan);
  UpdateResult result;
  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(result.RestartNeeded);
  EXPECT_EQ(runner_->CallLines(),
            (Lines{std::string("systemctl stop ") + kUnit, std::string("systemctl restart ") + kUnit,
                   std::string("systemctl is-active ") + kUnit}));
  EXPECT_EQ(ReadOrEmpty(files_.EnvPath),
            kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(plan.FabricRegistryRecords) + "\n");
  EXPECT_EQ(FileMode(files_.EnvPath), 0600u);
}

TEST_F(LinuxApplyUpdateTest, NoopPlanWithNewRecordsRewritesAndReportsTheRestart) {
  NodeUpdatePlan plan = Plan();
  plan.Action = "noop";
  plan.Reason = "current";
  plan.TargetVersion = "1.0.0";
  plan.Artifact.reset();
  auto parsed = base::json::Parse(Records());
  ASSERT_TRUE(parsed.ok());
  base::json::Value reversed = base::json::Value::Array();
  for (auto it = parsed->Items().rbegin(); it != parsed->Items().rend(); ++it) reversed.Push(*it);
  plan.FabricRegistryRecords = base::json::Encode(reversed);
  Serve(plan);

  UpdateRequest dry = Request();
  dry.DryRun = true;
  UpdateResult result;
  ASSERT_FALSE(Apply(result, dry));
  EXPECT_EQ(runner_->CallLines(), Lines{}) << "a dry run changes nothing";
  EXPECT_EQ(Reports(), Lines{});

  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Action, "noop");
  EXPECT_TRUE(result.RestartNeeded);
  EXPECT_FALSE(result.Replaced);
  EXPECT_EQ(ReadOrEmpty(Binary()), "old executable");
  EXPECT_EQ(runner_->CallLines(), (Lines{std::string("systemctl restart ") + kUnit}));
  std::vector<base::json::Value> payloads;
  EXPECT_EQ(Reports(&payloads), (Lines{"plan/noop"}));
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_NE(payloads[0].Find("restart_needed"), nullptr);
  EXPECT_EQ(base::json::Encode(*payloads[0].Find("restart_needed")), "true");
  EXPECT_EQ(payloads[0].Find("systemd_unit")->Text(), kUnit);
  EXPECT_EQ(payloads[0].Find("binary_path")->Text(), Binary());
  EXPECT_EQ(StoredVersion(), "1.0.0");
  // The plan's control-plane runtime is kept, signed, beside the state.
  auto runtime = loadControlPlaneRuntimeState(h_.StateDir());
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  EXPECT_EQ(runtime->SchemaVersion, "zel.control_plane_runtime_state.v1");
  EXPECT_EQ(runtime->ClusterID, testsupport::kSimCluster);
  auto storedRecords = base::json::Parse(runtime->FabricRegistryRecords);
  ASSERT_TRUE(storedRecords.ok());
  EXPECT_EQ(base::json::Encode(*storedRecords), plan.FabricRegistryRecords);
}

TEST(LinuxUpdateLoopTest, IdentityNotReadyWaitsAndSkipsTheHostAgent) {
  TempDir state;  // no identity.json yet
  struct InstantClock final : WaitClock {
    base::Clock::time_point now{};
    base::Clock::time_point Now() override { return now; }
    bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
      if (t > now) now = t;
      return !ctx.Done();
    }
  } clock;
  UpdateLoopConfig config;
  config.Request = UpdateRequest{.ClusterID = "c1",
                                 .StateDir = state.path(),
                                 .ClusterAuthorityPublicKey = "KEY=",
                                 .FabricRegistryRecordsJSON = "[]",
                                 .BinaryPath = "/opt/zel/edge-1/zel-node-agent",
                                 .SystemdUnitName = kUnit};
  config.MaxRuns = 2;
  config.Clock = &clock;
  config.HostAgentUpdateEnabled = true;
  int hostAttempts = 0;
  config.HostAgentUpdater = [&](const base::Context&, const HostAgentUpdateRequest&, UpdateResult&) {
    ++hostAttempts;
    return base::Error{};
  };
  Lines log;
  config.Logf = [&](const std::string& line) { log.push_back(line); };
  LinuxManager manager;
  auto runner = std::make_shared<FakeRunner>();
  manager.Runner = runner;
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  ASSERT_FALSE(err) << err.message();
  const std::string waiting = " status=waiting_for_node_identity state_dir=" + state.path();
  EXPECT_EQ(log, (Lines{"linux_update_loop run=1" + waiting, "linux_update_loop run=2" + waiting}));
  EXPECT_EQ(hostAttempts, 0);
  EXPECT_EQ(runner->CallLines(), Lines{});
}

TEST(LinuxUpdateLoopTest, FailedAttemptIsLoggedWithTheLinuxNamesAndStopsOnError) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  UpdateLoopConfig config;
  // Records that route nowhere: the plan cannot be fetched.
  config.Request = UpdateRequest{.ClusterID = testsupport::kSimCluster,
                                 .StateDir = h.StateDir(),
                                 .FabricRegistryRecordsJSON = "[]",
                                 .BinaryPath = "/opt/zel/edge-1/zel-node-agent",
                                 .SystemdUnitName = kUnit};
  config.MaxRuns = 3;
  config.StopOnError = true;
  config.HostAgentUpdateEnabled = true;
  int hostAttempts = 0;
  config.HostAgentUpdater = [&](const base::Context&, const HostAgentUpdateRequest&, UpdateResult&) {
    ++hostAttempts;
    return base::Error{};
  };
  Lines log;
  config.Logf = [&](const std::string& line) { log.push_back(line); };
  LinuxManager manager;
  manager.Runner = std::make_shared<FakeRunner>();
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  ASSERT_TRUE(err);
  ASSERT_EQ(log.size(), 1u) << err.message();
  EXPECT_EQ(log[0], "linux_update_loop run=1 status=failed error=" + err.message());
  EXPECT_EQ(hostAttempts, 0);
}

TEST(LinuxUpdateLoopTest, ResultLine) {
  UpdateResult r{.Action = "update", .Reason = "release", .TargetVersion = "2.0.0", .ContainerName = kUnit};
  r.Replaced = true;
  EXPECT_EQ(linuxUpdateLoopResultFields(r),
            "action=update reason=release target=2.0.0 unit=zel-node-agent-edge-1.service replaced=true");
}

}  // namespace
}  // namespace zel::hostagent
