// Ed25519Verify runs on OpenSSL's libcrypto, which decodes a public key more
// loosely than RFC 8032 asks. These cases show each gap in the library and
// that Ed25519Verify closes it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "authority/ed25519.h"

namespace zel::authority {
namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The library's own verdict, without the encoding checks of Ed25519Verify.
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

// With a small-order key A, R = identity and S = 0, the equation holds
// whenever [k]A is the identity (k the message hash, a quarter of messages
// or more), so a probe message that verifies is found in a few tries.
struct Probe {
  bool found = false;
  std::string message;
};
Probe FindAcceptedMessage(const std::string& key,
                          bool (*verify)(const std::string&, const std::string&, const std::string&)) {
  const std::string sig = Encoding(1, 0, 0, false) + std::string(32, '\0');
  for (int i = 0; i < 256; ++i) {
    std::string m = "probe-" + std::to_string(i);
    if (verify(key, m, sig)) return {.found = true, .message = m};
  }
  return {};
}

bool OurVerify(const std::string& key, const std::string& message, const std::string& sig) {
  return Ed25519Verify(key, message, sig);
}

TEST(Ed25519Encoding, NonCanonicalKeysAcceptedByOpenSSLAreRefused) {
  const std::string identity_sig = Encoding(1, 0, 0, false) + std::string(32, '\0');
  struct Case {
    const char* name{};
    std::string key{};        // a spelling OpenSSL accepts, RFC 8032 does not
    std::string canonical{};  // the same point spelled canonically
  };
  const std::vector<Case> cases = {
      // y = p + 1 reads as y = 1: the identity.
      {.name = "y_is_p_plus_1", .key = Encoding(0xee, 0xff, 0x7f, false), .canonical = Encoding(1, 0, 0, false)},
      // y = p reads as y = 0: the points (+-sqrt(-1), 0) of order 4.
      {.name = "y_is_p", .key = Encoding(0xed, 0xff, 0x7f, false), .canonical = Encoding(0, 0, 0, false)},
      {.name = "y_is_p_sign_set", .key = Encoding(0xed, 0xff, 0x7f, true), .canonical = Encoding(0, 0, 0, true)},
      // x = 0 with the sign bit set: "negative zero" of the identity and of (0, -1).
      {.name = "identity_negative_zero", .key = Encoding(1, 0, 0, true), .canonical = Encoding(1, 0, 0, false)},
      {.name = "y_minus_1_negative_zero",
       .key = Encoding(0xec, 0xff, 0x7f, true),
       .canonical = Encoding(0xec, 0xff, 0x7f, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe gap = FindAcceptedMessage(c.key, OpenSSLVerify);
    ASSERT_TRUE(gap.found) << "OpenSSL refuses this key spelling itself; the check may be redundant now";
    EXPECT_FALSE(Ed25519Verify(c.key, gap.message, identity_sig));
    // The same point spelled canonically is an ordinary (if weak) key: the
    // check is about the spelling, not the point.
    Probe ok = FindAcceptedMessage(c.canonical, OurVerify);
    EXPECT_TRUE(ok.found);
  }
}

// OpenSSL refuses these itself; they stay covered in case that changes.
TEST(Ed25519Encoding, RefusedByOpenSSLToo) {
  std::string s_is_l(32, '\0');  // L little-endian
  const uint8_t kL[] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (size_t i = 0; i < 32; ++i) s_is_l[i] = char(kL[i]);
  const std::string identity = Encoding(1, 0, 0, false);
  struct Case {
    const char* name{};
    std::string r{};
    std::string s{};
  };
  const std::vector<Case> cases = {
      {.name = "r_y_is_p_plus_1", .r = Encoding(0xee, 0xff, 0x7f, false), .s = std::string(32, '\0')},
      {.name = "r_negative_zero", .r = Encoding(1, 0, 0, true), .s = std::string(32, '\0')},
      {.name = "s_is_l", .r = identity, .s = s_is_l},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenSSLVerify(identity, "m", c.r + c.s));
    EXPECT_FALSE(Ed25519Verify(identity, "m", c.r + c.s));
  }
  ASSERT_TRUE(Ed25519Verify(identity, "m", identity + std::string(32, '\0'))) << "the probe itself must verify";
}

}  // namespace
}  // namespace zel::authority
