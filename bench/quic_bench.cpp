// QUIC fabric transport on loopback against the test fabric server:
// Connect-to-first-pong on a fresh transport, round trips on one session,
// and 64 concurrent sessions on one connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mesh/fabric_quic_transport.h"
#include "testfabric/test_fabric_server.h"

namespace {

using namespace std::chrono_literals;
using zel::fabric::Frame;
using zel::fabric::FramePing;

zel::testfabric::TestFabricServer& Server() {
  // A function-local static, so one server is started and shared by all benchmarks; a failed start
  // aborts.
  static auto srv = [] {
    auto s = zel::testfabric::TestFabricServer::Start();
    if (!s.ok()) std::abort();
    return std::move(*s);
  }();
  return *srv;
}

// The target pins the server's certificate hash and asks for the QUIC transport.
zel::mesh::FabricTransportTarget Target() {
  zel::mesh::FabricTransportTarget t;
  t.PeerID = "bench-peer";
  t.Endpoint = Server().Addr();
  t.Transport = "quic";
  t.PeerCertSHA256 = Server().CertSHA256();
  return t;
}

// Each call makes a fresh 30-second deadline, so a slow earlier step does not shorten a later one.
zel::base::Context Ctx() { return zel::base::Context::Background().WithTimeout(30s); }

// Returns true only when the send succeeds, a frame is popped, and it carries the ping's sequence.
bool RoundTrip(zel::mesh::FabricTransportSession& s, uint64_t seq) {
  if (s.Send(Ctx(), Frame{.Type = FramePing, .Sequence = seq, .Payload = "bench"})) return false;
  Frame got;
  return !s.Frames().Pop(Ctx(), &got) && got.Sequence == seq;
}

// Fresh transport each time: dial, handshake, stream, first answered ping.
void BM_ConnectToFirstPong(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    // The clock starts before the transport is created, so creation, dial, handshake and the first
    // ping are all timed.
    auto start = std::chrono::steady_clock::now();
    auto tr = zel::mesh::NewQUICFabricTransport();
    auto s = tr->Connect(Ctx(), Target());
    if (!s.ok() || !RoundTrip(**s, 1)) {
      state.SkipWithError("connect or ping failed");
      break;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With UseManualTime only this interval is reported; the closes after it are not counted.
    state.SetIterationTime(took);
    samples.push_back(took);
    (void)(*s)->Close();
    (void)tr->Close();
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // The median is the element at index size/2 of the sorted samples: index 2 of 5, or the upper
    // middle of an even count.
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  }
}
BENCHMARK(BM_ConnectToFirstPong)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RoundTripsOneSession(benchmark::State& state) {
  auto tr = zel::mesh::NewQUICFabricTransport();
  auto s = tr->Connect(Ctx(), Target());
  if (!s.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  // The sequence grows every iteration, so each pong must answer the latest ping.
  uint64_t seq = 0;
  for (auto _ : state) {
    if (!RoundTrip(**s, ++seq)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*s)->Close();
  (void)tr->Close();
}
BENCHMARK(BM_RoundTripsOneSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration: a ping on each of 64 sessions sharing one connection, then
// all 64 answers.
void BM_64ConcurrentSessions(benchmark::State& state) {
  auto tr = zel::mesh::NewQUICFabricTransport();
  std::vector<std::shared_ptr<zel::mesh::FabricTransportSession>> sessions;
  // All 64 sessions come from Connect on the same transport.
  for (int i = 0; i < 64; i++) {
    auto s = tr->Connect(Ctx(), Target());
    if (!s.ok()) {
      state.SkipWithError("connect failed");
      return;
    }
    sessions.push_back(*s);
  }
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    for (auto& s : sessions) {
      // Every ping goes out before any answer is read, so all 64 are in flight together.
      if (s->Send(Ctx(), Frame{.Type = FramePing, .Sequence = seq, .Payload = "bench"})) state.SkipWithError("send");
    }
    for (auto& s : sessions) {
      Frame got;
      // Answers are read in session order, and each must carry this round's sequence.
      if (s->Frames().Pop(Ctx(), &got) || got.Sequence != seq) state.SkipWithError("answer");
    }
  }
  // Items are pings, 64 per iteration.
  state.SetItemsProcessed(state.iterations() * 64);
  for (auto& s : sessions) (void)s->Close();
  (void)tr->Close();
}
BENCHMARK(BM_64ConcurrentSessions)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
