// Signed fabric registry gossip records: where the cluster's services can be
// reached. A record is trusted only when enough configured issuers signed
// the exact bytes that canonicalFabricRegistryPayload produces and the record
// is inside its validity window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zel::mesh {

inline constexpr std::string_view kFabricRegistryGossipSchemaVersion = "zel.fabric.registry.gossip_record.v1";

// ErrClusterMismatch is the error of a record for another cluster.
extern const base::Error ErrClusterMismatch;  // "mesh peer cluster mismatch"

struct FabricRegistryEndpoint {
  std::string EndpointID{};                    // endpoint_id; also the peer id of the connection
  std::string Address{};                       // address: host:port, optionally "quic://host:port"
  std::string Transport{};                     // transport: a QUIC-only candidate label
  std::string Reachability{};                  // reachability, left out when empty
  std::string ConnectivityMode{};              // connectivity_mode, left out when empty
  std::string Region{};                        // region, left out when empty
  int64_t Priority = 0;                        // priority, left out when 0; lower is preferred
  int64_t Weight = 0;                          // weight, left out when 0; higher is preferred
  std::string PeerCertSHA256{};                // peer_cert_sha256, left out when empty
  std::optional<base::Time> LastVerifiedAt{};  // last_verified_at, left out when absent
  std::string Metadata{};                      // metadata: raw JSON, left out when empty
};

struct FabricRegistrySignature {
  std::string KeyID{};     // key_id, informative
  std::string IssuerID{};  // issuer_id
  std::string Role{};      // role
  std::string Alg{};       // alg: "ed25519" in any case
  std::string Value{};     // value: 128 hex digits
};

struct FabricRegistryGossipRecord {
  std::string SchemaVersion{};                        // schema_version
  std::string ClusterID{};                            // cluster_id
  std::string Service{};                              // service
  std::string Scope{};                                // scope
  std::string OrganizationID{};                       // organization_id, left out when empty
  int64_t Epoch = 0;                                  // epoch
  std::string Generation{};                           // generation, left out when empty
  base::Time IssuedAt{};                              // issued_at
  base::Time ExpiresAt{};                             // expires_at
  std::string IssuerNodeID{};                         // issuer_node_id
  std::string IssuerRole{};                           // issuer_role
  std::vector<FabricRegistryEndpoint> Endpoints{};    // endpoints
  std::string Metadata{};                             // metadata: raw JSON, left out when empty
  std::vector<FabricRegistrySignature> Signatures{};  // signatures, left out when empty; never signed
};

// FabricRegistryTrustedIssuer is configuration: a key allowed to sign
// records, optionally limited to a role, scopes and services.
struct FabricRegistryTrustedIssuer {
  std::string IssuerID{};
  std::string Role{};                   // empty: any role
  std::string PublicKey{};              // raw 32-byte Ed25519 key
  std::vector<std::string> Scopes{};    // empty: any scope
  std::vector<std::string> Services{};  // empty: any service
};

struct FabricRegistryVerificationPolicy {
  std::string LocalClusterID{};  // empty: any cluster
  std::vector<FabricRegistryTrustedIssuer> TrustedIssuers{};
  int RequiredSignatures = 0;                // below 1: 1
  std::chrono::nanoseconds MaxClockSkew{0};  // below 1: 60 s
  base::Time Now{};                          // zero: the current time
};

struct FabricRegistryVerificationResult {
  int AcceptedSignatureCount = 0;              // accepted_signature_count
  std::vector<std::string> AcceptedIssuers{};  // accepted_issuers, sorted, left out when empty
  std::string RecordHash{};                    // record_hash
};

// JSON mapping. FromJSON reads strictly typed values (an epoch of 1.5 or a
// timestamp that is not RFC 3339 is an error) and leniently otherwise
// (unknown keys ignored, missing keys and null leave the field empty).
base::Error FromJSON(const base::json::Value& v, FabricRegistryEndpoint* out);
base::Error FromJSON(const base::json::Value& v, FabricRegistrySignature* out);
base::Error FromJSON(const base::json::Value& v, FabricRegistryGossipRecord* out);
// EncodeFabricRegistryGossipRecord writes the record as given (not
// normalised) in the signed key order, signatures included when present.
base::Result<std::string> EncodeFabricRegistryGossipRecord(const FabricRegistryGossipRecord& record);
base::json::Value ToJSON(const FabricRegistryVerificationResult& r);

// VerifyFabricRegistryGossipRecord normalises and validates the record and
// counts the distinct trusted issuers whose signatures verify over its signed
// bytes; fewer than policy.RequiredSignatures is an error.
base::Result<FabricRegistryVerificationResult> VerifyFabricRegistryGossipRecord(
    const FabricRegistryGossipRecord& record, const FabricRegistryVerificationPolicy& policy);

FabricRegistryGossipRecord normalizeFabricRegistryRecord(FabricRegistryGossipRecord record);
// validateFabricRegistryGossipRecord checks a normalised record; the first
// failing check decides the error.
base::Error validateFabricRegistryGossipRecord(const FabricRegistryGossipRecord& record,
                                               const FabricRegistryVerificationPolicy& policy);
// canonicalFabricRegistryPayload is what issuers sign: the normalised record
// without signatures as compact JSON in a fixed key order. It fails only for
// metadata that is not JSON.
base::Result<std::string> canonicalFabricRegistryPayload(const FabricRegistryGossipRecord& record);
bool fabricRegistryIssuerAllowed(const FabricRegistryTrustedIssuer& issuer, const FabricRegistryGossipRecord& record);
// fabricRegistryKey names the registry slot that records with the same
// cluster, service, scope and organization compete for.
std::string fabricRegistryKey(std::string_view clusterID, std::string_view service, std::string_view scope,
                              std::string_view organizationID);
// fabricRegistryRecordNewer reports whether next should replace current.
bool fabricRegistryRecordNewer(const FabricRegistryGossipRecord& next, const FabricRegistryGossipRecord& current,
                               const base::Time& now);
// registryNow is t when set, else the current time; always in UTC.
base::Time registryNow(const base::Time& t);
bool stringInSlice(std::string_view value, const std::vector<std::string>& list);
bool hasUnsupportedEndpointScheme(std::string_view address);

}  // namespace zel::mesh
