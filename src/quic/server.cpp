// The server: one UDP socket and one loop for every accepted connection.
#include "quic/server.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/wait.h"
#include "quic/addr.h"
#include "quic/internal.h"

namespace zel::quic {

using base::Clock;
using base::Error;
using base::Result;
using namespace internal;

// ---------------------------------------------------------------------------
// Server.

// Session tickets are sealed with a key made at start and known to this
// process only: a restarted server refuses the tickets of the last one, and
// its clients fall back to a full handshake. The transport parameters do
// not change in a server's life either, so a ticket it takes was issued
// under the limits it grants now, as early data requires.
struct QuicServer::Creds {
  // Allocated by Listen and handed to every accepted session through gnutls_credentials_set, so
  // all connections share this one certificate and key.
  gnutls_certificate_credentials_t cred = nullptr;
  // Generated once in Listen and passed to gnutls_session_ticket_enable_server for each session;
  // the destructor zeroes it with gnutls_memset before freeing, so the key bytes are not left in
  // released memory.
  gnutls_datum_t ticket_key{};
  // Its pointer is set to this Creds in Listen, which is how Remember reaches seen.
  gnutls_anti_replay_t anti_replay = nullptr;
  // ClientHellos that carried early data, until their replay window ends:
  // the same one twice is refused early data (the handshake goes on).
  std::map<std::string, time_t> seen;
  // Each resource is released only if set: Listen can return early after building only some of
  // them, and this destructor runs either way when the server is dropped.
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) {
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }
  // Remember is the anti-replay store; only the server's loop calls it.
  static int Remember(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    // Each call first drops entries whose window has passed, then inserts the key with its expiry.
    // A duplicate key makes emplace fail, and a table already holding 4096 live entries refuses
    // any new key, so both report GNUTLS_E_DB_ENTRY_EXISTS.
    auto& seen = static_cast<Creds*>(ptr)->seen;
    const time_t now = time(nullptr);
    // Pruning on every call keeps the table to live windows only, at a cost linear in its size.
    std::erase_if(seen, [&](const auto& e) { return e.second < now; });
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    // A full table refuses early data rather than grow.
    if (seen.size() >= 4096 || !seen.emplace(std::move(k), expires).second) return GNUTLS_E_DB_ENTRY_EXISTS;
    return 0;
  }
};

