// zel-sign as an operator runs it: what it makes is what the agent accepts,
// and it never prints a private key or a join token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_trigger.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::ToolBinary;

// Runs the zel-sign binary with args as its arguments. The tool path is prepended as argv[0]. args
// is taken by value, so the caller's vector is left untouched.
ProcessResult Sign(std::vector<std::string> args) {
  args.insert(args.begin(), ToolBinary("zel-sign"));
  return RunProcess(args);
}

// keygen with --out PREFIX writes PREFIX.key and PREFIX.pub. The stdout line is checked field by
// field against the key reloaded from disk. A second keygen with the same prefix must refuse to
// overwrite. Option errors must exit 1 for bad input and 2 for unknown options.
TEST(SignTool, KeygenWritesAPrivateKeyFileAndPrintsOnlyThePublicHalf) {
  testsupport::TempDir dir;
  auto r = Sign({"keygen", "--out", dir.File("ca")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto key = sign::LoadAuthorityKey(dir.File("ca.key"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The whole stdout must be exactly one line with a trailing newline: public key, fingerprint and
  // both file paths. Any extra output fails this equality.
  EXPECT_EQ(r.out, "public_key=" + key->PublicKeyB64() + " fingerprint=" + key->Fingerprint() +
                       " key_file=" + dir.File("ca.key") + " public_key_file=" + dir.File("ca.pub") + "\n");
  // The private seed, in its base64 form, must not appear anywhere in stdout.
  EXPECT_EQ(r.out.find(base::Base64Encode(key->pair.seed)), std::string::npos);
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(testsupport::FileMode(dir.File("ca.key")), 0600u);
  // value_or("") turns a load failure into a mismatch against the real public key instead of an
  // abort.
  EXPECT_EQ(sign::LoadPublicKey(dir.File("ca.pub")).value_or(""), key->PublicKeyB64());

  // Running keygen again on the same prefix must exit 1 and name the existing key file on stderr.
  auto again = Sign({"keygen", "--out", dir.File("ca")});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "zel-sign keygen: refusing to overwrite existing key file " + dir.File("ca.key") + "\n");
  // The seed read back after the refused run equals the first one, so the file was not rewritten.
  // A default AuthorityKey is used when loading fails, so the comparison fails instead of
  // crashing.
  EXPECT_EQ(sign::LoadAuthorityKey(dir.File("ca.key")).value_or(sign::AuthorityKey{}).pair.seed, key->pair.seed);

  // A public key file passed to --key is rejected as not being an authority private key.
  auto bad = Sign({"plan", "--key", dir.File("ca.pub"), "--cluster-id", "c", "--node-id", "n"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "zel-sign plan: " + dir.File("ca.pub") + ": not an authority private key file\n");
  // An unknown option exits with 2, distinct from the 1 returned for a failing operation.
  auto unknown = Sign({"plan", "--bogus"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "zel-sign plan: unknown option --bogus\n");
}

// Registry records and plans signed by zel-sign are fed to the agent's dry run. It runs first with
// the simulator's single key, then with a 2-of-3 quorum that the tool pins in the node identity.
TEST(SignTool, RecordsAndPlansItSignsAreAcceptedByTheAgent) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  // The simulator's own authority key file, so plans signed here verify against the identity the
  // harness pins.
  const std::string simKey = h.sim().Paths().KeyFile;
  // ASSERT_FALSE expects no error back from WriteFile.
  ASSERT_FALSE(base::WriteFile(h.Dir("image.tar"), "image archive bytes", 0644));

  // The cert pin is the simulator certificate's SHA-256 in lowercase hex with a SHA256: prefix.
  // The resulting records file is what tells the agent where the control API is.
  auto records = Sign({"registry-record", "--key", simKey, "--cluster-id", testsupport::kSimCluster, "--endpoint",
                       h.sim().Addr(), "--cert-pin", "SHA256:" + base::ToLower(h.sim().CertSHA256()), "--service",
                       "control-api", "--out", h.Dir("records.json")});
  ASSERT_EQ(records.exit_code, 0) << records.err;

  // Single key.
  auto plan =
      Sign({"plan", "--key", simKey, "--cluster-id", testsupport::kSimCluster, "--node-id", testsupport::kSimNode,
            "--current-version", "1.0.0", "--reason", "cli", "--target-version", "2.0.0", "--artifact",
            h.Dir("image.tar"), "--artifact-id", "a-2", "--out", h.sim().Paths().PlanFile(testsupport::kSimNode)});
  // The plan is written straight into the simulator's plan file for this node, so the next dry run
  // is served it.
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  auto recordsText = base::ReadFile(h.Dir("records.json"));
  ASSERT_TRUE(recordsText.ok());
  // size=19 is the byte length of "image archive bytes". The artifact line also carries that
  // text's SHA-256 and the quic_fabric transport.
  const std::string wantOut =
      "action=update reason=cli target=2.0.0 production_forwarding=false\n"
      "artifact_id=a-2 sha256=" +
      base::Sha256Hex("image archive bytes") + " size=19 transport=quic_fabric\n";
  // The dry run reaches the control API through the records signed above.
  auto run = h.DryRun(*recordsText);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, wantOut);

  // A 2-of-3 quorum pinned in identity.json by the tool.
  std::vector<std::string> members;
  // Generates three member keys m1, m2 and m3 under the harness directory. members keeps the
  // prefixes so both the .pub and the .key paths can be derived from them.
  for (int i = 1; i <= 3; ++i) {
    std::string prefix = h.Dir("m" + std::to_string(i));
    ASSERT_EQ(Sign({"keygen", "--out", prefix}).exit_code, 0);
    members.push_back(prefix);
  }
  auto quorum = Sign({"quorum-descriptor", "--cluster-id", testsupport::kSimCluster, "--epoch", "e1", "--threshold",
                      "2", "--member", members[0] + ".pub", "--member", members[1] + ".pub", "--member",
                      members[2] + ".pub", "--out", h.Dir("quorum.json")});
  ASSERT_EQ(quorum.exit_code, 0) << quorum.err;
  // Writes the node identity into the harness state directory, pinning the simulator public key
  // together with the quorum descriptor. From then on, plans must meet the quorum.
  auto identity =
      Sign({"identity", "--cluster-id", testsupport::kSimCluster, "--node-id", testsupport::kSimNode, "--public-key",
            h.sim().Paths().PublicKeyFile, "--quorum", h.Dir("quorum.json"), "--state-dir", h.StateDir()});
  ASSERT_EQ(identity.exit_code, 0) << identity.err;
  // Members 1 and 3 together meet the threshold of 2, so the dry run succeeds. Member 2 alone does
  // not, so the agent exits 1 and prints nothing.
  for (const auto& [signers, exitCode] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{members[0], members[2]}, 0}, {{members[1]}, 1}}) {
    std::vector<std::string> args = {"plan",
                                     "--quorum",
                                     h.Dir("quorum.json"),
                                     "--cluster-id",
                                     testsupport::kSimCluster,
                                     "--node-id",
                                     testsupport::kSimNode,
                                     "--action",
                                     "none",
                                     "--reason",
                                     "quorum",
                                     "--out",
                                     h.sim().Paths().PlanFile(testsupport::kSimNode)};
    // One --key flag per signer; plan signs with each key given.
    for (const auto& s : signers) {
      args.push_back("--key");
      args.push_back(s + ".key");
    }
    // Labels a failing iteration by how many signers it had.
    SCOPED_TRACE(signers.size());
    // The tool signs and exits 0 even with too few members; only the agent's check rejects the
    // plan.
    ASSERT_EQ(Sign(args).exit_code, 0);
    auto q = h.DryRun(*recordsText);
    EXPECT_EQ(q.exit_code, exitCode) << q.err;
    // target= is empty because this action=none plan has no target version.
    EXPECT_EQ(q.out, exitCode == 0 ? "action=none reason=quorum target= production_forwarding=false\n" : "");
  }
}

// A host-agent plan passes the agent's executable update only with install_type linux_binary and
// kind executable. The test checks that the untyped plan is refused and the typed one accepted. It
// also checks that the tool refuses artifact options without --artifact.
TEST(SignTool, HostAgentPlansCarryTheExecutableInstallType) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  // The new binary and the installed old one are small shell scripts with mode 0755 that echo
  // different words.
  ASSERT_FALSE(base::WriteFile(h.Dir("zel-host-agent"), "#!/bin/sh\necho new\n", 0755));
  ASSERT_FALSE(base::WriteFile(h.Dir("records.json"), h.sim().RecordsJSON(), 0644));
  ASSERT_FALSE(base::MkdirAll(h.Dir("bin"), 0755));
  ASSERT_FALSE(base::WriteFile(h.Dir("bin/zel-host-agent"), "#!/bin/sh\necho old\n", 0755));
  // Product plans go to a per-product plan file, not to the node's main plan file.
  const std::string planFile = h.sim().Paths().ProductPlanFile(testsupport::kSimNode, "zel-host-agent");
  const std::vector<std::string> plan = {"plan",
                                         "--key",
                                         h.sim().Paths().KeyFile,
                                         "--cluster-id",
                                         testsupport::kSimCluster,
                                         "--node-id",
                                         testsupport::kSimNode,
                                         "--product",
                                         "zel-host-agent",
                                         "--current-version",
                                         "1.0.0",
                                         "--target-version",
                                         "1.1.0",
                                         "--reason",
                                         "release",
                                         "--artifact",
                                         h.Dir("zel-host-agent"),
                                         "--artifact-id",
                                         "host-agent-1.1.0",
                                         "--out",
                                         planFile};
  // The agent is given the old script's path as -binary-path and the simulator records inline. The
  // second argument lists ZEL_CLUSTER_ID, ZEL_NODE_ID and ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY with
  // empty values.
  auto dryRun = [&] {
    return RunProcess({testsupport::AgentBinary(), "update-host-agent", "-dry-run", "-state-dir", h.StateDir(),
                       "-fabric-registry-records-json", h.sim().RecordsJSON(), "-binary-path",
                       h.Dir("bin/zel-host-agent"), "-current-version", "1.0.0"},
                      {"ZEL_CLUSTER_ID=", "ZEL_NODE_ID=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY="});
  };

  // Without the options the artifact is an image archive, which no
  // executable update takes.
  ASSERT_EQ(Sign(plan).exit_code, 0);
  // The plan signs fine, but the agent exits 1 on an artifact without the executable type.
  EXPECT_EQ(dryRun().exit_code, 1);

  // Copies the base arguments and appends only the two type options, so the two plans differ in
  // nothing else.
  std::vector<std::string> typed = plan;
  typed.insert(typed.end(), {"--artifact-install-type", "linux_binary", "--artifact-kind", "executable"});
  auto signedPlan = Sign(typed);
  ASSERT_EQ(signedPlan.exit_code, 0) << signedPlan.err;
  // value_or("") turns a missing plan file into a parse failure, caught by the next assertion.
  auto parsed = base::json::Parse(base::ReadFile(planFile).value_or(""));
  ASSERT_TRUE(parsed.ok());
  const base::json::Value* artifact = parsed->Find("artifact");
  ASSERT_NE(artifact, nullptr);
  EXPECT_EQ(artifact->Find("install_type")->Text(), "linux_binary");
  EXPECT_EQ(artifact->Find("kind")->Text(), "executable");
  auto r = dryRun();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The accepted dry run reports the binary path with replaced=false and restart_needed=false.
  EXPECT_EQ(r.out, "action=update reason=release target=1.1.0 binary=" + h.Dir("bin/zel-host-agent") +
                       " replaced=false restart_needed=false\n");

  // Any artifact option given without --artifact is refused with exit 1 and one message naming all
  // four options.
  auto orphan = Sign({"plan", "--key", h.sim().Paths().KeyFile, "--cluster-id", "c", "--node-id", "n",
                      "--artifact-kind", "executable"});
  EXPECT_EQ(orphan.exit_code, 1);
  EXPECT_EQ(orphan.err,
            "zel-sign plan: --artifact-id, --artifact-url, --artifact-install-type and --artifact-kind need --artifact "
            "FILE\n");
}

