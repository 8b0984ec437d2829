// A control plane for one machine: a QUIC fabric server on loopback that
// answers the control API's update paths for the services "control-api",
// "update-cache" and "update-store" from files in a work directory, and
// prepares that directory so an agent can reach it: the authority key, the
// signed registry records that pin the server's certificate, and a node
// state directory whose identity.json pins the authority.
//
// Work directory layout:
//   authority.key, authority.pub   the authority key pair (kept across starts)
//   registry-records.json          signed records for the three services (rewritten at every start)
//   state/identity.json            the node's identity, pinning the authority key
//   plans/<node-id>.json           the update plan served to that node (a NodeUpdatePlan)
//   plans/<node-id>.<product>.json the plan served instead when the request asks for that product
//   artifacts/<artifact-id>        artifact bytes, served as base64 envelopes
//   status.jsonl                   one line per status report received
//   fleet.json                     the fleet's nodes: their plans are made and signed per request
//   rollout.json                   the staged rollout to the fleet (read again when it changes)
//   fleet-state.json               the rollout's course and what every fleet node last reported
//   requests.log                   one line per request: unix milliseconds, kind, node, status
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/registry_gossip.h"
#include "sign/signing.h"
#include "sim/fleet.h"
#include "testfabric/test_fabric_server.h"

namespace zel::controlsim {

inline constexpr char kDefaultClusterID[] = "cluster-demo";
inline constexpr char kDefaultNodeID[] = "node-demo";
inline constexpr char kDistributorID[] = "zel-control-sim";
inline constexpr char kArtifactEnvelopeSchema[] = "zel.fabric_artifact_envelope.v1";
// The services the simulator answers for; one signed record each.
inline const std::vector<std::string> kSimServices = {"control-api", "update-cache", "update-store"};

struct SimOptions {
  std::string WorkDir{};
  std::string ListenAddr = "127.0.0.1:0";
  std::string ClusterID = kDefaultClusterID;
  std::string NodeID = kDefaultNodeID;
  std::string NodeName = "demo-node";
  // Write a signed sample plan (with its artifact) when the node has none.
  bool DemoPlan = true;
  // Log receives one line per request answered (empty: silent).
  std::function<void(const std::string&)> Log{};
  // Events receives one line per change of a rollout's course.
  std::function<void(const std::string&)> Events{};
  // Cert is the server's certificate; unset: a fresh one at every start.
  std::optional<testfabric::SelfSignedCert> Cert{};
};

// SimPaths are the files of a work directory.
struct SimPaths {
  std::string KeyFile, PublicKeyFile, RecordsFile, StateDir, PlansDir, ArtifactsDir, StatusLog;
  std::string FleetFile, RolloutFile, FleetStateFile, RequestLog;
  static SimPaths For(const std::string& workDir);
  std::string PlanFile(std::string_view nodeID) const;
  std::string ProductPlanFile(std::string_view nodeID, std::string_view product) const;
  std::string ArtifactFile(std::string_view artifactID) const;
};

// LoadOrCreateAuthorityKey reads the work directory's key pair, making it
// the first time.
base::Result<sign::AuthorityKey> LoadOrCreateAuthorityKey(const SimPaths& paths);

// SimRecords signs one record per simulator service with one endpoint at
// address (host:port) carrying certPin.
base::Result<std::vector<mesh::FabricRegistryGossipRecord>> SimRecords(const sign::AuthorityKey& key,
                                                                       const std::string& clusterID,
                                                                       const std::string& address,
                                                                       const std::string& certPin);

// DemoPlan is the signed sample plan: an "update" to 0.2.356 whose artifact
// bytes are returned in *artifact.
base::Result<hostagent::NodeUpdatePlan> DemoPlan(const sign::AuthorityKey& key, const std::string& clusterID,
                                                 const std::string& nodeID, std::string* artifact);

class ControlSim {
 public:
  // Start prepares the work directory, starts the server and writes the
  // records that pin its certificate.
  static base::Result<std::unique_ptr<ControlSim>> Start(SimOptions opts);
  ~ControlSim();
  ControlSim(const ControlSim&) = delete;
  ControlSim& operator=(const ControlSim&) = delete;

  std::string Addr() const { return server_->Addr(); }
  std::string CertSHA256() const { return server_->CertSHA256(); }
  const testfabric::SelfSignedCert& Cert() const { return server_->Cert(); }
  const SimPaths& Paths() const { return paths_; }
  const SimOptions& Options() const { return opts_; }
  const sign::AuthorityKey& Key() const { return key_; }
  // RecordsJSON is the content of registry-records.json.
  const std::string& RecordsJSON() const { return records_json_; }

  // Handle answers one forwarded control request (a RawControlRequest as
  // JSON) with the forward envelope; the server calls it for every request.
  std::string Handle(std::string_view request);

  // Counters of answered requests per kind.
  size_t PlanRequests() const { return plan_requests_.load(); }
  size_t StatusReports() const { return status_reports_.load(); }
  size_t ArtifactRequests() const { return artifact_requests_.load(); }
  // ConnectionsAccepted counts the QUIC connections clients opened.
  size_t ConnectionsAccepted() const { return server_ ? server_->Connections().size() : 0; }
  // EarlyDataStreams counts the streams clients opened in 0-RTT data.
  size_t EarlyDataStreams() const { return server_ ? server_->EarlyDataStreams() : 0; }

  void Close();

 private:
  ControlSim() = default;
  base::Error Prepare();
  // refreshFleet reads fleet.json and rollout.json again when they changed;
  // a file that does not read or parse leaves the fleet as it was.
  void refreshFleet();
  void writeFleetState();
  void logRequest(std::string_view kind, std::string_view node, int64_t status);
  bool fleetNode(std::string_view node);

  SimOptions opts_;
  SimPaths paths_;
  sign::AuthorityKey key_;
  std::string records_json_;
  std::unique_ptr<testfabric::TestFabricServer> server_;
  std::mutex log_mu_;
  std::atomic<size_t> plan_requests_{0};
  std::atomic<size_t> status_reports_{0};
  std::atomic<size_t> artifact_requests_{0};

  std::mutex fleet_mu_;
  FleetState fleet_;
  std::string fleet_stamp_, rollout_stamp_;
  std::mutex request_log_mu_;
};

// Percent-decoding of one path segment or query component ("+" is a space
// only in queries); a malformed escape is an error.
base::Result<std::string> UnescapePathSegment(std::string_view s);
base::Result<std::string> UnescapeQueryComponent(std::string_view s);

}  // namespace zel::controlsim
