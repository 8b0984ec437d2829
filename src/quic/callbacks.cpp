// The library's callbacks. They run on the loop thread with the connection's
// mutex held.
#include <algorithm>

#include "quic/internal.h"

namespace zel::quic {

using base::Error;

// ---------------------------------------------------------------------------
// ngtcp2 callbacks. They run on the loop thread with the connection's mutex
// held.

struct QuicConn::Events {
  static QuicConn* Self(void* user_data) { return static_cast<QuicConn*>(user_data); }

  // Appends incoming bytes to the stream's read buffer and wakes its readers. Data for an id no
  // longer in streams_ is ignored.
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    auto* self = Self(ud);
    auto s = self->StreamLocked(id);
    if (!s) return 0;
    if (s->read_canceled_) {
      // Nobody will read it: give the credit straight back.
      self->ConsumedLocked(*s, len);
    } else {
      s->rbuf_.append(reinterpret_cast<const char*>(data), len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    s->cv_.notify_all();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* self = Self(ud);
    // Peer-opened streams are created here and queued for AcceptStream, which waits on the
    // connection's cv_.
    auto s = std::shared_ptr<QuicStream>(new QuicStream(self->weak_from_this(), id));
    self->AddStreamLocked(s);
    // Before the handshake completes, a client's stream can only come in 0-RTT.
    if (self->role_ == Role::Server && !self->handshake_completed_) self->early_streams_++;
    self->accept_queue_.push_back(s);
    self->cv_.notify_all();
    return 0;
  }

  // Marks the stream closed and gives each direction that has not finished cleanly an error, then
  // forgets the stream.
  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* self = Self(ud);
    if (self->dropping_early_) return 0;  // refused early data: its streams go again
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      auto& s = *it->second;
      s.closed_ = true;
      if (!s.fin_received_ && !s.read_err_) s.read_err_ = Error::New("quic stream closed");
      if (!s.fin_sent_ && !s.write_err_) s.write_err_ = Error::New("quic stream closed");
      s.cv_.notify_all();
      self->streams_.erase(it);
    }
    // Client-initiated ids have low bit 0 and server-initiated ids have 1, so on a client id 5 was
    // opened by the peer and id 4 was not.
    bool peer_opened = (id & 1) == (self->role_ == Role::Client ? 1 : 0);
    // The library never returns stream credit by itself.
    if (peer_opened) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto s = Self(ud)->StreamLocked(id);
    if (s) {
      s->read_err_ = Error::New("quic stream reset by peer with code " + std::to_string(code));
      s->cv_.notify_all();
    }
    return 0;
  }

  static int StreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
    auto s = Self(ud)->StreamLocked(id);
    if (s) {
      s->write_err_ = Error::New("quic stream stopped by peer with code " + std::to_string(code));
      s->cv_.notify_all();
    }
    return 0;
  }

  // Frees acknowledged bytes. chunks_base_ is the stream offset of chunks_.front(), and a chunk is
  // popped once its whole range is acknowledged. Example: base 0 with chunks of 100 and 50; acking
  // [0,120) pops the first chunk and makes base 100, while the second chunk waits for 150.
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto s = Self(ud)->StreamLocked(id);
    if (!s) return 0;
    // max keeps acked_ from moving back when acknowledgements arrive out of order.
    s->acked_ = std::max(s->acked_, offset + len);
    while (!s->chunks_.empty() && s->chunks_base_ + s->chunks_.front().size() <= s->acked_) {
      s->chunks_base_ += s->chunks_.front().size();
      s->chunks_.pop_front();
    }
    s->cv_.notify_all();
    return 0;
  }

  static int ExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    Self(ud)->cv_.notify_all();
    return 0;
  }

  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    auto* self = Self(ud);
    auto s = self->StreamLocked(id);
    // A stream that hit flow control in FlushLocked is requeued only once the peer raises its
    // limit.
    if (s && s->blocked_) {
      s->blocked_ = false;
      self->send_queue_.push_back(id);
    }
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* self = Self(ud);
    // When ALPN was requested, the client requires that the server selected one of the client's
    // own protocols. A failure is stored in verify_error_, which FailLocked reports in place of
    // the library's error.
    if (self->role_ == Role::Client && !self->tlscfg_.NextProtos.empty()) {
      gnutls_datum_t alpn{};
      bool ok = gnutls_alpn_get_selected_protocol(self->session_, &alpn) == 0;
      if (ok) {
        std::string got(reinterpret_cast<const char*>(alpn.data), alpn.size);
        ok = std::find(self->tlscfg_.NextProtos.begin(), self->tlscfg_.NextProtos.end(), got) !=
             self->tlscfg_.NextProtos.end();
      }
      if (!ok) {
        self->verify_error_ = "quic application protocol not negotiated";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    // For a client, EarlyDoneLocked handles accepted or refused 0-RTT before handshake_completed_
    // releases OpenStream and WaitHandshake.
    if (self->role_ == Role::Client) {
      if (int rv = self->EarlyDoneLocked(); rv != 0) return rv;
    }
    self->handshake_completed_ = true;
    self->cv_.notify_all();
    return 0;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { internal::Random(dest, len); }

  // New connection ids and their stateless reset tokens are random. When cid_hook_ is set, it is
  // told of each id added (true) or retired (false).
  static int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    internal::Random(cid->data, cidlen);
    cid->datalen = cidlen;
    internal::Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* self = Self(ud);
    if (self->cid_hook_) self->cid_hook_(std::string(reinterpret_cast<char*>(cid->data), cidlen), true);
    return 0;
  }

  static int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* self = Self(ud);
    if (self->cid_hook_) self->cid_hook_(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen), false);
    return 0;
  }
};

// Client and server get different initial and retry hooks. The crypto hooks are ngtcp2's own
// helpers, and stream and connection events go to Events, whose user_data is the QuicConn.
ngtcp2_callbacks QuicConn::Callbacks::Make(Role role) {
  ngtcp2_callbacks cb{};
  if (role == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Events::Rand;
  cb.get_new_connection_id = Events::GetNewConnectionID;
  cb.remove_connection_id = Events::RemoveConnectionID;
  cb.recv_stream_data = Events::RecvStreamData;
  cb.stream_open = Events::StreamOpen;
  cb.stream_close = Events::StreamClose;
  cb.stream_reset = Events::StreamReset;
  cb.stream_stop_sending = Events::StreamStopSending;
  cb.acked_stream_data_offset = Events::AckedStreamDataOffset;
  cb.extend_max_local_streams_bidi = Events::ExtendMaxLocalStreams;
  cb.extend_max_stream_data = Events::ExtendMaxStreamData;
  cb.handshake_completed = Events::HandshakeCompleted;
  return cb;
}

// Lets the crypto layer reach the ngtcp2 connection from the conn ref stored as the TLS session's
// pointer.
ngtcp2_conn* QuicConn::Callbacks::ConnOfRef(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn*>(ref->user_data)->conn_;
}

}  // namespace zel::quic
