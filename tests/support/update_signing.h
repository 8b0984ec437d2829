// The cluster side of the update pipeline for tests: identity files that pin
// a test authority, and plans, stored states and hints signed the way the
// control plane signs them.
#pragma once

#include <string>
#include <vector>

#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "support/authority_test_authority.h"

namespace zel::testsupport {

struct TestIdentity {
  std::string node_id = "node-1";
  std::string cluster_id = "cluster-test";
  std::string authority_key{};          // empty: the node pins nothing
  std::string authority_fingerprint{};  // written when not empty
  std::string quorum_json{};            // raw descriptor, written when not empty
};

// WriteIdentityFile writes identity.json into dir as the node agent would.
void WriteIdentityFile(const std::string& dir, const TestIdentity& identity);

// PlanPayloadFor is the payload that binds plan's current fields.
hostagent::nodeUpdatePlanAuthorityPayload PlanPayloadFor(const hostagent::NodeUpdatePlan& plan);
std::string EncodePayload(const hostagent::nodeUpdatePlanAuthorityPayload& payload);
std::string SignatureJSON(const authority::Signature& signature);

// SignPlan binds plan's fields in a payload and signs it with one key.
void SignPlan(hostagent::NodeUpdatePlan* plan, const TestAuthority& key);
// SignPlanQuorum binds plan's fields and has the given members sign.
void SignPlanQuorum(hostagent::NodeUpdatePlan* plan, const TestQuorum& quorum, const std::vector<size_t>& signers);

// SamplePlan is an "update" plan for node-1 of cluster-test with an artifact,
// registry records, an intent and a lease.
hostagent::NodeUpdatePlan SamplePlan();

// SignHint signs payload with key and stores payload and signature in the
// record (a trigger or a rescue intent).
template <class Record>
void SignHint(Record* record, const hostagent::nodeUpdateHintAuthorityPayload& payload, const TestAuthority& key) {
  record->AuthorityPayload = base::json::Encode(hostagent::ToJSON(payload));
  record->AuthoritySignature = key.Sign(record->AuthorityPayload);
}

// ReadText returns the file's content, or "<missing>" when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace zel::testsupport
