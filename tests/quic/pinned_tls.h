// The client side of a pinned dial to the test fabric server, shared by the
// QUIC module's tests.
#pragma once

#include <string>
#include <vector>

#include "base/encoding.h"
#include "quic/quic.h"
#include "testfabric/test_fabric_server.h"

namespace zel::quic {

inline QUICTLSConfig PinnedTLS(const std::string& pin) {
  QUICTLSConfig tls;
  tls.NextProtos = {testfabric::kFabricALPN};
  tls.InsecureSkipVerify = true;
  tls.VerifyPeerCertificate = [pin](const std::vector<std::string>& certs) -> base::Error {
    if (certs.empty()) return base::Error::New("no cert");
    if (base::Sha256Hex(certs[0]) != pin) return base::Error::New("pin mismatch");
    return {};
  };
  return tls;
}

}  // namespace zel::quic
