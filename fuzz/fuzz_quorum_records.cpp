// The records a quorum check reads from outside: a JSON document holding a
// "descriptor", an "envelope" and a "payload" (any JSON). Decoding must
// either fail cleanly or give records that write back and decode alike, and
// the checks must run to an answer on whatever decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "authority/authority.h"
#include "base/json.h"

namespace {

template <class T>
void RoundTrip(const T& record) {
  std::string once = zel::base::json::Encode(zel::authority::ToJSON(record));
  auto back = zel::authority::Decode<T>(once);
  if (!back.ok()) std::abort();
  if (zel::base::json::Encode(zel::authority::ToJSON(*back)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::authority;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The whole input as each record on its own.
  if (auto d = Decode<QuorumDescriptor>(in); d.ok()) RoundTrip(*d);
  if (auto e = Decode<QuorumEnvelope>(in); e.ok()) RoundTrip(*e);
  if (auto s = Decode<Signature>(in); s.ok()) RoundTrip(*s);

  auto doc = zel::base::json::Parse(in);
  if (!doc.ok()) return 0;
  QuorumDescriptor descriptor;
  QuorumEnvelope envelope;
  if (const auto* v = doc->Find("descriptor"); v && FromJSON(*v, &descriptor)) return 0;
  if (const auto* v = doc->Find("envelope"); v && FromJSON(*v, &envelope)) return 0;
  std::string payload;
  if (const auto* v = doc->Find("payload")) payload = v->RawText();

  zel::base::Error err = VerifyQuorumRaw(descriptor, payload, envelope, kUpdateAuthorityScope);
  if (err && !(zel::base::Is(err, ErrInvalidSignature) || zel::base::Is(err, ErrInvalidKey) ||
               zel::base::Is(err, ErrInvalidPayload))) {
    std::abort();
  }
  if (!descriptor.Members.empty() && !envelope.Signatures.empty()) {
    (void)VerifyRaw(descriptor.Members.front().PublicKey, payload, envelope.Signatures.front());
  }
  return 0;
}
