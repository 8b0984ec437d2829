// The update pipeline's client of the cluster's control services. Every
// request travels over the fabric: signed registry records name the
// endpoints of "control-api", "update-cache" and "update-store", a fresh
// transport probes them, and the request is forwarded to each resolved
// endpoint in turn until one answers. Artifacts arrive the same way, as
// base64 inside a JSON envelope, and are checked against size and digest.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_status.h"
#include "mesh/fabric_transport.h"

namespace zel::hostagent {

inline constexpr char kUpdateServiceControlAPI[] = "control-api";

// UpdateFabricTransportFactory makes the transport of one control request.
// Every call builds its own and closes it when done; an empty factory means
// newUpdateFabricTransport.
using UpdateFabricTransportFactory = std::function<std::shared_ptr<mesh::FabricTransport>(const UpdateRequest&)>;

// newUpdateFabricTransport is a fresh QUIC transport (300 s idle TTL, 64
// streams per connection) that announces the request's node id as its peer
// id when there is one.
std::shared_ptr<mesh::FabricTransport> newUpdateFabricTransport(const UpdateRequest& request);

// FetchNodeUpdatePlan resolves its own copy of the request, asks the control
// API for the node's plan and returns it only when it verifies against the
// authority pinned in the node's identity file.
base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 const UpdateFabricTransportFactory& newTransport = {});

// ReportNodeUpdateStatusForRequest resolves its own copy of the request and
// posts one status record to the control API; a status outside 2xx fails.
base::Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                             const NodeUpdateStatusRequest& status,
                                             const UpdateFabricTransportFactory& newTransport = {});

}  // namespace zel::hostagent
