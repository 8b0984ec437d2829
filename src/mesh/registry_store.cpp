/*
 * Keeps verified registry records in two tables keyed by fabricRegistryKey: entries_ for records
 * confirmed by a live probe ("active") and candidates_ for records that are only signed and valid.
 * ApplyGossipRecord is the single way in; it verifies, normalises and files a record, and
 * bootstrap loading is a loop of ApplyGossipRecord calls into a fresh registry. VerifyCandidates
 * probes candidate endpoints with a ping over the fabric transport and moves a candidate into
 * entries_ through MarkLiveVerified once an endpoint answers. Resolution walks a scope order,
 * first over the active table and then over the candidates, and returns endpoints filtered and
 * ordered by selectFabricRegistryEndpoints.
 */
#include "mesh/registry_store.h"

#include <algorithm>

#include "base/sort.h"
#include "base/strings.h"
#include "mesh/fabric_control_transport.h"

namespace zel::mesh {

using base::Error;
using base::Result;
using base::TrimSpace;
namespace json = base::json;

namespace {

// ApplyGossipRecord keys records by their normalised fields, while MarkLiveVerified, Forget and
// the lookups build keys from caller strings; they only meet when fabricRegistryKey yields the
// same key.
std::string recordKey(const FabricRegistryGossipRecord& r) {
  return fabricRegistryKey(r.ClusterID, r.Service, r.Scope, r.OrganizationID);
}

}  // namespace

json::Value ToJSON(const FabricRegistryEntry& e) {
  json::Value v = json::Value::Object();
  auto record = EncodeFabricRegistryGossipRecord(e.Record);
  // A stored record always encodes (its metadata was checked); null keeps
  // the output valid JSON should that ever change.
  v.Set("record", record.ok() ? json::Value::Raw(*record) : json::Value::Null());
  v.Set("state", json::Value::String(e.State));
  v.Set("accepted_at", json::Value::String(e.AcceptedAt.FormatRFC3339Nano()));
  if (e.PromotedAt) v.Set("promoted_at", json::Value::String(e.PromotedAt->FormatRFC3339Nano()));
  v.Set("verify_result", ToJSON(e.VerifyResult));
  return v;
}

json::Value ToJSON(const FabricRegistryLiveProbeResult& r) {
  json::Value v = json::Value::Object();
  v.Set("service", json::Value::String(r.Service));
  v.Set("scope", json::Value::String(r.Scope));
  if (!r.OrganizationID.empty()) v.Set("organization_id", json::Value::String(r.OrganizationID));
  if (!r.EndpointID.empty()) v.Set("endpoint_id", json::Value::String(r.EndpointID));
  if (!r.Address.empty()) v.Set("address", json::Value::String(r.Address));
  v.Set("status", json::Value::String(r.Status));
  // Latency is truncated to whole milliseconds, so a reachable endpoint that answered in under 1
  // ms reports latency 0 and has no latency_ms key.
  if (r.LatencyMs != 0) v.Set("latency_ms", json::Value::Int(r.LatencyMs));
  v.Set("promoted", json::Value::Bool(r.Promoted));
  if (!r.Error.empty()) v.Set("error", json::Value::String(r.Error));
  return v;
}

// ---------------------------------------------------------------- store

Result<FabricRegistryApplyOutcome> FabricRegistry::ApplyGossipRecord(const FabricRegistryGossipRecord& record,
                                                                     const FabricRegistryVerificationPolicy& policy,
                                                                     bool liveVerified) {
  // Verification runs before anything is read or written, so a failing record returns its error
  // with both tables untouched.
  auto verified = VerifyFabricRegistryGossipRecord(record, policy);
  if (!verified.ok()) return verified.error();
  // A single time serves the newness comparison, AcceptedAt and PromotedAt, so they agree even
  // when policy.Now is zero.
  base::Time now = registryNow(policy.Now);
  FabricRegistryGossipRecord normalized = normalizeFabricRegistryRecord(record);
  std::string key = recordKey(normalized);

  // Only the active table is compared against. A record that is not newer than the active one is
  // turned away even when liveVerified, while a candidate never blocks anything.
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (!fabricRegistryRecordNewer(normalized, it->second.Record, now)) {
      return FabricRegistryApplyOutcome{.Entry = it->second, .TakenIn = false};
    }
  }

