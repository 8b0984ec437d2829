/*
 * Wraps another fabric transport and records each distinct trimmed endpoint asked of Connect, in
 * first-request order, before passing the call on; without an inner transport Close succeeds and
 * Connect fails.
 */
#include "mesh/fabric_transport_recorder.h"

#include <algorithm>

#include "base/strings.h"

namespace zel::mesh {

base::Error RecordingFabricTransport::Close() { return inner_ ? inner_->Close() : base::Error{}; }

base::Result<std::shared_ptr<FabricTransportSession>> RecordingFabricTransport::Connect(
    const base::Context& ctx, const FabricTransportTarget& target) {
  {
    std::string endpoint = base::TrimSpace(target.Endpoint);
    std::lock_guard lk(mu_);
    // Blank endpoints are skipped and repeats kept once, so Endpoints lists each address a single
    // time.
    if (!endpoint.empty() && std::find(endpoints_.begin(), endpoints_.end(), endpoint) == endpoints_.end())
      endpoints_.push_back(std::move(endpoint));
  }
  // The endpoint is already recorded here, so a connect that fails for want of a transport still
  // shows up in Endpoints.
  if (!inner_) return base::Error::New("fabric transport is unavailable");
  return inner_->Connect(ctx, target);
}

std::vector<std::string> RecordingFabricTransport::Endpoints() const {
  std::lock_guard lk(mu_);
  return endpoints_;
}

}  // namespace zel::mesh
