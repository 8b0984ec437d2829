// A transport that notes where its inner transport was asked to connect, so
// that a command that gives up can say which endpoints it tried.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/fabric_transport.h"

namespace zel::mesh {

class RecordingFabricTransport final : public FabricTransport {
 public:
  explicit RecordingFabricTransport(std::shared_ptr<FabricTransport> inner) : inner_(std::move(inner)) {}

  base::Error Close() override;
  base::Result<std::shared_ptr<FabricTransportSession>> Connect(const base::Context& ctx,
                                                                const FabricTransportTarget& target) override;

  // Endpoints lists the trimmed endpoint of every Connect, first use first,
  // each once.
  std::vector<std::string> Endpoints() const;

 private:
  std::shared_ptr<FabricTransport> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> endpoints_;
};

}  // namespace zel::mesh