// Loads the server libraries, builds the credentials, ticket key and anti-replay state, then
// resolves and binds the socket, and only then starts the loop. Every failure returns an error and
// drops srv; its destructor runs Close, which finds no loop and no waker, and closes fd_ if a
// socket was made.
Result<std::unique_ptr<QuicServer>> QuicServer::Listen(QuicServerConfig cfg) {
  if (Error err = LoadServerLibraries(); !err.ok()) return err;
  // Plain new because the constructor is private, which std::make_unique cannot reach.
  auto srv = std::unique_ptr<QuicServer>(new QuicServer());
  srv->cfg_ = std::move(cfg);
  srv->creds_ = std::make_unique<Creds>();
  gnutls_certificate_allocate_credentials(&srv->creds_->cred);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(srv->cfg_.CertPEM.data()),
                      static_cast<unsigned>(srv->cfg_.CertPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(srv->cfg_.KeyPEM.data()),
                     static_cast<unsigned>(srv->cfg_.KeyPEM.size())};
  int rv = gnutls_certificate_set_x509_key_mem(srv->creds_->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Error::New(std::string("quic listen: certificate: ") + gnutls_strerror(rv));
  // The ticket key is made first and anti-replay only if that worked; rv keeps the failing call's
  // code for the message.
  if ((rv = gnutls_session_ticket_key_generate(&srv->creds_->ticket_key)) < 0 ||
      (rv = gnutls_anti_replay_init(&srv->creds_->anti_replay)) < 0)
    return Error::New(std::string("quic listen: session tickets: ") + gnutls_strerror(rv));
  gnutls_anti_replay_set_add_function(srv->creds_->anti_replay, Creds::Remember);
  gnutls_anti_replay_set_ptr(srv->creds_->anti_replay, srv->creds_.get());

  auto hp = SplitHostPort(srv->cfg_.ListenAddr);
  if (!hp.ok()) return hp.error().Wrap("quic listen");
  // Port 0 asks for a free port; above 65535 is an error, not a wrap-around.
  if (auto p = ParsePort(srv->cfg_.ListenAddr, hp->second, true); !p.ok()) return p.error().Wrap("quic listen");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_PASSIVE gives the wildcard address for an empty host; AI_NUMERICSERV fits because ParsePort
  // has already checked the port as a number.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return Error::New("quic listen " + srv->cfg_.ListenAddr + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  // Only the first address getaddrinfo returns is bound. The socket is non-blocking so that Run
  // can drain it with recvfrom until nothing is left.
  srv->fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (srv->fd_ < 0 || ::bind(srv->fd_, res->ai_addr, res->ai_addrlen) != 0)
    return Error::New("quic listen " + srv->cfg_.ListenAddr + ": " + std::strerror(errno));
  sockaddr_storage local{};
  socklen_t locallen = sizeof local;
  ::getsockname(srv->fd_, reinterpret_cast<sockaddr*>(&local), &locallen);
  srv->local_sa_.assign(reinterpret_cast<uint8_t*>(&local), reinterpret_cast<uint8_t*>(&local) + locallen);
  srv->addr_ = AddrText(reinterpret_cast<sockaddr*>(&local));
  // The waker's descriptor sits in Run's ppoll next to the socket, letting other threads interrupt
  // the wait; HandlePacket gives each connection this same waker.
  srv->waker_ = std::make_shared<Waker>();
  // The thread starts last, after every field Run reads is set; moving the unique_ptr out does not
  // move the object, so the pointer passed here stays valid.
  srv->loop_ = std::thread(&QuicServer::Run, srv.get());
  return srv;
}

// Close joins the loop before the socket is closed, so the descriptor is never closed while ppoll
// or recvfrom may still use it.
QuicServer::~QuicServer() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

// Only the first call does the work; stop_ turns every later call into a return. The connections
// are copied under mu_ and closed outside it, because HandlePacket takes a connection's mutex
// first and mu_ second, and holding mu_ while taking a connection's mutex would reverse that
// order.
void QuicServer::Close() {
  std::vector<std::shared_ptr<QuicConn>> conns;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    conns = conns_;
  }
  // Tell the clients first; the loop sends these on its way out.
  for (auto& c : conns) c->CloseWithError(0, "server closed");
  {
    std::lock_guard lk(mu_);
    // stop_ is set only after the close frames are queued, so Run's stopping pass flushes them
    // before it exits; the notify releases Accept waiters, which then return "quic server closed".
    stop_ = true;
    cv_.notify_all();
  }
  // A server whose Listen failed has no loop and no waker.
  if (waker_) waker_->Wake();
  // After the join no thread but this one touches the containers, so they can be emptied.
  if (loop_.joinable()) loop_.join();
  // Connections are dropped outside our mutex: their destructor takes their
  // own, and the loop takes the two the other way round.
  std::map<std::string, std::shared_ptr<QuicConn>> byCid;
  std::deque<std::shared_ptr<QuicConn>> ready;
  std::vector<std::shared_ptr<QuicConn>> announced;
  // Dropping the copies taken above first lets the swapped-out containers hold the last
  // server-side references, and those are released at scope end, outside mu_.
  conns.clear();
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    byCid.swap(by_cid_);
    ready.swap(ready_);
    announced.swap(announced_);
  }
  // A connection still held by an Accept caller must not call back into this server through the
  // hook's captured this once the server is gone.
  for (auto& c : conns) {
    std::lock_guard lk(c->mu_);
    c->cid_hook_ = nullptr;
  }
}

// A queued connection is returned before stop or the context are considered; with none queued,
// stop gives "quic server closed", and otherwise the context's own error is returned.
Result<std::shared_ptr<QuicConn>> QuicServer::Accept(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  base::WaitUntil(lk, cv_, ctx, [&] { return !ready_.empty() || stop_; });
  if (!ready_.empty()) {
    auto c = ready_.front();
    ready_.pop_front();
    return c;
  }
  if (stop_) return Error::New("quic server closed");
  return ctx.Err();
}

