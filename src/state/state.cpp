#include "state/state.h"

#include "base/files.h"
#include "base/json.h"

namespace zel::state {

namespace {
// The node agent writes a few kilobytes; the cap keeps a corrupt or hostile
// file from being read into memory whole.
constexpr size_t kMaxIdentityFileSize = 4 << 20;
}  // namespace

base::Result<Identity> Load(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxIdentityFileSize);
  if (!data.ok()) return data.error();
  auto parsed = base::json::Parse(*data);
  if (!parsed.ok()) return parsed.error();
  Identity id;
  base::json::ObjectReader r(*parsed);
  r.String("node_id", &id.NodeID);
  r.String("cluster_id", &id.ClusterID);
  r.String("node_name", &id.NodeName);
  r.String("node_fingerprint", &id.NodeFingerprint);
  r.String("public_key", &id.PublicKey);
  r.String("identity_status", &id.IdentityStatus);
  r.String("pending_join_request_id", &id.PendingJoinRequestID);
  r.String("cluster_authority_public_key", &id.ClusterAuthorityPublicKey);
  r.String("cluster_authority_fingerprint", &id.ClusterAuthorityFingerprint);
  r.Raw("cluster_authority_quorum", &id.ClusterAuthorityQuorum);
  r.Time("created_at", &id.CreatedAt);
  r.Time("updated_at", &id.UpdatedAt);
  if (base::Error err = r.Finish()) return err;
  return id;
}

}  // namespace zel::state
