// The records that peers forward to us on the streams they open: production
// and synthetic mesh envelopes, their results, and the session log entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zel::mesh {

struct PeerIdentity {
  std::string ClusterID;
  std::string NodeID;
};

struct ProductionEnvelope {
  std::string FabricProtocolVersion;
  std::string MessageID;
  std::string RouteID;
  std::string ClusterID;
  std::string SourceNodeID;
  std::string DestinationNodeID;
  std::string CurrentHopNodeID;
  std::string NextHopNodeID;
  std::vector<std::string> RoutePath;       // left out when empty
  std::vector<std::string> VisitedNodeIDs;  // left out when empty
  std::string ChannelClass;
  std::string MessageType;
  int64_t TTL = 0;
  int64_t HopCount = 0;
  base::Time CreatedAt;
  base::Time ExpiresAt;
  int64_t PayloadLength = 0;
  std::string PayloadHash;
  std::string Payload;  // raw JSON, left out when empty
};

struct ProductionForwardResult {
  bool Accepted = false;
  bool Delivered = false;
  bool Forwarded = false;
  PeerIdentity By;
  std::string MessageID;
  std::string RouteID;
  std::string NextNodeID;  // left out when empty
};

struct SyntheticEnvelope {
  std::string ProtocolVersion;
  std::string RouteID;
  std::string ClusterID;
  PeerIdentity From;
  PeerIdentity To;
  std::string Channel;
  std::string MessageType;
  int64_t TTL = 0;
  int64_t HopCount = 0;
  std::vector<std::string> Visited;  // written as null when absent
  bool VisitedPresent = false;
  uint64_t Sequence = 0;
  base::Time SentAt;
  std::string Payload;  // raw JSON, left out when empty
};

base::Result<ProductionEnvelope> DecodeProductionEnvelope(std::string_view json);
std::string EncodeProductionEnvelope(const ProductionEnvelope& env);
std::string EncodeProductionForwardResult(const ProductionForwardResult& res);
base::Result<ProductionForwardResult> DecodeProductionForwardResult(std::string_view json);
base::Result<SyntheticEnvelope> DecodeSyntheticEnvelope(std::string_view json);
std::string EncodeSyntheticEnvelope(const SyntheticEnvelope& env);

// FabricSessionEventLogEntry describes one event of a served stream.
struct FabricSessionEventLogEntry {
  std::string Event{};
  std::string ClusterID{};
  std::string NodeID{};
  std::string PeerID{};
  std::string AcceptedBy{};
  std::string SessionID{};
  std::string SessionEvent{};
  uint64_t StreamID = 0;
  uint64_t Sequence = 0;
  uint8_t TrafficClass = 0;
  std::string RemoteAddr{};
  std::string Reason{};
  base::Time ObservedAt{};
};
std::string EncodeFabricSessionEventLogEntry(const FabricSessionEventLogEntry& e);

}  // namespace zel::mesh
