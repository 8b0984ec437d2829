// The pieces of the Docker update that need no engine: reading a container
// back, the name candidates, the artifact's image name and gateway flag and
// the health timeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "hostagent/docker/internal.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The flag table pins dockerEnvFlag: blanks around the value are trimmed and case is ignored, so "
// true\t" and "YeS" are on. Only whole words count: "t", "enabled", "yess" and "y e s" are off.
// The integer table pins dockerEnvInt: after trimming, only one optional sign followed by decimal
// digits is read. Hex, separators, fractions, a doubled sign and anything outside int64 all give
// 0. For example, "9223372036854775808" is one past INT64_MAX and reads as 0, while
// "-9223372036854775808" is exactly INT64_MIN.
TEST(DockerEnvTest, FlagsAndIntegers) {
  struct FlagCase {
    const char* value;
    bool want;
  };
  const std::vector<FlagCase> flags = {
      {"1", true},  {"y", true},  {"on", true}, {"yes", true},      {"YeS", true},   {" true\t", true}, {"TRUE", true},
      {"t", false}, {"0", false}, {"", false},  {"enabled", false}, {"yess", false}, {"y e s", false},
  };
  // The value is printed between quotes so that a failure shows any leading or trailing blanks in
  // the case.
  for (const auto& c : flags) EXPECT_EQ(dockerEnvFlag(c.value), c.want) << '"' << c.value << '"';

  struct IntCase {
    const char* value;
    int64_t want;
  };
  const std::vector<IntCase> ints = {
      {"42", 42},
      {" 42 ", 42},
      {"+7", 7},
      {"-7", -7},
      {"010", 10},  // decimal, not octal
      {"12abc", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-3", 0},
      {"--3", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"4.5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // out of range is not a number
      {"-9223372036854775808", INT64_MIN},
  };
  // A result of 0 means both "zero" and "not a number", so callers cannot tell "0" from "abc". The
  // enrollment interval check further down depends on that.
  for (const auto& c : ints) EXPECT_EQ(dockerEnvInt(c.value), c.want) << '"' << c.value << '"';
}

// dockerEnvMap returns an ordered vector of pairs, so EXPECT_EQ also checks the order. Each entry
// is split at its first '=', and an entry with no '=' is dropped. An empty key or an empty value
// is kept. A repeated key keeps the position where it first appeared but takes the later value:
// "A=1" then "A=2" leaves A first, holding "2".
TEST(DockerEnvTest, EnvEntriesSplitAtTheFirstEqualsAndLaterDuplicatesWin) {
  const auto env = dockerEnvMap({"A=1", "NOEQUALS", "B=x=y", "A=2", "C=", "=empty-key"});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "2"}, {"B", "x=y"}, {"C", ""}, {"", "empty-key"}};
  EXPECT_EQ(env, want);
}

// One inspect record that exercises every read-back rule together. It has known variables, a join
// token, flag and integer spellings that need trimming or fail to parse, two variables outside the
// table, and mounts that only partly match the state path.
DockerInspectRecord SampleRecord() {
  DockerInspectRecord r;
  r.ID = "c0ffee";
  r.Image = "sha256:previous";
  r.ConfigImage = "zel-node-agent:1.0.0";
  // In this list, "Yes" turns supervision on, "t" is not a flag word, " 20 " trims to 20 and "5s"
  // fails to parse. UNLISTED and PATH are not in the table.
  r.Env = {
      "ZEL_CLUSTER_ID=cluster-a",
      "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=key-a",
      "ZEL_NODE_NAME=worker-1",
      "ZEL_JOIN_TOKEN=secret-token",
      "ZEL_WORKLOAD_SUPERVISION_ENABLED=Yes",
      "ZEL_FABRIC_RUNTIME_ENABLED=t",
      "ZEL_HEARTBEAT_INTERVAL_SECONDS= 20 ",
      "ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS=5s",
      "ZEL_FABRIC_REGISTRY_RECORDS_JSON=[]",
      "ZEL_MESH_REGION=eu-1",
      "ZEL_MESH_SITE_ID=site-9",
      "ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS=8",
      "UNLISTED=kept-out",
      "PATH=/usr/bin",
  };
  r.NetworkMode = "bridge";
  r.RestartPolicyName = "on-failure";
  // The first mount has the right destination but an empty source, so it is skipped. The second
  // mount's destination lies under the state path rather than equal to it. The third is the first
  // one that qualifies, and the fourth shows that a later match does not replace it.
  r.Mounts = {{.Source = "", .Destination = "/var/lib/zel-node-agent"},
              {.Source = "/data/other", .Destination = "/var/lib/zel-node-agent/sub"},
              {.Source = "/data/node-a", .Destination = "/var/lib/zel-node-agent"},
              {.Source = "/data/node-b", .Destination = "/var/lib/zel-node-agent"}};
  return r;
}

