/*
 * Checks the Ed25519 wrapper against fixed RFC 8032 and Wycheproof vectors and against freshly
 * generated keys. For each RFC vector, the hex fields are decoded with Hex. Key derivation from
 * the seed, signing and verification are then compared with the expected bytes. After that,
 * single-bit changes, wrong lengths, a malleated S and non-canonical point encodings must all fail
 * to verify. The Wycheproof test reads its JSON file through the shared test-data path and
 * collects every case whose verdict differs from the file's.
 */
#include "authority/ed25519.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/authority_test_authority.h"

namespace zel::authority {
namespace {

// Decodes hex for the vectors. A bad string fails the current test through EXPECT_TRUE and yields
// an empty string, so the loop goes on and later comparisons report the damage instead of
// dereferencing a failed result.
std::string Hex(std::string_view hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes.ok()) << hex;
  return bytes.ok() ? *bytes : std::string();
}

// One RFC 8032 case. Every field except name is hex text, and an empty message stands for the
// zero-length message.
struct RFCVector {
  const char* name{};
  const char* secret{};
  const char* public_key{};
  std::string message{};  // hex
  const char* signature{};
};

// RFC 8032 section 7.1.
const std::vector<RFCVector>& RFC8032Vectors() {
  // Built once on first use and handed out by reference. MalleatedScalarIsRefused takes entry 2,
  // so reordering this list changes which case that test uses.
  static const std::vector<RFCVector> vectors = {
      {.name = "TEST 1",
       .secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       .public_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       .message = "",
       .signature = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
                    "5bf5f0595bbe24655141438e7a100b"},
      {.name = "TEST 2",
       .secret = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108",
       .public_key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       .message = "72",
       .signature = "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c38"
                    "7b2eaeb4302aeeb00d291612bb0c00"},
      {.name = "TEST 3",
       .secret = "c5a42b1e6cff00cb6cbe1ff0f18390338fae4f0723a630deeafe7afc8a040c84",
       .public_key = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       .message = "af82",
       .signature = "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a"
                    "7c15e9716ed28dc027beceea1ec40a"},
      {.name = "TEST 1024",
       .secret = "f5e5b8184698ad4014734153c4cd348952e751ff58327891cdf9f3211dbc9f95",
       .public_key = "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       .message = "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
                  "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
                  "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
                  "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
                  "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
                  "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
                  "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
                  "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
                  "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
                  "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
                  "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
                  "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
                  "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
                  "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
                  "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
                  "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
                  "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
                  "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
                  "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
                  "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
                  "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
                  "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
                  "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
                  "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
                  "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
                  "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
                  "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
                  "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
                  "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
                  "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
                  "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
                  "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       .signature = "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e"
                    "8fcd4f681e30a6ac00a9704a188a03"},
      {.name = "TEST SHA(abc)",
       .secret = "833536428a98040dbef1fa00c60dfccac0b6d05da66217b5d9444327b5023ecd",
       .public_key = "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       .message = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       .signature = "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303d"
                    "ca179c138ac17ad9bef1177331a704"},
  };
  return vectors;
}

TEST(Ed25519, RFC8032Vectors) {
  for (const RFCVector& v : RFC8032Vectors()) {
    SCOPED_TRACE(v.name);
    std::string message = Hex(v.message);
    // Ed25519 signing is deterministic, so the derived public key and the signature can be
    // compared byte for byte with the published hex.
    auto key = Ed25519KeyFromSeed(Hex(v.secret));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(base::HexEncode(key->public_key), v.public_key);
    EXPECT_EQ(base::HexEncode(Ed25519Sign(*key, message)), v.signature);
    std::string pub = Hex(v.public_key), sig = Hex(v.signature);
    EXPECT_TRUE(Ed25519Verify(pub, message, sig));

    // Any changed bit of message, R, S or key is refused.
    if (!message.empty()) {
      // Only a non-empty message has a last byte to flip. TEST 1 skips this and relies on the
      // appended byte below instead.
      std::string m = message;
      m.back() ^= 0x01;
      EXPECT_FALSE(Ed25519Verify(pub, m, sig));
    }
    // Appending one byte checks that verification covers the message length, and it gives the
    // empty TEST 1 message a change too.
    EXPECT_FALSE(Ed25519Verify(pub, message + "x", sig));
    // Bytes 0 and 31 lie in R, the first 32 bytes, and bytes 32 and 63 lie in S, so both ends of
    // each half are probed.
    for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
      std::string s = sig;
      s[at] ^= 0x04;
      EXPECT_FALSE(Ed25519Verify(pub, message, s)) << "signature byte " << at;
    }
    std::string k = pub;
    // Flipping one bit of the fourth byte keeps the key at 32 bytes, so the refusal comes from the
    // key's content and not its size.
    k[3] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(k, message, sig));
    // Wrong sizes are refused, not read past.
    EXPECT_FALSE(Ed25519Verify(pub, message, sig.substr(0, 63)));
    // A 65-byte signature, the valid one with a zero byte appended, must fail as well as a short
    // one.
    EXPECT_FALSE(Ed25519Verify(pub, message, sig + '\0'));
    EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), message, sig));
  }
}

// L, the order of the base point, little-endian.
const char kGroupOrderLE[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Adds two little-endian numbers of a.size() bytes and drops the final carry, so the sum is taken
// mod 2^(8·a.size()). b must be at least as long as a. For example, 0xff + 0x01 in byte 0 leaves
// 0x00 there and carries 1 into byte 1.
std::string AddLE(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    carry += uint8_t(a[i]) + uint8_t(b[i]);
    out[i] = char(carry & 0xff);
    carry >>= 8;
  }
  return out;
}

