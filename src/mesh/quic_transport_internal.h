// Pieces shared by the QUIC fabric transport's sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/strings.h"

namespace zel::mesh::quic_transport_internal {

// Prefix of the keys that ReverseKey builds.
inline constexpr const char* kReverseKeyPrefix = "reverse";
// Forward stream ids: handleInboundForwardFrame answers data frames on these four ids and passes
// every other id to the fabric session.
inline constexpr uint64_t kStreamProduction = 1;
inline constexpr uint64_t kStreamWebIngress = 2;
inline constexpr uint64_t kStreamFabricControl = 3;
inline constexpr uint64_t kStreamSynthetic = 1001;
inline constexpr auto kReverseHelloOpenTimeout = std::chrono::seconds(3);

inline std::string StripQUICScheme(const std::string& endpoint) {
  std::string e = base::TrimSpace(endpoint);
  if (base::HasPrefix(e, "quic://")) e = e.substr(7);
  return e;
}

// A NUL separates the prefix from the id, so ReverseKey("a") is "reverse", then NUL, then "a".
inline std::string ReverseKey(const std::string& peerID) { return std::string(kReverseKeyPrefix) + '\0' + peerID; }

// Deadline of one read or write: the context's, else now + timeout.
inline std::optional<base::Clock::time_point> IODeadline(const base::Context& ctx, base::Duration timeout) {
  // A context deadline wins even when it is later than now + timeout. With no context deadline and
  // a timeout of zero or less, there is no deadline.
  if (auto d = ctx.Deadline()) return d;
  if (timeout.count() > 0) return base::Clock::now() + timeout;
  return std::nullopt;
}

}  // namespace zel::mesh::quic_transport_internal
