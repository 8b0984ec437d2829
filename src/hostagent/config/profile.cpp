/*
 * Loads node-agent join bundles, checks that the install profile inside is the one the cluster
 * authority signed, and maps Docker and native profiles onto RuntimeConfig. A bundle is a JSON
 * object holding the profile under a per-platform key beside cluster_id, cluster_authority,
 * authority_payload and authority_signature. loadJoinBundle reads the file with a size cap and
 * parseJoinBundle finds the profile member. verifyJoinBundleEnvelope must succeed before
 * decodeProfile fills the profile struct. RuntimeConfigFromProfile or nativeRuntimeConfig then
 * builds the RuntimeConfig, and the artifact URL helpers derive download locations from the
 * profile's artifact record and endpoints.
 */
#include "hostagent/config/profile.h"

#include "authority/authority.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "hostagent/config/internal.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::ObjectReader;
using base::json::Value;

// Whitespace-only text counts as blank, e.g. a raw member of "  ".
bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// A join bundle is read whole; anything larger is not a bundle.
inline constexpr size_t kMaxJoinBundleBytes = 64u << 20;

// The bundle's cluster_authority record. Its PublicKey is the key the signature is checked against
// and the key the profile must name.
struct ClusterAuthorityDescriptor {
  std::string SchemaVersion;         // schema_version
  std::string ClusterID;             // cluster_id
  std::string AuthorityState;        // authority_state
  std::string KeyAlgorithm;          // key_algorithm
  std::string PublicKey;             // public_key: standard base64 of 32 bytes
  std::string PublicKeyFingerprint;  // public_key_fingerprint, may be empty
  base::Time CreatedAt;              // created_at
  base::Time UpdatedAt;              // updated_at
};

// The bundle's authority_signature record; its first four fields are copied into
// authority::Signature for VerifyRaw.
struct ClusterSignature {
  std::string SchemaVersion;   // schema_version
  std::string Algorithm;       // algorithm
  std::string KeyFingerprint;  // key_fingerprint
  std::string Signature;       // signature
  base::Time SignedAt;         // signed_at, not used in verification
};

// The join bundle's nested records, read with json::ReadOptional: declared
// beside their records so that argument-dependent lookup finds them.
Error FromJSON(const Value& v, ClusterAuthorityDescriptor* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("authority_state", &out->AuthorityState);
  r.String("key_algorithm", &out->KeyAlgorithm);
  r.String("public_key", &out->PublicKey);
  r.String("public_key_fingerprint", &out->PublicKeyFingerprint);
  r.Time("created_at", &out->CreatedAt);
  r.Time("updated_at", &out->UpdatedAt);
  return r.Finish();
}

Error FromJSON(const Value& v, ClusterSignature* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("algorithm", &out->Algorithm);
  r.String("key_fingerprint", &out->KeyFingerprint);
  r.String("signature", &out->Signature);
  r.Time("signed_at", &out->SignedAt);
  return r.Finish();
}

}  // namespace

// Decodes a docker_image_artifact or node_agent_artifact record; native profiles reuse
// DockerArtifact for their executable.
Error FromJSON(const Value& v, DockerArtifact* out) {
  ObjectReader r(v);
  r.String("kind", &out->Kind);
  r.String("image", &out->Image);
  r.String("media_type", &out->MediaType);
  r.String("file_name", &out->FileName);
  r.StringList("urls", &out->URLs);
  r.String("sha256", &out->SHA256);
  r.Int64("size_bytes", &out->SizeBytes);
  return r.Finish();
}

