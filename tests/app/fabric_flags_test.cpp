// The cluster and fabric options every fabric command shares, bound to each
// kind of request record.
#include "app/fabric_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "hostagent/config/config.h"
#include "hostagent/monitor/monitor.h"
#include "hostagent/selfupdate/self_update.h"
#include "hostagent/update/update_request.h"

namespace zel::app {
namespace {

// The variables the fabric options read for their defaults; clearing them before and after each
// test keeps values from the shell or an earlier test out.
constexpr const char* kFabricEnv[] = {"ZEL_CLUSTER_ID",
                                      "ZEL_NODE_ID",
                                      "ZEL_NODE_STATE_DIR",
                                      "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
                                      "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
                                      "ZEL_MESH_REGION"};

class FabricFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kFabricEnv) ::unsetenv(key);
  }
  void TearDown() override {
    for (const char* key : kFabricEnv) ::unsetenv(key);
  }

  // parse registers the options for record and parses args.
  template <class Record>
  base::Error parse(Record& record, const std::vector<std::string>& args, const FabricFlagTexts& texts = {}) {
    FlagSet fs("fabric");
    // Messages and usage text go to sink_ instead of the terminal.
    fs.SetOutput(&sink_);
    // fabricFlagTargets points each option at the matching field of record, so parsing writes
    // straight into it.
    registerFabricFlags(fs, fabricFlagTargets(record), texts);
    // ParseOnly also refuses stray words, so a misspelled option cannot pass as a leftover
    // argument.
    return fs.ParseOnly(args);
  }

  base::StringOutput sink_;
};

// A different value for each option, so a field bound to the wrong option shows.
const std::vector<std::string> kArgsWithoutNode = {"-cluster-id",
                                                   "cluster-1",
                                                   "-state-dir",
                                                   "/state-1",
                                                   "-cluster-authority-public-key",
                                                   "key-1",
                                                   "-fabric-registry-records-json",
                                                   "[\"records-1\"]",
                                                   "-mesh-region",
                                                   "region-1"};

// kArgsWithoutNode plus -node-id node-1, for records that have a NodeID.
std::vector<std::string> argsWithNode() {
  std::vector<std::string> args = kArgsWithoutNode;
  args.insert(args.end(), {"-node-id", "node-1"});
  return args;
}

// The requires-expression checks NodeID only on records that have that member, so RuntimeConfig
// compiles here too.
template <class Record>
void expectFilled(const Record& r) {
  EXPECT_EQ(r.ClusterID, "cluster-1");
  EXPECT_EQ(r.StateDir, "/state-1");
  EXPECT_EQ(r.ClusterAuthorityPublicKey, "key-1");
  EXPECT_EQ(r.FabricRegistryRecordsJSON, "[\"records-1\"]");
  EXPECT_EQ(r.MeshRegion, "region-1");
  if constexpr (requires { r.NodeID; }) {
    EXPECT_EQ(r.NodeID, "node-1");
  }
}

// Each record type is parsed from the same arguments, so a field bound to another field's option
// would show up as a wrong value.
TEST_F(FabricFlagsTest, EachOptionFillsItsOwnFieldOfEveryRecord) {
  {
    SCOPED_TRACE("update request");
    hostagent::UpdateRequest r;
    ASSERT_FALSE(parse(r, argsWithNode()));
    expectFilled(r);
    // The loop's host-agent request carries the same settings over.
    hostagent::HostAgentUpdateRequest copied;
    // copyFabricSettings copies each shared field from the update request into the host-agent
    // update request.
    copyFabricSettings(r, copied);
    expectFilled(copied);
  }
  {
    SCOPED_TRACE("host-agent update request");
    hostagent::HostAgentUpdateRequest r;
    ASSERT_FALSE(parse(r, argsWithNode()));
    expectFilled(r);
  }
  {
    SCOPED_TRACE("monitor");
    hostagent::MonitorConfig r;
    ASSERT_FALSE(parse(r, argsWithNode()));
    expectFilled(r);
  }
  {
    SCOPED_TRACE("node-agent runtime");
    hostagent::RuntimeConfig r;
    // RuntimeConfig is parsed without -node-id since it has no NodeID field.
    ASSERT_FALSE(parse(r, kArgsWithoutNode));
    expectFilled(r);
    // The runtime configuration has no node ID, so there is no such option.
    hostagent::RuntimeConfig other;
    // With no NodeID target the option is never registered, so giving it fails.
    base::Error err = parse(other, argsWithNode());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "flag provided but not defined: -node-id");
  }
}

// The texts' defaults apply when neither option nor variable is set, a set variable beats them,
// and a target left null registers no option at all.
TEST_F(FabricFlagsTest, UnsetTargetsAreNoOptionsAndDefaultsYieldToTheEnvironment) {
  const FabricFlagTexts texts{.StateDirDefault = "/default-state", .MeshRegionDefault = "default-region"};
  {
    hostagent::UpdateRequest r;
    ASSERT_FALSE(parse(r, {}, texts));
    EXPECT_EQ(r.StateDir, "/default-state");
    EXPECT_EQ(r.MeshRegion, "default-region");
    // ClusterID has no text default, so it stays empty.
    EXPECT_EQ(r.ClusterID, "");
  }
  {
    ::setenv("ZEL_NODE_STATE_DIR", "/env-state", 1);
    ::setenv("ZEL_MESH_REGION", "env-region", 1);
    ::setenv("ZEL_NODE_ID", "env-node", 1);
    // These variables stay set until TearDown; the loop below parses only unregistered options, so
    // they do not matter there.
    hostagent::UpdateRequest r;
    ASSERT_FALSE(parse(r, {}, texts));
    EXPECT_EQ(r.StateDir, "/env-state");
    EXPECT_EQ(r.MeshRegion, "env-region");
    EXPECT_EQ(r.NodeID, "env-node");
  }
  for (const char* option : {"node-id", "state-dir", "mesh-region"}) {
    SCOPED_TRACE(option);
    hostagent::UpdateRequest r;
    FlagSet fs("fabric");
    fs.SetOutput(&sink_);
    FabricFlagTargets to = fabricFlagTargets(r);
    // Exactly one target is nulled per pass, leaving the other options registered.
    if (std::string(option) == "node-id") to.NodeID = nullptr;
    if (std::string(option) == "state-dir") to.StateDir = nullptr;
    if (std::string(option) == "mesh-region") to.MeshRegion = nullptr;
    registerFabricFlags(fs, to);
    base::Error err = fs.ParseOnly({std::string("-") + option, "x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("flag provided but not defined: -") + option);
    // The trailing space matches the option's own entry in the listing, so a longer name beginning
    // the same way cannot count.
    EXPECT_EQ(fs.Listing().find(std::string("-") + option + " "), std::string::npos) << fs.Listing();
  }
}

}  // namespace
}  // namespace zel::app
