// The dry-run timing's second reference: the same least client as
// fabric_client.go, written on the agent's own QUIC module, so on the same
// QUIC and TLS libraries (ngtcp2, GnuTLS) loaded the same way. One dial with
// the peer's leaf certificate pinned by its SHA-256 and the fabric ALPN, one
// control request in a fabric data frame on a fresh stream, its answer read
// and checked. Exit 0 only when the answer is a 200 control response; any
// failure goes to standard error with exit code 1.
//
//   zel_ref_quic_client -addr 127.0.0.1:PORT -pin HEX -path '/clusters/...'
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/control.h"
#include "fabric/frame.h"
#include "quic/conn.h"

namespace {

using namespace zel;

constexpr uint64_t kControlStreamID = 3;
constexpr uint64_t kSequence = 1;

base::Error run(const std::string& addr, const std::string& pin, const std::string& path) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  quic::QUICTLSConfig tls;
  tls.NextProtos = {"zel-fabric-data-session-v1"};
  // The pin replaces the chain check, as in the agent.
  tls.InsecureSkipVerify = true;
  tls.VerifyPeerCertificate = [&pin](const std::vector<std::string>& raw) -> base::Error {
    if (raw.empty()) return base::Error::New("peer certificate missing");
    if (base::Sha256Hex(raw[0]) != pin) return base::Error::New("peer certificate fingerprint mismatch");
    return {};
  };
  quic::QUICConfig cfg;
  cfg.HandshakeTimeout = std::chrono::seconds(5);
  auto conn = quic::QuicConn::Dial(ctx, addr, tls, cfg);
  if (!conn.ok()) return conn.error();
  auto stream = (*conn)->OpenStream(ctx);
  if (!stream.ok()) return stream.error();

  client::RawControlRequest control;
  control.Method = "GET";
  control.Path = path;
  fabric::Frame request{.Type = fabric::FrameData,
                        .TrafficClass = fabric::TrafficClassControl,
                        .StreamID = kControlStreamID,
                        .Sequence = kSequence,
                        .Payload = client::EncodeRawControlRequest(control)};
  if (auto err = fabric::WriteFrame(**stream, request)) return err;
  (*stream)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (;;) {
    auto frame = fabric::ReadFrame(**stream);
    if (!frame.ok()) return frame.error();
    if (frame->Type != fabric::FrameData || frame->StreamID != kControlStreamID || frame->Sequence != kSequence) {
      continue;
    }
    auto envelope = base::json::Parse(frame->Payload);
    if (!envelope.ok()) return envelope.error();
    if (const auto* e = envelope->Find("error"); e != nullptr && !e->Text().empty()) {
      return base::Error::New("control error: " + std::string(e->Text()));
    }
    const auto* p = envelope->Find("payload");
    if (p == nullptr) return base::Error::New("answer without a payload");
    auto answer = client::DecodeRawControlResponse(p->RawText());
    if (!answer.ok()) return answer.error();
    if (answer->StatusCode != 200) return base::Error::New("status " + std::to_string(answer->StatusCode));
    (void)(*stream)->CloseWrite();
    (*conn)->CloseWithError(0, "closed");
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, pin, path;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-addr") == 0) addr = argv[i + 1];
    if (std::strcmp(argv[i], "-pin") == 0) pin = argv[i + 1];
    if (std::strcmp(argv[i], "-path") == 0) path = argv[i + 1];
  }
  if (addr.empty() || pin.empty() || path.empty()) {
    std::fputs("zel_ref_quic_client: -addr, -pin and -path are required\n", stderr);
    return 2;
  }
  if (auto err = run(addr, pin, path)) {
    std::fprintf(stderr, "zel_ref_quic_client: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
