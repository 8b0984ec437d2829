/*
 * Builds the cluster-side inputs of update tests: an identity.json that pins a test authority,
 * plans signed like the signing tool signs them, and a fully filled sample plan. Signing takes the
 * payload that sign::PlanAuthorityPayload derives from the plan's current fields, stores its
 * encoding in the plan, and has one key or a quorum sign those stored bytes. The signing helpers
 * must run after the last change to a plan, since the payload reflects the fields at that moment.
 */
#include "support/update_signing.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "sign/signing.h"

namespace zel::testsupport {

using base::json::Value;

// Optional authority fields are written only when non-empty, so a default TestIdentity pins no
// authority; node_name, status and timestamps are fixed.
void WriteIdentityFile(const std::string& dir, const TestIdentity& identity) {
  Value v = Value::Object();
  v.Set("node_id", Value::String(identity.node_id));
  v.Set("cluster_id", Value::String(identity.cluster_id));
  v.Set("node_name", Value::String("worker-1"));
  v.Set("identity_status", Value::String("approved"));
  if (!identity.authority_key.empty()) v.Set("cluster_authority_public_key", Value::String(identity.authority_key));
  if (!identity.authority_fingerprint.empty()) {
    v.Set("cluster_authority_fingerprint", Value::String(identity.authority_fingerprint));
  }
  // The quorum descriptor is inserted as raw JSON text, not as a string, so it must already be
  // valid JSON.
  if (!identity.quorum_json.empty()) v.Set("cluster_authority_quorum", Value::Raw(identity.quorum_json));
  v.Set("created_at", Value::String("2026-01-02T03:04:05Z"));
  v.Set("updated_at", Value::String("2026-01-02T03:04:05Z"));
  // The directory is created with mode 0700 and the file with 0600; an ASSERT failure returns from
  // this helper only.
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  ASSERT_FALSE(base::WriteFile(base::JoinPath(dir, "identity.json"), base::json::EncodeIndent(v), 0600));
}

hostagent::nodeUpdatePlanAuthorityPayload PlanPayloadFor(const hostagent::NodeUpdatePlan& plan) {
  // The signing tool's payload builder, so tests and the tool bind the same fields.
  auto payload = sign::PlanAuthorityPayload(plan);
  EXPECT_TRUE(payload.ok()) << payload.error().message();
  // On failure the test gets a nonfatal failure and a default payload, so signing still completes
  // and the plan fails verification later.
  return payload.ok() ? *payload : hostagent::nodeUpdatePlanAuthorityPayload{};
}

std::string EncodePayload(const hostagent::nodeUpdatePlanAuthorityPayload& payload) {
  return base::json::Encode(hostagent::ToJSON(payload));
}

std::string SignatureJSON(const authority::Signature& signature) {
  return base::json::Encode(authority::ToJSON(signature));
}

void SignPlan(hostagent::NodeUpdatePlan* plan, const TestAuthority& key) {
  // The payload string is stored first and the signature is made over that stored string, so the
  // bytes a verifier reads are exactly the bytes signed.
  plan->AuthorityPayload = EncodePayload(PlanPayloadFor(*plan));
  plan->AuthoritySignature = SignatureJSON(key.Sign(plan->AuthorityPayload));
}

void SignPlanQuorum(hostagent::NodeUpdatePlan* plan, const TestQuorum& quorum, const std::vector<size_t>& signers) {
  plan->AuthorityPayload = EncodePayload(PlanPayloadFor(*plan));
  // signers picks quorum members by index; the envelope is built over the same stored payload.
  plan->AuthorityQuorum = quorum.Envelope(plan->AuthorityPayload, signers);
}

hostagent::NodeUpdatePlan SamplePlan() {
  // The intent and lease times mix zone offsets and fractional seconds, so the sample covers
  // timestamp parsing and formatting beyond plain UTC.
  auto at = [](const char* text) { return base::ParseRFC3339(text).value(); };
  hostagent::NodeUpdatePlan plan{
      .SchemaVersion = "zel.node_update_plan.v1",
      .ClusterID = "cluster-test",
      .NodeID = "node-1",
      .Product = "zel-node-agent",
      .CurrentVersion = "1.0.0",
      .Action = "update",
      .Reason = "new release",
      .TargetVersion = "1.1.0",
      .Channel = "stable",
      .Strategy = "rolling",
      .RollbackAllowed = true,
      .HealthWindowSeconds = 60,
      .FabricRegistryRecords = R"([{"service":"control-api","endpoint":"quic://10.0.0.1:7443","seq":1}])",
      .UpdateIntent =
          hostagent::NodeUpdateIntent{
              .SchemaVersion = "zel.node_update_intent.v1",
              .IntentID = "intent-1",
              .ClusterID = "cluster-test",
              .NodeID = "node-1",
              .Product = "zel-node-agent",
              .TargetVersion = "1.1.0",
              .Strategy = "rolling",
              .Generation = "gen-7",
              .CreatedAt = at("2026-03-01T10:00:00+02:00"),
              .ExpiresAt = at("2026-03-02T10:00:00.5Z"),
              .RollbackAllowed = true,
              .RequiredLease = true,
          },
      .RolloutLease =
          hostagent::NodeUpdateLease{
              .SchemaVersion = "zel.node_update_lease.v1",
              .LeaseID = "lease-1",
              .IntentID = "intent-1",
              .ClusterID = "cluster-test",
              .NodeID = "node-1",
              .Product = "zel-node-agent",
              .TargetVersion = "1.1.0",
              .Strategy = "rolling",
              .Status = "granted",
              .MaxParallel = 2,
              .ActiveUpdateCount = 1,
              .AcquiredAt = at("2026-03-01T10:00:00Z"),
              .ExpiresAt = at("2026-03-01T12:30:00.250-05:00"),
          },
      .Artifact =
          hostagent::ReleaseArtifact{
              .ID = "artifact-1",
              .Product = "zel-node-agent",
              .Version = "1.1.0",
              .OS = "linux",
              .Arch = "amd64",
              .InstallType = "docker",
              .URL = "fabric://update-store/artifact-1",
              .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
              .SizeBytes = 4,
          },
  };
  return plan;
}

std::string ReadText(const std::string& path) {
  auto data = base::ReadFile(path);
  // Any read error gives "<missing>", so an unreadable file and an absent one look the same to the
  // test.
  return data.ok() ? *data : std::string("<missing>");
}

}  // namespace zel::testsupport
