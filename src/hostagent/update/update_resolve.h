// Completing an update request from the node's state directory before any
// plan is fetched.
#pragma once

#include "base/error.h"
#include "hostagent/update/update_request.h"

namespace zel::hostagent {

// resolveUpdateRequest fills the request in place: registry records from the
// signed control-plane runtime state, node id, cluster id and authority key
// from identity.json (which outranks the options), the current version from
// the stored update state when none was given, and the preferred update
// services from the stored trigger. It fails with the validation error, with
// ErrNodeIdentityNotReady when the node has no approved identity, or with
// the identity file's error when that is what hides the node id.
base::Error resolveUpdateRequest(UpdateRequest& request);

}  // namespace zel::hostagent
