/*
 * Exercises the fabric registry store without a network: decoding bootstrap record lists and
 * counting their outcomes, taking gossip records in as candidate or active entries and promoting
 * them, resolving a service across scopes and ordering its endpoints, and probing candidates over
 * a scripted transport. Records come from MakeRegistryRecord and are signed by the fixture's
 * RegistryIssuer, whose trusted key forms the verification policy. Resolution is also driven on
 * hand-built active and candidate tables, so its rules are checked apart from signature checking.
 * Probe tests script each endpoint address on ScriptedFabricTransport, then read back the dialled
 * targets, the sent frames and the counts of sessions opened and closed.
 */
#include "mesh/registry_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "support/registry_scripted_transport.h"
#include "support/registry_test_records.h"

namespace zel::mesh {
namespace {

using namespace std::chrono_literals;
using testsupport::EncodeRegistryRecords;
using testsupport::MakeRegistryRecord;
using testsupport::RegistryIssuer;
using testsupport::RegistryPolicy;
using testsupport::RegistryRecordOptions;
using testsupport::RegistryTestNow;

// Keeps endpoint IDs in their given order so resolved or probed lists can be compared as plain
// string vectors.
std::vector<std::string> Ids(const std::vector<FabricRegistryEndpoint>& eps) {
  std::vector<std::string> out{};
  for (const auto& e : eps) out.push_back(e.EndpointID);
  return out;
}

FabricRegistryEndpoint Ep(std::string id, int64_t priority = 0, int64_t weight = 0, std::string region = "",
                          std::string transport = "quic") {
  return FabricRegistryEndpoint{.EndpointID = id,
                                .Address = "quic://" + id + ".test:7443",
                                .Transport = std::move(transport),
                                .Region = std::move(region),
                                .Priority = priority,
                                .Weight = weight};
}

// Signed and Policy share one issuer, so every record built with Signed passes Policy unless its
// content is rejected for another reason.
class RegistryStoreTest : public ::testing::Test {
 protected:
  FabricRegistryGossipRecord Signed(RegistryRecordOptions opts) {
    auto r = MakeRegistryRecord(opts);
    issuer_.SignInto(r);
    return r;
  }
  // The policy trusts only this fixture's issuer key, so unsigned records and records signed by
  // any other issuer are refused.
  FabricRegistryVerificationPolicy Policy() const { return RegistryPolicy({issuer_.Trusted()}); }

