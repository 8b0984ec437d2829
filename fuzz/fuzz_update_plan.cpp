// Feeds arbitrary bytes to the update pipeline's readers of outside input:
// the plan response (decoded, re-encoded, verified against a pinned key or a
// pinned quorum) and the files of the state directory (decoded, verified and
// reconciled). Decoding must be stable under re-encoding, and after a
// successful reconciliation every signed hint and control-plane state that
// is left must load and verify, and what a stored update proves of the
// installed version must hold together.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "authority/authority.h"
#include "authority/ed25519.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"

namespace {

using namespace zel;

struct Dirs {
  std::string single;  // identity pins one key
  std::string quorum;  // identity pins a one-member quorum as well
};

std::string MakeDir(const std::string& identity) {
  char tmpl[] = "/tmp/zel-fuzz-update.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) __builtin_trap();
  std::string dir = tmpl;
  if (base::WriteFile(base::JoinPath(dir, "identity.json"), identity, 0600)) __builtin_trap();
  return dir;
}

const Dirs& StateDirs() {
  static const Dirs dirs = [] {
    auto key = authority::Ed25519KeyFromSeed(std::string(32, '\x07'));
    if (!key.ok()) __builtin_trap();
    std::string pub = base::Base64Encode(key->public_key);
    std::string fp = authority::Fingerprint(key->public_key);
    std::string base = R"({"node_id":"node-1","cluster_id":"cluster-1","cluster_authority_public_key":")" + pub +
                       R"(","cluster_authority_fingerprint":")" + fp + "\"";
    std::string quorum = R"(,"cluster_authority_quorum":{"schema_version":"zel.cluster_authority.quorum.v1",)"
                         R"("cluster_id":"cluster-1","epoch":"e1","threshold":1,"members":[{"public_key":")" +
                         pub + R"(","public_key_fingerprint":")" + fp + R"(","scopes":["*"]}]})";
    return Dirs{.single = MakeDir(base + "}"), .quorum = MakeDir(base + quorum + "}")};
  }();
  return dirs;
}

template <class T>
void CheckStable(const base::json::Value& v) {
  T first;
  if (hostagent::FromJSON(v, &first)) return;
  std::string encoded = base::json::Encode(hostagent::ToJSON(first));
  auto reparsed = base::json::Parse(encoded);
  if (!reparsed.ok()) __builtin_trap();
  T second;
  if (hostagent::FromJSON(*reparsed, &second)) __builtin_trap();
  if (base::json::Encode(hostagent::ToJSON(second)) != encoded) __builtin_trap();
}

void FuzzPlan(const std::string& dir, std::string_view input) {
  auto plan = hostagent::decodeNodeUpdatePlanResponse(input);
  if (!plan.ok()) return;
  // The node the identity files name, as resolution leaves the request.
  hostagent::UpdateRequest request;
  request.StateDir = dir;
  request.ClusterID = "cluster-1";
  request.NodeID = "node-1";
  (void)hostagent::verifyNodeUpdatePlanAuthority(request, *plan);
  (void)hostagent::verifyNodeUpdatePlanAuthorityPayload(*plan);
  auto parsed = base::json::Parse(base::json::Encode(hostagent::ToJSON(*plan)));
  if (!parsed.ok()) __builtin_trap();
  CheckStable<hostagent::NodeUpdatePlan>(*parsed);
}

void FuzzRecords(const std::string& dir, std::string_view input) {
  auto parsed = base::json::Parse(input);
  if (!parsed.ok()) return;
  CheckStable<hostagent::UpdateState>(*parsed);
  CheckStable<hostagent::ControlPlaneRuntimeState>(*parsed);
  CheckStable<hostagent::UpdateTrigger>(*parsed);
  CheckStable<hostagent::UpdateRescueIntent>(*parsed);
  CheckStable<hostagent::nodeUpdatePlanAuthorityPayload>(*parsed);
  hostagent::UpdateState state;
  if (!hostagent::FromJSON(*parsed, &state)) (void)hostagent::verifyStoredUpdateState(dir, state);
  hostagent::ControlPlaneRuntimeState runtime;
  if (!hostagent::FromJSON(*parsed, &runtime)) (void)hostagent::verifyControlPlaneRuntimeState(dir, runtime);
  hostagent::UpdateTrigger trigger;
  if (!hostagent::FromJSON(*parsed, &trigger)) (void)hostagent::verifyStoredUpdateTrigger(dir, trigger);
  hostagent::UpdateRescueIntent intent;
  if (!hostagent::FromJSON(*parsed, &intent)) (void)hostagent::verifyStoredUpdateRescueIntent(dir, intent);
}

void FuzzStateDir(const std::string& dir, std::string_view input) {
  const char* files[] = {"host-update-state.json", "host-update-state-zel-host-agent.json", "update-trigger.json",
                         "update-rescue-intent.json", "control-plane-runtime.json"};
  for (const char* name : files) {
    if (base::WriteFile(base::JoinPath(dir, name), input, 0600)) __builtin_trap();
  }
  if (hostagent::ReconcileSignedUpdateState(dir)) return;
  // What a stored update is taken to prove of the installed version always
  // names a version, and a digest only where a signed update binds it.
  for (const char* product : {"zel-node-agent", "zel-host-agent"}) {
    auto installed = hostagent::loadInstalledUpdate(dir, product);
    if (!installed.ok()) continue;
    if (installed->Version.empty()) __builtin_trap();
    if (!installed->ArtifactSHA256.empty() &&
        base::TrimSpace(hostagent::loadUpdateState(dir, product).value().PlanAction) != "update") {
      __builtin_trap();
    }
  }
  for (const char* name : {"update-trigger.json", "update-rescue-intent.json", "control-plane-runtime.json"}) {
    if (!base::FileExists(base::JoinPath(dir, name))) continue;
    bool loads = std::string_view(name) == "update-trigger.json" ? hostagent::loadUpdateTrigger(dir).ok()
                 : std::string_view(name) == "update-rescue-intent.json"
                     ? hostagent::loadUpdateRescueIntent(dir).ok()
                     : hostagent::loadControlPlaneRuntimeState(dir).ok();
    if (!loads) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Dirs& dirs = StateDirs();
  const std::string& dir = (data[0] & 1) ? dirs.quorum : dirs.single;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] >> 1) % 3) {
    case 0:
      FuzzPlan(dir, input);
      break;
    case 1:
      FuzzRecords(dir, input);
      break;
    default:
      FuzzStateDir(dir, input);
      break;
  }
  return 0;
}
