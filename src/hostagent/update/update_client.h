// The update pipeline's client of the cluster's control services. Every
// request travels over the fabric: signed registry records name the
// endpoints of "control-api", "update-cache" and "update-store", and the
// request is forwarded to each resolved endpoint in turn until one answers,
// over the one transport of the run. Artifacts arrive the same way, as
// base64 inside a JSON envelope, and are checked against size and digest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/control.h"
#include "fabric/frame.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_status.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/registry_gossip.h"
#include "mesh/registry_store.h"

namespace zel::hostagent {

inline constexpr char kUpdateServiceControlAPI[] = "control-api";
inline constexpr char kUpdateServiceUpdateCache[] = "update-cache";
inline constexpr char kUpdateServiceUpdateStore[] = "update-store";
// What this agent can do with an artifact, told to the control API with
// every plan request.
inline constexpr char kUpdateExecutorCapabilities[] = "fabric_artifact";
inline constexpr char kFabricArtifactTempPattern[] = "zel-fabric-update-artifact-";

// UpdateFabricTransportFactory makes the transport of one run (an
// UpdateFabric); an empty factory means newUpdateFabricTransport.
using UpdateFabricTransportFactory = std::function<std::shared_ptr<mesh::FabricTransport>(const UpdateRequest&)>;

// newUpdateFabricTransport is a fresh QUIC transport (300 s idle TTL, 64
// streams per connection, keep-alive pings so that the run's connection
// outlives a long health wait) that announces the request's node id as its
// peer id when there is one.
std::shared_ptr<mesh::FabricTransport> newUpdateFabricTransport(const UpdateRequest& request);

// UpdateFabricRawResult is the control response, and whether the request
// had a route at all: false only when it has no registry records (no error)
// or when the control request cannot be encoded (with that error).
struct UpdateFabricRawResult {
  client::RawControlResponse Response{};
  bool RouteAvailable = false;
};

// UpdateFabric is the fabric side of one command or loop run. Every control
// request, status report and download of the run goes through its one
// transport (made at first use, closed with it), so services that share an
// address and certificate share one QUIC connection, each request on its own
// stream with its own frames. Registry records are verified once per records
// text, each under the issuers of its own service. There is no probe round
// trip: the first answer an endpoint gives proves it live and promotes its
// record for the rest of the run; a record none of whose endpoints answers
// is passed over, for that request, for the next scope's. One caller at a
// time.
class UpdateFabric {
 public:
  explicit UpdateFabric(UpdateFabricTransportFactory newTransport = {});
  ~UpdateFabric();
  UpdateFabric(const UpdateFabric&) = delete;
  UpdateFabric& operator=(const UpdateFabric&) = delete;

  // Raw carries one control request to the named service (blank:
  // "control-api"): the service is resolved in scope "cluster", the
  // preferred update service endpoints go first and each endpoint gets 5 s.
  // Any status code is returned as is; when every endpoint failed, the last
  // error is returned.
  base::Error Raw(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                  const UpdateRequest& request, std::string_view service, UpdateFabricRawResult* out);

 private:
  struct Verified;
  base::Result<mesh::FabricRegistry*> registryFor(const UpdateRequest& request, const std::string& key);

  UpdateFabricTransportFactory newTransport_;
  std::shared_ptr<mesh::FabricTransport> transport_;
  std::vector<std::unique_ptr<Verified>> verified_;
};

// updateRawViaFabric is UpdateFabric::Raw on the run's fabric, or, given a
// transport factory, on a fabric of its own made for this one request.
base::Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, const UpdateRequest& request, std::string_view service,
                               UpdateFabricRawResult* out, UpdateFabric& fabric);
base::Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, const UpdateRequest& request, std::string_view service,
                               UpdateFabricRawResult* out, const UpdateFabricTransportFactory& newTransport = {});

// updateFabricTrustedIssuers is the issuer list for records of one service: the pinned key
// as "cluster-authority" in role "control-authority", and for update caches
// and stores also in role "update-authority", each limited to the service.
std::vector<mesh::FabricRegistryTrustedIssuer> updateFabricTrustedIssuers(std::string_view publicKey,
                                                                          std::string_view service);

// preferredUpdateServiceEndpoints moves the endpoints whose address (trimmed,
// trailing "/" removed, case-sensitive) is among the preferred addresses to
// the front, in the order of that list; the rest keep their order.
std::vector<mesh::FabricRegistryEndpoint> preferredUpdateServiceEndpoints(
    const std::vector<mesh::FabricRegistryEndpoint>& endpoints, const std::vector<std::string>& preferred);

// decodeUpdateFabricRegistryPublicKey is the 32-byte key that signs registry
// records: the request's key, else the one pinned in identity.json, in
// standard base64 with or without padding or URL-safe base64 without.
base::Result<std::string> decodeUpdateFabricRegistryPublicKey(const UpdateRequest& request);

// Control API paths. Cluster id, node id and artifact id are escaped as
// path segments; queries are form-encoded with sorted keys.
std::string escapeUpdatePathSegment(std::string_view segment);
std::string nodeUpdatePlanPath(const UpdateRequest& request);
std::string nodeUpdateStatusPath(const UpdateRequest& request);
// fabricArtifactPath names the artifact by id when the plan's artifact has
// one, else by product, version and platform.
std::string fabricArtifactPath(const UpdateRequest& request, const NodeUpdatePlan& plan);