namespace {

// The members every profile kind shares before its artifact.
template <class Profile>
void readProfileHead(ObjectReader& r, Profile* p) {
  // fabric_registry_records is read raw rather than decoded, so the JSON text can be passed on as
  // FabricRegistryRecordsJSON.
  r.String("schema_version", &p->SchemaVersion);
  r.String("cluster_id", &p->ClusterID);
  r.String("cluster_authority_public_key", &p->ClusterAuthorityPublicKey);
  r.StringList("artifact_endpoints", &p->ArtifactEndpoints);
  r.Raw("fabric_registry_records", &p->FabricRegistryRecords);
}

// The members every profile kind shares from the feature switches on.
template <class Profile>
void readProfileTail(ObjectReader& r, Profile* p) {
  r.Bool("workload_supervision_enabled", &p->WorkloadSupervisionEnabled);
  r.Bool("fabric_runtime_enabled", &p->FabricRuntimeEnabled);
  r.Bool("mesh_production_forwarding_enabled", &p->MeshProductionForwardingEnabled);
  r.Bool("vpn_fabric_session_transport_enabled", &p->VPNFabricSessionTransportEnabled);
  r.Bool("mesh_quic_fabric_enabled", &p->MeshQUICFabricEnabled);
  r.String("mesh_quic_fabric_listen_addr", &p->MeshQUICFabricListenAddr);
  r.Int64("vpn_fabric_session_stream_shards", &p->VPNFabricSessionStreamShards);
  r.Int64("vpn_fabric_quic_max_streams_per_conn", &p->VPNFabricQUICMaxStreamsPerConn);
  r.Int64("vpn_fabric_quic_idle_ttl_seconds", &p->VPNFabricQUICIdleTTLSeconds);
  r.String("fabric_listen_addr", &p->FabricListenAddr);
  r.String("fabric_listen_port_mode", &p->FabricListenPortMode);
  r.Int64("fabric_listen_auto_port_start", &p->FabricListenAutoPortStart);
  r.Int64("fabric_listen_auto_port_end", &p->FabricListenAutoPortEnd);
  r.String("mesh_advertise_endpoint", &p->MeshAdvertiseEndpoint);
  // mesh_advertise_endpoints_json is likewise kept as raw JSON text.
  r.Raw("mesh_advertise_endpoints_json", &p->MeshAdvertiseEndpointsJSON);
  r.String("mesh_advertise_transport", &p->MeshAdvertiseTransport);
  r.String("mesh_connectivity_mode", &p->MeshConnectivityMode);
  r.String("mesh_nat_type", &p->MeshNATType);
  r.String("mesh_site_id", &p->MeshSiteID);
  r.String("mesh_locality_group_id", &p->MeshLocalityGroupID);
  r.String("mesh_nat_group_id", &p->MeshNATGroupID);
  r.String("mesh_region", &p->MeshRegion);
  r.Int64("heartbeat_interval_seconds", &p->HeartbeatIntervalSeconds);
  r.Int64("enrollment_poll_interval_seconds", &p->EnrollmentPollIntervalSeconds);
  r.Int64("enrollment_poll_timeout_seconds", &p->EnrollmentPollTimeoutSeconds);
  r.Int64("production_observation_sink_capacity", &p->ProductionObservationSinkCapacity);
  r.StringList("roles", &p->Roles);
}

// Docker profiles read their artifact and the container and Docker options between the shared head
// and tail.
Error decodeProfile(const Value& v, DockerInstallProfile* p) {
  ObjectReader r(v);
  readProfileHead(r, p);
  // docker_image_artifact may be absent, leaving DockerImageArtifact empty, which
  // dockerArtifactURLs turns into no URLs.
  base::json::ReadOptional(r, "docker_image_artifact", &p->DockerImageArtifact);
  r.String("join_token", &p->JoinToken);
  r.String("node_name", &p->NodeName);
  r.String("image", &p->Image);
  r.String("container_name", &p->ContainerName);
  r.String("state_dir", &p->StateDir);
  r.String("network", &p->Network);
  r.String("restart_policy", &p->RestartPolicy);
  r.Bool("pull_image", &p->PullImage);
  r.Bool("replace", &p->Replace);
  r.Bool("docker_vpn_gateway_enabled", &p->DockerVPNGatewayEnabled);
  readProfileTail(r, p);
  return r.Finish();
}

// Native profiles carry install_dir and startup_mode instead of Docker settings; the Linux and
// Windows loaders both decode through this overload.
Error decodeProfile(const Value& v, NativeInstallProfile* p) {
  ObjectReader r(v);
  readProfileHead(r, p);
  base::json::ReadOptional(r, "node_agent_artifact", &p->NodeAgentArtifact);
  r.String("join_token", &p->JoinToken);
  r.String("node_name", &p->NodeName);
  r.String("state_dir", &p->StateDir);
  r.String("install_dir", &p->InstallDir);
  r.String("startup_mode", &p->StartupMode);
  readProfileTail(r, p);
  return r.Finish();
}

// The parts of a bundle outside the profile. Payload keeps the raw authority_payload text because
// the signature is verified over that text as it stands.
struct Envelope {
  std::string ClusterID;
  std::optional<ClusterAuthorityDescriptor> Authority;
  std::string Payload;  // raw bytes; empty when absent
  std::optional<ClusterSignature> Signature;
};

Error decodeEnvelope(const Value& file, Envelope* env) {
  ObjectReader r(file);
  r.String("cluster_id", &env->ClusterID);
  base::json::ReadOptional(r, "cluster_authority", &env->Authority);
  r.Raw("authority_payload", &env->Payload);
  base::json::ReadOptional(r, "authority_signature", &env->Signature);
  return r.Finish();
}

// A file that fails to parse or is not an object gives the same error as one lacking the profile
// member.
template <class Profile>
base::Result<Profile> parseJoinBundle(std::string_view data, std::string_view profileKey) {
  auto file = base::json::Parse(data);
  const Value* member = nullptr;
  if (file.ok() && file->kind() == base::json::Kind::kObject) member = file->Find(profileKey);
  if (member == nullptr || isBlank(member->RawText())) {
    return Error::New("join bundle envelope is missing signed install profile payload");
  }
  // The member's raw text is both verified and decoded, so the text checked against the signed
  // payload is the text the profile comes from. Nothing is decoded when verification fails.
  if (Error e = verifyJoinBundleEnvelope(data, profileKey, member->RawText())) return e;

  Profile profile;
  if (Error e = decodeProfile(*member, &profile)) return e;
  return profile;
}

// A blank path is refused before any read; otherwise the whole file is read under the 64 MiB cap.
template <class Profile>
base::Result<Profile> loadJoinBundle(std::string_view rawPath, std::string_view profileKey) {
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Error::New("join-bundle is required");
  auto data = base::ReadFileLimited(path, kMaxJoinBundleBytes);
  if (!data.ok()) return data.error();
  return parseJoinBundle<Profile>(*data, profileKey);
}

}  // namespace

