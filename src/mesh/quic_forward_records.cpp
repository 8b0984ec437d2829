/*
 * Converts forward records to and from JSON text with base::json. Each encoder builds an object
 * field by field; some empty fields are left out. Each decoder parses the text, requires an
 * object, and reads fields into a default-built struct through an ObjectReader whose Finish gives
 * the result. Payloads are raw JSON placed into or taken out of the object as text, with null read
 * as empty. Session event log entries are only encoded.
 */
#include "mesh/quic_forward_records.h"

#include "base/json.h"

namespace zel::mesh {

using base::Error;
using base::Result;
namespace json = base::json;

namespace {

// Both fields are written even when empty.
json::Value PeerValue(const PeerIdentity& p) {
  auto v = json::Value::Object();
  v.Set("cluster_id", json::Value::String(p.ClusterID));
  v.Set("node_id", json::Value::String(p.NodeID));
  return v;
}

// The single reads are not checked; the outcome is what r.Finish() returns.
Error ReadPeer(const json::Value& v, PeerIdentity* p) {
  json::ObjectReader r(v);
  r.String("cluster_id", &p->ClusterID);
  r.String("node_id", &p->NodeID);
  return r.Finish();
}

// A raw member that was JSON null counts as absent, as an empty raw value.
void ReadRaw(json::ObjectReader& r, std::string_view key, std::string* out) {
  r.Raw(key, out);
  // Example: "payload":null gives an empty Payload, the same as leaving the member out, which is
  // how the encoders write an empty payload.
  if (*out == "null") out->clear();
}

// Text that parses to anything but an object, such as "[1]", is an error before any field is read.
Result<json::Value> ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->kind() != json::Kind::kObject) return Error::New("json: expected an object");
  return v;
}

}  // namespace

// Encoded under snake_case keys; RoutePath, VisitedNodeIDs and Payload are left out when empty.
std::string EncodeProductionEnvelope(const ProductionEnvelope& e) {
  auto v = json::Value::Object();
  v.Set("fabric_protocol_version", json::Value::String(e.FabricProtocolVersion));
  v.Set("message_id", json::Value::String(e.MessageID));
  v.Set("route_id", json::Value::String(e.RouteID));
  v.Set("cluster_id", json::Value::String(e.ClusterID));
  v.Set("source_node_id", json::Value::String(e.SourceNodeID));
  v.Set("destination_node_id", json::Value::String(e.DestinationNodeID));
  v.Set("current_hop_node_id", json::Value::String(e.CurrentHopNodeID));
  v.Set("next_hop_node_id", json::Value::String(e.NextHopNodeID));
  if (!e.RoutePath.empty()) v.Set("route_path", json::Value::StringArray(e.RoutePath));
  if (!e.VisitedNodeIDs.empty()) v.Set("visited_node_ids", json::Value::StringArray(e.VisitedNodeIDs));
  v.Set("channel_class", json::Value::String(e.ChannelClass));
  v.Set("message_type", json::Value::String(e.MessageType));
  v.Set("ttl", json::Value::Int(e.TTL));
  v.Set("hop_count", json::Value::Int(e.HopCount));
  v.Set("created_at", json::Value::Timestamp(e.CreatedAt));
  v.Set("expires_at", json::Value::Timestamp(e.ExpiresAt));
  v.Set("payload_length", json::Value::Int(e.PayloadLength));
  v.Set("payload_hash", json::Value::String(e.PayloadHash));
  // Put in as raw text, not quoted, so Payload must already hold JSON text.
  if (!e.Payload.empty()) v.Set("payload", json::Value::Raw(e.Payload));
  return json::Encode(v);
}

// The decoder leaves missing members at their struct defaults. Field errors surface only through
// r.Finish().
Result<ProductionEnvelope> DecodeProductionEnvelope(std::string_view text) {
  auto v = ParseObject(text);
  if (!v.ok()) return v.error();
  ProductionEnvelope e;
  json::ObjectReader r(*v);
  r.String("fabric_protocol_version", &e.FabricProtocolVersion);
  r.String("message_id", &e.MessageID);
  r.String("route_id", &e.RouteID);
  r.String("cluster_id", &e.ClusterID);
  r.String("source_node_id", &e.SourceNodeID);
  r.String("destination_node_id", &e.DestinationNodeID);
  r.String("current_hop_node_id", &e.CurrentHopNodeID);
  r.String("next_hop_node_id", &e.NextHopNodeID);
  r.StringList("route_path", &e.RoutePath);
  r.StringList("visited_node_ids", &e.VisitedNodeIDs);
  r.String("channel_class", &e.ChannelClass);
  r.String("message_type", &e.MessageType);
  r.Int64("ttl", &e.TTL);
  r.Int64("hop_count", &e.HopCount);
  r.Time("created_at", &e.CreatedAt);
  r.Time("expires_at", &e.ExpiresAt);
  r.Int64("payload_length", &e.PayloadLength);
  r.String("payload_hash", &e.PayloadHash);
  ReadRaw(r, "payload", &e.Payload);
  if (Error err = r.Finish()) return err;
  return e;
}