  RegistryIssuer issuer_ = RegistryIssuer::New();
};

// ---------------------------------------------------------------- bootstrap

TEST_F(RegistryStoreTest, BootstrapInputsThatFailToDecodeFailWhole) {
  // Encodes one signed record as a one-element JSON array, then drops the first and last
  // characters, the brackets, so the record object can be spliced into the malformed arrays below.
  std::string good = EncodeRegistryRecords({Signed({})});
  good = good.substr(1, good.size() - 2);  // the one record object
  struct Case {
    std::string name{};
    std::string input{};
    std::string wantPrefix{};
  };
  const std::string kPrefix = "decode fabric registry bootstrap records: ";
  // Every malformed input must fail the whole load rather than skip the bad record, even when a
  // good record precedes it; all messages share the decode prefix, and only the object_not_array
  // case also checks the JSON decoder's own text.
  const std::vector<Case> cases = {
      {.name = "object_not_array", .input = "{}", .wantPrefix = kPrefix + "json: cannot unmarshal object"},
      {.name = "truncated", .input = "[" + good, .wantPrefix = kPrefix},
      {.name = "trailing_garbage", .input = "[] x", .wantPrefix = kPrefix},
      {.name = "record_not_object", .input = "[" + good + ",7]", .wantPrefix = kPrefix},
      {.name = "epoch_fraction", .input = "[" + good + R"(,{"epoch":1.5}])", .wantPrefix = kPrefix},
      {.name = "epoch_string", .input = R"([{"epoch":"2"},)" + good + "]", .wantPrefix = kPrefix},
      {.name = "issued_at_not_rfc3339", .input = "[" + good + R"(,{"issued_at":"01/01/2026"}])", .wantPrefix = kPrefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Live verification is off here, so any record that did decode would become a candidate rather
    // than active.
    auto got = LoadFabricRegistryBootstrapRecords(c.input, Policy(), false);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::HasPrefix(got.error().message(), c.wantPrefix)) << got.error().message();
  }
}

// Five records go in: the unsigned one and the other cluster's one are rejected, their messages
// kept in input order, and the other three become candidates. RecordKeys lists only accepted
// records, so the shared update-store key appears twice, and " Control-API " is keyed as
// control-api after trimming and lower-casing.
TEST_F(RegistryStoreTest, BootstrapReportCountsRejectsAndKeys) {
  auto unsignedRec = MakeRegistryRecord({.service = "update-cache"});
  auto otherCluster = MakeRegistryRecord({.cluster = "cluster-2"});
  issuer_.SignInto(otherCluster);
  auto first = Signed({.service = "update-store", .epoch = 5});
  auto second = Signed({.service = "update-store", .epoch = 2});  // same key, later in the list
  auto control = Signed({.service = " Control-API "});
  std::string input = EncodeRegistryRecords({control, unsignedRec, first, otherCluster, second});

  // Whitespace and newlines around the JSON array are accepted.
  auto got = LoadFabricRegistryBootstrapRecords("\n " + input + " \n", Policy(), false);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& rep = got->Report;
  EXPECT_EQ(rep.Total, 5);
  EXPECT_EQ(rep.Candidate, 3);
  EXPECT_EQ(rep.Active, 0);
  EXPECT_EQ(rep.Rejected, 2);
  EXPECT_EQ(rep.Rejects, (std::vector<std::string>{"fabric registry gossip record lacks required trusted signatures",
                                                   "mesh peer cluster mismatch"}));
  std::string storeKey = fabricRegistryKey("cluster-1", "update-store", "cluster", "");
  EXPECT_EQ(rep.RecordKeys, (std::vector<std::string>{fabricRegistryKey("cluster-1", "control-api", "cluster", ""),
                                                      storeKey, storeKey}));
  // Candidates are not compared: the later record holds the slot.
  auto cand = got->Registry.Candidate("cluster-1", "update-store", "cluster", "", RegistryTestNow());
  ASSERT_TRUE(cand.has_value());
  EXPECT_EQ(cand->Epoch, 2);
  EXPECT_FALSE(got->Registry.Active("cluster-1", "update-store", "cluster", "", RegistryTestNow()).has_value());
  // Only two candidate slots exist, control-api and update-store, because the second update-store
  // record replaced the first instead of adding a slot.
  EXPECT_EQ(got->Registry.Candidates().size(), 2u);
}

// Empty input, whitespace-only input and a JSON null each give an empty registry and zero totals
// rather than an error.
TEST_F(RegistryStoreTest, BootstrapBlankNullAndLiveVerified) {
  for (std::string blank : {"", " \n\t "}) {
    auto got = LoadFabricRegistryBootstrapRecords(blank, Policy(), false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Report.Total, 0);
    EXPECT_TRUE(got->Registry.Candidates().empty());
  }
  auto null = LoadFabricRegistryBootstrapRecords("null", Policy(), false);
  ASSERT_TRUE(null.ok()) << null.error().message();
  EXPECT_EQ(null->Report.Total, 0);

  // Live-verified input: an older record after an active one counts nowhere.
  auto live = LoadFabricRegistryBootstrapRecords(EncodeRegistryRecords({Signed({.epoch = 5}), Signed({.epoch = 2})}),
                                                 Policy(), true);
  ASSERT_TRUE(live.ok());
  // Total still counts the epoch 2 record, giving 2 against 1 active, while RecordKeys holds only
  // the key of the epoch 5 record that was taken in.
  EXPECT_EQ(live->Report.Total, 2);
  EXPECT_EQ(live->Report.Active, 1);
  EXPECT_EQ(live->Report.Candidate, 0);
  EXPECT_EQ(live->Report.Rejected, 0);
  EXPECT_EQ(live->Report.RecordKeys.size(), 1u);
  auto active = live->Registry.Active("cluster-1", "control-api", "cluster", "", RegistryTestNow());
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->Epoch, 5);
}

// ---------------------------------------------------------------- taking in and promotion

TEST_F(RegistryStoreTest, ApplyKeepsNewerActiveAndPromotesCandidates) {
  FabricRegistry reg{};
  const base::Time now = RegistryTestNow();
  // With live verification on, the entry is active at once, AcceptedAt is the test clock and
  // PromotedAt is set.
  auto active = reg.ApplyGossipRecord(Signed({.epoch = 2}), Policy(), true);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->TakenIn);
  EXPECT_EQ(active->Entry.State, "active");
  EXPECT_TRUE(active->Entry.AcceptedAt.Equal(now));
  ASSERT_TRUE(active->Entry.PromotedAt.has_value());

