// The Docker node-agent update end to end: the test's own Docker engine, the
// control-plane simulator over real QUIC on loopback, and node-agent images
// made here from a few-hundred-byte static program, saved with `docker save`
// and served as signed artifacts through the fabric.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "sign/signing.h"
#include "support/docker_helper.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using hostagent::NodeUpdatePlan;
using testsupport::Docker;
using testsupport::SimHarness;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// The node agent stand-in (no libc) sleeps for ever, exits at once, or exits
// after two seconds.
const std::string kAgentSource = std::string(ZEL_TESTDATA_DIR) + "/node-agent-stand-in.c";

constexpr char kRepo[] = "zel-node-agent";

// Images made once for the suite: tag -> docker save archive (only 1.0.0
// stays in the engine; the others arrive through updates).
struct Images {
  std::string v1_id;
  std::map<std::string, std::string> archives;  // version -> archive bytes
};

std::string Trim(const std::string& s) { return base::TrimSpace(s); }

class DockerUpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!testsupport::DockerAvailable(&why)) return;
    images_ = new Images();
    TempDir dir;
    for (const auto& [name, defines] :
         std::vector<std::pair<std::string, Lines>>{{"sleeper", {}},
                                                    {"exiter", {"-DEXIT_AFTER=0", "-DEXIT_CODE=3"}},
                                                    {"late-exiter", {"-DEXIT_AFTER=2", "-DEXIT_CODE=3"}}}) {
      std::vector<std::string> argv = {"/usr/bin/gcc",         "-static", "-nostdlib",    "-O2",
                                       "-fno-stack-protector", "-o",      dir.File(name), kAgentSource};
      argv.insert(argv.begin() + 1, defines.begin(), defines.end());
      auto r = testsupport::RunProcess(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // version -> (program, command)
    const std::vector<std::tuple<std::string, std::string, std::string>> versions = {
        {"1.0.0", "sleeper", "/agent"},         {"2.0.0", "sleeper", "/agent"},
        {"3.0.0", "sleeper", "/missing-agent"},  // cannot start
        {"4.0.0", "exiter", "/agent"},           // starts and exits at once
        {"5.0.0", "late-exiter", "/agent"},      // runs for two seconds, then exits
    };
    for (const auto& [version, program, cmd] : versions) {
      const std::string root = dir.File("root-" + version);
      auto r = testsupport::RunProcess({"/bin/sh", "-c",
                                        "set -e; mkdir -p '" + root + "'; cp '" + dir.File(program) + "' '" + root +
                                            "/agent'; tar -C '" + root + "' -cf '" + root + ".tar' ."});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string tag = std::string(kRepo) + ":" + version;
      bool ok = false;
      Docker({"rmi", "-f", tag}, &ok);
      std::string out = Docker({"import", "--change", "CMD [\"" + cmd + "\"]", root + ".tar", tag}, &ok);
      ASSERT_TRUE(ok) << out;
      if (version == "1.0.0") {
        images_->v1_id = Trim(Docker({"image", "inspect", "--format", "{{.Id}}", tag}));
        continue;
      }
      out = Docker({"save", "-o", dir.File(version + ".tar"), tag}, &ok);
      ASSERT_TRUE(ok) << out;
      out = Docker({"rmi", tag}, &ok);
      ASSERT_TRUE(ok) << out;
      auto bytes = base::ReadFile(dir.File(version + ".tar"));
      ASSERT_TRUE(bytes.ok());
      images_->archives[version] = *bytes;
    }
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  void SetUp() override {
    ZEL_REQUIRE_DOCKER_OR_SKIP();
    ASSERT_NE(images_, nullptr);
    ASSERT_TRUE(h_.ok());
    container_ = testsupport::UniqueName("zel-node-agent-e2e");
  }
  void TearDown() override {
    if (!container_.empty()) Docker({"rm", "-f", container_});
    for (const char* v : {"2.0.0", "3.0.0", "4.0.0", "5.0.0"}) Docker({"rmi", "-f", std::string(kRepo) + ":" + v});
  }

  // RunV1 starts the version 1.0.0 node agent as an installation would have,
  // plus an environment entry that no installation writes.
  void RunV1(const std::string& restart) {
    bool ok = false;
    std::string out =
        Docker({"run", "-d", "--name", container_, "--restart", restart,
                // The stand-in ignores SIGTERM: a second, not ten, before the update's stop kills it.
                "--stop-timeout", "1", "--network", "none", "-v", h_.StateDir() + ":/var/lib/zel-node-agent", "-e",
                "ZEL_CLUSTER_ID=" + std::string(testsupport::kSimCluster), "-e", "ZEL_NODE_NAME=worker-1", "-e",
                "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=" + h_.key().PublicKeyB64(), "-e",
                "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + h_.sim().RecordsJSON(), "-e", "ZEL_HEARTBEAT_INTERVAL_SECONDS=20",
                "-e", "ZEL_MESH_REGION=eu-test", "-e", "ZEL_WORKLOAD_SUPERVISION_ENABLED=yes", "-e",
                "UNLISTED_ENTRY=carried-by-nobody", std::string(kRepo) + ":1.0.0"},
               &ok);
    ASSERT_TRUE(ok) << out;
  }

  // PutUpdatePlan serves a signed update plan to version `version`.
  NodeUpdatePlan UpdatePlan(const std::string& version, bool rollback) {
    const std::string& bytes = images_->archives.at(version);
    NodeUpdatePlan plan = testsupport::NodeAgentUpdatePlan(h_, {.product = kRepo,
                                                                .currentVersion = "1.0.0",
                                                                .targetVersion = version,
                                                                .rollbackAllowed = rollback,
                                                                .artifact = bytes,
                                                                .artifactID = "img-" + version});
    EXPECT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), bytes, 0644));
    return plan;
  }
  void Serve(NodeUpdatePlan plan) {
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }

  Lines AgentArgs(const std::string& command) {
    return {testsupport::AgentBinary(),
            command,
            "-state-dir",
            h_.StateDir(),
            "-container-name",
            container_,
            "-fabric-registry-records-json",
            h_.sim().RecordsJSON(),
            "-current-version",
            "1.0.0"};
  }
  static Lines CleanEnv() {
    return {"ZEL_CLUSTER_ID=",
            "ZEL_NODE_ID=",
            "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
            "ZEL_FABRIC_REGISTRY_RECORDS_JSON=",
            "ZEL_MESH_REGION=",
            "ZEL_NODE_STATE_DIR=",
            "ZEL_NODE_AGENT_CONTAINER=",
            "ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS="};
  }
  testsupport::ProcessResult RunAgent(const std::string& command, const Lines& extra = {}) {
    Lines argv = AgentArgs(command);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::RunProcess(argv, CleanEnv());
  }

  // Statuses lists "phase/status" of every report received, and their attempt ids.
  Lines Statuses(std::vector<std::string>* attempts = nullptr) {
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      auto line = base::json::Parse(std::string_view(*text).substr(start, nl - start));
      start = nl + 1;
      if (!line.ok()) continue;
      const base::json::Value* body = line->Find("body");
      if (body == nullptr) continue;
      // The body may be kept as the text received or as an object.
      base::json::Value record = *body;
      if (body->kind() == base::json::Kind::kString)
        record = base::json::Parse(body->Text()).value_or(base::json::Value());
      const base::json::Value* phase = record.Find("phase");
      const base::json::Value* status = record.Find("status");
      const base::json::Value* attempt = record.Find("attempt_id");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
      if (attempts) attempts->push_back(attempt ? attempt->Text() : "");
    }
    return out;
  }

  std::string Inspect(const std::string& format) { return Trim(Docker({"inspect", "--format", format, container_})); }

  static Images* images_;
  SimHarness h_;
  std::string container_;
};