// Parses the bundle text itself, so it can be called on text alone. Checks run in a fixed order
// and the first failure is returned: envelope presence, cluster identity, signature,
// signed-profile match, key fingerprint, then the profile's own identity fields.
Error verifyJoinBundleEnvelope(std::string_view fileText, std::string_view profileKey, std::string_view profileRaw) {
  auto file = base::json::Parse(fileText);
  if (!file.ok()) return file.error().Wrap("decode join bundle envelope");
  Envelope env;
  if (Error e = decodeEnvelope(*file, &env)) return e.Wrap("decode join bundle envelope");

  // All three parts absent gives "missing"; one or two absent gives "incomplete".
  const bool payloadMissing = isBlank(env.Payload);
  if (!env.Authority && payloadMissing && !env.Signature) {
    return Error::New("join bundle authority envelope is missing");
  }
  if (!env.Authority || payloadMissing || !env.Signature) {
    return Error::New("join bundle authority envelope is incomplete");
  }
  const ClusterAuthorityDescriptor& authority = *env.Authority;
  const std::string clusterID = TrimSpace(env.ClusterID);
  // The envelope cluster_id must be non-blank and equal the authority's, both compared after
  // trimming.
  if (clusterID.empty() || clusterID != TrimSpace(authority.ClusterID)) {
    return Error::New("join bundle cluster identity is inconsistent");
  }

  authority::Signature sig;
  sig.SchemaVersion = env.Signature->SchemaVersion;
  sig.Algorithm = env.Signature->Algorithm;
  sig.KeyFingerprint = env.Signature->KeyFingerprint;
  sig.Signature = env.Signature->Signature;
  // The signature is checked over the raw payload text before that text is parsed.
  if (Error e = authority::VerifyRaw(authority.PublicKey, env.Payload, sig)) {
    return e.Wrap("verify join bundle authority signature");
  }

  auto payload = base::json::Parse(env.Payload);
  if (!payload.ok()) return payload.error().Wrap("decode join bundle authority payload");
  // The payload must be an object; null passes this check but then has no profile and fails just
  // below.
  if (!payload->IsNull() && payload->kind() != base::json::Kind::kObject) {
    return base::json::ObjectTypeError(*payload).Wrap("decode join bundle authority payload");
  }
  const Value* signedProfile = payload->IsNull() ? nullptr : payload->Find(profileKey);
  if (signedProfile == nullptr || isBlank(signedProfile->RawText())) {
    return Error::New("join bundle authority payload missing " + std::string(profileKey));
  }

  // Both profiles go through CanonicalJSON and the results are compared as strings, rather than
  // comparing the raw texts.
  auto signedCanonical = authority::CanonicalJSON(signedProfile->RawText());
  if (!signedCanonical.ok()) return signedCanonical.error();
  auto usedCanonical = authority::CanonicalJSON(profileRaw);
  if (!usedCanonical.ok()) return usedCanonical.error();
  if (*signedCanonical != *usedCanonical) {
    return Error::New("join bundle profile does not match signed authority payload");
  }

  const std::string publicKey = TrimSpace(authority.PublicKey);
  if (publicKey.empty()) return Error::New("join bundle authority public key is empty");
  const std::string fingerprint = TrimSpace(authority.PublicKeyFingerprint);
  // The fingerprint check runs only when a fingerprint is given. The key must then decode as
  // standard base64 to exactly 32 bytes before its fingerprint is compared.
  if (!fingerprint.empty()) {
    auto keyBytes = base::Base64Decode(publicKey, base::Base64Kind::kStd);
    if (!keyBytes.ok() || keyBytes->size() != 32) return Error::New("join bundle authority public key is invalid");
    if (authority::Fingerprint(*keyBytes) != fingerprint) {
      return Error::New("join bundle authority fingerprint does not match authority public key");
    }
  }

  // Only cluster_id and cluster_authority_public_key are read back from the profile in use, and
  // both are compared after trimming.
  auto profile = base::json::Parse(profileRaw);
  if (!profile.ok()) return profile.error().Wrap("decode join bundle profile identity");
  std::string profileClusterID;
  std::string profileAuthorityKey;
  ObjectReader identity(*profile);
  identity.String("cluster_id", &profileClusterID);
  identity.String("cluster_authority_public_key", &profileAuthorityKey);
  if (Error e = identity.Finish()) return e.Wrap("decode join bundle profile identity");
  profileClusterID = TrimSpace(profileClusterID);
  // Together with the key check below, this makes the profile, the envelope and the authority
  // record agree on cluster and key.
  if (profileClusterID.empty() || profileClusterID != clusterID) {
    return Error::New("join bundle profile cluster_id does not match signed bundle cluster_id");
  }
  profileAuthorityKey = TrimSpace(profileAuthorityKey);
  if (profileAuthorityKey.empty() || profileAuthorityKey != publicKey) {
    return Error::New("join bundle profile authority key does not match signed bundle authority key");
  }
  return {};
}