// Builds join bundles for the docker, linux and windows installers from a profile that holds a
// join token. Each bundle must load in its matching loader with the token, authority key and
// records intact. The token must never appear in the tool's output.
TEST(SignTool, JoinBundlesLoadInTheirInstallerAndKeepTheTokenOffTheScreen) {
  testsupport::TempDir dir;
  ASSERT_EQ(Sign({"keygen", "--out", dir.File("ca")}).exit_code, 0);
  auto key = sign::LoadAuthorityKey(dir.File("ca.key"));
  ASSERT_TRUE(key.ok());
  // A recognisable token, so any leak into stdout or stderr is found by a plain substring search.
  const std::string token = "jt-very-secret-token-42";
  // The records file comes back verbatim from each loaded bundle, as the check at the end of the
  // loop shows.
  ASSERT_FALSE(base::WriteFile(dir.File("records.json"), R"([{"service":"control-api"}])", 0644));

  struct Case {
    const char* kind;
    std::string profile;
  };
  // Each profile carries the same cluster and token plus fields for its installer kind. None of
  // them names an authority key, so the loaded bundle carries the signing key's public half.
  const std::vector<Case> cases = {
      {"docker",
       R"({"cluster_id":"c-1","join_token":")" + token + R"(","image":"zel-node-agent:1","state_dir":"/var/lib/zel"})"},
      {"linux", R"({"cluster_id":"c-1","join_token":")" + token + R"(","install_dir":"/opt/zel"})"},
      {"windows", R"({"cluster_id":"c-1","join_token":")" + token + R"(","install_dir":"C:\\zel"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string profilePath = dir.File(std::string(c.kind) + "-profile.json");
    const std::string bundlePath = dir.File(std::string(c.kind) + "-bundle.json");
    // Profiles hold the token, so they are written owner-only.
    ASSERT_FALSE(base::WriteFile(profilePath, c.profile, 0600));
    auto r = Sign({"join-bundle", "--key", dir.File("ca.key"), "--kind", c.kind, "--profile", profilePath, "--records",
                   dir.File("records.json"), "--out", bundlePath});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
    // The bundle holds the token, so it must be written owner-only.
    EXPECT_EQ(testsupport::FileMode(bundlePath), 0600u);
    std::string joinToken, authorityKey, records;
    // The generic lambda accepts any loader result that has JoinToken, ClusterAuthorityPublicKey
    // and FabricRegistryRecords, so the three loaders' result types can share it. A failed ASSERT
    // inside it only returns from the lambda, which leaves the strings empty so the checks below
    // fail.
    auto take = [&](const auto& p) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      joinToken = p->JoinToken;
      authorityKey = p->ClusterAuthorityPublicKey;
      records = p->FabricRegistryRecords;
    };
    // c.kind is a C string, so it is copied into a std::string before the == comparisons.
    const std::string kind = c.kind;
    if (kind == "docker") {
      take(hostagent::LoadDockerJoinBundle(bundlePath));
    } else if (kind == "linux") {
      take(hostagent::LoadLinuxJoinBundle(bundlePath));
    } else {
      // Any kind other than docker or linux goes to the Windows loader; in this table only windows
      // reaches it.
      take(hostagent::LoadWindowsJoinBundle(bundlePath));
    }
    EXPECT_EQ(joinToken, token);
    // The bundle must carry the public half of the key that signed it.
    EXPECT_EQ(authorityKey, key->PublicKeyB64());
    EXPECT_EQ(records, R"([{"service":"control-api"}])");
  }

  // A profile that names another authority is not signed.
  ASSERT_FALSE(base::WriteFile(
      dir.File("foreign.json"),
      R"({"cluster_id":"c-1","cluster_authority_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","join_token":")" +
          token + R"("})",
      0600));
  // A profile naming a different authority key is refused with exit 1, and no bundle file is
  // written at all.
  auto foreign = Sign({"join-bundle", "--key", dir.File("ca.key"), "--kind", "docker", "--profile",
                       dir.File("foreign.json"), "--out", dir.File("foreign-bundle.json")});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err,
            "zel-sign join-bundle: install profile names another cluster authority key than the signing key\n");
  EXPECT_FALSE(base::FileExists(dir.File("foreign-bundle.json")));
}

