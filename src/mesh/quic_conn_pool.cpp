// The connection pool: one cached connection per address and pin,
// shared by up to MaxStreamsPerConn sessions, evicted when closed or idle.
#include <algorithm>

#include "base/strings.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/quic_session.h"
#include "mesh/quic_transport_internal.h"

namespace zel::mesh {

using base::Clock;
using base::Error;
using base::Result;
using namespace quic_transport_internal;

// Must be called with mu_ held, as every caller here does. It walks both tables and drops entries
// with no connection. It also closes and erases entries whose connection has been unused longer
// than the TTL and carries no streams. When conns_ is empty it returns before looking at
// reverseConns_.
void QUICFabricTransport::pruneIdleLocked(Clock::time_point now) {
  if (conns_.empty()) return;
  // An IdleTTL below one tick, such as zero or a negative value, falls back to 300 seconds.
  auto ttl = IdleTTL.count() < 1 ? base::Duration(std::chrono::seconds(300)) : IdleTTL;
  auto prune = [&](std::map<std::string, ConnEntry>& table, const char* reason) {
    for (auto it = table.begin(); it != table.end();) {
      ConnEntry& e = it->second;
      if (!e.conn) {
        it = table.erase(it);
        continue;
      }
      // An entry whose lastUsed was never stamped never expires by age, and any open stream keeps
      // a connection alive whatever its age. Example: with a TTL of 300s, lastUsed 301s ago and 0
      // streams, the connection is closed with the reason and erased, and IdleEvicted goes up by
      // one.
      if (e.lastUsed != Clock::time_point{} && now - e.lastUsed > ttl && e.activeStreams == 0) {
        e.conn->CloseWithError(0, reason);
        it = table.erase(it);
        stats_.IdleEvicted++;
        continue;
      }
      ++it;
    }
  };
  prune(conns_, "idle");
  prune(reverseConns_, "idle reverse");
}

// Reuses a cached reverse connection, looked up by the trimmed PeerID, but only when the target's
// transport prefers one. A closed connection found here is evicted and nullopt returned, so the
// caller dials instead. The returned key is ReverseKey(peer), which tableForKeyLocked maps back to
// reverseConns_, and owned is false because the pool keeps the connection.
std::optional<QUICFabricTransport::Obtained> QUICFabricTransport::reverseConnForTarget(
    const FabricTransportTarget& target) {
  std::string peer = base::TrimSpace(target.PeerID);
  if (peer.empty() || !fabricTransportPrefersReverseConn(target.Transport)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  pruneIdleLocked(now);
  auto it = reverseConns_.find(peer);
  if (it == reverseConns_.end() || !it->second.conn) return std::nullopt;
  if (it->second.conn->Closed()) {
    reverseConns_.erase(it);
    stats_.ClosedEvicted++;
    return std::nullopt;
  }
  it->second.lastUsed = now;
  stats_.ReverseReuses++;
  return Obtained{it->second.conn, ReverseKey(peer), false};
}

// Tries the connection sources in order: a reverse connection, then an uncached dial when the
// target has no key, then the cache, then a fresh dial that is cached afterwards. The dial runs
// outside mu_, so a slow handshake does not block other callers of the pool.
Result<QUICFabricTransport::Obtained> QUICFabricTransport::connectConn(const base::Context& ctx,
                                                                       const FabricTransportTarget& target,
                                                                       QUICTLSConfig& tls) {
  if (auto rev = reverseConnForTarget(target)) return *rev;
  std::string address = StripQUICScheme(target.Endpoint);
  std::string key = quicFabricConnKey(target);
  // An empty key means the connection is never cached. It is returned with owned set, so Connect
  // closes it itself on failure, and an empty key also skips the stream accounting in
  // reserveStream and releaseStream.
  if (key.empty()) {
    auto conn = dialAddr(ctx, address, tls);
    if (!conn.ok()) return conn.error();
    return Obtained{*conn, "", true};
  }
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    pruneIdleLocked(now);
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second.conn) {
      if (!it->second.conn->Closed()) {
        it->second.lastUsed = now;
        stats_.Reuses++;
        return Obtained{it->second.conn, key, false};
      }
      conns_.erase(it);
      stats_.ClosedEvicted++;
    }
  }
  // Only a pinned peer's ticket is kept, under the address and pin its
  // certificate was checked against (the key says both): a resumed
  // handshake shows no certificate, so a ticket must never reach a target
  // with another pin.
  const std::string pin = normalizeCertSHA256(target.PeerCertSHA256);
  // A ticket is loaded or saved only when there is a resumption file, early data is asked for,
  // there is no custom TLS config and the pin is non-empty.
  const bool resumable = !ResumptionFile.empty() && target.EarlyData && !target.TLSConfig && !pin.empty();
  if (resumable) {
    tls.SessionTicket = LoadFabricSessionTicket(ResumptionFile, address, pin, base::Time::Now());
    // Early data is tried only when a stored ticket was found.
    tls.EarlyData = !tls.SessionTicket.empty();
    // The callback holds only a weak pointer, so a pending handshake does not keep the transport
    // alive. Tickets that arrive after it is gone are dropped.
    std::weak_ptr<QUICFabricTransport> weak = weak_from_this();
    tls.OnSessionTicket = [weak, address, pin](const std::string& ticket, int64_t expires) {
      if (auto self = weak.lock()) self->keepSessionTicket(address, pin, ticket, expires);
    };
  }
  auto dialed = dialAddr(ctx, address, tls);
  if (!dialed.ok()) {
    std::lock_guard lk(mu_);
    stats_.OpenFailures++;
    return dialed.error();
  }
  std::shared_ptr<QuicConn> conn = *dialed;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    // The cache is checked again because another caller may have cached a connection for the same
    // key while this one was dialing.
    pruneIdleLocked(now);
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second.conn) {
      if (!it->second.conn->Closed()) {
        // Another Connect won the race; ours goes.
        it->second.lastUsed = now;
        stats_.Reuses++;
        conn->CloseWithError(0, "duplicate connection");
        return Obtained{it->second.conn, key, false};
      }
      conns_.erase(it);
      stats_.ClosedEvicted++;
    }
    // A new entry starts with zero streams; Connect's reserveStream counts the first one.
    conns_[key] = ConnEntry{conn, now, 0};
    stats_.Opens++;
  }
  // Started after mu_ is released, and only for connections that went into the cache.
  startConnTasks(conn);
  return Obtained{conn, key, false};
}

