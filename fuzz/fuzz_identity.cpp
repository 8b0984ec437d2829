// Feeds arbitrary bytes as a node's identity.json: reading it, guarding its
// directory and completing an update request from it must never crash, and a
// request completed from an identity must carry that identity's ids.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_resolve.h"
#include "state/state.h"

namespace {

const std::string& StateDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zel-fuzz-identity.XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = StateDir();
  const std::string path = zel::base::JoinPath(dir, "identity.json");
  if (zel::base::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size), 0600)) __builtin_trap();
  auto identity = zel::state::Load(path);
  (void)zel::state::SecureStateDir(dir, false);
  zel::hostagent::UpdateRequest request;
  request.StateDir = dir;
  request.ClusterID = "cluster-1";
  if (!zel::hostagent::resolveUpdateRequest(request) && identity.ok() &&
      !zel::base::TrimSpace(identity->NodeID).empty() && request.NodeID.empty()) {
    __builtin_trap();  // a resolved request lost the identity's node id
  }
  return 0;
}
