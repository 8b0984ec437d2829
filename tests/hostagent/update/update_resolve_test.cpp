/*
 * Exercises resolveUpdateRequest, which fills an UpdateRequest from the files in its state
 * directory: the node identity, the stored update state, a signed update trigger and a signed
 * control-plane runtime state. The ResolveTest fixture writes those files into a temporary
 * directory and signs triggers and plans with its own TestAuthority key, so an identity can pin
 * that key. Each case in the one table wipes the directory, runs its setup and edits a request
 * that starts with a padded state dir and a padded records option. It then checks either the exact
 * error or the resolved fields, and on success resolves the result again to show the request no
 * longer changes.
 */
#include "hostagent/update/update_resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/update_signing.h"

namespace zel::hostagent {
namespace {

using testsupport::TempDir;
using testsupport::TestAuthority;

class ResolveTest : public ::testing::Test {
 public:  // the case table reaches the fixture from lambdas
  void Identity(testsupport::TestIdentity id) {
    // The literal "pinned" stands for this fixture's public key, so a table entry can ask for the
    // pinned key without reaching key_ itself; any other value, the empty one included, is written
    // as given.
    if (id.authority_key == "pinned") id.authority_key = key_.PublicKeyB64();
    testsupport::WriteIdentityFile(dir_.path(), id);
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::WriteFile(dir_.File(name), text, 0600));
  }
  void StoreVersion(const std::string& product, const std::string& version) {
    ASSERT_FALSE(saveUpdateState(dir_.path(), UpdateState{.Product = product, .CurrentVersion = version}));
  }
  // nodes and endpoints are paired by index, so endpoints must hold at least as many entries as
  // nodes; the same pairs go into the signed hint payload and into the trigger's plain lists.
  void StoreTrigger(std::vector<std::string> nodes, std::vector<std::string> endpoints) {
    nodeUpdateHintAuthorityPayload payload{.ClusterID = "cluster-test", .NodeID = "node-1", .Generation = "g"};
    for (size_t i = 0; i < nodes.size(); ++i) {
      payload.UpdateServiceCandidates.push_back({.NodeID = nodes[i], .Endpoint = endpoints[i]});
    }
    UpdateTrigger trigger{
        .Generation = "g", .UpdateServiceCandidateNodeIDs = nodes, .UpdateServiceCandidateEndpoints = endpoints};
    // Signed with key_, the trigger verifies only where the identity pins that key, as the trigger
    // cases arrange.
    testsupport::SignHint(&trigger, payload, key_);
    ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), trigger));
  }
  // The plan's cluster, node and product match the values the identity cases resolve to, and its
  // records equal the stored ones, so the stored state matches its signed payload once the key is
  // pinned.
  void StoreControlPlane(const std::string& records) {
    NodeUpdatePlan plan;
    plan.ClusterID = "cluster-test";
    plan.NodeID = "node-1";
    plan.Product = "zel-node-agent";
    plan.FabricRegistryRecords = records;
    testsupport::SignPlan(&plan, key_);
    ASSERT_FALSE(saveControlPlaneRuntimeState(dir_.path(), ControlPlaneRuntimeState{
                                                               .Product = plan.Product,
                                                               .FabricRegistryRecords = records,
                                                               .AuthorityPayload = plan.AuthorityPayload,
                                                               .AuthoritySignature = plan.AuthoritySignature,
                                                           }));
  }

  TempDir dir_;
  TestAuthority key_;
};

