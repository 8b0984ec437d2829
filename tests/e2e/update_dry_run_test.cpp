// `zel-host-agent update -dry-run` against the control-plane simulator over
// real QUIC on loopback: the agent reaches the control API only through the
// signed registry records, and shows a plan only when the authority pinned in
// identity.json signed it. Status reports and artifact downloads are driven
// in-process through the agent's client against the same simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_resolve.h"
#include "sign/signing.h"
#include "sim/control_sim.h"
#include "support/sim_harness.h"
#include "testfabric/test_fabric_server.h"

namespace zel {
namespace {

using hostagent::NodeUpdatePlan;
using testsupport::SimHarness;

// On failure it records a test failure and returns a default key, so later steps fail instead of
// crashing.
sign::AuthorityKey NewKey() {
  auto key = sign::GenerateAuthorityKey();
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : sign::AuthorityKey{};
}

// Builds the first line the dry run prints for a plan. An empty TargetVersion gives "target=" with
// nothing after it.
std::string PlanLine(const NodeUpdatePlan& plan) {
  return "action=" + plan.Action + " reason=" + plan.Reason + " target=" + plan.TargetVersion +
         " production_forwarding=" + (plan.ProductionForwarding ? "true" : "false") + "\n";
}

// Builds the dry run's artifact line from the id plus the SHA-256 hex and byte count of the
// artifact bytes.
std::string ArtifactLine(const std::string& id, const std::string& bytes) {
  return "artifact_id=" + id + " sha256=" + base::Sha256Hex(bytes) + " size=" + std::to_string(bytes.size()) +
         " transport=quic_fabric\n";
}

// Each case pins an identity, serves a plan prepared its own way, runs the dry run, and compares
// the exit code and both output streams exactly. Every case must cause exactly one plan request,
// and none may request the artifact.
TEST(UpdateDryRun, ShowsOnlyPlansThePinnedAuthoritySigned) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  // A key unrelated to any pinned identity; its signatures must be rejected.
  const sign::AuthorityKey other = NewKey();
  const std::vector<sign::AuthorityKey> members = {NewKey(), NewKey(), NewKey()};
  std::vector<std::string> memberKeys;
  for (const auto& m : members) memberKeys.push_back(m.PublicKeyB64());
  // The three member keys under epoch-1 with a threshold of 2.
  const authority::QuorumDescriptor quorum =
      sign::MakeQuorumDescriptor(testsupport::kSimCluster, "epoch-1", 2, memberKeys);
  // pinned pins the harness key and, by default, its fingerprint.
  const sign::IdentityParams pinned{.node_id = testsupport::kSimNode,
                                    .cluster_id = testsupport::kSimCluster,
                                    .node_name = "worker-1",
                                    .authority_key_b64 = h.key().PublicKeyB64()};
  // keyOnly pins the same key without its fingerprint, so a foreign signature fails in signature
  // verification instead of at the fingerprint check. Compare the two error texts below.
  sign::IdentityParams keyOnly = pinned;
  keyOnly.write_fingerprint = false;
  // quorumPinned adds the quorum descriptor JSON, after which a single-key signature is no longer
  // accepted.
  sign::IdentityParams quorumPinned = pinned;
  quorumPinned.quorum_json = base::json::EncodeIndent(authority::ToJSON(quorum));

  std::string artifact;
  // SamplePlan fills artifact with the bytes that the plan's artifact describes.
  const NodeUpdatePlan sample = h.SamplePlan(&artifact);
  const std::string updateLines = PlanLine(sample) + ArtifactLine(sample.Artifact->ID, artifact);

