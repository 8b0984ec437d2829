// The update pipeline's client of the cluster's control services. Every
// request travels over the fabric: signed registry records name the
// endpoints of "control-api", "update-cache" and "update-store", and the
// request is forwarded to each resolved endpoint in turn, over the run's one
// transport, until one answers. Artifacts arrive the same way, as
// base64 inside a JSON envelope, and are checked against size and digest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_status.h"
#include "mesh/fabric_transport.h"

namespace zel::mesh {
class FabricRegistry;
}

namespace zel::hostagent {

inline constexpr char kUpdateServiceControlAPI[] = "control-api";

// UpdateFabricTransportFactory makes the transport of one run (an
// UpdateFabric); an empty factory means newUpdateFabricTransport.
using UpdateFabricTransportFactory = std::function<std::shared_ptr<mesh::FabricTransport>(const UpdateRequest&)>;

// newUpdateFabricTransport is a fresh QUIC transport (300 s idle TTL, 64
// streams per connection, keep-alive pings so that the run's connection
// outlives a long health wait) that announces the request's node id as its
// peer id when there is one, and keeps the session tickets of pinned peers
// in the state directory's "fabric-resumption.json" when there is one.
std::shared_ptr<mesh::FabricTransport> newUpdateFabricTransport(const UpdateRequest& request);

struct UpdateFabricRawResult;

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
  // error is returned. earlyData lets a request that is safe to repeat go
  // in 0-RTT data on a resumed connection.
  base::Error Raw(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                  const UpdateRequest& request, std::string_view service, UpdateFabricRawResult* out,
                  bool earlyData = false);

 private:
  struct Verified;
  base::Result<mesh::FabricRegistry*> registryFor(const UpdateRequest& request, const std::string& key,
                                                  const std::string& service);

  UpdateFabricTransportFactory newTransport_;
  std::shared_ptr<mesh::FabricTransport> transport_;
  std::vector<std::unique_ptr<Verified>> verified_;
};

// FetchNodeUpdatePlan resolves its own copy of the request, asks the control
// API for the node's plan and returns it only when it verifies against the
// authority pinned in the node's identity file.
// With a transport factory instead of the run's fabric, each of these
// operations makes a fabric of its own for the one call.
base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 UpdateFabric& fabric);
base::Result<NodeUpdatePlan> FetchNodeUpdatePlan(const base::Context& ctx, const UpdateRequest& request,
                                                 const UpdateFabricTransportFactory& newTransport = {});

// ReportNodeUpdateStatusForRequest resolves its own copy of the request and
// posts one status record to the control API; a status outside 2xx fails.
base::Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                             const NodeUpdateStatusRequest& status, UpdateFabric& fabric);
base::Error ReportNodeUpdateStatusForRequest(const base::Context& ctx, const UpdateRequest& request,
                                             const NodeUpdateStatusRequest& status,
                                             const UpdateFabricTransportFactory& newTransport = {});

}  // namespace zel::hostagent
