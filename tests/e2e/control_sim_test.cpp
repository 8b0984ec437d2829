// The simulator's answers to requests the agent would never send: whatever
// a peer asks, it serves only files of its plan and artifact directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "sim/fleet.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using base::json::Value;

// A status of 0 means no payload was read: the envelope failed to parse or carried its own
// "error".
struct Answer {
  int64_t status = 0;
  std::string error;  // the body's "error", or the forward envelope's
};

// The simulator's reply is an envelope. A top-level "error" is a refusal before any routing.
// Otherwise "payload" holds the HTTP-like answer, whose status_code text is parsed as an integer
// and whose body's "error", when present, is copied.
Answer Ask(controlsim::ControlSim& sim, const std::string& request) {
  Answer a;
  auto env = base::json::Parse(sim.Handle(request));
  EXPECT_TRUE(env.ok());
  if (!env.ok()) return a;
  if (const auto* e = env->Find("error")) {
    a.error = e->Text();
    return a;
  }
  const auto* payload = env->Find("payload");
  EXPECT_NE(payload, nullptr);
  if (payload == nullptr) return a;
  a.status = std::stoll(payload->Find("status_code")->Text());
  if (const auto* body = payload->Find("body"); body && body->Find("error")) a.error = body->Find("error")->Text();
  return a;
}

// The body goes in raw, so "[1,2]" is sent as a JSON array and "{}" as an object, not as strings.
// An empty body leaves the member out.
std::string Req(const std::string& method, const std::string& path, const std::string& body = "") {
  base::json::Value v = base::json::Value::Object();
  v.Set("method", base::json::Value::String(method));
  v.Set("path", base::json::Value::String(path));
  if (!body.empty()) v.Set("body", base::json::Value::Raw(body));
  return base::json::Encode(v);
}

// Every request must be refused with its exact status and message, and none may leave a trace: no
// status report counted and no status log written.
TEST(ControlSim, RefusesWhatItDoesNotServe) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  // The work directory holds the private key next to the served directories.
  ASSERT_TRUE(base::FileExists(h.sim().Paths().KeyFile));
  // The plan, status and artifact paths of node-1 in the harness's cluster all start here.
  const std::string base = "/clusters/cluster-e2e/nodes/node-1/updates/";
  struct Case {
    const char* name;
    std::string request;
    int64_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"node id with slash and question mark", Req("GET", "/clusters/cluster-e2e/nodes/node%2F1%3Fx/updates/plan"), 404,
       "no update plan for node node/1?x"},
      {"node id that names the parent directory", Req("GET", "/clusters/cluster-e2e/nodes/../updates/plan"), 404,
       "no update plan for node .."},
      {"artifact id that climbs to the private key", Req("GET", base + "artifacts/..%2Fauthority.key/content"), 404,
       "no artifact ../authority.key"},
      {"missing artifact", Req("GET", base + "artifacts/none/content"), 404, "no artifact none"},
      {"selector without version", Req("GET", base + "artifact/content?product=zel-node-agent"), 400,
       "artifact selector needs product and version"},
      {"another cluster", Req("GET", "/clusters/other/nodes/node-1/updates/plan"), 404, "unknown cluster other"},
      {"malformed escape", Req("GET", "/clusters/cluster-e2e/nodes/node%zz/updates/plan"), 400,
       "malformed path escape"},
      {"plan by POST", Req("POST", base + "plan", "{}"), 405, "method not allowed"},
      {"status by GET", Req("GET", base + "status"), 405, "method not allowed"},
      {"status body that is not an object", Req("POST", base + "status", "[1,2]"), 400,
       "status body must be a JSON object"},
      {"unknown path", Req("GET", base + "rollout"), 404, "no such path"},
      {"request that is not JSON", "not json", 0, ""},
  };
  // Escaped slashes and dots in node or artifact ids are decoded and then refused by name, so they
  // never reach a file outside the served directories.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Ask(h.sim(), c.request);
    EXPECT_EQ(a.status, c.status);
    // Only the not-JSON case has status 0. Its message is matched by substring, since the whole
    // text is not pinned down here.
    if (c.status == 0) {
      EXPECT_NE(a.error.find("control request is not JSON"), std::string::npos) << a.error;
    } else {
      EXPECT_EQ(a.error, c.error);
    }
  }
  // Even the POST to the status path with an array body was refused before being counted or
  // logged.
  EXPECT_EQ(h.sim().StatusReports(), 0u);
  EXPECT_FALSE(base::FileExists(h.sim().Paths().StatusLog));
}

// ---- the fleet's staged rollout --------------------------------------------------

std::vector<controlsim::FleetNode> Nodes(int n) {
  std::vector<controlsim::FleetNode> out;
  // Node ids run from node-1 to node-n, all with the same state directory. Nodes(3) gives node-1,
  // node-2 and node-3.
  for (int i = 1; i <= n; ++i) out.push_back({.NodeID = "node-" + std::to_string(i), .StateDir = "/s"});
  return out;
}

