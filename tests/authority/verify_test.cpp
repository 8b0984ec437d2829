/*
 * Tests the checks that turn raw authority records into accepted or refused signatures. Helpers
 * for base64, public keys, fingerprints and scopes are tested alone, then VerifyRaw for one
 * signature and VerifyQuorumRaw for a descriptor, envelope and payload together. Each table case
 * starts from a valid input built by the fixture and changes one thing. ExpectOutcome then
 * compares the exact error text and its kind, so the cases also fix the order in which the checks
 * run. Descriptor edits need Rehash to get past the descriptor hash to the check under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/ed25519.h"
#include "authority/internal.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "support/authority_test_authority.h"

namespace zel::authority {
namespace {

using testsupport::TestAuthority;

// An empty want means the input must be accepted. Otherwise both the exact message and the error
// kind are checked, and a refusing case without a kind fails the test.
void ExpectOutcome(const base::Error& err, const std::string& want, const base::Error* kind) {
  if (want.empty()) {
    EXPECT_TRUE(err.ok()) << err.message();
    return;
  }
  ASSERT_FALSE(err.ok()) << "accepted, want " << want;
  EXPECT_EQ(err.message(), want);
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(base::Is(err, *kind)) << "wrong kind: " << err.message();
}

TEST(Fingerprint, ZeroKey) {
  EXPECT_EQ(Fingerprint(std::string(32, '\0')), "zel-ca-ed25519-66687aadf862bd776c8fc18b8e9f8e20");
  TestAuthority a;
  std::string fp = Fingerprint(a.key().public_key);
  // The 47 characters are the 15-character prefix zel-ca-ed25519- plus the first 32 hex digits (16
  // bytes) of the SHA-256 of the raw key.
  EXPECT_EQ(fp.size(), 47u);
  EXPECT_EQ(fp, "zel-ca-ed25519-" + base::Sha256Hex(a.key().public_key).substr(0, 32));
}

TEST(DecodeBase64, Rules) {
  struct Case {
    const char* name{};
    std::string in{};
    std::string want{};  // hex of the bytes
    std::string want_error{};
  };
  // The standard alphabet is required. Trailing padding may be left out but not cut short, and CR
  // and LF are skipped anywhere while spaces are errors. For padded, '+' is 62, '/' is 63 and '8'
  // is 60; their 18 bits 111110 111111 111100 give the bytes fb ff plus two spare zero bits.
  const std::vector<Case> cases = {
      {.name = "padded", .in = "+/8=", .want = "fbff"},
      {.name = "unpadded", .in = "+/8", .want = "fbff"},
      {.name = "two_pads", .in = "YQ==", .want = "61"},
      {.name = "two_pads_missing", .in = "YQ", .want = "61"},
      {.name = "crlf_skipped", .in = "YW\r\nJj\n", .want = "616263"},
      {.name = "crlf_skipped_unpadded", .in = "YW\r\nI", .want = "6162"},
      {.name = "empty", .in = "", .want_error = "empty base64 value"},
      {.name = "url_dash", .in = "-_8=", .want_error = "illegal base64 data at input byte 0"},
      {.name = "url_underscore", .in = "YQ_=", .want_error = "illegal base64 data at input byte 2"},
      {.name = "partial_padding", .in = "YQ=", .want_error = "illegal base64 data at input byte 2"},
      {.name = "space_inside", .in = "YW Jj", .want_error = "illegal base64 data at input byte 2"},
      {.name = "single_char", .in = "Y", .want_error = "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeBase64(c.in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(base::HexEncode(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      // A base64 failure on its own is not tagged with any of the three authority error kinds.
      EXPECT_FALSE(base::Is(got.error(), ErrInvalidKey) || base::Is(got.error(), ErrInvalidSignature) ||
                   base::Is(got.error(), ErrInvalidPayload));
    }
  }
}

TEST(DecodePublicKey, Rules) {
  // 32 bytes encode to 44 characters ending in one '=', so dropping the last character below gives
  // the unpadded form.
  std::string key32 = base::Base64Encode(std::string(32, '\x07'));
  struct Case {
    const char* name{};
    std::string in{};
    std::string want_error{};
  };
  // Blanks around the key are trimmed and padding is optional. Every refusal is ErrInvalidKey with
  // one of two messages: not base64 (which covers empty or blank input) or not 32 bytes.
  const std::vector<Case> cases = {
      {.name = "padded", .in = key32},
      {.name = "unpadded_with_blanks", .in = " \t" + key32.substr(0, key32.size() - 1) + "\n"},
      {.name = "empty", .in = "", .want_error = "invalid cluster authority key: public key must be base64 encoded"},
      {.name = "blank", .in = "  ", .want_error = "invalid cluster authority key: public key must be base64 encoded"},
      {.name = "not_base64",
       .in = "not base64!",
       .want_error = "invalid cluster authority key: public key must be base64 encoded"},
      {.name = "31_bytes",
       .in = base::Base64Encode(std::string(31, 'k')),
       .want_error = "invalid cluster authority key: public key must decode to 32 bytes"},
      {.name = "33_bytes",
       .in = base::Base64Encode(std::string(33, 'k')),
       .want_error = "invalid cluster authority key: public key must decode to 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePublicKey(c.in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, std::string(32, '\x07'));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidKey));
    }
  }
}

// ---------------------------------------------------------------- VerifyRaw

struct RawInput {
  std::string pub{};
  std::string payload{};
  Signature sig{};
};

class VerifyRawTest : public ::testing::Test {
 protected:
  // The payload holds '<', a non-ASCII character and the float 1.0, so the re-encoded case can
  // change escapes, spacing, key order and number spelling.
  const std::string payload_ = R"({"plan":"x<y","n":1,"list":[1.0,"é"]})";
  TestAuthority signer_;
  TestAuthority other_;
  // Each call gives a fresh valid triple: the signer's base64 key, the payload, and the signer's
  // signature record over it.
  RawInput Valid() const { return {signer_.PublicKeyB64(), payload_, signer_.Sign(payload_)}; }
};

// A signature by signer_ over some payload whose base64 text holds '+' or '/'.
Signature SignatureWithSymbols(const TestAuthority& signer, std::string* payload) {
  // Tries payloads {"n":0}, {"n":1} and so on with no upper bound, and returns the first whose
  // signature text contains '+' or '/', which the URL-safe test needs to swap.
  for (int i = 0;; ++i) {
    *payload = "{\"n\":" + std::to_string(i) + "}";
    Signature sig = signer.Sign(*payload);
    if (sig.Signature.find_first_of("+/") != std::string::npos) return sig;
  }
}

TEST_F(VerifyRawTest, Checks) {
  const base::Error* kSig = &ErrInvalidSignature;
  const base::Error* kKey = &ErrInvalidKey;
  const base::Error* kPayload = &ErrInvalidPayload;
  // A case with an empty want must verify. A 64-byte signature is 88 characters ending in "==", so
  // substr(0, 86) drops both pads. The last two content cases show the signed message is the
  // payload's canonical form, since a signature over the raw bytes is refused with the bare
  // signature error.
  struct Case {
    const char* name{};
    std::function<void(RawInput&)> mutate{};
    std::string want{};
    const base::Error* kind = nullptr;
  };
  // The content cases each break one rule. Blanks, line breaks and missing padding in the key and
  // signature are tolerated, while the schema, algorithm and fingerprint must match exactly, with
  // no trimming or case folding.
  const std::vector<Case> cases = {
      {.name = "valid", .mutate = [](RawInput&) {}},
      {.name = "payload_reencoded",
       .mutate =
           [](RawInput& in) { in.payload = "{ \"list\" : [ 1, \"\\u00e9\" ], \"n\":1e0, \"plan\":\"x\\u003cy\" }"; }},
      {.name = "signature_unpadded", .mutate = [](RawInput& in) { in.sig.Signature = in.sig.Signature.substr(0, 86); }},
      {.name = "signature_blanks_and_line_breaks",
       .mutate =
           [](RawInput& in) {
             // The base64 text is split by CRLF and wrapped in spaces and newlines. Decoding still
             // succeeds because blanks at the ends are trimmed and CR and LF are skipped inside.
             in.sig.Signature = " \n" + in.sig.Signature.substr(0, 40) + "\r\n" + in.sig.Signature.substr(40) + "\n ";
           }},
      {.name = "public_key_unpadded_blanks",
       .mutate = [](RawInput& in) { in.pub = "  " + in.pub.substr(0, 43) + "\n"; }},
      {.name = "schema_version_trailing_space",
       .mutate = [](RawInput& in) { in.sig.SchemaVersion += " "; },
       .want = "invalid cluster authority signature: schema_version must be zel.cluster_authority.signature.v1",
       .kind = kSig},
      {.name = "schema_version_empty",
       .mutate = [](RawInput& in) { in.sig.SchemaVersion.clear(); },
       .want = "invalid cluster authority signature: schema_version must be zel.cluster_authority.signature.v1",
       .kind = kSig},
      {.name = "algorithm_capital",
       .mutate = [](RawInput& in) { in.sig.Algorithm = "Ed25519"; },
       .want = "invalid cluster authority signature: algorithm must be ed25519",
       .kind = kSig},
      {.name = "public_key_empty",
       .mutate = [](RawInput& in) { in.pub.clear(); },
       .want = "invalid cluster authority key: public key must be base64 encoded",
       .kind = kKey},
      {.name = "public_key_url_alphabet",
       .mutate = [](RawInput& in) { in.pub = "-" + in.pub.substr(1); },
       .want = "invalid cluster authority key: public key must be base64 encoded",
       .kind = kKey},
      {.name = "public_key_31_bytes",
       .mutate = [](RawInput& in) { in.pub = base::Base64Encode(std::string(31, 'a')); },
       .want = "invalid cluster authority key: public key must decode to 32 bytes",
       .kind = kKey},
      {.name = "public_key_33_bytes",
       .mutate = [](RawInput& in) { in.pub = base::Base64Encode(std::string(33, 'a')); },
       .want = "invalid cluster authority key: public key must decode to 32 bytes",
       .kind = kKey},
      {.name = "fingerprint_of_other_key",
       .mutate = [this](RawInput& in) { in.sig.KeyFingerprint = other_.KeyFingerprint(); },
       .want = "invalid cluster authority signature: key fingerprint mismatch",
       .kind = kSig},
      {.name = "fingerprint_not_trimmed",
       .mutate = [](RawInput& in) { in.sig.KeyFingerprint += " "; },
       .want = "invalid cluster authority signature: key fingerprint mismatch",
       .kind = kSig},
      {.name = "fingerprint_upper_case",
       .mutate =
           [](RawInput& in) {
             // Keeps the 15-character prefix and replaces the next six hex digits with capitals.
             // Fingerprints are compared case-sensitively, so the upper-case digits do not match.
             in.sig.KeyFingerprint =
                 base::ToLower(in.sig.KeyFingerprint).substr(0, 15) + "ABCDEF" + in.sig.KeyFingerprint.substr(21);
           },
       .want = "invalid cluster authority signature: key fingerprint mismatch",
       .kind = kSig},
      {.name = "other_key_pinned",
       .mutate = [this](RawInput& in) { in.pub = other_.PublicKeyB64(); },
       .want = "invalid cluster authority signature: key fingerprint mismatch",
       .kind = kSig},
      {.name = "payload_empty",
       .mutate = [](RawInput& in) { in.payload.clear(); },
       .want = "invalid cluster authority payload: empty payload",
       .kind = kPayload},
      {.name = "payload_blank",
       .mutate = [](RawInput& in) { in.payload = "  "; },
       .want = "invalid cluster authority payload: invalid json: unexpected end of JSON input",
       .kind = kPayload},
      {.name = "signature_empty",
       .mutate = [](RawInput& in) { in.sig.Signature.clear(); },
       .want = "invalid cluster authority signature: signature must be base64 ed25519 signature",
       .kind = kSig},
      {.name = "signature_not_base64",
       .mutate = [](RawInput& in) { in.sig.Signature = "***"; },
       .want = "invalid cluster authority signature: signature must be base64 ed25519 signature",
       .kind = kSig},
      {.name = "signature_63_bytes",
       .mutate = [](RawInput& in) { in.sig.Signature = base::Base64Encode(std::string(63, 's')); },
       .want = "invalid cluster authority signature: signature must be base64 ed25519 signature",
       .kind = kSig},
      {.name = "signature_65_bytes",
       .mutate = [](RawInput& in) { in.sig.Signature = base::Base64Encode(std::string(65, 's')); },
       .want = "invalid cluster authority signature: signature must be base64 ed25519 signature",
       .kind = kSig},
      {.name = "signature_over_other_payload",
       .mutate = [this](RawInput& in) { in.sig = signer_.Sign(R"({"plan":"y"})"); },
       .want = "invalid cluster authority signature",
       .kind = kSig},
      {.name = "signature_over_bytes_not_canonical_form",
       .mutate =
           [this](RawInput& in) { in.sig.Signature = base::Base64Encode(Ed25519Sign(signer_.key(), in.payload)); },
       .want = "invalid cluster authority signature",
       .kind = kSig},
      // The first failing check wins.
      {.name = "schema_before_key",
       .mutate =
           [](RawInput& in) {
             // From here each case breaks two checks and expects the earlier one's error. Together
             // they give the order: schema_version, algorithm, public key, fingerprint, payload,
             // then signature decoding.
             in.sig.SchemaVersion = "x";
             in.pub.clear();
           },
       .want = "invalid cluster authority signature: schema_version must be zel.cluster_authority.signature.v1",
       .kind = kSig},
      {.name = "algorithm_before_key",
       .mutate =
           [](RawInput& in) {
             in.sig.Algorithm = "x";
             in.pub.clear();
           },
       .want = "invalid cluster authority signature: algorithm must be ed25519",
       .kind = kSig},
      {.name = "key_before_payload",
       .mutate =
           [](RawInput& in) {
             // AAAA decodes to three bytes, so the key fails on length before the empty payload is
             // looked at.
             in.pub = "AAAA";
             in.payload.clear();
           },
       .want = "invalid cluster authority key: public key must decode to 32 bytes",
       .kind = kKey},
      {.name = "fingerprint_before_payload",
       .mutate =
           [](RawInput& in) {
             in.sig.KeyFingerprint = "x";
             in.payload.clear();
           },
       .want = "invalid cluster authority signature: key fingerprint mismatch",
       .kind = kSig},
      {.name = "payload_before_signature_bytes",
       .mutate =
           [](RawInput& in) {
             // An unparsable payload is reported before the signature text is decoded.
             in.payload = "{";
             in.sig.Signature = "!";
           },
       .want = "invalid cluster authority payload: invalid json: unexpected end of JSON input",
       .kind = kPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case mutates a fresh copy, so no change leaks into the next case.
    RawInput in = Valid();
    c.mutate(in);
    ExpectOutcome(VerifyRaw(in.pub, in.payload, in.sig), c.want, c.kind);
  }
}

TEST_F(VerifyRawTest, URLSafeSignatureIsRefused) {
  std::string payload;
  Signature sig = SignatureWithSymbols(signer_, &payload);
  ASSERT_TRUE(VerifyRaw(signer_.PublicKeyB64(), payload, sig).ok());
  // Swapping to the URL-safe alphabet keeps the same bytes, so the refusal shows only the standard
  // alphabet is accepted. The error is the signature-format one, not a base64 one.
  for (char& ch : sig.Signature) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  ExpectOutcome(VerifyRaw(signer_.PublicKeyB64(), payload, sig),
                "invalid cluster authority signature: signature must be base64 ed25519 signature",
                &ErrInvalidSignature);
}

// ---------------------------------------------------------------- quorum

TEST(MemberAllowsScope, Rules) {
  struct Case {
    const char* name{};
    std::vector<std::string> scopes{};
    std::string required{};
    bool want{};
  };
  // Both sides are trimmed, then compared exactly and case-sensitively. '*' is a wildcard only as
  // a whole entry, and a blank required scope is allowed even with no scopes.
  const std::vector<Case> cases = {
      {.name = "blank_required_no_scopes", .scopes = {}, .required = " ", .want = true},
      {.name = "no_scopes", .scopes = {}, .required = "update-authority", .want = false},
      {.name = "star", .scopes = {"*"}, .required = "anything", .want = true},
      {.name = "star_trimmed", .scopes = {" * "}, .required = "anything", .want = true},
      {.name = "exact", .scopes = {"other", "update-authority"}, .required = "update-authority", .want = true},
      {.name = "both_trimmed", .scopes = {"\tupdate-authority "}, .required = " update-authority\n", .want = true},
      {.name = "case_counts", .scopes = {"Update-Authority"}, .required = "update-authority", .want = false},
      {.name = "prefix_is_not_match", .scopes = {"update"}, .required = "update-authority", .want = false},
      {.name = "star_inside_is_literal", .scopes = {"update-*"}, .required = "update-authority", .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorumMember m;
    m.Scopes = c.scopes;
    EXPECT_EQ(memberAllowsScope(m, c.required), c.want);
  }
}

TEST(MustMarshalQuorumDescriptor, KeysAndOmissions) {
  // The first member has empty node_id, role and scopes, which are left out, while its empty
  // fingerprint is still written. Keys follow the order shown in the expected text.
  QuorumDescriptor d{
      .SchemaVersion = "s",
      .ClusterID = "c",
      .Epoch = "e",
      .Threshold = 2,
      .Members = {
          {.NodeID = "", .Role = "", .PublicKey = "k1", .PublicKeyFingerprint = "", .Scopes = {}},
          {.NodeID = "n2", .Role = "r2", .PublicKey = "k2", .PublicKeyFingerprint = "f2", .Scopes = {"*", "a"}}}};
  EXPECT_EQ(mustMarshalQuorumDescriptor(d),
            R"({"schema_version":"s","cluster_id":"c","epoch":"e","threshold":2,"members":[)"
            R"({"public_key":"k1","public_key_fingerprint":""},)"
            R"({"node_id":"n2","role":"r2","public_key":"k2","public_key_fingerprint":"f2","scopes":["*","a"]}]})");
}

struct QuorumInput {
  QuorumDescriptor desc{};
  QuorumEnvelope env{};
  std::string payload{};
  // Defaults to kUpdateAuthorityScope; cases change it to test scope matching.
  std::string scope = std::string(kUpdateAuthorityScope);
};

class VerifyQuorumRawTest : public ::testing::Test {
 protected:
  const std::string payload_ = R"({"kind":"update","version":"1.2.3","n":[1,2.5]})";
  // Three members with threshold 2, so the default two signers just meet it and a single signer
  // falls short.
  testsupport::TestQuorum q_ = testsupport::MakeTestQuorum({.members = 3, .threshold = 2});
  TestAuthority outsider_;

  // Builds a valid input from the quorum's descriptor and an envelope signed by the listed member
  // indexes, in list order. A repeated index gives a repeated signature.
  QuorumInput Input(const std::vector<size_t>& signers) const {
    return {q_.descriptor, q_.Envelope(payload_, signers), payload_};
  }
  // Rehash refreshes quorum_sha256 after a test changed the descriptor.
  static void Rehash(QuorumInput& in) { in.env.QuorumSHA256 = testsupport::QuorumHash(in.desc); }
  // A genuine signature by that member over a different payload, so it passes every format and
  // membership check and fails only the cryptographic one.
  Signature BadSignature(size_t member) const { return q_.authorities[member].Sign(R"({"other":true})"); }
};

TEST_F(VerifyQuorumRawTest, Checks) {
  // Unless set otherwise, a case uses signers 0 and 1, makes no change, and expects
  // ErrInvalidSignature when it refuses.
  struct Case {
    const char* name{};
    std::vector<size_t> signers = {0, 1};
    std::function<void(QuorumInput&)> mutate = [](QuorumInput&) {};
    std::string want{};
    const base::Error* kind = &ErrInvalidSignature;
  };
  // Prefix shared by the quorum-level errors. Refusals passed up from VerifyRaw or from payload
  // and key decoding keep their own text.
  const std::string P = "invalid cluster authority signature: ";
  // A descriptor edit without Rehash would also break the descriptor hash. The cases that skip
  // Rehash therefore show that the schema, cluster, epoch and threshold checks run before the
  // descriptor hash check.
  const std::vector<Case> cases = {
      {.name = "two_of_three"},
      {.name = "three_of_three", .signers = {2, 0, 1}},
      {.name = "descriptor_schema",
       .mutate = [](QuorumInput& in) { in.desc.SchemaVersion = "zel.cluster_authority.quorum.v2"; },
       .want = P + "quorum schema_version must be zel.cluster_authority.quorum.v1"},
      {.name = "envelope_schema",
       .mutate = [](QuorumInput& in) { in.env.SchemaVersion = " zel.cluster_authority.quorum_envelope.v1"; },
       .want = P + "quorum envelope schema_version must be zel.cluster_authority.quorum_envelope.v1"},
      {.name = "descriptor_schema_first",
       .mutate =
           [](QuorumInput& in) {
             // Both schemas are empty and the descriptor's error is reported, so the descriptor
             // schema is checked before the envelope's.
             in.desc.SchemaVersion = "";
             in.env.SchemaVersion = "";
           },
       .want = P + "quorum schema_version must be zel.cluster_authority.quorum.v1"},
      {.name = "cluster_differs",
       .mutate = [](QuorumInput& in) { in.env.ClusterID = "cluster-other"; },
       .want = P + "quorum cluster mismatch"},
      {.name = "cluster_compared_untrimmed",
       .mutate = [](QuorumInput& in) { in.env.ClusterID += " "; },
       .want = P + "quorum cluster mismatch"},
      {.name = "cluster_blank_on_both_sides",
       .mutate =
           [](QuorumInput& in) {
             // Equal blank values are still refused, while a trailing space on one side alone is a
             // mismatch. So the values are compared untrimmed but must not be blank.
             in.desc.ClusterID = " ";
             in.env.ClusterID = " ";
           },
       .want = P + "quorum cluster mismatch"},
      {.name = "epoch_differs",
       .mutate = [](QuorumInput& in) { in.env.Epoch = "epoch-2"; },
       .want = P + "quorum epoch mismatch"},
      {.name = "epoch_blank_on_both_sides",
       .mutate =
           [](QuorumInput& in) {
             // The same holds for the epoch: two empty epochs do not count as a match.
             in.desc.Epoch = "";
             in.env.Epoch = "";
           },
       .want = P + "quorum epoch mismatch"},
      {.name = "threshold_zero",
       .mutate =
           [](QuorumInput& in) {
             // Zero, negative and above-member-count thresholds are refused, whether the bad value
             // sits in the descriptor or in the envelope.
             in.desc.Threshold = 0;
             in.env.Threshold = 0;
           },
       .want = P + "invalid quorum threshold"},
      {.name = "threshold_negative",
       .mutate =
           [](QuorumInput& in) {
             in.desc.Threshold = -5;
             in.env.Threshold = -1;
           },
       .want = P + "invalid quorum threshold"},
      {.name = "threshold_above_members",
       .mutate = [](QuorumInput& in) { in.desc.Threshold = 4; },
       .want = P + "invalid quorum threshold"},
      {.name = "envelope_raises_above_members",
       .mutate = [](QuorumInput& in) { in.env.Threshold = 4; },
       .want = P + "invalid quorum threshold"},
      {.name = "quorum_threshold_raised_by_envelope",
       .signers = {0},
       .mutate =
           [](QuorumInput& in) {
             // The signers needed are the larger of the two thresholds. With 1 in the descriptor
             // and 2 in the envelope, one signer falls short and two suffice, and an envelope's 1
             // cannot lower the descriptor's 2.
             in.desc.Threshold = 1;
             in.env.Threshold = 2;
             Rehash(in);
           },
       .want = P + "quorum threshold not met"},
      {.name = "raised_threshold_met",
       .signers = {0, 2},
       .mutate =
           [](QuorumInput& in) {
             in.desc.Threshold = 1;
             in.env.Threshold = 2;
             Rehash(in);
           }},
      {.name = "envelope_cannot_lower",
       .signers = {0},
       .mutate = [](QuorumInput& in) { in.env.Threshold = 1; },
       .want = P + "quorum threshold not met"},
      {.name = "too_few_signers", .signers = {1}, .want = P + "quorum threshold not met"},
      {.name = "no_signatures", .signers = {}, .want = P + "quorum threshold not met"},
      {.name = "payload_reencoded",
       .mutate =
           [](QuorumInput& in) { in.payload = "{\"n\":[1.0,25e-1],\n \"version\":\"1.2.3\",\"kind\":\"update\"}"; }},
      {.name = "payload_changed",
       .mutate = [](QuorumInput& in) { in.payload = R"({"kind":"update","version":"9.9.9","n":[1,2.5]})"; },
       .want = P + "quorum payload hash mismatch"},
      {.name = "payload_hash_upper_case",
       .mutate =
           [](QuorumInput& in) {
             // A re-encoded payload with other spacing, key order and number spelling is accepted,
             // so the payload hash is taken over the canonical form. The stored hash, though, is
             // compared without folding case.
             for (char& ch : in.env.PayloadSHA256) ch = char(std::toupper(ch));
           },
       .want = P + "quorum payload hash mismatch"},
      {.name = "payload_empty",
       .mutate = [](QuorumInput& in) { in.payload.clear(); },
       .want = "invalid cluster authority payload: empty payload",
       .kind = &ErrInvalidPayload},
      {.name = "payload_invalid",
       .mutate = [](QuorumInput& in) { in.payload = "[1e400]"; },
       .want = "invalid cluster authority payload: invalid json: number 1e400 is out of range",
       .kind = &ErrInvalidPayload},
      {.name = "descriptor_changed_after_signing",
       .mutate = [](QuorumInput& in) { in.desc.Members[2].Role = "observer"; },
       .want = P + "quorum descriptor hash mismatch"},
      {.name = "descriptor_scope_added_after_signing",
       .mutate = [](QuorumInput& in) { in.desc.Members[1].Scopes.push_back("*"); },
       .want = P + "quorum descriptor hash mismatch"},
      {.name = "quorum_hash_empty",
       .mutate = [](QuorumInput& in) { in.env.QuorumSHA256.clear(); },
       .want = P + "quorum descriptor hash mismatch"},
      {.name = "member_without_fingerprint",
       .mutate =
           [](QuorumInput& in) {
             // A member without a declared fingerprint is found by the fingerprint computed from
             // its key, and a declared fingerprint is trimmed before indexing.
             in.desc.Members[0].PublicKeyFingerprint = "";
             Rehash(in);
           }},
      {.name = "member_fingerprint_trimmed_for_index",
       .mutate =
           [](QuorumInput& in) {
             in.desc.Members[1].PublicKeyFingerprint = " " + in.desc.Members[1].PublicKeyFingerprint + "\n";
             Rehash(in);
           }},
      {.name = "member_without_fingerprint_bad_key",
       .mutate =
           [](QuorumInput& in) {
             // Member 2 does not sign, yet its unusable key refuses the whole envelope. So the key
             // of each member without a declared fingerprint is decoded while the index is built.
             in.desc.Members[2].PublicKeyFingerprint = "";
             in.desc.Members[2].PublicKey = "%%";
             Rehash(in);
           },
       .want = "invalid cluster authority key: public key must be base64 encoded",
       .kind = &ErrInvalidKey},
      {.name = "duplicate_member",
       .mutate =
           [](QuorumInput& in) {
             in.desc.Members.push_back(in.desc.Members[0]);
             Rehash(in);
           },
       .want = P + "duplicate quorum member"},
      {.name = "duplicate_member_declared_and_computed",
       .mutate =
           [](QuorumInput& in) {
             // Declared and computed fingerprints share one index, so a member listed twice is
             // refused either way, even when only one copy declares its fingerprint.
             in.desc.Members.push_back(in.desc.Members[1]);
             in.desc.Members.back().PublicKeyFingerprint = "";
             Rehash(in);
           },
       .want = P + "duplicate quorum member"},
      {.name = "signer_not_member",
       .mutate =
           [this](QuorumInput& in) { in.env.Signatures.insert(in.env.Signatures.begin(), outsider_.Sign(in.payload)); },
       .want = P + "quorum signer is not a member"},
      {.name = "signer_scope_mismatch",
       .mutate =
           [](QuorumInput& in) {
             // Each signer must allow the required scope. An empty scope list allows only a blank
             // requirement, and '*' on every member allows any scope.
             in.desc.Members[1].Scopes = {"registry"};
             Rehash(in);
           },
       .want = P + "quorum signer scope mismatch"},
      {.name = "member_without_scopes",
       .mutate =
           [](QuorumInput& in) {
             in.desc.Members[0].Scopes.clear();
             Rehash(in);
           },
       .want = P + "quorum signer scope mismatch"},
      {.name = "member_without_scopes_blank_required",
       .mutate =
           [](QuorumInput& in) {
             in.desc.Members[0].Scopes.clear();
             in.scope = "";
             Rehash(in);
           }},
      {.name = "member_star_any_scope",
       .mutate =
           [](QuorumInput& in) {
             for (auto& m : in.desc.Members) m.Scopes = {"*"};
             in.scope = "registry";
             Rehash(in);
           }},
      {.name = "scope_case_counts",
       .mutate = [](QuorumInput& in) { in.scope = "Update-Authority"; },
       .want = P + "quorum signer scope mismatch"},
      {.name = "bad_member_signature_first",
       .mutate =
           [this](QuorumInput& in) {
             // With threshold 1 one valid signature would suffice, yet a bad one in either
             // position refuses the envelope. A bad third signature after two valid ones does too,
             // so every counted signature is verified and any failure is final.
             in.desc.Threshold = in.env.Threshold = 1;
             Rehash(in);
             in.env.Signatures[0] = BadSignature(0);
           },
       .want = "invalid cluster authority signature"},
      {.name = "bad_member_signature_second",
       .mutate =
           [this](QuorumInput& in) {
             in.desc.Threshold = in.env.Threshold = 1;
             Rehash(in);
             in.env.Signatures[1] = BadSignature(1);
           },
       .want = "invalid cluster authority signature"},
      {.name = "bad_member_signature_after_threshold_met",
       .signers = {0, 1, 2},
       .mutate = [this](QuorumInput& in) { in.env.Signatures[2] = BadSignature(2); },
       .want = "invalid cluster authority signature"},
      {.name = "repeated_signer_counts_once", .signers = {0, 0}, .want = P + "quorum threshold not met"},
      {.name = "repeated_signer_not_verified",
       .signers = {0, 0, 1},
       .mutate =
           [this](QuorumInput& in) {
             // The repeat of member 0 is bad and even names another algorithm, yet the envelope
             // passes. So a repeated signer is skipped before any check of its signature, and with
             // only two signers the repeat counts once and misses the threshold.
             in.env.Signatures[1] = BadSignature(0);
             in.env.Signatures[1].Algorithm = "rsa";
           }},
      {.name = "repeat_detected_after_trimming",
       .signers = {0, 0, 1},
       .mutate =
           [](QuorumInput& in) {
             // The repeat is recognised after trimming its fingerprint, so the junk signature is
             // never decoded.
             in.env.Signatures[1].KeyFingerprint += " ";
             in.env.Signatures[1].Signature = "junk";
           }},
      {.name = "signer_fingerprint_with_blanks",
       .mutate =
           [](QuorumInput& in) { in.env.Signatures[0].KeyFingerprint = " " + in.env.Signatures[0].KeyFingerprint; },
       .want = P + "key fingerprint mismatch"},
      {.name = "member_declares_other_fingerprint",
       .mutate =
           [this](QuorumInput& in) {
             // Membership is found by the trimmed fingerprint, but VerifyRaw then compares the
             // signature's untrimmed fingerprint with the one computed from the member's key. A
             // leading blank, or a member declaring another key's fingerprint, fails that
             // comparison.
             in.desc.Members[0].PublicKeyFingerprint = outsider_.KeyFingerprint();
             Rehash(in);
             in.env.Signatures[0].KeyFingerprint = outsider_.KeyFingerprint();
           },
       .want = P + "key fingerprint mismatch"},
      {.name = "member_signature_schema_unchanged",
       .mutate = [](QuorumInput& in) { in.env.Signatures[1].SchemaVersion = "v0"; },
       .want = P + "schema_version must be zel.cluster_authority.signature.v1"},
      {.name = "member_key_bad_unchanged",
       .mutate =
           [](QuorumInput& in) {
             // Errors from VerifyRaw for a member's key come through with their own message and
             // kind, not the quorum prefix.
             in.desc.Members[1].PublicKey = base::Base64Encode("short");
             Rehash(in);
           },
       .want = "invalid cluster authority key: public key must decode to 32 bytes",
       .kind = &ErrInvalidKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Input rebuilds the quorum input for each case's signers, so every case starts from a valid
    // state.
    QuorumInput in = Input(c.signers);
    c.mutate(in);
    ExpectOutcome(VerifyQuorumRaw(in.desc, in.payload, in.env, in.scope), c.want, c.kind);
  }
}

// A stored descriptor may carry keys the record does not know; they are not
// part of what the envelope's quorum_sha256 covers.
TEST_F(VerifyQuorumRawTest, DescriptorHashCoversOnlyKnownKeys) {
  std::string stored = q_.DescriptorJSON();
  ASSERT_EQ(stored.back(), '}');
  // The extra key goes in just before the closing brace, keeping the stored text valid JSON.
  stored.insert(stored.size() - 1, ",\"comment\":\"added by a newer writer\"");
  auto desc = Decode<QuorumDescriptor>(stored);
  ASSERT_TRUE(desc.ok()) << desc.error().message();
  // Signed by members 1 and 2 rather than the default pair, to cover another combination.
  QuorumEnvelope env = q_.Envelope(payload_, {1, 2});
  EXPECT_TRUE(VerifyQuorumRaw(*desc, payload_, env, kUpdateAuthorityScope).ok());

  // The hash is over the canonical form, so a signer that writes the same
  // descriptor with other spacing and key order gets the same hash.
  auto reordered = CanonicalJSON(mustMarshalQuorumDescriptor(*desc));
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(env.QuorumSHA256, base::Sha256Hex(*reordered));
}

TEST_F(VerifyQuorumRawTest, WorksFromJSONRecords) {
  // Signers in the order 2 then 1 show that signature order does not matter. The envelope also
  // goes through indented JSON and back before it is verified.
  QuorumEnvelope env = q_.Envelope(payload_, {2, 1});
  auto desc = Decode<QuorumDescriptor>(q_.DescriptorJSON());
  auto env2 = Decode<QuorumEnvelope>(base::json::EncodeIndent(ToJSON(env)));
  ASSERT_TRUE(desc.ok() && env2.ok());
  EXPECT_TRUE(VerifyQuorumRaw(*desc, payload_, *env2, kUpdateAuthorityScope).ok());
}

}  // namespace
}  // namespace zel::authority