Images* DockerUpdateE2E::images_ = nullptr;

TEST_F(DockerUpdateE2E, UpdateReplacesTheContainerWithTheNewImageAndItsSettings) {
  RunV1("unless-stopped");
  Serve(UpdatePlan("2.0.0", true));
  auto r = RunAgent("update", {"-health-timeout-seconds", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = Inspect("{{.Id}}");
  EXPECT_EQ(r.out, "action=update reason=release target=2.0.0 container=" + container_ +
                       " image=zel-node-agent:2.0.0 id=" + id + " loaded=true replaced=true rolled_back=false\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Inspect("{{.Config.Image}}"), "zel-node-agent:2.0.0");
  EXPECT_EQ(Inspect("{{.State.Running}}"), "true");
  EXPECT_EQ(Inspect("{{.HostConfig.NetworkMode}} {{.HostConfig.RestartPolicy.Name}}"), "none unless-stopped");
  EXPECT_EQ(Inspect("{{range .Mounts}}{{.Source}}:{{.Destination}}{{end}}"),
            h_.StateDir() + ":/var/lib/zel-node-agent");
  const std::string env = Inspect("{{json .Config.Env}}");
  for (std::string want : {"ZEL_CLUSTER_ID=cluster-e2e", "ZEL_NODE_NAME=worker-1", "ZEL_HEARTBEAT_INTERVAL_SECONDS=20",
                           "ZEL_MESH_REGION=eu-test", "ZEL_WORKLOAD_SUPERVISION_ENABLED=true",
                           "ZEL_NODE_STATE_DIR=/var/lib/zel-node-agent"}) {
    EXPECT_NE(env.find("\"" + want + "\""), std::string::npos) << want << " in " << env;
  }
  EXPECT_EQ(env.find("UNLISTED_ENTRY"), std::string::npos) << env;

  std::vector<std::string> attempts;
  EXPECT_EQ(Statuses(&attempts),
            (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
  for (const auto& a : attempts) EXPECT_EQ(a, "node-1:zel-node-agent:2.0.0:img-2.0.0");
  auto state = base::ReadFile(base::JoinPath(h_.StateDir(), "host-update-state.json"));
  ASSERT_TRUE(state.ok());
  auto parsed = base::json::Parse(*state);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Find("current_version")->Text(), "2.0.0");
  EXPECT_EQ(parsed->Find("image")->Text(), "zel-node-agent:2.0.0");
}

// One run, one QUIC connection: the simulator answers "control-api",
// "update-cache" and "update-store" at one address with one certificate, and
// every request of a run (plan, status reports, artifact) shares it.
TEST_F(DockerUpdateE2E, OneRunMakesOneFabricConnection) {
  RunV1("unless-stopped");
  NodeUpdatePlan noop;
  noop.SchemaVersion = "zel.node_update_plan.v1";
  noop.ClusterID = testsupport::kSimCluster;
  noop.NodeID = testsupport::kSimNode;
  noop.Product = kRepo;
  noop.CurrentVersion = "1.0.0";
  noop.Action = "none";
  noop.Reason = "current";
  noop.FabricRegistryRecords = h_.sim().RecordsJSON();
  struct Case {
    const char* name;
    NodeUpdatePlan plan;
    Lines extra{};
    size_t wantStatuses;
  };
  const std::vector<Case> cases = {
      {.name = "dry run", .plan = UpdatePlan("2.0.0", true), .extra = {"-dry-run"}, .wantStatuses = 0},
      {.name = "no-op plan", .plan = noop, .wantStatuses = 1},
      {.name = "v1 -> v2 update",
       .plan = UpdatePlan("2.0.0", true),
       .extra = {"-health-timeout-seconds", "20"},
       .wantStatuses = 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.plan);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    const size_t before = h_.sim().ConnectionsAccepted();
    auto r = RunAgent("update", c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Statuses().size(), c.wantStatuses);
    EXPECT_EQ(h_.sim().ConnectionsAccepted() - before, 1u);
  }
  EXPECT_EQ(Inspect("{{.Config.Image}}"), "zel-node-agent:2.0.0");
}

TEST_F(DockerUpdateE2E, ImageThatCannotStartIsRolledBackWhenThePlanAllowsIt) {
  RunV1("unless-stopped");
  const std::string before = Inspect("{{.Image}}");
  ASSERT_EQ(before, images_->v1_id);
  Serve(UpdatePlan("3.0.0", true));
  hostagent::DockerManager manager;
  hostagent::UpdateResult result;
  hostagent::UpdateRequest request{.StateDir = h_.StateDir(),
                                   .FabricRegistryRecordsJSON = h_.sim().RecordsJSON(),
                                   .CurrentVersion = "1.0.0",
                                   .ContainerName = container_,
                                   .HealthTimeout = std::chrono::seconds(10)};
  base::Error err = manager.ApplyUpdate(base::Context::Background(), request, result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(result.RolledBack);
  EXPECT_TRUE(result.Loaded);
  EXPECT_EQ(result.PreviousImageID, before);
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "apply/failed"}));
  EXPECT_EQ(Inspect("{{.Image}}"), before);
  EXPECT_EQ(Inspect("{{.State.Running}}"), "true");
  EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
}

TEST_F(DockerUpdateE2E, WithoutRollbackTheFailedContainerStays) {
  RunV1("unless-stopped");
  Serve(UpdatePlan("3.0.0", false));
  auto r = RunAgent("update");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(r.err, "update failed: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "apply/failed"}));
  EXPECT_EQ(Inspect("{{.Config.Image}} {{.State.Running}}"), "zel-node-agent:3.0.0 false");
}

TEST_F(DockerUpdateE2E, ContainerThatExitsAtOnceFailsTheHealthWaitAndIsRolledBack) {
  // Without a restart policy the exited container stays down, so the wait
  // can only fail.
  RunV1("no");
  Serve(UpdatePlan("4.0.0", true));
  auto r = RunAgent("update", {"-health-timeout-seconds", "2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "update failed: container \"" + container_ + "\" is not running\n");
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/failed"}));
  EXPECT_EQ(Inspect("{{.Image}} {{.State.Running}}"), images_->v1_id + " true") << Inspect(
      "{{.State.Status}} {{.State.ExitCode}} {{.State.Error}} {{.Config.Image}} {{.HostConfig.RestartPolicy.Name}} "
      "{{.Path}}");
}

TEST_F(DockerUpdateE2E, PreflightRefusalsComeBeforeAnyDownload) {
  RunV1("unless-stopped");
  const std::string id = Inspect("{{.Id}}");
  struct Case {
    const char* name;
    std::function<void(NodeUpdatePlan&)> edit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"production forwarding", [](NodeUpdatePlan& p) { p.ProductionForwarding = true; },
       "update failed: refusing update plan with production forwarding enabled\n"},
      {"unsupported install type", [](NodeUpdatePlan& p) { p.Artifact->InstallType = "Docker"; },
       "update failed: unsupported update artifact install type \"Docker\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
    c.edit(plan);
    Serve(plan);
    auto r = RunAgent("update");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Statuses(), (Lines{"preflight/failed"}));
    EXPECT_EQ(h_.sim().ArtifactRequests(), 0u);
    EXPECT_EQ(Inspect("{{.Id}}"), id);
  }
}

TEST_F(DockerUpdateE2E, NoopPlanWithOtherRecordsRecreatesTheContainerOnce) {
  RunV1("unless-stopped");
  const std::string first = Inspect("{{.Id}}");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  plan.Action = "none";
  plan.Reason = "current";
  plan.TargetVersion = "";
  plan.Artifact.reset();
  // The same records, written otherwise: not byte-equal, so they replace the container's.
  plan.FabricRegistryRecords = base::json::EncodeIndent(base::json::Parse(h_.sim().RecordsJSON()).value());
  Serve(plan);
  auto r = RunAgent("update");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "action=none reason=current target= container=" + container_ +
                       " image= id= loaded=false replaced=true rolled_back=false\n");
  const std::string second = Inspect("{{.Id}}");
  EXPECT_NE(second, first);
  EXPECT_EQ(Inspect("{{.Config.Image}}"), "zel-node-agent:1.0.0");

  r = RunAgent("update");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "action=none reason=current target= container=" + container_ +
                       " image= id= loaded=false replaced=false rolled_back=false\n");
  EXPECT_EQ(Inspect("{{.Id}}"), second);
  EXPECT_EQ(Statuses(), (Lines{"plan/noop", "plan/noop"}));
}

// Signed plans edited only in their unsigned fields, or signed for another
// node, cluster, product or version, on the real engine: each is refused,
// and the node agent keeps running as it was (same container, same image),
// no replace is reported and no state is stored. One engine setup for all.
TEST_F(DockerUpdateE2E, SignedPlansThatMustNotDecideWhatRunsChangeNothing) {
  RunV1("unless-stopped");
  const std::string id = Inspect("{{.Id}}");
  // Any image already on the host will do as the one a plan would smuggle in.
  const std::string evil = testsupport::UniqueName("zel-e2e-evil") + ":1";
  bool ok = false;
  Docker({"tag", std::string(kRepo) + ":1.0.0", evil}, &ok);
  ASSERT_TRUE(ok);
  const std::string identity = base::JoinPath(h_.StateDir(), "identity.json");
  const std::string key = h_.key().PublicKeyB64();
  const std::string quoted =
      "\"" + std::string(testsupport::kSimNode) + "\" in cluster \"" + std::string(testsupport::kSimCluster) + "\"";
  struct Case {
    const char* name;
    std::function<void(NodeUpdatePlan&)> signedEdit = [](NodeUpdatePlan&) {};
    std::function<void(NodeUpdatePlan&)> unsignedEdit = [](NodeUpdatePlan&) {};
    Lines args{};
    bool identityGone = false;
    std::string err;
    Lines statuses{};
  };
  const std::vector<Case> cases = {
      {.name = "signed for another node",
       .signedEdit = [](NodeUpdatePlan& p) { p.NodeID = "node-other"; },
       .err = "update plan is for node \"node-other\" in cluster \"cluster-e2e\", not this node " + quoted},
      {.name = "signed for another cluster with the same key",
       .signedEdit = [](NodeUpdatePlan& p) { p.ClusterID = "cluster-other"; },
       .err = "update plan is for node \"node-1\" in cluster \"cluster-other\", not this node " + quoted},
      {.name = "the saved 1.0.0 -> 2.0.0 plan served to a node at 5.0.0",
       .args = {"-current-version", "5.0.0"},
       .err = "update plan was issued for version \"1.0.0\"; this node runs \"5.0.0\"",
       .statuses = {"preflight/failed"}},
      {.name = "the host agent's plan served for the node agent",
       .signedEdit = [](NodeUpdatePlan& p) { p.Product = "zel-host-agent"; },
       .err = "update plan is for product \"zel-host-agent\", not \"zel-node-agent\"",
       .statuses = {"preflight/failed"}},
      {.name = "metadata names an image already on the host",
       .unsignedEdit = [&evil](NodeUpdatePlan& p) { p.Artifact->Metadata = R"({"image":")" + evil + R"("})"; },
       .err = "artifact image \"" + evil + "\" is not in the verified archive",
       .statuses = {"planned/accepted", "download/started", "download/failed"}},
      {.name = "identity.json gone: an unsigned plan without a digest, under the command line's key",
       .unsignedEdit =
           [&evil](NodeUpdatePlan& p) {
             p.AuthorityPayload.clear();
             p.AuthoritySignature.clear();
             p.Artifact->SHA256.clear();
             p.Artifact->Metadata = R"({"image":")" + evil + R"("})";
           },
       .args = {"-cluster-authority-public-key", key, "-cluster-id", testsupport::kSimCluster, "-node-id",
                testsupport::kSimNode},
       .identityGone = true,
       .err = "update plan authority signature is required by pinned cluster authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
    c.signedEdit(plan);
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    c.unsignedEdit(plan);
    h_.PutPlan(plan);
    if (c.identityGone) {
      ASSERT_EQ(::rename(identity.c_str(), (identity + ".moved").c_str()), 0);
    }
    auto r = RunAgent("update", c.args);
    if (c.identityGone) {
      ASSERT_EQ(::rename((identity + ".moved").c_str(), identity.c_str()), 0);
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "update failed: " + c.err + "\n");
    EXPECT_EQ(Statuses(), c.statuses);
    EXPECT_EQ(Inspect("{{.Id}} {{.Image}} {{.Config.Image}} {{.State.Running}}"),
              id + " " + images_->v1_id + " zel-node-agent:1.0.0 true");
    EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
  }
  Docker({"rmi", evil});
}

// The artifact's unsigned metadata cannot make the new container privileged,
// and the plan's unsigned health window does not hold the attempt: the
// update goes ahead as the running container is configured.
TEST_F(DockerUpdateE2E, UnsignedMetadataGrantsNoVPNGatewayPrivileges) {
  RunV1("unless-stopped");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
  plan.Artifact->Metadata = R"({"docker_vpn_gateway_enabled":true,"vpn_gateway_enabled":true})";
  plan.HealthWindowSeconds = 100'000'000;
  h_.PutPlan(plan);
  auto r = RunAgent("update");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Inspect("{{.Config.Image}} {{.State.Running}}"), "zel-node-agent:2.0.0 true");
  EXPECT_EQ(Inspect("{{.HostConfig.Privileged}} {{json .HostConfig.CapAdd}} {{json .HostConfig.Devices}}"),
            "false null []");
  EXPECT_EQ(Statuses(),
            (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
}

// A loop run in the background whose output lands in a file.
class BackgroundAgent {
 public:
  BackgroundAgent(const Lines& argv, const Lines& clearEnv, const std::string& outFile, const Lines& setEnv = {})
      : out_(outFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      int efd = ::open((outFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(efd, 2);
      for (const auto& e : clearEnv) ::unsetenv(e.substr(0, e.find('=')).c_str());
      for (const auto& e : setEnv) ::setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~BackgroundAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return base::ReadFile(out_).value_or(""); }
  std::string Err() const { return base::ReadFile(out_ + ".err").value_or(""); }
  // WaitLines waits (bounded) until the output holds n lines.
  bool WaitLines(size_t n, std::chrono::seconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = Out();
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Wait waits (bounded) for the exit and returns the exit code, -1 if it did not end.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

TEST_F(DockerUpdateE2E, UpdateLoopRunsTwiceWakesOnATriggerAndStopsOnSigterm) {
  RunV1("unless-stopped");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  plan.Action = "none";
  plan.Reason = "current";
  plan.TargetVersion = "";
  plan.Artifact.reset();
  Serve(plan);
  // One update first leaves the container with the plan's records as served,
  // so the loop's runs have nothing to re-create.
  ASSERT_EQ(RunAgent("update").exit_code, 0);
  const std::string line =
      "action=none reason=current target= container=" + container_ + " loaded=false replaced=false rolled_back=false\n";
  const Lines loopArgs = {"-jitter",
                          "0",
                          "-host-agent-update-status-enabled=false",
                          "-mesh-site-id",
                          "site-1",
                          "--mesh-locality-group-id",
                          "loc-1",
                          "--mesh-nat-group-id",
                          "nat-1"};
  {
    auto r = RunAgent("update-loop", [&] {
      Lines a = loopArgs;
      a.insert(a.end(), {"-interval-seconds", "1", "-max-runs", "2"});
      return a;
    }());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "update_loop run=1 " + line + "update_loop run=2 " + line);
  }
  {
    // An hour's interval: only a new signed trigger can start run 2.
    Lines argv = AgentArgs("update-loop");
    argv.insert(argv.end(), loopArgs.begin(), loopArgs.end());
    argv.insert(argv.end(), {"-interval-seconds", "3600", "-max-runs", "2"});
    TempDir out;
    BackgroundAgent loop(argv, CleanEnv(), out.File("out"));
    ASSERT_TRUE(loop.WaitLines(1, std::chrono::seconds(60))) << loop.Err();
    auto s = testsupport::RunProcess({testsupport::ToolBinary("zel-sign"), "trigger", "--key", h_.sim().Paths().KeyFile,
                                      "--cluster-id", testsupport::kSimCluster, "--node-id", testsupport::kSimNode,
                                      "--generation", "wake-1", "--state-dir", h_.StateDir()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    // The trigger is looked at every 5 s; anything near the hour means it was missed.
    EXPECT_EQ(loop.Wait(std::chrono::seconds(120)), 0) << loop.Err();
    EXPECT_EQ(loop.Out(), "update_loop run=1 " + line + "update_loop run=2 " + line);
  }
  {
    Lines argv = AgentArgs("update-loop");
    argv.insert(argv.end(), loopArgs.begin(), loopArgs.end());
    argv.insert(argv.end(), {"-interval-seconds", "3600"});
    TempDir out;
    BackgroundAgent loop(argv, CleanEnv(), out.File("out"));
    ASSERT_TRUE(loop.WaitLines(1, std::chrono::seconds(60))) << loop.Err();
    loop.Signal(SIGTERM);
    EXPECT_EQ(loop.Wait(std::chrono::seconds(60)), 1);
    EXPECT_EQ(loop.Err(), "update-loop failed: context canceled\n");
  }
}

TEST_F(DockerUpdateE2E, LoopWaitsForANodeThatIsNotEnrolled) {
  TempDir state;  // no identity.json yet
  auto r = testsupport::RunProcess(
      {testsupport::AgentBinary(), "update-loop", "-state-dir", state.path(), "-cluster-id", "cluster-e2e",
       "-container-name", container_, "-fabric-registry-records-json", h_.sim().RecordsJSON(), "-interval-seconds", "1",
       "-jitter", "0", "-max-runs", "2", "-host-agent-update-status-enabled=false"},
      CleanEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string waiting = "status=waiting_for_node_identity state_dir=" + state.path() + "\n";
  EXPECT_EQ(r.out, "update_loop run=1 " + waiting + "update_loop run=2 " + waiting);
  EXPECT_EQ(h_.sim().PlanRequests(), 0u);
}

TEST_F(DockerUpdateE2E, LoopUpdatesTheHostAgentAfterTheNodeAgentAndStopsForItsRestart) {
  RunV1("unless-stopped");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  plan.Action = "none";
  plan.Reason = "current";
  plan.TargetVersion = "";
  plan.Artifact.reset();
  Serve(plan);
  const std::string newAgent = "#!/bin/sh\necho new host agent\n";
  h_.PutProductPlan(h_.HostAgentPlan(newAgent));
  TempDir bin;
  const std::string binary = bin.File("zel-host-agent");
  ASSERT_FALSE(base::WriteFile(binary, "#!/bin/sh\necho old\n", 0755));

  // No run limit: the host agent's restart request is what ends the loop.
  // The host agent runs the version the plan was issued for: another one
  // would refuse it as a replay.
  auto r = RunAgent("update-loop", {"-host-agent-binary-path", binary, "-host-agent-current-version", "1.0.0",
                                    "-interval-seconds", "3600", "-jitter", "0", "-initial-delay-seconds", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The simulator serves the plan's records indented, not byte-equal to the
  // v1 container's, so they re-create it once; the host agent's step follows.
  EXPECT_EQ(r.out, "update_loop run=1 action=none reason=current target= container=" + container_ +
                       " loaded=false replaced=true rolled_back=false\n"
                       "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" +
                       binary + " replaced=true restart_needed=true\n");
  EXPECT_EQ(base::ReadFile(binary).value(), newAgent);
}

TEST_F(DockerUpdateE2E, CrashLoopingImageUnderItsRestartPolicyIsRolledBack) {
  // Docker reports Running while its restart policy brings the container
  // back, and a container that dies two seconds in was running when first
  // looked at: the check must see either stop being what it started as.
  struct Case {
    const char* name;
    const char* restart;
    const char* version;
    const char* why;  // what the check saw
  };
  for (const Case& c :
       {Case{"exits at once under unless-stopped", "unless-stopped", "4.0.0", "restart"},
        Case{"exits after two seconds, no restart policy", "no", "5.0.0", "exited while it was being checked"}}) {
    SCOPED_TRACE(c.name);
    if (!container_.empty()) Docker({"rm", "-f", container_});
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    RunV1(c.restart);
    Serve(UpdatePlan(c.version, true));
    auto r = RunAgent("update", {"-health-timeout-seconds", "20"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("container \"" + container_ + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/failed"}));
    EXPECT_EQ(Inspect("{{.Image}} {{.State.Running}}"), images_->v1_id + " true");
    EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
  }
}

// A docker wrapper earlier on PATH holds the agent before one chosen docker
// call; the agent then gets SIGTERM or kill -9. Whatever the moment, the node
// agent runs afterwards as 1.0.0 or 2.0.0 with its settings (after at most
// one more update, or one monitor-once, for kill -9), and the stored state
// agrees with it.
TEST_F(DockerUpdateE2E, InterruptedReplaceLeavesANodeAgentRunning) {
  TempDir bin;
  const std::string marker = bin.File("held");
  ASSERT_FALSE(base::WriteFile(bin.File("docker"), testsupport::HoldingWrapper("/usr/bin/docker", marker, 2), 0755));
  struct Case {
    const char* holdAt;
    int signal;
    // After kill -9 the monitor, not the next update, repairs.
    bool monitorRepairs = false;
  };
  const std::vector<Case> cases = {
      {"load", SIGTERM},
      {"stop", SIGTERM},
      {"rename", SIGTERM},
      {"run", SIGTERM},
      {"inspect --type container --format", SIGTERM},
      {"load", SIGKILL},
      {"stop", SIGKILL},
      {"rename", SIGKILL},
      {"run", SIGKILL},
      {"inspect --type container --format", SIGKILL},
      {"run", SIGKILL, true},
  };
  const std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holdAt) + (c.signal == SIGKILL ? " kill -9" : " SIGTERM") +
                 (c.monitorRepairs ? ", monitor-once repairs" : ""));
    Docker({"rm", "-f", container_});
    Docker({"rm", "-f", container_ + "-zel-previous"});
    Docker({"rmi", "-f", std::string(kRepo) + ":2.0.0"});
    ::unlink(base::JoinPath(h_.StateDir(), "host-update-state.json").c_str());
    ::unlink(marker.c_str());
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    RunV1("unless-stopped");
    Serve(UpdatePlan("2.0.0", true));

    TempDir out;
    BackgroundAgent agent(AgentArgs("update"), CleanEnv(), out.File("out"),
                          {"PATH=" + path, "ZEL_TEST_HOLD_AT=" + std::string(c.holdAt)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!base::FileExists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(base::FileExists(marker)) << agent.Err();
    agent.Signal(c.signal);
    if (c.signal == SIGKILL) {
      // The held docker call dies with the agent, as it would with its unit.
      const std::string pid = Trim(base::ReadFile(marker).value_or(""));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    const int code = agent.Wait(std::chrono::seconds(120));
    EXPECT_NE(code, 0) << agent.Out();
    if (c.signal == SIGTERM) {
      // The last status says how the attempt ended.
      const Lines statuses = Statuses();
      ASSERT_FALSE(statuses.empty());
      EXPECT_TRUE(base::HasSuffix(statuses.back(), "/failed")) << base::Join(statuses, " ");
    } else if (c.monitorRepairs) {
      // Killed between the rename aside and the run: nothing runs under the
      // name until the monitor's pass puts the previous container back.
      bool there = true;
      Docker({"inspect", container_}, &there);
      EXPECT_FALSE(there);
      TempDir scratch;
      auto pass = testsupport::RunProcess(
          {testsupport::AgentBinary(), "monitor-once", "-watch-container", container_, "-state-dir", h_.StateDir(),
           "-cleanup-docker=false", "-disk-path", scratch.path(), "-tmp-dir", scratch.path()},
          CleanEnv());
      ASSERT_EQ(pass.exit_code, 0) << pass.err;
      auto line = base::json::Parse(pass.out);
      ASSERT_TRUE(line.ok()) << pass.out;
      const base::json::Value* actions = line->Find("actions");
      ASSERT_NE(actions, nullptr) << pass.out;
      ASSERT_FALSE(actions->Items().empty()) << pass.out;
      EXPECT_EQ(base::json::Encode(actions->Items().front()),
                R"({"kind":"docker_repair","target":")" + container_ +
                    R"(","reason":"restored_previous_container","success":true})");
    } else {
      auto again = RunAgent("update", {"-health-timeout-seconds", "20"});
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
    EXPECT_EQ(Inspect("{{.State.Running}}"), "true");
    const std::string image = Inspect("{{.Config.Image}}");
    const std::string env = Inspect("{{json .Config.Env}}");
    EXPECT_NE(env.find("ZEL_CLUSTER_ID=cluster-e2e"), std::string::npos) << env;
    EXPECT_NE(env.find("ZEL_NODE_NAME=worker-1"), std::string::npos) << env;
    auto state = hostagent::loadUpdateState(h_.StateDir(), kRepo);
    if (image == "zel-node-agent:2.0.0") {
      ASSERT_TRUE(state.ok());
      EXPECT_EQ(state->CurrentVersion, "2.0.0");
    } else {
      EXPECT_EQ(image, "zel-node-agent:1.0.0");
      EXPECT_FALSE(state.ok());
    }
    bool asideOk = false;
    Docker({"inspect", container_ + "-zel-previous"}, &asideOk);
    EXPECT_FALSE(asideOk) << "a container was left aside";
  }
}

// Two updates of the same node at once: one replaces the container, the
// other waits for the lock, then gives up naming the holder and touches
// nothing.
TEST_F(DockerUpdateE2E, SecondConcurrentUpdateFailsOnTheLockAndTouchesNothing) {
  RunV1("unless-stopped");
  Serve(UpdatePlan("2.0.0", true));
  TempDir bin;
  const std::string marker = bin.File("held");
  ASSERT_FALSE(base::WriteFile(bin.File("docker"), testsupport::HoldingWrapper("/usr/bin/docker", marker, 4), 0755));
  const std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  TempDir out;
  BackgroundAgent first(AgentArgs("update"), CleanEnv(), out.File("out"), {"PATH=" + path, "ZEL_TEST_HOLD_AT=run"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!base::FileExists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(base::FileExists(marker)) << first.Err();
  auto second = RunAgent("update", {"-lock-wait-seconds", "1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "update failed: another update of " + container_ + " is in progress (pid " +
                            std::to_string(first.Pid()) + ")\n");
  EXPECT_EQ(first.Wait(std::chrono::seconds(120)), 0) << first.Err();
  EXPECT_EQ(Inspect("{{.Config.Image}} {{.State.Running}}"), "zel-node-agent:2.0.0 true");
  // Only the first one reported.
  EXPECT_EQ(Statuses(),
            (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
  bool asideOk = false;
  Docker({"inspect", container_ + "-zel-previous"}, &asideOk);
  EXPECT_FALSE(asideOk);
}

// The updater unit passes the version known at install time on every start.
// After an update, the same command started again (a restart, a reboot)
// reports the version the container was made for, asks for its plan with it,
// and leaves the container alone when the control plane still answers the
// same plan: nothing is said for 1.0.0 any more.
TEST_F(DockerUpdateE2E, RestartedLoopReportsTheVersionItUpdatedToAndDoesNotUpdateAgain) {
  RunV1("unless-stopped");
  Serve(UpdatePlan("2.0.0", true));
  const Lines loop = {
      "-max-runs", "1", "-jitter", "0", "-host-agent-update-status-enabled=false", "-health-timeout-seconds", "20"};
  auto first = RunAgent("update-loop", loop);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "update_loop run=1 action=update reason=release target=2.0.0 container=" + container_ +
                           " loaded=true replaced=true rolled_back=false\n");
  const std::string id = Inspect("{{.Id}}");
  EXPECT_EQ(Inspect("{{index .Config.Labels \"zel.node-agent.version\"}}"), "2.0.0");
  EXPECT_EQ(Inspect("{{index .Config.Labels \"zel.artifact.sha256\"}}"),
            base::Sha256Hex(images_->archives.at("2.0.0")));

  auto again = RunAgent("update-loop", loop);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "update_loop run=1 action=update reason=release target=2.0.0 container=" + container_ +
                           " loaded=false replaced=false rolled_back=false\n"
                           "update_loop run=1 status=already_running target=2.0.0\n");
  EXPECT_EQ(Inspect("{{.Id}}"), id) << "the container was re-created";
  EXPECT_EQ(h_.PlanQueryValues("current_version"), (Lines{"1.0.0", "2.0.0"}));
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded",
                               "plan/noop"}));
  const auto bodies = h_.StatusBodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4].Find("current_version")->Text(), "2.0.0");
  EXPECT_EQ(base::json::Encode(*bodies[4].Find("payload")->Find("already_running")), "true");
  auto state = hostagent::loadUpdateState(h_.StateDir(), kRepo);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");

  // A container installed by hand (no labels) is not overridden by what was
  // stored for the one it replaced: the option's version counts again, and
  // the plan is applied to it.
  Docker({"rm", "-f", container_});
  RunV1("unless-stopped");
  auto byHand = RunAgent("update-loop", loop);
  ASSERT_EQ(byHand.exit_code, 0) << byHand.err;
  EXPECT_EQ(byHand.out, "update_loop run=1 action=update reason=release target=2.0.0 container=" + container_ +
                            " loaded=true replaced=true rolled_back=false\n");
  EXPECT_EQ(h_.PlanQueryValues("current_version"), (Lines{"1.0.0", "2.0.0", "1.0.0"}));
}

// The updater loop ends for the host agent's restart after a self-update;
// started again with the unit's install-time host-agent version, its
// host-agent step reports the new version and replaces nothing, so the loop
// no longer ends for a restart.
TEST_F(DockerUpdateE2E, RestartedUpdateLoopDoesNotReplaceTheHostAgentAgain) {
  RunV1("unless-stopped");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  plan.Action = "none";
  plan.Reason = "current";
  plan.TargetVersion = "";
  plan.Artifact.reset();
  Serve(plan);
  const std::string newAgent = "#!/bin/sh\necho new host agent\n";
  h_.PutProductPlan(h_.HostAgentPlan(newAgent));
  TempDir bin;
  const std::string binary = bin.File("zel-host-agent");
  ASSERT_FALSE(base::WriteFile(binary, "#!/bin/sh\necho old\n", 0755));
  const Lines loop = {"-host-agent-binary-path",
                      binary,
                      "-host-agent-current-version",
                      "1.0.0",
                      "-interval-seconds",
                      "3600",
                      "-jitter",
                      "0"};
  auto first = RunAgent("update-loop", loop);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_NE(first.out.find("host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" +
                           binary + " replaced=true restart_needed=true\n"),
            std::string::npos)
      << first.out;
  struct stat replaced {};
  ASSERT_EQ(::stat(binary.c_str(), &replaced), 0);

  Lines once = loop;
  once.insert(once.end(), {"-max-runs", "1"});
  auto again = RunAgent("update-loop", once);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(
      again.out.find("host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" + binary +
                     " replaced=false restart_needed=false\n"
                     "host_agent_update_loop run=1 status=already_running target=1.1.0\n"),
      std::string::npos)
      << again.out;
  struct stat after {};
  ASSERT_EQ(::stat(binary.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, replaced.st_ino) << "the executable was replaced again";
  EXPECT_EQ(base::ReadFile(binary).value(), newAgent);
  // Node agent and host agent each asked twice; the host agent's second
  // request names the version it updated to.
  EXPECT_EQ(h_.PlanQueryValues("current_version"), (Lines{"1.0.0", "1.0.0", "1.0.0", "1.1.0"}));
}

// The update's state cannot be written (a directory stands where the file
// goes): the replace is kept and said to be unrecorded. The next run reads
// the version from the container itself, completes the same plan without
// re-creating the container, and stores the state.
TEST_F(DockerUpdateE2E, UnrecordedUpdateIsRecognisedFromTheContainerAndStoredOnce) {
  RunV1("unless-stopped");
  Serve(UpdatePlan("2.0.0", true));
  const std::string statePath = base::JoinPath(h_.StateDir(), "host-update-state.json");
  ASSERT_EQ(::mkdir(statePath.c_str(), 0700), 0);
  auto first = RunAgent("update", {"-health-timeout-seconds", "20"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("update: applied, but the update state was not stored: "), std::string::npos) << first.err;
  const std::string id = Inspect("{{.Id}}");
  EXPECT_EQ(Inspect("{{.Config.Image}}"), "zel-node-agent:2.0.0");
  ASSERT_EQ(::rmdir(statePath.c_str()), 0);

  auto second = RunAgent("update", {"-health-timeout-seconds", "20"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "action=update reason=release target=2.0.0 container=" + container_ +
                            " image=zel-node-agent:2.0.0 id=" + id +
                            " loaded=false replaced=false rolled_back=false\n");
  EXPECT_EQ(second.err, "update: 2.0.0 already runs; nothing was replaced\n");
  EXPECT_EQ(Inspect("{{.Id}}"), id);
  EXPECT_EQ(h_.PlanQueryValues("current_version"), (Lines{"1.0.0", "2.0.0"}));
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded",
                               "plan/noop"}));
  auto state = hostagent::loadUpdateState(h_.StateDir(), kRepo);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
  EXPECT_EQ(state->TargetVersion, "2.0.0");
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// A recording docker earlier on PATH counts the docker processes of a run:
// an idle node costs one look at its container and the aside name, however
// the look turns out; a repair looks again after it changed the containers.
TEST_F(DockerUpdateE2E, AnIdleRunStartsOneDockerProcess) {
  TempDir bin;
  const std::string log = bin.File("calls");
  ASSERT_FALSE(base::WriteFile(bin.File("docker"),
                               "#!/bin/sh\necho \"$*\" >> \"$ZEL_TEST_CALLS\"\nexec /usr/bin/docker \"$@\"\n", 0755));
  const std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  RunV1("unless-stopped");
  NodeUpdatePlan plan = UpdatePlan("2.0.0", true);
  plan.Action = "none";
  plan.Reason = "current";
  plan.TargetVersion = "";
  plan.Artifact.reset();
  Serve(plan);
  // The container takes the plan's records as served; from then on it is idle.
  ASSERT_EQ(RunAgent("update").exit_code, 0);

  const std::string look = "inspect --type container " + container_ + " " + container_ + "-zel-previous";
  const std::string settings = "inspect --type container " + container_;
  struct Case {
    const char* name;
    std::function<void()> before;
    Lines command;
    int exit_code;
    Lines calls;
  };
  const std::vector<Case> cases = {
      {.name = "no-op update", .before = [] {}, .command = {"update"}, .exit_code = 0, .calls = {look}},
      {.name = "one idle loop run (the loop reads the settings once at start-up)",
       .before = [] {},
       .command = {"update-loop", "-max-runs", "1", "-jitter", "0", "-host-agent-update-status-enabled=false"},
       .exit_code = 0,
       .calls = {settings, look}},
      // The successor runs, so the repair keeps it and drops the one aside,
      // then looks again.
      {.name = "a container aside",
       .before =
           [&] {
             Docker({"create", "--name", container_ + "-zel-previous", std::string(kRepo) + ":1.0.0"});
           },
       .command = {"update"},
       .exit_code = 0,
       .calls = {look,
                 "inspect --type container --format {{.State.Running}} {{.State.Restarting}} {{.RestartCount}} "
                 "{{.State.StartedAt}} {{.Id}} " +
                     container_,
                 "inspect --type container --format {{.State.Running}} {{.State.Restarting}} {{.RestartCount}} "
                 "{{.State.StartedAt}} {{.Id}} " +
                     container_,
                 "rm -f " + container_ + "-zel-previous", look}},
      // Missing: the other containers are looked through, and the no-op
      // plan fails as before.
      {.name = "the container missing",
       .before =
           [&] {
             Docker({"rm", "-f", container_});
           },
       .command = {"update"},
       .exit_code = 1,
       .calls = {look, "ps -a --format {{.Names}}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ::unlink(log.c_str());
    Lines argv = AgentArgs(c.command.front());
    argv.insert(argv.end(), c.command.begin() + 1, c.command.end());
    Lines env = CleanEnv();
    env.push_back("PATH=" + path);
    env.push_back("ZEL_TEST_CALLS=" + log);
    auto r = testsupport::RunProcess(argv, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    Lines calls;
    const std::string text = base::ReadFile(log).value_or("");
    for (size_t start = 0; start < text.size();) {
      const size_t nl = std::min(text.find('\n', start), text.size());
      if (nl > start) calls.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace zel