// runtimeConfigFromInspect reads the record back through a fixed table of variable names into a
// RuntimeConfig. That config is then fed to DockerRunArgs, so whatever the table leaves out never
// reaches the replacement container.
TEST(RuntimeConfigFromInspectTest, ReadBackTable) {
  // The record carries no name, so ContainerName comes only from the second argument.
  const RuntimeConfig c = runtimeConfigFromInspect(SampleRecord(), "asked-name");
  EXPECT_EQ(c.ClusterID, "cluster-a");
  EXPECT_EQ(c.ClusterAuthorityPublicKey, "key-a");
  EXPECT_EQ(c.JoinToken, "");  // never carried over
  EXPECT_EQ(c.NodeName, "worker-1");
  // The image is taken from ConfigImage, the reference the container was started with, and not
  // from Image, which holds a digest.
  EXPECT_EQ(c.Image, "zel-node-agent:1.0.0");
  EXPECT_EQ(c.ContainerName, "asked-name");
  EXPECT_EQ(c.StateDir, "/data/node-a");  // first exact destination with a source
  EXPECT_EQ(c.Network, "bridge");
  EXPECT_EQ(c.RestartPolicy, "on-failure");
  EXPECT_TRUE(c.WorkloadSupervisionEnabled);
  // "t" is not one of dockerEnvFlag's words, so the fabric runtime reads as off.
  EXPECT_FALSE(c.FabricRuntimeEnabled);
  EXPECT_EQ(c.HeartbeatIntervalSeconds, 20);
  EXPECT_EQ(c.EnrollmentPollIntervalSeconds, 5);  // "5s" reads as 0, which normalises to 5
  EXPECT_EQ(c.VPNFabricSessionStreamShards, 8);
  EXPECT_EQ(c.MeshRegion, "eu-1");
  EXPECT_EQ(c.MeshSiteID, "site-9");
  EXPECT_EQ(c.FabricRegistryRecordsJSON, "[]");
  // UNLISTED and PATH are dropped rather than carried into ExtraEnv.
  EXPECT_TRUE(c.ExtraEnv.empty());
  // The sample has no privilege, capability or device, so the gateway stays off.
  EXPECT_FALSE(c.DockerVPNGatewayEnabled);

  // Nothing but the table reaches the next container's environment.
  const Lines args = DockerRunArgs(c);
  // Every argument of the next run is scanned. This shows that the dropped variables and the join
  // token appear nowhere, not even inside another flag's value.
  for (const std::string& a : args) {
    EXPECT_EQ(a.find("UNLISTED"), std::string::npos) << a;
    EXPECT_EQ(a.find("secret-token"), std::string::npos) << a;
    EXPECT_EQ(a.find("PATH="), std::string::npos) << a;
  }
}

// With a record that holds nothing, every field falls back to a default. The node name becomes the
// container name that was passed in, and the state dir becomes the in-container state path. The
// network becomes host, the restart policy unless-stopped, and the empty image is normalised to
// the latest tag.
TEST(RuntimeConfigFromInspectTest, DefaultsForAnEmptyRecord) {
  const RuntimeConfig c = runtimeConfigFromInspect(DockerInspectRecord{}, "zel-node-agent-x");
  EXPECT_EQ(c.NodeName, "zel-node-agent-x");
  EXPECT_EQ(c.StateDir, "/var/lib/zel-node-agent");
  EXPECT_EQ(c.Network, "host");
  EXPECT_EQ(c.RestartPolicy, "unless-stopped");
  EXPECT_EQ(c.Image, "zel-node-agent:latest");  // normalised
}

