// The cluster and fabric options: which cluster and node a command acts for
// and how it reaches the fabric's services. Every command that has them
// registers them here, bound to its own record, so the option names and
// environment variables cannot drift apart between commands.
#pragma once

#include <string>

#include "app/flags.h"

namespace zel::app {

// FabricFlagTargets are the fields the options fill. ClusterID,
// ClusterAuthorityPublicKey and FabricRegistryRecordsJSON are options of
// every such command; a null NodeID, StateDir or MeshRegion is not an option
// of the command.
struct FabricFlagTargets {
  std::string* ClusterID = nullptr;
  std::string* NodeID = nullptr;
  std::string* StateDir = nullptr;
  std::string* ClusterAuthorityPublicKey = nullptr;
  std::string* FabricRegistryRecordsJSON = nullptr;
  std::string* MeshRegion = nullptr;
};

// fabricFlagTargets binds the options to the like-named fields of a request
// record (update, host-agent update, monitor, node-agent runtime); a record
// without NodeID gets no node-id option.
template <class Record>
FabricFlagTargets fabricFlagTargets(Record& r) {
  FabricFlagTargets to{
      .ClusterID = &r.ClusterID,
      .StateDir = &r.StateDir,
      .ClusterAuthorityPublicKey = &r.ClusterAuthorityPublicKey,
      .FabricRegistryRecordsJSON = &r.FabricRegistryRecordsJSON,
      .MeshRegion = &r.MeshRegion,
  };
  if constexpr (requires { r.NodeID; }) to.NodeID = &r.NodeID;
  return to;
}

// copyFabricSettings carries what these options filled from one request
// record over to another.
template <class From, class To>
void copyFabricSettings(const From& from, To& to) {
  to.ClusterID = from.ClusterID;
  to.NodeID = from.NodeID;
  to.StateDir = from.StateDir;
  to.ClusterAuthorityPublicKey = from.ClusterAuthorityPublicKey;
  to.FabricRegistryRecordsJSON = from.FabricRegistryRecordsJSON;
  to.MeshRegion = from.MeshRegion;
}

// What the commands say differently: the records' purpose, what node-id,
// state-dir and mesh-region mean to the command, and the state directory
// and region taken when their variables are unset. The initial texts are
// those of the commands that reach the update and control services.
struct FabricFlagTexts {
  const char* RecordsHelp =
      "JSON array of signed QUIC-only fabric registry records used to reach update/control services.";
  const char* NodeIDHelp = "Already enrolled node ID.";
  std::string StateDirDefault{};
  const char* StateDirHelp = "Host path containing node-agent identity.json.";
  std::string MeshRegionDefault{};
  const char* MeshRegionHelp = "Region/site hint for fabric registry endpoint selection.";
};

// The records' help text of the install commands, which hand them to the
// node agent.
inline constexpr char kBootstrapRecordsHelp[] =
    "JSON array of signed QUIC-only fabric registry records used as bootstrap seeds.";

// registerFabricFlags registers the options on fs with their ZEL_*
// environment defaults.
void registerFabricFlags(FlagSet& fs, const FabricFlagTargets& to, const FabricFlagTexts& texts = {});

}  // namespace zel::app
