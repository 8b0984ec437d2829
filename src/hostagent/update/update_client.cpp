/*
 * Sends node update requests to the cluster's control API, update caches and update stores over
 * the fabric: fetching a plan, reporting status and downloading an artifact. An UpdateFabric
 * verifies the registry records carried in the request against the cluster authority's Ed25519
 * key. It caches one verified registry per records text, cluster, key and service, and lazily
 * opens one transport that all its later calls reuse. Raw resolves a service in that registry,
 * orders its endpoints by the request's preferences and forwards a JSON-wrapped control request to
 * each until one answers, moving to another record when none does. The public helpers build a
 * path, call Raw, check the HTTP status and decode the body; artifact downloads try update-cache,
 * update-store, then control-api and write the checked bytes to a temporary file. Overloads that
 * take a transport factory build a one-call UpdateFabric, so they share nothing between calls.
 */
#include "hostagent/update/update_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "authority/ed25519.h"
#include "base/encoding.h"
#include "base/escape.h"
#include "base/files.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "client/control.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_resolve.h"
#include "mesh/fabric_control_transport.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/registry_store.h"
#include "state/state.h"

namespace zel::hostagent {

namespace json = base::json;
using base::Error;
using base::TrimSpace;

namespace {

// Bounds one forward to one endpoint; Raw applies it per endpoint, so a request that walks several
// endpoints can take longer in total.
constexpr auto kUpdateFabricForwardTimeout = std::chrono::seconds(5);
// Allowed clock skew passed in each record verification policy that registryFor builds.
constexpr auto kUpdateFabricMaxClockSkew = std::chrono::seconds(120);
// Idle TTL and stream limit are set on the default transport by newUpdateFabricTransport.
constexpr auto kUpdateFabricIdleTTL = std::chrono::seconds(300);
constexpr int kUpdateFabricMaxStreamsPerConn = 64;
// Well inside the 30 s idle timeout of either side.
constexpr auto kUpdateFabricKeepAlive = std::chrono::seconds(10);
// A resolve result with this Reason is a record not yet proven live; Raw takes the first forward
// answer from its endpoints as that proof and marks the record in the cached registry.
constexpr std::string_view kCandidatePendingLiveVerification = "candidate_record_pending_live_verification";
// Issuer id under which the pinned cluster authority key is trusted, in each role it gets.
constexpr char kUpdateFabricIssuerID[] = "cluster-authority";
// Scope sent with every resolve Raw makes.
constexpr char kUpdateFabricResolveScope[] = "cluster";
// These two services also accept the key in role update-authority, and they are the first two
// tried for an artifact.
constexpr char kUpdateServiceUpdateCache[] = "update-cache";
constexpr char kUpdateServiceUpdateStore[] = "update-store";
// What this agent can do with an artifact, told to the control API with
// every plan request.
constexpr char kUpdateExecutorCapabilities[] = "fabric_artifact";

// Letters, digits and - _ . ~ are the bytes both escapers copy unchanged.
bool unreservedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes c as % and two uppercase hex digits, high nibble first: '/' (0x2F) becomes "%2F".
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

// escapeUpdatePathSegment escapes a cluster, node or artifact id as one path
// segment of the control API.
std::string escapeUpdatePathSegment(std::string_view segment) {
  // Besides unreserved bytes, keeps $ & + : = @, which a path segment may hold; '/' is escaped so
  // an id cannot add segments, e.g. "a/b c" becomes "a%2Fb%20c".
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (unreservedByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// escapeQueryComponent form-encodes one key or value: a blank becomes "+".
std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Example: "a b/c" becomes "a+b%2Fc"; a literal '+' is escaped as "%2B", so a decoder reading
  // '+' as a blank gets the text back.
  for (unsigned char c : s) {
    if (unreservedByte(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// encodeQuery writes the pairs sorted by key.
std::string encodeQuery(std::map<std::string, std::string> values) {
  std::string out;
  // std::map iterates in key order, so the string is deterministic: {os: linux, arch: x} gives
  // "arch=x&os=linux". Empty values are still written, as "key=".
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += escapeQueryComponent(key);
    out.push_back('=');
    out += escapeQueryComponent(value);
  }
  return out;
}

// Prefix shared by the plan, status and artifact paths, with cluster and node id each escaped as
// one segment.
std::string nodeUpdatesPrefix(const UpdateRequest& request) {
  return "/clusters/" + escapeUpdatePathSegment(request.ClusterID) + "/nodes/" +
         escapeUpdatePathSegment(request.NodeID) + "/updates";
}

// Lets "x/" and "x" compare equal when endpoints are matched against preferences.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Returns the trimmed value, or the fallback exactly as given when the value is blank.
std::string firstNonEmpty(std::string_view value, std::string_view fallback) {
  std::string trimmed = TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// Only 2xx counts as success for the plan, status and artifact calls.
bool statusOK(int64_t code) { return code >= 200 && code <= 299; }

// decodeForwardEnvelope reads the answer of one forward: an error from the
// far side, or the control response inside.
base::Result<client::RawControlResponse> decodeForwardEnvelope(std::string_view payload) {
  // The payload is taken raw so DecodeRawControlResponse decodes it; a non-blank error field wins
  // over any payload, and its text is escaped before it goes into the Error.
  auto parsed = json::Parse(payload);
  if (!parsed.ok()) return parsed.error();
  std::string inner;
  std::string errText;
  json::ObjectReader r(*parsed);
  r.Raw("payload", &inner);
  r.String("error", &errText);
  if (Error err = r.Finish()) return err;
  if (!TrimSpace(errText).empty()) return Error::New(base::EscapeControlChars(errText));
  return client::DecodeRawControlResponse(inner);
}

}  // namespace

// Default transport when no factory is given: QUIC with the keep-alive, idle TTL and stream limit
// above; the node id becomes the local peer id, and with a state dir the resumption file is kept
// there.
std::shared_ptr<mesh::FabricTransport> newUpdateFabricTransport(const UpdateRequest& request) {
  auto transport = mesh::NewQUICFabricTransport(quic::QUICConfig{.KeepAlivePeriod = kUpdateFabricKeepAlive});
  transport->IdleTTL = kUpdateFabricIdleTTL;
  transport->MaxStreamsPerConn = kUpdateFabricMaxStreamsPerConn;
  if (!request.NodeID.empty()) transport->SetLocalPeerID(request.NodeID);
  if (!request.StateDir.empty())
    transport->ResumptionFile = base::JoinPath(request.StateDir, mesh::kFabricResumptionFileName);
  return transport;
}

namespace {

// updateFabricTrustedIssuers is the issuer list for one call: the pinned key
// as "cluster-authority" in role "control-authority", and for update caches
// and stores also in role "update-authority", each limited to the service.
std::vector<mesh::FabricRegistryTrustedIssuer> updateFabricTrustedIssuers(std::string_view publicKey,
                                                                          std::string_view service) {
  // Both issuers accept the same three scopes and only the service asked for.
  const std::vector<std::string> scopes = {"farm", "cluster", "organization"};
  std::vector<mesh::FabricRegistryTrustedIssuer> issuers = {{
      .IssuerID = kUpdateFabricIssuerID,
      .Role = "control-authority",
      .PublicKey = std::string(publicKey),
      .Scopes = scopes,
      .Services = {std::string(service)},
  }};
  // Only update-cache and update-store add the update-authority role; control-api and any other
  // service get control-authority alone.
  if (service == kUpdateServiceUpdateCache || service == kUpdateServiceUpdateStore) {
    issuers.push_back({
        .IssuerID = kUpdateFabricIssuerID,
        .Role = "update-authority",
        .PublicKey = std::string(publicKey),
        .Scopes = scopes,
        .Services = {std::string(service)},
    });
  }
  return issuers;
}

}  // namespace

// Verified is one records text of the run, verified for one cluster and key.
struct UpdateFabric::Verified {
  // The first four fields are the cache key registryFor matches on; records holds the trimmed
  // text.
  std::string records;
  std::string cluster;
  std::string key;
  std::string service;
  // registryFor hands out pointers to this registry; they stay valid as verified_ grows because
  // each Verified lives behind its own unique_ptr.
  mesh::FabricRegistry registry;
};

// newTransport may be empty; Raw then falls back to newUpdateFabricTransport.
UpdateFabric::UpdateFabric(UpdateFabricTransportFactory newTransport) : newTransport_(std::move(newTransport)) {}

UpdateFabric::~UpdateFabric() {
  // Closes the transport Raw opened, if any; the close error is dropped.
  if (transport_) (void)transport_->Close();
}

base::Result<mesh::FabricRegistry*> UpdateFabric::registryFor(const UpdateRequest& request, const std::string& key,
                                                              const std::string& service) {
  // Matched on trimmed text, so whitespace around the records reuses an entry. Example: a plan
  // fetch then an artifact fetch over update-cache verify twice, once per service; a second plan
  // fetch reuses the first.
  const std::string records = TrimSpace(request.FabricRegistryRecordsJSON);
  for (const auto& v : verified_) {
    if (v->records == records && v->cluster == request.ClusterID && v->key == key && v->service == service) {
      return &v->registry;
    }
  }
  // A record is only ever resolved for its own service, so each service's
  // registry holds its records alone, verified when the run first asks for
  // that service: a run that only fetches a plan checks one signature, not
  // one per service.
  const base::Time now = base::Time::Now();
  // Records of any other service get no policy, so only this service's records are verified into
  // the registry; the record's service is lowercased and trimmed before the compare, and Raw
  // passes a lowercased target.
  auto policyFor =
      [&](const mesh::FabricRegistryGossipRecord& record) -> std::optional<mesh::FabricRegistryVerificationPolicy> {
    if (base::ToLower(TrimSpace(record.Service)) != service) return std::nullopt;
    return mesh::FabricRegistryVerificationPolicy{
        .LocalClusterID = request.ClusterID,
        .TrustedIssuers = updateFabricTrustedIssuers(key, service),
        .RequiredSignatures = 1,
        .MaxClockSkew = kUpdateFabricMaxClockSkew,
        .Now = now,
    };
  };
  // Any load error is returned and nothing is cached, so the next call with the same key verifies
  // again.
  auto loaded = mesh::LoadFabricRegistryBootstrapRecords(records, policyFor, false);
  if (!loaded.ok()) return loaded.error();
  verified_.push_back(std::make_unique<Verified>(Verified{.records = records,
                                                          .cluster = request.ClusterID,
                                                          .key = key,
                                                          .service = service,
                                                          .registry = std::move(loaded->Registry)}));
  // The pointer lives as long as this UpdateFabric.
  return &verified_.back()->registry;
}

Error UpdateFabric::Raw(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                        const UpdateRequest& request, std::string_view service, UpdateFabricRawResult* out,
                        bool earlyData) {
  *out = UpdateFabricRawResult{};
  // No records means no fabric route: returns no error with RouteAvailable false, which callers
  // read as an unavailable route rather than a failure.
  if (TrimSpace(request.FabricRegistryRecordsJSON).empty()) return {};
  out->RouteAvailable = true;

  // A blank service means the control API.
  std::string target = base::ToLower(TrimSpace(service));
  if (target.empty()) target = kUpdateServiceControlAPI;

  // Key and registry are checked before any transport exists, so a bad key or unverifiable records
  // fail without opening a connection.
  auto key = decodeUpdateFabricRegistryPublicKey(request);
  if (!key.ok()) return key.error();
  auto registry = registryFor(request, *key, target);
  if (!registry.ok()) return registry.error();
  // Built once per UpdateFabric and reused by later calls; a factory given at construction takes
  // precedence over the default.
  if (!transport_) transport_ = newTransport_ ? newTransport_(request) : newUpdateFabricTransport(request);

  // Records that give no answer are set aside in this copy only: the next
  // request tries them again.
  mesh::FabricRegistry walk = **registry;
  // Encoded on the first pass that finds endpoints, then reused for every endpoint and every later
  // record.
  std::string payload;
  // Holds the most recent failure; it is what the caller gets when no endpoint gives a usable
  // answer.
  Error last;
  // Each pass resolves the best record left in walk; when none of its endpoints answers and the
  // context is still live, that record is forgotten in walk and the loop resolves again. It ends
  // when an endpoint answers, the context ends or no record remains.
  for (;;) {
    // A fresh time for each resolve, also used as the live-verification time.
    const base::Time now = base::Time::Now();
    mesh::FabricRegistryResolvedService resolved = walk.ResolveService(mesh::FabricRegistryResolveRequest{
        .ClusterID = request.ClusterID,
        .Service = target,
        .Scope = kUpdateFabricResolveScope,
        .OrganizationID = "",
        .PreferredRegion = request.MeshRegion,
        .Now = now,
    });
    // Once every record has been forgotten, the last forward error is returned in place of the
    // generic message.
    if (!resolved.Found || resolved.Endpoints.empty()) {
      if (last) return last;
      return Error::New("fabric service " + target + " has no reachable endpoints");
    }
    // Endpoints named in the request's preferences go first, in their order.
    std::vector<mesh::FabricRegistryEndpoint> endpoints =
        preferredUpdateServiceEndpoints(resolved.Endpoints, request.PreferredUpdateServiceEndpoints);

    if (payload.empty()) {
      // A body that is not JSON clears RouteAvailable, so callers treat it like a missing route.
      if (!body.empty()) {
        // A body that is not JSON cannot be embedded as the request's raw body.
        auto compact = json::Compact(body);
        if (!compact.ok()) {
          out->RouteAvailable = false;
          return compact.error().Wrap("encode fabric control request");
        }
      }
      payload = client::EncodeRawControlRequest(client::RawControlRequest{
          .Method = std::string(method), .Path = std::string(path), .Body = std::string(body)});
    }

    // Set once any endpoint of this record gave a forward answer, even one that then fails to
    // decode.
    bool answered = false;
    for (const mesh::FabricRegistryEndpoint& endpoint : endpoints) {
      // Name the service and endpoint: "EOF" or a deadline alone says nothing.
      const std::string where = "fabric service " + target + " at " + endpoint.Address;
      // earlyData lets the request go in 0-RTT data; only the plan fetch sets it.
      auto forwarded = mesh::SendFabricControlForward(ctx, transport_.get(), endpoint, payload,
                                                      kUpdateFabricForwardTimeout, earlyData);
      // A transport failure moves on to the next endpoint of the same record.
      if (!forwarded.ok()) {
        last = forwarded.error().Wrap(where);
        continue;
      }
      // An answer with the request's sequence on the pinned connection is
      // the live proof a probe would have given.
      if (!answered && resolved.Reason == kCandidatePendingLiveVerification) {
        (void)(*registry)->MarkLiveVerified(request.ClusterID, resolved.Service, resolved.Scope,
                                            resolved.OrganizationID, now);
      }
      answered = true;
      // A decode failure, including an error reported by the far side, also moves on to the next
      // endpoint, but the record already counts as answered.
      auto response = decodeForwardEnvelope(forwarded->Payload);
      if (!response.ok()) {
        last = response.error().Wrap(where);
        continue;
      }
      // The first decoded response ends the call; its HTTP status is left for the caller to check.
      out->Response = std::move(*response);
      return {};
    }
    // A record whose endpoints answered decides, as a probed one would; one
    // that gave no answer at all yields to the next scope's record.
    if (answered || ctx.Done()) return last;
    (void)walk.Forget(request.ClusterID, resolved.Service, resolved.Scope, resolved.OrganizationID);
  }
}

// Uses the caller's fabric, so its verified registries and transport are shared with other calls;
// earlyData is left at Raw's default.
Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view body, const UpdateRequest& request, std::string_view service,
                         UpdateFabricRawResult* out, UpdateFabric& fabric) {
  return fabric.Raw(ctx, method, path, body, request, service, out);
}

Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view body, const UpdateRequest& request, std::string_view service,
                         UpdateFabricRawResult* out, const UpdateFabricTransportFactory& newTransport) {
  // A one-call fabric: records are verified afresh and the transport is closed when it goes out of
  // scope.
  UpdateFabric fabric(newTransport);
  return fabric.Raw(ctx, method, path, body, request, service, out);
}

std::vector<mesh::FabricRegistryEndpoint> preferredUpdateServiceEndpoints(
    const std::vector<mesh::FabricRegistryEndpoint>& endpoints, const std::vector<std::string>& preferred) {
  // With one endpoint or no preferences there is nothing to reorder, so the input is returned as
  // is.
  if (endpoints.size() <= 1 || preferred.empty()) return endpoints;
  // Rank is the position in preferred after trimming blanks and trailing slashes.
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < preferred.size(); ++i) {
    std::string key = trimTrailingSlashes(TrimSpace(preferred[i]));
    if (!key.empty()) rank.emplace(std::move(key), i);  // the first occurrence wins
  }
  // Preferences that are all blank leave the order unchanged.
  if (rank.empty()) return endpoints;
  auto rankOf = [&](const mesh::FabricRegistryEndpoint& endpoint) -> std::optional<size_t> {
    auto it = rank.find(trimTrailingSlashes(TrimSpace(endpoint.Address)));
    if (it == rank.end()) return std::nullopt;
    return it->second;
  };
  std::vector<mesh::FabricRegistryEndpoint> ordered = endpoints;
  // Stable sort: ranked endpoints come first in rank order, unranked ones after them in their
  // original order. Example: preferred ["y/", "x"] and endpoints [x, z, y] give [y, x, z].
  base::StableSort(ordered, [&](const mesh::FabricRegistryEndpoint& a, const mesh::FabricRegistryEndpoint& b) {
    std::optional<size_t> ra = rankOf(a);
    std::optional<size_t> rb = rankOf(b);
    if (ra && rb) return *ra < *rb;
    return ra.has_value() && !rb.has_value();
  });
  return ordered;
}

// The key comes from the request, else from the identity file in the state dir; a missing or
// unloadable identity file leaves it empty and gives the "required" error.
base::Result<std::string> decodeUpdateFabricRegistryPublicKey(const UpdateRequest& request) {
  std::string key = TrimSpace(request.ClusterAuthorityPublicKey);
  std::string stateDir = TrimSpace(request.StateDir);
  if (key.empty() && !stateDir.empty()) {
    auto identity = state::Load(base::JoinPath(stateDir, state::kIdentityFileName));
    if (identity.ok()) key = TrimSpace(identity->ClusterAuthorityPublicKey);
  }
  if (key.empty()) return Error::New("cluster authority public key is required for fabric registry records");
  // Tries padded standard, unpadded standard, then unpadded URL-safe base64; the first kind that
  // decodes decides, and if its length is not the Ed25519 public key size the loop stops and the
  // key is rejected without trying the other kinds.
  for (base::Base64Kind kind : {base::Base64Kind::kStd, base::Base64Kind::kRawStd, base::Base64Kind::kRawURL}) {
    auto decoded = base::Base64Decode(key, kind);
    if (!decoded.ok()) continue;
    if (decoded->size() != authority::kEd25519PublicKeySize) break;
    return std::move(*decoded);
  }
  return Error::New("cluster authority public key must be base64 Ed25519 public key");
}

std::string nodeUpdatePlanPath(const UpdateRequest& request) {
  // Every field but channel is sent even when empty; executor_capabilities always carries this
  // agent's fixed value.
  std::map<std::string, std::string> query = {
      {"arch", request.Arch},
      {"current_version", request.CurrentVersion},
      {"executor_capabilities", kUpdateExecutorCapabilities},
      {"install_type", request.InstallType},
      {"os", request.OS},
      {"product", request.Product},
  };
  if (!request.Channel.empty()) query["channel"] = request.Channel;
  return nodeUpdatesPrefix(request) + "/plan?" + encodeQuery(std::move(query));
}

std::string nodeUpdateStatusPath(const UpdateRequest& request) { return nodeUpdatesPrefix(request) + "/status"; }

// An artifact with a non-blank id is addressed by id; otherwise it is named by platform, product
// and the plan's target version, with the plan's product preferred over the request's.
std::string fabricArtifactPath(const UpdateRequest& request, const NodeUpdatePlan& plan) {
  std::string id = plan.Artifact ? TrimSpace(plan.Artifact->ID) : std::string();
  if (!id.empty()) return nodeUpdatesPrefix(request) + "/artifacts/" + escapeUpdatePathSegment(id) + "/content";
  return nodeUpdatesPrefix(request) + "/artifact/content?" +
         encodeQuery({
             {"arch", request.Arch},
             {"install_type", request.InstallType},
             {"os", request.OS},
             {"product", firstNonEmpty(plan.Product, request.Product)},
             {"version", plan.TargetVersion},
         });
}

base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 const UpdateFabricTransportFactory& newTransport) {
  // One-call fabric; see the overload below for the steps.
  UpdateFabric fabric(newTransport);
  return FetchNodeUpdatePlan(ctx, request, fabric);
}

base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 UpdateFabric& fabric) {
  // Resolved on a copy, so the caller's request stays as given.
  UpdateRequest resolved = request;
  if (Error err = resolveUpdateRequest(resolved)) return err;
  UpdateFabricRawResult raw;
  // The plan request changes nothing on the far side: it may be replayed,
  // so it is the one request that goes in 0-RTT data.
  Error err = fabric.Raw(ctx, "GET", nodeUpdatePlanPath(resolved), "", resolved, kUpdateServiceControlAPI, &raw, true);
  // RouteAvailable is checked before err, so missing records report the route as unavailable
  // instead of any error from Raw.
  if (!raw.RouteAvailable) return Error::New("fabric update plan route unavailable");
  if (err) return err;
  // A non-2xx answer becomes an error naming only the status code; the body is not decoded.
  if (!statusOK(raw.Response.StatusCode)) {
    return Error::New("fetch update plan via fabric: status " + std::to_string(raw.Response.StatusCode));
  }
  auto plan = decodeNodeUpdatePlanResponse(raw.Response.Body);
  if (!plan.ok())
    return plan.error().Wrap("decode update plan from fabric service " + std::string(kUpdateServiceControlAPI));
  // The plan is returned only after verifyNodeUpdatePlanAuthority accepts it for the resolved
  // request.
  if (Error verr = verifyNodeUpdatePlanAuthority(resolved, *plan)) return verr;
  return std::move(*plan);
}

namespace {

// encodeNodeUpdateStatusRequest is the status body as it goes on the wire.
std::string encodeNodeUpdateStatusRequest(const NodeUpdateStatusRequest& status) {
  return json::Encode(ToJSON(status));
}

}  // namespace

Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                       const NodeUpdateStatusRequest& status,
                                       const UpdateFabricTransportFactory& newTransport) {
  UpdateFabric fabric(newTransport);
  return ReportNodeUpdateStatusForRequest(ctx, request, status, fabric);
}

Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                       const NodeUpdateStatusRequest& status, UpdateFabric& fabric) {
  UpdateRequest resolved = request;
  if (Error err = resolveUpdateRequest(resolved)) return err;
  UpdateFabricRawResult raw;
  // Sent without 0-RTT data, unlike the plan fetch.
  Error err = fabric.Raw(ctx, "POST", nodeUpdateStatusPath(resolved), encodeNodeUpdateStatusRequest(status), resolved,
                         kUpdateServiceControlAPI, &raw);
  if (!raw.RouteAvailable) return Error::New("fabric update status route unavailable");
  if (err) return err;
  if (!statusOK(raw.Response.StatusCode)) {
    return Error::New("report update status via fabric: status " + std::to_string(raw.Response.StatusCode));
  }
  return {};
}