  // The encoded entry puts the record first, with schema_version as its first field and signatures
  // after the record fields, followed by state, both timestamps and verify_result; the checks fix
  // this key order.
  auto entryJSON = base::json::Encode(ToJSON(active->Entry));
  EXPECT_TRUE(base::HasPrefix(entryJSON, R"({"record":{"schema_version":"zel.fabric.registry.gossip_record.v1",)"))
      << entryJSON;
  EXPECT_NE(entryJSON.find(R"(,"signatures":[{"key_id":)"), std::string::npos) << entryJSON;
  EXPECT_NE(
      entryJSON.find(
          R"(},"state":"active","accepted_at":"2026-06-01T12:00:00Z","promoted_at":"2026-06-01T12:00:00Z","verify_result":{"accepted_signature_count":1,)"),
      std::string::npos)
      << entryJSON;

  // Not newer than the active record: refused quietly, the active entry returned.
  auto older = reg.ApplyGossipRecord(Signed({.epoch = 1}), Policy(), false);
  ASSERT_TRUE(older.ok());
  // Not taken in: the returned entry is the existing active epoch 2 record, and no candidate is
  // created for the older epoch.
  EXPECT_FALSE(older->TakenIn);
  EXPECT_EQ(older->Entry.Record.Epoch, 2);
  EXPECT_TRUE(reg.Candidates().empty());

  // A newer candidate sits beside the active record until promoted.
  auto newer = reg.ApplyGossipRecord(Signed({.epoch = 3}), Policy(), false);
  ASSERT_TRUE(newer.ok());
  EXPECT_TRUE(newer->TakenIn);
  EXPECT_EQ(newer->Entry.State, "candidate");
  EXPECT_FALSE(newer->Entry.PromotedAt.has_value());
  EXPECT_EQ(reg.Active("cluster-1", "control-api", "cluster", "", now)->Epoch, 2);
  EXPECT_EQ(reg.Candidate("cluster-1", "control-api", "cluster", "", now)->Epoch, 3);

  // Key parts are trimmed and lower-cased before lookup, so " cluster-1", "Control-API" and
  // "CLUSTER" find the epoch 3 candidate; the repeat call returns false because no candidate is
  // left to promote.
  EXPECT_TRUE(reg.MarkLiveVerified(" cluster-1", "Control-API", "CLUSTER", "", now));
  EXPECT_EQ(reg.Active("cluster-1", "control-api", "cluster", "", now)->Epoch, 3);
  EXPECT_FALSE(reg.Candidate("cluster-1", "control-api", "cluster", "", now).has_value());
  EXPECT_FALSE(reg.MarkLiveVerified("cluster-1", "control-api", "cluster", "", now));

  // Lookups ignore expired records.
  EXPECT_FALSE(reg.Active("cluster-1", "control-api", "cluster", "", now.Add(2h)).has_value());