base::Result<DockerInstallProfile> LoadDockerJoinBundle(std::string_view path) {
  return loadJoinBundle<DockerInstallProfile>(path, kDockerInstallProfileKey);
}

// Runs the same checks as LoadDockerJoinBundle on text already in memory.
base::Result<DockerInstallProfile> ParseDockerJoinBundle(std::string_view fileText) {
  return parseJoinBundle<DockerInstallProfile>(fileText, kDockerInstallProfileKey);
}

// Decodes a bare profile document; no envelope or signature check is made.
base::Result<DockerInstallProfile> DecodeDockerInstallProfile(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed.ok()) return parsed.error();
  DockerInstallProfile profile;
  if (Error e = decodeProfile(*parsed, &profile)) return e;
  return profile;
}

base::Result<LinuxInstallProfile> LoadLinuxJoinBundle(std::string_view path) {
  return loadJoinBundle<LinuxInstallProfile>(path, kLinuxInstallProfileKey);
}

base::Result<WindowsInstallProfile> LoadWindowsJoinBundle(std::string_view path) {
  return loadJoinBundle<WindowsInstallProfile>(path, kWindowsInstallProfileKey);
}

// An explicit URL list is returned as given. Otherwise the trimmed file name loses its leading
// slashes and is joined to each trimmed endpoint stripped of trailing slashes, skipping blank
// endpoints. Endpoints "mirror/dl/" and " " with file "/agent.tar" give just
// "mirror/dl/agent.tar".
std::vector<std::string> dockerArtifactURLs(const DockerInstallProfile& profile) {
  if (!profile.DockerImageArtifact) return {};
  const DockerArtifact& artifact = *profile.DockerImageArtifact;
  if (!artifact.URLs.empty()) return artifact.URLs;
  std::string fileName = TrimSpace(artifact.FileName);
  if (fileName.empty()) return {};
  size_t lead = fileName.find_first_not_of('/');
  fileName = lead == std::string::npos ? std::string() : fileName.substr(lead);
  std::vector<std::string> urls;
  for (const std::string& endpoint : profile.ArtifactEndpoints) {
    std::string base = TrimSpace(endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) continue;
    urls.push_back(base + "/" + fileName);
  }
  return urls;
}

