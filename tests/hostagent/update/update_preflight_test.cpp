// What every host refuses before anything is downloaded, whatever its own
// steps: the Docker container, the native Linux and Windows node agents and
// the host agent itself, each against the control-plane simulator over real
// QUIC, with host programs recorded (and failing, so that nothing a refusal
// forgot to stop could succeed) and the executables as real files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/linux/linux.h"
#include "hostagent/selfupdate/self_update.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "hostagent/windows/windows.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using testsupport::SimHarness;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// The executable starts as kOld while kNew is served as the artifact, so finding kOld in the file
// after a refusal shows it was never overwritten.
constexpr char kOld[] = "#!/bin/sh\necho version 1.0.0\n";
constexpr char kNew[] = "#!/bin/sh\necho version 2.0.0\n";

// host is one kind of host: the product and install type of its plans, and
// its update attempt against a runner and an executable path.
struct host {
  const char* name;
  std::string product;
  std::string installType;
  // apply builds the host's own request from the harness, runs that host's update against the
  // given runner and executable path, and returns its error while filling the UpdateResult.
  std::function<base::Error(SimHarness&, std::shared_ptr<FakeRunner>, const std::string& binary, UpdateResult&)> apply;
};

// Holds only the fields shared by the three node-agent hosts; each lambda adds its own install
// names, and CurrentVersion "1.0.0" matches the plan so that only the edited field can cause a
// refusal.
UpdateRequest NodeRequest(SimHarness& h, const std::string& binary) {
  return UpdateRequest{.StateDir = h.StateDir(),
                       .FabricRegistryRecordsJSON = h.sim().RecordsJSON(),
                       .CurrentVersion = "1.0.0",
                       .BinaryPath = binary};
}

std::vector<host> Hosts() {
  return {
      {.name = "docker",
       .product = kNodeAgentProduct,
       .installType = "docker",
       .apply =
           [](SimHarness& h, std::shared_ptr<FakeRunner> runner, const std::string& binary, UpdateResult& r) {
             UpdateRequest request = NodeRequest(h, binary);
             request.ContainerName = "zel-node-agent";
             return DockerManager{.Runner = runner, .Binary = ""}.ApplyUpdate(base::Context::Background(), request, r);
           }},
      {.name = "linux",
       .product = kNodeAgentProduct,
       .installType = "linux_binary",
       .apply =
           [](SimHarness& h, std::shared_ptr<FakeRunner> runner, const std::string& binary, UpdateResult& r) {
             UpdateRequest request = NodeRequest(h, binary);
             request.InstallType = "linux_binary";
             request.SystemdUnitName = "zel-node-agent-edge-1.service";
             LinuxManager manager;
             manager.Runner = runner;
             return manager.ApplyUpdate(base::Context::Background(), request, r);
           }},
      {.name = "windows",
       .product = kNodeAgentProduct,
       .installType = "windows_service",
       .apply =
           [](SimHarness& h, std::shared_ptr<FakeRunner> runner, const std::string& binary, UpdateResult& r) {
             UpdateRequest request = NodeRequest(h, binary);
             request.InstallType = "windows_service";
             request.WindowsTaskName = "ZEL Node Agent edge-1";
             WindowsManager manager;
             manager.Runner = runner;
             return manager.ApplyUpdate(base::Context::Background(), request, r);
           }},
      {.name = "host agent",
       .product = kHostAgentProduct,
       .installType = "linux_binary",
       .apply =
           [](SimHarness& h, std::shared_ptr<FakeRunner> runner, const std::string& binary, UpdateResult& r) {
             // The host agent is driven through HostAgentUpdater with its own request type, and
             // its entry uses kHostAgentProduct, so the product-mismatch message is filled with
             // that product instead.
             HostAgentUpdater updater;
             updater.Runner = runner;
             return updater.ApplyHostAgentUpdate(base::Context::Background(),
                                                 HostAgentUpdateRequest{
                                                     .StateDir = h.StateDir(),
                                                     .FabricRegistryRecordsJSON = h.sim().RecordsJSON(),
                                                     .CurrentVersion = "1.0.0",
                                                     .BinaryPath = binary,
                                                 },
                                                 r);
           }},
  };
}