// Runs on the loop thread only. A packet whose destination connection ID is known goes to that
// connection; any other packet must be a client Initial accepted by ngtcp2_accept, and then a new
// server connection is built, registered and fed it. Packets that fail either check are dropped
// without reply.
void QuicServer::HandlePacket(const uint8_t* data, size_t len, const sockaddr* from, unsigned fromlen) {
  ngtcp2_version_cid vc;
  // 16 is the length of the connection IDs this server issues (see scid below); short headers do
  // not carry the length, so the decoder needs it.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 16);
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard lk(mu_);
    auto it = by_cid_.find(dcid);
    if (it != by_cid_.end()) c = it->second;
  }
  // The local side is the bound address recorded in Listen, the remote side the sender of this
  // datagram.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(local_sa_.data()), static_cast<ngtcp2_socklen>(local_sa_.size())},
                   {const_cast<sockaddr*>(from), static_cast<ngtcp2_socklen>(fromlen)},
                   nullptr};
  if (c) {
    c->OnDatagram(path, data, len);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Only a packet that can open a connection passes, so a stray short-header packet for an unknown
  // or dropped connection ends here.
  if (ngtcp2_accept(&hd, data, len) != 0) return;

  c = std::shared_ptr<QuicConn>(new QuicConn());
  c->role_ = QuicConn::Role::Server;
  c->waker_ = waker_;
  c->remote_text_ = AddrText(from);
  c->tls_ = std::make_unique<QuicConn::Tls>();
  // The connection adds and retires its IDs in by_cid_ through this hook. It holds itself only
  // weakly, so it keeps no reference to itself, and an add after it is gone does nothing.
  c->cid_hook_ = [this, w = std::weak_ptr<QuicConn>(c)](const std::string& cid, bool add) {
    std::lock_guard lk(mu_);
    if (!add) {
      by_cid_.erase(cid);
    } else if (auto sc = w.lock()) {
      by_cid_[cid] = sc;
    }
  };
  // The connection's mutex stays held through setup and the first read; mu_ is taken inside it
  // below, the order Close takes care not to reverse.
  std::lock_guard clk(c->mu_);
  ngtcp2_cid scid;
  scid.datalen = 16;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  DefaultSettings(settings, cfg_.Quic);
  ngtcp2_transport_params params;
  DefaultParams(params, cfg_.Quic);
  // The client's first destination ID is echoed in original_dcid, and each connection gets its own
  // random stateless reset token.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_callbacks cb = QuicConn::Callbacks::Make(QuicConn::Role::Server);
  // The client's source ID becomes this connection's destination. A failure here or before
  // registration returns with nothing stored in the maps, so c is released when this function
  // returns.
  rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return;
  gnutls_session_t session;
  // Early data is allowed, and no EndOfEarlyData message is used, as QUIC omits it.
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_EARLY_DATA) != 0) return;
  c->session_ = session;
  if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
      gnutls_session_ticket_enable_server(session, &creds_->ticket_key) != 0)
    return;
  // Ties this session's ClientHellos to Creds::Remember through the shared anti-replay context.
  gnutls_anti_replay_enable(session, creds_->anti_replay);
  // QUIC tickets allow early data without a size of TLS's own.
  gnutls_record_set_max_early_data_size(session, 0xffffffffu);
  // The session's pointer is this ref, from which VerifyPeer and the other hooks recover the
  // QuicConn through user_data.
  c->tls_->ref.get_conn = QuicConn::Callbacks::ConnOfRef;
  c->tls_->ref.user_data = c.get();
  gnutls_session_set_ptr(session, &c->tls_->ref);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_->cred);
  std::vector<gnutls_datum_t> protos;
  for (auto& p : cfg_.NextProtos)
    protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
    // The hook runs after the ClientHello and fails the handshake when no offered protocol matched
    // NextProtos; with an empty list it is never installed, and ALPN is not checked.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       QuicConn::TlsHooks::ServerAlpnHook);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, session);
  {
    std::lock_guard lk(mu_);
    // Both the client's original destination ID and ours lead to c, since the client keeps using
    // its original ID, for example in a retransmitted Initial, until it learns ours.
    by_cid_[dcid] = c;
    by_cid_[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = c;
    // Joining conns_ is what makes Run flush this connection's replies and later announce it.
    conns_.push_back(c);
  }
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(c->conn_, &path, &pi, data, len, NowTs());
  // A failed first read marks the connection failed, but it stays registered until Run finds it
  // Finished and removes it.
  if (rv != 0) c->FailLocked(rv);
}

