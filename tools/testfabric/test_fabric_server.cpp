/*
 * Runs a QUIC fabric peer for tests. Start takes a given certificate or makes one, listens, and
 * spawns an accept thread; each accepted connection gets a thread that accepts streams, and each
 * stream gets a thread that reads frames and replies through Answer, which applies the current
 * Mode. The handler, the connection and hello lists, the thread list and the closed flag live
 * under mu_, and cv_ wakes the waiters on connections and hellos. Every thread is started through
 * Spawn, which refuses work once Close has set closed_, so Close can cancel, shut the listener and
 * join in rounds until none remain.
 */
#include "testfabric/test_fabric_server.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

#include "base/encoding.h"
#include "base/strings.h"

namespace zel::testfabric {

using base::Error;
using base::Result;

namespace {

// Copies the GnuTLS buffer into a string; the caller still frees d.data.
std::string Datum(const gnutls_datum_t& d) { return std::string(reinterpret_cast<const char*>(d.data), d.size); }

Error GnuTLSError(const char* what, int rv) { return Error::New(std::string(what) + ": " + gnutls_strerror(rv)); }

}  // namespace

Result<SelfSignedCert> GenerateSelfSignedCert(const std::string& commonName) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Guard holds references, so at every return, success included, it frees whichever handles were
  // initialised; the exported PEM and DER have already been copied into strings by then.
  struct Guard {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Guard() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } guard{key, crt};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return GnuTLSError("key init", rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return GnuTLSError("key generate", rv);
  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return GnuTLSError("certificate init", rv);
  // Sixteen random bytes, with the top bit cleared so the serial stays a positive DER integer.
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  // Valid from one hour ago until seven days from now, which tolerates small clock skew.
  time_t now = time(nullptr);
  const unsigned char v4[4] = {127, 0, 0, 1};
  unsigned char v6[16] = {0};
  v6[15] = 1;
  std::string dn = "CN=" + commonName;
  const char* err = nullptr;
  // The chain stops at the first failing setter, with rv holding its code; the last step signs
  // with the certificate as its own issuer.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 7 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn(crt, dn.c_str(), &err)) < 0 || (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, commonName.data(),
                                                 static_cast<unsigned>(commonName.size()), GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v4, 4, GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v6, 16, GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt, 1, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN)) < 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return GnuTLSError("certificate", rv);
  SelfSignedCert out;
  gnutls_datum_t d{};
  // Each export2 allocates a new d.data, which is freed right after the copy so d can be reused.
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d)) < 0) return GnuTLSError("export", rv);
  out.CertPEM = Datum(d);
  gnutls_free(d.data);
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d)) < 0) return GnuTLSError("export", rv);
  out.DER = Datum(d);
  gnutls_free(d.data);
  if ((rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d)) < 0) return GnuTLSError("export", rv);
  out.KeyPEM = Datum(d);
  gnutls_free(d.data);
  // The pin is the SHA-256 of the DER bytes, so reusing the same certificate keeps the same pin.
  out.SHA256Hex = base::Sha256Hex(out.DER);
  return out;
}

Result<std::unique_ptr<TestFabricServer>> TestFabricServer::Start(ServerOptions opts) {
  auto srv = std::unique_ptr<TestFabricServer>(new TestFabricServer());
  // A supplied certificate is copied in as is; otherwise a fresh "localhost" one is generated.
  if (opts.Cert) {
    srv->cert_ = *opts.Cert;
  } else {
    auto cert = GenerateSelfSignedCert();
    if (!cert.ok()) return cert.error().Wrap("test fabric server");
    srv->cert_ = *cert;
  }
  quic::QuicServerConfig cfg;
  cfg.ListenAddr = opts.ListenAddr;
  cfg.CertPEM = srv->cert_.CertPEM;
  cfg.KeyPEM = srv->cert_.KeyPEM;
  cfg.NextProtos = opts.ALPN;
  cfg.Quic = opts.Quic;
  auto qs = quic::QuicServer::Listen(cfg);
  if (!qs.ok()) return qs.error().Wrap("test fabric server");
  srv->server_ = std::move(*qs);
  // The accept thread is spawned only after server_ is set, since AcceptConns reads it.
  srv->Spawn([s = srv.get()] { s->AcceptConns(); });
  return srv;
}

// Close returns early when closed_ is already set, so an explicit Close followed by destruction is
// harmless.
TestFabricServer::~TestFabricServer() { Close(); }

std::string TestFabricServer::Addr() const { return server_->Addr(); }

void TestFabricServer::SetControlHandler(ControlHandler handler) {
  std::lock_guard lk(mu_);
  control_ = std::move(handler);
}

// After Close, fn is dropped without running, so loops that are still winding down cannot add
// threads behind the join.
void TestFabricServer::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  threads_.emplace_back(std::move(fn));
}

std::vector<std::shared_ptr<quic::QuicConn>> TestFabricServer::Connections() const {
  std::lock_guard lk(mu_);
  return conns_;
}

// The predicate form returns false if the count is still below n at the timeout; n of 0 returns
// true at once.
bool TestFabricServer::WaitConnections(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= n; });
}

// Sums over a snapshot taken by Connections, so mu_ is not held while each connection is queried.
size_t TestFabricServer::EarlyDataStreams() const {
  size_t n = 0;
  for (const auto& c : Connections()) n += c->EarlyDataStreams();
  return n;
}

std::vector<std::string> TestFabricServer::ReverseHellos() const {
  std::lock_guard lk(mu_);
  return hellos_;
}

bool TestFabricServer::WaitReverseHellos(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return hellos_.size() >= n; });
}

