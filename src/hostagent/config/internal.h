// The parts of the node-agent configuration and join bundles that only the
// host agent's own modules and the tests use: the container-side state
// directory, the container-name check, the environment list and the checks
// of the fabric settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hostagent/config/config.h"
#include "hostagent/config/profile.h"

namespace zel::hostagent {

// Where the node agent keeps its state inside its container, whatever the
// host path mounted there.
inline constexpr std::string_view kContainerStateDir = "/var/lib/zel-node-agent";

// checkContainerName fails with "invalid container name %q: must match ..."
// for a name outside kContainerNamePattern.
base::Error checkContainerName(std::string_view name);

// NodeAgentEnvWithStateDir lists the node agent's KEY=VALUE environment in
// its fixed order: fourteen entries always, optional ones only when set, the
// extra entries last. A blank stateDir means the config's own StateDir.
std::vector<std::string> NodeAgentEnvWithStateDir(std::string_view stateDir, const RuntimeConfig& config);

bool isQUICAdvertiseTransport(std::string_view label);
// hasUnsupportedEndpointScheme holds for an endpoint with a scheme other than
// quic://; a bare host:port has none and is fine.
bool hasUnsupportedEndpointScheme(std::string_view endpoint);
// isJSONArray holds when the trimmed text is a JSON array (or null).
bool isJSONArray(std::string_view text);

// The join bundle's nested records, read with json::ReadOptional.
base::Error FromJSON(const base::json::Value& v, DockerArtifact* out);

// dockerArtifactURLs lists the image archive's local paths: the artifact's
// own list, else every artifact endpoint joined with the file name.
std::vector<std::string> dockerArtifactURLs(const DockerInstallProfile& profile);

// nativeArtifactURLs lists a native profile's executable locations: the
// artifact's own list, else every artifact endpoint joined with the file name.
std::vector<std::string> nativeArtifactURLs(const NativeInstallProfile& profile);
// nativeRuntimeConfig maps a native (Linux or Windows) profile's node-agent
// settings; a blank state directory becomes defaultStateDir.
RuntimeConfig nativeRuntimeConfig(const NativeInstallProfile& profile, std::string_view defaultStateDir);

}  // namespace zel::hostagent
