// Dialling: the client side of the handshake and the client's own loop.
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quic/addr.h"
#include "quic/internal.h"

namespace zel::quic {

using base::Clock;
using base::Error;
using base::Result;
using namespace internal;

namespace internal {
// Our transport parameters allow only bidirectional streams toward us, with receive windows taken
// from cfg.
void DefaultParams(ngtcp2_transport_params& params, const QUICConfig& cfg) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = cfg.MaxIncomingStreams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = cfg.StreamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = cfg.StreamReceiveWindow;
  params.initial_max_data = cfg.ConnectionReceiveWindow;
  params.max_idle_timeout = Ns(cfg.MaxIdleTimeout);
}

namespace {
using Param = uint64_t ngtcp2_transport_params::*;
// Maps each TicketLimits slot to the transport parameter it mirrors. TicketParams and the
// early-data setup in Dial both walk this table, so its order and size must match TicketLimits.
constexpr Param kTicketFields[std::tuple_size_v<TicketLimits>] = {
    &ngtcp2_transport_params::initial_max_streams_bidi,
    &ngtcp2_transport_params::initial_max_streams_uni,
    &ngtcp2_transport_params::initial_max_stream_data_bidi_local,
    &ngtcp2_transport_params::initial_max_stream_data_bidi_remote,
    &ngtcp2_transport_params::initial_max_stream_data_uni,
    &ngtcp2_transport_params::initial_max_data,
    &ngtcp2_transport_params::active_connection_id_limit,
};
}  // namespace

// Copies those limits out of a parameter set, for storing ahead of a ticket or comparing with one.
TicketLimits TicketParams(const ngtcp2_transport_params& p) {
  TicketLimits v;
  for (size_t i = 0; i < v.size(); i++) v[i] = p.*kTicketFields[i];
  return v;
}

// initial_ts is taken now, so the settings are built just before the connection that uses them.
// Zero durations keep the library defaults.
void DefaultSettings(ngtcp2_settings& settings, const QUICConfig& cfg) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  if (cfg.InitialRTT.count() > 0) settings.initial_rtt = Ns(cfg.InitialRTT);
  if (cfg.HandshakeTimeout.count() > 0) settings.handshake_timeout = Ns(cfg.HandshakeTimeout);
  // Caps outgoing UDP payloads at kMaxPacket, the size of the stack buffers that FlushLocked and
  // CloseLocked write into.
  settings.max_tx_udp_payload_size = kMaxPacket;
}
}  // namespace internal

