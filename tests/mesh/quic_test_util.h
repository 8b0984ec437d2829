// Shared helpers of the QUIC transport tests: a running test fabric server
// and a few waits that poll a condition instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mesh/fabric_quic_transport.h"
#include "testfabric/test_fabric_server.h"

namespace zel::mesh::testing {

using namespace std::chrono_literals;

// Generous: the machine is shared and may be loaded.
inline constexpr auto kWait = std::chrono::seconds(20);

inline bool Eventually(const std::function<bool()>& cond, base::Duration timeout = kWait) {
  auto until = base::Clock::now() + timeout;
  while (base::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

inline std::unique_ptr<testfabric::TestFabricServer> StartServer(testfabric::ServerOptions opts = {}) {
  auto srv = testfabric::TestFabricServer::Start(std::move(opts));
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

inline FabricTransportTarget TargetFor(const testfabric::TestFabricServer& srv, std::string peer = "peer-1") {
  FabricTransportTarget t;
  t.PeerID = std::move(peer);
  t.Endpoint = srv.Addr();
  t.Transport = "quic";
  t.PeerCertSHA256 = srv.CertSHA256();
  return t;
}

inline base::Context Ctx() { return base::Context::Background().WithTimeout(kWait); }

// PingOnce sends a ping on the session and waits for the next frame.
inline base::Result<fabric::Frame> PingOnce(FabricTransportSession& s, uint64_t seq, std::string payload = "hi") {
  fabric::Frame ping{.Type = fabric::FramePing, .Sequence = seq, .Payload = std::move(payload)};
  if (base::Error err = s.Send(Ctx(), ping)) return err;
  fabric::Frame got;
  if (base::Error err = s.Frames().Pop(Ctx(), &got)) return err;
  return got;
}

// PopError waits for the session's next error; nullopt when none came.
inline std::optional<base::Error> PopError(FabricTransportSession& s) {
  base::Error got;
  if (s.Errors().Pop(Ctx(), &got)) return std::nullopt;
  return got;
}

}  // namespace zel::mesh::testing
