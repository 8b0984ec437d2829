// Address text: "host:port" and "[v6]:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zel::quic {

// SplitHostPort splits "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// ParsePort reads a decimal port; allowZero admits 0 ("any free port", for
// listening). Anything else outside 1-65535 is an error naming the address.
base::Result<uint16_t> ParsePort(std::string_view address, std::string_view port, bool allowZero);

}  // namespace zel::quic
