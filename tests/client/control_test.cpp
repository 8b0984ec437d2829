// The raw control records: omission rules and strict types.
#include "client/control.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zel {
namespace {

TEST(RawControlRecords, OmissionAndStrictTypes) {
  // Only method and path are set here, and only they appear in the encoding, in that order.
  EXPECT_EQ(client::EncodeRawControlRequest({.Method = "POST", .Path = "/a"}), R"({"method":"POST","path":"/a"})");
  EXPECT_EQ(base::json::Encode(client::ToJSON(client::RawControlResponse{.StatusCode = 204})),
            R"({"status_code":204})");
  // The unknown "extra" member is accepted, and "body" keeps whatever JSON value it holds, spacing
  // included, instead of being re-encoded.
  auto body = client::DecodeRawControlResponse(R"({"status_code":200,"body": [ 1 ,{"k":"v"} ],"extra":true})");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->Body, R"([ 1 ,{"k":"v"} ])");  // raw bytes kept as received
  // status_code must be a JSON integer: a fraction, a quoted number or a top-level array each fail
  // decoding.
  EXPECT_FALSE(client::DecodeRawControlResponse(R"({"status_code":200.5})").ok());
  EXPECT_FALSE(client::DecodeRawControlResponse(R"({"status_code":"200"})").ok());
  EXPECT_FALSE(client::DecodeRawControlResponse("[]").ok());
}

}  // namespace
}  // namespace zel
