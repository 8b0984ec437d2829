/*
 * Tests the host agent's runtime configuration. Normalize returns a trimmed, defaulted copy and
 * leaves its receiver alone. ValidateInstall returns the first problem found as a message.
 * NodeAgentEnvWithStateDir and DockerRunArgs turn a config into the agent's environment list and
 * the docker run arguments. Table tests apply one setter per case and compare whole outputs, so
 * both ordering and exact text are part of what is checked. The last tests call internal helpers
 * for blank fallbacks, transport labels, endpoint schemes and JSON array detection.
 */
#include "hostagent/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hostagent/config/internal.h"

namespace zel::hostagent {
namespace {

using Strings = std::vector<std::string>;

// A config that passes ValidateInstall; cases change one thing.
RuntimeConfig ValidConfig() {
  RuntimeConfig c;
  c.ClusterID = "cluster-1";
  // Only the presence of this key matters to the cases below; the all-blank case lists it as
  // missing once it is empty.
  c.ClusterAuthorityPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.JoinToken = "secret-token";
  c.NodeName = "edge-1";
  // Registry records must be a JSON array or the null literal, so the base uses a one-element
  // array.
  c.FabricRegistryRecordsJSON = R"([{"service":"control-api"}])";
  return c;
}

TEST(RuntimeConfigTest, NormalizeAppliesEachFieldRule) {
  struct Case {
    const char* name;
    // set changes a default config before normalizing, and check inspects the normalized copy, not
    // the input.
    std::function<void(RuntimeConfig&)> set;
    std::function<void(const RuntimeConfig&)> check;
  };
  const std::vector<Case> cases = {
      {.name = "blank strings take defaults",
       .set =
           [](RuntimeConfig& c) {
             // Whitespace-only values count as blank, so tab, newline and a single space all take
             // the same defaults as an empty string.
             c.Image = " \t";
             c.ContainerName = "";
             c.StateDir = "\n";
             c.Network = " ";
             c.RestartPolicy = "";
           },
       .check =
           [](const RuntimeConfig& c) {
             EXPECT_EQ(c.Image, "zel-node-agent:latest");
             EXPECT_EQ(c.ContainerName, "zel-node-agent");
             EXPECT_EQ(c.StateDir, "/var/lib/zel-node-agent");
             EXPECT_EQ(c.Network, "host");
             EXPECT_EQ(c.RestartPolicy, "unless-stopped");
           }},
      {.name = "set strings are trimmed, including unicode spaces",
       .set =
           [](RuntimeConfig& c) {
             c.Image = " img:1 ";
             // The U+00A0 and U+2003 escapes are non-ASCII spaces. Trimming removes them as well
             // as ASCII whitespace.
             c.ClusterID = "\u00a0c1\u2003";
             c.MeshAdvertiseTransport = " QUIC ";
             // A trailing space and newline are both stripped, leaving only the hex-looking text.
             c.ImageArtifactSHA256 = " ab \n";
           },
       .check =
           [](const RuntimeConfig& c) {
             EXPECT_EQ(c.Image, "img:1");
             EXPECT_EQ(c.ClusterID, "c1");
             EXPECT_EQ(c.MeshAdvertiseTransport, "QUIC");  // trimmed, not lower-cased
             EXPECT_EQ(c.ImageArtifactSHA256, "ab");
           }},
      {.name = "port mode trimmed and lower-cased",
       .set = [](RuntimeConfig& c) { c.FabricListenPortMode = "AUTO "; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.FabricListenPortMode, "auto"); }},
      {.name = "advertise endpoint loses every trailing slash",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseEndpoint = " quic://h:1// "; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.MeshAdvertiseEndpoint, "quic://h:1"); }},
      {.name = "stream shards below range",
       .set = [](RuntimeConfig& c) { c.VPNFabricSessionStreamShards = 0; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.VPNFabricSessionStreamShards, 4); }},
      {.name = "stream shards above range",
       .set = [](RuntimeConfig& c) { c.VPNFabricSessionStreamShards = 500; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.VPNFabricSessionStreamShards, 64); }},
      {.name = "stream shards in range kept",
       .set = [](RuntimeConfig& c) { c.VPNFabricSessionStreamShards = 7; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.VPNFabricSessionStreamShards, 7); }},
      {.name = "max streams and idle ttl defaults, no upper bound",
       .set =
           [](RuntimeConfig& c) {
             // For these two fields any non-positive value takes the default (64 and 300). The
             // intervals differ: they default only at exactly zero.
             c.VPNFabricQUICMaxStreamsPerConn = -3;
             c.VPNFabricQUICIdleTTLSeconds = 0;
           },
       .check =
           [](const RuntimeConfig& c) {
             // No upper bound applies here; the next case shows 100000 kept as given.
             EXPECT_EQ(c.VPNFabricQUICMaxStreamsPerConn, 64);
             EXPECT_EQ(c.VPNFabricQUICIdleTTLSeconds, 300);
           }},
      {.name = "max streams large kept",
       .set = [](RuntimeConfig& c) { c.VPNFabricQUICMaxStreamsPerConn = 100000; },
       .check = [](const RuntimeConfig& c) { EXPECT_EQ(c.VPNFabricQUICMaxStreamsPerConn, 100000); }},
      {.name = "intervals default only when exactly zero",
       .set =
           [](RuntimeConfig& c) {
             // Zero is the only value replaced: a heartbeat of 0 becomes 15 and a poll interval of
             // 0 becomes 5.
             c.HeartbeatIntervalSeconds = 0;
             c.EnrollmentPollIntervalSeconds = 0;
           },
       .check =
           [](const RuntimeConfig& c) {
             EXPECT_EQ(c.HeartbeatIntervalSeconds, 15);
             EXPECT_EQ(c.EnrollmentPollIntervalSeconds, 5);
           }},
      {.name = "negative intervals stay for validation",
       .set =
           [](RuntimeConfig& c) {
             // Negatives are kept so that ValidateInstall can report them instead of having a
             // default hide them.
             c.HeartbeatIntervalSeconds = -1;
             c.EnrollmentPollIntervalSeconds = -2;
             c.EnrollmentPollTimeoutSeconds = -3;
           },
       .check =
           [](const RuntimeConfig& c) {
             EXPECT_EQ(c.HeartbeatIntervalSeconds, -1);
             EXPECT_EQ(c.EnrollmentPollIntervalSeconds, -2);
             EXPECT_EQ(c.EnrollmentPollTimeoutSeconds, -3);
           }},
      {.name = "lists are not trimmed",
       .set =
           [](RuntimeConfig& c) {
             // List entries keep their surrounding spaces. DockerRunArgs later passes " --x "
             // through unchanged.
             c.ExtraEnv = {" A=1 "};
             c.AdditionalDockerRunArgs = {" --x "};
             c.ImageArtifactURLs = {" /a.tar "};
           },
       .check =
           [](const RuntimeConfig& c) {
             EXPECT_EQ(c.ExtraEnv, Strings{" A=1 "});
             EXPECT_EQ(c.AdditionalDockerRunArgs, Strings{" --x "});
             EXPECT_EQ(c.ImageArtifactURLs, Strings{" /a.tar "});
           }},
  };
  // Beyond these cases, stream shards are clamped into 4 to 64: 0 becomes 4, 500 becomes 64 and 7
  // stays 7.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RuntimeConfig in;
    tc.set(in);
    // The copy taken before normalizing proves Normalize works on a copy: the input must still
    // compare equal afterwards.
    const RuntimeConfig before = in;
    const RuntimeConfig once = in.Normalize();
    tc.check(once);
    EXPECT_EQ(in, before) << "receiver changed";
    EXPECT_EQ(once.Normalize(), once) << "not idempotent";
  }
}