// Most fields are copied untrimmed and left to the config's Normalize; here only the authority key
// and the artifact digest are trimmed.
RuntimeConfig RuntimeConfigFromProfile(const DockerInstallProfile& p) {
  RuntimeConfig c;
  c.ClusterID = p.ClusterID;
  c.ClusterAuthorityPublicKey = TrimSpace(p.ClusterAuthorityPublicKey);
  c.JoinToken = p.JoinToken;
  c.NodeName = p.NodeName;
  c.Image = p.Image;
  c.ContainerName = p.ContainerName;
  c.StateDir = p.StateDir;
  c.Network = p.Network;
  c.RestartPolicy = p.RestartPolicy;
  c.PullImage = p.PullImage;
  c.Replace = p.Replace;
  c.DockerVPNGatewayEnabled = p.DockerVPNGatewayEnabled;
  c.WorkloadSupervisionEnabled = p.WorkloadSupervisionEnabled;
  c.FabricRuntimeEnabled = p.FabricRuntimeEnabled;
  c.MeshProductionForwardingEnabled = p.MeshProductionForwardingEnabled;
  c.VPNFabricSessionTransportEnabled = p.VPNFabricSessionTransportEnabled;
  c.MeshQUICFabricEnabled = p.MeshQUICFabricEnabled;
  c.MeshQUICFabricListenAddr = p.MeshQUICFabricListenAddr;
  c.VPNFabricSessionStreamShards = p.VPNFabricSessionStreamShards;
  c.VPNFabricQUICMaxStreamsPerConn = p.VPNFabricQUICMaxStreamsPerConn;
  c.VPNFabricQUICIdleTTLSeconds = p.VPNFabricQUICIdleTTLSeconds;
  c.FabricListenAddr = p.FabricListenAddr;
  c.FabricListenPortMode = p.FabricListenPortMode;
  c.FabricListenAutoPortStart = p.FabricListenAutoPortStart;
  c.FabricListenAutoPortEnd = p.FabricListenAutoPortEnd;
  c.MeshAdvertiseEndpoint = p.MeshAdvertiseEndpoint;
  c.MeshAdvertiseEndpointsJSON = p.MeshAdvertiseEndpointsJSON;
  c.FabricRegistryRecordsJSON = p.FabricRegistryRecords;
  c.MeshAdvertiseTransport = p.MeshAdvertiseTransport;
  c.MeshConnectivityMode = p.MeshConnectivityMode;
  c.MeshNATType = p.MeshNATType;
  c.MeshSiteID = p.MeshSiteID;
  // A blank or whitespace-only locality group takes the site ID as it stands.
  c.MeshLocalityGroupID = firstNonEmpty(p.MeshLocalityGroupID, p.MeshSiteID);
  c.MeshNATGroupID = p.MeshNATGroupID;
  c.MeshRegion = p.MeshRegion;
  c.HeartbeatIntervalSeconds = p.HeartbeatIntervalSeconds;
  c.EnrollmentPollIntervalSeconds = p.EnrollmentPollIntervalSeconds;
  c.EnrollmentPollTimeoutSeconds = p.EnrollmentPollTimeoutSeconds;
  c.ProductionObservationSinkCap = p.ProductionObservationSinkCapacity;
  // SHA256 and size are set only when the artifact record exists; otherwise they stay empty and 0.
  c.ImageArtifactURLs = dockerArtifactURLs(p);
  if (p.DockerImageArtifact) {
    c.ImageArtifactSHA256 = TrimSpace(p.DockerImageArtifact->SHA256);
    c.ImageArtifactSizeBytes = p.DockerImageArtifact->SizeBytes;
  }
  return c;
}

namespace {

// Drops every leading c, e.g. "//a" gives "a"; a string made only of c becomes empty.
std::string trimLeft(std::string s, char c) {
  size_t b = s.find_first_not_of(c);
  return b == std::string::npos ? std::string() : s.substr(b);
}

}  // namespace

