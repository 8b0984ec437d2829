/*
 * Tests how signed Docker join bundles are loaded and how a loaded profile becomes a
 * RuntimeConfig. The fixture holds two test authorities. signer_ signs every bundle that
 * BuildJoinBundle produces, and other_ only lends a foreign key or fingerprint. Each bundle text
 * is written into a temporary directory and only its path is handed to a loader. The tests pin the
 * exact refusal message for each check, show that signature failures keep the authority error
 * kind, and show that one file can serve several loaders. They also trace how
 * RuntimeConfigFromProfile and dockerArtifactURLs derive the locality group and the artifact URLs.
 */
#include "hostagent/config/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "authority/authority.h"
#include "base/files.h"
#include "base/json.h"
#include "hostagent/config/internal.h"
#include "support/authority_test_authority.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using base::json::Value;
using testsupport::BuildJoinBundle;
using testsupport::DockerProfile;
using testsupport::JoinBundleParams;
using testsupport::SetMember;
using testsupport::TestAuthority;

// Fixture shared by the join bundle tests: it writes bundle text to disk and builds baseline
// parameters that sign correctly.
class JoinBundleTest : public ::testing::Test {
 public:
  // Writes the text with mode 0600 and returns the path. A write error fails the test through
  // EXPECT_FALSE, but the path is still returned and the test goes on.
  std::string Write(const std::string& text, const std::string& name = "bundle.json") {
    const std::string path = dir_.File(name);
    EXPECT_FALSE(base::WriteFile(path, text, 0600));
    return path;
  }
  std::string ProfileText(const Value& profile) { return base::json::Encode(profile); }
  // Baseline parameters: the profile is DockerProfile for signer_, so the key it pins matches the
  // signing key. Refusal cases edit a copy of these parameters.
  JoinBundleParams Params() {
    JoinBundleParams params;
    params.profile = ProfileText(DockerProfile(signer_));
    return params;
  }

  // Signs every bundle in this file.
  TestAuthority signer_;
  // Never signs anything; it only supplies a key or fingerprint that disagrees with signer_.
  TestAuthority other_;
  testsupport::TempDir dir_;
};