// Only what reads the host may have run.
bool readsOnly(const testsupport::RecordedCall& call) {
  // A call with no arguments gets an empty verb, which matches no allowed verb, so it counts as a
  // change to the host.
  const std::string verb = call.args.empty() ? "" : call.args.front();
  if (call.name == "docker") return verb == "inspect" || verb == "ps";
  if (call.name == "systemctl") return verb == "is-active" || verb == "show";
  if (call.name == "schtasks") return verb == "/Query";
  // Every other program counts as changing the host.
  return false;
}

// Four hosts times three refusals gives twelve cases, each with a fresh simulator and temp
// directory so no plan, artifact or state carries over.
TEST(UpdatePreflightTest, EveryHostRefusesBeforeAnythingIsDownloaded) {
  struct refusal {
    const char* name;
    // The edit runs before signing, so the signature covers the edited plan and the refusal has to
    // come from the plan's content rather than from a bad signature.
    std::function<void(NodeUpdatePlan&)> edit;  // before signing
    std::string want;
  };
  const std::vector<refusal> refusals = {
      {.name = "an artifact without a digest",
       .edit = [](NodeUpdatePlan& p) { p.Artifact->SHA256.clear(); },
       .want = "update artifact has no sha256 digest"},
      {.name = "a signed plan for another product",
       .edit = [](NodeUpdatePlan& p) { p.Product = "zel-other-agent"; },
       .want = "update plan is for product \"zel-other-agent\", not \"%s\""},
      {.name = "an old signed plan served again",
       .edit = [](NodeUpdatePlan& p) { p.CurrentVersion = "0.9.0"; },
       .want = R"(update plan was issued for version "0.9.0"; this node runs "1.0.0")"},
  };
  for (const host& hst : Hosts()) {
    for (const refusal& r : refusals) {
      SCOPED_TRACE(std::string(hst.name) + ": " + r.name);
      SimHarness h;
      ASSERT_TRUE(h.ok());
      TempDir dir;
      const std::string binary = dir.File("agent");
      ASSERT_FALSE(base::WriteFile(binary, kOld, 0755));

      NodeUpdatePlan plan = testsupport::NodeAgentUpdatePlan(h, {.product = hst.product,
                                                                 .currentVersion = "1.0.0",
                                                                 .records = "",
                                                                 .artifact = kNew,
                                                                 .artifactID = "artifact-2.0.0",
                                                                 .installType = hst.installType});
      // The artifact is published under the plan's ID, so a host that skipped the check could
      // really download it; ArtifactRequests being zero later shows none did.
      h.PutArtifact(plan.Artifact->ID, kNew);
      r.edit(plan);
      ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
      h.PutPlan(plan);

      auto runner = std::make_shared<FakeRunner>();
      runner->SetDefault(FakeRunner::Fail("refused by the test"));
      UpdateResult result;
      base::Error err = hst.apply(h, runner, binary, result);
      std::string want = r.want;
      // Only the first "%s" is replaced; for a node-agent host the expected text becomes the
      // plan's product "zel-other-agent" followed by kNodeAgentProduct, and for the host agent by
      // kHostAgentProduct.
      if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, hst.product);
      EXPECT_EQ(err.message(), want);
      Lines phases;
      for (const auto& body : h.StatusBodies()) {
        // Each status body is expected to carry both phase and status; the check below requires
        // exactly one report, "preflight/failed".
        phases.push_back(body.Find("phase")->Text() + "/" + body.Find("status")->Text());
      }
      EXPECT_EQ(phases, Lines{"preflight/failed"});
      EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
      // None of the outcome flags may be set, because the refusal has to come before any replace,
      // load or rollback.
      EXPECT_FALSE(result.Replaced || result.Loaded || result.RolledBack);
      // value_or turns a deleted executable into "<missing>", so removing the file fails the
      // comparison instead of passing or throwing.
      EXPECT_EQ(base::ReadFile(binary).value_or("<missing>"), kOld);
      for (const auto& call : runner->Calls()) EXPECT_TRUE(readsOnly(call)) << call.Line();
      // A refused update must leave no saved update state for the product, so loading that state
      // has to fail.
      EXPECT_FALSE(loadUpdateState(h.StateDir(), hst.product).ok());
    }
  }
}

}  // namespace
}  // namespace zel::hostagent