// Fields are read into out in place, so callers pass a fresh envelope, as
// downloadUpdateArtifactViaFabric does.
Error FromJSON(const json::Value& v, fabricArtifactEnvelope* out) {
  json::ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("artifact_id", &out->ArtifactID);
  r.String("product", &out->Product);
  r.String("version", &out->Version);
  r.String("data_base64", &out->DataBase64);
  r.String("sha256", &out->SHA256);
  r.Int64("size_bytes", &out->SizeBytes);
  r.String("distributor_id", &out->DistributorID);
  return r.Finish();
}

json::Value ToJSON(const fabricArtifactEnvelope& e) {
  // Empty strings and a zero size are left out; data_base64 is written every time, even empty.
  json::Value v = json::Value::Object();
  if (!e.SchemaVersion.empty()) v.Set("schema_version", json::Value::String(e.SchemaVersion));
  if (!e.ArtifactID.empty()) v.Set("artifact_id", json::Value::String(e.ArtifactID));
  if (!e.Product.empty()) v.Set("product", json::Value::String(e.Product));
  if (!e.Version.empty()) v.Set("version", json::Value::String(e.Version));
  v.Set("data_base64", json::Value::String(e.DataBase64));
  if (!e.SHA256.empty()) v.Set("sha256", json::Value::String(e.SHA256));
  if (e.SizeBytes != 0) v.Set("size_bytes", json::Value::Int(e.SizeBytes));
  if (!e.DistributorID.empty()) v.Set("distributor_id", json::Value::String(e.DistributorID));
  return v;
}

