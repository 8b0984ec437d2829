/*
 * Turns socket addresses into "host:port" text, and splits and checks such text without resolving
 * anything. AddrText formats IPv4 as "a.b.c.d:port" and any other family as "[v6]:port".
 * SplitHostPort separates host from port, and ParsePort then checks the port text on its own, so a
 * caller splits first and parses the port second.
 */
#include "quic/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "quic/internal.h"

namespace zel::quic {

using base::Clock;
using base::Error;
using base::Result;
using namespace internal;

namespace internal {

// Any family other than AF_INET is read as sockaddr_in6, so only IPv4 or IPv6 addresses may be
// passed. Ports are converted from network byte order.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool IsIPLiteral(const std::string& host) {
  in6_addr buf;
  // A literal of either family is accepted; an in6_addr is large enough to hold either parse
  // result.
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace internal

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string a(address);
  // Bracketed form: "[::1]:443" gives host "::1" and port "443". A closing bracket not followed
  // directly by ':' counts as a missing port.
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string::npos || end + 1 >= a.size() || a[end + 1] != ':')
      return Error::New("address " + a + ": missing port in address");
    return std::make_pair(a.substr(1, end - 1), a.substr(end + 2));
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + a + ": missing port in address");
  // An unbracketed host with more than one colon, such as a bare IPv6 literal, is refused rather
  // than split at its last colon.
  if (a.find(':') != colon) return Error::New("address " + a + ": too many colons in address");
  return std::make_pair(a.substr(0, colon), a.substr(colon + 1));
}

Result<uint16_t> ParsePort(std::string_view address, std::string_view port, bool allowZero) {
  const std::string bad = "address " + std::string(address) + ": invalid port " + std::string(port);
  // More than five characters is refused before the loop, so v stays below 10^5 and cannot
  // overflow. "65536" passes this length check and is caught by the range test below.
  if (port.empty() || port.size() > 5) return Error::New(bad + " (want " + (allowZero ? "0-65535)" : "1-65535)"));
  uint32_t v = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return Error::New(bad + " (want " + (allowZero ? "0-65535)" : "1-65535)"));
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v > 65535 || (v == 0 && !allowZero)) return Error::New(bad + " (want " + (allowZero ? "0-65535)" : "1-65535)"));
  return static_cast<uint16_t>(v);
}

}  // namespace zel::quic
