// Which version a Docker update reports, read from the container itself:
// the labels an update gave it, else the stored update while the container
// runs the image and name it recorded, else the request's; and a container
// already made from the plan's artifact is left alone. A recording stand-in
// for Docker answers the container's inspection; the control-plane
// simulator over real QUIC records what the plan request asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "fake_inspect.h"
#include "hostagent/docker/docker.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using Lines = std::vector<std::string>;

constexpr char kArchive[] = "a docker image archive, version 2.0.0";

// container is the inspection of the node agent's container.
struct container {
  // Labels an update stamps on a container it runs; left empty, the container carries none, so the
  // version must come from its environment, the stored update or the request.
  std::vector<std::pair<std::string, std::string>> labels{};
  // The image recorded in the inspection: it matches the stored update of zel-node-agent:1.0.0 and
  // differs from the one of zel-node-agent:3.0.0, which decides whether the stored version counts.
  std::string image = "zel-node-agent:1.0.0";
  std::string version{};  // ZEL_NODE_AGENT_VERSION, when set
  bool running = true;

  // Builds a one-element inspect array: the config image, environment and labels, the state dir
  // mounted at the agent's state path, and the run state, so the container points at this case's
  // state dir and registry records.
  std::string JSON(const std::string& stateDir, const std::string& records) const {
    Lines env = {"ZEL_CLUSTER_ID=" + std::string(testsupport::kSimCluster), "ZEL_NODE_NAME=worker-1",
                 "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + records};
    // Added only when set, so a case without a version leaves the environment silent and the
    // labels or the stored update decide.
    if (!version.empty()) env.push_back("ZEL_NODE_AGENT_VERSION=" + version);
    base::json::Value labelObject = base::json::Value::Object();
    for (const auto& [k, v] : labels) labelObject.Set(k, base::json::Value::String(v));
    return R"([{"Id":"old-id","Image":"sha256:old","Config":{"Image":)" + base::json::Quote(image) + R"(,"Env":)" +
           base::json::Encode(base::json::Value::StringArray(env)) + R"(,"Labels":)" + base::json::Encode(labelObject) +
           R"(},"HostConfig":{"NetworkMode":"none","RestartPolicy":{"Name":"no"}},"Mounts":[{"Source":)" +
           base::json::Quote(stateDir) + R"(,"Destination":"/var/lib/zel-node-agent"}],"State":{"Running":)" +
           (running ? "true" : "false") + "}}]";
  }
};

TEST(DockerRunningVersion, TheContainerSaysWhatRunsAndWhatAlreadyRunsIsNotReplaced) {
  // Digest of the archive text; a container whose labels carry it, with version 2.0.0, counts as
  // already made from the plan's artifact.
  const std::string digest = base::Sha256Hex(kArchive);
  const std::vector<std::pair<std::string, std::string>> madeFor2 = {{"zel.node-agent.version", "2.0.0"},
                                                                     {"zel.artifact.sha256", digest}};
  struct Case {
    const char* name;
    container c{};
    UpdateState stored{};  // written when it names a version
    // Compared with the current_version query the simulator recorded; e.g. a stored 1.7.0 whose
    // image and name match gives 1.7.0, while one for another image falls back to the request's
    // 1.0.0.
    std::string asked;     // current_version of the plan request
    // Also decides AlreadyRunning, which must always be its opposite.
    bool replaced;
  };
  // The cases rank the sources: a version label is asked first; without labels, the environment's
  // version beats a stored update, and a stored update counts only when its image and container
  // name match the inspection.
  const std::vector<Case> cases = {
      {.name = "made for the plan's artifact: nothing replaced",
       .c = {.labels = madeFor2},
       .asked = "2.0.0",
       .replaced = false},
      {.name = "made for another artifact: its version, then the update",
       .c = {.labels = {{"zel.node-agent.version", "1.5.0"}, {"zel.artifact.sha256", base::Sha256Hex("1.5.0")}}},
       .asked = "1.5.0",
       .replaced = true},
      {.name = "made for the plan's artifact but stopped: replaced",
       .c = {.labels = madeFor2, .running = false},
       .asked = "2.0.0",
       .replaced = true},
      {.name = "no labels: the stored update of this image and name",
       .stored = {.Product = "zel-node-agent",
                  .CurrentVersion = "1.7.0",
                  .ContainerName = "zel-node-agent",
                  .Image = "zel-node-agent:1.0.0"},
       .asked = "1.7.0",
       .replaced = true},
      {.name = "no labels, stored update of another image: the request's version",
       .stored = {.Product = "zel-node-agent",
                  .CurrentVersion = "1.7.0",
                  .ContainerName = "zel-node-agent",
                  .Image = "zel-node-agent:3.0.0"},
       .asked = "1.0.0",
       .replaced = true},
      {.name = "the container's environment states its own version",
       .c = {.version = "0.9.0"},
       .stored = {.Product = "zel-node-agent",
                  .CurrentVersion = "1.7.0",
                  .ContainerName = "zel-node-agent",
                  .Image = "zel-node-agent:1.0.0"},
       .asked = "0.9.0",
       .replaced = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulator and state dir, so a stored update and recorded queries
    // never leak into the next case.
    testsupport::SimHarness h;
    ASSERT_TRUE(h.ok());
    NodeUpdatePlan plan = testsupport::NodeAgentUpdatePlan(h, {.artifact = kArchive, .artifactID = "img-2.0.0"});
    // The artifact file sits under the simulator's paths, so a download, when one happens, gets
    // the archive whose digest is in madeFor2.
    ASSERT_FALSE(base::WriteFile(h.sim().Paths().ArtifactFile(plan.Artifact->ID), kArchive, 0644));
    ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
    h.PutPlan(plan);
    // An empty CurrentVersion means no stored update is written for this case.
    if (!c.stored.CurrentVersion.empty()) {
      ASSERT_FALSE(saveUpdateState(h.StateDir(), c.stored));
    }

    const std::string inspect = c.c.JSON(h.StateDir(), h.sim().RecordsJSON());
    FakeRunner docker;
    docker.OnProgram("docker", [&](const base::Context&, const std::string&, const Lines& args) {
      // Only zel-node-agent is found; any other name, such as the aside name, reads as absent.
      if (testsupport::IsContainerInspect(args)) {
        return testsupport::AnswerContainerInspect(args, [&](const std::string& name) -> std::optional<std::string> {
          if (name == "zel-node-agent") return inspect;
          return std::nullopt;
        });
      }
      // The settle check sees the new container running and not restarting, so the update succeeds
      // without waiting.
      if (testsupport::IsRunStateInspect(args)) {
        return FakeRunner::Ok("true false 0 2026-01-01T00:00:00Z new-id\n");
      }
      if (!args.empty() && args[0] == "run") return FakeRunner::Ok("new-id\n");
      if (!args.empty() && args[0] == "load") return FakeRunner::Ok("Loaded image: zel-node-agent:2.0.0\n");
      return FakeRunner::Ok();
    });
    DockerManager manager;
    // docker stays in scope for the whole case, past every call the manager makes.
    manager.Runner = testsupport::Borrowed(docker);
    UpdateRequest request{.StateDir = h.StateDir(),
                          .FabricRegistryRecordsJSON = h.sim().RecordsJSON(),
                          .CurrentVersion = "1.0.0",
                          .ContainerName = "zel-node-agent",
                          .HealthTimeout = std::chrono::nanoseconds(1)};  // no settle wait
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), request, result);
    ASSERT_FALSE(err) << err.message();
    // Exactly one plan request is expected, carrying the version read from the container.
    EXPECT_EQ(h.PlanQueryValues("current_version"), Lines{c.asked});
    EXPECT_EQ(result.Replaced, c.replaced);
    EXPECT_EQ(result.AlreadyRunning, !c.replaced);
    // Collects only load, run and stop, the verbs that change the engine's images or containers.
    Lines runs;
    for (const Lines& args : docker.CallsTo("docker")) {
      if (!args.empty() && (args[0] == "run" || args[0] == "load" || args[0] == "stop")) runs.push_back(args[0]);
    }
    // A container already made from the plan's artifact means no download from the simulator and
    // no command that changes the engine.
    if (!c.replaced) {
      EXPECT_EQ(runs, Lines{}) << "nothing loaded, stopped or run";
      EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
      continue;
    }
    // The container the update creates says what it was made for.
    for (const Lines& args : docker.CallsTo("docker")) {
      if (args.empty() || args[0] != "run") continue;
      // Matches whole arguments, so each label must appear as one exact "key=value" argument.
      const auto at = [&args](const std::string& v) { return std::find(args.begin(), args.end(), v) != args.end(); };
      EXPECT_TRUE(at("zel.node-agent.version=2.0.0")) << base::Join(args, " ");
      EXPECT_TRUE(at("zel.artifact.sha256=" + digest)) << base::Join(args, " ");
    }
    // The update creates the new container exactly once.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "run"), 1);
  }
}

}  // namespace
}  // namespace zel::hostagent