// Every rollout built here targets 2.0.0 of zel-node-agent. Only the id and the canary share vary.
controlsim::RolloutTerms Terms(const std::string& id, int64_t canaryPercent) {
  controlsim::RolloutTerms s;
  s.ID = id;
  s.TargetVersion = "2.0.0";
  // The first argument is the artifact's content: the round trip below expects the SHA256 of
  // "image 2.0.0".
  s.Artifact = sign::ArtifactFor("image 2.0.0", "img-2.0.0", "zel-node-agent", "2.0.0");
  s.CanaryPercent = canaryPercent;
  // Fixed at 1700000000, 100 seconds before kNow, so every run sees the same times.
  s.CreatedAt = base::Time::FromUnix(1700000000, 0);
  return s;
}

// Report is a status body as the agent sends it for the rollout's attempt.
Value Report(const std::string& node, const std::string& phase, const std::string& status,
             const std::string& current = "1.0.0") {
  Value v = Value::Object();
  v.Set("product", Value::String("zel-node-agent"));
  v.Set("current_version", Value::String(current));
  v.Set("target_version", Value::String("2.0.0"));
  v.Set("phase", Value::String(phase));
  v.Set("status", Value::String(status));
  // The attempt id is node:product:version:image id, matching the terms above, so the fleet takes
  // these reports as r1's attempt.
  v.Set("attempt_id", Value::String(node + ":zel-node-agent:2.0.0:img-2.0.0"));
  // Only failed reports carry an error message, and it is quoted back in the stopped line.
  if (status == "failed") v.Set("error_message", Value::String("container is restarting"));
  return v;
}

// Every plan and report in these tests uses this one instant.
const base::Time kNow = base::Time::FromUnix(1700000100, 0);

TEST(FleetRollout, CanaryShareOfTheFleet) {
  struct Case {
    const char* name;
    int nodes;
    int64_t percent;
    size_t canaries;
    controlsim::RolloutStage stage;
  };
  // The canary count is the share of the fleet rounded up: 10% of 6 is 0.6, so 1; 10% of 200 is
  // 20. A share of 0 skips the canary stage and starts at All.
  const std::vector<Case> cases = {
      {"ten percent of six rounds up to one", 6, 10, 1, controlsim::RolloutStage::Canary},
      {"ten percent of two hundred", 200, 10, 20, controlsim::RolloutStage::Canary},
      {"no canaries goes to all at once", 6, 0, 0, controlsim::RolloutStage::All},
      {"every node a canary", 3, 100, 3, controlsim::RolloutStage::Canary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlsim::FleetState f;
    f.SetNodes(Nodes(c.nodes));
    f.SetRollout(Terms("r1", c.percent), kNow);
    EXPECT_EQ(f.Canaries().size(), c.canaries);
    EXPECT_EQ(f.Stage(), c.stage);
  }
  // Another rollout picks its canaries afresh.
  controlsim::FleetState a, b;
  a.SetNodes(Nodes(200));
  b.SetNodes(Nodes(200));
  a.SetRollout(Terms("r1", 10), kNow);
  b.SetRollout(Terms("r2", 10), kNow);
  EXPECT_NE(a.Canaries(), b.Canaries());
}

TEST(FleetRollout, CanariesFirstThenEveryNode) {
  std::vector<std::string> said;
  controlsim::FleetState f([&said](const std::string& line) { said.push_back(line); });
  f.SetNodes(Nodes(10));
  // Ten nodes at 10% give exactly one canary. Any other node is a non-canary, so node-1 or node-2
  // is picked.
  f.SetRollout(Terms("r1", 10), kNow);
  ASSERT_EQ(f.Canaries().size(), 1u);
  const std::string canary = f.Canaries()[0];
  const std::string other = canary == "node-1" ? "node-2" : "node-1";

  // A non-canary asking during the canary stage gets no action, but its plan still echoes the
  // version it reported.
  auto wait = f.PlanFor("c1", other, "1.0.0", kNow);
  EXPECT_EQ(wait.Action, "none");
  EXPECT_EQ(wait.Reason, "waiting_for_canaries");
  EXPECT_EQ(wait.CurrentVersion, "1.0.0");

  // The canary's plan is its own: node, cluster, and the version it reports.
  auto plan = f.PlanFor("c1", canary, "1.0.0", kNow);
  EXPECT_EQ(plan.Action, "update");
  EXPECT_EQ(plan.NodeID, canary);
  EXPECT_EQ(plan.ClusterID, "c1");
  EXPECT_EQ(plan.CurrentVersion, "1.0.0");
  EXPECT_EQ(plan.TargetVersion, "2.0.0");
  ASSERT_TRUE(plan.RolloutLease.has_value());
  ASSERT_TRUE(plan.UpdateIntent.has_value());
  EXPECT_EQ(plan.RolloutLease->NodeID, canary);
  EXPECT_EQ(plan.RolloutLease->IntentID, "r1");
  EXPECT_EQ(plan.RolloutLease->ActiveUpdateCount, 1);
  EXPECT_EQ(plan.UpdateIntent->NodeID, canary);
  EXPECT_TRUE(plan.UpdateIntent->RequiredLease);

  // Progress reports move nothing; the passed health check opens the stage.
  f.OnStatus(canary, Report(canary, "download", "succeeded"), kNow);
  EXPECT_EQ(f.Stage(), controlsim::RolloutStage::Canary);
  f.OnStatus(canary, Report(canary, "health_check", "succeeded"), kNow);
  EXPECT_EQ(f.Stage(), controlsim::RolloutStage::All);
  EXPECT_EQ(f.PlanFor("c1", other, "1.0.0", kNow).Action, "update");
  // The canary, now reporting 2.0.0, is told it is current rather than given the update again.
  EXPECT_EQ(f.PlanFor("c1", canary, "2.0.0", kNow).Reason, "current");

  // Every other node converges; one of them is seen at the target only by
  // its no-op report (its agent died after the replace, before reporting).
  for (const auto& n : f.Nodes()) {
    if (n.NodeID == canary) continue;
    Value v =
        n.NodeID == other ? Report(n.NodeID, "plan", "noop", "2.0.0") : Report(n.NodeID, "health_check", "succeeded");
    f.OnStatus(n.NodeID, v, kNow);
  }
  EXPECT_EQ(f.Stage(), controlsim::RolloutStage::Done);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "rollout=r1 stage=done nodes=10 at 2.0.0");
  // The fleet state records the version from the no-op report.
  const Value state = f.StateJSON();
  EXPECT_EQ(state.Find("nodes")->Find(other)->Find("version")->Text(), "2.0.0");
}

