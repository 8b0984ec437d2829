// The registry of one run: verified records, one per registry key, either
// confirmed by a live probe ("active") or only signed and valid
// ("candidate"); bootstrap loading, live probing and service resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/registry_gossip.h"

namespace zel::mesh {

using FabricRegistryEntryState = std::string;
inline constexpr std::string_view FabricRegistryEntryCandidate = "candidate";
inline constexpr std::string_view FabricRegistryEntryActive = "active";
inline constexpr std::string_view FabricRegistryEntryExpired = "expired";
inline constexpr std::string_view FabricRegistryEntryRejected = "rejected";

inline constexpr std::string_view kFabricRegistryLiveProbePayload = "fabric-registry-live-probe";
inline constexpr auto kFabricRegistryDefaultProbeTimeout = std::chrono::seconds(2);
inline constexpr int kFabricRegistryDefaultMaxCandidates = 16;

struct FabricRegistryEntry {
  FabricRegistryGossipRecord Record{};              // record, normalised
  FabricRegistryEntryState State{};                 // state
  base::Time AcceptedAt{};                          // accepted_at
  std::optional<base::Time> PromotedAt{};           // promoted_at, left out when absent
  FabricRegistryVerificationResult VerifyResult{};  // verify_result
};

// ToJSON writes the entry with its record as EncodeFabricRegistryGossipRecord
// does; promoted_at is left out when absent.
base::json::Value ToJSON(const FabricRegistryEntry& e);

struct FabricRegistryBootstrapReport {
  int Total = 0;
  int Active = 0;
  int Candidate = 0;
  int Rejected = 0;
  std::vector<std::string> Rejects{};     // error texts, in input order
  std::vector<std::string> RecordKeys{};  // keys of the records taken in, in input order
};

struct FabricRegistryLiveProbeRequest {
  std::string ClusterID{};  // empty: every cluster
  std::string PreferredRegion{};
  base::Duration Timeout{0};  // per endpoint probe; below 1: 2 s
  base::Time Now{};           // zero: the current time
  int MaxCandidates = 0;      // below 1: 16
};

struct FabricRegistryLiveProbeResult {
  std::string Service{};         // service
  std::string Scope{};           // scope
  std::string OrganizationID{};  // organization_id, left out when empty
  std::string EndpointID{};      // endpoint_id, left out when empty: the last endpoint tried
  std::string Address{};         // address, left out when empty
  std::string Status{};          // status: "reachable" or "unreachable"
  int64_t LatencyMs = 0;         // latency_ms, left out when 0
  bool Promoted = false;         // promoted
  std::string Error{};           // error, left out when empty
};
base::json::Value ToJSON(const FabricRegistryLiveProbeResult& r);

struct FabricRegistryResolveRequest {
  std::string ClusterID{};
  std::string Service{};
  std::string Scope{};
  std::string OrganizationID{};
  std::string PreferredRegion{};
  base::Time Now{};
};

struct FabricRegistryResolvedService {
  bool Found = false;
  std::string Service{};
  std::string Scope{};
  std::string OrganizationID{};
  int64_t RecordEpoch = 0;
  std::string RecordHash{};
  std::vector<FabricRegistryEndpoint> Endpoints{};
  // "service_required", "no_active_record", "no_usable_endpoints",
  // "candidate_record_pending_live_verification" or empty.
  std::string Reason{};
};

// FabricRegistryTable maps registry keys to entries.
using FabricRegistryTable = std::map<std::string, FabricRegistryEntry>;

// FabricRegistryApplyOutcome is what ApplyGossipRecord did: the entry now in
// charge of the key, and whether the given record became it.
struct FabricRegistryApplyOutcome {
  FabricRegistryEntry Entry{};
  bool TakenIn = false;
};

// FabricRegistry has no lock: one task at a time uses it.
class FabricRegistry {
 public:
  // ApplyGossipRecord verifies the record and takes it in as a candidate, or
  // as active when liveVerified; an active record that is not older keeps
  // its slot (not taken in, no error). Verification errors change nothing.
  base::Result<FabricRegistryApplyOutcome> ApplyGossipRecord(const FabricRegistryGossipRecord& record,
                                                             const FabricRegistryVerificationPolicy& policy,
                                                             bool liveVerified);
  // MarkLiveVerified promotes the candidate under the key; false when there
  // is none (or it was expired or rejected).
  bool MarkLiveVerified(std::string_view clusterID, std::string_view service, std::string_view scope,
                        std::string_view organizationID, const base::Time& now);
  // Forget removes what the key holds from both tables; false when it held
  // nothing.
  bool Forget(std::string_view clusterID, std::string_view service, std::string_view scope,
              std::string_view organizationID);
  // Active and Candidate find an unexpired record of that state.
  std::optional<FabricRegistryGossipRecord> Active(std::string_view clusterID, std::string_view service,
                                                   std::string_view scope, std::string_view organizationID,
                                                   const base::Time& now) const;
  std::optional<FabricRegistryGossipRecord> Candidate(std::string_view clusterID, std::string_view service,
                                                      std::string_view scope, std::string_view organizationID,
                                                      const base::Time& now) const;