  // A record that fails verification changes nothing.
  auto bad = reg.ApplyGossipRecord(MakeRegistryRecord({.epoch = 9}), Policy(), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(reg.Active("cluster-1", "control-api", "cluster", "", now)->Epoch, 3);
}

// ---------------------------------------------------------------- resolution

TEST(RegistryResolution, EdgeCases) {
  // One hand-built entry; the defaults give an active, unexpired cluster-scope control-api record
  // in cluster-1 at epoch 1 with one usable endpoint.
  struct Seed {
    std::string scope = "cluster";
    bool active = true;
    std::vector<FabricRegistryEndpoint> endpoints = {Ep("ep-1")};
    std::string org = "";
    std::string service = "control-api";
    std::string cluster = "cluster-1";
    int64_t epoch = 1;
    bool expired = false;
  };
  // Expected outcome; service defaults to control-api because the result echoes the normalized
  // service name, and it is empty only when the request's service was blank.
  struct Case {
    std::string name{};
    std::vector<Seed> seeds{};
    FabricRegistryResolveRequest req{};
    bool found{};
    std::string scope = "";
    std::string reason = "";
    std::vector<std::string> endpoints = {};
    std::string org = "";
    std::string service = "control-api";
  };
  const base::Time now = RegistryTestNow();
  // Builds a request at the fixed clock; arguments pass through untouched so cases can test
  // trimming and case folding inside resolution.
  auto req = [&](std::string service = "control-api", std::string scope = "cluster", std::string org = "",
                 std::string region = "", std::string cluster = "cluster-1") {
    return FabricRegistryResolveRequest{.ClusterID = cluster,
                                        .Service = service,
                                        .Scope = scope,
                                        .OrganizationID = org,
                                        .PreferredRegion = region,
                                        .Now = now};
  };
  // A tcp endpoint is dropped as unusable, so a record holding only this endpoint resolves to
  // no_usable_endpoints.
  const std::vector<FabricRegistryEndpoint> unusable = {Ep("bad", 0, 0, "", "tcp")};
  // A cluster request looks at cluster then farm. Active records in any scope are preferred over
  // candidates, so an active farm record beats a cluster candidate; an expired active record is
  // skipped. Once a record is chosen its endpoints decide: if none is usable the result is not
  // found with that record's scope, and no later scope or candidate is tried. Usable endpoints are
  // ordered with the trimmed, case-insensitive preferred region first, then ascending priority,
  // descending weight and ascending ID, as in q, x, y, z, w.
  const std::vector<Case> cases = {
      {.name = "empty_registry", .seeds = {}, .req = req(), .found = false, .reason = "no_active_record"},
      {.name = "service_required",
       .seeds = {{}},
       .req = req(" \t"),
       .found = false,
       .reason = "service_required",
       .service = ""},
      {.name = "service_trimmed_and_lower_cased",
       .seeds = {{}},
       .req = req("Control-API "),
       .found = true,
       .scope = "cluster",
       .endpoints = {"ep-1"}},
      {.name = "active_in_later_scope_beats_candidate_in_first",
       .seeds = {{.scope = "farm", .endpoints = {Ep("farm-1")}}, {.scope = "cluster", .active = false}},
       .req = req(),
       .found = true,
       .scope = "farm",
       .endpoints = {"farm-1"}},
      {.name = "candidate_when_no_active",
       .seeds = {{.active = false}},
       .req = req(),
       .found = true,
       .scope = "cluster",
       .reason = "candidate_record_pending_live_verification",
       .endpoints = {"ep-1"}},
      {.name = "first_scope_with_record_decides_even_unusable",
       .seeds = {{.scope = "cluster", .endpoints = unusable}, {.scope = "farm", .endpoints = {Ep("farm-1")}}},
       .req = req(),
       .found = false,
       .scope = "cluster",
       .reason = "no_usable_endpoints"},
      {.name = "unusable_active_hides_candidates",
       .seeds = {{.scope = "farm", .endpoints = unusable}, {.scope = "cluster", .active = false}},
       .req = req(),
       .found = false,
       .scope = "farm",
       .reason = "no_usable_endpoints"},
      {.name = "unusable_candidate_decides",
       .seeds = {{.active = false, .endpoints = unusable}, {.scope = "farm", .active = false}},
       .req = req(),
       .found = false,
       .scope = "cluster",
       .reason = "no_usable_endpoints"},
      {.name = "expired_active_ignored",
       .seeds = {{.expired = true}, {.scope = "farm", .active = false, .endpoints = {Ep("farm-1")}}},
       .req = req(),
       .found = true,
       .scope = "farm",
       .reason = "candidate_record_pending_live_verification",
       .endpoints = {"farm-1"}},
      {.name = "other_cluster",
       .seeds = {{}},
       .req = req("control-api", "cluster", "", "", "cluster-2"),
       .found = false,
       .reason = "no_active_record"},
      {.name = "empty_cluster_is_its_own_key",
       .seeds = {{}},
       .req = req("control-api", "cluster", "", "", ""),
       .found = false,
       .reason = "no_active_record"},
      {.name = "farm_scope_looks_only_at_farm",
       .seeds = {{}},
       .req = req("control-api", "Farm"),
       .found = false,
       .reason = "no_active_record"},
      {.name = "blank_scope_is_cluster",
       .seeds = {{}},
       .req = req("control-api", " "),
       .found = true,
       .scope = "cluster",
       .endpoints = {"ep-1"}},
      {.name = "organization_with_id",
       .seeds = {{.scope = "organization", .endpoints = {Ep("org-1")}, .org = "org-1"}, {}},
       .req = req("control-api", "Organization", " org-1 "),
       .found = true,
       .scope = "organization",
       .endpoints = {"org-1"},
       .org = "org-1"},
      {.name = "organization_without_id_skips_organization",
       .seeds = {{.scope = "organization", .endpoints = {Ep("org-1")}, .org = ""}, {}},
       .req = req("control-api", "organization", " "),
       .found = true,
       .scope = "cluster",
       .endpoints = {"ep-1"}},
      {.name = "other_word_scope_first",
       .seeds = {{.scope = "rack", .endpoints = {Ep("rack-1")}}, {}},
       .req = req("control-api", "Rack"),
       .found = true,
       .scope = "rack",
       .endpoints = {"rack-1"}},
      {.name = "other_word_scope_falls_back_to_cluster",
       .seeds = {{}},
       .req = req("control-api", "rack"),
       .found = true,
       .scope = "cluster",
       .endpoints = {"ep-1"}},
      {.name = "preferred_region_first_any_case",
       .seeds = {{.endpoints = {Ep("a", 1, 0, "us-east"), Ep("b", 5, 0, "eu-west"), Ep("c", 2),
                                Ep("d", 9, 0, "EU-WEST")}}},
       .req = req("control-api", "cluster", "", " EU-West "),
       .found = true,
       .scope = "cluster",
       .endpoints = {"b", "d", "a", "c"}},
      {.name = "priority_then_weight_then_id",
       .seeds = {{.endpoints = {Ep("z", 1, 1), Ep("y", 1, 5), Ep("x", 1, 5), Ep("q", 0, 0), Ep("w", 2, 100),
                                Ep("bad", 0, 0, "", "tcp")}}},
       .req = req(),
       .found = true,
       .scope = "cluster",
       .endpoints = {"q", "x", "y", "z", "w"}},
      {.name = "region_ignored_without_preference",
       .seeds = {{.endpoints = {Ep("a", 2, 0, "eu"), Ep("b", 1, 0, "us")}}},
       .req = req(),
       .found = true,
       .scope = "cluster",
       .endpoints = {"b", "a"}},
  };
  // Each case builds fresh tables, so entries from one case never leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FabricRegistryTable active, candidates;
    for (const auto& s : c.seeds) {
      FabricRegistryEntry e;
      // Records are normalized as the store would normalize them, so keys and scopes are in
      // lower-case trimmed form.
      e.Record = normalizeFabricRegistryRecord(MakeRegistryRecord({.cluster = s.cluster,
                                                                   .service = s.service,
                                                                   .scope = s.scope,
                                                                   .organization = s.org,
                                                                   .epoch = s.epoch,
                                                                   .endpoints = s.endpoints}));
      // An expiry equal to the request time already counts as expired, as expired_active_ignored
      // shows by falling through to the farm candidate.
      if (s.expired) e.Record.ExpiresAt = now;
      e.State = s.active ? "active" : "candidate";
      // A distinct hash per scope and state lets the final check tell which table and scope the
      // result came from.
      e.VerifyResult.RecordHash = "hash-" + s.scope + (s.active ? "-active" : "-candidate");
      // Entries are keyed the same way FabricRegistry keys them, so the lookup inside resolution
      // can find them.
      std::string key =
          fabricRegistryKey(e.Record.ClusterID, e.Record.Service, e.Record.Scope, e.Record.OrganizationID);
      (s.active ? active : candidates)[key] = e;
    }
    // Resolution runs on the raw tables, with no signature checks and no registry object involved.
    FabricRegistryResolvedService got = resolveFabricRegistryService(c.req, active, candidates);
    EXPECT_EQ(got.Found, c.found);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.Service, c.service);
    EXPECT_EQ(got.Scope, c.scope);
    EXPECT_EQ(got.OrganizationID, c.org);
    EXPECT_EQ(Ids(got.Endpoints), c.endpoints);
    // Found results carry the record's epoch and hash; an empty reason means the entry came from
    // the active table, the pending reason means the candidate table.
    if (c.found) {
      EXPECT_EQ(got.RecordEpoch, 1);
      EXPECT_EQ(got.RecordHash, "hash-" + c.scope + (c.reason.empty() ? "-active" : "-candidate"));
    }
  }
}