Result<std::shared_ptr<QuicConn>> QuicConn::Dial(const base::Context& ctx, const std::string& address,
                                                 const QUICTLSConfig& tls, const QUICConfig& cfg) {
  // An ended context starts nothing: on loopback the handshake can finish
  // before the wait below first looks at the context.
  if (ctx.Done()) return ctx.Err();
  if (Error err = LoadLibraries(); !err.ok()) return err;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error().Wrap("quic dial");
  auto [host, port] = *hp;
  // The resolver would take a port above 65535 modulo 2^16 and a service
  // name as a port: only a number in 1-65535 is one.
  if (auto p = ParsePort(address, port, false); !p.ok()) return p.error().Wrap("quic dial");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV restricts the resolver to the numeric port already checked above. Only the
  // first result is used.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Error::New("quic dial " + address + ": " + gai_strerror(gai));
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  // Each early return below drops the only reference to c, so its destructor closes whatever was
  // opened so far.
  auto c = std::shared_ptr<QuicConn>(new QuicConn());
  c->role_ = Role::Client;
  c->fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c->fd_ < 0) return Error::New("quic dial " + address + ": socket: " + std::strerror(errno));
  // Connecting the UDP socket fixes the peer, so send() needs no address and getsockname reports
  // the local address the kernel chose for the path.
  if (::connect(c->fd_, res->ai_addr, res->ai_addrlen) != 0)
    return Error::New("quic dial " + address + ": " + std::strerror(errno));
  sockaddr_storage local{};
  socklen_t locallen = sizeof local;
  if (::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &locallen) != 0)
    return Error::New("quic dial " + address + ": " + std::strerror(errno));
  // The eventfd is polled beside the socket so that other threads can interrupt the loop's ppoll.
  c->waker_ = std::make_shared<Waker>();
  if (c->waker_->fd < 0) return Error::New(std::string("quic dial: eventfd: ") + std::strerror(errno));
  c->remote_text_ = AddrText(res->ai_addr);
  c->tlscfg_ = tls;
  // Certificate checks and SNI use ServerName when it is given, and otherwise the host from the
  // address.
  c->verify_host_ = tls.ServerName.empty() ? host : tls.ServerName;
  c->tls_ = std::make_unique<Tls>();

  {
    std::lock_guard lk(c->mu_);
    ngtcp2_cid dcid, scid;
    // Random initial connection ids: 18 bytes for the destination and 16 for our source.
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 16;
    Random(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), locallen},
                     {res->ai_addr, static_cast<ngtcp2_socklen>(res->ai_addrlen)},
                     nullptr};
    ngtcp2_settings settings;
    DefaultSettings(settings, cfg);
    ngtcp2_transport_params params;
    DefaultParams(params, cfg);
    ngtcp2_callbacks cb = Callbacks::Make(Role::Client);
    int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, c.get());
    if (rv != 0) return LibError("quic dial", rv);
    if (cfg.KeepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, Ns(cfg.KeepAlivePeriod));

    // A stored ticket is the server's TicketLimits as raw bytes followed by GnuTLS session data. A
    // ticket no longer than the limits carries no session and leads to a full handshake.
    const std::string& ticket = tls.SessionTicket;
    const size_t paramBytes = sizeof(TicketLimits);
    const bool resume = ticket.size() > paramBytes;
    gnutls_session_t session;
    if (gnutls_init(&session, kClientInitFlags | (resume && tls.EarlyData ? GNUTLS_ENABLE_EARLY_DATA : 0)) != 0)
      return Error::New("quic dial: tls init failed");
    c->session_ = session;
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
      return Error::New("quic dial: tls configuration failed");
    c->tls_->ref.get_conn = Callbacks::ConnOfRef;
    c->tls_->ref.user_data = c.get();
    gnutls_session_set_ptr(session, &c->tls_->ref);
    gnutls_certificate_credentials_t creds;
    // Custom roots get private credentials kept in tls_. Otherwise the shared credentials are
    // used, chosen by whether verification is on.
    if (!tls.RootCAsPEM.empty()) {
      gnutls_certificate_allocate_credentials(&c->tls_->own_creds);
      gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.RootCAsPEM.data())),
                         static_cast<unsigned>(tls.RootCAsPEM.size())};
      if (gnutls_certificate_set_x509_trust_mem(c->tls_->own_creds, &pem, GNUTLS_X509_FMT_PEM) < 0)
        return Error::New("quic dial: invalid root certificates");
      creds = c->tls_->own_creds;
    } else {
      creds = SharedCreds(!tls.InsecureSkipVerify);
    }
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
    if (!tls.NextProtos.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (auto& p : tls.NextProtos)
        protos.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
      gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    }
    // An IP literal is never sent as a server name.
    if (!c->verify_host_.empty() && !IsIPLiteral(c->verify_host_))
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, c->verify_host_.data(), c->verify_host_.size());
    gnutls_session_set_verify_function(session, TlsHooks::VerifyPeer);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_BOTH,
                                       TlsHooks::ClientTicketHook);
    // A ticket GnuTLS cannot take back means a full handshake.
    if (resume && gnutls_session_set_data(session, ticket.data() + paramBytes, ticket.size() - paramBytes) == 0 &&
        tls.EarlyData) {
      ngtcp2_transport_params early;
      ngtcp2_transport_params_default(&early);
      // The ticket's leading bytes restore the limits the server granted last time, and these
      // become the remote parameters that 0-RTT streams open under. early_params_ keeps them so
      // EarlyDoneLocked can compare them later.
      std::memcpy(c->early_params_.data(), ticket.data(), paramBytes);
      for (size_t i = 0; i < c->early_params_.size(); i++) early.*kTicketFields[i] = c->early_params_[i];
      ngtcp2_conn_set_early_remote_transport_params(c->conn_, &early);
      c->early_ = true;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn_, session);
  }
  // The loop thread starts only after setup is complete. It reads packets, drives timers and
  // flushes until the connection finishes.
  c->loop_ = std::thread(&QuicConn::RunClientLoop, c.get());
  // Early data goes with the first flight: streams open now, under the
  // limits the ticket remembers.
  if (c->early_) return c;

  // The handshake is complete once the server's Finished is in: the pin and
  // the protocol were checked on the way, and streams may open. The server's
  // confirmation (HANDSHAKE_DONE) follows a round trip later; nothing here
  // waits for it.
  if (Error err = c->WaitHandshake(ctx)) {
    // Given up with its context, or failed: closing a closed one does nothing.
    c->CloseWithError(0, "");
    return err;
  }
  return c;
}

