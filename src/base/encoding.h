// Byte encodings: base64 in its three alphabets/paddings, hex, SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::base {

using Bytes = std::string;  // raw bytes; std::string keeps them contiguous and cheap to move

enum class Base64Kind {
  kStd,     // A-Z a-z 0-9 + /, "=" padding required
  kRawStd,  // standard alphabet, no padding allowed
  kURL,     // - _ with padding
  kRawURL,  // - _ without padding
};

std::string Base64Encode(std::string_view data, Base64Kind kind = Base64Kind::kStd);
// Base64Decode refuses characters outside the alphabet and bad padding.
// Carriage returns and line feeds are skipped.
Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::kStd);

std::string HexEncode(std::string_view data);    // lower case
Result<Bytes> HexDecode(std::string_view text);  // either case, even length

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streamed copies.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  alignas(8) unsigned char state_[128];
};

}  // namespace zel::base