std::string EncodeProductionForwardResult(const ProductionForwardResult& res) {
  auto v = json::Value::Object();
  v.Set("accepted", json::Value::Bool(res.Accepted));
  v.Set("delivered", json::Value::Bool(res.Delivered));
  v.Set("forwarded", json::Value::Bool(res.Forwarded));
  v.Set("by", PeerValue(res.By));
  v.Set("message_id", json::Value::String(res.MessageID));
  v.Set("route_id", json::Value::String(res.RouteID));
  // next_node_id is written only when set; the decoder leaves it empty when missing.
  if (!res.NextNodeID.empty()) v.Set("next_node_id", json::Value::String(res.NextNodeID));
  return json::Encode(v);
}

Result<ProductionForwardResult> DecodeProductionForwardResult(std::string_view text) {
  auto v = ParseObject(text);
  if (!v.ok()) return v.error();
  ProductionForwardResult res;
  json::ObjectReader r(*v);
  r.Bool("accepted", &res.Accepted);
  r.Bool("delivered", &res.Delivered);
  r.Bool("forwarded", &res.Forwarded);
  // The by member is read as a nested object through ReadPeer; its errors go back through the
  // reader.
  r.Nested("by", [&](const json::Value& b) { return ReadPeer(b, &res.By); });
  r.String("message_id", &res.MessageID);
  r.String("route_id", &res.RouteID);
  r.String("next_node_id", &res.NextNodeID);
  if (Error err = r.Finish()) return err;
  return res;
}

std::string EncodeSyntheticEnvelope(const SyntheticEnvelope& e) {
  auto v = json::Value::Object();
  v.Set("protocol_version", json::Value::String(e.ProtocolVersion));
  v.Set("route_id", json::Value::String(e.RouteID));
  v.Set("cluster_id", json::Value::String(e.ClusterID));
  v.Set("from", PeerValue(e.From));
  v.Set("to", PeerValue(e.To));
  v.Set("channel", json::Value::String(e.Channel));
  v.Set("message_type", json::Value::String(e.MessageType));
  v.Set("ttl", json::Value::Int(e.TTL));
  v.Set("hop_count", json::Value::Int(e.HopCount));
  // An absent list is written as null, unlike the production envelope, which leaves it out. An
  // empty present list is written as [], so the two cases stay apart.
  v.Set("visited", e.VisitedPresent ? json::Value::StringArray(e.Visited) : json::Value::Null());
  // Written as its decimal digits. Example: 18446744073709551615 is written as that exact number.
  v.Set("sequence", json::Value::NumberText(std::to_string(e.Sequence)));
  v.Set("sent_at", json::Value::Timestamp(e.SentAt));
  if (!e.Payload.empty()) v.Set("payload", json::Value::Raw(e.Payload));
  return json::Encode(v);
}

Result<SyntheticEnvelope> DecodeSyntheticEnvelope(std::string_view text) {
  auto v = ParseObject(text);
  if (!v.ok()) return v.error();
  SyntheticEnvelope e;
  json::ObjectReader r(*v);
  r.String("protocol_version", &e.ProtocolVersion);
  r.String("route_id", &e.RouteID);
  r.String("cluster_id", &e.ClusterID);
  r.Nested("from", [&](const json::Value& b) { return ReadPeer(b, &e.From); });
  r.Nested("to", [&](const json::Value& b) { return ReadPeer(b, &e.To); });
  r.String("channel", &e.Channel);
  r.String("message_type", &e.MessageType);
  r.Int64("ttl", &e.TTL);
  r.Int64("hop_count", &e.HopCount);
  // VisitedPresent is set only when the member exists and is not null. Example: "visited":[] gives
  // true with an empty list, while null or a missing member gives false.
  if (const json::Value* vis = r.Get("visited"); vis && !vis->IsNull()) {
    e.VisitedPresent = true;
    r.StringList("visited", &e.Visited);
  }
  // Read as unsigned 64-bit, matching the decimal text the encoder writes.
  r.Uint64("sequence", &e.Sequence);
  r.Time("sent_at", &e.SentAt);
  ReadRaw(r, "payload", &e.Payload);
  if (Error err = r.Finish()) return err;
  return e;
}

// Only event and observed_at are always written. The other strings appear only when non-empty. A
// zero StreamID, Sequence or TrafficClass is left out, so a real zero cannot be told apart from
// one that was never set.
std::string EncodeFabricSessionEventLogEntry(const FabricSessionEventLogEntry& e) {
  auto v = json::Value::Object();
  v.Set("event", json::Value::String(e.Event));
  auto opt = [&](const char* key, const std::string& s) {
    if (!s.empty()) v.Set(key, json::Value::String(s));
  };
  opt("cluster_id", e.ClusterID);
  opt("node_id", e.NodeID);
  opt("peer_id", e.PeerID);
  opt("accepted_by", e.AcceptedBy);
  opt("session_id", e.SessionID);
  opt("session_event", e.SessionEvent);
  // Written as decimal text.
  if (e.StreamID) v.Set("stream_id", json::Value::NumberText(std::to_string(e.StreamID)));
  if (e.Sequence) v.Set("sequence", json::Value::NumberText(std::to_string(e.Sequence)));
  if (e.TrafficClass) v.Set("traffic_class", json::Value::Int(e.TrafficClass));
  opt("remote_addr", e.RemoteAddr);
  opt("reason", e.Reason);
  v.Set("observed_at", json::Value::Timestamp(e.ObservedAt));
  return json::Encode(v);
}

}  // namespace zel::mesh