  FabricRegistryEntry entry;
  entry.Record = std::move(normalized);
  entry.AcceptedAt = now;
  entry.VerifyResult = std::move(*verified);
  // A live-verified record goes straight to entries_ and drops any pending candidate, because
  // MarkLiveVerified does no age check and would otherwise let an older candidate overwrite this
  // record later.
  if (liveVerified) {
    entry.State = FabricRegistryEntryActive;
    entry.PromotedAt = now;
    entries_[key] = entry;
    candidates_.erase(key);
  } else {
    // Candidates are not compared: the later one always replaces the
    // earlier, and a newer candidate may sit beside an active record.
    entry.State = FabricRegistryEntryCandidate;
    candidates_[key] = entry;
  }
  // The outcome holds its own copy of the stored entry; later changes to the tables do not reach
  // it.
  return FabricRegistryApplyOutcome{.Entry = std::move(entry), .TakenIn = true};
}

bool FabricRegistry::MarkLiveVerified(std::string_view clusterID, std::string_view service, std::string_view scope,
                                      std::string_view organizationID, const base::Time& now) {
  std::string key = fabricRegistryKey(clusterID, service, scope, organizationID);
  auto it = candidates_.find(key);
  if (it == candidates_.end()) return false;
  // Only an entry still in the candidate state is promoted; an expired or rejected one stays in
  // candidates_ and false is returned.
  if (it->second.State == FabricRegistryEntryExpired || it->second.State == FabricRegistryEntryRejected) return false;
  // The entry is moved out before the erase, because erasing destroys the map node. Assigning to
  // entries_[key] replaces any active entry outright, whatever its epoch or age.
  FabricRegistryEntry entry = std::move(it->second);
  candidates_.erase(it);
  entry.State = FabricRegistryEntryActive;
  // The record's ExpiresAt is not checked here; VerifyCandidates filters out expired candidates
  // before it calls in.
  entry.PromotedAt = registryNow(now);
  entries_[key] = std::move(entry);
  return true;
}

bool FabricRegistry::Forget(std::string_view clusterID, std::string_view service, std::string_view scope,
                            std::string_view organizationID) {
  std::string key = fabricRegistryKey(clusterID, service, scope, organizationID);
  // Both tables are always cleared: a key holding both an active entry and a candidate gives
  // erased == 2 and drops both.
  size_t erased = entries_.erase(key);
  erased += candidates_.erase(key);
  return erased > 0;
}

const FabricRegistryEntry* lookupFabricRegistryEntry(const FabricRegistryTable& table, std::string_view state,
                                                     std::string_view clusterID, std::string_view service,
                                                     std::string_view scope, std::string_view organizationID,
                                                     const base::Time& now) {
  auto it = table.find(fabricRegistryKey(clusterID, service, scope, organizationID));
  // The State check matters because the table alone does not guarantee the state the caller asks
  // for.
  if (it == table.end() || it->second.State != state) return nullptr;
  // After is strict, so a record whose ExpiresAt equals now is already treated as expired. The
  // returned pointer points into the table and is valid only until that table changes.
  if (!it->second.Record.ExpiresAt.After(registryNow(now))) return nullptr;
  return &it->second;
}

std::optional<FabricRegistryGossipRecord> FabricRegistry::Active(std::string_view clusterID, std::string_view service,
                                                                 std::string_view scope,
                                                                 std::string_view organizationID,
                                                                 const base::Time& now) const {
  const FabricRegistryEntry* e =
      lookupFabricRegistryEntry(entries_, FabricRegistryEntryActive, clusterID, service, scope, organizationID, now);
  if (!e) return std::nullopt;
  // The record is returned by value, so callers never hold references into the table.
  return e->Record;
}

std::optional<FabricRegistryGossipRecord> FabricRegistry::Candidate(std::string_view clusterID,
                                                                    std::string_view service, std::string_view scope,
                                                                    std::string_view organizationID,
                                                                    const base::Time& now) const {
  const FabricRegistryEntry* e = lookupFabricRegistryEntry(candidates_, FabricRegistryEntryCandidate, clusterID,
                                                           service, scope, organizationID, now);
  if (!e) return std::nullopt;
  return e->Record;
}

// ---------------------------------------------------------------- bootstrap

Result<FabricRegistryBootstrap> LoadFabricRegistryBootstrapRecords(std::string_view recordsJSON,
                                                                   const FabricRegistryVerificationPolicy& policy,
                                                                   bool liveVerified) {
  // The single policy is wrapped in a callback that returns it for every record, so this overload
  // never skips a record unverified; the lambda holds policy by reference and is used only during
  // the call.
  return LoadFabricRegistryBootstrapRecords(
      recordsJSON,
      [&policy](const FabricRegistryGossipRecord&) { return std::optional<FabricRegistryVerificationPolicy>(policy); },
      liveVerified);
}

