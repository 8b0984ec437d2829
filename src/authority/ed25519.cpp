#include "authority/ed25519.h"

#include <nettle/eddsa.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"

namespace zel::authority {
namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  return nettle_ed25519_sha512_verify(U8(public_key), message.size(), U8(message), U8(signature)) == 1;
}

base::Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Error::New("ed25519 seed must be " + std::to_string(kEd25519SeedSize) + " bytes");
  }
  Ed25519KeyPair key;
  key.seed.assign(seed);
  key.public_key.assign(kEd25519PublicKeySize, '\0');
  nettle_ed25519_sha512_public_key(reinterpret_cast<uint8_t*>(key.public_key.data()), U8(key.seed));
  return key;
}

base::Result<Ed25519KeyPair> Ed25519GenerateKey() {
  std::string seed(kEd25519SeedSize, '\0');
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("read random seed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Ed25519KeyFromSeed(seed);
}

std::string Ed25519Sign(const Ed25519KeyPair& key, std::string_view message) {
  if (key.seed.size() != kEd25519SeedSize || key.public_key.size() != kEd25519PublicKeySize) return {};
  std::string sig(kEd25519SignatureSize, '\0');
  nettle_ed25519_sha512_sign(U8(key.public_key), U8(key.seed), message.size(), U8(message),
                             reinterpret_cast<uint8_t*>(sig.data()));
  return sig;
}

base::Result<Signature> Sign(const Ed25519KeyPair& key, std::string_view payload) {
  auto canonical = CanonicalJSON(payload);
  if (!canonical.ok()) return canonical.error();
  return Signature{
      .SchemaVersion = std::string(kSignatureSchemaVersion),
      .Algorithm = std::string(kSignatureAlgorithm),
      .KeyFingerprint = Fingerprint(key.public_key),
      .Signature = base::Base64Encode(Ed25519Sign(key, *canonical)),
  };
}

}  // namespace zel::authority