  // VerifyCandidates probes candidates one after another (at most
  // req.MaxCandidates, by service, scope and newest epoch) and their usable
  // endpoints in order, each within req.Timeout; the first endpoint that
  // answers promotes its candidate. Failures are reported per candidate.
  std::vector<FabricRegistryLiveProbeResult> VerifyCandidates(const base::Context& ctx, FabricTransport* transport,
                                                              const FabricRegistryLiveProbeRequest& req);

  // ResolveService returns the ordered usable endpoints of a service from
  // the first scope in the scope order that has a record, active records
  // before candidates. It never fails: Found false carries the reason.
  FabricRegistryResolvedService ResolveService(const FabricRegistryResolveRequest& req) const;

  const FabricRegistryTable& Entries() const { return entries_; }
  const FabricRegistryTable& Candidates() const { return candidates_; }

 private:
  FabricRegistryTable entries_;     // active
  FabricRegistryTable candidates_;  // candidate
};

inline FabricRegistry NewFabricRegistry() { return FabricRegistry(); }

struct FabricRegistryBootstrap {
  FabricRegistry Registry{};
  FabricRegistryBootstrapReport Report{};
};

// LoadFabricRegistryBootstrapRecords reads a JSON array of records (blank
// input: an empty registry) and applies each; records that fail verification
// are counted and listed in the report, never failing the load. Input that
// does not decode fails as a whole with "decode fabric registry bootstrap
// records: ...".
base::Result<FabricRegistryBootstrap> LoadFabricRegistryBootstrapRecords(std::string_view recordsJSON,
                                                                         const FabricRegistryVerificationPolicy& policy,
                                                                         bool liveVerified);
// FabricRegistryPolicyForRecord is the policy one record is verified under,
// chosen from the record itself (its service, say); none when the record is
// not wanted in this registry.
using FabricRegistryPolicyForRecord =
    std::function<std::optional<FabricRegistryVerificationPolicy>(const FabricRegistryGossipRecord& record)>;
// This LoadFabricRegistryBootstrapRecords verifies each record under the
// policy policyFor gives it, and is otherwise the same. A record given no
// policy is left out unverified: neither taken in nor counted as rejected.
base::Result<FabricRegistryBootstrap> LoadFabricRegistryBootstrapRecords(std::string_view recordsJSON,
                                                                         const FabricRegistryPolicyForRecord& policyFor,
                                                                         bool liveVerified);

// probeFabricRegistryEndpoint pings the endpoint over a fresh session and
// returns the time until the matching pong, connection set-up included.
base::Result<base::Duration> probeFabricRegistryEndpoint(const base::Context& ctx, FabricTransport* transport,
                                                         const FabricRegistryEndpoint& endpoint,
                                                         base::Duration timeout);

// lookupFabricRegistryEntry finds the entry under the key of the given
// state whose record has not expired at registryNow(now).
const FabricRegistryEntry* lookupFabricRegistryEntry(const FabricRegistryTable& table, std::string_view state,
                                                     std::string_view clusterID, std::string_view service,
                                                     std::string_view scope, std::string_view organizationID,
                                                     const base::Time& now);
// resolveFabricRegistryService is ResolveService over any pair of tables.
FabricRegistryResolvedService resolveFabricRegistryService(const FabricRegistryResolveRequest& req,
                                                           const FabricRegistryTable& active,
                                                           const FabricRegistryTable& candidates);
// resolveServiceFromRecords resolves from one table: the first scope that
// holds a record decides, usable endpoints or not.
FabricRegistryResolvedService resolveServiceFromRecords(const FabricRegistryResolveRequest& req,
                                                        const std::string& service,
                                                        const std::vector<std::string>& scopes,
                                                        const FabricRegistryTable& table, bool candidateOnly);

std::vector<std::string> fabricRegistryScopeResolutionOrder(std::string_view scope, std::string_view organizationID);
// selectFabricRegistryEndpoints keeps the QUIC endpoints with an address and
// orders them: preferred region first, then priority, weight (higher first)
// and endpoint id.
std::vector<FabricRegistryEndpoint> selectFabricRegistryEndpoints(const std::vector<FabricRegistryEndpoint>& endpoints,
                                                                  std::string_view preferredRegion);

}  // namespace zel::mesh
