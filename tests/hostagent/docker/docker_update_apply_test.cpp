// ApplyUpdate against the control-plane simulator over real QUIC, with a
// recording stand-in for Docker that fails the command each case chooses:
// every failure must be reported in its phase, leave the old container
// running or restorable, leave the update state alone and leave no artifact
// copy behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

// The name the request gives and the one Engine answers settings reads for; its aside name is this
// plus "-zel-previous".
constexpr char kContainer[] = "zel-node-agent";
// The artifact bytes the plan is built for; the success test checks that `docker load` received
// exactly these, and the tamper case serves other bytes under the same artifact ID.
constexpr char kArchive[] = "a docker image archive, version 2.0.0";

// Lists the entries of dir whose names start with prefix, in readdir order; a directory that
// cannot be opened yields an empty list.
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

// Engine answers like Docker for one node-agent container; Fail names the
// command (its first argument words) that fails, FailTimes how often.
struct Engine {
  // Reported as the Source of the container's only mount in InspectJSON.
  std::string stateDir{};
  // Reported in the container's ZEL_FABRIC_REGISTRY_RECORDS_JSON variable; a plan without records
  // must pass this text on to `run`.
  std::string records{};
  // Compared with the normalized key in Answer, so it can be a first word ("stop") or one of the
  // two-word keys "image inspect" and "running".
  std::string fail{};
  // Counted down on each match; 1000 makes the command fail on every call, and 1 fails only the
  // first.
  int failTimes = 1000;
  // Permission bits of the file handed to `load`, as a decimal string: 0600 is recorded as "384".
  std::string loadedMode{};
  // Stays empty while `load` is never called, which the tamper case relies on.
  std::string loadedBytes{};
  // Last argument of every `run`, recorded before the failure check so a failed run still shows
  // its image.
  Lines runImages{};
  bool aside = false;  // the previous container waits under its aside name
  // What `docker load` says it loaded.
  std::string loadOutput = "Loaded image: zel-node-agent:2.0.0\n";
  // The container runs as a VPN gateway (privileged, with the tun device).
  bool vpn = false;

