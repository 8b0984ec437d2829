// The update pipeline's steps that only its own files and their tests use:
// the fabric client's routing, paths and artifact transfer, the loop's
// host-agent request, the plan's signature checks, the stored state's files,
// the status records of an attempt and the trigger's files and waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/control.h"
#include "fabric/frame.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"
#include "hostagent/update/update_trigger.h"
#include "mesh/registry_gossip.h"
#include "state/state.h"

namespace zel::hostagent {

// The fabric client: routing of one control request, the control API paths
// and the artifact download.

inline constexpr char kFabricArtifactTempPattern[] = "zel-fabric-update-artifact-";

// UpdateFabricRawResult is the control response, and whether the request
// had a route at all: false only when it has no registry records (no error)
// or when the control request cannot be encoded (with that error).
struct UpdateFabricRawResult {
  client::RawControlResponse Response{};
  bool RouteAvailable = false;
};

// updateRawViaFabric is UpdateFabric::Raw on the run's fabric, or, given a
// transport factory, on a fabric of its own made for this one request.
base::Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, const UpdateRequest& request, std::string_view service,
                               UpdateFabricRawResult* out, UpdateFabric& fabric);
base::Error updateRawViaFabric(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, const UpdateRequest& request, std::string_view service,
                               UpdateFabricRawResult* out, const UpdateFabricTransportFactory& newTransport = {});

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
std::string nodeUpdatePlanPath(const UpdateRequest& request);
std::string nodeUpdateStatusPath(const UpdateRequest& request);
// fabricArtifactPath names the artifact by id when the plan's artifact has
// one, else by product, version and platform.
std::string fabricArtifactPath(const UpdateRequest& request, const NodeUpdatePlan& plan);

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

// The update loop's host-agent request.

// hostAgentLoopRequest is the host-agent request of one run: the base
// request with its blank fields filled from the node-agent request.
HostAgentUpdateRequest hostAgentLoopRequest(const HostAgentUpdateRequest& base, const UpdateRequest& nodeRequest);

// The plan's signature checks, shared with the stored state.

base::Result<nodeUpdatePlanAuthorityPayload> decodeNodeUpdatePlanAuthorityPayload(std::string_view raw);

// The texts of one kind of signed record (plan, stored update state,
// control-plane runtime state) for verifyPinnedAuthoritySignature.
struct PinnedAuthorityMessages {
  std::string_view quorumRequired;
  std::string_view quorumPayloadRequired;
  std::string_view quorumRejected;  // prefix of the wrapped quorum error
  std::string_view signatureRequired;
  std::string_view invalidSignature;  // prefix of the wrapped parse error
  std::string_view fingerprintMismatch;
  std::string_view signatureRejected;  // prefix of the wrapped signature error
};

// verifyPinnedAuthoritySignature checks payload against the quorum pinned in
// identity when it has one, else against its single key; the record's
// signature is ignored in quorum mode and its quorum in single-key mode.
base::Error verifyPinnedAuthoritySignature(const state::Identity& identity, std::string_view payload,
                                           std::string_view signatureRaw,
                                           const std::optional<authority::QuorumEnvelope>& quorum,
                                           const PinnedAuthorityMessages& messages);

// The stored update state and control-plane runtime state: their paths and
// files.

// normalizeUpdateProductToken keeps a-z, 0-9, '-', '.' and '_' of the
// trimmed, lower-cased product; everything else is dropped.
std::string normalizeUpdateProductToken(std::string_view product);
std::string updateStatePath(std::string_view stateDir, std::string_view product);
std::string ControlPlaneRuntimePath(std::string_view stateDir);

// writeStateDirFile stores a record the agent owns: the directory is created
// (0700) when missing, and the file, indented with two spaces, replaces the
// old one through a synced temporary sibling (0600), so a crash leaves the
// old or the new record, never a truncated one.
base::Error writeStateDirFile(std::string_view stateDir, const std::string& path, const base::json::Value& record);

// loadUpdateState reads, decodes and verifies the product's stored state; a
// blank state directory reads as a missing file.
base::Result<UpdateState> loadUpdateState(std::string_view stateDir, std::string_view product);
// saveUpdateState writes nothing for a blank state directory or a state
// without a version.
base::Error saveUpdateState(std::string_view stateDir, UpdateState state);
// saveUpdatePlanState records the outcome of an applied or no-op plan.
base::Error saveUpdatePlanState(std::string_view currentVersion, std::string_view containerName, std::string_view image,
                                const UpdateRequest& request, const NodeUpdatePlan& plan);

base::Error saveControlPlaneRuntimeState(std::string_view stateDir, ControlPlaneRuntimeState state);

// applySignedControlPlaneRuntimeState replaces the request's registry
// records with those of a verified control-plane runtime state; any failure
// leaves the request as it was.
void applySignedControlPlaneRuntimeState(UpdateRequest& request);

// The status records of one attempt and the rescue state a failed one
// leaves.

// updateAttemptID joins node, product, target version and (with an artifact)
// the artifact id with ":".
std::string updateAttemptID(const NodeUpdatePlan& plan);
std::map<std::string, base::json::Value> updatePlanStatusPayload(const NodeUpdatePlan& plan);

NodeUpdateStatusRequest statusFromError(std::string_view phase, std::string_view status, const base::Error& err,
                                        const UpdateRequest& request, const NodeUpdatePlan& plan);
NodeUpdateStatusRequest statusFromNoopPlan(const UpdateRequest& request, const NodeUpdatePlan& plan);

// saveUpdateLoopRescueState records a failed attempt in the stored trigger
// and rescue intent when they verify; it never creates either file, and its
// write failures are ignored.
void saveUpdateLoopRescueState(std::string_view reason, const base::Error& err, const UpdateRequest& request);

// The trigger and rescue intent files, and the loops' sleeping and jitter.

inline constexpr char kUpdateTriggerFileName[] = "update-trigger.json";
inline constexpr char kUpdateRescueIntentFileName[] = "update-rescue-intent.json";

// currentUpdateTriggerGeneration is the trimmed generation of a trigger that
// loads and verifies, else empty.
std::string currentUpdateTriggerGeneration(std::string_view stateDir);

bool equalTrimmedStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// sleepUntilUpdateIntervalOrTrigger waits d, looking at the trigger every 5
// seconds; a valid trigger with a generation other than *lastGeneration ends
// the wait early and becomes the new last generation.
base::Error sleepUntilUpdateIntervalOrTrigger(const base::Context& ctx, std::string_view stateDir,
                                              std::chrono::nanoseconds d, std::string* lastGeneration,
                                              WaitClock& clock = SystemWaitClock());

// jitteredDuration spreads base uniformly over [base - base*jitter,
// base + base*jitter]; an empty source means the process-wide one.
std::chrono::nanoseconds jitteredDuration(std::chrono::nanoseconds base, double jitter,
                                          const JitterSource& source = {});

}  // namespace zel::hostagent
