// The fabric transport: a fabric endpoint becomes a session, one
// bidirectional QUIC stream carrying fabric frames. QUICFabricTransport pins
// the peer's certificate, shares one cached connection per peer, endpoint
// and pin among up to MaxStreamsPerConn sessions, prefers connections the
// peer registered toward us for relay and reverse labels, and serves the
// streams peers open on its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fabric/frame.h"
#include "mesh/quic_conn.h"
#include "mesh/quic_forward_records.h"

namespace zel::mesh {

inline constexpr const char* kFabricALPN = "zel-fabric-data-session-v1";
inline constexpr const char* kReverseHelloPrefix = "zel-fabric-reverse-hello-v1:";

extern const base::Error
    ErrForwardRuntimeUnavailable;  // "production mesh forwarding runtime is unavailable for this route or stage"
extern const base::Error ErrMeshRuntimeDisabled;  // "mesh synthetic runtime is disabled"

// QueueReader is the read side of a session's bounded queue.
template <class T>
class QueueReader {
 public:
  virtual ~QueueReader() = default;
  // Pop waits for an item until ctx ends (then ctx's error).
  virtual base::Error Pop(const base::Context& ctx, T* out) = 0;
  virtual std::optional<T> TryPop() = 0;
  virtual size_t Size() const = 0;
};

template <class T>
class BoundedQueue final : public QueueReader<T> {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

  // TryPush adds v when there is room; false means it was dropped.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Push waits for room; it gives up (false) once stop() holds.
  template <class Stop>
  bool Push(T v, Stop stop) {
    std::unique_lock lk(mu_);
    while (q_.size() >= cap_) {
      if (stop()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Interrupt wakes waiting pushers so that they re-check their stop test.
  void Interrupt() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  base::Error Pop(const base::Context& ctx, T* out) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        *out = std::move(q_.front());
        q_.pop_front();
        cv_.notify_all();
        return {};
      }
      if (base::Error err = ctx.Err()) return err;
      auto until = base::Clock::now() + std::chrono::milliseconds(20);
      if (auto d = ctx.Deadline()) until = std::min(until, *d);
      cv_.wait_until(lk, until);
    }
  }
  std::optional<T> TryPop() override {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  size_t Size() const override {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

class FabricTransportSession {
 public:
  virtual ~FabricTransportSession() = default;
  virtual base::Error Close() = 0;
  virtual bool Closed() const = 0;
  virtual QueueReader<base::Error>& Errors() = 0;
  virtual QueueReader<fabric::Frame>& Frames() = 0;
  virtual base::Error Send(const base::Context& ctx, const fabric::Frame& frame) = 0;
};

// FabricTransportTarget says where to connect and how; strings are trimmed
// where used.
struct FabricTransportTarget {
  std::string EndpointID;                  // informative
  std::string PeerID;                      // part of the cache key; key of reverse connections
  std::string Endpoint;                    // host:port, optionally "quic://host:port"
  std::string Transport;                   // transport label
  std::string Token;                       // not used by QUIC
  std::optional<QUICTLSConfig> TLSConfig;  // used instead of the pin when set
  std::string PeerCertSHA256;              // pin, any accepted form
  base::Duration Timeout{0};               // per read/write when the context has no deadline
  int64_t MaxPayload = 0;                  // below 1: 1 MiB
  int OutboundBuffer = 0;                  // not used by QUIC
  int InboundBuffer = 0;                   // below 1: 64
  int ErrorBuffer = 0;                     // below 1: 8
};

class FabricTransport {
 public:
  virtual ~FabricTransport() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::shared_ptr<FabricTransportSession>> Connect(const base::Context& ctx,
                                                                        const FabricTransportTarget& target) = 0;
};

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
  QUICFabricTransport() = default;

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
  base::Result<Obtained> connectConn(const base::Context& ctx, const FabricTransportTarget& target,
                                     const QUICTLSConfig& tls);
  base::Result<std::shared_ptr<QuicConn>> dialAddr(const base::Context& ctx, const std::string& address,
                                                   const QUICTLSConfig& tls);
  std::optional<Obtained> reverseConnForTarget(const FabricTransportTarget& target);
  base::Error reserveStream(const std::string& key, const std::shared_ptr<QuicConn>& conn);
  void releaseStream(const std::string& key);
  void evictConn(const FabricTransportTarget& target, const std::shared_ptr<QuicConn>& conn);
  void pruneIdleLocked(base::Clock::time_point now);
  std::map<std::string, ConnEntry>* tableForKeyLocked(const std::string& key, std::string* entryKey);

  // Reverse side.
  void startConnTasks(const std::shared_ptr<QuicConn>& conn);
  void sendReverseHello(const std::shared_ptr<QuicConn>& conn);
  void acceptInboundStreams(const std::shared_ptr<QuicConn>& conn);
  void handleInboundStream(const std::shared_ptr<QuicConn>& conn, const std::shared_ptr<QuicStream>& stream);
  void registerReverseHelloFrame(const std::shared_ptr<QuicConn>& conn, const fabric::Frame& frame);
  bool handleInboundForwardFrame(const base::Context& ctx, QuicStream& stream, const fabric::Frame& frame);
  void logFabricSession(const FabricSessionEventLogEntry& entry);

  mutable std::mutex mu_;
  std::string localPeerID_;
  std::map<std::string, ConnEntry> conns_;
  std::map<std::string, ConnEntry> reverseConns_;
  Handlers handlers_;
  FabricSessionEventLogger logger_;
  QUICFabricTransportStats stats_;
};

// NewQUICFabricTransport makes a transport with the given QUIC settings (none
// = this library's defaults), a 300 s idle TTL and 64 streams per connection.
std::shared_ptr<QUICFabricTransport> NewQUICFabricTransport(std::optional<QUICConfig> config = std::nullopt);

// normalizeCertSHA256 reduces a pin to plain lower-case hex: trimmed,
// lower-cased, every "sha256:" and ":" removed.
std::string normalizeCertSHA256(std::string_view value);
// quicFabricConnKey is the cache key of a target, empty when the target has
// no peer id or endpoint.
std::string quicFabricConnKey(const FabricTransportTarget& target);
bool isQUICOnlyCandidateTransport(std::string_view label);
bool fabricTransportPrefersReverseConn(std::string_view label);

}  // namespace zel::mesh
