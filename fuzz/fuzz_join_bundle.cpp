// Feeds arbitrary bytes to the join bundle reader, as a whole bundle and as a
// bare profile. Nothing may crash; a decoded profile must map into a runtime
// config whose normalisation is stable and whose redacted docker arguments
// never carry a join token.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/config/profile.h"

namespace {

void CheckConfig(const zel::hostagent::DockerInstallProfile& profile) {
  const zel::hostagent::RuntimeConfig rc = zel::hostagent::RuntimeConfigFromProfile(profile);
  const zel::hostagent::RuntimeConfig once = rc.Normalize();
  if (!(once.Normalize() == once)) __builtin_trap();
  (void)rc.ValidateInstall();
  const auto args = zel::hostagent::RedactDockerRunArgs(zel::hostagent::DockerRunArgs(rc));
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-e" && zel::base::HasPrefix(args[i], "ZEL_JOIN_TOKEN=") && args[i] != "ZEL_JOIN_TOKEN=***") {
      __builtin_trap();
    }
  }
  if (args.empty() || args.back() != once.Image) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto bundle = zel::hostagent::ParseDockerJoinBundle(text);
  if (bundle.ok()) CheckConfig(*bundle);
  auto profile = zel::hostagent::DecodeDockerInstallProfile(text);
  if (profile.ok()) CheckConfig(*profile);
  return 0;
}