TEST(Ed25519, MalleatedScalarIsRefused) {
  // Uses TEST 3, whose S plus L still fits in 32 bytes below 2^253, as the assertion below
  // confirms.
  const RFCVector& v = RFC8032Vectors()[2];
  std::string pub = Hex(v.public_key), msg = Hex(v.message), sig = Hex(v.signature);
  std::string order = Hex(kGroupOrderLE);
  // S + L satisfies the group equation; only the S < L rule refuses it.
  std::string malleated = sig.substr(0, 32) + AddLE(sig.substr(32), order);
  // Masking with 0xe0 tests the three high bits of the last byte. With them clear the value is
  // below 2^253, so the refusal cannot come from a check on those bits alone.
  ASSERT_EQ(uint8_t(malleated[63]) & 0xe0, 0) << "S + L must still fit 253 bits for this case";
  EXPECT_FALSE(Ed25519Verify(pub, msg, malleated));
  // Here S is exactly L, the smallest value the S < L rule refuses.
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 32) + order));
}

// With A and R both the identity point, S = 0 satisfies the equation for any
// message. Each spelling of the identity below is refused as a non-canonical
// encoding (y < p; x = 0 is never "negative") and again as a point of small
// order; ed25519_encoding_test.cpp shows OpenSSL accepting such probes.
TEST(Ed25519, NonCanonicalPointEncodingsAreRefused) {
  const std::string message = "any message";
  // Byte 0 set to 1 with all else zero encodes y = 1 with the sign bit clear: the identity point
  // in its canonical form.
  std::string identity(32, '\0');
  identity[0] = 1;
  std::string y_plus_p(32, '\xff');  // 1 + p = 2^255 - 18
  // In little-endian, 2^255 - 18 is 0xee in byte 0, 0xff in bytes 1 to 30 and 0x7f in byte 31,
  // which leaves the sign bit clear.
  y_plus_p[0] = '\xee';
  y_plus_p[31] = '\x7f';
  std::string negative_zero = identity;
  // Setting bit 255 marks x as negative, though the only x for y = 1 is 0.
  negative_zero[31] = '\x80';
  const std::string zero_s(32, '\0');

  // The canonical identity serves as both key and R here, so this case can only be refused for
  // small order.
  EXPECT_FALSE(Ed25519Verify(identity, message, identity + zero_s)) << "a key and R of small order verify nothing";
  struct Case {
    const char* name{};
    std::string key{};
    std::string r{};
  };
  const std::vector<Case> cases = {
      {.name = "key_y_not_reduced", .key = y_plus_p, .r = identity},
      {.name = "r_y_not_reduced", .key = identity, .r = y_plus_p},
      {.name = "key_negative_zero_x", .key = negative_zero, .r = identity},
      {.name = "r_negative_zero_x", .key = identity, .r = negative_zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519Verify(c.key, message, c.r + zero_s));
  }
}

TEST(Ed25519, WycheproofVectors) {
  // The file is read from the shared test data directory. A missing file fails the test rather
  // than skipping it.
  auto file = base::ReadFile(testsupport::TestDataPath("ed25519/wycheproof_ed25519_test.json"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto doc = base::json::Parse(*file);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const base::json::Value* groups = doc->Find("testGroups");
  ASSERT_NE(groups, nullptr);
  // tcIds whose verdict here differs from the file's: none today. A library
  // change that moves a verdict either way shows up as a change of this set.
  const std::set<std::string> kDisagreeing = {};
  std::set<std::string> disagreeing;
  size_t valid = 0, invalid = 0;
  for (const base::json::Value& group : groups->Items()) {
    const base::json::Value* key = group.Find("publicKey");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->Find("pk"), nullptr);
    std::string pub = Hex(key->Find("pk")->Text());
    for (const base::json::Value& t : group.Find("tests")->Items()) {
      std::string id = t.Find("tcId")->Text(), comment = t.Find("comment")->Text();
      std::string result = t.Find("result")->Text();
      SCOPED_TRACE("tcId " + id + " " + comment);
      // Only the two verdicts are expected. Any other result string stops the test, so it cannot
      // be silently counted as invalid.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      bool got = Ed25519Verify(pub, Hex(t.Find("msg")->Text()), Hex(t.Find("sig")->Text()));
      // Disagreements are collected rather than failed one by one, so the comparison at the end
      // names every differing tcId at once.
      if (got != (result == "valid")) disagreeing.insert(id);
      (result == "valid" ? valid : invalid)++;
    }
  }
  EXPECT_EQ(disagreeing, kDisagreeing);
  // The total pins the size of the data file, so cases lost or added in the file show up here.
  // Both verdicts must occur so that neither branch goes untested.
  EXPECT_EQ(valid + invalid, 150u);
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = Ed25519GenerateKey();
  auto b = Ed25519GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two fresh keys must differ, which catches a generator that returns a fixed seed.
  EXPECT_NE(a->seed, b->seed);
  EXPECT_EQ(a->public_key.size(), kEd25519PublicKeySize);
  std::string sig = Ed25519Sign(*a, "payload");
  EXPECT_TRUE(Ed25519Verify(a->public_key, "payload", sig));
  // The other key must refuse the same signature, so verification depends on the key and not only
  // on the message.
  EXPECT_FALSE(Ed25519Verify(b->public_key, "payload", sig));
  EXPECT_FALSE(Ed25519KeyFromSeed("short").ok());
  // A default key pair holds no key and signs to an empty string rather than to 64 bytes.
  EXPECT_EQ(Ed25519Sign(Ed25519KeyPair{}, "payload"), "");
}

}  // namespace
}  // namespace zel::authority