  // Builds a one-element inspect array for the running container: image ID sha256:old, configured
  // image 1.0.0, an Env holding the cluster, node name and records, network mode none, restart
  // policy no, the state dir mounted, running; vpn adds privileged mode, NET_ADMIN and the tun
  // device.
  std::string InspectJSON() const {
    base::json::Value env =
        base::json::Value::StringArray({"ZEL_CLUSTER_ID=" + std::string(testsupport::kSimCluster),
                                        "ZEL_NODE_NAME=worker-1", "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + records});
    return R"([{"Id":"old-id","Image":"sha256:old","Config":{"Image":"zel-node-agent:1.0.0","Env":)" +
           base::json::Encode(env) + R"(},"HostConfig":{"NetworkMode":"none","RestartPolicy":{"Name":"no"})" +
           (vpn ? R"(,"Privileged":true,"CapAdd":["NET_ADMIN"],)"
                  R"("Devices":[{"PathOnHost":"/dev/net/tun","PathInContainer":"/dev/net/tun"}])"
                : "") +
           "}," + R"("Mounts":[{"Source":)" + base::json::Quote(stateDir) +
           R"(,"Destination":"/var/lib/zel-node-agent"}],"State":{"Running":true}}])";
  }
  // Maps the arguments to a key, updates the aside flag, then fails the call if the key matches
  // fail and failures remain, else answers by key; unmatched commands succeed with empty output.
  FakeRunner::Reply Answer(const Lines& args) {
    std::string key = args.empty() ? "" : args[0];
    // With fail set to "inspect" the helper is skipped, so the call falls through with key
    // "inspect" and fails at the failure check below.
    if (testsupport::IsContainerInspect(args) && fail != "inspect") {
      return testsupport::AnswerContainerInspect(args, [this](const std::string& name) -> std::optional<std::string> {
        if (name == kContainer) return InspectJSON();
        // The aside name exists only while a rename has put the container there; any other name
        // gets nullopt.
        if (aside && name == std::string(kContainer) + "-zel-previous") return "{}";
        return std::nullopt;
      });
    }
    // True when the last argument ends with "-zel-previous", e.g. `rename zel-node-agent
    // zel-node-agent-zel-previous`.
    const bool namesAside = !args.empty() && base::HasSuffix(args.back(), "-zel-previous");
    // A rename onto the aside name sets aside and a rename back to kContainer clears it; a failing
    // rename changes nothing.
    if (key == "rename" && key != fail) aside = namesAside;
    // Removing the aside container clears the flag, so a test can tell the previous container was
    // not left behind.
    if (key == "rm" && namesAside && key != fail) aside = false;
    // Health polls get their own key so a case can fail the running check without failing the
    // settings read.
    if (testsupport::IsRunStateInspect(args)) key = "running";
    // Lets fail name the two-word command `image inspect`, kept apart from a plain `inspect`.
    if (key == "image") key = "image inspect";
    if (key == "run") runImages.push_back(args.back());
    // Post-decrement: with failTimes 1 the first match sees 1 > 0 and fails, leaving 0, so the
    // next match goes through.
    if (key == fail && failTimes-- > 0) return FakeRunner::Fail("Error response from daemon: " + key + " refused");
    if (key == "inspect") return FakeRunner::Ok(InspectJSON());
    if (key == "running") return FakeRunner::Ok("true\n");
    if (key == "run") return FakeRunner::Ok("new-id\n");
    if (key == "load") {
      struct stat st {};
      // Only the permission bits are kept; a path that cannot be stat'ed leaves loadedMode as it
      // was.
      if (::stat(args.back().c_str(), &st) == 0) loadedMode = std::to_string(st.st_mode & 0777);
      // Read while the call runs, because the copy is expected to be gone once ApplyUpdate
      // returns.
      loadedBytes = base::ReadFile(args.back()).value_or("<unreadable>");
      return FakeRunner::Ok(loadOutput);
    }
    return FakeRunner::Ok();
  }
};

// Each test runs against the control-plane simulator; TMPDIR is pointed at tmp_ for the whole test
// so the artifact copy lands where FilesWithPrefix looks for leftovers.
class ApplyUpdateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing else in the fixture works without a running simulator.
    ASSERT_TRUE(h_.ok());
    // The old value is restored in TearDown; if it was unset or empty, TMPDIR is unset again.
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  // A node-agent plan whose artifact is kArchive under ID img-2.0.0; callers may edit it before
  // Serve signs it.
  NodeUpdatePlan Plan() {
    return testsupport::NodeAgentUpdatePlan(h_, {.artifact = kArchive, .artifactID = "img-2.0.0"});
  }
  // Stores served under the artifact's ID in the simulator, then signs and publishes the plan;
  // passing other bytes than the plan was built for gives a digest mismatch.
  void Serve(NodeUpdatePlan plan, const std::string& served = kArchive) {
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), served, 0644));
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // CurrentVersion 1.0.0 matches the current_version every report carries, and a one-nanosecond
  // health timeout keeps the check from waiting.
  UpdateRequest Request() {
    return UpdateRequest{.StateDir = h_.StateDir(),
                         .FabricRegistryRecordsJSON = h_.sim().RecordsJSON(),
                         .CurrentVersion = "1.0.0",
                         .ContainerName = kContainer,
                         .HealthTimeout = std::chrono::nanoseconds(1)};
  }
  // Bodies are the status records received, compacted, observed_at left out.
  Lines Bodies() {
    // Reads the status log as one JSON record per line; a missing log yields no bodies.
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      // A last line without a trailing newline is still taken.
      if (nl == std::string::npos) nl = text->size();
      auto v = base::json::Parse(std::string_view(*text).substr(start, nl - start));
      // Advanced before the skip below, so an unparsable or empty line cannot stall the loop.
      start = nl + 1;
      if (!v.ok() || v->Find("body") == nullptr) continue;
      base::json::Value body = *v->Find("body");
      auto& members = body.MutableMembers();
      // observed_at varies with each run, so it is removed before comparing; the other members
      // keep their order.
      members.erase(
          std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.first == "observed_at"; }),
          members.end());
      out.push_back(base::json::Encode(body));
    }
    return out;
  }
  // Turns each received body into "phase/status", with "?" for a missing field, e.g.
  // "download/failed".
  Lines Statuses() {
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    // The lambda splits the log into lines; empty lines fail to parse and are skipped.
    for (const std::string& line : [&] {
           Lines ls;
           size_t start = 0;
           while (start < text->size()) {
             size_t nl = text->find('\n', start);
             if (nl == std::string::npos) nl = text->size();
             ls.push_back(text->substr(start, nl - start));
             start = nl + 1;
           }
           return ls;
         }()) {
      auto v = base::json::Parse(line);
      if (!v.ok() || v->Find("body") == nullptr) continue;
      const base::json::Value& body = *v->Find("body");
      const base::json::Value* phase = body.Find("phase");
      const base::json::Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
    }
    return out;
  }

  // The simulator, its signing key, the node's state dir and the plan and status store all come
  // from here.
  testsupport::SimHarness h_;
  testsupport::TempDir tmp_;
  std::string oldTmp_;
};