// Trigger and rescue-intent files written by zel-sign into a state directory must load and verify
// against the identity pinned there. A trigger signed by an unpinned key is still written, but it
// is rejected on load.
TEST(SignTool, TriggersAndRescueIntentsVerifyInTheStateDirectory) {
  testsupport::TempDir dir;
  ASSERT_EQ(Sign({"keygen", "--out", dir.File("ca")}).exit_code, 0);
  const std::string state = dir.File("state");
  // Pins ca.pub for cluster c-1 and node n-1 in the state directory; the trigger and intent below
  // use the same ids.
  ASSERT_EQ(Sign({"identity", "--cluster-id", "c-1", "--node-id", "n-1", "--public-key", dir.File("ca.pub"),
                  "--state-dir", state})
                .exit_code,
            0);
  // --candidate takes SERVICE=URL and is repeated once per candidate; --update-service takes
  // SERVICE=STATE.
  auto t = Sign({"trigger",
                 "--key",
                 dir.File("ca.key"),
                 "--cluster-id",
                 "c-1",
                 "--node-id",
                 "n-1",
                 "--generation",
                 "g-7",
                 "--product",
                 "zel-node-agent",
                 "--reason",
                 "release",
                 "--update-service",
                 "svc-1=ready",
                 "--candidate",
                 "svc-1=quic://10.0.0.1:7443",
                 "--candidate",
                 "svc-2=quic://10.0.0.2:7443",
                 "--rescue-poll-seconds",
                 "30",
                 "--state-dir",
                 state});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  auto trigger = hostagent::loadUpdateTrigger(state);
  ASSERT_TRUE(trigger.ok()) << trigger.error().message();
  EXPECT_EQ(trigger->Generation, "g-7");
  // Candidates keep their command-line order, and only the URL part after "=" is kept.
  EXPECT_EQ(trigger->UpdateServiceCandidateEndpoints,
            (std::vector<std::string>{"quic://10.0.0.1:7443", "quic://10.0.0.2:7443"}));
  // The current generation is the one from the trigger that verified.
  EXPECT_EQ(hostagent::currentUpdateTriggerGeneration(state), "g-7");

  // --target-version takes PRODUCT=VERSION; the loaded intent maps the product name to the
  // version.
  auto i = Sign({"rescue-intent", "--key", dir.File("ca.key"), "--cluster-id", "c-1", "--node-id", "n-1",
                 "--generation", "r-1", "--product", "zel-node-agent", "--target-version", "zel-node-agent=1.2.3",
                 "--reason", "stuck", "--state-dir", state});
  ASSERT_EQ(i.exit_code, 0) << i.err;
  auto intent = hostagent::loadUpdateRescueIntent(state);
  ASSERT_TRUE(intent.ok()) << intent.error().message();
  EXPECT_EQ(intent->TargetVersions.at("zel-node-agent"), "1.2.3");

  // Signed by a key the node does not pin: written, but it does not verify.
  ASSERT_EQ(Sign({"keygen", "--out", dir.File("other")}).exit_code, 0);
  // The tool still exits 0: it signs with whatever key it is given and does not check the node's
  // pin.
  ASSERT_EQ(Sign({"trigger", "--key", dir.File("other.key"), "--cluster-id", "c-1", "--node-id", "n-1", "--generation",
                  "g-8", "--state-dir", state})
                .exit_code,
            0);
  // The state directory now holds the g-8 trigger from the unpinned key. Loading it fails rather
  // than falling back to g-7.
  EXPECT_FALSE(hostagent::loadUpdateTrigger(state).ok());
  // With no trigger that verifies, the current generation is empty, not the older g-7.
  EXPECT_EQ(hostagent::currentUpdateTriggerGeneration(state), "");
}

}  // namespace
}  // namespace zel