Result<FabricRegistryBootstrap> LoadFabricRegistryBootstrapRecords(std::string_view recordsJSON,
                                                                   const FabricRegistryPolicyForRecord& policyFor,
                                                                   bool liveVerified) {
  FabricRegistryBootstrap out;
  std::string text = TrimSpace(recordsJSON);
  // Blank or whitespace-only input gives an empty registry and an all-zero report, not an error.
  if (text.empty()) return out;

  // The whole input decodes before any record is applied: one malformed
  // record fails the load rather than leaving a partial registry.
  auto decodeErr = [](const Error& err) { return err.Wrap("decode fabric registry bootstrap records"); };
  auto parsed = json::Parse(text, {.keep_raw = true});
  if (!parsed.ok()) return decodeErr(parsed.error());
  std::vector<FabricRegistryGossipRecord> records;
  // Decoding into a typed list first means a type error in any one record, such as an epoch of
  // 1.5, fails the whole load before any record is applied.
  if (Error err = json::ReadList(*parsed, "[]FabricRegistryGossipRecord", &records)) return decodeErr(err);

  FabricRegistryBootstrapReport& report = out.Report;
  // Total counts every decoded record, including records the callback skips and records that lose
  // to a newer active record, which land in no other counter. For example, three records where one
  // gets no policy, one fails verification and one becomes a candidate give Total 3, Rejected 1,
  // Candidate 1.
  report.Total = static_cast<int>(records.size());
  for (const auto& rec : records) {
    const std::optional<FabricRegistryVerificationPolicy> policy = policyFor(rec);
    if (!policy) continue;
    // Records are applied in input order, so for one key a later candidate always replaces an
    // earlier one, while live-verified records replace only when newer.
    auto applied = out.Registry.ApplyGossipRecord(rec, *policy, liveVerified);
    if (!applied.ok()) {
      ++report.Rejected;
      report.Rejects.push_back(applied.error().message());
      continue;
    }
    if (!applied->TakenIn) continue;
    // Counts and keys follow the records taken in, not the final tables: two candidates for the
    // same key both count and the key is listed twice, even though only the later one is kept.
    report.RecordKeys.push_back(recordKey(applied->Entry.Record));
    if (applied->Entry.State == FabricRegistryEntryActive) {
      ++report.Active;
    } else {
      ++report.Candidate;
    }
  }
  return out;
}

// ---------------------------------------------------------------- probing

Result<base::Duration> probeFabricRegistryEndpoint(const base::Context& ctx, FabricTransport* transport,
                                                   const FabricRegistryEndpoint& endpoint, base::Duration timeout) {
  if (!transport) return Error::New("fabric registry live probe transport is unavailable");
  // A zero or negative timeout falls back to the 2 s default.
  if (timeout.count() < 1) timeout = kFabricRegistryDefaultProbeTimeout;
  FabricTransportTarget target = FabricTransportTargetFromRegistryEndpoint(endpoint);
  target.Timeout = timeout;
  target.InboundBuffer = 2;
  target.ErrorBuffer = 2;

  // The wall clock supplies the ping sequence, and the monotonic clock, started before Connect,
  // measures latency including connection set-up, so wall-clock jumps do not affect the result.
  base::Time wallStart = base::Time::Now();
  auto start = base::Clock::now();
  auto connected = transport->Connect(ctx, target);
  if (!connected.ok()) return connected.error();
  std::shared_ptr<FabricTransportSession> session = *connected;
  if (!session) return Error::New("fabric registry live probe session closed");
  // From here on, the guard closes the session on every return path; the result of Close is
  // discarded.
  struct closer {
    std::shared_ptr<FabricTransportSession> s;
    ~closer() { (void)s->Close(); }
  } guard{session};

  // The sequence ties the pong to this ping; any other frame, including a pong carrying another
  // sequence, is dropped by the loop.
  uint64_t seq = static_cast<uint64_t>(wallStart.UnixNanos());
  fabric::Frame ping{.Type = fabric::FramePing,
                     .Flags = 0,
                     .TrafficClass = fabric::TrafficClassControl,
                     .StreamID = 0,
                     .Sequence = seq,
                     .Payload = std::string(kFabricRegistryLiveProbePayload)};
  if (Error err = session->Send(ctx, ping)) return err;

  // The loop has no deadline of its own. It ends only on a matching pong, a failed wait or an
  // event that carries an error.
  for (;;) {
    auto ev = waitFabricSessionEvent(ctx, *session);
    if (!ev.ok()) return ev.error();
    if (!ev->HasFrame) {
      // An event with neither a frame nor an error is skipped and the wait repeats.
      if (ev->Err) return ev->Err;
      continue;
    }
    if (ev->Frame.Type == fabric::FramePong && ev->Frame.Sequence == seq) return base::Clock::now() - start;
  }
}