// The gateway needs two things. One is privilege: Privileged, or NET_ADMIN in CapAdd compared
// after trimming and ignoring case. The other is a device whose host path or container path is
// exactly /dev/net/tun. notTun fails on both sides: the host path ends in "tun0", and the
// container path has a leading blank, which is not trimmed the way capabilities are. SYS_ADMIN
// does not count as privilege.
TEST(RuntimeConfigFromInspectTest, VPNGatewayNeedsPrivilegeOrNetAdminAndTheTunDevice) {
  const DockerDevice tunHost{.PathOnHost = "/dev/net/tun", .PathInContainer = "/dev/tun0"};
  const DockerDevice tunInside{.PathOnHost = "/dev/other", .PathInContainer = "/dev/net/tun"};
  const DockerDevice notTun{.PathOnHost = "/dev/net/tun0", .PathInContainer = " /dev/net/tun"};
  struct Case {
    const char* name;
    bool privileged;
    Lines caps;
    std::vector<DockerDevice> devices;
    bool want;
  };
  const std::vector<Case> cases = {
      {"privileged with tun on the host side", true, {}, {tunHost}, true},
      {"net_admin in any case and blanks", false, {"CHOWN", " net_Admin "}, {tunInside}, true},
      {"net_admin without tun", false, {"NET_ADMIN"}, {notTun}, false},
      {"tun without privilege", false, {"SYS_ADMIN"}, {tunHost}, false},
      {"nothing", false, {}, {}, false},
  };
  for (const auto& c : cases) {
    DockerInspectRecord r;
    r.Privileged = c.privileged;
    r.CapAdd = c.caps;
    r.Devices = c.devices;
    EXPECT_EQ(dockerInspectHasVPNGatewayRuntime(r), c.want) << c.name;
    // runtimeConfigFromInspect must store the same verdict in DockerVPNGatewayEnabled, so the two
    // functions cannot drift apart.
    EXPECT_EQ(runtimeConfigFromInspect(r, "n").DockerVPNGatewayEnabled, c.want) << c.name;
  }
}

// A malformed answer must come back as an error value. "*" accepts any non-empty message, leaving
// the wording to the JSON parser. An empty array and a literal null both become "not found",
// naming the container that was passed in. Missing keys and nulls in place of objects or lists
// decode to defaults.
TEST(DecodeDockerInspectTest, BadEngineOutputGivesAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::string output;
    std::string want_error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"not json", "Error: something odd", "*"},
      {"truncated", R"([{"Id": "abc", "Config": {"Env": ["A=1")", "*"},
      {"empty array", "[]", "container \"zel-node-agent\" not found"},
      {"null", "null", "container \"zel-node-agent\" not found"},
      {"object instead of array", R"({"Id": "abc"})", "json: cannot unmarshal object into docker inspect records"},
      {"element is a string", R"(["abc"])", "*"},
      {"env is not a list", R"([{"Config": {"Env": "A=1"}}])", "*"},
      {"mounts is an object", R"([{"Mounts": {"Source": "/x"}}])", "json: cannot unmarshal object into mounts"},
      {"missing keys", R"([{}])", ""},
      {"nulls everywhere", R"([{"Config": null, "HostConfig": {"CapAdd": null, "Devices": null}, "Mounts": null}])",
       ""},
      {"empty input", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeDockerInspect(c.output, "zel-node-agent");
    // An empty want_error marks input that must decode.
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().message().empty());
      // Only cases with a fixed message compare the whole text.
      if (c.want_error != "*") {
        EXPECT_EQ(r.error().message(), c.want_error);
      }
    }
  }
  // Later elements are ignored; the first one is the container.
  auto two = decodeDockerInspect(R"([{"Id":"first","State":{"Running":true}},{"Id":"second"}])", "n");
  // Only the first element is kept, and its State.Running is copied into Running.
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->ID, "first");
  EXPECT_TRUE(two->Running);
}

// dockerUpdateRequestNodeNameCandidates lists the names the container might run under. First comes
// the state dir's last element, then the container name with blanks, slashes and backslashes
// stripped. If the name starts with a known prefix, the rest follows, then the rest with
// underscores turned into dashes. Empty entries and repeats are dropped, and the first copy is
// kept. For example, "zel-node-agent-edge_node_1" gives itself, then "edge_node_1", then
// "edge-node-1". A leading slash is stripped from the candidate but still stops the prefix from
// being recognised.
TEST(NameCandidatesTest, Table) {
  struct Case {
    const char* name;
    std::string state_dir;
    std::string container;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"state dir element then container name", "/var/lib/zel/node-a/", "zel-node-agent", {"node-a", "zel-node-agent"}},
      {"prefixed name gives the rest and the dashed rest",
       "",
       "zel-node-agent-edge_node_1",
       {"zel-node-agent-edge_node_1", "edge_node_1", "edge-node-1"}},
      {"duplicates are dropped", "/srv/edge-1", "zel-test-node-edge-1", {"edge-1", "zel-test-node-edge-1"}},
      {"slashes and blanks stripped", " /data/ ", " zel_test_node_a_b\\ ", {"data", "zel_test_node_a_b", "a_b", "a-b"}},
      {"a leading slash hides the prefix", "", "/zel_test_node_a", {"zel_test_node_a"}},
      {"prefix alone leaves no rest", "", "zel_node_agent_", {"zel_node_agent_"}},
      {"prefix is case-sensitive", "", "ZEL-NODE-AGENT-x", {"ZEL-NODE-AGENT-x"}},
      {"root state dir gives nothing", "/", "", {}},
  };
  for (const auto& c : cases) {
    // Only the state dir and container name are set, so the candidates cannot come from any other
    // field.
    UpdateRequest r;
    r.StateDir = c.state_dir;
    r.ContainerName = c.container;
    EXPECT_EQ(dockerUpdateRequestNodeNameCandidates(r), c.want) << c.name;
  }
}