// The used profile and its signed copy differ only in formatting. Loading succeeds only because
// the loader compares canonical forms rather than raw bytes.
TEST_F(JoinBundleTest, SignedBundleLoadsAndMapsIntoRuntimeConfig) {
  // The top-level profile is formatted differently from the signed copy
  // (members reordered, spaces, a duplicate member): only canonical bytes count.
  const std::string records = "[ {\"b\": 1,\n  \"a\": \"x y\"} ]";
  const std::string endpoints = "\"quic://a:1\"";
  const std::string key = signer_.PublicKeyB64();
  // Besides the duplicate node_name, the key is padded with spaces, the locality group is blank,
  // one artifact endpoint is blank and the sha256 is padded. Each of these shows up as a trimmed,
  // skipped or defaulted value in the assertions below.
  const std::string used =
      "{ \"node_name\": \"ignored\", \"node_name\": \"edge-1\", \"cluster_id\": \"cluster-test\",\n"
      "  \"cluster_authority_public_key\": \" " +
      key +
      " \",\n"
      "  \"fabric_registry_records\": " +
      records +
      ",\n"
      "  \"mesh_advertise_endpoints_json\": " +
      endpoints +
      ",\n"
      "  \"join_token\": \"jt\", \"image\": \"img:1\", \"container_name\": \"c1\", \"state_dir\": \"/srv/zel\",\n"
      "  \"network\": \"bridge\", \"restart_policy\": \"always\", \"pull_image\": true, \"replace\": true,\n"
      "  \"docker_vpn_gateway_enabled\": true, \"mesh_quic_fabric_enabled\": true,\n"
      "  \"vpn_fabric_session_stream_shards\": 9, \"fabric_listen_port_mode\": \"auto\",\n"
      "  \"fabric_listen_auto_port_start\": 4000, \"fabric_listen_auto_port_end\": 4010,\n"
      "  \"mesh_site_id\": \"s1\", \"mesh_locality_group_id\": \"  \", \"mesh_region\": \"eu\",\n"
      "  \"heartbeat_interval_seconds\": 7, \"production_observation_sink_capacity\": 3,\n"
      "  \"roles\": [\"edge\"], \"artifact_endpoints\": [\"/mnt/art/\", \"  \"],\n"
      "  \"docker_image_artifact\": {\"file_name\": \"/images/a.tar\", \"sha256\": \" ABC \", \"size_bytes\": 42}\n"
      "}";
  // The signed copy is the canonical form of the same text. Without canonical comparison this case
  // would fail with "join bundle profile does not match signed authority payload".
  auto canonical = authority::CanonicalJSON(used);
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  JoinBundleParams params;
  params.profile = used;
  params.signed_profile = *canonical;
  // The profile as the authority signed it carries the key untrimmed too.
  auto profile = LoadDockerJoinBundle("  " + Write(BuildJoinBundle(signer_, params)) + " ");
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  // Of the two node_name members, the later one, "edge-1", is the value that survives.
  EXPECT_EQ(profile->NodeName, "edge-1");
  EXPECT_EQ(profile->Roles, std::vector<std::string>{"edge"});

  // Maps the verified profile into runtime settings without re-reading the file.
  const RuntimeConfig rc = RuntimeConfigFromProfile(*profile);
  EXPECT_EQ(rc.ClusterID, "cluster-test");
  // The key was written as " key " and comes out trimmed.
  EXPECT_EQ(rc.ClusterAuthorityPublicKey, key);
  // Raw JSON values come through as they stand in the file.
  EXPECT_EQ(rc.FabricRegistryRecordsJSON, records);
  EXPECT_EQ(rc.MeshAdvertiseEndpointsJSON, endpoints);
  EXPECT_EQ(rc.JoinToken, "jt");
  EXPECT_EQ(rc.Image, "img:1");
  EXPECT_EQ(rc.ContainerName, "c1");
  EXPECT_EQ(rc.StateDir, "/srv/zel");
  EXPECT_EQ(rc.Network, "bridge");
  EXPECT_EQ(rc.RestartPolicy, "always");
  EXPECT_TRUE(rc.PullImage);
  EXPECT_TRUE(rc.Replace);
  EXPECT_TRUE(rc.DockerVPNGatewayEnabled);
  EXPECT_TRUE(rc.MeshQUICFabricEnabled);
  // mesh_quic_fabric_enabled being true does not turn on FabricRuntimeEnabled.
  EXPECT_FALSE(rc.FabricRuntimeEnabled);
  EXPECT_EQ(rc.VPNFabricSessionStreamShards, 9);
  EXPECT_EQ(rc.FabricListenPortMode, "auto");
  EXPECT_EQ(rc.FabricListenAutoPortStart, 4000);
  EXPECT_EQ(rc.FabricListenAutoPortEnd, 4010);
  EXPECT_EQ(rc.MeshSiteID, "s1");
  EXPECT_EQ(rc.MeshLocalityGroupID, "s1");  // blank locality falls back to the site
  EXPECT_EQ(rc.MeshRegion, "eu");
  EXPECT_EQ(rc.HeartbeatIntervalSeconds, 7);
  EXPECT_EQ(rc.ProductionObservationSinkCap, 3);
  // Worked example: endpoint "/mnt/art/" joined with file name "/images/a.tar" gives
  // "/mnt/art/images/a.tar" with a single slash. The blank endpoint "  " adds no URL.
  EXPECT_EQ(rc.ImageArtifactURLs, std::vector<std::string>{"/mnt/art/images/a.tar"});
  // " ABC " is trimmed and keeps its case.
  EXPECT_EQ(rc.ImageArtifactSHA256, "ABC");
  EXPECT_EQ(rc.ImageArtifactSizeBytes, 42);
  EXPECT_TRUE(rc.ExtraEnv.empty());
  EXPECT_TRUE(rc.AdditionalDockerRunArgs.empty());
  // A falsy error means the mapped config passes install validation as it stands.
  EXPECT_FALSE(rc.ValidateInstall()) << rc.ValidateInstall().message();
}

