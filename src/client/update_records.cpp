/*
 * Maps a NodeUpdateServiceAssignment to and from a JSON object. Reading goes through an
 * ObjectReader whose Finish returns the outcome, and writing builds the object key by key.
 */
#include "client/update_records.h"

namespace zel::client {

using base::json::Value;

base::Error FromJSON(const Value& v, NodeUpdateServiceAssignment* out) {
  base::json::ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("node_id", &out->NodeID);
  r.String("node_name", &out->NodeName);
  r.String("endpoint", &out->Endpoint);
  r.String("region", &out->Region);
  r.String("status", &out->Status);
  r.String("reason", &out->Reason);
  r.Time("assigned_at", &out->AssignedAt);
  r.Time("expires_at", &out->ExpiresAt);
  return r.Finish();
}

Value ToJSON(const NodeUpdateServiceAssignment& a) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(a.SchemaVersion));
  if (!a.NodeID.empty()) v.Set("node_id", Value::String(a.NodeID));
  if (!a.NodeName.empty()) v.Set("node_name", Value::String(a.NodeName));
  if (!a.Endpoint.empty()) v.Set("endpoint", Value::String(a.Endpoint));
  if (!a.Region.empty()) v.Set("region", Value::String(a.Region));
  v.Set("status", Value::String(a.Status));
  if (!a.Reason.empty()) v.Set("reason", Value::String(a.Reason));
  // Both timestamps are written even when unset, as RFC 3339 with nanoseconds. schema_version and
  // status are likewise always present, while the other strings are dropped when empty.
  v.Set("assigned_at", Value::String(a.AssignedAt.FormatRFC3339Nano()));
  v.Set("expires_at", Value::String(a.ExpiresAt.FormatRFC3339Nano()));
  return v;
}

}  // namespace zel::client
