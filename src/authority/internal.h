// Steps of the authority checks that are not part of the module's interface;
// tests include this header to pin their exact behaviour.
#pragma once

#include <string>
#include <string_view>

#include "authority/authority.h"
#include "base/encoding.h"
#include "base/error.h"

namespace zel::authority {

// decodeBase64 accepts the standard alphabet with "=" padding, then without;
// CR and LF are skipped. An empty string fails with "empty base64 value".
base::Result<base::Bytes> decodeBase64(std::string_view text);
// decodePublicKey trims, decodes and length-checks a 32-byte Ed25519 key.
base::Result<base::Bytes> decodePublicKey(std::string_view text);
bool memberAllowsScope(const QuorumMember& member, std::string_view requiredScope);
// mustMarshalQuorumDescriptor writes the descriptor with the record's keys;
// empty on failure.
std::string mustMarshalQuorumDescriptor(const QuorumDescriptor& descriptor);

}  // namespace zel::authority