// Each case alters the valid base config and expects the exact message of the first failure, or an
// empty message when it passes. Several cases add a second fault to show which check runs first.
TEST(RuntimeConfigTest, ValidateInstallMessages) {
  struct Case {
    const char* name;
    std::function<void(RuntimeConfig&)> set;
    const char* want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {.name = "valid", .set = [](RuntimeConfig&) {}, .want = ""},
      {.name = "line break inside the join token, refused before anything is created",
       .set = [](RuntimeConfig& c) { c.JoinToken = "tok\nEVIL=1"; },
       .want = "join token must not contain a line break"},
      {.name = "container name that would add unit directives",
       .set = [](RuntimeConfig& c) { c.ContainerName = "n\nExecStartPre=/bin/true"; },
       .want = "invalid container name \"n\\nExecStartPre=/bin/true\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*"},
      {.name = "container name with Docker's own characters",
       .set = [](RuntimeConfig& c) { c.ContainerName = " Node_1.a-b "; },
       .want = ""},
      {.name = "all blank",
       .set = [](RuntimeConfig& c) { c = RuntimeConfig{}; },
       .want = "missing required install settings: fabric-registry-records-json, cluster-id, "
               "cluster-authority-public-key, node-name"},
      {.name = "all blank with replace",
       .set =
           [](RuntimeConfig& c) {
             // Clearing the whole config leaves four required settings blank. The message lists
             // them in a fixed order, and the blank join token is not among them.
             c = RuntimeConfig{};
             // Replace drops the authority public key from the required list, as the expected
             // message shows.
             c.Replace = true;
           },
       .want = "missing required install settings: fabric-registry-records-json, cluster-id, node-name"},
      {.name = "whitespace counts as missing",
       .set =
           [](RuntimeConfig& c) {
             // Whitespace-only values are reported as missing, so presence is judged on trimmed
             // text.
             c.NodeName = " \t ";
             c.ClusterID = "\n";
           },
       .want = "missing required install settings: cluster-id, node-name"},
      {.name = "missing list wins over later problems",
       .set =
           [](RuntimeConfig& c) {
             // With a missing field, a blank token and a negative heartbeat, only the missing list
             // is reported. So the required-settings check comes before the token and interval
             // checks.
             c.ClusterID = "";
             c.JoinToken = "";
             c.HeartbeatIntervalSeconds = -1;
           },
       .want = "missing required install settings: cluster-id"},
      {.name = "replace without key or token passes",
       .set =
           [](RuntimeConfig& c) {
             // Updating an enrolled node needs neither a key nor a token.
             c.Replace = true;
             c.ClusterAuthorityPublicKey = "";
             c.JoinToken = "";
           },
       .want = ""},
      {.name = "first install needs a join token",
       .set = [](RuntimeConfig& c) { c.JoinToken = "  "; },
       .want = "join-token is required for first install; pass -replace only when updating an already enrolled "
               "local state"},
      {.name = "heartbeat negative",
       .set =
           [](RuntimeConfig& c) {
             // With two faults, the heartbeat message wins, so the heartbeat check runs before the
             // port mode check.
             c.HeartbeatIntervalSeconds = -1;
             c.FabricListenPortMode = "bogus";
           },
       .want = "heartbeat interval must be positive"},
      {.name = "enrollment poll interval negative",
       .set = [](RuntimeConfig& c) { c.EnrollmentPollIntervalSeconds = -5; },
       .want = "enrollment poll interval must be positive"},
      {.name = "enrollment poll timeout negative",
       .set = [](RuntimeConfig& c) { c.EnrollmentPollTimeoutSeconds = -1; },
       .want = "enrollment poll timeout must not be negative"},
      {.name = "enrollment poll timeout zero waits forever",
       .set = [](RuntimeConfig& c) { c.EnrollmentPollTimeoutSeconds = 0; },
       .want = ""},
      {.name = "port mode upper case with blank passes",
       .set = [](RuntimeConfig& c) { c.FabricListenPortMode = "AUTO "; },
       .want = ""},
      {.name = "port mode disabled passes",
       .set = [](RuntimeConfig& c) { c.FabricListenPortMode = "disabled"; },
       .want = ""},
      {.name = "port mode random",
       .set = [](RuntimeConfig& c) { c.FabricListenPortMode = "random"; },
       .want = "fabric listen port mode must be manual, auto, or disabled"},
      {.name = "negative auto port start even in manual mode",
       .set =
           [](RuntimeConfig& c) {
             // The auto port range is checked whatever the mode, so a negative start fails even
             // with manual.
             c.FabricListenPortMode = "manual";
             c.FabricListenAutoPortStart = -1;
           },
       .want = "fabric listen auto port range must not be negative"},
      {.name = "negative auto port end",
       .set = [](RuntimeConfig& c) { c.FabricListenAutoPortEnd = -1; },
       .want = "fabric listen auto port range must not be negative"},
      {.name = "auto port range reversed",
       .set =
           [](RuntimeConfig& c) {
             // A start of 20 above an end of 10 is refused.
             c.FabricListenAutoPortStart = 20;
             c.FabricListenAutoPortEnd = 10;
           },
       .want = "fabric listen auto port start must be less than or equal to end"},
      {.name = "auto port start unset passes",
       .set =
           [](RuntimeConfig& c) {
             // A zero start or end counts as unset and skips the order check, so 0..10 here and
             // 20..0 below both pass.
             c.FabricListenAutoPortStart = 0;
             c.FabricListenAutoPortEnd = 10;
           },
       .want = ""},
      {.name = "auto port end unset passes",
       .set =
           [](RuntimeConfig& c) {
             c.FabricListenAutoPortStart = 20;
             c.FabricListenAutoPortEnd = 0;
           },
       .want = ""},
      {.name = "auto port single port passes",
       .set =
           [](RuntimeConfig& c) {
             // Equal bounds form a one-port range and pass, so the order rule is start <= end.
             c.FabricListenAutoPortStart = 20;
             c.FabricListenAutoPortEnd = 20;
           },
       .want = ""},
      {.name = "advertise transport tcp",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseTransport = "tcp"; },
       .want = "mesh advertise transport must be a QUIC transport label"},
      {.name = "advertise transport label any case",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseTransport = " Relay_QUIC "; },
       .want = ""},
      {.name = "advertise endpoint quic with trailing slashes",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseEndpoint = "quic://n.example:4433//"; },
       .want = ""},
      {.name = "advertise endpoint bare host and port",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseEndpoint = "10.0.0.1:4433"; },
       .want = ""},
      {.name = "advertise endpoint upper-case quic scheme",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseEndpoint = "QUIC://h:1"; },
       .want = ""},
      {.name = "advertise endpoint udp",
       .set = [](RuntimeConfig& c) { c.MeshAdvertiseEndpoint = "udp://n.example:4433"; },
       .want = "mesh advertise endpoint must be a QUIC endpoint"},
      {.name = "sink capacity negative",
       .set = [](RuntimeConfig& c) { c.ProductionObservationSinkCap = -1; },
       .want = "production observation sink capacity must not be negative"},
      {.name = "records object",
       .set = [](RuntimeConfig& c) { c.FabricRegistryRecordsJSON = R"({"a":1})"; },
       .want = "fabric registry records must be a JSON array"},
      {.name = "records not json",
       .set = [](RuntimeConfig& c) { c.FabricRegistryRecordsJSON = "[1,"; },
       .want = "fabric registry records must be a JSON array"},
      {.name = "records array with trailing garbage",
       .set = [](RuntimeConfig& c) { c.FabricRegistryRecordsJSON = "[] x"; },
       .want = "fabric registry records must be a JSON array"},
      {.name = "records null literal passes",
       .set = [](RuntimeConfig& c) { c.FabricRegistryRecordsJSON = " null "; },
       .want = ""},
      {.name = "records elements not examined",
       .set = [](RuntimeConfig& c) { c.FabricRegistryRecordsJSON = "[1, \"x\", null]"; },
       .want = ""},
      {.name = "extra env without equals, quoted with escapes",
       .set =
           [](RuntimeConfig& c) {
             // Only the first bad entry is reported, and ALSO_BAD is never reached. The tab and
             // the quotes appear escaped inside the quoted name in the message.
             c.ExtraEnv = {"A=1", "BAD\t\"x\"", "ALSO_BAD"};
           },
       .want = R"(extra env "BAD\t\"x\"" must be KEY=VALUE)"},
      {.name = "extra env with empty value passes", .set = [](RuntimeConfig& c) { c.ExtraEnv = {"A="}; }, .want = ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts again from the valid base, so a failure comes only from that case's own
    // change.
    RuntimeConfig c = ValidConfig();
    tc.set(c);
    const RuntimeConfig before = c;
    // Validation runs on input that has not been normalized, yet it judges trimmed, lower-cased
    // text: " Node_1.a-b " and "AUTO " both pass.
    base::Error err = c.ValidateInstall();
    EXPECT_EQ(err.message(), tc.want);
    // Validation must not normalize in place; the receiver must equal its copy.
    EXPECT_EQ(c, before) << "receiver changed";
  }
}