TEST(FleetRollout, AFailureOfTheRolloutsAttemptStopsIt) {
  struct Case {
    const char* name;
    std::string phase;
    std::string attemptSuffix;  // appended to the node id
    bool stops;
  };
  // A failure stops the rollout in any phase when its attempt id names r1's version and image. A
  // failure tagged with 1.5.0's attempt leaves the canary stage running.
  const std::vector<Case> cases = {
      {"health check", "health_check", ":zel-node-agent:2.0.0:img-2.0.0", true},
      {"download", "download", ":zel-node-agent:2.0.0:img-2.0.0", true},
      {"an older rollout's attempt", "health_check", ":zel-node-agent:1.5.0:img-1.5.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> said;
    controlsim::FleetState f([&said](const std::string& line) { said.push_back(line); });
    f.SetNodes(Nodes(10));
    f.SetRollout(Terms("r1", 10), kNow);
    const std::string canary = f.Canaries()[0];
    (void)f.PlanFor("c1", canary, "1.0.0", kNow);
    Value v = Report(canary, c.phase, "failed");
    // Report's own attempt_id is erased first, so the object carries only the case's attempt id.
    v.MutableMembers().erase(std::remove_if(v.MutableMembers().begin(), v.MutableMembers().end(),
                                            [](const auto& kv) { return kv.first == "attempt_id"; }),
                             v.MutableMembers().end());
    v.Set("attempt_id", Value::String(canary + c.attemptSuffix));
    f.OnStatus(canary, v, kNow);
    if (!c.stops) {
      EXPECT_EQ(f.Stage(), controlsim::RolloutStage::Canary);
      continue;
    }
    EXPECT_EQ(f.Stage(), controlsim::RolloutStage::Stopped);
    // The stopped line names the rollout, the reason, the node and the phase, and quotes the
    // report's error message.
    EXPECT_EQ(said.back(), "rollout=r1 stage=stopped reason=canary_failed node=" + canary + " phase=" + c.phase +
                               " error=\"container is restarting\"");
    // Nobody gets the release any more, the failed canary included.
    for (const auto& n : f.Nodes()) {
      auto plan = f.PlanFor("c1", n.NodeID, "1.0.0", kNow);
      EXPECT_EQ(plan.Action, "none") << n.NodeID;
      EXPECT_EQ(plan.Reason, "rollout_stopped") << n.NodeID;
    }
  }
}

TEST(FleetRollout, RefusesARolloutItCannotRun) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A missing target, a share outside 0 to 100 and malformed JSON are each refused. The JSON parse
  // error's wording is not checked.
  const std::vector<Case> cases = {
      {"no target", R"({"rollout_id":"r1"})", "rollout needs rollout_id and target_version"},
      {"share above all", R"({"rollout_id":"r1","target_version":"2","canary_percent":150})",
       "rollout canary_percent must be 0 to 100"},
      {"not JSON", "{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = controlsim::ParseRollout(c.text);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Encoding and parsing back keeps the id, the canary share and the artifact's digest.
  auto back = controlsim::ParseRollout(controlsim::EncodeRollout(Terms("r9", 25)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ID, "r9");
  EXPECT_EQ(back->CanaryPercent, 25);
  EXPECT_EQ(back->Artifact.SHA256, base::Sha256Hex("image 2.0.0"));
}

}  // namespace
}  // namespace zel
