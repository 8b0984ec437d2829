#include "authority/ed25519.h"

#include <sodium/core.h>
#include <sodium/crypto_sign.h>
#include <sodium/utils.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"

namespace zel::authority {
namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// SodiumReady initialises libsodium once. When that fails nothing verifies
// and nothing is signed.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// libsodium refuses what a strict RFC 8032 decoding refuses (a key or R with
// y >= p, S >= L) and also any key or R of small order, which covers the
// "negative zero" spellings of x = 0 (those points have order 1 or 2). So a
// key never verifies under a second byte string, and no signature verifies
// for every message.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  if (!SodiumReady()) return false;
  return crypto_sign_verify_detached(U8(signature), U8(message), message.size(), U8(public_key)) == 0;
}

base::Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return base::Error::New("ed25519 seed must be " + std::to_string(kEd25519SeedSize) + " bytes");
  }
  if (!SodiumReady()) return base::Error::New("ed25519: crypto library failed to initialise");
  Ed25519KeyPair key;
  key.seed.assign(seed);
  key.public_key.assign(kEd25519PublicKeySize, '\0');
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(reinterpret_cast<uint8_t*>(key.public_key.data()), secret, U8(key.seed));
  sodium_memzero(secret, sizeof secret);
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
  if (!SodiumReady()) return {};
  // libsodium's secret key is the seed followed by the public key.
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  std::memcpy(secret, key.seed.data(), kEd25519SeedSize);
  std::memcpy(secret + kEd25519SeedSize, key.public_key.data(), kEd25519PublicKeySize);
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr, U8(message), message.size(), secret);
  sodium_memzero(secret, sizeof secret);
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
