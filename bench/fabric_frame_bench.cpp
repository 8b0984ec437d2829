// Frames encoded and decoded per second, for a control-sized and a large
// payload.
#include <benchmark/benchmark.h>

#include <string>

#include "fabric/frame.h"
#include "fabric/session.h"

namespace {

using zel::fabric::Frame;

Frame dataFrame(size_t payload) {
  // Every benchmark frame is a control-class data frame on stream 3 whose payload is the requested
  // number of 'p' bytes.
  return Frame{.Type = zel::fabric::FrameData,
               .TrafficClass = zel::fabric::TrafficClassControl,
               .StreamID = 3,
               .Sequence = 1,
               .Payload = std::string(payload, 'p')};
}

void BM_WriteFrame(benchmark::State& state) {
  Frame f = dataFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh writer each iteration starts empty, so frames do not pile up, and its allocation is
    // part of the timing.
    zel::fabric::StringWriter w;
    // WriteFrame's error is truthy on failure.
    if (zel::fabric::WriteFrame(w, f)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(w.data().data());
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes counted per frame are the header plus the payload, e.g. FrameHeaderSize + 256 for the
  // small case.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(zel::fabric::FrameHeaderSize + f.Payload.size()));
}
BENCHMARK(BM_WriteFrame)->Arg(256)->Arg(64 << 10);

void BM_ReadFrame(benchmark::State& state) {
  // Encoded once before the loop; each iteration reads through a fresh reader over the same wire
  // bytes, so every read starts at the frame's beginning.
  std::string wire = zel::fabric::EncodeFrame(dataFrame(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    zel::fabric::StringReader r(wire);
    zel::base::Result<Frame> f = zel::fabric::ReadFrame(r);
    if (!f.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ReadFrame)->Arg(256)->Arg(64 << 10);

// A data frame through the session: validation, bookkeeping and the SHA-256
// acknowledgement.
void BM_SessionData(benchmark::State& state) {
  // The stream opened below starts with 32 credits.
  zel::fabric::Session s(zel::fabric::SessionConfig{.InitialStreamCredit = 32});
  if (s.OpenStream(3, zel::fabric::TrafficClassControl)) state.SkipWithError("open failed");
  Frame f = dataFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The same frame, sequence 1, is handed to the session on every iteration.
    auto r = s.HandleFrame(f);
    if (!r.ok()) state.SkipWithError("handle failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionData)->Arg(256)->Arg(64 << 10);

}  // namespace
