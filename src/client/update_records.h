// Control-plane records of the update pipeline that travel inside signed
// update hints and are shared by the fabric client and the host agent.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zel::client {

// NodeUpdateServiceAssignment names an update service assigned to a node.
struct NodeUpdateServiceAssignment {
  std::string SchemaVersion{};  // schema_version
  std::string NodeID{};         // node_id, omitted when empty
  std::string NodeName{};       // node_name, omitted when empty
  std::string Endpoint{};       // endpoint, omitted when empty
  std::string Region{};         // region, omitted when empty
  std::string Status{};         // status
  std::string Reason{};         // reason, omitted when empty
  base::Time AssignedAt{};      // assigned_at
  base::Time ExpiresAt{};       // expires_at
};

// FromJSON reads leniently: unknown keys are ignored, missing keys and null
// leave fields empty, a value of the wrong type is an error.
base::Error FromJSON(const base::json::Value& v, NodeUpdateServiceAssignment* out);
// ToJSON writes the keys in field order with the omission rules above.
base::json::Value ToJSON(const NodeUpdateServiceAssignment& a);

}  // namespace zel::client