  struct Case {
    const char* name;
    sign::IdentityParams identity;
    // prepare signs (and possibly tampers with) the plan; false: no plan is served.
    std::function<bool(NodeUpdatePlan&)> prepare;
    int exit_code;
    std::string out{};
    std::string err{};
  };
  // SignPlan returns an error value, so !SignPlan is true on success, and only then does prepare
  // let the plan be served.
  const std::vector<Case> cases = {
      {.name = "signed update plan prints the plan and its artifact",
       .identity = pinned,
       .prepare = [&](NodeUpdatePlan& p) { return !sign::SignPlan(&p, h.key()); },
       .exit_code = 0,
       .out = updateLines},
      {.name = "plan without artifact prints exactly one line",
       .identity = pinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             // With no artifact, the plan prints one line only.
             p.Action = "none";
             p.Reason = "up_to_date";
             p.TargetVersion = "";
             p.Artifact.reset();
             return !sign::SignPlan(&p, h.key());
           },
       .exit_code = 0,
       .out = "action=none reason=up_to_date target= production_forwarding=false\n"},
      {.name = "production forwarding flag is shown as signed",
       .identity = pinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             p.ProductionForwarding = true;
             return !sign::SignPlan(&p, h.key());
           },
       .exit_code = 0,
       .out = "action=update reason=security_fix target=1.1.0 production_forwarding=true\n" +
              ArtifactLine(sample.Artifact->ID, artifact)},
      {.name = "target version changed after signing",
       .identity = pinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             // Signs first and edits afterwards, so the signed payload no longer matches the plan
             // fields.
             bool ok = !sign::SignPlan(&p, h.key());
             p.TargetVersion = "9.9.9";
             return ok;
           },
       .exit_code = 1,
       .err = "update failed: update plan authority payload mismatch\n"},
      {.name = "artifact digest changed after signing",
       .identity = pinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             bool ok = !sign::SignPlan(&p, h.key());
             // A digest changed after signing is caught by the artifact's own authority payload
             // check.
             p.Artifact->SHA256 = base::Sha256Hex("other image");
             return ok;
           },
       .exit_code = 1,
       .err = "update failed: update plan artifact authority payload mismatch\n"},
      {.name = "signed by another key against a pinned fingerprint",
       .identity = pinned,
       .prepare = [&](NodeUpdatePlan& p) { return !sign::SignPlan(&p, other); },
       .exit_code = 1,
       .err = "update failed: update plan authority fingerprint mismatch\n"},
      {.name = "signed by another key against a pinned key alone",
       .identity = keyOnly,
       .prepare = [&](NodeUpdatePlan& p) { return !sign::SignPlan(&p, other); },
       .exit_code = 1,
       .err = "update failed: update plan authority signature rejected: invalid cluster authority signature: key "
              "fingerprint mismatch\n"},
      {.name = "payload without signature while a key is pinned",
       .identity = pinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             bool ok = !sign::SignPlan(&p, h.key());
             // Clearing the signature keeps the signed payload, so the agent sees a payload with
             // no signature.
             p.AuthoritySignature.clear();
             return ok;
           },
       .exit_code = 1,
       .err = "update failed: update plan authority signature is required by pinned cluster authority\n"},
      {.name = "single signature while a quorum is pinned",
       .identity = quorumPinned,
       .prepare = [&](NodeUpdatePlan& p) { return !sign::SignPlan(&p, h.key()); },
       .exit_code = 1,
       .err = "update failed: update plan quorum authority is required by pinned cluster quorum\n"},
      {.name = "two of three quorum members signed",
       .identity = quorumPinned,
       .prepare =
           [&](NodeUpdatePlan& p) {
             // Members 1 and 3 sign: 2 of 3 meets the threshold.
             return !sign::SignPlanQuorum(&p, quorum, {members[0], members[2]});
           },
       .exit_code = 0,
       .out = updateLines},
      {.name = "one of three quorum members signed",
       .identity = quorumPinned,
       .prepare = [&](NodeUpdatePlan& p) { return !sign::SignPlanQuorum(&p, quorum, {members[1]}); },
       .exit_code = 1,
       .err = "update failed: update plan quorum authority rejected: invalid cluster authority signature: quorum "
              "threshold not met\n"},
      {.name = "no plan for the node",
       .identity = pinned,
       .prepare = [](NodeUpdatePlan&) { return false; },
       .exit_code = 1,
       .err = "update failed: fetch update plan via fabric: status 404\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case pins its own identity before the run.
    h.PinIdentity(c.identity);
    NodeUpdatePlan plan = sample;
    // Removes the previous case's plan file, so a case that serves nothing really gets no plan.
    std::remove(h.sim().Paths().PlanFile(testsupport::kSimNode).c_str());
    if (c.prepare(plan)) h.PutPlan(plan);
    // The request count before the run lets each case be checked for exactly one plan request.
    const size_t before = h.sim().PlanRequests();
    auto r = h.DryRun();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Every case reached the control API: the refusals are the agent's.
    EXPECT_EQ(h.sim().PlanRequests(), before + 1);
  }
  // A dry run never asks for the artifact.
  EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
}