// Bootstrap without live verification leaves only a candidate, so resolution reports the pending
// reason; endpoints come back as a, b by priority 1 before 2, and RecordHash is the candidate's
// 64-character verify hash.
TEST_F(RegistryStoreTest, ResolveServiceReadsTheRegistryTables) {
  auto boot = LoadFabricRegistryBootstrapRecords(
      EncodeRegistryRecords({Signed({.endpoints = {Ep("b", 2), Ep("a", 1)}})}), Policy(), false);
  ASSERT_TRUE(boot.ok());
  FabricRegistryResolveRequest req{
      .ClusterID = "cluster-1", .Service = "CONTROL-API", .Scope = "cluster", .Now = RegistryTestNow()};
  auto got = boot->Registry.ResolveService(req);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Reason, "candidate_record_pending_live_verification");
  EXPECT_EQ(Ids(got.Endpoints), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.RecordHash, boot->Registry.Candidates().begin()->second.VerifyResult.RecordHash);
  EXPECT_EQ(got.RecordHash.size(), 64u);
}

// Scope is trimmed and lower-cased, and blank means cluster; farm looks only at farm; organization
// leads only when the organization ID is non-blank after trimming; any other word is tried first,
// then cluster and farm.
TEST(RegistryScopeOrder, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fabricRegistryScopeResolutionOrder("FARM", ""), (V{"farm"}));
  EXPECT_EQ(fabricRegistryScopeResolutionOrder("", ""), (V{"cluster", "farm"}));
  EXPECT_EQ(fabricRegistryScopeResolutionOrder(" cluster ", "o"), (V{"cluster", "farm"}));
  EXPECT_EQ(fabricRegistryScopeResolutionOrder("organization", "o"), (V{"organization", "cluster", "farm"}));
  EXPECT_EQ(fabricRegistryScopeResolutionOrder("organization", " "), (V{"cluster", "farm"}));
  EXPECT_EQ(fabricRegistryScopeResolutionOrder("Zone", ""), (V{"zone", "cluster", "farm"}));
}