TEST_F(ApplyUpdateFaults, EachFailingDockerCommandIsReportedInItsPhase) {
  // Each case names the command to fail and what must be seen afterwards: the status sequence, the
  // result flags, the images run and whether the previous container was started again.
  struct Case {
    const char* name;
    std::string fail;
    int failTimes = 1000;
    bool tamperArtifact = false;
    Lines statuses;
    bool rolledBack = false;
    Lines runImages{};
    bool loaded = false;
    bool restarted = false;  // the previous container was started again
  };
  const std::vector<Case> cases = {
      {.name = "container cannot be inspected", .fail = "inspect", .statuses = {"planned/accepted", "inspect/failed"}},
      {.name = "artifact does not match the signed digest: never loaded",
       .fail = "",
       .tamperArtifact = true,
       .statuses = {"planned/accepted", "download/started", "download/failed"}},
      {.name = "docker load fails",
       .fail = "load",
       .statuses = {"planned/accepted", "download/started", "download/failed"},
       .loaded = false},
      {.name = "archive did not bring the named image",
       .fail = "image inspect",
       .statuses = {"planned/accepted", "download/started", "download/failed"},
       .loaded = true},
      {.name = "old container cannot be stopped: nothing runs in its place",
       .fail = "stop",
       .statuses = {"planned/accepted", "download/started", "download/succeeded", "apply/failed"},
       .rolledBack = false,
       .loaded = true},
      {.name = "old container cannot be put aside: it is started again",
       .fail = "rename",
       .statuses = {"planned/accepted", "download/started", "download/succeeded", "apply/failed"},
       .rolledBack = false,
       .loaded = true,
       .restarted = true},
      {.name = "new container does not start: the previous container is put back",
       .fail = "run",
       .failTimes = 1,
       .statuses = {"planned/accepted", "download/started", "download/succeeded", "apply/failed"},
       .rolledBack = true,
       .runImages = {"zel-node-agent:2.0.0"},
       .loaded = true,
       .restarted = true},
      {.name = "running check fails: the previous container is put back",
       .fail = "running",
       .statuses = {"planned/accepted", "download/started", "download/succeeded", "health_check/failed"},
       .rolledBack = true,
       .runImages = {"zel-node-agent:2.0.0"},
       .loaded = true,
       .restarted = true},
  };
  // The fixture is shared by all cases, so the status log is emptied and the plan is served again
  // each time; the state file must stay absent between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    // Same artifact ID, other bytes: the download must fail on the digest before `load` is called.
    Serve(Plan(), c.tamperArtifact ? std::string("a docker image archive, version 6.6.6") : std::string(kArchive));
    // A fresh Engine per case, so aside and runImages do not carry over.
    Engine engine{
        .stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON(), .fail = c.fail, .failTimes = c.failTimes};
    auto runner = std::make_shared<FakeRunner>();
    runner->OnProgram("docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
      return engine.Answer(args);
    });
    // An empty Binary makes the manager run "docker", the only program this runner answers.
    DockerManager manager{.Runner = runner, .Binary = ""};
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
    // Every case must fail; the checks below are about what it leaves behind.
    ASSERT_TRUE(err);
    EXPECT_EQ(Statuses(), c.statuses);
    EXPECT_EQ(result.RolledBack, c.rolledBack);
    EXPECT_EQ(result.Loaded, c.loaded);
    EXPECT_EQ(engine.runImages, c.runImages);
    // True both when the container was never renamed and when it was renamed back or removed.
    EXPECT_FALSE(engine.aside) << "the previous container was left aside";
    // Restarted means the very last docker call was `start zel-node-agent`; on a mismatch all
    // calls are printed.
    EXPECT_EQ(runner->CallsTo("docker").back() == Lines({"start", kContainer}), c.restarted)
        << base::Join(runner->CallLines(), "\n");
    EXPECT_EQ(result.Action, "update");
    // A failed attempt must not store update state.
    EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
    // The private artifact copy is removed on failure as well.
    EXPECT_EQ(FilesWithPrefix(tmp_.path(), "zel-fabric-update-artifact-"), Lines{});
    // These cases fail before `stop`, so no `rm` may be issued.
    if (c.fail == "inspect" || c.tamperArtifact || c.fail == "load" || c.fail == "image inspect") {
      // The old container was never touched.
      for (const auto& call : runner->CallsTo("docker")) EXPECT_NE(call.front(), "rm") << base::Join(call, " ");
    }
    if (c.tamperArtifact) {
      EXPECT_EQ(engine.loadedBytes, "");
    }
  }
}