// Each pass snapshots the connections, runs their timers, flushes, announces ready ones and drops
// finished ones, then waits in ppoll on the socket and waker until the earliest expiry, at most
// one second, and reads a batch of datagrams.
void QuicServer::Run() {
  // 64 KiB holds any UDP payload.
  uint8_t buf[65536];
  auto send = [this](const ngtcp2_path& path, const uint8_t* data, size_t len) {
    ssize_t rv;
    // Only EINTR is retried; a datagram that fails any other way is not resent here.
    do {
      rv = ::sendto(fd_, data, len, 0, path.remote.addr, path.remote.addrlen);
    } while (rv < 0 && errno == EINTR);
  };
  for (;;) {
    std::vector<std::shared_ptr<QuicConn>> conns;
    bool stopping;
    {
      std::lock_guard lk(mu_);
      stopping = stop_;
      conns = conns_;
    }
    // The stopping pass only flushes, which sends the close frames Close queued, and reads
    // nothing.
    if (stopping) {
      for (auto& c : conns) c->Flush(send);
      break;
    }
    // Flush, announce handshakes, and drop finished connections.
    auto next = Clock::now() + std::chrono::seconds(1);
    std::vector<std::shared_ptr<QuicConn>> done;
    for (auto& c : conns) {
      c->HandleExpiry();
      c->Flush(send);
      bool ready;
      {
        std::lock_guard clk(c->mu_);
        // A connection that brought early data is handed out at once, so
        // that its answers leave with the server's first flight.
        ready = c->handshake_completed_ || c->early_streams_ > 0;
      }
      if (c->Finished()) {
        done.push_back(c);
        continue;
      }
      next = std::min(next, c->NextExpiry());
      std::lock_guard lk(mu_);
      // ready stays true on every later pass, and announced_ keeps a connection from being queued
      // twice; one announced for early data is not queued again when its handshake completes.
      if (ready && std::find(announced_.begin(), announced_.end(), c) == announced_.end()) {
        announced_.push_back(c);
        ready_.push_back(c);
        cv_.notify_all();
      }
    }
    if (!done.empty()) {
      std::lock_guard lk(mu_);
      for (auto& c : done) {
        conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
        announced_.erase(std::remove(announced_.begin(), announced_.end(), c), announced_.end());
        // Every ID entry pointing at c goes, including any the hook never retired.
        for (auto it = by_cid_.begin(); it != by_cid_.end();) {
          it = it->second == c ? by_cid_.erase(it) : std::next(it);
        }
      }
    }
    // Hooks are cleared after mu_ is released, again keeping the connection-mutex-then-mu_ order.
    for (auto& c : done) {
      std::lock_guard clk(c->mu_);
      c->cid_hook_ = nullptr;
    }
    auto now = Clock::now();
    auto wait =
        next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now) : std::chrono::nanoseconds(0);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {waker_->fd, POLLIN, 0}};
    int pr = ppoll(pfd, 2, &ts, nullptr);
    // Any ppoll error but EINTR ends the loop; after EINTR the revents are still zero and the next
    // pass starts.
    if (pr < 0 && errno != EINTR) break;
    // Drain resets the waker so the next ppoll can block again.
    if (pfd[1].revents & POLLIN) waker_->Drain();
    if (pfd[0].revents & POLLIN) {
      // At most 256 datagrams per wake-up, so timers and flushes run between bursts; the loop
      // stops early once recvfrom has nothing left or fails.
      for (int i = 0; i < 256; i++) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) break;
        HandlePacket(buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fromlen);
      }
    }
  }
}

}  // namespace zel::quic
