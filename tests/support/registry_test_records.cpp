/*
 * Helpers that build signed fabric registry records and matching verification policies for tests.
 * RegistryIssuer holds an id, a role and a fresh Ed25519 key. It yields the trusted-issuer entry
 * for a policy and hex Ed25519 signatures over the record's canonical payload. MakeRegistryRecord
 * gives an unsigned record valid around RegistryTestNow. RegistryPolicy verifies with that same
 * now, and EncodeRegistryRecords writes records as a JSON array. Failures of the underlying calls
 * are reported as test failures without aborting the test.
 */
#include "support/registry_test_records.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace zel::testsupport {

using mesh::FabricRegistryGossipRecord;

base::Time RegistryTestNow() { return base::Time::FromUnix(1780315200, 0); }  // 2026-06-01T12:00:00Z

RegistryIssuer RegistryIssuer::New(std::string id, std::string role) {
  auto key = authority::Ed25519GenerateKey();
  // When key generation fails, the test is marked failed but continues with an empty key pair.
  EXPECT_TRUE(key.ok()) << key.error().message();
  return RegistryIssuer{
      .id = std::move(id), .role = std::move(role), .key = key.ok() ? *key : authority::Ed25519KeyPair{}};
}

mesh::FabricRegistryTrustedIssuer RegistryIssuer::Trusted(std::vector<std::string> scopes,
                                                          std::vector<std::string> services) const {
  return mesh::FabricRegistryTrustedIssuer{.IssuerID = id,
                                           .Role = role,
                                           .PublicKey = key.public_key,
                                           .Scopes = std::move(scopes),
                                           .Services = std::move(services)};
}

mesh::FabricRegistrySignature RegistryIssuer::Signature(const FabricRegistryGossipRecord& record) const {
  // The signature covers the canonical payload as the record stands now, so the record's fields
  // must be final before signing.
  auto payload = mesh::canonicalFabricRegistryPayload(record);
  EXPECT_TRUE(payload.ok()) << payload.error().message();
  if (!payload.ok()) return {};
  // KeyID is the issuer id plus "-key", for example "cluster-authority" gives
  // "cluster-authority-key".
  return mesh::FabricRegistrySignature{.KeyID = id + "-key",
                                       .IssuerID = id,
                                       .Role = role,
                                       .Alg = "ed25519",
                                       .Value = base::HexEncode(authority::Ed25519Sign(key, *payload))};
}

void RegistryIssuer::SignInto(FabricRegistryGossipRecord& record) const {
  // The signature is appended, so signing with several issuers in turn builds a record carrying
  // several signatures.
  record.Signatures.push_back(Signature(record));
}

FabricRegistryGossipRecord MakeRegistryRecord(const RegistryRecordOptions& opts) {
  FabricRegistryGossipRecord r;
  r.SchemaVersion = std::string(mesh::kFabricRegistryGossipSchemaVersion);
  r.ClusterID = opts.cluster;
  r.Service = opts.service;
  r.Scope = opts.scope;
  r.OrganizationID = opts.organization;
  r.Epoch = opts.epoch;
  // The validity window runs an hour either side of RegistryTestNow, far wider than the 120-second
  // skew RegistryPolicy allows.
  r.IssuedAt = RegistryTestNow().Add(-std::chrono::hours(1));
  r.ExpiresAt = RegistryTestNow().Add(std::chrono::hours(1));
  r.IssuerNodeID = "authority-node";
  r.IssuerRole = opts.role;
  r.Endpoints = opts.endpoints;
  return r;
}

mesh::FabricRegistryVerificationPolicy RegistryPolicy(const std::vector<mesh::FabricRegistryTrustedIssuer>& issuers,
                                                      std::string localCluster) {
  // A single valid signature from any of the given issuers satisfies this policy.
  return mesh::FabricRegistryVerificationPolicy{.LocalClusterID = std::move(localCluster),
                                                .TrustedIssuers = issuers,
                                                .RequiredSignatures = 1,
                                                .MaxClockSkew = std::chrono::seconds(120),
                                                .Now = RegistryTestNow()};
}

std::string EncodeRegistryRecords(const std::vector<FabricRegistryGossipRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    auto enc = mesh::EncodeFabricRegistryGossipRecord(records[i]);
    EXPECT_TRUE(enc.ok()) << enc.error().message();
    // Elements are separated by ",\n". A record that fails to encode is written as null and fails
    // the test, and an empty list gives "[]".
    if (i) out += ",\n";
    out += enc.ok() ? *enc : "null";
  }
  out += "]";
  return out;
}

}  // namespace zel::testsupport