// dockerRuntimeMatchesAnyNodeName trims the config's node name and compares it with each candidate
// ignoring case, including letters outside ASCII. The match must be whole, so "node-a2" is not
// "node-a", and an empty name matches nothing.
TEST(NameCandidatesTest, MatchIgnoresCaseBeyondASCII) {
  const Lines candidates = {"node-a", "Ärger-Knoten"};
  struct Case {
    const char* node_name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"NODE-A", true}, {" node-a ", true}, {"ärger-knoten", true}, {"node-b", false}, {"", false}, {"node-a2", false},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    cfg.NodeName = c.node_name;
    EXPECT_EQ(dockerRuntimeMatchesAnyNodeName(candidates, cfg), c.want) << c.node_name;
  }
}

TEST(ArtifactImageTest, RulesInOrder) {
  struct Case {
    const char* name;
    ReleaseArtifact artifact;
    std::string product;
    std::string target;
    std::string want;
  };
  // Product and Version carry blanks to show that they are trimmed before being joined with ':'.
  const ReleaseArtifact docker{.Product = " zel-node-agent ", .Version = " 2.0.0 ", .InstallType = "docker"};
  // with() takes the artifact by value, so each case sets its own metadata and install type and
  // docker stays unchanged.
  auto with = [](ReleaseArtifact a, std::string metadata, std::string installType) {
    a.Metadata = std::move(metadata);
    a.InstallType = std::move(installType);
    return a;
  };
  const std::vector<Case> cases = {
      {"metadata image wins", with(docker, R"({"image":" reg.local/agent:2 "})", "docker"), "p", "9",
       "reg.local/agent:2"},
      {"blank metadata image falls through", with(docker, R"({"image":"  "})", "docker"), "p", "9",
       "zel-node-agent:2.0.0"},
      {"non-string image falls through", with(docker, R"({"image":5})", "docker"), "p", "9", "zel-node-agent:2.0.0"},
      {"metadata not an object", with(docker, "[1]", "docker"), "p", "9", "zel-node-agent:2.0.0"},
      {"docker product and version", with(docker, "null", "docker"), "p", "9", "zel-node-agent:2.0.0"},
      {"empty install type: the signed product and target", with(docker, "{}", ""), "zel-node-agent", "3.1.0",
       "zel-node-agent:3.1.0"},
      {"other case install type is not docker", with(docker, "{}", "Docker"), "", "3.1.0", "plan-product:3.1.0"},
      {"no target version: the default image", with(docker, "{}", ""), "zel-node-agent", "", "zel-node-agent:latest"},
  };
  for (const auto& c : cases) {
    NodeUpdatePlan plan;
    plan.Product = "plan-product";
    plan.TargetVersion = c.target;
    plan.Artifact = c.artifact;
    // plan.Product is the same in every case, so only the row with an empty product argument can
    // show it.
    EXPECT_EQ(dockerArtifactImage(plan, c.product), c.want) << c.name;
  }
  NodeUpdatePlan noArtifact{.Product = "zel-node-agent", .TargetVersion = "4.0.0"};
  // A plan with no artifact and no product argument still yields the plan's product and target
  // version.
  EXPECT_EQ(dockerArtifactImage(noArtifact, ""), "zel-node-agent:4.0.0");
}

// dockerLoadedImages reads the output of a load line by line, keeping their order. A name comes
// only from a line that starts with "Loaded image: " or "Loaded image ID: ". Carriage returns and
// a missing final newline are tolerated, and blank names are skipped. The phrase in the middle of
// a line does not count, so a note cannot add a name.
TEST(ArtifactImageTest, LoadedImagesFromTheLoadOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one tag", "Loaded image: zel-node-agent:2.0.0\n", {"zel-node-agent:2.0.0"}},
      {"tags and an id, in order, without a final newline",
       "Loaded image: a:1\nLoaded image ID: sha256:abc\nLoaded image: reg.local:5000/b:2",
       {"a:1", "sha256:abc", "reg.local:5000/b:2"}},
      {"progress and retag lines are not images",
       "Loading layer  1.024kB/1.024kB\r\nThe image a:1 already exists, renaming the old one with ID sha256:1 to "
       "empty string\r\nLoaded image: a:1\r\n",
       {"a:1"}},
      {"a line that only mentions a loaded image", "note: Loaded image: evil:1\n", {}},
      {"an empty name", "Loaded image: \nLoaded image ID:\n", {}},
      {"nothing", "", {}},
  };
  // The name of the case is printed on failure because the outputs are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(dockerLoadedImages(c.output), c.want) << c.name;
}