TEST_F(ApplyUpdateFaults, SuccessLoadsTheCheckedPrivateCopyAndStoresTheState) {
  Serve(Plan());
  Engine engine{.stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON()};
  auto runner = std::make_shared<FakeRunner>();
  runner->OnProgram("/opt/docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
    return engine.Answer(args);
  });
  // The spaces around the path must be trimmed: the runner answers only "/opt/docker", and the
  // first call is checked to use that name.
  DockerManager manager{.Runner = runner, .Binary = " /opt/docker "};
  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.PreviousImageID, "sha256:old");
  EXPECT_EQ(result.NewImage, "zel-node-agent:2.0.0");
  EXPECT_EQ(result.ContainerID, "new-id");
  EXPECT_TRUE(result.Loaded && result.Replaced && !result.RolledBack);
  EXPECT_EQ(engine.loadedBytes, kArchive);
  // The copy handed to `load` was readable by its owner only: 0600 gives "384".
  EXPECT_EQ(engine.loadedMode, std::to_string(0600));
  EXPECT_EQ(FilesWithPrefix(tmp_.path(), "zel-fabric-update-artifact-"), Lines{});
  EXPECT_EQ(Statuses(),
            (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
  // Only a replaced and healthy container stores the new version.
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
  // Docker runs as configured, and the run carries only what was read back.
  Lines programs;
  for (const auto& call : runner->Calls()) programs.push_back(call.name);
  EXPECT_EQ(programs.front(), "/opt/docker");
  // The previous container waits aside, stopped, until the new one is
  // proven, and only then goes.
  Lines verbs;
  // Each non-inspect call as its first word plus its last argument; `image inspect
  // zel-node-agent:2.0.0` becomes "image zel-node-agent:2.0.0".
  for (const Lines& call : runner->CallsTo("/opt/docker")) {
    if (call.front() != "inspect") verbs.push_back(call.front() + (call.size() > 1 ? " " + call.back() : ""));
  }
  // The copy's path is not known, so the expected `load` entry is rebuilt from the recorded one by
  // dropping "load ".
  EXPECT_EQ(verbs, (Lines{"load " + verbs.at(0).substr(5), "image zel-node-agent:2.0.0", "stop zel-node-agent",
                          "rename zel-node-agent-zel-previous", "rm zel-node-agent", "run zel-node-agent:2.0.0",
                          "rm zel-node-agent-zel-previous"}));
  EXPECT_FALSE(engine.aside);
  Lines run;
  for (const Lines& call : runner->CallsTo("/opt/docker")) {
    if (call.front() == "run") run = call;
  }
  ASSERT_FALSE(run.empty());
  // Network mode none, read back from the container's settings, must appear in the run arguments.
  EXPECT_NE(std::find(run.begin(), run.end(), "none"), run.end());
  EXPECT_EQ(run.back(), "zel-node-agent:2.0.0");

  // Every record names the attempt; each phase carries its own payload.
  const std::string who = R"({"product":"zel-node-agent","current_version":"1.0.0","target_version":"2.0.0",)";
  const std::string attempt = R"("attempt_id":"node-1:zel-node-agent:2.0.0:img-2.0.0")";
  EXPECT_EQ(
      Bodies(),
      (Lines{
          who + R"("phase":"planned","status":"accepted",)" + attempt +
              R"(,"payload":{"channel":"","reason":"release","strategy":""}})",
          who + R"("phase":"download","status":"started",)" + attempt +
              R"(,"payload":{"artifact_id":"img-2.0.0","image":"zel-node-agent:2.0.0","transport":"quic_fabric"}})",
          who + R"("phase":"download","status":"succeeded",)" + attempt +
              R"(,"payload":{"artifact_id":"img-2.0.0","fabric_distributors":["zel-control-sim"],)" +
              R"("transport":"quic_fabric"}})",
          who + R"("phase":"health_check","status":"succeeded",)" + attempt +
              R"(,"payload":{"container_id":"new-id","image":"zel-node-agent:2.0.0"}})",
      }));
}

// An update plan need not carry registry records: the new container keeps
// the ones the running container has.
TEST_F(ApplyUpdateFaults, PlanWithoutRegistryRecordsKeepsTheContainers) {
  NodeUpdatePlan plan = Plan();
  // Clearing the plan's records makes the new container take the ones read from the running
  // container's Env.
  plan.FabricRegistryRecords.clear();
  Serve(plan);
  Engine engine{.stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON()};
  auto runner = std::make_shared<FakeRunner>();
  runner->OnProgram("/opt/docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
    return engine.Answer(args);
  });
  DockerManager manager{.Runner = runner, .Binary = "/opt/docker"};
  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(result.Replaced && !result.RolledBack);
  Lines run;
  for (const Lines& call : runner->CallsTo("/opt/docker")) {
    if (call.front() == "run") run = call;
  }
  const std::string records = "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + h_.sim().RecordsJSON();
  // The exact Env entry must appear as one run argument.
  EXPECT_NE(std::find(run.begin(), run.end(), records), run.end()) << "the container's records";
}