base::Result<std::string> writeFabricArtifact(std::string_view expectedSHA256, int64_t expectedSize,
                                              const fabricArtifactEnvelope& envelope) {
  // Padded standard base64 first, then unpadded; on failure the error reported is the unpadded
  // attempt's.
  const std::string encoded = TrimSpace(envelope.DataBase64);
  auto data = base::Base64Decode(encoded, base::Base64Kind::kStd);
  if (!data.ok()) {
    data = base::Base64Decode(encoded, base::Base64Kind::kRawStd);
    if (!data.ok()) return data.error().Wrap("decode fabric artifact payload");
  }

  // A positive expected size from the plan wins over the envelope's; when neither is positive, no
  // size check is made. Example: expected 0, envelope 1024 and 1000 decoded bytes give a mismatch.
  int64_t wantSize = expectedSize >= 1 ? expectedSize : envelope.SizeBytes;
  const int64_t gotSize = static_cast<int64_t>(data->size());
  if (wantSize >= 1 && wantSize != gotSize) {
    return Error::New("fabric artifact size mismatch: got " + std::to_string(gotSize) + " want " +
                      std::to_string(wantSize));
  }

  // Likewise the plan's digest wins over the envelope's; the wanted hex is lowercased before the
  // compare, and with no digest from either side the bytes are written without a digest check.
  std::string wantDigest = TrimSpace(expectedSHA256);
  if (wantDigest.empty()) wantDigest = TrimSpace(envelope.SHA256);
  const std::string gotDigest = base::Sha256Hex(*data);
  if (!wantDigest.empty() && base::ToLower(wantDigest) != gotDigest) {
    return Error::New("fabric artifact checksum mismatch: got " + gotDigest + " want " + wantDigest);
  }

  // Created in the temp dir; on success its path goes to the caller, who owns the file from then
  // on.
  auto temp = base::CreateTempFile(base::TempDir(), kFabricArtifactTempPattern, "");
  if (!temp.ok()) return temp.error();
  Error err = base::WriteAll(temp->fd.get(), *data, temp->path);
  // A close error is kept only when the write succeeded, so the first failure is reported; either
  // failure removes the partial file.
  if (Error e = temp->fd.Close(temp->path); e && !err) err = e;
  if (err) {
    ::unlink(temp->path.c_str());
    return err;
  }
  return temp->path;
}