// Table of refusals: each case builds bundle text, writes it, loads its path and expects the load
// to fail with exactly the listed message.
TEST_F(JoinBundleTest, EveryRefusalHasItsMessage) {
  struct Case {
    std::string name;
    std::function<std::string(JoinBundleTest&)> file;  // bundle text; its path is loaded
    // A trailing "..." turns the entry into a prefix, used where the rest of the message comes
    // from a decoder or verifier.
    std::string want;                                  // exact message, or prefix when ending in "..."
  };
  // Starts from the fixture's valid parameters, applies one edit and signs with signer_. Only the
  // edited field separates the case from a bundle that loads.
  auto bundle = [](std::function<void(JoinBundleTest&, JoinBundleParams&)> edit) {
    return [edit](JoinBundleTest& t) {
      JoinBundleParams params = t.Params();
      edit(t, params);
      return BuildJoinBundle(t.signer_, params);
    };
  };
  // Returns DockerProfile for signer_ with one member set or overwritten, encoded as text.
  auto profileWith = [](JoinBundleTest& t, const std::string& key, Value v) {
    Value p = DockerProfile(t.signer_);
    SetMember(p, key, std::move(v));
    return t.ProfileText(p);
  };
  // Replaces the first occurrence only. A missing anchor fails the test, so a change in
  // BuildJoinBundle's output cannot let a case pass on some other error.
  auto replaceIn = [](std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {.name = "array file",
       .file = [](JoinBundleTest&) { return std::string("[1, 2]"); },
       .want = "join bundle envelope is missing signed install profile payload"},
      {.name = "not json",
       .file = [](JoinBundleTest&) { return std::string("{\"docker_install_profile\": "); },
       .want = "join bundle envelope is missing signed install profile payload"},
      {.name = "linux bundle given to the docker loader",
       .file = bundle([](JoinBundleTest&, JoinBundleParams& s) { s.profile_key = "linux_install_profile"; }),
       .want = "join bundle envelope is missing signed install profile payload"},
      {.name = "descriptor of the wrong type",
       .file =
           [replaceIn](JoinBundleTest& t) {
             // The descriptor object becomes a string, and its former content is kept under an
             // unrelated member, so decoding the envelope fails on the type.
             std::string text = BuildJoinBundle(t.signer_, t.Params());
             return replaceIn(text, "\"cluster_authority\": {", "\"cluster_authority\": \"x\", \"unused\": {");
           },
       .want = "decode join bundle envelope: ..."},
      {.name = "malformed timestamp",
       .file =
           [replaceIn](JoinBundleTest& t) {
             // Swaps the timestamp text BuildJoinBundle writes for a word that cannot be parsed.
             return replaceIn(BuildJoinBundle(t.signer_, t.Params()), "2026-01-02T03:04:06Z", "yesterday");
           },
       .want = "decode join bundle envelope: ..."},
      {.name = "no authority at all",
       .file =
           [](JoinBundleTest& t) {
             // Hand-made bundle with a cluster id and a profile but no authority member at all.
             return "{\"cluster_id\": \"cluster-test\", \"docker_install_profile\": " + t.Params().profile + "}";
           },
       .want = "join bundle authority envelope is missing"},
      {.name = "signature missing",
       .file =
           [replaceIn](JoinBundleTest& t) {
             // Renaming the signature member leaves the authority envelope present but without its
             // signature: "incomplete" rather than "missing".
             return replaceIn(BuildJoinBundle(t.signer_, t.Params()), "\"authority_signature\"", "\"signature_gone\"");
           },
       .want = "join bundle authority envelope is incomplete"},
      {.name = "descriptor of another cluster",
       .file = bundle([](JoinBundleTest&, JoinBundleParams& s) { s.descriptor_cluster_id = "cluster-other"; }),
       .want = "join bundle cluster identity is inconsistent"},
      {.name = "blank cluster id",
       .file = bundle([](JoinBundleTest&, JoinBundleParams& s) { s.cluster_id = " "; }),
       .want = "join bundle cluster identity is inconsistent"},
      {.name = "descriptor names another key than the signer",
       .file = bundle([](JoinBundleTest& t, JoinBundleParams& s) {
         // The descriptor's key and fingerprint agree with each other but belong to other_, while
         // signer_ signed the payload. The refusal therefore comes from signature verification,
         // not from the fingerprint check.
         s.public_key = t.other_.PublicKeyB64();
         s.fingerprint = t.other_.KeyFingerprint();
       }),
       .want = "verify join bundle authority signature: invalid cluster authority signature..."},
      {.name = "payload tampered after signing",
       .file =
           [replaceIn](JoinBundleTest& t) {
             // Edits a value inside the payload after it was signed, so verification fails.
             return replaceIn(BuildJoinBundle(t.signer_, t.Params()), "\"jt-secret-0123456789\"", "\"jt-secret-x\"");
           },
       .want = "verify join bundle authority signature: ..."},
      {.name = "payload not an object",
       .file = bundle([](JoinBundleTest&, JoinBundleParams& s) { s.payload = "[1]"; }),
       .want = "decode join bundle authority payload: ..."},
      {.name = "payload without the profile",
       .file = bundle([](JoinBundleTest&, JoinBundleParams& s) { s.payload = "{\"cluster_id\":\"cluster-test\"}"; }),
       .want = "join bundle authority payload missing docker_install_profile"},
      {.name = "profile value changed",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // The signed copy keeps the original, and only the top-level profile changes its image.
         // The signature still holds, and the profile comparison catches the change.
         s.signed_profile = s.profile;
         s.profile = profileWith(t, "image", Value::String("evil:latest"));
       }),
       .want = "join bundle profile does not match signed authority payload"},
      {.name = "member added to the used profile",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // An added member also counts as a mismatch; members unknown to the loader are not
         // ignored.
         s.signed_profile = s.profile;
         s.profile = profileWith(t, "docker_run_extra", Value::Bool(true));
       }),
       .want = "join bundle profile does not match signed authority payload"},
      {.name = "fingerprint of another key",
       .file = bundle([](JoinBundleTest& t, JoinBundleParams& s) { s.fingerprint = t.other_.KeyFingerprint(); }),
       .want = "join bundle authority fingerprint does not match authority public key"},
      {.name = "profile identity of the wrong type",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // A number where a string is expected fails while decoding the profile's identity, before
         // the cluster comparison.
         s.profile = profileWith(t, "cluster_id", Value::Int(5));
       }),
       .want = "decode join bundle profile identity: ..."},
      {.name = "profile of another cluster",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // Type and signature are fine, but the profile names a cluster other than the one the
         // bundle was signed for.
         s.profile = profileWith(t, "cluster_id", Value::String("cluster-other"));
       }),
       .want = "join bundle profile cluster_id does not match signed bundle cluster_id"},
      {.name = "profile pins another authority key",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // The profile pins other_'s key while the bundle's authority is signer_.
         s.profile = profileWith(t, "cluster_authority_public_key", Value::String(t.other_.PublicKeyB64()));
       }),
       .want = "join bundle profile authority key does not match signed bundle authority key"},
      {.name = "profile member of the wrong type",
       .file = bundle([profileWith](JoinBundleTest& t, JoinBundleParams& s) {
         // A wrong member type surfaces the JSON decoder's message as is, with no loader prefix.
         s.profile = profileWith(t, "pull_image", Value::String("yes"));
       }),
       .want = "json: cannot unmarshal string into field \"pull_image\" of type bool"},
  };
  // SCOPED_TRACE attaches each case's name to any failure inside the loop.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto profile = LoadDockerJoinBundle(Write(tc.file(*this)));
    ASSERT_FALSE(profile.ok());
    const std::string& got = profile.error().message();
    // Prefix mode applies only when the entry is longer than "..." itself and ends with it.
    if (tc.want.size() > 3 && tc.want.compare(tc.want.size() - 3, 3, "...") == 0) {
      // rfind(prefix, 0) == 0 holds exactly when got starts with the prefix.
      EXPECT_EQ(got.rfind(tc.want.substr(0, tc.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

// The descriptor names other_'s key with no fingerprint, so verification is the check that
// refuses. base::Is still finds authority::ErrInvalidSignature under the loader's "verify join
// bundle authority signature: " wrapping.
TEST_F(JoinBundleTest, SignatureFailuresKeepTheAuthorityErrorKind) {
  JoinBundleParams params = Params();
  params.public_key = other_.PublicKeyB64();
  // An empty fingerprint skips the fingerprint comparison, as the test below shows, so it cannot
  // refuse first.
  params.fingerprint = "";
  auto profile = LoadDockerJoinBundle(Write(BuildJoinBundle(signer_, params)));
  ASSERT_FALSE(profile.ok());
  EXPECT_TRUE(base::Is(profile.error(), authority::ErrInvalidSignature)) << profile.error().message();
}

// A path that is blank after trimming is refused before any file access. A missing file keeps the
// not-exist kind and the open error text.
TEST_F(JoinBundleTest, PathAndFileProblems) {
  auto blank = LoadDockerJoinBundle("  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "join-bundle is required");

  auto missing = LoadDockerJoinBundle(dir_.File("absent.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir_.File("absent.json") + ": no such file or directory");
}

// With no fingerprint the bundle still loads, because the signature by signer_ is valid; only the
// fingerprint comparison is skipped.
TEST_F(JoinBundleTest, EmptyFingerprintSkipsTheFingerprintCheck) {
  JoinBundleParams params = Params();
  params.fingerprint = "";
  auto profile = LoadDockerJoinBundle(Write(BuildJoinBundle(signer_, params)));
  EXPECT_TRUE(profile.ok()) << profile.error().message();
}

// One signed payload carries both a Docker and a Linux profile. Each loader takes the profile
// under its own member, and the Windows loader finds none.
TEST_F(JoinBundleTest, OneFileCarriesSeveralKindsAndEachLoaderTakesItsOwn) {
  Value linux = Value::Object();
  linux.Set("cluster_id", Value::String("cluster-test"));
  linux.Set("cluster_authority_public_key", Value::String(signer_.PublicKeyB64()));
  linux.Set("install_dir", Value::String("/opt/zel"));
  linux.Set("startup_mode", Value::String("systemd"));
  // Value::Raw puts the artifact in as literal JSON text.
  linux.Set("node_agent_artifact", Value::Raw(R"({"file_name":"zel-node-agent","size_bytes":7})"));
  const std::string linuxText = base::json::Encode(linux);
  const std::string dockerText = Params().profile;

  JoinBundleParams params = Params();
  // The payload is written by hand so that the signed bytes contain both profiles.
  params.payload = "{\"docker_install_profile\":" + dockerText + ",\"linux_install_profile\":" + linuxText + "}";
  // Places the Linux profile at the top level as well, next to the Docker profile that
  // BuildJoinBundle writes.
  params.extra_members = {{"linux_install_profile", linuxText}};
  const std::string path = Write(BuildJoinBundle(signer_, params));

  auto docker = LoadDockerJoinBundle(path);
  ASSERT_TRUE(docker.ok()) << docker.error().message();
  // The image comes from DockerProfile's default, showing the Docker half loaded unchanged.
  EXPECT_EQ(docker->Image, "zel-node-agent:test");
  auto native = LoadLinuxJoinBundle(path);
  ASSERT_TRUE(native.ok()) << native.error().message();
  EXPECT_EQ(native->InstallDir, "/opt/zel");
  EXPECT_EQ(native->StartupMode, "systemd");
  ASSERT_TRUE(native->NodeAgentArtifact.has_value());
  EXPECT_EQ(native->NodeAgentArtifact->SizeBytes, 7);
  // No Windows profile is present, so this loader fails with the same envelope message as a file
  // that is not a bundle.
  auto windows = LoadWindowsJoinBundle(path);
  ASSERT_FALSE(windows.ok());
  EXPECT_EQ(windows.error().message(), "join bundle envelope is missing signed install profile payload");
}

// An artifact's own URL list is returned as is. Otherwise each endpoint is trimmed, loses its
// trailing slashes and is joined to the trimmed file name; an endpoint left empty is skipped.
TEST(DockerArtifactURLsTest, ListOrEndpointsJoinedWithFileName) {
  struct Case {
    std::string name;
    std::optional<DockerArtifact> artifact;
    std::vector<std::string> endpoints;
    std::vector<std::string> want;
  };
  // Worked example: " /mnt/art// " becomes "/mnt/art" plus "/images/a.tar". "  " and "/" both end
  // up empty and add nothing. A blank file name or no artifact yields no URLs at all.
  const std::vector<Case> cases = {
      {.name = "no artifact", .artifact = std::nullopt, .endpoints = {"/mnt"}, .want = {}},
      {.name = "own list wins, entries unchanged",
       .artifact = DockerArtifact{.FileName = "a.tar", .URLs = {" /x/a.tar ", ""}},
       .endpoints = {"/mnt"},
       .want = {" /x/a.tar ", ""}},
      {.name = "endpoints joined, blanks skipped",
       .artifact = DockerArtifact{.FileName = " /images/a.tar "},
       .endpoints = {" /mnt/art// ", "  ", "/srv", "/"},
       .want = {"/mnt/art/images/a.tar", "/srv/images/a.tar"}},
      {.name = "blank file name", .artifact = DockerArtifact{.FileName = "  "}, .endpoints = {"/mnt"}, .want = {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DockerInstallProfile p;
    p.DockerImageArtifact = tc.artifact;
    p.ArtifactEndpoints = tc.endpoints;
    // dockerArtifactURLs only reads DockerImageArtifact and ArtifactEndpoints, so the rest of the
    // profile can stay default.
    EXPECT_EQ(dockerArtifactURLs(p), tc.want);
  }
}

// The locality group is trimmed when mapped, while ClusterID is copied untouched. Without an
// artifact, the checksum, size and URLs stay empty or zero.
TEST(RuntimeConfigFromProfileTest, LocalityGroupAndArtifactDefaults) {
  DockerInstallProfile p;
  p.MeshSiteID = "s1";
  p.MeshLocalityGroupID = " lg ";
  p.ClusterID = " c ";
  RuntimeConfig rc = RuntimeConfigFromProfile(p);
  EXPECT_EQ(rc.MeshLocalityGroupID, "lg");
  EXPECT_EQ(rc.ClusterID, " c ");  // trimmed later by Normalize
  EXPECT_EQ(rc.ImageArtifactSHA256, "");
  EXPECT_EQ(rc.ImageArtifactSizeBytes, 0);
  EXPECT_TRUE(rc.ImageArtifactURLs.empty());
}

}  // namespace
}  // namespace zel::hostagent
