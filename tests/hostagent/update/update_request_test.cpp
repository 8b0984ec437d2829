/*
 * Exercises the request checks that run before any update: Normalize returns a trimmed copy with
 * defaults filled in, and Validate names every missing setting in one comma-separated list in a
 * fixed order before it looks at the timeout. BinaryDefaults instead edits the request in place,
 * filling blanks with host-agent binary defaults. ErrNodeIdentityNotReady is a sentinel that
 * `base::Is` still recognises after any number of `Wrap` calls.
 */
#include "hostagent/update/update_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace zel::hostagent {
namespace {

using namespace std::chrono_literals;

// The smallest request that passes Validate, with InstallType left empty; every other case changes
// one or two fields of a copy of it.
UpdateRequest CompleteRequest() {
  UpdateRequest r;
  r.FabricRegistryRecordsJSON = "[]";
  r.ClusterAuthorityPublicKey = "key";
  r.ClusterID = "cluster-1";
  r.NodeID = "node-1";
  return r;
}

TEST(UpdateRequestTest, NormalizeTrimsAndFillsDefaults) {
  UpdateRequest in;
  in.ClusterID = " c1\t";
  // U+00A0 is a no-break space, which an ASCII-only trim would leave in place.
  in.NodeID = "\u00a0n1 ";  // Unicode white space is trimmed too
  in.StateDir = " /var/lib/zel ";
  in.ClusterAuthorityPublicKey = " key ";
  in.FabricRegistryRecordsJSON = "\n[]\n";
  in.MeshRegion = " eu ";
  // Whitespace-only values count as unset. Product becomes "zel-node-agent" and OS becomes
  // "linux", and the unset InstallType and ContainerName become "docker" and "zel-node-agent".
  in.Product = "   ";
  in.CurrentVersion = " 1.0 ";
  in.OS = " ";
  in.Arch = " arm64 ";
  in.Channel = " beta ";
  in.BinaryPath = " /usr/bin/x ";
  in.WindowsTaskName = " task ";
  in.SystemdUnitName = " unit ";
  in.PreferredUpdateServiceEndpoints = {" a "};

  UpdateRequest r = in.Normalize();
  EXPECT_EQ(r.ClusterID, "c1");
  EXPECT_EQ(r.NodeID, "n1");
  EXPECT_EQ(r.StateDir, "/var/lib/zel");
  EXPECT_EQ(r.ClusterAuthorityPublicKey, "key");
  EXPECT_EQ(r.FabricRegistryRecordsJSON, "[]");
  EXPECT_EQ(r.MeshRegion, "eu");
  EXPECT_EQ(r.Product, "zel-node-agent");
  EXPECT_EQ(r.OS, "linux");
  EXPECT_EQ(r.Arch, "arm64");
  EXPECT_EQ(r.InstallType, "docker");
  EXPECT_EQ(r.Channel, "beta");
  EXPECT_EQ(r.ContainerName, "zel-node-agent");
  EXPECT_EQ(r.BinaryPath, "/usr/bin/x");
  EXPECT_EQ(r.WindowsTaskName, "task");
  EXPECT_EQ(r.SystemdUnitName, "unit");
  EXPECT_EQ(r.HealthTimeout, 30s);
  // Left exactly as given.
  EXPECT_EQ(r.CurrentVersion, " 1.0 ");
  EXPECT_EQ(r.PreferredUpdateServiceEndpoints, std::vector<std::string>{" a "});
  // The receiver is a value: normalising does not touch the original.
  EXPECT_EQ(in.ClusterID, " c1\t");
  // Normalizing an already normalized request changes nothing.
  EXPECT_EQ(r.Normalize(), r);
}

TEST(UpdateRequestTest, Validate) {
  struct Case {
    std::string name;
    UpdateRequest request;
    std::string want;
  };
  // Copies the complete request and applies one edit, so each case differs from the passing
  // baseline only in what it names.
  auto with = [](auto edit) {
    UpdateRequest r = CompleteRequest();
    edit(r);
    return r;
  };
  const Case cases[] = {
      {.name = "complete", .request = CompleteRequest(), .want = ""},
      {.name = "nothing_given",
       .request = UpdateRequest{},
       .want = "missing required update settings: fabric-registry-records-json, "
               "cluster-authority-public-key-or-state-dir, cluster-id, node-id-or-state-dir"},
      {.name = "blank_counts_as_missing",
       .request = with([](UpdateRequest& r) { r.ClusterID = " \t"; }),
       .want = "missing required update settings: cluster-id"},
      {.name = "state_dir_stands_in_for_key_and_node",
       .request = with([](UpdateRequest& r) {
         r.ClusterAuthorityPublicKey = "";
         r.NodeID = "";
         // A state directory alone is enough in place of both the authority key and the node ID.
         r.StateDir = "/state";
       }),
       .want = ""},
      {.name = "windows_service_needs_binary_and_task",
       .request = with([](UpdateRequest& r) { r.InstallType = "windows_service"; }),
       .want = "missing required update settings: binary-path, windows-task-name"},
      {.name = "linux_binary_node_agent_needs_binary_and_unit",
       .request = with([](UpdateRequest& r) { r.InstallType = "linux_binary"; }),
       .want = "missing required update settings: binary-path, systemd-unit"},
      {.name = "linux_binary_host_agent_needs_nothing_more",
       .request = with([](UpdateRequest& r) {
         r.InstallType = "linux_binary";
         r.Product = "zel-host-agent";
       }),
       .want = ""},
      {.name = "install_type_is_case_sensitive",
       .request = with([](UpdateRequest& r) { r.InstallType = "Windows_Service"; }),
       .want = ""},
      {.name = "missing_settings_come_before_timeout",
       .request = with([](UpdateRequest& r) {
         r.ClusterID = "";
         // Only the missing setting is reported; the negative timeout is checked only once every
         // required setting is present.
         r.HealthTimeout = -1s;
       }),
       .want = "missing required update settings: cluster-id"},
      {.name = "negative_timeout",
       .request = with([](UpdateRequest& r) { r.HealthTimeout = -1s; }),
       .want = "health timeout must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.request.Validate();
    EXPECT_EQ(err.message(), c.want);
  }
}

// A zero timeout, the default, becomes 30s. A positive value is kept, and a negative one is also
// kept so that Validate can reject it rather than have it silently replaced.
TEST(UpdateRequestTest, ZeroHealthTimeoutBecomesThirtySeconds) {
  UpdateRequest r = CompleteRequest();
  EXPECT_EQ(r.Normalize().HealthTimeout, 30s);
  r.HealthTimeout = 5s;
  EXPECT_EQ(r.Normalize().HealthTimeout, 5s);
  r.HealthTimeout = -1s;
  EXPECT_EQ(r.Normalize().HealthTimeout, -1s);
}

// Given values are only trimmed, while blank ones get the host-agent binary defaults
// "zel-host-agent", "linux_binary" and "linux".
TEST(UpdateRequestTest, BinaryDefaultsFillOnlyBlankFields) {
  UpdateRequest blank;
  blank.Product = " ";
  blank.BinaryDefaults();
  EXPECT_EQ(blank.Product, "zel-host-agent");
  EXPECT_EQ(blank.InstallType, "linux_binary");
  EXPECT_EQ(blank.OS, "linux");

  UpdateRequest given;
  given.Product = " custom ";
  given.InstallType = " windows_service ";
  given.OS = " windows ";
  given.BinaryDefaults();
  EXPECT_EQ(given.Product, "custom");
  EXPECT_EQ(given.InstallType, "windows_service");
  EXPECT_EQ(given.OS, "windows");
}

TEST(UpdateRequestTest, NodeIdentityNotReadyIsRecognisedThroughWrapping) {
  EXPECT_EQ(ErrNodeIdentityNotReady.message(), "node identity is not approved yet");
  base::Error wrapped = ErrNodeIdentityNotReady.Wrap("resolve").Wrap("fetch update plan");
  EXPECT_EQ(wrapped.message(), "fetch update plan: resolve: node identity is not approved yet");
  EXPECT_TRUE(base::Is(wrapped, ErrNodeIdentityNotReady));
  // Matching goes by the sentinel's identity, not its text, so a new error with the same message
  // is not recognised.
  EXPECT_FALSE(base::Is(base::Error::New("node identity is not approved yet"), ErrNodeIdentityNotReady));
}

}  // namespace
}  // namespace zel::hostagent