// The artifact's metadata is not signed: it may name an image only when the
// verified archive brought it, and it never grants the VPN-gateway
// privileges the running container does not have (nor takes them away).
TEST_F(ApplyUpdateFaults, UnsignedArtifactFieldsChooseNeitherImageNorPrivileges) {
  // A case passes when err's message equals error, so successful cases expect an empty message.
  struct Case {
    const char* name;
    std::string metadata;
    std::string loadOutput = "Loaded image: zel-node-agent:2.0.0\n";
    bool vpn = false;
    std::string error{};
    Lines runImages{};
    bool privileged = false;
  };
  // The image named by metadata or by product and version must appear in the load output, either
  // as "Loaded image:" or "Loaded image ID:"; metadata never changes the VPN flags read from the
  // running container.
  const std::vector<Case> cases = {
      {.name = "metadata names an image already on the host",
       .metadata = R"({"image":"evil:1"})",
       .error = R"(artifact image "evil:1" is not in the verified archive)"},
      {.name = "metadata names an image the archive brought",
       .metadata = R"({"image":"reg.local/agent:2"})",
       .loadOutput = "Loaded image: zel-node-agent:2.0.0\nLoaded image: reg.local/agent:2\n",
       .runImages = {"reg.local/agent:2"}},
      {.name = "metadata names the id the archive brought",
       .metadata = R"({"image":"sha256:5d41402abc4b2a76b9719d911017c592"})",
       .loadOutput = "Loaded image ID: sha256:5d41402abc4b2a76b9719d911017c592\n",
       .runImages = {"sha256:5d41402abc4b2a76b9719d911017c592"}},
      {.name = "the signed product and version name an image the archive did not bring",
       .metadata = "{}",
       .loadOutput = "Loaded image: other:9\n",
       .error = R"(artifact image "zel-node-agent:2.0.0" is not in the verified archive)"},
      {.name = "an engine that says nothing of what it loaded",
       .metadata = "{}",
       .loadOutput = "",
       .error = R"(artifact image "zel-node-agent:2.0.0" is not in the verified archive)"},
      {.name = "metadata asks for the VPN gateway on a plain container",
       .metadata = R"({"docker_vpn_gateway_enabled":true,"vpn_gateway_enabled":true})",
       .runImages = {"zel-node-agent:2.0.0"}},
      {.name = "a VPN-gateway container keeps its privileges",
       .metadata = R"({"docker_vpn_gateway_enabled":false})",
       .vpn = true,
       .runImages = {"zel-node-agent:2.0.0"},
       .privileged = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    NodeUpdatePlan plan = Plan();
    // Set before Serve, so the metadata is part of the plan that is signed and published.
    plan.Artifact->Metadata = c.metadata;
    Serve(plan);
    Engine engine{.stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON()};
    // Set after construction, since designated initializers must follow member order and these
    // come after fail and failTimes.
    engine.loadOutput = c.loadOutput;
    engine.vpn = c.vpn;
    auto runner = std::make_shared<FakeRunner>();
    runner->OnProgram("docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
      return engine.Answer(args);
    });
    DockerManager manager{.Runner = runner, .Binary = ""};
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(engine.runImages, c.runImages);
    Lines run;
    for (const Lines& call : runner->CallsTo("docker")) {
      if (call.front() == "run") run = call;
      // Refused, the running container is never stopped.
      if (!c.error.empty()) {
        EXPECT_NE(call.front(), "stop") << base::Join(call, " ");
      }
    }
    // All three flags must appear exactly when the running container had them: the device shows up
    // as host:container.
    for (const char* flag : {"--privileged", "NET_ADMIN", "/dev/net/tun:/dev/net/tun"}) {
      EXPECT_EQ(std::find(run.begin(), run.end(), flag) != run.end(), c.privileged) << flag;
    }
    if (c.error.empty()) {
      EXPECT_EQ(Statuses(),
                (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
    } else {
      EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/failed"}));
      EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
    }
    ::unlink(base::JoinPath(h_.StateDir(), "host-update-state.json").c_str());
  }
}

TEST_F(ApplyUpdateFaults, ReportsThatFailToArriveChangeNothing) {
  Serve(Plan());
  // The simulator cannot store reports into a directory: every POST fails.
  ASSERT_EQ(::mkdir(h_.sim().Paths().StatusLog.c_str(), 0755), 0);
  Engine engine{.stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON()};
  auto runner = std::make_shared<FakeRunner>();
  runner->OnProgram(
      "docker", [&engine](const base::Context&, const std::string&, const Lines& args) { return engine.Answer(args); });
  DockerManager manager{.Runner = runner, .Binary = ""};
  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  // Lost reports do not fail the update.
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(result.Replaced);
  EXPECT_EQ(h_.sim().StatusReports(), 0u);  // not one report was accepted
  // The state is stored even though no report arrived.
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
}

TEST_F(ApplyUpdateFaults, DryRunAndNoopPlans) {
  struct Case {
    const char* name;
    // Applied to the plan before it is signed, so edits are part of the signed plan.
    std::function<void(NodeUpdatePlan&)> edit;
    bool dryRun;
    std::string fail;
    std::string want_error;
    Lines statuses;
  };
  // Positional fields: name, edit, dryRun, fail, want_error, statuses.
  const std::vector<Case> cases = {
      {"dry run of an update reports nothing", [](NodeUpdatePlan&) {}, true, "", "", {}},
      {"dry run still reports a preflight refusal",
       [](NodeUpdatePlan& p) { p.Artifact.reset(); },
       true,
       "",
       "update plan has no artifact",
       {"preflight/failed"}},
      {"no-op plan with the container missing",
       [](NodeUpdatePlan& p) {
         p.Action = "none";
         p.Reason = "current";
         p.Artifact.reset();
       },
       false,
       "inspect",
       "",
       {"inspect/failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    NodeUpdatePlan plan = Plan();
    c.edit(plan);
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
    Engine engine{.stateDir = h_.StateDir(), .records = h_.sim().RecordsJSON(), .fail = c.fail};
    auto runner = std::make_shared<FakeRunner>();
    runner->OnProgram("docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
      // Here every container read answers "not found", so the container looks missing instead of
      // the command failing.
      if (engine.fail == "inspect" && testsupport::IsContainerInspect(args)) {
        return testsupport::AnswerContainerInspect(args, [](const std::string&) { return std::nullopt; });
      }
      return engine.Answer(args);
    });
    DockerManager manager{.Runner = runner, .Binary = ""};
    UpdateRequest request = Request();
    request.DryRun = c.dryRun;
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), request, result);
    // Three outcomes: no error, a named error, or for the missing-container case the message
    // naming the plan's reason.
    if (c.want_error.empty() && c.fail.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (!c.want_error.empty()) {
      EXPECT_EQ(err.message(), c.want_error);
    } else {
      EXPECT_EQ(err.message(), "container \"zel-node-agent\" is missing while update plan is \"current\"");
    }
    EXPECT_EQ(Statuses(), c.statuses) << base::Join(runner->CallLines(), "\n");
    // A dry run still resolves the new image unless refused, and only reads the engine with
    // `inspect` or `ps`.
    if (c.dryRun) {
      EXPECT_EQ(result.NewImage, c.want_error.empty() ? "zel-node-agent:2.0.0" : "");
      for (const auto& call : runner->CallsTo("docker")) {
        EXPECT_TRUE(call.front() == "inspect" || call.front() == "ps") << base::Join(call, " ");
      }
    }
    // Neither dry runs nor no-op plans store update state.
    EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
  }
}

}  // namespace
}  // namespace zel::hostagent