// FetchNodeUpdatePlan resolves its own copy of the request, asks the control
// API for the node's plan and returns it only when it verifies against the
// authority pinned in the node's identity file.
// With a transport factory instead of the run's fabric, each of these
// operations makes a fabric of its own for the one call.
base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 UpdateFabric& fabric);
base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 const UpdateFabricTransportFactory& newTransport = {});

// encodeNodeUpdateStatusRequest is the status body as it goes on the wire.
std::string encodeNodeUpdateStatusRequest(const NodeUpdateStatusRequest& status);

// ReportNodeUpdateStatusForRequest resolves its own copy of the request and
// posts one status record to the control API; a status outside 2xx fails.
base::Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                             const NodeUpdateStatusRequest& status, UpdateFabric& fabric);
base::Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                             const NodeUpdateStatusRequest& status,
                                             const UpdateFabricTransportFactory& newTransport = {});

// fabricArtifactEnvelope is the body of a successful artifact response.
struct fabricArtifactEnvelope {
  std::string SchemaVersion{};  // schema_version, omitted when empty
  std::string ArtifactID{};     // artifact_id, omitted when empty
  std::string Product{};        // product, omitted when empty
  std::string Version{};        // version, omitted when empty
  std::string DataBase64{};     // data_base64: standard base64, padded or not
  std::string SHA256{};         // sha256, omitted when empty: used when the plan has none
  int64_t SizeBytes = 0;        // size_bytes, omitted when zero: used when the plan has none
  std::string DistributorID{};  // distributor_id, omitted when empty
};
base::Error FromJSON(const base::json::Value& v, fabricArtifactEnvelope* out);
base::json::Value ToJSON(const fabricArtifactEnvelope& e);

// writeFabricArtifact decodes the envelope's data, checks the size and then
// the SHA-256 digest (the plan's expectations first, else the envelope's;
// letter case of the digest does not matter) and writes the bytes to a new
// mode-0600 temporary file whose path it returns. On failure no file is left.
base::Result<std::string> writeFabricArtifact(std::string_view expectedSHA256, int64_t expectedSize,
                                              const fabricArtifactEnvelope& envelope);

// An artifact travels whole in one answer frame, base64 inside the artifact
// envelope inside the forward envelope. The smallest answer that can carry
// it is this prefix, the unpadded base64 text and this suffix, so
// kMaxFabricArtifactBytes is the largest artifact that can ever arrive.
inline constexpr std::string_view kMinimalArtifactAnswerPrefix =
    R"({"payload":{"status_code":200,"body":{"data_base64":")";
inline constexpr std::string_view kMinimalArtifactAnswerSuffix = R"("}}})";
inline constexpr int64_t kMaxFabricArtifactBase64 = fabric::MaxFramePayload -
                                                    static_cast<int64_t>(kMinimalArtifactAnswerPrefix.size()) -
                                                    static_cast<int64_t>(kMinimalArtifactAnswerSuffix.size());
// Unpadded base64 of n bytes takes ceil(4n/3) characters.
inline constexpr int64_t kMaxFabricArtifactBytes = kMaxFabricArtifactBase64 * 3 / 4;

// checkFabricArtifactSize refuses, before anything is fetched, an artifact
// whose announced size no fabric frame can carry, naming both sizes.
base::Error checkFabricArtifactSize(int64_t sizeBytes);

// UpdateArtifactDownload is the artifact file (the caller removes it) and
// the distributors that served envelopes, gathered also when the download
// fails.
struct UpdateArtifactDownload {
  std::string Path{};
  std::vector<std::string> DistributorIDs{};
};

// downloadUpdateArtifact fetches the plan's artifact through the fabric for
// an already resolved request; an artifact too large for one frame is
// refused first (checkFabricArtifactSize). The plan's fresh registry records
// replace the request's, but only when the request has records of its own.
base::Error downloadUpdateArtifact(const base::Context& ctx, const UpdateRequest& request, const NodeUpdatePlan& plan,
                                   UpdateArtifactDownload* out, UpdateFabric& fabric);
base::Error downloadUpdateArtifact(const base::Context& ctx, const UpdateRequest& request, const NodeUpdatePlan& plan,
                                   UpdateArtifactDownload* out, const UpdateFabricTransportFactory& newTransport = {});
// downloadUpdateArtifactViaFabric asks "update-cache", "update-store" and
// "control-api" in that order and returns the first artifact that checks
// out, else the last error.
base::Error downloadUpdateArtifactViaFabric(const base::Context& ctx, const UpdateRequest& request,
                                            const NodeUpdatePlan& plan, UpdateArtifactDownload* out,
                                            UpdateFabric& fabric);
base::Error downloadUpdateArtifactViaFabric(const base::Context& ctx, const UpdateRequest& request,
                                            const NodeUpdatePlan& plan, UpdateArtifactDownload* out,
                                            const UpdateFabricTransportFactory& newTransport = {});

}  // namespace zel::hostagent