// ---------------------------------------------------------------- live probing (scripted peers)

class RegistryProbeScriptedTest : public RegistryStoreTest {
 protected:
  // Probe request at the fixed test clock with a 2 s default timeout; MaxCandidates and ClusterID
  // stay unset unless a test sets them.
  FabricRegistryLiveProbeRequest Req(base::Duration timeout = 2s) {
    return FabricRegistryLiveProbeRequest{.Timeout = timeout, .Now = RegistryTestNow()};
  }
  // Each address is scripted separately; the transport also records the targets dialled, the
  // frames sent and the sessions opened and closed.
  testsupport::ScriptedFabricTransport transport_;
};

TEST_F(RegistryProbeScriptedTest, FirstEndpointFailsSecondAnswersPromotes) {
  FabricRegistry reg{};
  ASSERT_TRUE(reg.ApplyGossipRecord(Signed({.endpoints = {Ep("one", 1), Ep("two", 2)}}), Policy(), false).ok());
  // Endpoint one fails to dial and, at priority 1, is tried first; endpoint two answers pings, so
  // the probe moves on and succeeds there.
  transport_.Script("quic://one.test:7443", {.connectErr = base::Error::New("quic dial one: connection refused")});
  transport_.Script("quic://two.test:7443", testsupport::AnswerPings());

  // Taken before probing so the ping's wall-clock sequence can be bounded from both sides.
  base::Time before = base::Time::Now();
  auto results = reg.VerifyCandidates(base::Context::Background(), &transport_, Req(750ms));
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.Status, "reachable");
  EXPECT_EQ(r.EndpointID, "two");
  EXPECT_EQ(r.Address, "quic://two.test:7443");
  EXPECT_TRUE(r.Promoted);
  EXPECT_EQ(r.Error, "");
  // The encoded result leaves out error when empty and latency_ms when zero, so the expected
  // string adds latency only when the measured value is non-zero.
  EXPECT_EQ(
      base::json::Encode(ToJSON(r)),
      R"({"service":"control-api","scope":"cluster","endpoint_id":"two","address":"quic://two.test:7443","status":"reachable",)" +
          std::string(r.LatencyMs ? "\"latency_ms\":" + std::to_string(r.LatencyMs) + "," : "") +
          R"("promoted":true})");
  EXPECT_TRUE(reg.Active("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());

  // The probe: targets with small queues and the probe timeout, one ping of
  // class 4 numbered with the wall clock in nanoseconds.
  auto targets = transport_.Targets();
  ASSERT_EQ(targets.size(), 2u);
  // Two targets were dialled, one per endpoint tried; the peer ID is the endpoint's ID.
  EXPECT_EQ(targets[1].PeerID, "two");
  EXPECT_EQ(targets[1].EndpointID, "two");
  EXPECT_EQ(targets[1].Timeout, base::Duration(750ms));
  EXPECT_EQ(targets[1].InboundBuffer, 2);
  EXPECT_EQ(targets[1].ErrorBuffer, 2);
  auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, fabric::FramePing);
  EXPECT_EQ(sent[0].TrafficClass, fabric::TrafficClassControl);
  EXPECT_EQ(sent[0].StreamID, 0u);
  EXPECT_EQ(sent[0].Flags, 0);
  EXPECT_EQ(sent[0].Payload, "fabric-registry-live-probe");
  // The payload is the fixed text, 26 bytes long.
  EXPECT_EQ(sent[0].Payload.size(), 26u);
  EXPECT_GE(sent[0].Sequence, static_cast<uint64_t>(before.UnixNanos()));
  EXPECT_LE(sent[0].Sequence, static_cast<uint64_t>(base::Time::Now().UnixNanos()));
  // Every session opened during the probe is closed, so no session outlives it.
  EXPECT_EQ(transport_.SessionsClosed(), transport_.SessionsOpened());
}