// A key that starts with kReverseKeyPrefix followed by a NUL byte names a reverse entry. The text
// after the prefix is the lookup key in reverseConns_; any other key is used as-is in conns_.
std::map<std::string, QUICFabricTransport::ConnEntry>* QUICFabricTransport::tableForKeyLocked(const std::string& key,
                                                                                              std::string* entryKey) {
  std::string prefix = std::string(kReverseKeyPrefix) + '\0';
  if (base::HasPrefix(key, prefix)) {
    *entryKey = key.substr(prefix.size());
    return &reverseConns_;
  }
  *entryKey = key;
  return &conns_;
}

// Fails when the entry is gone or now holds a different connection, so a stale Obtained cannot
// reserve on a replacement. A MaxStreamsPerConn below 1 means 64. Example: with a limit of 64 and
// 64 active streams, the call returns an error and StreamLimitRejects is counted.
Error QUICFabricTransport::reserveStream(const std::string& key, const std::shared_ptr<QuicConn>& conn) {
  if (key.empty()) return {};
  std::lock_guard lk(mu_);
  std::string k;
  auto* table = tableForKeyLocked(key, &k);
  auto it = table->find(k);
  if (it == table->end() || it->second.conn != conn) return Error::New("quic fabric connection is not cached");
  int limit = MaxStreamsPerConn < 1 ? 64 : MaxStreamsPerConn;
  if (it->second.activeStreams >= limit) {
    stats_.StreamLimitRejects++;
    return Error::New("quic fabric stream limit reached");
  }
  it->second.activeStreams++;
  it->second.lastUsed = Clock::now();
  stats_.StreamOpens++;
  return {};
}

// The count is clamped at zero. lastUsed is refreshed so the idle TTL counts from the last stream
// close. StreamCloses is counted even when the entry is already gone.
void QUICFabricTransport::releaseStream(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  std::string k;
  auto* table = tableForKeyLocked(key, &k);
  auto it = table->find(k);
  if (it != table->end()) {
    it->second.activeStreams = std::max(0, it->second.activeStreams - 1);
    it->second.lastUsed = Clock::now();
  }
  stats_.StreamCloses++;
}

