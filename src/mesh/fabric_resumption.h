// The session ticket of the pinned fabric peer that answered the last update
// plan request, kept between runs in one file of the node's state directory,
// so that the next plan request (safe to repeat) can resume the session and
// travel in 0-RTT data. The file only caches transport state: losing it costs
// one round trip.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace zel::mesh {

inline constexpr char kFabricResumptionFileName[] = "fabric-resumption.json";
// A ticket takes a kilobyte or two.
inline constexpr size_t kMaxFabricResumptionFileSize = 16u << 10;

// The file is one record: "address" (the host:port dialled), "peer_cert_sha256"
// (the normalised pin the certificate matched), "expires_at" (when the peer
// stops taking the ticket) and "ticket" (hex; it resumes the session, a secret
// never logged). A resumed handshake shows no certificate, so the binding to
// address and pin is what keeps the pin meaningful: a ticket is only offered
// to the same address with the same pin.

// LoadFabricSessionTicket is the ticket in the file at path for address and
// pin when it is still good at now; empty in every other case, among them a
// file that is missing, larger than kMaxFabricResumptionFileSize, not a
// regular file with mode 0600 owned by this user, or that does not parse.
std::string LoadFabricSessionTicket(const std::string& path, std::string_view address, std::string_view pin,
                                    const base::Time& now);
// SaveFabricSessionTicket replaces the file at path with the ticket of
// address and pin, atomically (unsynced: it is a cache) and with mode 0600.
// The caller may ignore its error: a lost ticket costs a full handshake.
[[nodiscard]] base::Error SaveFabricSessionTicket(const std::string& path, std::string_view address,
                                                  std::string_view pin, const base::Time& expiresAt,
                                                  std::string_view ticket);

}  // namespace zel::mesh