// artifactDockerVPNGatewayEnabled is true only when the metadata is a JSON object and either key
// holds the boolean true. One true key is enough even if the other is false. The string "true", an
// array, null and text that does not parse all give false.
TEST(ArtifactImageTest, VPNGatewayFlagFromMetadata) {
  struct Case {
    const char* metadata;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"null", false},
      {"not json", false},
      {"[true]", false},
      {R"({"docker_vpn_gateway_enabled":true})", true},
      {R"({"vpn_gateway_enabled":true})", true},
      {R"({"docker_vpn_gateway_enabled":false,"vpn_gateway_enabled":true})", true},
      {R"({"vpn_gateway_enabled":"true"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifactDockerVPNGatewayEnabled(ReleaseArtifact{.Metadata = c.metadata}), c.want) << c.metadata;
  }
}

// dockerUpdateHealthTimeout swaps the requested timeout for the plan's window only when the
// request is exactly 30s and the window is positive. The window is then capped at 600s, whether it
// is longer or shorter than 30s. Any other request is kept as it is, with no cap.
TEST(HealthTimeoutTest, PlanWindowReplacesOnlyTheDefault) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds requested;
    int64_t window;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"default timeout takes the window", 30s, 120, 120s},
      {"timeout given on purpose stays", 45s, 120, 45s},
      {"no window", 30s, 0, 30s},
      {"negative window", 30s, -5, 30s},
      {"shorter window also replaces the default", 30s, 10, 10s},
      {"31 s is not the default", 31s, 120, 31s},
      // The window is not signed: about three years would hold the attempt
      // and the node's update lock as long.
      {"window of ten minutes is taken whole", 30s, 600, 600s},
      {"longer window is clamped to ten minutes", 30s, 100'000'000, 600s},
      {"huge window is clamped, not wrapped", 30s, INT64_MAX, 600s},
      {"timeout given on purpose is not clamped", 3600s, 100'000'000, 3600s},
  };
  // For example, a request of 30s with a window of 100'000'000 seconds gives 600s. INT64_MAX
  // seconds also gives 600s rather than an overflowed count of nanoseconds.
  for (const auto& c : cases) {
    NodeUpdatePlan plan;
    plan.HealthWindowSeconds = c.window;
    EXPECT_EQ(dockerUpdateHealthTimeout(c.requested, plan), c.want) << c.name;
  }
}

