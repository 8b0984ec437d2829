/*
 * Converts control requests and responses between their structs and JSON. FromJSON fills fields
 * through an ObjectReader whose Finish reports any failure, and ToJSON builds an object with body
 * left out when empty. EncodeRawControlRequest turns a request into text. DecodeRawControlResponse
 * parses the text first and then fills a default response, returning the error from whichever step
 * fails.
 */
#include "client/control.h"

namespace zel::client {

namespace json = base::json;

base::Error FromJSON(const json::Value& v, RawControlRequest* out) {
  json::ObjectReader r(v);
  r.String("method", &out->Method);
  r.String("path", &out->Path);
  r.Raw("body", &out->Body);
  return r.Finish();
}

base::Error FromJSON(const json::Value& v, RawControlResponse* out) {
  json::ObjectReader r(v);
  r.Int64("status_code", &out->StatusCode);
  r.Raw("body", &out->Body);
  return r.Finish();
}

json::Value ToJSON(const RawControlRequest& r) {
  json::Value v = json::Value::Object();
  v.Set("method", json::Value::String(r.Method));
  v.Set("path", json::Value::String(r.Path));
  if (!r.Body.empty()) v.Set("body", json::Value::Raw(r.Body));
  return v;
}

json::Value ToJSON(const RawControlResponse& r) {
  json::Value v = json::Value::Object();
  v.Set("status_code", json::Value::Int(r.StatusCode));
  if (!r.Body.empty()) v.Set("body", json::Value::Raw(r.Body));
  return v;
}

std::string EncodeRawControlRequest(const RawControlRequest& r) { return json::Encode(ToJSON(r)); }

base::Result<RawControlResponse> DecodeRawControlResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  RawControlResponse out;
  if (base::Error err = FromJSON(*parsed, &out)) return err;
  return out;
}

}  // namespace zel::client
