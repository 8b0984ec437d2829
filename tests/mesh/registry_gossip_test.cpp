/*
 * Exercises the registry gossip record code: canonicalFabricRegistryPayload builds the bytes a
 * signature covers, VerifyFabricRegistryGossipRecord validates a record and counts trusted
 * signatures, and fabricRegistryKey and fabricRegistryRecordNewer key and order records. Records
 * come either from JSON through DecodeRecord or from MakeRegistryRecord. RegistryIssuer signs them
 * and supplies the matching trusted issuer, which RegistryPolicy places in a verification policy.
 * Expected failures are compared by exact message text, so the text is part of what is tested, and
 * several tables show which check runs first when a record has more than one fault.
 */
#include "mesh/registry_gossip.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/json.h"
#include "support/registry_test_records.h"

namespace zel::mesh {
namespace {

using testsupport::MakeRegistryRecord;
using testsupport::RegistryIssuer;
using testsupport::RegistryPolicy;
using testsupport::RegistryTestNow;

// Parses text as JSON, then fills a value-initialised record with FromJSON, returning the first
// error from either step. Decoding does no validation: a record missing most fields still decodes,
// as the last check of WrongTypesAndBadTimestampsFail shows.
base::Result<FabricRegistryGossipRecord> DecodeRecord(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  FabricRegistryGossipRecord r{};
  if (base::Error err = FromJSON(*parsed, &r)) return err;
  return r;
}

// Received form with deliberate noise: a padded schema_version, mixed-case service and scope,
// endpoints listed e2 before e1, a padded address, an upper-case colon-form pin, a fractional
// second with a trailing zero, spaced metadata and an empty signatures list.
constexpr std::string_view kExampleRecord =
    R"json({"schema_version":" zel.fabric.registry.gossip_record.v1 ","cluster_id":"c1","service":"Control-API","scope":"Cluster","epoch":7,"issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00.250+01:00","issuer_node_id":"n1","issuer_role":"control-authority","endpoints":[{"endpoint_id":"e2","address":"quic://10.0.0.2:7443","transport":"quic","priority":2},{"endpoint_id":"e1","address":" 10.0.0.1:7443 ","transport":"QUIC","priority":1,"weight":5,"peer_cert_sha256":"SHA256:AB:CD"}],"metadata":{ "k" : "<v>" },"signatures":[]})json";

constexpr std::string_view kExampleSignedBytes =
    R"json({"schema_version":"zel.fabric.registry.gossip_record.v1","cluster_id":"c1","service":"control-api","scope":"cluster","epoch":7,"issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00.25+01:00","issuer_node_id":"n1","issuer_role":"control-authority","endpoints":[{"endpoint_id":"e1","address":"10.0.0.1:7443","transport":"QUIC","priority":1,"weight":5,"peer_cert_sha256":"abcd"},{"endpoint_id":"e2","address":"quic://10.0.0.2:7443","transport":"quic","priority":2}],"metadata":{"k":"\u003cv\u003e"}})json";

TEST(RegistrySignedBytes, ReferenceRecordGivesReferenceBytes) {
  auto rec = DecodeRecord(kExampleRecord);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  auto bytes = canonicalFabricRegistryPayload(*rec);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, kExampleSignedBytes);

  // Endpoint order and pin spelling are not part of what is signed.
  auto reordered = *rec;
  // After the swap e1 comes first, as in the canonical bytes, and its pin is given already
  // reduced. Equal bytes therefore show that neither input order nor pin spelling reaches the
  // signed payload.
  std::swap(reordered.Endpoints[0], reordered.Endpoints[1]);
  ASSERT_EQ(reordered.Endpoints[0].EndpointID, "e1");
  reordered.Endpoints[0].PeerCertSHA256 = "abcd";
  auto again = canonicalFabricRegistryPayload(reordered);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kExampleSignedBytes);
}

