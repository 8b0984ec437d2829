/*
 * Carries out the simulator's fleet, rollout and trigger commands, which prepare a work directory
 * for a running ControlSim. fleet makes zero-padded node ids with their state directories and
 * identity files and then rewrites fleet.json; rollout stores the artifact and then rollout.json;
 * trigger signs one update trigger per node listed in fleet.json. fleet is meant to run first: it
 * creates the authority key that trigger only loads. RunFleetCommand parses the flags shared by
 * the three commands and maps failures to exit codes.
 */
#include "sim/fleet_cli.h"

#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/update_trigger.h"
#include "sign/args.h"
#include "sim/control_sim.h"
#include "sim/fleet.h"

namespace zel::controlsim {

using base::Error;

const char kFleetUsage[] =
    "       zel-control-sim fleet --work DIR --count N --nodes-dir DIR [--cluster-id ID] [--prefix node-]\n"
    "       zel-control-sim rollout --work DIR --id ID --target-version V --artifact FILE [--artifact-id ID]\n"
    "                               [--canary-percent 10] [--health-window-seconds S]\n"
    "       zel-control-sim trigger --work DIR --generation G [--reason R]\n"
    "\n"
    "fleet writes N node state directories under --nodes-dir, each with an identity.json that pins\n"
    "the authority of DIR, and lists them in DIR/fleet.json; a running simulator then signs a plan\n"
    "per request for each of them. rollout publishes a staged rollout of the artifact to the fleet\n"
    "(canaries first); trigger writes a signed update trigger into every node's state directory.\n";

namespace {

// parseNumber reads a whole decimal integer; the simulator is built without
// exceptions in the release tree, so no std::stoll.
bool parseNumber(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, *out);
  // The end check rejects trailing text such as "10x"; the empty check rejects a flag given with
  // no value.
  return ec == std::errc() && at == end && !text.empty();
}

Error Fleet(const sign::Args& a) {
  if (Error err = a.Require({"work", "count", "nodes-dir"})) return err;
  const SimPaths p = SimPaths::For(a.Get("work"));
  int64_t count = 0;
  if (!parseNumber(a.Get("count"), &count)) return Error::New("--count must be a number");
  // Besides bounding the work, the cap keeps every id within the five-digit padding below, since
  // 10000 has five digits.
  if (count < 1 || count > 10000) return Error::New("--count must be between 1 and 10000");
  if (Error err = base::MkdirAll(a.Get("work"), 0755)) return err;
  auto key = LoadOrCreateAuthorityKey(p);
  if (!key.ok()) return key.error();
  const std::string cluster = a.Get("cluster-id", kDefaultClusterID);
  const std::string prefix = a.Get("prefix", "node-");
  // Ids are padded so they sort in number order. For example, --count 25 gives node-001 to
  // node-025, and --count 1500 gives node-00001 to node-01500.
  const int width = count < 1000 ? 3 : 5;
  std::vector<FleetNode> nodes;
  for (int64_t i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    const std::string id = prefix + std::string(static_cast<size_t>(std::max<int>(0, width - int(n.size()))), '0') + n;
    const std::string dir = base::JoinPath(base::JoinPath(a.Get("nodes-dir"), id), "state");
    // Each node gets nodes-dir/<id>/state, private to the owner, and its identity.json is written
    // with mode 0600.
    if (Error err = base::MkdirAll(dir, 0700)) return err;
    const std::string identity = sign::IdentityJSON(sign::IdentityParams{
        .node_id = id, .cluster_id = cluster, .node_name = id, .authority_key_b64 = key->PublicKeyB64()});
    if (Error err = base::WriteFileAtomic(base::JoinPath(dir, "identity.json"), identity, 0600)) return err;
    nodes.push_back(FleetNode{.NodeID = id, .StateDir = dir});
  }
  // fleet.json is written only after every node directory exists. A failure partway leaves the
  // directories made so far and the previous fleet.json.
  if (Error err = base::WriteFileAtomic(p.FleetFile, EncodeFleet(cluster, nodes), 0644)) return err;
  std::printf("fleet=%s nodes=%zu cluster_id=%s\n", p.FleetFile.c_str(), nodes.size(), cluster.c_str());
  return {};
}

Error Rollout(const sign::Args& a) {
  if (Error err = a.Require({"work", "id", "target-version", "artifact"})) return err;
  const SimPaths p = SimPaths::For(a.Get("work"));
  // The artifact is capped at 700 * 1024 = 716800 bytes.
  auto data = base::ReadFileLimited(a.Get("artifact"), 700 * 1024);
  if (!data.ok()) return data.error();
  RolloutTerms s;
  s.ID = a.Get("id");
  s.TargetVersion = a.Get("target-version");
  // Product here is the RolloutTerms default, so the default artifact id is "zel-node-agent-"
  // followed by the target version.
  const std::string artifactID = a.Get("artifact-id", s.Product + "-" + s.TargetVersion);
  s.Artifact = sign::ArtifactFor(*data, artifactID, s.Product, s.TargetVersion);
  if (!parseNumber(a.Get("canary-percent", "10"), &s.CanaryPercent) ||
      !parseNumber(a.Get("health-window-seconds", "0"), &s.HealthWindowSeconds)) {
    return Error::New("--canary-percent and --health-window-seconds must be numbers");
  }
  // The intent in every plan expires six hours after this time.
  s.CreatedAt = base::Time::Now().UTC();
  const std::string encoded = EncodeRollout(s);
  // Parsing its own encoding applies ParseRollout's checks, a blank id or target and a canary
  // percent outside 0 to 100, before anything is written.
  if (auto check = ParseRollout(encoded); !check.ok()) return check.error();
  if (Error err = base::MkdirAll(p.ArtifactsDir, 0755)) return err;
  // The artifact is in place before the rollout names it.
  if (Error err = base::WriteFileAtomic(p.ArtifactFile(artifactID), *data, 0644)) return err;
  // A running simulator takes up a rewritten rollout.json, but republishing with the same --id
  // changes nothing in FleetState.
  if (Error err = base::WriteFileAtomic(p.RolloutFile, encoded, 0644)) return err;
  std::printf("rollout=%s target=%s artifact_id=%s sha256=%s canary_percent=%lld\n", s.ID.c_str(),
              s.TargetVersion.c_str(), artifactID.c_str(), s.Artifact.SHA256.c_str(),
              static_cast<long long>(s.CanaryPercent));
  return {};
}

Error Trigger(const sign::Args& a) {
  if (Error err = a.Require({"work", "generation"})) return err;
  const SimPaths p = SimPaths::For(a.Get("work"));
  // Loads the key without creating it, so fleet must have run on this work directory first.
  auto key = sign::LoadAuthorityKey(p.KeyFile);
  if (!key.ok()) return key.error();
  auto text = base::ReadFile(p.FleetFile);
  if (!text.ok()) return text.error();
  std::string cluster;
  auto nodes = ParseFleet(*text, &cluster);
  if (!nodes.ok()) return nodes.error();
  size_t written = 0;
  for (const auto& n : *nodes) {
    sign::HintParams h;
    h.cluster_id = cluster;
    h.node_id = n.NodeID;
    h.generation = a.Get("generation");
    // The product is fixed here, whatever product rollout.json names.
    h.products = {"zel-node-agent"};
    h.reason = a.Get("reason", "rollout");
    auto t = sign::MakeSignedTrigger(*key, h);
    if (!t.ok()) return t.error();
    // The loop stops at the first failure; triggers already written for earlier nodes stay in
    // place.
    if (Error err = hostagent::SaveUpdateTrigger(n.StateDir, *t)) return err.Wrap("trigger for " + n.NodeID);
    written++;
  }
  std::printf("triggers=%zu generation=%s\n", written, a.Get("generation").c_str());
  return {};
}

}  // namespace

bool IsFleetCommand(const std::string& command) {
  return command == "fleet" || command == "rollout" || command == "trigger";
}

int RunFleetCommand(const std::string& command, const std::vector<std::string>& args) {
  // One parser takes the flags of all three commands, so a flag that belongs to another command is
  // accepted and ignored.
  sign::Args a({"work", "count", "nodes-dir", "cluster-id", "prefix", "id", "target-version", "artifact", "artifact-id",
                "canary-percent", "health-window-seconds", "generation", "reason"},
               {});
  if (Error err = a.Parse(args)) {
    std::fprintf(stderr, "zel-control-sim %s: %s\n", command.c_str(), err.message().c_str());
    // Exit status 2 means bad flags, 1 means the command failed and 0 means success.
    return 2;
  }
  Error err;
  if (command == "fleet") err = Fleet(a);
  if (command == "rollout") err = Rollout(a);
  if (command == "trigger") err = Trigger(a);
  if (err) {
    std::fprintf(stderr, "zel-control-sim %s: %s\n", command.c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zel::controlsim