// Records signed by another key, and records whose pin does not match the simulator certificate,
// both keep the agent away from the control API. Only the simulator's own records get the plan
// through.
TEST(UpdateDryRun, ReachesTheControlAPIOnlyThroughTrustedRecordsAndThePinnedCertificate) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  NodeUpdatePlan plan = h.SamplePlan();
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutPlan(plan);

  // Encodes records into JSON text, returning "" after a failed expectation.
  auto encode = [](const base::Result<std::vector<mesh::FabricRegistryGossipRecord>>& records) {
    EXPECT_TRUE(records.ok()) << records.error().message();
    if (!records.ok()) return std::string();
    auto text = sign::EncodeRegistryRecords(*records);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  };
  const sign::AuthorityKey other = NewKey();
  auto otherCert = testfabric::GenerateSelfSignedCert();
  ASSERT_TRUE(otherCert.ok());
  // Right address and right pin, but signed by a key the node does not pin: the agent is left with
  // no reachable endpoint.
  const std::string otherKeyRecords =
      encode(controlsim::SimRecords(other, testsupport::kSimCluster, h.sim().Addr(), h.sim().CertSHA256()));
  // Right key, but the pin is a fresh self-signed certificate's digest, so the check against the
  // simulator's certificate fails.
  const std::string otherPinRecords =
      encode(controlsim::SimRecords(h.key(), testsupport::kSimCluster, h.sim().Addr(), otherCert->SHA256Hex));

  {
    SCOPED_TRACE("records signed by another key");
    auto r = h.DryRun(otherKeyRecords);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "update failed: fabric service control-api has no reachable endpoints\n");
  }
  {
    SCOPED_TRACE("simulator certificate differs from the pin in the records");
    auto r = h.DryRun(otherPinRecords);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The endpoint that refused is named before the mismatch.
    EXPECT_EQ(r.err.rfind("update failed: fabric service control-api at quic://127.0.0.1:", 0), 0u) << r.err;
    const std::string tail = ": quic peer certificate fingerprint mismatch\n";
    // Checks that err ends with tail; the size test keeps compare within range.
    EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << r.err;
  }
  // Neither run got a request through to the control API.
  EXPECT_EQ(h.sim().PlanRequests(), 0u);
  {
    SCOPED_TRACE("the simulator's own records");
    auto r = h.DryRun();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the first output line is compared; the artifact line follows it.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), PlanLine(plan));
    EXPECT_EQ(h.sim().PlanRequests(), 1u);
  }
}

// The request the update commands build for this node, completed from its
// state directory as the pipeline does.
hostagent::UpdateRequest ResolvedRequest(SimHarness& h) {
  // A docker install of zel-node-agent 1.0.0 on linux amd64 using the simulator records. Normalize
  // and then resolveUpdateRequest complete it from the state directory, and a resolve error is
  // recorded as a test failure.
  hostagent::UpdateRequest req;
  req.StateDir = h.StateDir();
  req.FabricRegistryRecordsJSON = h.sim().RecordsJSON();
  req.Product = "zel-node-agent";
  req.CurrentVersion = "1.0.0";
  req.OS = "linux";
  req.Arch = "amd64";
  req.InstallType = "docker";
  req = req.Normalize();
  base::Error err = hostagent::resolveUpdateRequest(req);
  EXPECT_FALSE(err) << err.message();
  return req;
}

// Lists an object's member keys in the order the parsed value holds them, used to check field
// order.
std::vector<std::string> MemberKeys(const base::json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.Members()) keys.push_back(m.first);
  return keys;
}

