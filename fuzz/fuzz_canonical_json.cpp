// CanonicalJSON on arbitrary bytes: it must refuse with ErrInvalidPayload or
// produce a form that is its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authority/authority.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::authority;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto canonical = CanonicalJSON(in);
  if (!canonical.ok()) {
    if (!zel::base::Is(canonical.error(), ErrInvalidPayload)) std::abort();
    return 0;
  }
  auto again = CanonicalJSON(*canonical);
  if (!again.ok() || *again != *canonical) std::abort();
  auto hash = HashRaw(in);
  if (!hash.ok() || hash->size() != 64) std::abort();
  return 0;
}
