/*
 * Completes an update request in place, in this order: signed runtime records, identity file,
 * validation, node-id fallback, stored current version, stored trigger. Normalize runs again after
 * each step that changes fields, so later steps see trimmed values.
 */
#include "hostagent/update/update_resolve.h"

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "state/state.h"

namespace zel::hostagent {

using base::TrimSpace;

base::Error resolveUpdateRequest(UpdateRequest& request) {
  request = request.Normalize();
  // The request is normalised first so a padded StateDir still finds the runtime file. Its records
  // are taken only when that file verifies.
  applySignedControlPlaneRuntimeState(request);
  request = request.Normalize();
  const std::string identityPath = base::JoinPath(request.StateDir, state::kIdentityFileName);
  // An identity file that exists but cannot be read counts as absent; when
  // that leaves settings missing, the error says why.
  base::Error unreadable;
  if (!request.StateDir.empty()) {
    // Identity values replace the options only where they are non-empty, so a partial identity
    // keeps the given node or cluster id.
    if (auto identity = state::Load(identityPath); identity.ok()) {
      if (auto v = TrimSpace(identity->NodeID); !v.empty()) request.NodeID = v;
      if (auto v = TrimSpace(identity->ClusterID); !v.empty()) request.ClusterID = v;
      if (auto v = TrimSpace(identity->ClusterAuthorityPublicKey); !v.empty()) request.ClusterAuthorityPublicKey = v;
    } else if (!base::IsNotExist(identity.error())) {
      unreadable = identity.error();
    }
  }
  request = request.Normalize();
  if (base::Error err = request.Validate()) {
    if (unreadable) {
      // When validation fails and the identity file could not be read, the unreadable file's
      // message is attached, so the list of missing settings comes with its cause.
      return err.Wrap("node identity " + identityPath + " is unreadable (" + unreadable.message() + ")");
    }
    return err;
  }
  // Validate allows an empty node id when a state directory is set. A missing identity file or a
  // blank id here means the node awaits approval, not a hard failure.
  if (request.NodeID.empty()) {
    auto identity = state::Load(identityPath);
    if (!identity.ok()) {
      if (base::IsNotExist(identity.error())) return ErrNodeIdentityNotReady;
      return identity.error().Wrap("read node identity " + identityPath);
    }
    std::string nodeID = TrimSpace(identity->NodeID);
    if (nodeID.empty()) return ErrNodeIdentityNotReady;
    request.NodeID = nodeID;
  }
  // Stored state is loaded through its signature check. It counts only when it names the same
  // product and carries a version.
  if (TrimSpace(request.CurrentVersion).empty()) {
    if (auto stored = loadUpdateState(request.StateDir, request.Product);
        stored.ok() && stored->Product == request.Product && !stored->CurrentVersion.empty()) {
      request.CurrentVersion = stored->CurrentVersion;
    }
  }
  if (!request.StateDir.empty()) {
    // A trigger that fails to load is ignored, and the preferred lists stay as given.
    if (auto trigger = loadUpdateTrigger(request.StateDir); trigger.ok()) {
      request.PreferredUpdateServiceNodeIDs = trigger->UpdateServiceCandidateNodeIDs;
      request.PreferredUpdateServiceEndpoints = trigger->UpdateServiceCandidateEndpoints;
    }
  }
  return {};
}

}  // namespace zel::hostagent