// Same derivation as dockerArtifactURLs, applied to NodeAgentArtifact.
std::vector<std::string> nativeArtifactURLs(const NativeInstallProfile& profile) {
  if (!profile.NodeAgentArtifact) return {};
  const DockerArtifact& artifact = *profile.NodeAgentArtifact;
  if (!artifact.URLs.empty()) return artifact.URLs;
  const std::string fileName = trimLeft(TrimSpace(artifact.FileName), '/');
  if (TrimSpace(artifact.FileName).empty()) return {};
  std::vector<std::string> urls;
  for (const std::string& raw : profile.ArtifactEndpoints) {
    std::string endpoint = TrimSpace(raw);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (endpoint.empty()) continue;
    urls.push_back(endpoint + "/" + fileName);
  }
  return urls;
}

// Only node-agent settings are mapped. Image, ContainerName, Network and RestartPolicy stay empty
// and Replace stays false, so ValidateInstall on this config requires a join token and an
// authority key.
RuntimeConfig nativeRuntimeConfig(const NativeInstallProfile& profile, std::string_view defaultStateDir) {
  RuntimeConfig rc;
  rc.ClusterID = profile.ClusterID;
  rc.JoinToken = profile.JoinToken;
  rc.NodeName = profile.NodeName;
  rc.ClusterAuthorityPublicKey = TrimSpace(profile.ClusterAuthorityPublicKey);
  // A blank profile state directory takes defaultStateDir unchanged.
  rc.StateDir = firstNonEmpty(profile.StateDir, defaultStateDir);
  rc.WorkloadSupervisionEnabled = profile.WorkloadSupervisionEnabled;
  rc.FabricRuntimeEnabled = profile.FabricRuntimeEnabled;
  rc.MeshProductionForwardingEnabled = profile.MeshProductionForwardingEnabled;
  rc.VPNFabricSessionTransportEnabled = profile.VPNFabricSessionTransportEnabled;
  rc.MeshQUICFabricEnabled = profile.MeshQUICFabricEnabled;
  rc.MeshQUICFabricListenAddr = profile.MeshQUICFabricListenAddr;
  rc.VPNFabricSessionStreamShards = profile.VPNFabricSessionStreamShards;
  rc.VPNFabricQUICMaxStreamsPerConn = profile.VPNFabricQUICMaxStreamsPerConn;
  rc.VPNFabricQUICIdleTTLSeconds = profile.VPNFabricQUICIdleTTLSeconds;
  rc.FabricListenAddr = profile.FabricListenAddr;
  rc.FabricListenPortMode = profile.FabricListenPortMode;
  rc.FabricListenAutoPortStart = profile.FabricListenAutoPortStart;
  rc.FabricListenAutoPortEnd = profile.FabricListenAutoPortEnd;
  rc.MeshAdvertiseEndpoint = profile.MeshAdvertiseEndpoint;
  rc.MeshAdvertiseEndpointsJSON = profile.MeshAdvertiseEndpointsJSON;
  rc.MeshAdvertiseTransport = profile.MeshAdvertiseTransport;
  rc.MeshConnectivityMode = profile.MeshConnectivityMode;
  rc.MeshNATType = profile.MeshNATType;
  rc.MeshSiteID = profile.MeshSiteID;
  rc.MeshNATGroupID = profile.MeshNATGroupID;
  rc.MeshRegion = profile.MeshRegion;
  // Registry records are trimmed here, and the locality group falls back to the site ID as in the
  // Docker mapping.
  rc.FabricRegistryRecordsJSON = TrimSpace(profile.FabricRegistryRecords);
  rc.MeshLocalityGroupID = firstNonEmpty(profile.MeshLocalityGroupID, profile.MeshSiteID);
  rc.HeartbeatIntervalSeconds = profile.HeartbeatIntervalSeconds;
  rc.EnrollmentPollIntervalSeconds = profile.EnrollmentPollIntervalSeconds;
  rc.EnrollmentPollTimeoutSeconds = profile.EnrollmentPollTimeoutSeconds;
  rc.ProductionObservationSinkCap = profile.ProductionObservationSinkCapacity;
  return rc;
}

}  // namespace zel::hostagent
