// The node identity file that the node agent writes into its state directory;
// the host agent only reads it, above all for the pinned cluster authority.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace zel::state {

inline constexpr char kIdentityFileName[] = "identity.json";

struct Identity {
  std::string NodeID{};                       // node_id
  std::string ClusterID{};                    // cluster_id
  std::string NodeName{};                     // node_name
  std::string NodeFingerprint{};              // node_fingerprint
  std::string PublicKey{};                    // public_key: the node's own key
  std::string IdentityStatus{};               // identity_status
  std::string PendingJoinRequestID{};         // pending_join_request_id
  std::string ClusterAuthorityPublicKey{};    // cluster_authority_public_key: base64 pinned key
  std::string ClusterAuthorityFingerprint{};  // cluster_authority_fingerprint
  std::string ClusterAuthorityQuorum{};       // cluster_authority_quorum: raw JSON, byte for byte
  base::Time CreatedAt{};                     // created_at
  base::Time UpdatedAt{};                     // updated_at
};

// The node agent writes a few kilobytes. Reading stops with an error once a
// file passes this, so a corrupt or hostile one never takes more memory.
inline constexpr size_t kMaxIdentityFileSize = 4u << 20;

// Load reads and decodes the identity file at path. A failure returns the
// step's own error unchanged: the file system's (base::IsNotExist tells a
// missing file; "read PATH: file larger than 4194304 bytes" one over
// kMaxIdentityFileSize) or the JSON decoder's; no partial identity is
// returned.
base::Result<Identity> Load(const std::string& path);

// SecureStateDir guards the identity file that pins the cluster authority
// before it is trusted. With tighten it takes group and world write access
// away from stateDir (as its owner or root; refused elsewhere is not an
// error). It then refuses an identity file that is not a regular file (a
// link included) or that anyone may write, naming its path and mode. A
// missing directory or file is fine: the node is not ready yet, which the
// readers say themselves.
base::Error SecureStateDir(const std::string& stateDir, bool tighten);

}  // namespace zel::state