TEST_F(RegistryProbeScriptedTest, AllEndpointsFailingLeavesCandidateWithLastError) {
  FabricRegistry reg{};
  // Three endpoints fail three ways: a refused dial, replies that do not count as an answer, and a
  // stream error.
  ASSERT_TRUE(
      reg.ApplyGossipRecord(Signed({.endpoints = {Ep("one", 1), Ep("two", 2), Ep("three", 3)}}), Policy(), false).ok());
  transport_.Script("quic://one.test:7443", {.connectErr = base::Error::New("refused")});
  // A pong with another sequence is not the answer.
  transport_.Script("quic://two.test:7443",
                    {.respond = [](const fabric::Frame& f, testsupport::ScriptedFabricSession& s) {
                      // The pong carries the wrong sequence and the data frame is not a pong, so
                      // neither answers the ping; the probe waits out its 150 ms timeout and moves
                      // on to three.
                      s.Deliver({.Type = fabric::FramePong, .Sequence = f.Sequence + 1, .Payload = f.Payload});
                      s.Deliver({.Type = fabric::FrameData, .StreamID = 3, .Sequence = f.Sequence});
                      return base::Error();
                    }});
  transport_.Script("quic://three.test:7443",
                    {.respond = [](const fabric::Frame&, testsupport::ScriptedFabricSession& s) {
                      // The delivered error ends the wait on three at once, and its text becomes
                      // the result's error.
                      s.DeliverError(base::Error::New("quic stream reset by peer with code 7"));
                      return base::Error();
                    }});

  auto results = reg.VerifyCandidates(base::Context::Background(), &transport_, Req(150ms));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "unreachable");
  EXPECT_FALSE(results[0].Promoted);
  // The result reports the last endpoint tried and its error, with zero latency because nothing
  // answered.
  EXPECT_EQ(results[0].EndpointID, "three");
  EXPECT_EQ(results[0].Error, "quic stream reset by peer with code 7");
  EXPECT_EQ(results[0].LatencyMs, 0);
  EXPECT_TRUE(reg.Candidate("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  EXPECT_FALSE(reg.Active("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  // All three endpoints were dialled even though the earlier ones failed.
  EXPECT_EQ(transport_.Targets().size(), 3u);
  EXPECT_EQ(transport_.SessionsClosed(), transport_.SessionsOpened());
}

TEST_F(RegistryProbeScriptedTest, ProbeErrors) {
  auto ep = Ep("one");
  auto ctx = base::Context::Background();
  // A null transport fails before any dial, with a fixed message.
  auto none = probeFabricRegistryEndpoint(ctx, nullptr, ep, 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "fabric registry live probe transport is unavailable");

  transport_.Script("quic://one.test:7443", testsupport::Silent());
  // The 100 ms context deadline, not the probe timeout, ends the wait on the silent peer, so the
  // error matches ErrDeadlineExceeded.
  auto silent = probeFabricRegistryEndpoint(ctx.WithTimeout(100ms), &transport_, ep, 0s);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(base::Is(silent.error(), base::ErrDeadlineExceeded)) << silent.error().message();
  EXPECT_EQ(transport_.Targets().back().Timeout, base::Duration(2s));  // 0 means 2 s

  // Scripting the same address again replaces the silent behaviour; the error returned from
  // respond comes back from the probe unchanged.
  transport_.Script("quic://one.test:7443", {.respond = [](const fabric::Frame&, testsupport::ScriptedFabricSession&) {
                      return base::Error::New("quic fabric session is closed");
                    }});
  auto send = probeFabricRegistryEndpoint(ctx, &transport_, ep, 1s);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().message(), "quic fabric session is closed");
  // Sessions are closed on every failure path shown: the silent timeout and the send error.
  EXPECT_EQ(transport_.SessionsClosed(), transport_.SessionsOpened());
}