// The fourteen entries that are always emitted, in this order, with the values an empty config
// yields. The IDs are blank, the state dir and intervals take their defaults, every feature flag
// is false, and the fabric numbers are defaulted. A poll timeout of 0 is emitted as it is.
const Strings kUnconditionalDefaults = {
    "ZEL_CLUSTER_ID=",
    "ZEL_NODE_NAME=",
    "ZEL_NODE_STATE_DIR=/var/lib/zel-node-agent",
    "ZEL_HEARTBEAT_INTERVAL_SECONDS=15",
    "ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS=5",
    "ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS=0",
    "ZEL_WORKLOAD_SUPERVISION_ENABLED=false",
    "ZEL_FABRIC_RUNTIME_ENABLED=false",
    "ZEL_MESH_PRODUCTION_FORWARDING_ENABLED=false",
    "ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED=false",
    "ZEL_MESH_QUIC_FABRIC_ENABLED=false",
    "ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS=4",
    "ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN=64",
    "ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS=300",
};

TEST(NodeAgentEnvTest, EmptyConfigGivesExactlyTheFourteenUnconditionalEntries) {
  // The blank state dir argument falls back to the config, which is also blank here, so the
  // default state dir appears.
  EXPECT_EQ(NodeAgentEnvWithStateDir("", RuntimeConfig{}), kUnconditionalDefaults);
}