// The expected bytes show the rules. Fractional seconds lose trailing zeros but keep their offset,
// and a +00:00 offset becomes Z. Blanks around organization_id, generation, reachability and
// region are trimmed. A zero priority is omitted while a weight of -2 stays, and a null
// last_verified_at is omitted while null metadata is kept. Raw metadata keeps its numbers as
// written ("1.50"), and <, > and & are escaped.
TEST(RegistrySignedBytes, OffsetsFractionsRawMetadataAndOmissions) {
  auto rec = DecodeRecord(R"json({
    "schema_version":"zel.fabric.registry.gossip_record.v1","cluster_id":"c<1>","service":"s","scope":"farm",
    "organization_id":" org ","epoch":3,"generation":" g2 ",
    "issued_at":"2026-01-01T00:00:00.500000000+02:00","expires_at":"2026-01-01T10:00:00.000000001-05:30",
    "issuer_node_id":"n","issuer_role":"r",
    "endpoints":[{"endpoint_id":"e","address":"a:1","transport":"lan_quic","reachability":" public ",
                  "connectivity_mode":"direct","region":" eu ","priority":0,"weight":-2,
                  "last_verified_at":"2026-01-01T00:00:00+00:00","metadata":{ "maps_to" : "x&y" , "n" : 1.50 }},
                 {"endpoint_id":"f","address":"b:1","transport":"quic","last_verified_at":null,"metadata":null}],
    "metadata":[ "\u2028", "a>b" ]
  })json");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  auto bytes = canonicalFabricRegistryPayload(*rec);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(
      *bytes,
      R"json({"schema_version":"zel.fabric.registry.gossip_record.v1","cluster_id":"c\u003c1\u003e","service":"s","scope":"farm","organization_id":"org","epoch":3,"generation":"g2","issued_at":"2026-01-01T00:00:00.5+02:00","expires_at":"2026-01-01T10:00:00.000000001-05:30","issuer_node_id":"n","issuer_role":"r","endpoints":[{"endpoint_id":"e","address":"a:1","transport":"lan_quic","reachability":"public","connectivity_mode":"direct","region":"eu","weight":-2,"last_verified_at":"2026-01-01T00:00:00Z","metadata":{"maps_to":"x\u0026y","n":1.50}},{"endpoint_id":"f","address":"b:1","transport":"quic","metadata":null}],"metadata":["\u2028","a\u003eb"]})json");

  // A literal U+2028 inside raw metadata is escaped like one written escaped.
  rec->Metadata = "[\"\xE2\x80\xA8\xE2\x80\xA9\"]";
  auto literal = canonicalFabricRegistryPayload(*rec);
  ASSERT_TRUE(literal.ok());
  EXPECT_NE(literal->find(R"("metadata":["\u2028\u2029"])"), std::string::npos) << *literal;

  // Metadata that is not valid JSON makes canonicalisation fail, so such a record has no signed
  // bytes at all.
  rec->Metadata = "{not json";
  EXPECT_FALSE(canonicalFabricRegistryPayload(*rec).ok());
}

TEST(RegistryRecordDecoding, WrongTypesAndBadTimestampsFail) {
  struct Case {
    std::string name{};
    std::string field{};
  };
  const std::vector<Case> cases = {
      {.name = "epoch_fraction", .field = R"("epoch":1.5)"},
      {.name = "epoch_string", .field = R"("epoch":"7")"},
      {.name = "issued_at_not_rfc3339", .field = R"("issued_at":"2026-01-01 00:00:00")"},
      {.name = "expires_at_number", .field = R"("expires_at":1767225600)"},
      {.name = "endpoints_object", .field = R"("endpoints":{})"},
      {.name = "priority_string", .field = R"("endpoints":[{"priority":"1"}])"},
      {.name = "last_verified_not_time", .field = R"("endpoints":[{"last_verified_at":"soon"}])"},
      {.name = "signature_value_number", .field = R"("signatures":[{"value":12}])"},
  };
  // Each case pairs cluster_id with one field of the wrong JSON type or an unparseable timestamp.
  // Every one must fail in decoding itself, before any validation runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = DecodeRecord("{\"cluster_id\":\"c\"," + c.field + "}");
    EXPECT_FALSE(rec.ok());
  }
  // Unknown keys are ignored and null endpoints are accepted. A null entry in signatures still
  // yields one element.
  auto ok = DecodeRecord(R"({"epoch":7,"unknown":{"x":1},"endpoints":null,"signatures":[null]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Epoch, 7);
  EXPECT_EQ(ok->Signatures.size(), 1u);
}

