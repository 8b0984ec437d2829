#include "authority/ed25519.h"

#include <nettle/eddsa.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"

namespace zel::authority {
namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// CanonicalPointEncoding refuses the encodings of a point that RFC 8032's
// decoding rejects but OpenSSL 3.0 accepts for the public key: y not reduced
// below p = 2^255 - 19, and the sign bit set where x = 0 (y = 1 or y = p - 1).
// A key spelled either way would otherwise verify under a second byte string,
// and the key fingerprint is taken over those bytes. OpenSSL already refuses
// such an R, since it compares R byte for byte with the encoding it computes.
bool CanonicalPointEncoding(const uint8_t* p) {
  bool middle_ones = true, middle_zeros = true;
  for (int i = 1; i < 31; ++i) {
    middle_ones = middle_ones && p[i] == 0xff;
    middle_zeros = middle_zeros && p[i] == 0;
  }
  const uint8_t top = p[31] & 0x7f;
  const bool sign = (p[31] & 0x80) != 0;
  if (middle_ones && top == 0x7f) {
    if (p[0] >= 0xed) return false;          // y >= p
    if (p[0] == 0xec && sign) return false;  // y = p - 1, x = 0
  }
  if (middle_zeros && top == 0 && p[0] == 1 && sign) return false;  // y = 1, x = 0
  return true;
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  if (!CanonicalPointEncoding(U8(public_key))) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U8(public_key), public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, U8(signature), signature.size(), U8(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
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
