#include "mesh/quic_session.h"

#include "mesh/quic_transport_internal.h"

namespace zel::mesh {

using base::Error;
using namespace quic_transport_internal;

QuicFabricSession::QuicFabricSession(std::shared_ptr<QUICFabricTransport> owner, std::shared_ptr<QuicConn> conn,
                                     std::shared_ptr<QuicStream> stream, const FabricTransportTarget& target,
                                     bool closeConn, std::string key)
    : owner_(std::move(owner)),
      conn_(std::move(conn)),
      stream_(std::move(stream)),
      frames_(target.InboundBuffer < 1 ? 64 : static_cast<size_t>(target.InboundBuffer)),
      errors_(target.ErrorBuffer < 1 ? 8 : static_cast<size_t>(target.ErrorBuffer)),
      maxPayload_(target.MaxPayload < 1 ? fabric::MaxFramePayload : target.MaxPayload),
      timeout_(target.Timeout),
      closeConn_(closeConn),
      key_(std::move(key)) {}

void QuicFabricSession::Start() {
  auto self = shared_from_this();
  owner_->trackSession(self);
  owner_->Go([self] { self->readLoop(); });
}

Error QuicFabricSession::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] { first = true; });
  if (!first) return {};
  done_.store(true);
  // Waiting readers drain what is queued and then see the queue closed; the
  // reader's own push gives up.
  frames_.Close();
  Error err;
  if (stream_) {
    stream_->CancelRead(0);
    err = stream_->CloseWrite();
  }
  owner_->releaseStream(key_);
  if (closeConn_ && conn_) conn_->CloseWithError(0, "closed");
  return err;
}

Error QuicFabricSession::Send(const base::Context& ctx, const fabric::Frame& frame) {
  if (!stream_ || done_.load()) return Error::New("quic fabric session is closed");
  std::lock_guard lk(writeMu_);
  stream_->SetWriteDeadline(IODeadline(ctx, timeout_));
  return fabric::WriteFrame(*stream_, frame);
}

void QuicFabricSession::readLoop() {
  // The timeout alone bounds each read; Close ends a read at once.
  const base::Context ctx = base::Context::Background();
  for (;;) {
    stream_->SetReadDeadline(IODeadline(ctx, timeout_));
    auto f = fabric::ReadFrame(*stream_, maxPayload_);
    if (!f.ok()) {
      (void)errors_.TryPush(f.error());
      break;
    }
    if (!frames_.Push(ctx, std::move(*f))) break;
  }
  (void)Close();
}

}  // namespace zel::mesh