// ---------------------------------------------------------------- validation

TEST(RegistryValidation, ChecksInOrderWithTheirMessages) {
  const std::string kInvalidWindow = "fabric registry gossip record has invalid epoch or validity window";
  const std::string kNotValid = "fabric registry gossip record is not currently valid";
  const std::string kMissing = "fabric registry gossip record is missing service, scope, or issuer";
  const std::string kBadEndpoint = "fabric registry gossip record contains invalid endpoint";
  const std::string kQUICOnly = "fabric registry gossip endpoint must be QUIC-only";
  const base::Time now = RegistryTestNow();
  // edit changes the record before it is signed, and policy changes the verification policy. A
  // case with neither checks the record and policy exactly as the helpers build them.
  struct Case {
    std::string name{};
    std::function<void(FabricRegistryGossipRecord&)> edit = nullptr;
    std::function<void(FabricRegistryVerificationPolicy&)> policy = nullptr;
    std::string want{};  // empty: verifies
  };
  // Record cluster values are trimmed, but the policy's LocalClusterID is compared as given:
  // padded it matches nothing, all blank it accepts any cluster. Epoch must be positive and both
  // times set, with expiry after issue. With MaxClockSkew zeroed, the default skew admits an issue
  // time 50 s ahead but not 90 s, which the helper policy's own skew admits. An expiry equal to
  // now is already invalid, and times compare as instants whatever their offset. Transports and
  // address schemes must name QUIC in any case, a scheme-less address passes, and a later endpoint
  // is checked too.
  const std::vector<Case> cases = {
      {.name = "valid"},
      {.name = "schema_trimmed", .edit = [](auto& r) { r.SchemaVersion = "  zel.fabric.registry.gossip_record.v1\n"; }},
      {.name = "schema_other",
       .edit = [](auto& r) { r.SchemaVersion = "zel.fabric.registry.gossip_record.v2"; },
       .want = "fabric registry gossip record schema_version is invalid"},
      {.name = "first_failure_decides",
       .edit =
           [](auto& r) {
             // Three faults at once, yet only the schema message is expected, so schema_version is
             // checked before cluster and endpoints.
             r.SchemaVersion = "x";
             r.ClusterID = "";
             r.Endpoints.clear();
           },
       .want = "fabric registry gossip record schema_version is invalid"},
      {.name = "cluster_blank", .edit = [](auto& r) { r.ClusterID = "  "; }, .want = "mesh peer cluster mismatch"},
      {.name = "cluster_other",
       .edit = [](auto& r) { r.ClusterID = "cluster-2"; },
       .want = "mesh peer cluster mismatch"},
      {.name = "cluster_trimmed", .edit = [](auto& r) { r.ClusterID = " cluster-1 "; }},
      {.name = "policy_cluster_with_blanks_matches_nothing",
       .policy = [](auto& p) { p.LocalClusterID = " cluster-1 "; },
       .want = "mesh peer cluster mismatch"},
      {.name = "policy_any_cluster",
       .edit = [](auto& r) { r.ClusterID = "elsewhere"; },
       .policy = [](auto& p) { p.LocalClusterID = " "; }},
      {.name = "service_missing", .edit = [](auto& r) { r.Service = " "; }, .want = kMissing},
      {.name = "scope_missing", .edit = [](auto& r) { r.Scope = ""; }, .want = kMissing},
      {.name = "issuer_node_missing", .edit = [](auto& r) { r.IssuerNodeID = ""; }, .want = kMissing},
      {.name = "issuer_role_missing", .edit = [](auto& r) { r.IssuerRole = "\t"; }, .want = kMissing},
      {.name = "epoch_zero", .edit = [](auto& r) { r.Epoch = 0; }, .want = kInvalidWindow},
      {.name = "epoch_negative", .edit = [](auto& r) { r.Epoch = -4; }, .want = kInvalidWindow},
      {.name = "issued_unset", .edit = [](auto& r) { r.IssuedAt = base::Time(); }, .want = kInvalidWindow},
      {.name = "expires_unset", .edit = [](auto& r) { r.ExpiresAt = base::Time(); }, .want = kInvalidWindow},
      {.name = "expires_equals_issued", .edit = [](auto& r) { r.ExpiresAt = r.IssuedAt; }, .want = kInvalidWindow},
      {.name = "issued_50s_ahead_within_default_skew",
       .edit = [now](auto& r) { r.IssuedAt = now.Add(std::chrono::seconds(50)); },
       .policy = [](auto& p) { p.MaxClockSkew = {}; }},
      {.name = "issued_90s_ahead_beyond_default_skew",
       .edit = [now](auto& r) { r.IssuedAt = now.Add(std::chrono::seconds(90)); },
       .policy = [](auto& p) { p.MaxClockSkew = {}; },
       .want = kNotValid},
      {.name = "issued_90s_ahead_within_120s_skew",
       .edit = [now](auto& r) { r.IssuedAt = now.Add(std::chrono::seconds(90)); }},
      {.name = "expires_now", .edit = [now](auto& r) { r.ExpiresAt = now; }, .want = kNotValid},
      {.name = "expires_in_other_offset_after_now",
       .edit = [now](auto& r) { r.ExpiresAt = base::Time::FromUnix(now.UnixSeconds() + 1, 0, -5 * 3600); }},
      {.name = "no_endpoints",
       .edit = [](auto& r) { r.Endpoints.clear(); },
       .want = "fabric registry gossip record has no endpoints"},
      {.name = "endpoint_id_missing", .edit = [](auto& r) { r.Endpoints[0].EndpointID = " "; }, .want = kBadEndpoint},
      {.name = "endpoint_address_missing", .edit = [](auto& r) { r.Endpoints[0].Address = ""; }, .want = kBadEndpoint},
      {.name = "endpoint_transport_missing",
       .edit = [](auto& r) { r.Endpoints[0].Transport = ""; },
       .want = kBadEndpoint},
      {.name = "transport_tcp", .edit = [](auto& r) { r.Endpoints[0].Transport = "tcp"; }, .want = kQUICOnly},
      {.name = "transport_label_any_case", .edit = [](auto& r) { r.Endpoints[0].Transport = " Relay_QUIC "; }},
      {.name = "address_tcp_scheme",
       .edit = [](auto& r) { r.Endpoints[0].Address = "tcp://node:443"; },
       .want = kQUICOnly},
      {.name = "address_https_scheme_second_endpoint",
       .edit =
           [](auto& r) { r.Endpoints.push_back({.EndpointID = "z", .Address = "https://x:1", .Transport = "quic"}); },
       .want = kQUICOnly},
      {.name = "address_quic_scheme", .edit = [](auto& r) { r.Endpoints[0].Address = "QUIC://node:443"; }},
      {.name = "address_plain", .edit = [](auto& r) { r.Endpoints[0].Address = "node:443"; }},
      {.name = "endpoint_metadata_invalid",
       .edit = [](auto& r) { r.Endpoints[0].Metadata = "{x"; },
       .want = "fabric registry gossip endpoint metadata is invalid"},
      {.name = "record_metadata_invalid",
       .edit = [](auto& r) { r.Metadata = "[1,"; },
       .want = "fabric registry gossip metadata is invalid"},
      {.name = "metadata_null_is_json", .edit = [](auto& r) { r.Metadata = "null"; }},
  };
  RegistryIssuer issuer = RegistryIssuer::New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FabricRegistryGossipRecord rec = MakeRegistryRecord();
    if (c.edit) c.edit(rec);
    // Re-signing after the edit keeps a stale signature from masking the edited field. When the
    // edited record has no canonical bytes (invalid metadata), signing is skipped, and the
    // metadata message is still what gets reported.
    if (canonicalFabricRegistryPayload(rec).ok()) issuer.SignInto(rec);
    // Each case gets a fresh policy that trusts only this issuer, and the case's policy edit is
    // applied on top of it.
    FabricRegistryVerificationPolicy policy = RegistryPolicy({issuer.Trusted()});
    if (c.policy) c.policy(policy);
    auto got = VerifyFabricRegistryGossipRecord(rec, policy);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// A cluster mismatch carries ErrClusterMismatch as its kind, so callers can test for it with
// base::Is instead of matching the message.
TEST(RegistryValidation, ClusterMismatchIsRecognisable) {
  RegistryIssuer issuer = RegistryIssuer::New();
  auto rec = MakeRegistryRecord({.cluster = "other"});
  issuer.SignInto(rec);
  auto got = VerifyFabricRegistryGossipRecord(rec, RegistryPolicy({issuer.Trusted()}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrClusterMismatch));
}

// ---------------------------------------------------------------- signatures

TEST(RegistryVerification, SignaturesAreCountedPerTrustedIssuer) {
  const std::string kLacks = "fabric registry gossip record lacks required trusted signatures";
  RegistryIssuer a = RegistryIssuer::New("issuer-a", "control-authority");
  RegistryIssuer b = RegistryIssuer::New("issuer-b", "control-authority");
  // aOtherKey shares a's issuer ID and role but has its own key. aUpdateRole shares the ID under
  // another role, and issuer_role_differs_from_record shows a signature under that role is not
  // accepted for these records.
  RegistryIssuer aOtherKey = RegistryIssuer::New("issuer-a", "control-authority");
  RegistryIssuer aUpdateRole = RegistryIssuer::New("issuer-a", "update-authority");
  using Sigs = std::vector<FabricRegistrySignature>;
  using Rec = FabricRegistryGossipRecord;
  // sign builds the signatures from the unsigned record, trusted is the policy's issuer list and
  // required sets RequiredSignatures. issuers is the expected AcceptedIssuers, and its size is
  // also the expected accepted count.
  struct Case {
    std::string name{};
    std::function<Sigs(const Rec&)> sign{};
    std::vector<FabricRegistryTrustedIssuer> trusted{};
    int required = 1;
    std::string want{};  // empty: verifies
    std::vector<std::string> issuers = {};
  };
  // Copies a signature, applies one edit to the copy and returns it, so a case can spoil a single
  // field of an otherwise valid signature.
  auto with = [](FabricRegistrySignature s, const std::function<void(FabricRegistrySignature&)>& edit) {
    edit(s);
    return s;
  };
  // Alg is compared case-insensitively after trimming, and signatures with another algorithm or an
  // unknown issuer ID are skipped. A trusted issuer's scope and service lists must contain the
  // record's scope and service where they are given, with list entries trimmed.
  const std::vector<Case> cases = {
      {.name = "one_valid",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "alg_any_case",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.Alg = " Ed25519 "; })}; },
       .trusted = {a.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "alg_other_skipped",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.Alg = "ecdsa"; })}; },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "unknown_issuer_skipped",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.IssuerID = "stranger"; })}; },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "issuer_role_differs_from_record",
       .sign = [&](const Rec& r) { return Sigs{aUpdateRole.Signature(r)}; },
       .trusted = {aUpdateRole.Trusted()},
       .want = kLacks},
      {.name = "scope_not_allowed",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted({"farm", "organization"})},
       .want = kLacks},
      {.name = "scope_allowed_trimmed",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted({"farm", " cluster "})},
       .issuers = {"issuer-a"}},
      {.name = "service_not_allowed",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted({}, {"update-cache"})},
       .want = kLacks},
      {.name = "service_allowed",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted({"cluster"}, {"control-api"})},
       .issuers = {"issuer-a"}},
      {.name = "hex_upper_case_and_blanks",
       .sign =
           [&](const Rec& r) {
             // Upper-case hex wrapped in a space and a newline still verifies, so the value is
             // trimmed and its hex is read in any case.
             return Sigs{with(a.Signature(r), [](auto& s) {
               for (auto& ch : s.Value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
               s.Value = " " + s.Value + "\n";
             })};
           },
       .trusted = {a.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "base64_value_skipped",
       .sign =
           [&](const Rec& r) {
             // The same signature bytes written in base64 are not accepted, so the value must be
             // hex.
             return Sigs{
                 with(a.Signature(r), [](auto& s) { s.Value = base::Base64Encode(*base::HexDecode(s.Value)); })};
           },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "hex_too_short",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.Value.resize(126); })}; },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "hex_not_hex",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.Value[5] = 'g'; })}; },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "signature_bit_flipped",
       .sign =
           [&](const Rec& r) {
             // Changing one hex digit keeps the value well-formed, leaving only the signature
             // check itself to reject it.
             return Sigs{with(a.Signature(r), [](auto& s) { s.Value[0] = s.Value[0] == '0' ? '1' : '0'; })};
           },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "signed_with_another_key",
       .sign = [&](const Rec& r) { return Sigs{aOtherKey.Signature(r)}; },
       .trusted = {a.Trusted()},
       .want = kLacks},
      {.name = "trusted_key_wrong_size",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {[&] {
         // A trusted public key one byte short makes an otherwise valid signature count for
         // nothing. Verification reports the usual lack of signatures rather than an error of its
         // own.
         auto t = a.Trusted();
         t.PublicKey.pop_back();
         return t;
       }()},
       .want = kLacks},
      {.name = "bad_signature_does_not_spoil_a_good_one",
       .sign =
           [&](const Rec& r) {
             // The first signature uses a's ID with the wrong key and fails, yet b's valid
             // signature alone meets the one required.
             return Sigs{aOtherKey.Signature(r), b.Signature(r)};
           },
       .trusted = {a.Trusted(), b.Trusted()},
       .issuers = {"issuer-b"}},
      {.name = "same_issuer_twice_counts_once",
       .sign =
           [&](const Rec& r) {
             // Two valid signatures attributed to issuer-a, the second with a padded ID and
             // another KeyID, yield one accepted issuer. Acceptance is counted per issuer, not per
             // signature.
             return Sigs{a.Signature(r), with(a.Signature(r), [](auto& s) {
                           s.IssuerID = " issuer-a ";
                           s.KeyID = "other";
                         })};
           },
       .trusted = {a.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "same_issuer_twice_does_not_meet_two",
       .sign =
           [&](const Rec& r) {
             // Two valid signatures by issuer-a do not meet a requirement of 2, which needs a
             // second distinct trusted issuer.
             return Sigs{a.Signature(r), with(a.Signature(r), [](auto& s) { s.IssuerID = "issuer-a\t"; })};
           },
       .trusted = {a.Trusted()},
       .required = 2,
       .want = kLacks},
      {.name = "two_issuers_meet_two",
       .sign =
           [&](const Rec& r) {
             // Both signed and trusted in b, a order, yet AcceptedIssuers is expected as issuer-a,
             // issuer-b. The list comes back in ID order, not signing order.
             return Sigs{b.Signature(r), a.Signature(r)};
           },
       .trusted = {b.Trusted(), a.Trusted()},
       .required = 2,
       .issuers = {"issuer-a", "issuer-b"}},
      {.name = "required_below_one_means_one",
       .sign = [&](const Rec&) { return Sigs{}; },
       .trusted = {a.Trusted()},
       .required = 0,
       .want = kLacks},
      {.name = "issuer_found_by_id_and_role",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {a.Trusted(), aUpdateRole.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "issuer_by_id_alone_is_the_later_one",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.Role = ""; })}; },
       .trusted = {a.Trusted(), aUpdateRole.Trusted()},
       .want = kLacks},
      {.name = "later_issuer_replaces_earlier",
       .sign = [&](const Rec& r) { return Sigs{a.Signature(r)}; },
       .trusted = {aOtherKey.Trusted(), a.Trusted()},
       .issuers = {"issuer-a"}},
      {.name = "blank_issuer_ids_are_not_indexed",
       .sign = [&](const Rec& r) { return Sigs{with(a.Signature(r), [](auto& s) { s.IssuerID = " "; })}; },
       .trusted = {[&] {
         // A trusted issuer whose ID is blank after trimming is left out of the lookup, so even a
         // signature carrying the same blank ID finds no key.
         auto t = a.Trusted();
         t.IssuerID = " ";
         return t;
       }()},
       .want = kLacks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FabricRegistryGossipRecord rec = MakeRegistryRecord();
    rec.Signatures = c.sign(rec);
    // Trusted issuers are looked up by ID and role. A signature naming both finds the matching
    // entry. With its role blank, the lookup by ID alone finds the later-listed issuer of that ID.
    // A later entry with the same ID and role replaces an earlier one.
    FabricRegistryVerificationPolicy policy = RegistryPolicy(c.trusted);
    // RequiredSignatures below one is treated as one, so with 0 required a record with no
    // signatures is still refused.
    policy.RequiredSignatures = c.required;
    auto got = VerifyFabricRegistryGossipRecord(rec, policy);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->AcceptedSignatureCount, static_cast<int>(c.issuers.size()));
    EXPECT_EQ(got->AcceptedIssuers, c.issuers);
  }
}