TEST(NodeAgentEnvTest, StateDirArgumentOverridesConfigUnlessBlank) {
  RuntimeConfig c;
  c.StateDir = "/srv/zel";
  struct Case {
    const char* name;
    const char* arg;
    const char* want;
  };
  const std::vector<Case> cases = {
      {.name = "blank uses config", .arg = "  ", .want = "ZEL_NODE_STATE_DIR=/srv/zel"},
      {.name = "given is trimmed", .arg = " /data ", .want = "ZEL_NODE_STATE_DIR=/data"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Index 2 is always the ZEL_NODE_STATE_DIR entry in the fixed order.
    EXPECT_EQ(NodeAgentEnvWithStateDir(tc.arg, c).at(2), tc.want);
  }
}

// Every optional entry follows the fourteen fixed ones in a fixed order, and ExtraEnv entries come
// last.
TEST(NodeAgentEnvTest, EveryOptionalEntryInOrderWithExtrasLast) {
  RuntimeConfig c;
  // The surrounding spaces are trimmed, so the entry reads ZEL_CLUSTER_ID=c1.
  c.ClusterID = " c1 ";
  c.NodeName = "n1";
  c.StateDir = "/srv/state";
  c.HeartbeatIntervalSeconds = 30;
  c.EnrollmentPollIntervalSeconds = 7;
  c.EnrollmentPollTimeoutSeconds = 600;
  c.WorkloadSupervisionEnabled = true;
  c.FabricRuntimeEnabled = true;
  c.MeshProductionForwardingEnabled = true;
  c.VPNFabricSessionTransportEnabled = true;
  c.MeshQUICFabricEnabled = true;
  c.VPNFabricSessionStreamShards = 8;
  c.VPNFabricQUICMaxStreamsPerConn = 128;
  c.VPNFabricQUICIdleTTLSeconds = 90;
  c.ClusterAuthorityPublicKey = "KEY";
  c.JoinToken = "TOKEN";
  c.FabricListenAddr = "0.0.0.0:7000";
  c.MeshQUICFabricListenAddr = "0.0.0.0:7001";
  // The port mode is emitted lower-cased, as auto.
  c.FabricListenPortMode = "Auto";
  c.FabricListenAutoPortStart = 7000;
  c.FabricListenAutoPortEnd = 7100;
  // The trailing slash is removed in the emitted endpoint.
  c.MeshAdvertiseEndpoint = "quic://h:7000/";
  c.MeshAdvertiseEndpointsJSON = R"(["quic://h:7000"])";
  c.FabricRegistryRecordsJSON = R"([{"a": "b c"}])";
  c.MeshAdvertiseTransport = "quic";
  c.MeshConnectivityMode = "direct";
  c.MeshNATType = "none";
  c.MeshSiteID = "site";
  c.MeshLocalityGroupID = "lan";
  c.MeshNATGroupID = "nat";
  c.MeshRegion = "eu";
  c.ProductionObservationSinkCap = 256;
  // An ExtraEnv entry that repeats a built-in key is not filtered out. Both entries appear, with
  // the override after the built-in one.
  c.ExtraEnv = {"ZEL_CLUSTER_ID=override", "FOO=bar baz"};
  const Strings want = {
      "ZEL_CLUSTER_ID=c1",
      "ZEL_NODE_NAME=n1",
      "ZEL_NODE_STATE_DIR=/srv/state",
      "ZEL_HEARTBEAT_INTERVAL_SECONDS=30",
      "ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS=7",
      "ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS=600",
      "ZEL_WORKLOAD_SUPERVISION_ENABLED=true",
      "ZEL_FABRIC_RUNTIME_ENABLED=true",
      "ZEL_MESH_PRODUCTION_FORWARDING_ENABLED=true",
      "ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED=true",
      "ZEL_MESH_QUIC_FABRIC_ENABLED=true",
      "ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS=8",
      "ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN=128",
      "ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS=90",
      "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=KEY",
      "ZEL_JOIN_TOKEN=TOKEN",
      "ZEL_FABRIC_LISTEN_ADDR=0.0.0.0:7000",
      "ZEL_MESH_QUIC_FABRIC_LISTEN_ADDR=0.0.0.0:7001",
      "ZEL_FABRIC_LISTEN_PORT_MODE=auto",
      "ZEL_FABRIC_LISTEN_AUTO_PORT_START=7000",
      "ZEL_FABRIC_LISTEN_AUTO_PORT_END=7100",
      "ZEL_MESH_ADVERTISE_ENDPOINT=quic://h:7000",
      R"(ZEL_MESH_ADVERTISE_ENDPOINTS_JSON=["quic://h:7000"])",
      R"(ZEL_FABRIC_REGISTRY_RECORDS_JSON=[{"a": "b c"}])",
      "ZEL_MESH_ADVERTISE_TRANSPORT=quic",
      "ZEL_MESH_CONNECTIVITY_MODE=direct",
      "ZEL_MESH_NAT_TYPE=none",
      "ZEL_MESH_SITE_ID=site",
      "ZEL_MESH_LOCALITY_GROUP_ID=lan",
      "ZEL_MESH_NAT_GROUP_ID=nat",
      "ZEL_MESH_REGION=eu",
      "ZEL_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY=256",
      "ZEL_CLUSTER_ID=override",
      "FOO=bar baz",
  };
  // An empty state dir argument makes the config's /srv/state the emitted state dir.
  EXPECT_EQ(NodeAgentEnvWithStateDir("", c), want);
}

TEST(NodeAgentEnvTest, ZeroOrNegativeNumbersOmitOptionalEntries) {
  RuntimeConfig c;
  // Optional numbers are emitted only when positive. Here -1, 0 and -5 all drop their entries, and
  // the whitespace-only join token counts as absent, leaving just the fourteen defaults.
  c.FabricListenAutoPortStart = -1;
  c.FabricListenAutoPortEnd = 0;
  c.ProductionObservationSinkCap = -5;
  c.JoinToken = "   ";
  EXPECT_EQ(NodeAgentEnvWithStateDir("", c), kUnconditionalDefaults);
}

TEST(DockerRunArgsTest, ArgumentOrder) {
  struct Case {
    const char* name;
    std::function<void(RuntimeConfig&)> set;
    Strings want;
  };
  Strings defaultEnv;
  // Each env entry becomes a "-e" flag followed by the entry as a separate argument.
  for (const std::string& e : kUnconditionalDefaults) defaultEnv.insert(defaultEnv.end(), {"-e", e});
  // The first list is taken by value, so every call builds a new list and head itself stays
  // unchanged.
  auto concat = [](Strings a, const Strings& b, const Strings& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // The fixed prefix for a default config: container name, restart policy and network, then the
  // default state dir mounted at the same path inside the container.
  const Strings head = {"run",       "-d",
                        "--name",    "zel-node-agent",
                        "--restart", "unless-stopped",
                        "--network", "host",
                        "-v",        "/var/lib/zel-node-agent:/var/lib/zel-node-agent"};
  const std::vector<Case> cases = {
      {.name = "defaults", .set = [](RuntimeConfig&) {}, .want = concat(head, defaultEnv, {"zel-node-agent:latest"})},
      {.name = "vpn gateway then extra args before the first -e",
       .set =
           [](RuntimeConfig& c) {
             // The VPN gateway flags come first, then AdditionalDockerRunArgs unchanged, both
             // before the first "-e". The image name stays last.
             c.DockerVPNGatewayEnabled = true;
             c.AdditionalDockerRunArgs = {"--log-driver=none", " --x "};
           },
       .want = concat(concat(head,
                             {"--privileged", "--cap-add", "NET_ADMIN", "--device", "/dev/net/tun:/dev/net/tun",
                              "--log-driver=none", " --x "},
                             defaultEnv),
                      {"zel-node-agent:latest"}, {})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RuntimeConfig c;
    tc.set(c);
    EXPECT_EQ(DockerRunArgs(c), tc.want);
  }
}

TEST(DockerRunArgsTest, HostStateDirMountedAtFixedContainerPath) {
  RuntimeConfig c;
  c.ContainerName = " edge ";
  c.Image = " reg/zel:2 ";
  // The host path keeps its inner space and becomes part of a single -v argument with no quoting;
  // only its ends are trimmed.
  c.StateDir = " /srv/zel state ";
  c.Network = "bridge";
  c.RestartPolicy = "always";
  c.JoinToken = "tok";
  const Strings args = DockerRunArgs(c);
  // At least 11 arguments are needed before index 10 can be read below.
  ASSERT_GE(args.size(), 11u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 10),
            (Strings{"run", "-d", "--name", "edge", "--restart", "always", "--network", "bridge", "-v",
                     "/srv/zel state:/var/lib/zel-node-agent"}));
  EXPECT_EQ(args.back(), "reg/zel:2");
  // The first "-e" sits at index 10, right after the fixed prefix, because no VPN or extra
  // arguments were set.
  EXPECT_EQ(args[10], "-e");
  // The container sees its own state path, whatever the host path.
  EXPECT_EQ(args[15], "ZEL_NODE_STATE_DIR=/var/lib/zel-node-agent");
  // Each env entry is preceded by "-e".
  for (size_t i = 10; i + 1 < args.size(); i += 2) EXPECT_EQ(args[i], "-e") << "at " << i;
}

TEST(DockerRunArgsTest, RedactHidesTokenOnlyInEnvEntries) {
  // Only entries directly after "-e" are masked. The positional ZEL_JOIN_TOKEN stays visible, and
  // each masked entry keeps its key with *** as the value.
  const Strings args = {"run", "ZEL_JOIN_TOKEN=positional", "-e", "ZEL_JOIN_TOKEN=s3cret", "-e", "A=1",
                        "-e",  "ZEL_JOIN_TOKEN=again",      "img"};
  EXPECT_EQ(RedactDockerRunArgs(args), (Strings{"run", "ZEL_JOIN_TOKEN=positional", "-e", "ZEL_JOIN_TOKEN=***", "-e",
                                                "A=1", "-e", "ZEL_JOIN_TOKEN=***", "img"}));
}

// The value is returned trimmed when it is not blank. Otherwise the fallback is returned exactly
// as given, without trimming.
TEST(ConfigHelpersTest, FirstNonEmpty) {
  struct Case {
    const char* value;
    const char* fallback;
    const char* want;
  };
  const std::vector<Case> cases = {
      {.value = " v ", .fallback = "f", .want = "v"},
      {.value = " \t\n", .fallback = " f ", .want = " f "},  // fallback unchanged
      {.value = "", .fallback = "", .want = ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string("value=") + tc.value);
    EXPECT_EQ(firstNonEmpty(tc.value, tc.fallback), tc.want);
  }
}

TEST(ConfigHelpersTest, LabelsAndEndpoints) {
  // The accepted labels form a fixed set matched after trimming and case folding. Near misses such
  // as quic2 or "quic udp" are refused.
  for (const char* label : {"quic", "ice_quic", "lan_quic", "quic_udp", "udp_quic", "relay_quic", "direct_quic",
                            "reverse_quic", " QUIC "}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(isQUICAdvertiseTransport(label));
  }
  for (const char* label : {"", "tcp", "quic2", "quic udp", "webrtc"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(isQUICAdvertiseTransport(label));
  }
  struct Case {
    const char* endpoint;
    bool unsupported;
  };
  const std::vector<Case> cases = {
      {.endpoint = "", .unsupported = false},
      {.endpoint = "h:1", .unsupported = false},
      {.endpoint = " Quic://h:1 ", .unsupported = false},
      {.endpoint = "udp://h:1", .unsupported = true},
      {.endpoint = "https://h", .unsupported = true},
      {.endpoint = "h:1/quic://x", .unsupported = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    EXPECT_EQ(hasUnsupportedEndpointScheme(tc.endpoint), tc.unsupported);
  }
  // Surrounding spaces are allowed, and the null literal counts as an array. Blank input does not
  // count, and neither does a JSON string that merely contains brackets.
  EXPECT_TRUE(isJSONArray(" [ ] "));
  EXPECT_TRUE(isJSONArray("null"));
  EXPECT_FALSE(isJSONArray(""));
  EXPECT_FALSE(isJSONArray("\"[]\""));
}

}  // namespace
}  // namespace zel::hostagent