std::vector<FabricRegistryLiveProbeResult> FabricRegistry::VerifyCandidates(const base::Context& ctx,
                                                                            FabricTransport* transport,
                                                                            const FabricRegistryLiveProbeRequest& req) {
  // The same now is used to skip expired candidates and to stamp promotions.
  base::Time now = registryNow(req.Now);
  std::string cluster = TrimSpace(req.ClusterID);
  std::vector<FabricRegistryGossipRecord> picked;
  for (const auto& [key, entry] : candidates_) {
    if (entry.State != FabricRegistryEntryCandidate || !entry.Record.ExpiresAt.After(now)) continue;
    // A blank ClusterID probes candidates of every cluster.
    if (!cluster.empty() && entry.Record.ClusterID != req.ClusterID) continue;
    picked.push_back(entry.Record);
  }
  // The sort is stable, so records tied on service, scope and epoch keep the key order of the map.
  // With 20 eligible candidates and MaxCandidates 0, the first 16 in this order are probed and the
  // other 4 are neither probed nor reported.
  base::StableSort(picked, [](const FabricRegistryGossipRecord& a, const FabricRegistryGossipRecord& b) {
    if (a.Service != b.Service) return a.Service < b.Service;
    if (a.Scope != b.Scope) return a.Scope < b.Scope;
    return a.Epoch > b.Epoch;
  });
  size_t limit = static_cast<size_t>(req.MaxCandidates < 1 ? kFabricRegistryDefaultMaxCandidates : req.MaxCandidates);
  if (picked.size() > limit) picked.resize(limit);

  base::Duration timeout = req.Timeout.count() < 1 ? base::Duration(kFabricRegistryDefaultProbeTimeout) : req.Timeout;
  std::vector<FabricRegistryLiveProbeResult> results;
  results.reserve(picked.size());
  for (const auto& rec : picked) {
    FabricRegistryLiveProbeResult res;
    res.Service = rec.Service;
    res.Scope = rec.Scope;
    res.OrganizationID = rec.OrganizationID;
    // Each result starts as unreachable and becomes reachable only when a pong arrives.
    res.Status = "unreachable";
    std::vector<FabricRegistryEndpoint> endpoints = selectFabricRegistryEndpoints(rec.Endpoints, req.PreferredRegion);
    if (endpoints.empty()) res.Error = "no_usable_endpoints";
    for (const auto& ep : endpoints) {
      // Each endpoint gets a fresh context carrying the full timeout, cancelled as soon as its
      // probe returns, so time spent on earlier endpoints does not shorten later ones.
      base::Context probeCtx = ctx.WithTimeout(timeout);
      auto latency = probeFabricRegistryEndpoint(probeCtx, transport, ep, timeout);
      probeCtx.Cancel();
      // These are overwritten on each attempt, so a candidate that stays unreachable reports the
      // last endpoint tried together with that endpoint's error.
      res.EndpointID = ep.EndpointID;
      res.Address = ep.Address;
      if (!latency.ok()) {
        res.Error = latency.error().message();
        continue;
      }
      res.Status = "reachable";
      res.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count();
      // Promotion replaces any active entry under the key, since MarkLiveVerified does not compare
      // records.
      res.Promoted = MarkLiveVerified(rec.ClusterID, rec.Service, rec.Scope, rec.OrganizationID, now);
      // Errors left by earlier failed endpoints are cleared once one answers.
      res.Error.clear();
      break;
    }
    results.push_back(std::move(res));
  }
  return results;
}

// ---------------------------------------------------------------- resolution

std::vector<std::string> fabricRegistryScopeResolutionOrder(std::string_view scope, std::string_view organizationID) {
  // Scopes are trimmed and lowercased, and broader scopes always follow. "Organization" with
  // organization "o1" gives organization, cluster, farm; without an organization it gives cluster,
  // farm; any other scope s gives s, cluster, farm.
  std::string s = base::ToLower(TrimSpace(scope));
  if (s == "farm") return {"farm"};
  if (s.empty() || s == "cluster") return {"cluster", "farm"};
  if (s == "organization") {
    if (TrimSpace(organizationID).empty()) return {"cluster", "farm"};
    return {"organization", "cluster", "farm"};
  }
  return {s, "cluster", "farm"};
}