TEST_F(ResolveTest, EdgeCases) {
  struct Case {
    std::string name{};
    std::function<void(ResolveTest&)> setup{};
    std::function<void(UpdateRequest&)> edit{};  // on a request with the state dir and records
    std::string want_error{};
    // Whether the error must also match ErrNodeIdentityNotReady through base::Is, not only by its
    // message.
    bool not_ready = false;
    std::function<void(const UpdateRequest&)> check{};
  };
  const Case cases[] = {
      {.name = "identity_fills_node_cluster_and_key",
       .setup = [](ResolveTest& t) { t.Identity({.node_id = " node-1 ", .authority_key = "pinned"}); },
       .edit = [](UpdateRequest&) {},
       .check =
           [this](const UpdateRequest& r) {
             // The padded " node-1 " from the identity file comes back trimmed, and Product, left
             // empty in the request, resolves to zel-node-agent.
             EXPECT_EQ(r.NodeID, "node-1");
             EXPECT_EQ(r.ClusterID, "cluster-test");
             EXPECT_EQ(r.ClusterAuthorityPublicKey, key_.PublicKeyB64());
             EXPECT_EQ(r.Product, "zel-node-agent");
           }},
      {.name = "identity_outranks_the_options",
       .setup = [](ResolveTest& t) { t.Identity({.authority_key = "pinned"}); },
       .edit =
           [](UpdateRequest& r) {
             // Every value set here loses to the identity file written in setup.
             r.ClusterID = "cluster-from-option";
             r.NodeID = "node-from-option";
             r.ClusterAuthorityPublicKey = "key-from-option";
           },
       .check =
           [this](const UpdateRequest& r) {
             EXPECT_EQ(r.ClusterID, "cluster-test");
             EXPECT_EQ(r.NodeID, "node-1");
             EXPECT_EQ(r.ClusterAuthorityPublicKey, key_.PublicKeyB64());
           }},
      {.name = "blank_identity_fields_keep_the_options",
       .setup = [](ResolveTest& t) { t.Identity({.node_id = " ", .cluster_id = ""}); },
       .edit =
           [](UpdateRequest& r) {
             // The identity's node id is only a space and its cluster id is empty, so both count
             // as absent and these options survive; the resolved key stays empty.
             r.ClusterID = "c-opt";
             r.NodeID = "n-opt";
           },
       .check =
           [](const UpdateRequest& r) {
             EXPECT_EQ(r.ClusterID, "c-opt");
             EXPECT_EQ(r.NodeID, "n-opt");
             EXPECT_EQ(r.ClusterAuthorityPublicKey, "");
           }},
      {.name = "no_identity_file_and_no_node_id",
       .setup = [](ResolveTest&) {},
       .edit = [](UpdateRequest& r) { r.ClusterID = "c"; },
       .want_error = "node identity is not approved yet",
       .not_ready = true},
      {.name = "identity_without_node_id",
       .setup = [](ResolveTest& t) { t.Identity({.node_id = ""}); },
       .edit = [](UpdateRequest&) {},
       .want_error = "node identity is not approved yet",
       .not_ready = true},
      {.name = "malformed_identity_ignored_when_node_id_given",
       .setup = [](ResolveTest& t) { t.Write("identity.json", "{\"node_id\": "); },
       .edit =
           [](UpdateRequest& r) {
             // The identity file is cut off mid-value, but with a node id already given its parse
             // error is dropped and resolution succeeds.
             r.ClusterID = "c";
             r.NodeID = "n";
           },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.NodeID, "n"); }},
      {.name = "malformed_identity_returned_when_node_id_missing",
       .setup = [](ResolveTest& t) { t.Write("identity.json", "{\"node_id\": 5}"); },
       .edit = [](UpdateRequest& r) { r.ClusterID = "c"; },
       .want_error = "read node identity {dir}/identity.json: json: cannot unmarshal number into field \"node_id\" "
                     "of type string"},
      {.name = "unreadable_identity_named_when_settings_are_missing",
       .setup = [](ResolveTest& t) { ASSERT_FALSE(base::MkdirAll(t.dir_.path() + "/identity.json", 0700)); },
       .edit = [](UpdateRequest&) {},
       .want_error = "node identity {dir}/identity.json is unreadable (read {dir}/identity.json: is a directory): "
                     "missing required update settings: cluster-id"},
      {.name = "validation_runs_after_the_identity",
       .setup = [](ResolveTest& t) { t.Identity({.cluster_id = ""}); },
       .edit = [](UpdateRequest&) {},
       .want_error = "missing required update settings: cluster-id"},
      {.name = "given_version_passed_on_unchanged",
       .setup =
           [](ResolveTest& t) {
             t.Identity({});
             // A version given in the request is passed through untouched, padding included, even
             // though a stored version exists.
             t.StoreVersion("zel-node-agent", "9.9.9");
           },
       .edit = [](UpdateRequest& r) { r.CurrentVersion = " 1.0.0 "; },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.CurrentVersion, " 1.0.0 "); }},
      {.name = "blank_version_taken_from_the_stored_state",
       .setup =
           [](ResolveTest& t) {
             t.Identity({});
             // Blank after trimming, the request's version is replaced by the one stored for the
             // request's product.
             t.StoreVersion("zel-node-agent", "9.9.9");
           },
       .edit = [](UpdateRequest& r) { r.CurrentVersion = "  "; },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.CurrentVersion, "9.9.9"); }},
      {.name = "stored_product_must_match_exactly",
       .setup =
           [](ResolveTest& t) {
             t.Identity({});
             t.StoreVersion("ZEL-Node-Agent", "9.9.9");  // same file, other spelling
           },
       .edit = [](UpdateRequest& r) { r.CurrentVersion = ""; },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.CurrentVersion, ""); }},
      {.name = "host_agent_version_from_its_own_file",
       .setup =
           [](ResolveTest& t) {
             t.Identity({});
             // Each product has its own state file, so the host agent's version is read from its
             // file and the node agent's 1.0.0 is not used.
             t.StoreVersion("zel-node-agent", "1.0.0");
             t.StoreVersion("zel-host-agent", "2.0.0");
           },
       .edit = [](UpdateRequest& r) { r.Product = "zel-host-agent"; },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.CurrentVersion, "2.0.0"); }},
      {.name = "valid_trigger_without_candidates_empties_the_lists",
       .setup =
           [](ResolveTest& t) {
             t.Identity({.authority_key = "pinned"});
             // A verified trigger with no candidates still counts: it clears the lists the request
             // came in with.
             t.StoreTrigger({}, {});
           },
       .edit =
           [](UpdateRequest& r) {
             r.PreferredUpdateServiceNodeIDs = {"old"};
             r.PreferredUpdateServiceEndpoints = {"old"};
           },
       .check =
           [](const UpdateRequest& r) {
             EXPECT_TRUE(r.PreferredUpdateServiceNodeIDs.empty());
             EXPECT_TRUE(r.PreferredUpdateServiceEndpoints.empty());
           }},
      {.name = "valid_trigger_names_the_candidates",
       .setup =
           [](ResolveTest& t) {
             t.Identity({.authority_key = "pinned"});
             // The candidate lists are copied from the verified trigger in their signed order.
             t.StoreTrigger({"svc-a", "svc-b"}, {"quic://a:1", "quic://b:1"});
           },
       .edit = [](UpdateRequest&) {},
       .check =
           [](const UpdateRequest& r) {
             EXPECT_EQ(r.PreferredUpdateServiceNodeIDs, (std::vector<std::string>{"svc-a", "svc-b"}));
             EXPECT_EQ(r.PreferredUpdateServiceEndpoints, (std::vector<std::string>{"quic://a:1", "quic://b:1"}));
           }},
      {.name = "invalid_trigger_keeps_the_lists",
       .setup =
           [](ResolveTest& t) {
             t.Identity({.authority_key = "pinned"});
             // This trigger file carries no signature, so it fails verification and the request's
             // own endpoint list is kept instead of the file's.
             t.Write("update-trigger.json", R"({"generation":"g","update_service_candidate_endpoints":["evil"]})");
           },
       .edit = [](UpdateRequest& r) { r.PreferredUpdateServiceEndpoints = {"old"}; },
       .check =
           [](const UpdateRequest& r) {
             EXPECT_EQ(r.PreferredUpdateServiceEndpoints, std::vector<std::string>{"old"});
           }},
      {.name = "signed_control_plane_records_replace_the_option",
       .setup =
           [](ResolveTest& t) {
             t.Identity({.authority_key = "pinned"});
             // Verified stored records win over the non-empty option; they come back as the stored
             // file indents them, one level inside its top object, hence four spaces before the
             // element and two before the bracket.
             t.StoreControlPlane("[\"signed\"]");
           },
       .edit = [](UpdateRequest&) {},
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.FabricRegistryRecordsJSON, "[\n    \"signed\"\n  ]"); }},
      {.name = "signed_records_stand_in_for_a_missing_option",
       .setup =
           [](ResolveTest& t) {
             t.Identity({.authority_key = "pinned"});
             // With the option cleared, the verified stored records still fill it.
             t.StoreControlPlane("[\"signed\"]");
           },
       .edit = [](UpdateRequest& r) { r.FabricRegistryRecordsJSON = ""; },
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.FabricRegistryRecordsJSON, "[\n    \"signed\"\n  ]"); }},
      {.name = "unverified_control_plane_records_are_ignored",
       .setup =
           [](ResolveTest& t) {
             t.Identity({});  // not pinned: nothing signed can verify
             t.Write("control-plane-runtime.json", R"({"fabric_registry_records":["forged"]})");
           },
       .edit = [](UpdateRequest&) {},
       .check = [](const UpdateRequest& r) { EXPECT_EQ(r.FabricRegistryRecordsJSON, "[\"option\"]"); }},
      {.name = "no_records_anywhere",
       .setup = [](ResolveTest& t) { t.Identity({}); },
       .edit = [](UpdateRequest& r) { r.FabricRegistryRecordsJSON = " "; },
       .want_error = "missing required update settings: fabric-registry-records-json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory, so no file from an earlier case affects
    // resolution.
    std::filesystem::remove_all(dir_.path());
    ASSERT_FALSE(base::MkdirAll(dir_.path(), 0700));
    c.setup(*this);
    UpdateRequest request;
    // The padding checks that resolution trims the state dir; the success path below expects the
    // bare path back.
    request.StateDir = " " + dir_.path() + "\n";
    // Cases that leave the records alone get this padded default, which resolves to the trimmed
    // ["option"] unless verified stored records replace it.
    request.FabricRegistryRecordsJSON = " [\"option\"] ";
    c.edit(request);
    base::Error err = resolveUpdateRequest(request);
    if (!c.want_error.empty()) {
      std::string want = c.want_error;
      // Each {dir} placeholder becomes the test directory, since the identity errors name the full
      // path of the file they read.
      for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir_.path());
      EXPECT_EQ(err.message(), want);
      // Cases that expect other errors leave not_ready false, so this also checks that those
      // errors do not match ErrNodeIdentityNotReady.
      EXPECT_EQ(base::Is(err, ErrNodeIdentityNotReady), c.not_ready);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(request.StateDir, dir_.path());
    if (c.check) c.check(request);
    // Resolving a resolved request changes nothing while the files stay.
    UpdateRequest again = request;
    ASSERT_TRUE(resolveUpdateRequest(again).ok());
    // The second pass reads the same files and must yield an identical request, so every resolved
    // field, trimmed values and stored-form records alike, must come out the same when resolved
    // again.
    EXPECT_TRUE(again == request);
  }
}

}  // namespace
}  // namespace zel::hostagent