// Looks only in conns_, and erases only if the entry still holds this same connection, so a newer
// connection cached under the same key survives.
void QUICFabricTransport::evictConn(const FabricTransportTarget& target, const std::shared_ptr<QuicConn>& conn) {
  std::string key = quicFabricConnKey(target);
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  auto it = conns_.find(key);
  if (it != conns_.end() && it->second.conn == conn) {
    conns_.erase(it);
    stats_.ClosedEvicted++;
  }
}

// Gets a connection, reserves a stream slot on it, opens the stream and wraps it in a started
// session. Every failure after the reservation gives the slot back.
Result<std::shared_ptr<FabricTransportSession>> QUICFabricTransport::Connect(const base::Context& ctx,
                                                                             const FabricTransportTarget& target) {
  if (base::TrimSpace(target.Endpoint).empty()) return Error::New("quic fabric endpoint is required");
  QUICTLSConfig tls = quicTLSConfigForTarget(target);
  auto got = connectConn(ctx, target, tls);
  if (!got.ok()) return got.error();
  if (Error err = reserveStream(got->key, got->conn)) {
    // Only an uncached (owned) connection is closed; a cached one may still serve other sessions.
    if (got->owned) got->conn->CloseWithError(0, "closed");
    return err;
  }
  // Only the request that asked for it may go before the handshake is done.
  auto stream = got->conn->OpenStream(ctx, target.EarlyData);
  if (!stream.ok()) {
    // Undoes the reservation first, then drops the connection from the cache so later Connects do
    // not reuse it.
    releaseStream(got->key);
    evictConn(target, got->conn);
    if (got->owned) got->conn->CloseWithError(1, "open stream failed");
    return stream.error();
  }
  auto s = std::make_shared<QuicFabricSession>(shared_from_this(), got->conn, *stream, target, got->owned, got->key);
  s->Start();
  return std::shared_ptr<FabricTransportSession>(s);
}

// Keeps only the newest pending ticket, so a burst of tickets causes one write of the latest.
// ticketWriter_ makes sure at most one writer task runs at a time.
void QUICFabricTransport::keepSessionTicket(std::string address, std::string pin, const std::string& ticket,
                                            int64_t expires) {
  std::lock_guard lk(ticketMu_);
  pendingTicket_ = PendingTicket{std::move(address), std::move(pin), ticket, expires};
  if (ticketWriter_) return;
  ticketWriter_ = true;
  Go([self = shared_from_this()] { self->writeSessionTickets(); });
}

// ticketWriter_ is cleared under the same lock that finds no pending ticket. A ticket queued just
// after that therefore starts a new writer rather than being lost. The file write runs outside
// ticketMu_, and its error is ignored.
void QUICFabricTransport::writeSessionTickets() {
  for (;;) {
    PendingTicket t;
    {
      std::lock_guard lk(ticketMu_);
      if (!pendingTicket_) {
        ticketWriter_ = false;
        return;
      }
      t = std::move(*pendingTicket_);
      pendingTicket_.reset();
    }
    (void)SaveFabricSessionTicket(ResumptionFile, t.address, t.pin, base::Time::FromUnix(t.expires, 0), t.ticket);
  }
}

// Empties the tables and session list under mu_, then does all closing outside the lock. Sessions
// are held weakly, so ones already destroyed are skipped.
Error QUICFabricTransport::Close() {
  std::map<std::string, ConnEntry> conns, reverse;
  std::vector<std::weak_ptr<QuicFabricSession>> sessions;
  base::Context tasksCtx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    stats_.CloseAllCalls++;
    conns.swap(conns_);
    reverse.swap(reverseConns_);
    sessions.swap(sessions_);
    tasksCtx = tasksCtx_;
  }
  // Cancelled before sessions and connections are closed, so their tasks see the cancellation
  // while they unwind.
  tasksCtx.Cancel();
  for (auto& weak : sessions)
    if (auto s = weak.lock()) (void)s->Close();
  for (auto* table : {&conns, &reverse})
    for (auto& [k, e] : *table)
      if (e.conn) e.conn->CloseWithError(0, "closed");
  // Every task ends with its connection, its stream or the cancelled
  // context; the ticket writer, with the last ticket written.
  tasks_.Wait();
  {
    std::lock_guard lk(mu_);
    // A fresh context after the wait lets tasks started by later Connects run under a live
    // context.
    tasksCtx_ = base::Context::Background().WithCancel();
  }
  return {};
}

}  // namespace zel::mesh
