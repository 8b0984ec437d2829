// Join bundles signed by a test authority, built the way the cluster side
// writes them, with knobs to make each kind of inconsistent bundle.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/authority_test_authority.h"

namespace zel::testsupport {

// DockerProfile is a complete Docker install profile for signer's cluster:
// records, identity, join token, node name, image, container and state dir.
// Tests add or replace members with SetMember.
base::json::Value DockerProfile(const TestAuthority& signer, const std::string& clusterID = "cluster-test");

// LinuxProfile is a complete Linux install profile for signer's cluster:
// records, identity, join token and node name "edge-1"; no artifact.
base::json::Value LinuxProfile(const TestAuthority& signer, const std::string& clusterID = "cluster-test");

// SetMember replaces the member key of an object (or adds it at the end).
void SetMember(base::json::Value& object, const std::string& key, base::json::Value value);

struct JoinBundleParams {
  std::string cluster_id = "cluster-test";
  std::string profile_key = "docker_install_profile";
  // The profile used at the top level, as JSON text.
  std::string profile;
  // The copy inside the signed payload; the top-level text when unset.
  std::optional<std::string> signed_profile;
  // Descriptor fields; the signer's own when unset. An empty fingerprint is
  // written as "".
  std::optional<std::string> descriptor_cluster_id;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  // The whole signed payload text, replacing the one built from the fields.
  std::optional<std::string> payload;
  // Further members of the envelope (raw JSON), for bundles of several kinds.
  std::vector<std::pair<std::string, std::string>> extra_members;
};

// BuildJoinBundle writes the bundle file text: envelope, descriptor,
// payload {"cluster_id", profile_key: signed profile} and signer's signature.
// The top-level profile and the extra members stand in the file exactly as
// given.
std::string BuildJoinBundle(const TestAuthority& signer, const JoinBundleParams& params);

}  // namespace zel::testsupport