Error checkFabricArtifactSize(int64_t sizeBytes) {
  // Sizes up to the limit pass, including zero and negative values.
  if (sizeBytes <= kMaxFabricArtifactBytes) return {};
  return Error::New("update artifact of " + std::to_string(sizeBytes) + " bytes exceeds the " +
                    std::to_string(kMaxFabricArtifactBytes) + " bytes one fabric frame can carry");
}

Error downloadUpdateArtifact(const base::Context& ctx, const UpdateRequest& request, const NodeUpdatePlan& plan,
                             UpdateArtifactDownload* out, const UpdateFabricTransportFactory& newTransport) {
  UpdateFabric fabric(newTransport);
  return downloadUpdateArtifact(ctx, request, plan, out, fabric);
}

Error downloadUpdateArtifact(const base::Context& ctx, const UpdateRequest& request, const NodeUpdatePlan& plan,
                             UpdateArtifactDownload* out, UpdateFabric& fabric) {
  *out = UpdateArtifactDownload{};
  // Both plan checks come before any record or network work.
  if (!plan.Artifact) return Error::New("update plan has no artifact");
  if (Error err = checkFabricArtifactSize(plan.Artifact->SizeBytes)) return err;
  UpdateRequest routed = request;
  // Fresh records from a signed plan are used only by a request that already
  // has records of its own.
  std::string planRecords = TrimSpace(plan.FabricRegistryRecords);
  if (!TrimSpace(routed.FabricRegistryRecordsJSON).empty() && !planRecords.empty()) {
    routed.FabricRegistryRecordsJSON = std::move(planRecords);
  }
  // Nothing is fetched without records, since Raw would find no route for any service.
  if (TrimSpace(routed.FabricRegistryRecordsJSON).empty()) return Error::New("fabric update artifact unavailable");
  return downloadUpdateArtifactViaFabric(ctx, routed, plan, out, fabric);
}