std::vector<FabricRegistryEndpoint> selectFabricRegistryEndpoints(const std::vector<FabricRegistryEndpoint>& endpoints,
                                                                  std::string_view preferredRegion) {
  std::vector<FabricRegistryEndpoint> out;
  for (const auto& e : endpoints) {
    // Only endpoints with a non-blank address, a transport accepted by
    // isQUICOnlyCandidateTransport and no unsupported address scheme are kept.
    if (TrimSpace(e.Address).empty() || !isQUICOnlyCandidateTransport(e.Transport) ||
        hasUnsupportedEndpointScheme(e.Address)) {
      continue;
    }
    out.push_back(e);
  }
  std::string region = base::ToLower(TrimSpace(preferredRegion));
  // The preferred region is trimmed and lowercased, but the endpoint region is only lowercased, so
  // surrounding spaces prevent a match.
  auto inRegion = [&](const FabricRegistryEndpoint& e) { return base::ToLower(e.Region) == region; };
  // For example, with preferred region "eu", endpoints A(us, priority 1), B(eu, priority 5, weight
  // 0) and C(eu, priority 5, weight 10) come out as C, B, A: region wins before priority, and
  // weight breaks the tie between B and C.
  base::StableSort(out, [&](const FabricRegistryEndpoint& a, const FabricRegistryEndpoint& b) {
    if (!region.empty()) {
      bool ra = inRegion(a), rb = inRegion(b);
      if (ra != rb) return ra;
    }
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    return a.EndpointID < b.EndpointID;
  });
  return out;
}

FabricRegistryResolvedService resolveServiceFromRecords(const FabricRegistryResolveRequest& req,
                                                        const std::string& service,
                                                        const std::vector<std::string>& scopes,
                                                        const FabricRegistryTable& table, bool candidateOnly) {
  std::string_view state = candidateOnly ? FabricRegistryEntryCandidate : FabricRegistryEntryActive;
  for (const auto& scope : scopes) {
    // Only the organization scope is looked up with the request's organization; every other scope
    // uses the key with an empty organization.
    std::string org = scope == "organization" ? TrimSpace(req.OrganizationID) : "";
    const FabricRegistryEntry* e = lookupFabricRegistryEntry(table, state, req.ClusterID, service, scope, org, req.Now);
    if (!e) continue;
    FabricRegistryResolvedService out;
    out.Service = service;
    out.Scope = scope;
    out.OrganizationID = org;
    std::vector<FabricRegistryEndpoint> endpoints =
        selectFabricRegistryEndpoints(e->Record.Endpoints, req.PreferredRegion);
    // The first scope holding a record decides even when none of its endpoints is usable: broader
    // scopes are not tried, and Found stays false with this reason.
    if (endpoints.empty()) {
      out.Reason = "no_usable_endpoints";
      return out;
    }
    out.Found = true;
    out.RecordEpoch = e->Record.Epoch;
    out.RecordHash = e->VerifyResult.RecordHash;
    out.Endpoints = std::move(endpoints);
    if (candidateOnly) out.Reason = "candidate_record_pending_live_verification";
    return out;
  }
  // No record in any scope gives Found false with an empty Reason, which
  // resolveFabricRegistryService reads as the cue to try the next table.
  FabricRegistryResolvedService none;
  none.Service = service;
  return none;
}

FabricRegistryResolvedService resolveFabricRegistryService(const FabricRegistryResolveRequest& req,
                                                           const FabricRegistryTable& active,
                                                           const FabricRegistryTable& candidates) {
  // The service is trimmed and lowercased before lookup; the cluster is passed on as given.
  std::string service = base::ToLower(TrimSpace(req.Service));
  if (service.empty()) {
    FabricRegistryResolvedService out;
    out.Reason = "service_required";
    return out;
  }
  std::vector<std::string> scopes = fabricRegistryScopeResolutionOrder(req.Scope, req.OrganizationID);
  FabricRegistryResolvedService fromActive = resolveServiceFromRecords(req, service, scopes, active, false);
  // An active record with no usable endpoints ends the search, so a candidate for the same service
  // is not consulted.
  if (fromActive.Found || fromActive.Reason == "no_usable_endpoints") return fromActive;
  // Candidates are tried only when no scope has an active record; a hit here carries the
  // pending-verification reason.
  FabricRegistryResolvedService fromCandidates = resolveServiceFromRecords(req, service, scopes, candidates, true);
  if (fromCandidates.Found || fromCandidates.Reason == "no_usable_endpoints") return fromCandidates;
  FabricRegistryResolvedService out;
  out.Service = service;
  out.Reason = "no_active_record";
  return out;
}

FabricRegistryResolvedService FabricRegistry::ResolveService(const FabricRegistryResolveRequest& req) const {
  return resolveFabricRegistryService(req, entries_, candidates_);
}

}  // namespace zel::mesh
