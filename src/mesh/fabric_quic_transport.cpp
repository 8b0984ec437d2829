#include "mesh/fabric_quic_transport.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "mesh/quic_session.h"
#include "mesh/quic_transport_internal.h"

namespace zel::mesh {

using base::Clock;
using base::Error;
using base::Result;
namespace json = base::json;
using namespace quic_transport_internal;

const Error ErrForwardRuntimeUnavailable =
    Error::New("production mesh forwarding runtime is unavailable for this route or stage");
const Error ErrMeshRuntimeDisabled = Error::New("mesh synthetic runtime is disabled");

// A failure here is the first dial's to report: it opens them again and
// gets the same error.
QUICLibraryPreload::QUICLibraryPreload() : thread_([] { (void)quic::OpenLibraries(); }) {}

QUICLibraryPreload::~QUICLibraryPreload() { thread_.join(); }

std::string normalizeCertSHA256(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  for (size_t pos; (pos = v.find("sha256:")) != std::string::npos;) v.erase(pos, 7);
  v.erase(std::remove(v.begin(), v.end(), ':'), v.end());
  return v;
}

std::string quicFabricConnKey(const FabricTransportTarget& target) {
  std::string peer = base::TrimSpace(target.PeerID);
  std::string endpoint = StripQUICScheme(target.Endpoint);
  if (peer.empty() || endpoint.empty()) return "";
  // The pin, not the registry's endpoint id, says who answers at an address:
  // services that share an address and certificate share one connection, and
  // a target with another pin gets a connection of its own, checked against
  // its own pin. A target with a TLS configuration of its own was checked
  // under that configuration, so it keeps a connection per peer.
  std::string key = endpoint + '\0' + normalizeCertSHA256(target.PeerCertSHA256);
  if (target.TLSConfig) key += '\0' + peer;
  return key;
}

bool isQUICOnlyCandidateTransport(std::string_view label) {
  std::string l = base::ToLower(base::TrimSpace(label));
  for (const char* c :
       {"quic", "ice_quic", "lan_quic", "quic_udp", "udp_quic", "relay_quic", "direct_quic", "reverse_quic"})
    if (l == c) return true;
  return false;
}

bool fabricTransportPrefersReverseConn(std::string_view label) {
  std::string l = base::ToLower(base::TrimSpace(label));
  return l == "reverse_quic" || l == "relay_quic";
}

std::string EncodeQUICFabricTransportStats(const QUICFabricTransportStats& s) {
  auto v = json::Value::Object();
  auto u = [](uint64_t n) { return json::Value::NumberText(std::to_string(n)); };
  v.Set("opens", u(s.Opens));
  v.Set("reuses", u(s.Reuses));
  v.Set("reverse_hello_sent", u(s.ReverseHelloSent));
  v.Set("reverse_hello_failed", u(s.ReverseHelloFailed));
  v.Set("reverse_registers", u(s.ReverseRegisters));
  v.Set("reverse_reuses", u(s.ReverseReuses));
  v.Set("open_failures", u(s.OpenFailures));
  v.Set("closed_evicted", u(s.ClosedEvicted));
  v.Set("close_all_calls", u(s.CloseAllCalls));
  v.Set("idle_evicted", u(s.IdleEvicted));
  v.Set("stream_opens", u(s.StreamOpens));
  v.Set("stream_closes", u(s.StreamCloses));
  v.Set("stream_limit_rejects", u(s.StreamLimitRejects));
  return json::Encode(v);
}

QUICFabricTransport::QUICFabricTransport() : tasksCtx_(base::Context::Background().WithCancel()) {}

void QUICFabricTransport::Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

base::Context QUICFabricTransport::tasksContext() const {
  std::lock_guard lk(mu_);
  return tasksCtx_;
}

void QUICFabricTransport::trackSession(const std::shared_ptr<QuicFabricSession>& session) {
  std::lock_guard lk(mu_);
  // Forget sessions already gone so the list stays as long as the live ones.
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(session);
}

std::shared_ptr<QUICFabricTransport> NewQUICFabricTransport(std::optional<QUICConfig> config) {
  auto t = std::shared_ptr<QUICFabricTransport>(new QUICFabricTransport());
  t->Config = std::move(config);
  return t;
}

// ---------------------------------------------------------------------------
// Transport.

void QUICFabricTransport::SetLocalPeerID(const std::string& peerID) {
  std::lock_guard lk(mu_);
  localPeerID_ = base::TrimSpace(peerID);
}

std::string QUICFabricTransport::localPeerID() const {
  std::lock_guard lk(mu_);
  return base::TrimSpace(localPeerID_);
}

QUICFabricTransportStats QUICFabricTransport::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void QUICFabricTransport::SetProductionForwardHandler(ProductionForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.production = std::move(h);
}
void QUICFabricTransport::SetWebIngressForwardHandler(BytesForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.webIngress = std::move(h);
}
void QUICFabricTransport::SetFabricControlForwardHandler(BytesForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.fabricControl = std::move(h);
}
void QUICFabricTransport::SetSyntheticForwardHandler(SyntheticForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.synthetic = std::move(h);
}
void QUICFabricTransport::SetSessionEventLogger(FabricSessionEventLogger logger) {
  std::lock_guard lk(mu_);
  logger_ = std::move(logger);
}

QUICTLSConfig QUICFabricTransport::quicTLSConfigForTarget(const FabricTransportTarget& target) const {
  if (target.TLSConfig) {
    QUICTLSConfig cfg = *target.TLSConfig;
    if (cfg.NextProtos.empty()) cfg.NextProtos = {kFabricALPN};
    return cfg;
  }
  QUICTLSConfig cfg;
  cfg.NextProtos = {kFabricALPN};
  std::string pin = normalizeCertSHA256(target.PeerCertSHA256);
  if (!pin.empty()) {
    // The pin replaces the chain check: a self-signed peer is fine when its
    // certificate is exactly the pinned one.
    cfg.InsecureSkipVerify = true;
    cfg.VerifyPeerCertificate = [pin](const std::vector<std::string>& rawCerts) -> Error {
      if (rawCerts.empty()) return Error::New("quic peer certificate missing");
      if (base::Sha256Hex(rawCerts[0]) != pin) return Error::New("quic peer certificate fingerprint mismatch");
      return {};
    };
  }
  return cfg;
}

Result<std::shared_ptr<QuicConn>> QUICFabricTransport::dialAddr(const base::Context& ctx, const std::string& address,
                                                                const QUICTLSConfig& tls) {
  if (DialAddr) return DialAddr(ctx, address, tls, Config);
  return QuicConn::Dial(ctx, address, tls, Config.value_or(QUICConfig{}));
}

}  // namespace zel::mesh