void TestFabricServer::AcceptConns() {
  for (;;) {
    auto c = server_->Accept(ctx_);
    // Accept fails once ctx_ is cancelled or the listener is closed, which ends this thread.
    if (!c.ok()) return;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      // Notifying under mu_ wakes WaitConnections.
      cv_.notify_all();
    }
    Spawn([this, conn = *c] { ServeConn(conn); });
  }
}

void TestFabricServer::ServeConn(std::shared_ptr<quic::QuicConn> conn) {
  for (;;) {
    auto s = conn->AcceptStream(ctx_);
    if (!s.ok()) return;
    streams_accepted_++;
    // Each stream gets its own thread, so one slow stream does not block the others on this
    // connection.
    Spawn([this, stream = *s] { ServeStream(stream); });
  }
}

// Returns an error only when a write fails; Silent returns an empty Error, so ServeStream keeps
// reading. Garbage writes 64 bytes beginning with "NOTAFRAM", and WrongSequence bumps the sequence
// and then falls through to the normal write.
Error TestFabricServer::Answer(quic::QuicStream& stream, fabric::Frame answer) {
  switch (mode_.load()) {
    case Mode::Silent:
      return {};
    case Mode::WrongSequence:
      answer.Sequence++;
      break;
    case Mode::Garbage: {
      std::string junk(64, '\x5a');
      junk.replace(0, 8, "NOTAFRAM");
      auto w = stream.Write(junk.data(), junk.size());
      return w.ok() ? Error() : w.error();
    }
    case Mode::Oversized: {
      auto enc = fabric::EncodeFrame(answer);
      if (!enc.ok()) return enc.error();
      std::string head = enc->substr(0, fabric::FrameHeaderSize);
      // Payload length field: 0x80000000 bytes announced, none sent.
      head[28] = '\x80';
      head[29] = head[30] = head[31] = '\0';
      auto w = stream.Write(head.data(), head.size());
      return w.ok() ? Error() : w.error();
    }
    case Mode::Normal:
      break;
  }
  return fabric::WriteFrame(stream, answer);
}

void TestFabricServer::ServeStream(std::shared_ptr<quic::QuicStream> stream) {
  for (;;) {
    auto f = fabric::ReadFrame(*stream);
    if (!f.ok()) break;
    frames_received_++;
    const fabric::Frame& req = *f;
    // Pings are echoed as pongs with the same sequence and payload; a payload that starts with the
    // reverse-hello prefix also records the id after the prefix.
    if (req.Type == fabric::FramePing) {
      std::string_view p = req.Payload;
      std::string_view prefix = kReverseHelloPrefix;
      if (p.size() >= prefix.size() && p.substr(0, prefix.size()) == prefix) {
        std::lock_guard lk(mu_);
        hellos_.emplace_back(p.substr(prefix.size()));
        cv_.notify_all();
      }
      fabric::Frame pong{.Type = fabric::FramePong, .Sequence = req.Sequence, .Payload = req.Payload};
      // A set Error tests true, so a failed answer ends this stream's loop.
      if (Answer(*stream, pong)) break;
      continue;
    }
    // The handler is copied under mu_ and called without it, so a slow handler does not block
    // SetControlHandler or the waiters; with no handler the reply is a fixed ok payload.
    if (req.Type == fabric::FrameData && req.StreamID == 3) {
      ControlHandler h;
      {
        std::lock_guard lk(mu_);
        h = control_;
      }
      std::string payload = h ? h(req) : std::string(R"({"payload":{"ok":true}})");
      fabric::Frame ans{.Type = fabric::FrameData,
                        .TrafficClass = fabric::TrafficClassControl,
                        .StreamID = 3,
                        .Sequence = req.Sequence,
                        .Payload = payload};
      if (Answer(*stream, ans)) break;
      continue;
    }
    // Anything else is read and dropped.
  }
  (void)stream->CloseWrite();
}

// The timeout bounds OpenStream through the derived context, and the deadlines bound the writes
// and the one read. Afterwards the write side is closed and reading is cancelled, so anything more
// the client sends is not waited for.
Result<fabric::Frame> TestFabricServer::Exchange(const std::shared_ptr<quic::QuicConn>& conn,
                                                 const std::vector<fabric::Frame>& frames, base::Duration timeout) {
  auto ctx = ctx_.WithTimeout(timeout);
  auto s = conn->OpenStream(ctx);
  if (!s.ok()) return s.error();
  auto deadline = base::Clock::now() + timeout;
  (*s)->SetReadDeadline(deadline);
  (*s)->SetWriteDeadline(deadline);
  for (auto& f : frames) {
    if (Error err = fabric::WriteFrame(**s, f)) return err;
  }
  auto ans = fabric::ReadFrame(**s);
  (void)(*s)->CloseWrite();
  (*s)->CancelRead(0);
  return ans;
}

Result<fabric::Frame> TestFabricServer::SendReverseHello(const std::shared_ptr<quic::QuicConn>& conn,
                                                         const std::string& peerID, base::Duration timeout) {
  // Sequence 1 with the prefix plus peerID, the same form that ServeStream parses.
  fabric::Frame hello{.Type = fabric::FramePing, .Sequence = 1, .Payload = kReverseHelloPrefix + peerID};
  return Exchange(conn, {hello}, timeout);
}

void TestFabricServer::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Cancelling first makes blocked Accept and AcceptStream calls return, so the threads can
  // finish.
  ctx_.Cancel();
  if (server_) server_->Close();  // none when Listen failed
  // Threads may still be spawning others until they see the close; take
  // them in rounds.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
  std::lock_guard lk(mu_);
  // Connections are dropped only after every thread has been joined.
  conns_.clear();
}

}  // namespace zel::testfabric