// Ten cluster-1 candidates, each with its own endpoint answering pings, plus one candidate from
// another cluster; at most eight are probed per run.
TEST_F(RegistryProbeScriptedTest, CandidatesProbedInOrderUpToMax) {
  FabricRegistry reg{};
  struct Seed {
    std::string service, scope, org;
    int64_t epoch{};
  };
  // Listed out of order; probing sorts by service, scope, then newest epoch.
  const std::vector<Seed> seeds = {
      {"gamma", "farm", "", 1},    {"alpha", "organization", "org-a", 3}, {"beta", "cluster", "", 1},
      {"alpha", "farm", "", 1},    {"delta", "cluster", "", 1},           {"alpha", "organization", "org-b", 7},
      {"gamma", "cluster", "", 1}, {"alpha", "cluster", "", 1},           {"alpha", "organization", "org-c", 5},
      {"beta", "farm", "", 1},
  };
  // The counter gives each record a distinct endpoint, ep-0 to ep-9, so every candidate is probed
  // over its own address.
  int n = 0;
  for (const auto& s : seeds) {
    std::string id = "ep-" + std::to_string(n++);
    ASSERT_TRUE(reg.ApplyGossipRecord(Signed({.service = s.service,
                                              .scope = s.scope,
                                              .organization = s.org,
                                              .epoch = s.epoch,
                                              .endpoints = {Ep(id)}}),
                                      Policy(), false)
                    .ok());
    transport_.Script("quic://" + id + ".test:7443", testsupport::AnswerPings());
  }
  // A candidate of another cluster is left out by the cluster filter.
  auto foreign = MakeRegistryRecord({.cluster = "cluster-2", .service = "aaa", .endpoints = {Ep("foreign")}});
  issuer_.SignInto(foreign);
  // Policy() rejects another cluster's record with a cluster mismatch, while this policy with a
  // blank second argument accepts it.
  ASSERT_TRUE(reg.ApplyGossipRecord(foreign, RegistryPolicy({issuer_.Trusted()}, ""), false).ok());
  transport_.Script("quic://foreign.test:7443", testsupport::AnswerPings());

  auto req = Req();
  // Eight of the ten cluster-1 candidates fit, and the cluster filter keeps the cluster-2 record
  // out of this run.
  req.MaxCandidates = 8;
  req.ClusterID = "cluster-1";
  auto results = reg.VerifyCandidates(base::Context::Background(), &transport_, req);
  std::vector<std::string> got{};
  for (const auto& r : results) {
    got.push_back(r.Service + "/" + r.Scope + (r.OrganizationID.empty() ? "" : "/" + r.OrganizationID));
    EXPECT_TRUE(r.Promoted) << got.back();
  }
  // Sorted by service, then by scope name, with the three organization scopes ordered by newest
  // epoch: org-b at 7, org-c at 5, org-a at 3. The eight probed stop after delta, leaving both
  // gamma records.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha/cluster", "alpha/farm", "alpha/organization/org-b",
                                           "alpha/organization/org-c", "alpha/organization/org-a", "beta/cluster",
                                           "beta/farm", "delta/cluster"}));

  // Promoted candidates leave the candidate table: a later "now" finds the
  // rest expired, the other cluster's filter finds its one, and a second run
  // probes the two that were left out.
  auto later = req;
  later.Now = RegistryTestNow().Add(2h);
  // Nothing is probed: two hours past the test clock, both remaining gamma candidates are expired.
  EXPECT_TRUE(reg.VerifyCandidates(base::Context::Background(), &transport_, later).empty());
  auto other = req;
  other.ClusterID = "cluster-2";
  auto foreignResults = reg.VerifyCandidates(base::Context::Background(), &transport_, other);
  ASSERT_EQ(foreignResults.size(), 1u);
  EXPECT_EQ(foreignResults[0].Service, "aaa");
  // The two gamma candidates are probed now because the eight promoted ones have left the
  // candidate table.
  auto rest = reg.VerifyCandidates(base::Context::Background(), &transport_, req);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Service + "/" + rest[0].Scope, "gamma/cluster");
  EXPECT_EQ(rest[1].Service + "/" + rest[1].Scope, "gamma/farm");
}

// With no transport every endpoint fails with the same message, and the result names two, the last
// endpoint tried.
TEST_F(RegistryProbeScriptedTest, NoTransportFailsEveryEndpoint) {
  FabricRegistry reg{};
  ASSERT_TRUE(reg.ApplyGossipRecord(Signed({.endpoints = {Ep("one", 1), Ep("two", 2)}}), Policy(), false).ok());
  auto results = reg.VerifyCandidates(base::Context::Background(), nullptr, Req());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].EndpointID, "two");
  EXPECT_EQ(results[0].Error, "fabric registry live probe transport is unavailable");
}

}  // namespace
}  // namespace zel::mesh
