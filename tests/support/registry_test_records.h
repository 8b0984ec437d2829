// Signed fabric registry records for tests: issuers with fresh Ed25519 keys
// that sign records exactly as the cluster side does (hex signatures over
// the canonical signed bytes), and a valid record to start from.
#pragma once

#include <string>
#include <vector>

#include "authority/ed25519.h"
#include "base/timefmt.h"
#include "mesh/registry_gossip.h"

namespace zel::testsupport {

// RegistryTestNow is the fixed "now" of registry tests; records made by
// MakeRegistryRecord are valid from an hour before it to an hour after.
base::Time RegistryTestNow();

struct RegistryIssuer {
  std::string id{};
  std::string role{};
  authority::Ed25519KeyPair key;

  // NewRegistryIssuer draws a fresh key.
  static RegistryIssuer New(std::string id = "cluster-authority", std::string role = "control-authority");
  // Trusted describes this issuer in a verification policy.
  mesh::FabricRegistryTrustedIssuer Trusted(std::vector<std::string> scopes = {},
                                            std::vector<std::string> services = {}) const;
  // Signature signs the record's signed bytes; a record whose signed bytes
  // cannot be made fails the calling test and yields an empty value.
  mesh::FabricRegistrySignature Signature(const mesh::FabricRegistryGossipRecord& record) const;
  // SignInto appends Signature(record) to record.Signatures.
  void SignInto(mesh::FabricRegistryGossipRecord& record) const;
};

struct RegistryRecordOptions {
  std::string cluster = "cluster-1";
  std::string service = "control-api";
  std::string scope = "cluster";
  std::string organization{};
  int64_t epoch = 1;
  std::string role = "control-authority";
  // Endpoints: at least one QUIC endpoint; tests replace them as needed.
  std::vector<mesh::FabricRegistryEndpoint> endpoints = {
      {.EndpointID = "ep-1", .Address = "quic://127.0.0.1:7443", .Transport = "quic"}};
};

// MakeRegistryRecord makes an unsigned valid record.
mesh::FabricRegistryGossipRecord MakeRegistryRecord(const RegistryRecordOptions& opts = {});

// RegistryPolicy trusts the given issuers with RegistryTestNow as now.
mesh::FabricRegistryVerificationPolicy RegistryPolicy(const std::vector<mesh::FabricRegistryTrustedIssuer>& issuers,
                                                      std::string localCluster = "cluster-1");

// EncodeRegistryRecords writes records as the JSON array the bootstrap option
// carries.
std::string EncodeRegistryRecords(const std::vector<mesh::FabricRegistryGossipRecord>& records);

}  // namespace zel::testsupport