// waitContainerRunning polls the inspect format below. Each answer has five fields: running,
// restarting, restart count, start time and id. It waits until the container runs without
// restarting, then checks again after a settle time. The count, start time and id must not have
// changed, and it must still be running. The number of inspects shows how many polls each outcome
// took.
TEST(WaitContainerRunningTest, RunningMeansStayingUpOverTheSettleTime) {
  const base::Context ctx = base::Context::Background();
  const Lines check = {"inspect",
                       "--type",
                       "container",
                       "--format",
                       "{{.State.Running}} {{.State.Restarting}} {{.RestartCount}} {{.State.StartedAt}} {{.Id}}",
                       "agent"};
  // This line is the steady state: running, not restarting, no restarts, one fixed start time and
  // id-1.
  const std::string up = "true false 0 2026-12-15T10:00:00Z id-1\n";
  struct Case {
    const char* name;
    Lines answers;  // one per inspect, the last one repeats
    std::chrono::nanoseconds timeout;
    std::string error{};  // empty: healthy
    size_t inspects;
  };
  const std::vector<Case> cases = {
      {.name = "starts, then stays up", .answers = {"false false 0 x id-1", up, up}, .timeout = 2s, .inspects = 3},
      {.name = "never runs",
       .answers = {"false false 0 x id-1"},
       .timeout = 1ns,
       .error = "container \"agent\" is not running",
       .inspects = 1},
      {.name = "restarting under its restart policy",
       .answers = {"true true 3 x id-1"},
       .timeout = 1ns,
       .error = "container \"agent\" is restarting",
       .inspects = 1},
      {.name = "restarted while checked",
       .answers = {up, "true false 1 2026-12-15T10:00:02Z id-1"},
       .timeout = 2s,
       .error = "container \"agent\" restarted while it was being checked",
       .inspects = 2},
      {.name = "exited while checked",
       .answers = {up, "false false 0 2026-12-15T10:00:00Z id-1"},
       .timeout = 2s,
       .error = "container \"agent\" exited while it was being checked",
       .inspects = 2},
      {.name = "replaced while checked",
       .answers = {up, "true false 0 2026-12-15T10:00:00Z id-2"},
       .timeout = 2s,
       .error = "container \"agent\" was replaced while it was being checked",
       .inspects = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // The same arguments are registered once per answer, so the polls see the answers in turn.
    for (const std::string& answer : c.answers) runner.On("docker", check, FakeRunner::Ok(answer));
    const base::Error err = waitContainerRunning(ctx, runner, c.timeout, "docker", "agent");
    EXPECT_EQ(err ? err.message() : "", c.error);
    // "starts, then stays up" needs three polls: one not running, one up, and one confirming after
    // the settle. Any failure found on the second poll stops there.
    EXPECT_EQ(runner.CallsTo("docker").size(), c.inspects);
  }
  {
    FakeRunner runner;
    // When inspect itself fails, the engine's message comes back inside the error, even with a 1ns
    // timeout.
    runner.On("docker", check, FakeRunner::Fail("Error: No such object: agent"));
    const base::Error err = waitContainerRunning(ctx, runner, 1ns, "docker", "agent");
    EXPECT_NE(err.message().find("No such object: agent"), std::string::npos) << err.message();
  }
  {
    // A cancelled wait ends with the context's error instead of sleeping on.
    FakeRunner runner;
    // A one-word answer never reports running, so without the cancellation the wait would poll for
    // the whole hour.
    runner.On("docker", check, FakeRunner::Ok("false"));
    base::Context cancelled = ctx.WithCancel();
    cancelled.Cancel();
    // base::Is looks for ErrCanceled in the returned error, so a wrapped cancellation also passes.
    EXPECT_TRUE(base::Is(waitContainerRunning(cancelled, runner, 1h, "docker", "agent"), base::ErrCanceled));
  }
}

// containerExists treats a successful inspect as present. A "No such container" failure means
// absent and is not an error. Any other failure is returned as an error that carries the engine's
// text. A name made only of blanks is rejected with a fixed message.
TEST(ContainerExistsTest, MissingIsNotAnError) {
  const base::Context ctx = base::Context::Background();
  FakeRunner runner;
  runner.On("docker", {"inspect", "--type", "container", "there"}, FakeRunner::Ok("[{}]"));
  runner.On("docker", {"inspect", "--type", "container", "gone"}, FakeRunner::Fail("Error: No such container: gone"));
  runner.On("docker", {"inspect", "--type", "container", "broken"},
            FakeRunner::Fail("Cannot connect to the Docker daemon"));
  // The results are dereferenced without checking ok(), because these two cases must succeed.
  EXPECT_TRUE(*containerExists(ctx, runner, "docker", "there"));
  EXPECT_FALSE(*containerExists(ctx, runner, "docker", "gone"));
  auto broken = containerExists(ctx, runner, "docker", "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("Cannot connect"), std::string::npos);
  EXPECT_EQ(containerExists(ctx, runner, "docker", " ").error().message(), "container name is required");
}

// Builds a one-container inspect answer. The id is "id-" plus the node name, the environment names
// that node with cluster "cluster-found" plus any extras, and there is one mount from stateDir to
// the agent's state path. The values are pasted in without escaping, so they must not contain
// quotes or backslashes.
std::string InspectJSON(const std::string& nodeName, const std::string& stateDir, const Lines& extraEnv = {}) {
  std::string env = "\"ZEL_NODE_NAME=" + nodeName + "\",\"ZEL_CLUSTER_ID=cluster-found\"";
  for (const auto& e : extraEnv) env += ",\"" + e + "\"";
  return R"([{"Id":"id-)" + nodeName + R"(","Image":"sha256:img","Config":{"Image":"zel-node-agent:1","Env":[)" + env +
         R"(]},"Mounts":[{"Source":")" + stateDir + R"(","Destination":"/var/lib/zel-node-agent"}]}])";
}

// reconcileDockerUpdateRequest inspects the named container. If that container has gone, it lists
// every container with ps -a and inspects each one. It skips answers that do not decode and takes
// the first whose node name matches a candidate. The found container's environment and mount then
// fill the request: cluster, state dir, node id, version, mesh region and records, all trimmed.
// The state dir changes only when the cluster changed. When nothing matches, the request is
// returned exactly as given, without normalising.
TEST(ReconcileTest, RunningContainerOutranksTheOptions) {
  const base::Context ctx = base::Context::Background();
  // One temporary directory serves all cases. Only the identity.json case writes into it.
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(FakeRunner&)> script;
    UpdateRequest request;
    UpdateRequest want;
  };
  const UpdateRequest base{.ClusterID = "cluster-opt",
                           .StateDir = "/opt/state",
                           .FabricRegistryRecordsJSON = "[1]",
                           .CurrentVersion = "0.9",
                           .ContainerName = "zel-node-agent"};
  // Results built from a found container come back normalised, so the expected values go through
  // Normalize too.
  auto normalized = [](UpdateRequest r) { return r.Normalize(); };
  const std::vector<Case> cases = {
      {.name = "named container: cluster changed, so its state dir wins; version and node id from env",
       .script =
           [&](FakeRunner& r) {
             // The values here carry blanks to show that the environment is trimmed before it is
             // copied.
             r.On("docker", {"inspect", "--type", "container", "zel-node-agent"},
                  FakeRunner::Ok(InspectJSON("n", "/host/state",
                                             {"ZEL_NODE_AGENT_VERSION= 1.2.3 ", "ZEL_NODE_ID=node-env",
                                              "ZEL_MESH_REGION= eu ", "ZEL_FABRIC_REGISTRY_RECORDS_JSON= [2] "})));
           },
       .request = base,
       .want = normalized({.ClusterID = "cluster-found",
                           .NodeID = "node-env",
                           .StateDir = "/host/state",
                           .FabricRegistryRecordsJSON = "[2]",
                           .MeshRegion = "eu",
                           .CurrentVersion = "1.2.3",
                           .ContainerName = "zel-node-agent"})},
      {.name = "same cluster keeps the option's state dir",
       .script =
           [&](FakeRunner& r) {
             r.On("docker", {"inspect", "--type", "container", "zel-node-agent"},
                  FakeRunner::Ok(InspectJSON("n", "/host/state")));
           },
       .request =
           [&] {
             UpdateRequest q = base;
             q.ClusterID = "cluster-found";
             return q;
           }(),
       .want =
           [&] {
             UpdateRequest q = base;
             q.ClusterID = "cluster-found";
             return q.Normalize();
           }()},
      {.name = "gone container found by the state dir's last element, any case",
       .script =
           [&](FakeRunner& r) {
             r.On("docker", {"inspect", "--type", "container", "zel-node-agent"},
                  FakeRunner::Fail("Error: No such object: zel-node-agent"));
             // The names come one per line and are tried in that order.
             r.On("docker", {"ps", "-a", "--format", "{{.Names}}"}, FakeRunner::Ok("other\nbroken\nnode-b\n"));
             r.On("docker", {"inspect", "--type", "container", "other"},
                  FakeRunner::Ok(InspectJSON("someone-else", "/x")));
             // An answer that does not decode is skipped, and the search goes on to the next name.
             r.On("docker", {"inspect", "--type", "container", "broken"}, FakeRunner::Ok("not json"));
             // The candidates from "/srv/state" include "state", which matches "STATE" because
             // case is ignored. That makes node-b the container and "/discovered" its state dir.
             r.On("docker", {"inspect", "--type", "container", "node-b"},
                  FakeRunner::Ok(InspectJSON("STATE", "/discovered")));
           },
       .request =
           [&] {
             UpdateRequest q = base;
             q.ClusterID = "cluster-found";
             q.StateDir = "/srv/state";
             return q;
           }(),
       .want =
           [&] {
             UpdateRequest q = base;
             q.ClusterID = "cluster-found";
             q.StateDir = "/discovered";
             q.ContainerName = "node-b";
             return q.Normalize();
           }()},
      {.name = "without a node id in the env, identity.json in the container's state dir names node and cluster",
       .script =
           [&](FakeRunner& r) {
             // The file sits in the host path that the container's mount points at. Its node id "
             // node-file " is trimmed, and its cluster id replaces cluster-found from the
             // environment.
             ASSERT_FALSE(base::WriteFile(dir.File("identity.json"),
                                          R"({"node_id":" node-file ","cluster_id":"cluster-file"})", 0600));
             r.On("docker", {"inspect", "--type", "container", "zel-node-agent"},
                  FakeRunner::Ok(InspectJSON("n", dir.path())));
           },
       .request = base,
       .want =
           [&] {
             UpdateRequest q = base;
             q.ClusterID = "cluster-file";
             q.NodeID = "node-file";
             q.StateDir = dir.path();
             return q.Normalize();
           }()},
      {.name = "nothing found leaves the request as given",
       .script =
           [&](FakeRunner& r) {
             r.On("docker", {"inspect", "--type", "container", "zel-node-agent"},
                  FakeRunner::Fail("Error: No such object"));
             r.On("docker", {"ps", "-a", "--format", "{{.Names}}"}, FakeRunner::Ok("other\n"));
             // The only container listed belongs to another node, so no candidate matches.
             r.On("docker", {"inspect", "--type", "container", "other"},
                  FakeRunner::Ok(InspectJSON("someone-else", "/x")));
           },
       .request = base,
       .want = base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new runner, so nothing registered in one case answers in the next.
    FakeRunner runner;
    c.script(runner);
    EXPECT_EQ(reconcileDockerUpdateRequest(ctx, runner, "docker", c.request), c.want);
  }
}

}  // namespace
}  // namespace zel::hostagent