Error downloadUpdateArtifactViaFabric(const base::Context& ctx, const UpdateRequest& request,
                                      const NodeUpdatePlan& plan, UpdateArtifactDownload* out,
                                      const UpdateFabricTransportFactory& newTransport) {
  UpdateFabric fabric(newTransport);
  return downloadUpdateArtifactViaFabric(ctx, request, plan, out, fabric);
}

Error downloadUpdateArtifactViaFabric(const base::Context& ctx, const UpdateRequest& request,
                                      const NodeUpdatePlan& plan, UpdateArtifactDownload* out, UpdateFabric& fabric) {
  *out = UpdateArtifactDownload{};
  // The same path is asked of each service in turn.
  const std::string path = fabricArtifactPath(request, plan);
  // Plan digest and size go to writeFabricArtifact, which uses the envelope's only when these are
  // empty or not positive.
  const std::string wantDigest = plan.Artifact ? plan.Artifact->SHA256 : std::string();
  const int64_t wantSize = plan.Artifact ? plan.Artifact->SizeBytes : 0;
  Error last;
  // Order is update-cache, update-store, then control-api. A service without a route is skipped
  // without touching last; any other failure is kept in last and the next service is tried.
  for (const char* service : {kUpdateServiceUpdateCache, kUpdateServiceUpdateStore, kUpdateServiceControlAPI}) {
    UpdateFabricRawResult raw;
    Error err = fabric.Raw(ctx, "GET", path, "", request, service, &raw);
    if (!raw.RouteAvailable) continue;
    if (err) {
      last = err;
      continue;
    }
    if (!statusOK(raw.Response.StatusCode)) {
      last = Error::New("fetch update artifact via fabric service " + std::string(service) + ": status " +
                        std::to_string(raw.Response.StatusCode));
      continue;
    }
    auto parsed = json::Parse(raw.Response.Body);
    if (!parsed.ok()) {
      last = parsed.error();
      continue;
    }
    fabricArtifactEnvelope envelope;
    if (Error perr = FromJSON(*parsed, &envelope)) {
      last = perr;
      continue;
    }
    // The distributor id is recorded before the payload is checked, so it stays even if that
    // service's artifact is rejected and a later service supplies it.
    if (!envelope.DistributorID.empty()) out->DistributorIDs.push_back(envelope.DistributorID);
    auto written = writeFabricArtifact(wantDigest, wantSize, envelope);
    if (!written.ok()) {
      last = written.error();
      continue;
    }
    out->Path = std::move(*written);
    return {};
  }
  // last is the failure of the latest service that had a route; with none, the generic message
  // names all three services.
  if (last) return last;
  return Error::New("fabric update artifact unavailable: no update-cache/update-store/control-api route");
}

}  // namespace zel::hostagent