namespace zel::hostagent {
namespace {

// ReadsOfTheContainer are the docker calls that read the node agent's
// container (its settings, or it and its aside name), not the health polls.
Lines ReadsOfTheContainer(const FakeRunner& runner) {
  // Counts settings reads: every `inspect` except the health poll, joined as one line per call.
  Lines out;
  for (const Lines& call : runner.CallsTo("docker")) {
    if (call.front() == "inspect" && !testsupport::IsRunStateInspect(call)) out.push_back(base::Join(call, " "));
  }
  return out;
}

// Time moves only when something sleeps, so the update loop runs all its rounds without real
// waiting.
class NoWaitClock final : public WaitClock {
 public:
  base::Clock::time_point Now() override { return now_; }
  // Jumps straight to t and never moves backward; returns false once ctx is done.
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    if (t > now_) now_ = t;
    return !ctx.Done();
  }

 private:
  // Starts 1000 hours past the clock's epoch.
  base::Clock::time_point now_ = base::Clock::time_point(std::chrono::hours(1000));
};

TEST_F(ApplyUpdateFaults, OneDockerProcessPerNoopAttemptAndPerIdleLoopRun) {
  // One call reading the container and its aside name together.
  const std::string both = "inspect --type container zel-node-agent zel-node-agent-zel-previous";
  const std::string settings = "inspect --type container zel-node-agent";
  struct Case {
    const char* name;
    int loopRuns;  // 0: one `update`
    bool otherRecords;
    Lines reads;
    // Total docker processes; 0 leaves the total unchecked.
    size_t calls = 0;  // every docker process (0: not counted)
  };
  const std::vector<Case> cases = {
      {.name = "no-op update", .loopRuns = 0, .otherRecords = false, .reads = {both}, .calls = 1},
      // The loop reads the settings once at start-up; each run then costs its
      // attempt's one look.
      {.name = "idle loop, one run", .loopRuns = 1, .otherRecords = false, .reads = {settings, both}, .calls = 2},
      {.name = "idle loop, three runs",
       .loopRuns = 3,
       .otherRecords = false,
       .reads = {settings, both, both, both},
       .calls = 4},
      // New records re-create the container: the next run reads it again
      // instead of trusting what it saw before.
      {.name = "a re-created container is read again",
       .loopRuns = 2,
       .otherRecords = true,
       .reads = {settings, both, settings, both}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeUpdatePlan plan = Plan();
    plan.Action = "none";
    plan.Reason = "current";
    plan.Artifact.reset();
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
    // The container runs with the records as the plan is served (compact),
    // or with the same records written otherwise: they differ as text, so
    // the container is re-created, and the fake engine keeps saying so.
    auto served = base::json::Parse(plan.FabricRegistryRecords);
    ASSERT_TRUE(served.ok());
    // With otherRecords the engine reports the plan's records as written, which differ as text
    // from the compact form, so every run sees the container as needing re-creation.
    Engine engine{.stateDir = h_.StateDir(),
                  .records = c.otherRecords ? plan.FabricRegistryRecords : base::json::Encode(*served)};
    auto runner = std::make_shared<FakeRunner>();
    runner->OnProgram("docker", [&engine](const base::Context&, const std::string&, const Lines& args) {
      return engine.Answer(args);
    });
    DockerManager manager{.Runner = runner, .Binary = ""};
    // One `update` on a no-op plan must leave the container in place.
    if (c.loopRuns == 0) {
      UpdateResult result;
      base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(result.Replaced);
    } else {
      NoWaitClock clock;
      Lines logged;
      // MaxRuns bounds the loop, StopOnError ends it on the first error, and the clock keeps the
      // waits between runs from taking real time.
      UpdateLoopConfig config{.Request = Request(), .MaxRuns = c.loopRuns, .StopOnError = true};
      config.Clock = &clock;
      config.Logf = [&logged](const std::string& line) { logged.push_back(line); };
      base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
      ASSERT_FALSE(err) << err.message();
      // One log line per run.
      ASSERT_EQ(logged.size(), static_cast<size_t>(c.loopRuns)) << base::Join(logged, "\n");
      // The last run replaced the container only when the records differed.
      EXPECT_NE(logged.back().find(c.otherRecords ? "replaced=true" : "replaced=false"), std::string::npos)
          << logged.back();
    }
    // Only the settings reads are compared; health polls are left out.
    EXPECT_EQ(ReadsOfTheContainer(*runner), c.reads) << base::Join(runner->CallLines(), "\n");
    if (c.calls != 0) {
      EXPECT_EQ(runner->CallsTo("docker").size(), c.calls) << base::Join(runner->CallLines(), "\n");
    }
  }
}

}  // namespace
}  // namespace zel::hostagent
