// Ed25519Verify runs on libsodium, which refuses more than the cofactorless
// RFC 8032 check OpenSSL's libcrypto makes: every key and every R of small
// order, in any spelling. OpenSSL is the cross-check here: each probe below is
// one that OpenSSL accepts, so Ed25519Verify refusing it is a real difference
// and not a probe that nothing would accept.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium/core.h>
#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_hash_sha512.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "authority/ed25519.h"
#include "base/encoding.h"

namespace zel::authority {
namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Hex(std::string_view hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes.ok()) << hex;
  return bytes.ok() ? *bytes : std::string();
}

bool OpenSSLVerify(const std::string& key, const std::string& message, const std::string& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U8(key), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, U8(sig), sig.size(), U8(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Encoding builds a point encoding: y's 255 bits little-endian from its
// lowest byte, middle bytes and top byte, plus the sign bit of x.
std::string Encoding(uint8_t low, uint8_t middle, uint8_t top, bool sign) {
  std::string e(32, char(middle));
  e[0] = char(low);
  e[31] = char(top | (sign ? 0x80 : 0));
  return e;
}

std::string WithSign(std::string encoding) {
  encoding[31] = char(uint8_t(encoding[31]) | 0x80);
  return encoding;
}

const std::string kIdentity = Encoding(1, 0, 0, false);
const std::string kZeroScalar(32, '\0');

// With a small-order key A, R = identity and S = 0, the equation holds
// whenever [k]A is the identity (k the message hash: one message in eight or
// more), so a message that a cofactorless verifier accepts turns up within a
// few tries. AcceptedProbes lists those among the first 256 probes.
std::vector<std::string> AcceptedProbes(const std::string& key,
                                        bool (*verify)(const std::string&, const std::string&, const std::string&)) {
  std::vector<std::string> accepted;
  for (int i = 0; i < 256; ++i) {
    std::string m = "probe-" + std::to_string(i);
    if (verify(key, m, kIdentity + kZeroScalar)) accepted.push_back(m);
  }
  return accepted;
}

bool OurVerify(const std::string& key, const std::string& message, const std::string& sig) {
  return Ed25519Verify(key, message, sig);
}

TEST(Ed25519Encoding, SmallOrderKeysAreRefusedInEverySpelling) {
  // The two y values of the points of order 8 (each with both signs of x).
  const std::string order8_a = Hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  const std::string order8_b = Hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  struct Case {
    const char* name{};
    std::string key{};
  };
  const std::vector<Case> cases = {
      // Canonical encodings of the eight points of small order.
      {.name = "identity", .key = kIdentity},
      {.name = "order_2_y_is_p_minus_1", .key = Encoding(0xec, 0xff, 0x7f, false)},
      {.name = "order_4_y_is_0", .key = Encoding(0, 0, 0, false)},
      {.name = "order_4_y_is_0_sign_set", .key = Encoding(0, 0, 0, true)},
      {.name = "order_8_a", .key = order8_a},
      {.name = "order_8_a_sign_set", .key = WithSign(order8_a)},
      {.name = "order_8_b", .key = order8_b},
      {.name = "order_8_b_sign_set", .key = WithSign(order8_b)},
      // Spellings RFC 8032's decoding refuses and OpenSSL 3.0 accepts. A key
      // spelled so would verify under a second byte string, and the key
      // fingerprint is taken over those bytes.
      {.name = "y_is_p_plus_1", .key = Encoding(0xee, 0xff, 0x7f, false)},  // reads as y = 1
      {.name = "y_is_p", .key = Encoding(0xed, 0xff, 0x7f, false)},         // reads as y = 0
      {.name = "y_is_p_sign_set", .key = Encoding(0xed, 0xff, 0x7f, true)},
      {.name = "identity_negative_zero", .key = Encoding(1, 0, 0, true)},  // x = 0 with the sign bit
      {.name = "y_minus_1_negative_zero", .key = Encoding(0xec, 0xff, 0x7f, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(AcceptedProbes(c.key, OpenSSLVerify).empty()) << "OpenSSL refuses this key itself: not a probe";
    EXPECT_TRUE(AcceptedProbes(c.key, OurVerify).empty());
  }
}

// A key's owner can make a signature whose R is the identity: S = k * a with
// k = H(R || A || M). The cofactorless equation holds, so OpenSSL accepts it;
// libsodium refuses any R of small order. A signer following RFC 8032 draws R
// from a hash and hits the identity with probability 2^-252, so what this
// refuses is only ever crafted.
TEST(Ed25519Encoding, IdentityRFromTheKeyOwnerIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  auto key = Ed25519KeyFromSeed(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key.ok());
  const std::string message = "signed by the key's owner";

  // a: the clamped secret scalar of the seed.
  uint8_t az[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(az, U8(key->seed), key->seed.size());
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  uint8_t wide[64] = {};
  std::copy(az, az + 32, wide);
  uint8_t a[32], k[32], s[32];
  crypto_core_ed25519_scalar_reduce(a, wide);

  const std::string hashed = kIdentity + key->public_key + message;
  uint8_t h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, U8(hashed), hashed.size());
  crypto_core_ed25519_scalar_reduce(k, h);
  crypto_core_ed25519_scalar_mul(s, k, a);
  const std::string sig = kIdentity + std::string(reinterpret_cast<const char*>(s), sizeof s);

  ASSERT_TRUE(OpenSSLVerify(key->public_key, message, sig)) << "the crafted signature must satisfy the equation";
  EXPECT_FALSE(Ed25519Verify(key->public_key, message, sig));
  EXPECT_TRUE(Ed25519Verify(key->public_key, message, Ed25519Sign(*key, message)));
}

// OpenSSL refuses these itself; they stay covered in case that changes.
TEST(Ed25519Encoding, RefusedByOpenSSLToo) {
  std::string s_is_l(32, '\0');  // L little-endian
  const uint8_t kL[] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (size_t i = 0; i < 32; ++i) s_is_l[i] = char(kL[i]);
  struct Case {
    const char* name{};
    std::string r{};
    std::string s{};
  };
  const std::vector<Case> cases = {
      {.name = "r_y_is_p_plus_1", .r = Encoding(0xee, 0xff, 0x7f, false), .s = kZeroScalar},
      {.name = "r_negative_zero", .r = Encoding(1, 0, 0, true), .s = kZeroScalar},
      {.name = "s_is_l", .r = kIdentity, .s = s_is_l},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenSSLVerify(kIdentity, "m", c.r + c.s));
    EXPECT_FALSE(Ed25519Verify(kIdentity, "m", c.r + c.s));
  }
  // With the canonical spellings OpenSSL accepts the probe, so its refusals
  // above come from the spellings alone.
  ASSERT_TRUE(OpenSSLVerify(kIdentity, "m", kIdentity + kZeroScalar)) << "the probe itself must verify";
}

}  // namespace
}  // namespace zel::authority
