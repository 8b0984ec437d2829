// The fabric transport: a fabric endpoint becomes a session, one
// bidirectional QUIC stream carrying fabric frames. QUICFabricTransport pins
// the peer's certificate, shares one cached connection per address and pin
// among up to MaxStreamsPerConn sessions, prefers connections the
// peer registered toward us for relay and reverse labels, and serves the
// streams peers open on its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "fabric/frame.h"
#include "mesh/fabric_resumption.h"
#include "mesh/fabric_transport.h"
#include "mesh/quic_forward_records.h"
#include "quic/quic.h"

namespace zel::mesh {

class QuicFabricSession;

using quic::QuicConn;
using quic::QuicStream;

inline constexpr const char* kFabricALPN = "zel-fabric-data-session-v1";
inline constexpr const char* kReverseHelloPrefix = "zel-fabric-reverse-hello-v1:";

extern const base::Error
    ErrForwardRuntimeUnavailable;  // "production mesh forwarding runtime is unavailable for this route or stage"
extern const base::Error ErrMeshRuntimeDisabled;  // "mesh synthetic runtime is disabled"

struct QUICFabricTransportStats {
  uint64_t Opens = 0;
  uint64_t Reuses = 0;
  uint64_t ReverseHelloSent = 0;
  uint64_t ReverseHelloFailed = 0;
  uint64_t ReverseRegisters = 0;
  uint64_t ReverseReuses = 0;
  uint64_t OpenFailures = 0;
  uint64_t ClosedEvicted = 0;
  uint64_t CloseAllCalls = 0;
  uint64_t IdleEvicted = 0;
  uint64_t StreamOpens = 0;
  uint64_t StreamCloses = 0;
  uint64_t StreamLimitRejects = 0;
};
// EncodeQUICFabricTransportStats writes the counters as a JSON object with
// their lower snake case keys.
std::string EncodeQUICFabricTransportStats(const QUICFabricTransportStats& s);

using QUICDialFunc = std::function<base::Result<std::shared_ptr<QuicConn>>(
    const base::Context& ctx, const std::string& address, const QUICTLSConfig& tls,
    const std::optional<QUICConfig>& config)>;

using ProductionForwardHandler =
    std::function<base::Result<ProductionForwardResult>(const base::Context&, const ProductionEnvelope&)>;
using BytesForwardHandler = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;
using SyntheticForwardHandler =
    std::function<base::Result<SyntheticEnvelope>(const base::Context&, const SyntheticEnvelope&)>;
using FabricSessionEventLogger = std::function<void(const FabricSessionEventLogEntry&)>;

// QUICFabricTransport is shared: its sessions and background tasks keep it
// alive. Set the public fields before the first Connect.
class QUICFabricTransport final : public FabricTransport, public std::enable_shared_from_this<QUICFabricTransport> {
 public:
  std::optional<QUICConfig> Config;
  base::Duration IdleTTL = std::chrono::seconds(300);  // below 1: 300 s
  int MaxStreamsPerConn = 64;                          // below 1: 64
  QUICDialFunc DialAddr;                               // replaces the QUIC dial when set
  // ResumptionFile, when set, keeps a pinned peer's session ticket: a new
  // connection for an EarlyData target resumes with the ticket stored for
  // its address and pin, and each ticket such a connection receives
  // replaces the stored one, written by a task of the transport while the
  // request goes on (Close waits for it).
  std::string ResumptionFile;

  // Close closes every cached connection and every open session and joins
  // the transport's background tasks; the transport can connect again later.
  base::Error Close() override;
  base::Result<std::shared_ptr<FabricTransportSession>> Connect(const base::Context& ctx,
                                                                const FabricTransportTarget& target) override;

  void SetLocalPeerID(const std::string& peerID);
  QUICFabricTransportStats Stats() const;

  // RegisterReverseConn records conn as the way to reach peerID, closing a
  // different live connection registered before it ("reverse connection
  // replaced"). A blank peer id or no connection does nothing.
  void RegisterReverseConn(const std::string& peerID, const std::shared_ptr<QuicConn>& conn);

  void SetProductionForwardHandler(ProductionForwardHandler h);
  void SetWebIngressForwardHandler(BytesForwardHandler h);
  void SetFabricControlForwardHandler(BytesForwardHandler h);
  void SetSyntheticForwardHandler(SyntheticForwardHandler h);
  void SetSessionEventLogger(FabricSessionEventLogger logger);

 private:
  friend std::shared_ptr<QUICFabricTransport> NewQUICFabricTransport(std::optional<QUICConfig> config);
  friend class QuicFabricSession;
  QUICFabricTransport();

  struct ConnEntry {
    std::shared_ptr<QuicConn> conn;
    base::Clock::time_point lastUsed{};
    int activeStreams = 0;
  };
  struct Obtained {
    std::shared_ptr<QuicConn> conn;
    std::string key;
    bool owned = false;
  };
  struct Handlers {
    ProductionForwardHandler production;
    BytesForwardHandler webIngress;
    BytesForwardHandler fabricControl;
    SyntheticForwardHandler synthetic;
  };

