// The control request that travels over the fabric to a control service, and
// the control response that comes back inside the forward envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zel::client {

struct RawControlRequest {
  std::string Method{};  // method
  std::string Path{};    // path
  std::string Body{};    // body: raw JSON kept byte for byte, left out when empty
};

struct RawControlResponse {
  int64_t StatusCode = 0;  // status_code
  std::string Body{};      // body: raw JSON, left out when empty
};

// FromJSON reads leniently: unknown keys are ignored, missing keys and null
// leave fields empty, a value of the wrong type is an error.
base::Error FromJSON(const base::json::Value& v, RawControlRequest* out);
base::Error FromJSON(const base::json::Value& v, RawControlResponse* out);
// ToJSON writes the keys in field order, body left out when empty.
base::json::Value ToJSON(const RawControlRequest& r);
base::json::Value ToJSON(const RawControlResponse& r);

// EncodeRawControlRequest is the payload of a forwarded request frame.
std::string EncodeRawControlRequest(const RawControlRequest& r);
// DecodeRawControlResponse parses the payload of a forward envelope.
base::Result<RawControlResponse> DecodeRawControlResponse(std::string_view text);

}  // namespace zel::client
