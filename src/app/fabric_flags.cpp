/*
 * Registers the cluster and fabric options on a FlagSet. The cluster ID, authority key and records
 * options are always registered, so their targets must be non-null. Node ID, state directory and
 * mesh region are registered only when their target is set. Help texts and the state-dir and
 * region defaults come from texts.
 */
#include "app/fabric_flags.h"

#include "app/env.h"

namespace zel::app {

void registerFabricFlags(FlagSet& fs, const FabricFlagTargets& to, const FabricFlagTexts& texts) {
  fs.String("cluster-id", to.ClusterID, getenv("ZEL_CLUSTER_ID", ""), "Cluster ID.");
  if (to.NodeID != nullptr) fs.String("node-id", to.NodeID, getenv("ZEL_NODE_ID", ""), texts.NodeIDHelp);
  if (to.StateDir != nullptr) {
    fs.String("state-dir", to.StateDir, getenv("ZEL_NODE_STATE_DIR", texts.StateDirDefault), texts.StateDirHelp);
  }
  fs.String("cluster-authority-public-key", to.ClusterAuthorityPublicKey,
            getenv("ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY", ""),
            "Pinned Ed25519 cluster authority public key for signed fabric registry records.");
  fs.String("fabric-registry-records-json", to.FabricRegistryRecordsJSON,
            getenv("ZEL_FABRIC_REGISTRY_RECORDS_JSON", ""), texts.RecordsHelp);
  if (to.MeshRegion != nullptr) {
    fs.String("mesh-region", to.MeshRegion, getenv("ZEL_MESH_REGION", texts.MeshRegionDefault), texts.MeshRegionHelp);
  }
}

}  // namespace zel::app