  std::string localPeerID() const;
  QUICTLSConfig quicTLSConfigForTarget(const FabricTransportTarget& target) const;
  // connectConn may add a session ticket to tls for the dial.
  base::Result<Obtained> connectConn(const base::Context& ctx, const FabricTransportTarget& target, QUICTLSConfig& tls);
  base::Result<std::shared_ptr<QuicConn>> dialAddr(const base::Context& ctx, const std::string& address,
                                                   const QUICTLSConfig& tls);
  std::optional<Obtained> reverseConnForTarget(const FabricTransportTarget& target);
  base::Error reserveStream(const std::string& key, const std::shared_ptr<QuicConn>& conn);
  void releaseStream(const std::string& key);
  void evictConn(const FabricTransportTarget& target, const std::shared_ptr<QuicConn>& conn);
  void pruneIdleLocked(base::Clock::time_point now);
  std::map<std::string, ConnEntry>* tableForKeyLocked(const std::string& key, std::string* entryKey);

  // Go runs fn as a task of this transport; tasksContext is the context its
  // tasks run under until the next Close.
  void Go(std::function<void()> fn);
  base::Context tasksContext() const;
  void trackSession(const std::shared_ptr<QuicFabricSession>& session);

  // keepSessionTicket has the newest ticket written to ResumptionFile by a
  // task of its own; it runs on a connection's thread, so it only hands over.
  void keepSessionTicket(std::string address, std::string pin, const std::string& ticket, int64_t expires);
  void writeSessionTickets();

  // Reverse side.
  void startConnTasks(const std::shared_ptr<QuicConn>& conn);
  void sendReverseHello(const std::shared_ptr<QuicConn>& conn);
  void acceptInboundStreams(const std::shared_ptr<QuicConn>& conn);
  void handleInboundStream(const std::shared_ptr<QuicConn>& conn, const std::shared_ptr<QuicStream>& stream);
  void registerReverseHelloFrame(const std::shared_ptr<QuicConn>& conn, const fabric::Frame& frame);
  bool handleInboundForwardFrame(const base::Context& ctx, QuicStream& stream, const fabric::Frame& frame);
  void logFabricSession(const FabricSessionEventLogEntry& entry);

  // Background tasks (reverse hellos, inbound streams) run in tasks_ under
  // tasksCtx_; Close cancels it and joins them all. Sessions have no task:
  // their callers read them.
  base::Context tasksCtx_;
  base::TaskGroup tasks_;
  std::vector<std::weak_ptr<QuicFabricSession>> sessions_;

  mutable std::mutex mu_;
  // The ticket still to write and whether a task is writing; a lock of its
  // own, since it is taken with a connection locked.
  struct PendingTicket {
    std::string address, pin, ticket;
    int64_t expires = 0;
  };
  std::mutex ticketMu_;
  std::optional<PendingTicket> pendingTicket_;
  bool ticketWriter_ = false;
  std::string localPeerID_;
  std::map<std::string, ConnEntry> conns_;
  std::map<std::string, ConnEntry> reverseConns_;
  Handlers handlers_;
  FabricSessionEventLogger logger_;
  QUICFabricTransportStats stats_;
};

// QUICLibraryPreload opens the QUIC and TLS libraries on a thread of its own
// while its owner does other work (reads the state directory, verifies
// records, asks Docker), so that the first dial finds them open instead of
// spending a few milliseconds on them. Its end waits for the thread.
class QUICLibraryPreload {
 public:
  QUICLibraryPreload();
  ~QUICLibraryPreload();
  QUICLibraryPreload(const QUICLibraryPreload&) = delete;
  QUICLibraryPreload& operator=(const QUICLibraryPreload&) = delete;

 private:
  std::thread thread_;
};

// NewQUICFabricTransport makes a transport with the given QUIC settings (none
// = this library's defaults), a 300 s idle TTL and 64 streams per connection.
std::shared_ptr<QUICFabricTransport> NewQUICFabricTransport(std::optional<QUICConfig> config = std::nullopt);

// normalizeCertSHA256 reduces a pin to plain lower-case hex: trimmed,
// lower-cased, every "sha256:" and ":" removed.
std::string normalizeCertSHA256(std::string_view value);
// quicFabricConnKey is the cache key of a target: its address (without
// "quic://") and normalised pin, and its peer id only when it brings its own
// TLS configuration; empty when the target has no peer id or endpoint, which
// is then never cached.
std::string quicFabricConnKey(const FabricTransportTarget& target);
bool isQUICOnlyCandidateTransport(std::string_view label);
bool fabricTransportPrefersReverseConn(std::string_view label);

}  // namespace zel::mesh