// Sends a full and a minimal status report to the simulator. Each log line must carry the cluster
// and node ids and a body whose keys appear in a fixed order. Fields that were never set are left
// out.
TEST(UpdateStatusReport, ReachesTheSimulatorLogWithBodyKeysInOrder) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  hostagent::UpdateRequest req = ResolvedRequest(h);

  hostagent::NodeUpdateStatusRequest full;
  full.Product = "zel-node-agent";
  full.CurrentVersion = "1.0.0";
  full.TargetVersion = "1.1.0";
  full.Phase = "download";
  full.Status = "failed";
  full.AttemptID = "node-1:zel-node-agent:1.1.0:artifact-1.1.0";
  full.ErrorMessage = "";  // set but empty: still sent
  full.RollbackVersion = "1.0.0";
  base::json::Value distributors = base::json::Value::Array();
  distributors.Push(base::json::Value::String("zel-control-sim"));
  full.Payload["fabric_distributors"] = distributors;
  full.Payload["attempt"] = base::json::Value::Int(2);
  full.ObservedAt = base::ParseRFC3339("2026-05-01T10:00:00.5Z").value();

  hostagent::NodeUpdateStatusRequest minimal;
  minimal.Product = "zel-node-agent";
  minimal.Phase = "planned";
  minimal.Status = "accepted";

  base::Context ctx = base::Context::Background();
  for (const auto* status : {&full, &minimal}) {
    base::Error err = hostagent::ReportNodeUpdateStatusForRequest(ctx, req, *status);
    ASSERT_FALSE(err) << err.message();
  }
  ASSERT_EQ(h.sim().StatusReports(), 2u);

  auto log = base::ReadFile(h.sim().Paths().StatusLog);
  ASSERT_TRUE(log.ok());
  std::vector<std::string> lines;
  // Splits the log on newlines; a final line without a newline fails the test.
  for (size_t start = 0; start < log->size();) {
    size_t nl = log->find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated log line";
    lines.push_back(log->substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u);

  struct Want {
    std::vector<std::string> keys;
    std::string observed_at;
  };
  // In the minimal report the unset fields such as current_version are missing. An ObservedAt that
  // was never set still goes out as the zero timestamp.
  const std::vector<Want> want = {
      {{"product", "current_version", "target_version", "phase", "status", "attempt_id", "error_message",
        "rollback_version", "payload", "observed_at"},
       "2026-05-01T10:00:00.5Z"},
      {{"product", "phase", "status", "observed_at"}, "0001-01-01T00:00:00Z"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto line = base::json::Parse(lines[i]);
    ASSERT_TRUE(line.ok());
    ASSERT_NE(line->Find("cluster_id"), nullptr);
    EXPECT_EQ(line->Find("cluster_id")->Text(), testsupport::kSimCluster);
    EXPECT_EQ(line->Find("node_id")->Text(), testsupport::kSimNode);
    const base::json::Value* body = line->Find("body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(MemberKeys(*body), want[i].keys);
    EXPECT_EQ(body->Find("observed_at")->Text(), want[i].observed_at);
  }
  auto first = base::json::Parse(lines[0]);
  const base::json::Value* body = first->Find("body");
  // The empty error_message is present with an empty value.
  EXPECT_EQ(body->Find("error_message")->Text(), "");
  // A generic object goes out with sorted keys.
  EXPECT_EQ(MemberKeys(*body->Find("payload")), (std::vector<std::string>{"attempt", "fabric_distributors"}));
}

// Downloads the sample artifact by id, then by product and version, then with corrupted stored
// bytes. Each step checks file contents and mode, the distributor list and the simulator's request
// count.
TEST(UpdateArtifactDownload, ComesFromTheSimulatorAndIsChecked) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  hostagent::UpdateRequest req = ResolvedRequest(h);
  std::string bytes;
  NodeUpdatePlan plan = h.SamplePlan(&bytes);
  base::Context ctx = base::Context::Background();

  {
    SCOPED_TRACE("by artifact id: the first service answers");
    hostagent::UpdateArtifactDownload dl;
    base::Error err = hostagent::downloadUpdateArtifact(ctx, req, plan, &dl);
    ASSERT_FALSE(err) << err.message();
    // dl.Path names a file holding the downloaded bytes; it must be written owner-only.
    EXPECT_EQ(base::ReadFile(dl.Path).value_or(""), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(dl.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the first distributor is listed, because it answered.
    EXPECT_EQ(dl.DistributorIDs, std::vector<std::string>{controlsim::kDistributorID});
    // Removes the downloaded file so it does not linger after the block.
    std::remove(dl.Path.c_str());
    EXPECT_EQ(h.sim().ArtifactRequests(), 1u);
  }
  {
    SCOPED_TRACE("by product and version");
    // With an empty ID the artifact is selected by product and target version, so the bytes are
    // also stored under zel-node-agent-1.1.0.
    NodeUpdatePlan bySelector = plan;
    bySelector.Artifact->ID = "";
    ASSERT_FALSE(base::WriteFile(h.sim().Paths().ArtifactFile("zel-node-agent-1.1.0"), bytes, 0644));
    hostagent::UpdateArtifactDownload dl;
    base::Error err = hostagent::downloadUpdateArtifact(ctx, req, bySelector, &dl);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(base::ReadFile(dl.Path).value_or(""), bytes);
    std::remove(dl.Path.c_str());
  }
  {
    SCOPED_TRACE("bytes on the store differ from the plan's digest: every service is tried");
    std::string swapped = bytes;
    // Changing one byte is enough to break the plan's digest.
    swapped[0] = 'N';
    ASSERT_FALSE(base::WriteFile(h.sim().Paths().ArtifactFile(plan.Artifact->ID), swapped, 0644));
    const size_t before = h.sim().ArtifactRequests();
    hostagent::UpdateArtifactDownload dl;
    base::Error err = hostagent::downloadUpdateArtifact(ctx, req, plan, &dl);
    ASSERT_TRUE(err);
    // Every service returns the same bad bytes. The error gives the digest of the swapped bytes
    // against the one the plan wants.
    EXPECT_EQ(err.message(),
              "fabric artifact checksum mismatch: got " + base::Sha256Hex(swapped) + " want " + plan.Artifact->SHA256);
    EXPECT_EQ(dl.Path, "");
    // On failure no path is left, all three distributors are listed, and three more artifact
    // requests reached the simulator.
    EXPECT_EQ(dl.DistributorIDs.size(), 3u);
    EXPECT_EQ(h.sim().ArtifactRequests(), before + 3);
  }
}

}  // namespace
}  // namespace zel