namespace zel::hostagent {
namespace {

// One `docker inspect` of a container and its aside name, as the engine
// answers it: the found ones in the array, a message per missing one after
// it, exit status 1 when any is missing.
TEST(InspectContainerAndAsideTest, WhatTheEngineSaysOfBothNames) {
  // One call inspects both names. The expected arguments show that the aside name is
  // "node-zel-previous", built from "node".
  const Lines args = {"inspect", "--type", "container", "node", "node-zel-previous"};
  const std::string current = R"([
    {
        "Id": "c1",
        "Name": "/node"
    })";
  // The aside piece starts with a comma and newline so it can follow current. substr(2) drops
  // those two characters when it stands alone in the array.
  const std::string aside = R"(,
    {
        "Id": "c0",
        "Name": "/node-zel-previous"
    })";
  struct Case {
    const char* name;
    FakeRunner::Reply reply;
    std::string want_error{};  // empty: no error
    bool current = false;
    bool aside = false;
  };
  // Exit status 1 together with "No such" messages still yields a result read from the array, even
  // when no array is printed at all. An element without a Name, such as an image, does not count
  // as either container. Only a failure with no "No such" message, or output that is not an array,
  // becomes an error.
  const std::vector<Case> cases = {
      {.name = "both there", .reply = FakeRunner::Ok(current + aside + "\n]\n"), .current = true, .aside = true},
      {.name = "nothing aside",
       .reply = FakeRunner::Fail(current + "\n]\nError response from daemon: No such container: node-zel-previous\n"),
       .current = true},
      {.name = "only the one aside",
       .reply =
           FakeRunner::Fail("[\n" + aside.substr(2) + "\n]\nError response from daemon: No such container: node\n"),
       .aside = true},
      {.name = "neither", .reply = FakeRunner::Fail("[]\nError: No such object: node\nError: No such object: x\n")},
      {.name = "neither, nothing printed", .reply = FakeRunner::Fail("Error: No such object: node\n")},
      // An image may carry the container's name; it has no Name of its own.
      {.name = "an image of that name is not the container",
       .reply = FakeRunner::Fail(R"([{"Id":"sha256:1","RepoTags":["node:latest"]}])"
                                 "\nError: No such object: node-zel-previous\n")},
      {.name = "the engine does not answer",
       .reply = FakeRunner::Fail("Cannot connect to the Docker daemon at unix:///var/run/docker.sock"),
       .want_error = "Cannot connect to the Docker daemon"},
      {.name = "output that is not the array",
       .reply = FakeRunner::Ok("{\"Id\":\"c1\"}\n"),
       .want_error = "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("docker", args, c.reply);
    auto seen = inspectContainerAndAside(base::Context::Background(), runner, "docker", "node");
    // Exactly one docker call is made for both names in every case, including the error cases.
    EXPECT_EQ(runner.CallsTo("docker"), std::vector<Lines>{args});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(seen.ok());
      EXPECT_NE(seen.error().message().find(c.want_error), std::string::npos) << seen.error().message();
      continue;
    }
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_EQ(seen->Current.has_value(), c.current);
    if (c.current) {
      // Current holds the decoded JSON element, so the id is read through Find rather than a typed
      // field.
      EXPECT_EQ(seen->Current->Find("Id")->Text(), "c1");
    }
    // The aside container is only reported as present or absent; its contents are not kept.
    EXPECT_EQ(seen->AsideExists, c.aside);
  }
}

}  // namespace
}  // namespace zel::hostagent