// Errors other than EINTR are ignored, so a lost datagram is left to QUIC's retransmission.
void QuicConn::SendClientDatagram(const ngtcp2_path&, const uint8_t* data, size_t len) {
  ssize_t rv;
  do {
    rv = ::send(fd_, data, len, 0);
  } while (rv < 0 && errno == EINTR);
}

// Sends, from the caller's thread, what writes have queued. It does nothing for a server or once
// the socket is gone.
void QuicConn::FlushWrittenLocked() {
  if (role_ != Role::Client || fd_ < 0) return;
  FlushLocked(
      [this](const ngtcp2_path& path, const uint8_t* data, size_t len) { SendClientDatagram(path, data, len); });
}

void QuicConn::RunClientLoop() {
  auto send = [this](const ngtcp2_path& path, const uint8_t* data, size_t len) { SendClientDatagram(path, data, len); };
  uint8_t buf[65536];
  // Early data leaves with the first flight: with it, the first flight
  // waits for the caller's first write, which sends it from the caller's
  // thread (FlushWrittenLocked), rather than race the request against the
  // server's answer.
  if (!early_) Flush(send);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A stop request waits until a pending close packet has gone out, so the peer learns of the
      // close.
      if (stop_ && pending_close_.empty()) break;
    }
    if (Finished()) break;
    auto expiry = NextExpiry();
    auto now = Clock::now();
    auto wait =
        expiry > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - now) : std::chrono::nanoseconds(0);
    wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {waker_->fd, POLLIN, 0}};
    int pr = ppoll(pfd, 2, &ts, nullptr);
    // Only a real poll failure ends the loop; EINTR goes round again.
    if (pr < 0 && errno != EINTR) break;
    // Reading resets the eventfd counter, so the next poll blocks again.
    if (pfd[1].revents & POLLIN) waker_->Drain();
    if (pfd[0].revents & (POLLIN | POLLERR)) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        // Reads every queued datagram, stopping at the first error such as EAGAIN, before timers
        // run and packets are written.
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
          if (errno == EINTR) continue;
          // A connected UDP socket reports an ICMP unreachable as ECONNREFUSED, and this closes
          // the connection with that error.
          if (errno == ECONNREFUSED) {
            std::lock_guard lk(mu_);
            SetClosedLocked(Error::New("quic dial " + remote_text_ + ": connection refused"));
          }
          break;
        }
        std::lock_guard lk(mu_);
        if (closed_ || !conn_) break;
        // The connection's current path is used as the packet's path, since the connected socket
        // receives only from the peer.
        ngtcp2_path path = *ngtcp2_conn_get_path(conn_);
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), NowTs());
        if (rv != 0) FailLocked(rv);
      }
    }
    // Timers run after reads, and then everything the reads and timers produced is flushed.
    HandleExpiry();
    Flush(send);
  }
}

}  // namespace zel::quic