// Signs with endpoints b, a and a pin "00ff", then swaps the endpoints and respells the pin with
// prefix, colons, upper case and blanks. Verification still succeeds because both changes vanish
// in the canonical bytes.
TEST(RegistryVerification, SignatureSurvivesReorderingAndHashCoversSignedBytes) {
  RegistryIssuer a = RegistryIssuer::New();
  auto rec = MakeRegistryRecord(
      {.endpoints = {
           {.EndpointID = "b", .Address = "10.0.0.2:1", .Transport = "quic", .Priority = 1},
           {.EndpointID = "a", .Address = "10.0.0.1:1", .Transport = "quic", .Priority = 1, .PeerCertSHA256 = "00ff"},
       }});
  a.SignInto(rec);
  // What travels may list endpoints in another order and spell the pin
  // differently; it still verifies.
  std::swap(rec.Endpoints[0], rec.Endpoints[1]);
  ASSERT_EQ(rec.Endpoints[0].EndpointID, "a");
  rec.Endpoints[0].PeerCertSHA256 = " SHA256:00:FF ";
  auto got = VerifyFabricRegistryGossipRecord(rec, RegistryPolicy({a.Trusted()}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto bytes = canonicalFabricRegistryPayload(rec);
  ASSERT_TRUE(bytes.ok());
  // RecordHash is the hex SHA-256 of the canonical bytes. Computed here from the swapped record,
  // those bytes equal the ones the signer saw.
  EXPECT_EQ(got->RecordHash, base::Sha256Hex(*bytes));
  // The result encodes as these three keys in this order, and accepted_issuers holds the issuer ID
  // that RegistryIssuer::New() gave a.
  EXPECT_EQ(base::json::Encode(ToJSON(*got)),
            R"({"accepted_signature_count":1,"accepted_issuers":["cluster-authority"],"record_hash":")" +
                got->RecordHash + "\"}");

  // Any change to a signed field breaks it.
  rec.Endpoints[0].Address = "10.0.0.9:1";
  // Changing an address alters the canonical bytes, so the signature no longer matches.
  auto tampered = VerifyFabricRegistryGossipRecord(rec, RegistryPolicy({a.Trusted()}));
  EXPECT_FALSE(tampered.ok());
}

TEST(RegistryVerification, SignedBytesComeFromTheRecordAsReceived) {
  // Normalising a pin twice is not normalising it once: "sha256: ab" keeps
  // its blank after one pass. The verifier must see the signer's bytes.
  RegistryIssuer a = RegistryIssuer::New();
  auto rec = MakeRegistryRecord();
  rec.Endpoints[0].PeerCertSHA256 = "sha256: ab";
  a.SignInto(rec);
  auto got = VerifyFabricRegistryGossipRecord(rec, RegistryPolicy({a.Trusted()}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Equal hashes show the verifier canonicalised the received record once, reaching exactly the
  // bytes the signer produced.
  EXPECT_EQ(got->RecordHash, base::Sha256Hex(*canonicalFabricRegistryPayload(rec)));
}

// ---------------------------------------------------------------- keys and newness

TEST(RegistryKeys, TrimmedAndLowerCased) {
  // Cluster, service and scope are trimmed, and service and scope are lower-cased, while the
  // organization is trimmed but keeps its case. The parts are joined by NUL bytes, 2+1+11+1+7+1+3
  // = 26 bytes, hence the explicit length that keeps the embedded NULs.
  EXPECT_EQ(fabricRegistryKey(" c1 ", " Control-API ", "CLUSTER", " Org "),
            std::string("c1\0control-api\0cluster\0Org", 26));
  // Scope is part of the key, so the same service in another scope is a separate entry.
  EXPECT_NE(fabricRegistryKey("c1", "svc", "cluster", ""), fabricRegistryKey("c1", "svc", "farm", ""));
}

TEST(RegistryNewer, ExpiryEpochIssueTimeAndGeneration) {
  const base::Time now = RegistryTestNow();
  // Builds a record with the given epoch and generation, issued and expiring at offsets in seconds
  // from now, with expiry an hour later by default.
  auto rec = [&](int64_t epoch, int issuedOffsetSec, std::string generation, int expiresOffsetSec = 3600) {
    auto r = MakeRegistryRecord({.epoch = epoch});
    r.IssuedAt = now.Add(std::chrono::seconds(issuedOffsetSec));
    r.ExpiresAt = now.Add(std::chrono::seconds(expiresOffsetSec));
    r.Generation = std::move(generation);
    return r;
  };
  struct Case {
    std::string name{};
    FabricRegistryGossipRecord next, current;
    bool want{};
  };
  // The rules in order: a current record that has expired, here by expiring at now, is replaced by
  // any record. Otherwise the higher epoch wins, and within an epoch the later issue time wins
  // whatever the generations. At the same instant the generations are compared after trimming, the
  // greater one wins, and equal ones are not newer.
  const std::vector<Case> cases = {
      {.name = "current_expired", .next = rec(1, -100, ""), .current = rec(9, -50, "", 0), .want = true},
      {.name = "higher_epoch", .next = rec(3, -100, ""), .current = rec(2, -50, ""), .want = true},
      {.name = "lower_epoch_issued_later", .next = rec(1, -10, ""), .current = rec(2, -50, ""), .want = false},
      {.name = "same_epoch_issued_later", .next = rec(2, -10, ""), .current = rec(2, -50, ""), .want = true},
      {.name = "same_epoch_issued_earlier", .next = rec(2, -60, "z"), .current = rec(2, -50, "a"), .want = false},
      {.name = "same_instant_later_generation", .next = rec(2, -50, " b"), .current = rec(2, -50, "a "), .want = true},
      {.name = "same_instant_earlier_generation", .next = rec(2, -50, "a"), .current = rec(2, -50, "b"), .want = false},
      {.name = "same_instant_same_generation", .next = rec(2, -50, "g"), .current = rec(2, -50, " g "), .want = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fabricRegistryRecordNewer(c.next, c.current, now), c.want);
  }
}

}  // namespace
}  // namespace zel::mesh
