/*
 * Tests the update client that reaches a cluster's control services over the fabric: how it builds
 * escaped plan, status and artifact paths, ranks preferred endpoints, decodes the cluster
 * authority key, checks artifact envelopes into temporary files, and walks registry records,
 * scopes and services until an endpoint answers. ScriptedCluster stands in for the network with a
 * scripted transport that records each control request by address and counts transports made and
 * pings answered, so tests can assert the exact order of addresses tried and that no probe
 * precedes a request. UpdateClientQUICTest runs the client against a real QUIC test server to
 * check plan signatures, certificate pins, status body layout, downloads and connection reuse
 * through one UpdateFabric. The last tests tie the largest accepted artifact to what one fabric
 * frame can carry.
 */
#include "hostagent/update/update_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/control.h"
#include "fabric/frame.h"
#include "hostagent/update/internal.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/registry_scripted_transport.h"
#include "support/registry_test_records.h"
#include "support/update_signing.h"
#include "testfabric/test_fabric_server.h"

namespace zel::hostagent {
namespace {

using namespace std::chrono_literals;
using mesh::FabricRegistryEndpoint;
using testsupport::RegistryIssuer;
using testsupport::ScopedTmpDir;

// ---------------------------------------------------------------- helpers

// A registry issuer that signs with the same key as the test authority, the
// way one cluster authority signs both records and plans.
RegistryIssuer IssuerFor(const testsupport::TestAuthority& authority, std::string role = "control-authority") {
  // The role defaults to "control-authority"; the trust test passes "update-authority" to see
  // which services that role may sign for.
  return RegistryIssuer{.id = "cluster-authority", .role = std::move(role), .key = authority.key()};
}

struct ServiceRecord {
  std::string service;
  std::vector<FabricRegistryEndpoint> endpoints;
};

// SignedRecords makes records of cluster-test valid around the real clock,
// since the client checks them against the current time.
std::string SignedRecords(const RegistryIssuer& issuer, const std::vector<ServiceRecord>& services) {
  // Each service gets one record holding all its endpoints, valid from an hour ago to an hour
  // ahead.
  std::vector<mesh::FabricRegistryGossipRecord> records;
  for (const ServiceRecord& s : services) {
    auto r = testsupport::MakeRegistryRecord(
        {.cluster = "cluster-test", .service = s.service, .role = issuer.role, .endpoints = s.endpoints});
    r.IssuedAt = base::Time::Now().Add(-1h);
    r.ExpiresAt = base::Time::Now().Add(1h);
    issuer.SignInto(r);
    records.push_back(std::move(r));
  }
  return testsupport::EncodeRegistryRecords(records);
}

// Every endpoint uses the quic transport; priority defaults to 0, and the ordering test gives
// rising priorities.
FabricRegistryEndpoint Endpoint(std::string id, std::string address, int64_t priority = 0) {
  return FabricRegistryEndpoint{
      .EndpointID = std::move(id), .Address = std::move(address), .Transport = "quic", .Priority = priority};
}

// A request for node-1 of cluster-test trusting the test authority's key. The records are passed
// through as given; tests that need a normalized request call Normalize themselves.
UpdateRequest BaseRequest(const testsupport::TestAuthority& authority, std::string records) {
  return UpdateRequest{
      .ClusterID = "cluster-test",
      .NodeID = "node-1",
      .ClusterAuthorityPublicKey = authority.PublicKeyB64(),
      .FabricRegistryRecordsJSON = std::move(records),
      .CurrentVersion = "1.0.0",
  };
}

// Forward envelopes as a control service answers.
std::string Answer(int64_t status, const std::string& body = "") {
  // A successful far-side answer: a raw control response with status and body, wrapped under
  // "payload".
  return base::json::Encode(base::json::Value::Object().Set(
      "payload", client::ToJSON(client::RawControlResponse{.StatusCode = status, .Body = body})));
}
// An envelope with only an "error" key. The ordering tests show the client treats it as that
// endpoint failing and reports it as "fabric service <name> at <address>: <text>".
std::string FarError(const std::string& text) {
  return base::json::Encode(base::json::Value::Object().Set("error", base::json::Value::String(text)));
}

// The JSON a control service returns as the body when it delivers an artifact.
std::string EnvelopeBody(const fabricArtifactEnvelope& e) { return base::json::Encode(ToJSON(e)); }

struct SeenRequest {
  std::string address;
  client::RawControlRequest request;
};

// ScriptedCluster answers probes at every scripted address and control
// requests through a per-address handler, recording what arrived where.
class ScriptedCluster {
 public:
  using Handler = std::function<std::string(const client::RawControlRequest&)>;

  // Pings get a pong echoing their sequence and payload, and each ping is counted. Data frames are
  // parsed into a RawControlRequest and recorded with the address, and the handler's string goes
  // back on the same stream and sequence as a control frame. Any other frame type gets no reply.
  void Peer(const std::string& address, Handler handler) {
    transport_.Script(
        address, testsupport::PeerScript{.respond = [this, address, handler](const fabric::Frame& f,
                                                                             testsupport::ScriptedFabricSession& s) {
          if (f.Type == fabric::FramePing) {
            ++pings_;
            s.Deliver({.Type = fabric::FramePong, .Sequence = f.Sequence, .Payload = f.Payload});
          } else if (f.Type == fabric::FrameData) {
            client::RawControlRequest req;
            auto parsed = base::json::Parse(f.Payload);
            // A payload that does not parse fails the test, but a default request is still
            // recorded and answered.
            EXPECT_TRUE(parsed.ok());
            if (parsed.ok()) {
              // FromJSON returns an error on failure, so EXPECT_FALSE asserts the decode worked.
              EXPECT_FALSE(client::FromJSON(*parsed, &req));
            }
            {
              // seen_ is guarded by mu_, the same mutex Seen takes when it copies the list.
              std::lock_guard lk(mu_);
              seen_.push_back({address, req});
            }
            s.Deliver({.Type = fabric::FrameData,
                       .TrafficClass = fabric::TrafficClassControl,
                       .StreamID = f.StreamID,
                       .Sequence = f.Sequence,
                       .Payload = handler(req)});
          }
          return base::Error{};
        }});
  }
  void Down(const std::string& address, const std::string& err) {
    // Connecting to this address fails with err, so no request ever arrives there and it never
    // shows in Addresses.
    transport_.Script(address, testsupport::PeerScript{.connectErr = base::Error::New(err)});
  }

  // Each call of the factory is counted in made_. The shared_ptr has a no-op deleter, so the
  // client never deletes the cluster's transport, and the cluster must outlive every use of what
  // the factory returns.
  UpdateFabricTransportFactory Factory() {
    return [this](const UpdateRequest&) {
      ++made_;
      return std::shared_ptr<mesh::FabricTransport>(&transport_, [](mesh::FabricTransport*) {});
    };
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Addresses in the order requests arrived, which the ordering tests compare against.
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& s : Seen()) out.push_back(s.address);
    return out;
  }
  int TransportsMade() const { return made_; }
  int Pings() const { return pings_.load(); }

 private:
  std::atomic<int> pings_{0};
  testsupport::ScriptedFabricTransport transport_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int made_ = 0;
};

// ---------------------------------------------------------------- paths

TEST(UpdateClientPaths, SegmentsAndQueriesAreEscaped) {
  // IDs holding '/', ';', '?' and a space check segment escaping; the prefix shows them as %2F,
  // %3B, %3F and %20.
  UpdateRequest base{.ClusterID = "east/1;x",
                     .NodeID = "node/1?x y",
                     .Product = "zel-node-agent",
                     .CurrentVersion = "",
                     .OS = "linux",
                     .Arch = "amd64",
                     .InstallType = "docker"};
  const std::string prefix = "/clusters/east%2F1%3Bx/nodes/node%2F1%3Fx%20y/updates";
  NodeUpdatePlan byID{.Product = "zel-node-agent",
                      .TargetVersion = "1.2.0",
                      .Artifact = ReleaseArtifact{.ID = " art/1 ", .Product = "zel-node-agent"}};
  // A blank artifact id and a blank plan product push the path to the selector form and fall back
  // to the request's product.
  NodeUpdatePlan bySelector{.Product = " ", .TargetVersion = "1.2.0+build 5", .Artifact = ReleaseArtifact{.ID = "  "}};

  struct Case {
    const char* name;
    std::function<std::string()> path{};
    std::string want{};
  };
  // Plan queries list their keys in alphabetical order, always include current_version even when
  // empty, and always add executor_capabilities=fabric_artifact. Query values are form-encoded, so
  // a space becomes '+' while '/' and '+' become %2F and %2B. In path segments the sub-delims
  // $&+:=@ stay, while ',' and the two non-ASCII bytes are percent-encoded in upper-case hex. An
  // artifact id is trimmed before escaping, so " art/1 " becomes art%2F1.
  const std::vector<Case> cases = {
      {.name = "plan: empty version present, no channel",
       .path = [&] { return nodeUpdatePlanPath(base); },
       .want = prefix + "/plan?arch=amd64&current_version=&executor_capabilities=fabric_artifact&install_type=docker"
                        "&os=linux&product=zel-node-agent"},
      {.name = "plan: channel sorted in and form-encoded",
       .path =
           [&] {
             UpdateRequest r = base;
             r.Channel = "beta 1/2";
             r.CurrentVersion = "0.2.355-rescue-hold";
             return nodeUpdatePlanPath(r);
           },
       .want = prefix + "/plan?arch=amd64&channel=beta+1%2F2&current_version=0.2.355-rescue-hold"
                        "&executor_capabilities=fabric_artifact&install_type=docker&os=linux&product=zel-node-agent"},
      {.name = "status", .path = [&] { return nodeUpdateStatusPath(base); }, .want = prefix + "/status"},
      {.name = "sub-delims that stay, non-ASCII bytes that do not",
       .path =
           [&] {
             UpdateRequest r = base;
             r.ClusterID = "a$&+:=@b";
             r.NodeID = "n\xc3\xa9,1";
             return nodeUpdateStatusPath(r);
           },
       .want = "/clusters/a$&+:=@b/nodes/n%C3%A9%2C1/updates/status"},
      {.name = "artifact by trimmed id",
       .path = [&] { return fabricArtifactPath(base, byID); },
       .want = prefix + "/artifacts/art%2F1/content"},
      {.name = "artifact by selector: blank plan product falls back to the request's",
       .path = [&] { return fabricArtifactPath(base, bySelector); },
       .want = prefix + "/artifact/content?arch=amd64&install_type=docker&os=linux&product=zel-node-agent"
                        "&version=1.2.0%2Bbuild+5"},
      {.name = "artifact by selector without an artifact: the plan's product wins",
       .path =
           [&] {
             // No artifact at all, so the plan's own product, zel-host-agent, names what is asked
             // for.
             NodeUpdatePlan p{.Product = "zel-host-agent", .TargetVersion = "2.0.0"};
             return fabricArtifactPath(base, p);
           },
       .want = prefix + "/artifact/content?arch=amd64&install_type=docker&os=linux&product=zel-host-agent"
                        "&version=2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path(), c.want);
  }
}

// ---------------------------------------------------------------- preferred endpoints

TEST(UpdateClientPreferred, RanksByPreferredAddresses) {
  // Endpoint c's address carries blanks and a trailing slash, to show that normalizing applies to
  // resolved addresses too.
  const std::vector<FabricRegistryEndpoint> resolved = {
      Endpoint("a", "quic://10.0.0.1:7443"), Endpoint("b", "quic://10.0.0.2:7443"),
      Endpoint("c", " quic://10.0.0.3:7443/ "), Endpoint("d", "quic://10.0.0.4:7443")};
  struct Case {
    const char* name;
    std::vector<FabricRegistryEndpoint> endpoints{};
    std::vector<std::string> preferred{};
    std::vector<std::string> want{};
  };
  const std::vector<Case> cases = {
      {.name = "no preferred entries", .endpoints = resolved, .preferred = {}, .want = {"a", "b", "c", "d"}},
      {.name = "one endpoint", .endpoints = {resolved[2]}, .preferred = {"quic://10.0.0.9:7443"}, .want = {"c"}},
      {.name = "blanks and trailing slashes are ignored on both sides",
       .endpoints = resolved,
       .preferred = {"  quic://10.0.0.3:7443//  ", "quic://10.0.0.2:7443/"},
       .want = {"c", "b", "a", "d"}},
      {.name = "letter case counts",
       .endpoints = resolved,
       .preferred = {"QUIC://10.0.0.4:7443"},
       .want = {"a", "b", "c", "d"}},
      {.name = "first occurrence decides the rank",
       .endpoints = resolved,
       .preferred = {"quic://10.0.0.4:7443", "quic://10.0.0.1:7443", "quic://10.0.0.4:7443"},
       .want = {"d", "a", "b", "c"}},
      {.name = "only blank entries", .endpoints = resolved, .preferred = {" ", "/", ""}, .want = {"a", "b", "c", "d"}},
      {.name = "unranked keep resolved order after the ranked",
       .endpoints = resolved,
       .preferred = {"quic://10.0.0.9:7443", "quic://10.0.0.2:7443"},
       .want = {"b", "a", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& e : preferredUpdateServiceEndpoints(c.endpoints, c.preferred)) got.push_back(e.EndpointID);
    EXPECT_EQ(got, c.want);
  }
}

// ---------------------------------------------------------------- key decoder

TEST(UpdateClientKey, DecodesThreeBase64FormsOfExactly32Bytes) {
  // Bytes whose encodings hold '+' and '/', so the URL-safe form differs.
  std::string key;
  // Sixteen repetitions of two bytes make a 32-byte key.
  for (int i = 0; i < 16; ++i) key += "\xfb\xff";
  const std::string urlRaw = base::Base64Encode(key, base::Base64Kind::kRawURL);
  // Proves the URL-safe encoding holds '-' or '_', so accepting it is not the same as accepting
  // the standard form.
  ASSERT_NE(urlRaw.find_first_of("-_"), std::string::npos);
  const testsupport::TempDir stateTmp;
  const std::string& stateDir = stateTmp.path();
  // The identity file holds the standard padded form, used when the request's own key is blank.
  testsupport::WriteIdentityFile(stateDir, {.authority_key = base::Base64Encode(key)});
  const testsupport::TempDir emptyStateTmp;
  const std::string& emptyStateDir = emptyStateTmp.path();

  const std::string kRequired = "cluster authority public key is required for fabric registry records";
  const std::string kInvalid = "cluster authority public key must be base64 Ed25519 public key";
  struct Case {
    const char* name;
    UpdateRequest request{};
    std::string wantErr{};
  };
  // Three forms decode to the key: standard padded (surrounding blanks are trimmed), standard
  // unpadded and URL-safe unpadded. URL-safe padded is refused, as are 31 or 33 bytes, with the
  // same message. A blank key falls back to identity.json in StateDir, and it is "required" when
  // there is no state dir or the identity file is absent.
  const std::vector<Case> cases = {
      {.name = "standard padded with blanks",
       .request = {.ClusterAuthorityPublicKey = " " + base::Base64Encode(key) + "\n"}},
      {.name = "standard unpadded",
       .request = {.ClusterAuthorityPublicKey = base::Base64Encode(key, base::Base64Kind::kRawStd)}},
      {.name = "URL-safe unpadded", .request = {.ClusterAuthorityPublicKey = urlRaw}},
      {.name = "from identity.json when the option is blank",
       .request = {.StateDir = stateDir, .ClusterAuthorityPublicKey = "  "}},
      {.name = "31 bytes",
       .request = {.ClusterAuthorityPublicKey = base::Base64Encode(key.substr(0, 31))},
       .wantErr = kInvalid},
      {.name = "33 bytes",
       .request = {.ClusterAuthorityPublicKey = base::Base64Encode(key + "x")},
       .wantErr = kInvalid},
      {.name = "URL-safe padded is none of the three forms",
       .request = {.ClusterAuthorityPublicKey = base::Base64Encode(key, base::Base64Kind::kURL)},
       .wantErr = kInvalid},
      {.name = "not base64", .request = {.ClusterAuthorityPublicKey = "not a key!"}, .wantErr = kInvalid},
      {.name = "blank without state dir", .request = {.ClusterAuthorityPublicKey = " "}, .wantErr = kRequired},
      {.name = "blank, state dir without identity", .request = {.StateDir = emptyStateDir}, .wantErr = kRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeUpdateFabricRegistryPublicKey(c.request);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Each accepted form decodes to the same 32 bytes.
      EXPECT_EQ(*got, key);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

// ---------------------------------------------------------------- artifact envelopes

TEST(UpdateClientArtifact, EnvelopeChecksAndTemporaryFile) {
  // 28 bytes are 9 groups of three plus one byte left over, so the padded encoding ends in "==".
  const std::string data = "docker image archive bytes!\n";  // 28 bytes: padded base64 ends in "="
  const std::string digest = base::Sha256Hex(data);
  std::string upper = digest;
  // An upper-case copy of the digest, to show that the plan digest is compared without regard to
  // case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string padded = base::Base64Encode(data);
  ASSERT_EQ(padded.back(), '=');
  const std::string unpadded = base::Base64Encode(data, base::Base64Kind::kRawStd);
  // A well-formed hex digest that matches nothing.
  const std::string wrongDigest(64, 'a');

  struct Case {
    const char* name;
    std::string planDigest{};
    int64_t planSize = 0;
    fabricArtifactEnvelope envelope{};
    std::string wantErr = "";  // prefix
  };
  // The plan's expected size and digest outrank the envelope's, and the envelope's are used only
  // when the plan has none; a plan digest of blanks counts as none. Size is checked before the
  // digest, so a wrong size of 27 is reported even though the digest is wrong too. Expected errors
  // are message prefixes, because the decode error carries detail after the colon.
  const std::vector<Case> cases = {
      {.name = "padded, no expectations", .envelope = {.DataBase64 = padded}},
      {.name = "unpadded with blanks around", .envelope = {.DataBase64 = "  " + unpadded + "\n"}},
      {.name = "plan digest in upper case matches",
       .planDigest = upper,
       .planSize = 28,
       .envelope = {.DataBase64 = padded}},
      {.name = "plan expectations outrank wrong envelope ones",
       .planDigest = digest,
       .planSize = 28,
       .envelope = {.DataBase64 = padded, .SHA256 = wrongDigest, .SizeBytes = 5}},
      {.name = "size is checked before the digest",
       .planDigest = wrongDigest,
       .planSize = 27,
       .envelope = {.DataBase64 = padded},
       .wantErr = "fabric artifact size mismatch: got 28 want 27"},
      {.name = "envelope size when the plan has none",
       .envelope = {.DataBase64 = padded, .SizeBytes = 29},
       .wantErr = "fabric artifact size mismatch: got 28 want 29"},
      {.name = "envelope digest when the plan has none",
       .planDigest = "  ",
       .envelope = {.DataBase64 = padded, .SHA256 = wrongDigest},
       .wantErr = "fabric artifact checksum mismatch: got " + digest + " want " + wrongDigest},
      {.name = "plan digest mismatch",
       .planDigest = wrongDigest,
       .planSize = 28,
       .envelope = {.DataBase64 = padded},
       .wantErr = "fabric artifact checksum mismatch: got " + digest + " want " + wrongDigest},
      {.name = "not base64", .envelope = {.DataBase64 = "!!!!"}, .wantErr = "decode fabric artifact payload: "},
  };
  // The checks below show written files land in tmp.path() and that its file list starts empty for
  // every case.
  ScopedTmpDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = writeFabricArtifact(c.planDigest, c.planSize, c.envelope);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      // rfind at position 0 tests that the message starts with the expected prefix.
      EXPECT_EQ(got.error().message().rfind(c.wantErr, 0), 0u) << got.error().message();
      // A refused envelope leaves no temporary file behind, whichever check refused it.
      EXPECT_TRUE(tmp.Files().empty()) << "a refused artifact leaves no file";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(base::DirName(*got), tmp.path());
    EXPECT_EQ(tmp.Files().size(), 1u);
    // The file name starts with kFabricArtifactTempPattern and is readable only by its owner.
    EXPECT_EQ(tmp.Files()[0].rfind(kFabricArtifactTempPattern, 0), 0u) << tmp.Files()[0];
    EXPECT_EQ(testsupport::FileMode(*got), 0600u);
    auto content = base::ReadFile(*got);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, data);
    ::unlink(got->c_str());
  }
}

// TMPDIR points at a subdirectory that does not exist, so creating the temporary file must fail.
TEST(UpdateClientArtifact, UnwritableTemporaryDirectoryFailsCleanly) {
  ScopedTmpDir tmp;
  ::setenv("TMPDIR", (tmp.path() + "/missing").c_str(), 1);
  auto got = writeFabricArtifact("", 0, {.DataBase64 = base::Base64Encode("x")});
  ASSERT_FALSE(got.ok());
  // The error names the open of the temporary file pattern under that TMPDIR; its prefix is the
  // same one the leftover cleanup removes.
  EXPECT_EQ(got.error().message().rfind("open " + tmp.path() + "/missing/zel-fabric-update-artifact-*", 0), 0u)
      << got.error().message();
  // The failed open creates nothing in the parent directory.
  EXPECT_TRUE(tmp.Files().empty());
}

// ---------------------------------------------------------------- routes without records

TEST(UpdateClientRoutes, NoRecordsMeansNoRoute) {
  testsupport::TestAuthority authority;
  ScriptedCluster cluster;
  // A request whose records are only blanks, and so has none.
  UpdateRequest request = BaseRequest(authority, "  ");
  NodeUpdatePlan plan = testsupport::SamplePlan();  // carries records of its own
  const base::Context ctx = base::Context::Background();

  UpdateFabricRawResult raw;
  // No error comes back, but RouteAvailable false says there was nothing to send the request to.
  EXPECT_FALSE(updateRawViaFabric(ctx, "GET", "/x", "", request, "control-api", &raw, cluster.Factory()));
  EXPECT_FALSE(raw.RouteAvailable);

  // The plan fetch and the status report resolve the request first, and
  // its validation already insists on records.
  const std::string missing = "missing required update settings: fabric-registry-records-json";
  // Plan fetch and status report fail in request validation before any route is considered.
  auto fetched = FetchNodeUpdatePlan(ctx, request, cluster.Factory());
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), missing);
  EXPECT_EQ(ReportNodeUpdateStatusForRequest(ctx, request, {.Product = "zel-node-agent"}, cluster.Factory()).message(),
            missing);

  UpdateArtifactDownload download;
  // The plan's own records are not used as a fallback when the request has none.
  EXPECT_EQ(downloadUpdateArtifact(ctx, request, plan, &download, cluster.Factory()).message(),
            "fabric update artifact unavailable")
      << "records from the plan are not used when the request has none";
  // The fabric variant names the three services it would have tried, in the order it tries them.
  EXPECT_EQ(downloadUpdateArtifactViaFabric(ctx, request, plan, &download, cluster.Factory()).message(),
            "fabric update artifact unavailable: no update-cache/update-store/control-api route");
  plan.Artifact.reset();
  // With no artifact in the plan, the missing artifact is reported before the missing route.
  EXPECT_EQ(downloadUpdateArtifact(ctx, request, plan, &download, cluster.Factory()).message(),
            "update plan has no artifact");
  // None of these calls got as far as making a transport.
  EXPECT_EQ(cluster.TransportsMade(), 0);
}

// ---------------------------------------------------------------- scripted sequences

class UpdateClientScriptedTest : public ::testing::Test {
 protected:
  // A 60-second deadline for every request of these tests.
  const base::Context ctx_ = base::Context::Background().WithTimeout(60s);
  testsupport::TestAuthority authority_;
  ScriptedCluster cluster_;
};

TEST_F(UpdateClientScriptedTest, EndpointsTriedInOrderUntilOneAnswers) {
  const std::string a = "quic://10.0.0.1:7443", b = "quic://10.0.0.2:7443", c = "quic://10.0.0.3:7443";
  // The rising priorities 1, 2 and 3 make a, b, c the order tried when nothing is preferred.
  const std::string records = SignedRecords(
      IssuerFor(authority_), {{"control-api", {Endpoint("a", a, 1), Endpoint("b", b, 2), Endpoint("c", c, 3)}}});
  struct Case {
    const char* name;
    std::function<void(ScriptedCluster&)> script{};
    std::vector<std::string> preferred{};
    std::vector<std::string> wantAddresses{};  // where requests arrived, in order
    std::string wantErr{};
    int64_t wantStatus = 0;
  };
  // A far-side error moves on to the next endpoint, while any real response, even 404, ends the
  // walk with that status and no error, so c is never asked in the first case. A dial failure
  // leaves no arrival, which is why b is absent when every endpoint fails, and the reported error
  // is the last endpoint's. An envelope that is not JSON, or a payload that is not a response,
  // also moves on. A preferred c with a trailing slash is tried first and answers.
  const std::vector<Case> cases = {
      {.name = "far-side error, then an answer",
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(a, [](const auto&) { return FarError("backend unavailable"); });
             s.Peer(b, [](const auto&) { return Answer(404, R"({"error":"no plan"})"); });
             s.Peer(c, [](const auto&) { return Answer(200, "{}"); });
           },
       .wantAddresses = {a, b},
       .wantStatus = 404},
      {.name = "every endpoint fails: the last error",
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(a, [](const auto&) { return FarError("first failure"); });
             s.Down(b, "dial refused");
             s.Peer(c, [](const auto&) { return FarError("last failure"); });
           },
       .wantAddresses = {a, c},
       .wantErr = "fabric service control-api at " + c + ": last failure"},
      {.name = "envelope that is not JSON, then a response that is not one",
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(a, [](const auto&) { return std::string("not json"); });
             s.Peer(b, [](const auto&) { return std::string(R"({"payload":[1]})"); });
             s.Peer(c, [](const auto&) { return Answer(204); });
           },
       .wantAddresses = {a, b, c},
       .wantStatus = 204},
      {.name = "preferred endpoint first",
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(a, [](const auto&) { return Answer(200, "{}"); });
             s.Peer(b, [](const auto&) { return Answer(200, "{}"); });
             s.Peer(c, [](const auto&) { return Answer(201, "{}"); });
           },
       .preferred = {c + "/"},
       .wantAddresses = {c},
       .wantStatus = 201},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedCluster cluster;
    tc.script(cluster);
    UpdateRequest request = BaseRequest(authority_, records);
    request.PreferredUpdateServiceEndpoints = tc.preferred;
    UpdateFabricRawResult raw;
    base::Error err =
        updateRawViaFabric(ctx_, "POST", "/p", R"({ "k" : 1 })", request, " Control-API ", &raw, cluster.Factory());
    EXPECT_TRUE(raw.RouteAvailable);
    EXPECT_EQ(err.message(), tc.wantErr);
    EXPECT_EQ(raw.Response.StatusCode, tc.wantStatus);
    EXPECT_EQ(cluster.Addresses(), tc.wantAddresses);
    // One transport serves every endpoint tried within one call.
    EXPECT_EQ(cluster.TransportsMade(), 1);
    // No ping precedes a request; the request itself shows whether the endpoint lives.
    EXPECT_EQ(cluster.Pings(), 0) << "the request itself proves an endpoint live";
    for (const auto& seen : cluster.Seen()) {
      EXPECT_EQ(seen.request.Method, "POST");
      EXPECT_EQ(seen.request.Path, "/p");
      // The body arrives re-encoded as compact JSON, without the blanks it was sent with.
      EXPECT_EQ(seen.request.Body, R"({"k":1})");
    }
  }
}

// ScopedRecords signs control-api records of cluster-test, one per scope.
std::string ScopedRecords(const RegistryIssuer& issuer,
                          const std::vector<std::pair<std::string, FabricRegistryEndpoint>>& scoped) {
  // One control-api record per scope, each with a single endpoint and the same one-hour validity
  // as SignedRecords.
  std::vector<mesh::FabricRegistryGossipRecord> records;
  for (const auto& [scope, endpoint] : scoped) {
    auto r = testsupport::MakeRegistryRecord({.cluster = "cluster-test",
                                              .service = "control-api",
                                              .scope = scope,
                                              .role = issuer.role,
                                              .endpoints = {endpoint}});
    r.IssuedAt = base::Time::Now().Add(-1h);
    r.ExpiresAt = base::Time::Now().Add(1h);
    issuer.SignInto(r);
    records.push_back(std::move(r));
  }
  return testsupport::EncodeRegistryRecords(records);
}

// Without a probe round trip, the scope a request is served from is still the
// one a probe would have chosen: a cluster record none of whose endpoints
// answers yields to the farm record, while one that answers (even with an
// error) decides. Every request of the run starts from the top again.
TEST_F(UpdateClientScriptedTest, RecordThatGivesNoAnswerYieldsToTheNextScope) {
  const std::string near = "quic://10.0.4.1:7443", far = "quic://10.0.4.2:7443";
  const std::string records =
      ScopedRecords(IssuerFor(authority_), {{"cluster", Endpoint("near", near)}, {"farm", Endpoint("far", far)}});
  struct Case {
    const char* name;
    std::function<void(ScriptedCluster&)> script{};
    std::vector<std::string> wantAddresses{};  // over two requests of one run
    std::string wantErr{};
  };
  // A cluster record whose endpoint cannot be dialed yields to the farm record, while an endpoint
  // that answers, even with an error, ends the walk. The choice is made again for each request, so
  // both requests show the same outcome. When nothing answers, the farm endpoint's error is the
  // last one.
  const std::vector<Case> cases = {
      {.name = "cluster endpoint down: the farm record serves both requests",
       .script =
           [&](ScriptedCluster& s) {
             s.Down(near, "dial refused");
             s.Peer(far, [](const auto&) { return Answer(200, "{}"); });
           },
       .wantAddresses = {far, far}},
      {.name = "cluster endpoint answers with an error: it decides",
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(near, [](const auto&) { return FarError("backend unavailable"); });
             s.Peer(far, [](const auto&) { return Answer(200, "{}"); });
           },
       .wantAddresses = {near, near},
       .wantErr = "fabric service control-api at " + near + ": backend unavailable"},
      {.name = "nothing answers: the last error",
       .script =
           [&](ScriptedCluster& s) {
             s.Down(near, "dial refused");
             s.Down(far, "no route");
           },
       .wantErr = "fabric service control-api at " + far + ": no route"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedCluster cluster;
    tc.script(cluster);
    // One UpdateFabric shared by both requests of the run, so the factory is asked for a transport
    // once.
    UpdateFabric fabric(cluster.Factory());
    for (int i = 0; i < 2; i++) {
      UpdateFabricRawResult raw;
      base::Error err = updateRawViaFabric(ctx_, "GET", "/p", "", BaseRequest(authority_, records), "", &raw, fabric);
      EXPECT_EQ(err.message(), tc.wantErr);
      // A request that ends in an error leaves the status code at 0.
      EXPECT_EQ(raw.Response.StatusCode, tc.wantErr.empty() ? 200 : 0);
    }
    EXPECT_EQ(cluster.Addresses(), tc.wantAddresses);
    EXPECT_EQ(cluster.TransportsMade(), 1);
    EXPECT_EQ(cluster.Pings(), 0);
  }
}

TEST_F(UpdateClientScriptedTest, RegistryTrustDecidesWhetherAServiceHasEndpoints) {
  const std::string cp = "quic://10.0.1.1:7443";
  testsupport::TestAuthority other;
  struct Case {
    const char* name;
    std::string records{};
    std::string service{};
    std::string wantErr{};
  };
  // Records signed by another key, or for a service the signer's role may not sign, leave the
  // service with no endpoints rather than failing the decode. An empty service name falls back to
  // control-api, as the first case's message shows. update-authority may sign update-store
  // records. A record of one service does not serve another. Records that do not decode report a
  // decode error prefix.
  const std::vector<Case> cases = {
      {.name = "records signed by another key",
       .records = SignedRecords(IssuerFor(other), {{"control-api", {Endpoint("cp", cp)}}}),
       .service = "",
       .wantErr = "fabric service control-api has no reachable endpoints"},
      {.name = "update-authority may not sign control-api records",
       .records = SignedRecords(IssuerFor(authority_, "update-authority"), {{"control-api", {Endpoint("cp", cp)}}}),
       .service = "control-api",
       .wantErr = "fabric service control-api has no reachable endpoints"},
      {.name = "update-authority signs update-store records",
       .records = SignedRecords(IssuerFor(authority_, "update-authority"), {{"update-store", {Endpoint("cp", cp)}}}),
       .service = "update-store"},
      {.name = "a record of one service does not serve another",
       .records = SignedRecords(IssuerFor(authority_), {{"update-cache", {Endpoint("cp", cp)}}}),
       .service = "control-api",
       .wantErr = "fabric service control-api has no reachable endpoints"},
      {.name = "records that do not decode",
       .records = R"({"not":"an array"})",
       .service = "control-api",
       .wantErr = "decode fabric registry bootstrap records: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedCluster cluster;
    cluster.Peer(cp, [](const auto&) { return Answer(200, "{}"); });
    UpdateFabricRawResult raw;
    base::Error err = updateRawViaFabric(ctx_, "GET", "/p", "", BaseRequest(authority_, tc.records), tc.service, &raw,
                                         cluster.Factory());
    // A route is available in every case, even when trust leaves no endpoint to send to.
    EXPECT_TRUE(raw.RouteAvailable);
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(raw.Response.StatusCode, 200);
    } else {
      EXPECT_EQ(err.message().rfind(tc.wantErr, 0), 0u) << err.message();
      // A refused or mismatched record means no request reaches the endpoint.
      EXPECT_TRUE(cluster.Seen().empty());
    }
  }
}

TEST_F(UpdateClientScriptedTest, ArtifactServicesWalkedInOrder) {
  const std::string cache = "quic://10.0.2.1:7443", store = "quic://10.0.2.2:7443", control = "quic://10.0.2.3:7443";
  const std::string data = "image tar";
  NodeUpdatePlan plan = testsupport::SamplePlan();
  // Blank plan records, so the request's records decide where the artifact is fetched.
  plan.FabricRegistryRecords = "";
  plan.Artifact->ID = "art-1";
  plan.Artifact->SHA256 = base::Sha256Hex(data);
  plan.Artifact->SizeBytes = static_cast<int64_t>(data.size());
  const fabricArtifactEnvelope good{.DataBase64 = base::Base64Encode(data), .DistributorID = "store-7"};
  // Differs from data in one byte of the same length, so only the checksum can catch it.
  const fabricArtifactEnvelope corrupt{.DataBase64 = base::Base64Encode("image taR"), .DistributorID = "cache-3"};
  const std::string allThree = SignedRecords(IssuerFor(authority_), {{"update-cache", {Endpoint("c", cache)}},
                                                                     {"update-store", {Endpoint("s", store)}},
                                                                     {"control-api", {Endpoint("k", control)}}});

  struct Case {
    const char* name;
    std::string records{};
    std::function<void(ScriptedCluster&)> script{};
    std::vector<std::string> wantAddresses{};
    std::vector<std::string> wantDistributors{};
    std::string wantErr{};
  };
  // Services are asked in the order update-cache, update-store, control-api. Unlike a raw request,
  // an artifact answer of 404 or another failure status, or an envelope that fails its checks,
  // moves on to the next service. Distributor ids are gathered from every envelope received, even
  // a corrupt one. When every service fails, the last one's error is returned. Services with no
  // records are skipped, and the final message is the last such service's, even though
  // update-cache had answered with an error.
  const std::vector<Case> cases = {
      {.name = "cache 404, store delivers",
       .records = allThree,
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(cache, [](const auto&) { return Answer(404, R"({"error":"not cached"})"); });
             s.Peer(store, [&](const auto&) { return Answer(200, EnvelopeBody(good)); });
             s.Peer(control, [&](const auto&) { return Answer(200, EnvelopeBody(good)); });
           },
       .wantAddresses = {cache, store},
       .wantDistributors = {"store-7"}},
      {.name = "all fail: the control API's error, distributors gathered",
       .records = allThree,
       .script =
           [&](ScriptedCluster& s) {
             s.Peer(cache, [&](const auto&) { return Answer(200, EnvelopeBody(corrupt)); });
             s.Peer(store, [](const auto&) { return Answer(500); });
             s.Peer(control, [](const auto&) { return Answer(503); });
           },
       .wantAddresses = {cache, store, control},
       .wantDistributors = {"cache-3"},
       .wantErr = "fetch update artifact via fabric service control-api: status 503"},
      {.name = "services without records: the last service's message",
       .records = SignedRecords(IssuerFor(authority_), {{"update-cache", {Endpoint("c", cache)}}}),
       .script = [&](ScriptedCluster& s) { s.Peer(cache, [](const auto&) { return FarError("cache offline"); }); },
       .wantAddresses = {cache},
       .wantErr = "fabric service control-api has no reachable endpoints"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedTmpDir tmp;
    ScriptedCluster cluster;
    tc.script(cluster);
    UpdateArtifactDownload got;
    // The request is normalized before the download; the tests here always pass it that way.
    base::Error err =
        downloadUpdateArtifact(ctx_, BaseRequest(authority_, tc.records).Normalize(), plan, &got, cluster.Factory());
    EXPECT_EQ(err.message(), tc.wantErr);
    EXPECT_EQ(got.DistributorIDs, tc.wantDistributors);
    EXPECT_EQ(cluster.Addresses(), tc.wantAddresses);
    // The cache, store and control services share one transport within one download.
    EXPECT_EQ(cluster.TransportsMade(), 1) << "one transport for every service asked";
    EXPECT_EQ(cluster.Pings(), 0) << "no probe before a request";
    for (const auto& seen : cluster.Seen()) {
      EXPECT_EQ(seen.request.Method, "GET");
      // The plan names artifact id art-1, so every service is asked by id rather than by selector.
      EXPECT_EQ(seen.request.Path, "/clusters/cluster-test/nodes/node-1/updates/artifacts/art-1/content");
      EXPECT_EQ(seen.request.Body, "");
    }
    if (tc.wantErr.empty()) {
      auto content = base::ReadFile(got.Path);
      ASSERT_TRUE(content.ok());
      EXPECT_EQ(*content, data);
      ::unlink(got.Path.c_str());
    } else {
      // A failed download leaves no path and no temporary file.
      EXPECT_EQ(got.Path, "");
      EXPECT_TRUE(tmp.Files().empty());
    }
  }
}

TEST_F(UpdateClientScriptedTest, PlanRecordsReplaceRequestRecordsForArtifacts) {
  const std::string stale = "quic://10.0.3.1:7443", fresh = "quic://10.0.3.2:7443";
  const std::string data = "fresh";
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.Artifact->SHA256 = base::Sha256Hex(data);
  plan.Artifact->SizeBytes = 5;
  // Plan records, even with a leading blank, replace the request's records for the download.
  plan.FabricRegistryRecords = " " + SignedRecords(IssuerFor(authority_), {{"update-cache", {Endpoint("f", fresh)}}});
  // The stale endpoint from the request's records fails loudly if it is ever asked.
  cluster_.Peer(stale, [](const auto&) { return FarError("stale endpoint used"); });
  cluster_.Peer(fresh,
                [&](const auto&) { return Answer(200, EnvelopeBody({.DataBase64 = base::Base64Encode(data)})); });
  ScopedTmpDir tmp;
  UpdateArtifactDownload got;
  base::Error err = downloadUpdateArtifact(
      ctx_,
      BaseRequest(authority_, SignedRecords(IssuerFor(authority_), {{"update-cache", {Endpoint("s", stale)}}}))
          .Normalize(),
      plan, &got, cluster_.Factory());
  ASSERT_FALSE(err) << err.message();
  // Only the endpoint named by the plan's records was asked.
  EXPECT_EQ(cluster_.Addresses(), std::vector<std::string>{fresh});
  ::unlink(got.Path.c_str());
}

// ---------------------------------------------------------------- real QUIC

class UpdateClientQUICTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testfabric::TestFabricServer::Start();
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
    // Each control frame is parsed into a request (parse failures leave it at its defaults),
    // recorded, and answered by answer_, all under mu_ so SetAnswer can swap answers between
    // cases.
    srv_->SetControlHandler([this](const fabric::Frame& f) {
      client::RawControlRequest req;
      auto parsed = base::json::Parse(f.Payload);
      if (parsed.ok()) (void)client::FromJSON(*parsed, &req);
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      return answer_(req);
    });
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }
  void SetAnswer(std::function<std::string(const client::RawControlRequest&)> answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }
  std::vector<client::RawControlRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // One record for the given service, pointing at the test server and pinning its certificate
  // digest unless another pin is given.
  std::string Records(const std::string& service = "control-api", std::string pin = "") {
    return SignedRecords(IssuerFor(authority_),
                         {{service,
                           {FabricRegistryEndpoint{.EndpointID = "sim-1",
                                                   .Address = "quic://" + srv_->Addr(),
                                                   .Transport = "quic",
                                                   .PeerCertSHA256 = pin.empty() ? srv_->CertSHA256() : pin}}}});
  }

  const base::Context ctx_ = base::Context::Background().WithTimeout(60s);
  testsupport::TestAuthority authority_;
  std::unique_ptr<testfabric::TestFabricServer> srv_;
  std::mutex mu_;
  std::vector<client::RawControlRequest> seen_;
  // By default every request is answered with status 200 and an empty JSON object.
  std::function<std::string(const client::RawControlRequest&)> answer_ = [](const auto&) { return Answer(200, "{}"); };
};

TEST_F(UpdateClientQUICTest, FetchesAndVerifiesThePlanOfAnEscapedNode) {
  const testsupport::TempDir stateTmp;
  const std::string& stateDir = stateTmp.path();
  // The identity file supplies both the node id, with '/' and '?' in it, and the authority key;
  // the request sets neither.
  testsupport::WriteIdentityFile(stateDir, {.node_id = "node/1?x", .authority_key = authority_.PublicKeyB64()});
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.NodeID = "node/1?x";
  testsupport::SignPlan(&plan, authority_);
  NodeUpdatePlan tampered = plan;
  // Changed after signing, so the signature no longer covers the payload.
  tampered.TargetVersion = "9.9.9";
  auto response = [](const NodeUpdatePlan& p) {
    return base::json::Encode(base::json::Value::Object().Set("node_update_plan", ToJSON(p)));
  };

  UpdateRequest request{.ClusterID = "cluster-test",
                        .StateDir = stateDir,
                        .FabricRegistryRecordsJSON = Records(),
                        .CurrentVersion = "1.0.0"};
  struct Case {
    const char* name;
    std::string answer{};
    std::string wantErr{};
  };
  // A signed plan is accepted. A plan changed after signing fails its authority check. A status
  // outside 2xx is refused even when the body holds the validly signed plan.
  const std::vector<Case> cases = {
      {.name = "signed plan", .answer = Answer(200, response(plan))},
      {.name = "tampered plan",
       .answer = Answer(200, response(tampered)),
       .wantErr = "update plan authority payload mismatch"},
      {.name = "status outside 2xx",
       .answer = Answer(503, response(plan)),
       .wantErr = "fetch update plan via fabric: status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer([&](const auto&) { return c.answer; });
    // No factory is passed, so the client dials the real QUIC server.
    auto got = FetchNodeUpdatePlan(ctx_, request);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->NodeID, "node/1?x");
      EXPECT_EQ(got->TargetVersion, "1.1.0");
      ASSERT_TRUE(got->Artifact);
      EXPECT_EQ(got->Artifact->SHA256, plan.Artifact->SHA256);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  auto seen = Seen();
  // Each case sent exactly one request to the server.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].Method, "GET");
  // The node id from the identity file is escaped in the path. The request set none of arch, os,
  // install type or product, yet the query carries these values.
  EXPECT_EQ(seen[0].Path,
            "/clusters/cluster-test/nodes/node%2F1%3Fx/updates/plan?arch=amd64&current_version=1.0.0"
            "&executor_capabilities=fabric_artifact&install_type=docker&os=linux&product=zel-node-agent");
  EXPECT_EQ(seen[0].Body, "");
}

TEST_F(UpdateClientQUICTest, PinThatDoesNotMatchTheServerIsRefused) {
  // A pin of 64 'a' characters that cannot match the server's certificate.
  UpdateRequest request = BaseRequest(authority_, Records("control-api", std::string(64, 'a')));
  auto got = FetchNodeUpdatePlan(ctx_, request);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message().empty());
  EXPECT_TRUE(Seen().empty()) << "no request reaches a server whose certificate is not the pinned one";
}

TEST_F(UpdateClientQUICTest, StatusReportBodyKeysInOrder) {
  NodeUpdateStatusRequest full{
      .Product = "zel-node-agent",
      .CurrentVersion = "1.0.0",
      .TargetVersion = "1.1.0",
      .Phase = "download",
      .Status = "failed",
      .AttemptID = "node-1:zel-node-agent:1.1.0:art-1",
      .ErrorMessage = "",
      .Payload = {{"reason", base::json::Value::String("new <release>")},
                  {"channel", base::json::Value::String("stable")}},
      .ObservedAt = base::ParseRFC3339("2026-03-01T10:00:00.500+02:00").value(),
  };
  struct Case {
    const char* name;
    NodeUpdateStatusRequest status{};
    int64_t answer{};
    std::string wantBody{};
    std::string wantErr{};
  };
  const std::vector<Case> cases = {
      {.name = "every key",
       .status = full,
       .answer = 202,
       .wantBody = R"({"product":"zel-node-agent","current_version":"1.0.0","target_version":"1.1.0",)"
                   R"("phase":"download","status":"failed","attempt_id":"node-1:zel-node-agent:1.1.0:art-1",)"
                   R"("error_message":"","payload":{"channel":"stable","reason":"new \u003crelease\u003e"},)"
                   R"("observed_at":"2026-03-01T10:00:00.5+02:00"})"},
      {.name = "omitted keys",
       .status = {.Product = "zel-node-agent", .Phase = "planned", .Status = "accepted", .RollbackVersion = "0.9.0"},
       .answer = 200,
       .wantBody = R"({"product":"zel-node-agent","phase":"planned","status":"accepted",)"
                   R"("rollback_version":"0.9.0","observed_at":"0001-01-01T00:00:00Z"})"},
      {.name = "refused",
       .status = {.Product = "zel-node-agent", .Phase = "planned", .Status = "accepted"},
       .answer = 500,
       .wantBody =
           R"({"product":"zel-node-agent","phase":"planned","status":"accepted","observed_at":"0001-01-01T00:00:00Z"})",
       .wantErr = "report update status via fabric: status 500"},
  };
  const UpdateRequest request = BaseRequest(authority_, Records());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer([&](const auto&) { return Answer(c.answer); });
    // An empty expected error means the report must succeed.
    EXPECT_EQ(ReportNodeUpdateStatusForRequest(ctx_, request, c.status).message(), c.wantErr);
    auto seen = Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Method, "POST");
    EXPECT_EQ(seen.back().Path, "/clusters/cluster-test/nodes/node-1/updates/status");
    EXPECT_EQ(seen.back().Body, c.wantBody);
  }
}

TEST_F(UpdateClientQUICTest, DownloadsAnArtifactFromTheStore) {
  // 200 KiB of data, well below the frame limit, sent over the real connection.
  const std::string data(200 * 1024, 'z');
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.FabricRegistryRecords = "";
  // No id, digest or size in the plan, so the artifact is asked for by selector, and only the
  // envelope's own size and digest check it.
  plan.Artifact->ID = "";
  plan.Artifact->SHA256 = "";
  plan.Artifact->SizeBytes = 0;
  SetAnswer([&](const auto&) {
    // The unpadded standard base64 form is accepted from a real service too.
    return Answer(200, EnvelopeBody({.DataBase64 = base::Base64Encode(data, base::Base64Kind::kRawStd),
                                     .SHA256 = base::Sha256Hex(data),
                                     .SizeBytes = static_cast<int64_t>(data.size()),
                                     .DistributorID = "store-1"}));
  });
  ScopedTmpDir tmp;
  UpdateArtifactDownload got;
  base::Error err =
      downloadUpdateArtifact(ctx_, BaseRequest(authority_, Records("update-store")).Normalize(), plan, &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.DistributorIDs, std::vector<std::string>{"store-1"});
  EXPECT_EQ(testsupport::FileMode(got.Path), 0600u);
  auto content = base::ReadFile(got.Path);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, data);
  ::unlink(got.Path.c_str());
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The selector path carries the plan's target version, 1.1.0.
  EXPECT_EQ(seen[0].Path,
            "/clusters/cluster-test/nodes/node-1/updates/artifact/content?arch=amd64&install_type=docker&os=linux"
            "&product=zel-node-agent&version=1.1.0");
}

// One run against three services at one address and certificate, each its
// own registry endpoint: one QUIC connection, one stream per request, and no
// frame but the requests and the connection's reverse hello (no probe).
TEST_F(UpdateClientQUICTest, OneRunMakesOneConnectionForServicesSharingAnAddress) {
  const std::string data = "artifact bytes";
  std::vector<ServiceRecord> services;
  // Three services, each its own registry endpoint, at the same address with the same certificate
  // pin.
  for (const char* service : {"control-api", "update-cache", "update-store"}) {
    services.push_back({service,
                        {FabricRegistryEndpoint{.EndpointID = std::string("sim-") + service,
                                                .Address = "quic://" + srv_->Addr(),
                                                .Transport = "quic",
                                                .PeerCertSHA256 = srv_->CertSHA256()}}});
  }
  const UpdateRequest request = BaseRequest(authority_, SignedRecords(IssuerFor(authority_), services)).Normalize();
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.FabricRegistryRecords = "";
  plan.Artifact->ID = "art-1";
  plan.Artifact->SHA256 = base::Sha256Hex(data);
  plan.Artifact->SizeBytes = static_cast<int64_t>(data.size());
  SetAnswer([&](const client::RawControlRequest& req) {
    if (req.Method == "POST") return Answer(202, "{}");
    return Answer(200, EnvelopeBody({.DataBase64 = base::Base64Encode(data)}));
  });

  ScopedTmpDir tmp;
  {
    // A default-constructed UpdateFabric shares one connection across every call that is given it.
    UpdateFabric fabric;
    UpdateFabricRawResult raw;
    ASSERT_FALSE(updateRawViaFabric(ctx_, "GET", "/plan", "", request, "control-api", &raw, fabric));
    UpdateArtifactDownload got;
    // The download asks update-cache first, and the shared server answers the GET with the
    // artifact, so one request fetches it.
    ASSERT_FALSE(downloadUpdateArtifact(ctx_, request, plan, &got, fabric));
    ::unlink(got.Path.c_str());
    ASSERT_FALSE(updateRawViaFabric(ctx_, "POST", "/status", "{}", request, "control-api", &raw, fabric));
    EXPECT_EQ(raw.Response.StatusCode, 202);
    // Waits for the reverse hello before the fabric goes out of scope, so the counts below are
    // settled.
    EXPECT_TRUE(srv_->WaitReverseHellos(1, 20s));
  }
  EXPECT_EQ(Seen().size(), 3u);
  EXPECT_EQ(srv_->Connections().size(), 1u);
  // Besides the requests, the connection's one reverse hello.
  EXPECT_EQ(srv_->ReverseHellos(), std::vector<std::string>{"node-1"});
  // Four streams and four frames: the three requests plus the one reverse hello.
  EXPECT_EQ(srv_->StreamsAccepted(), 4u);
  EXPECT_EQ(srv_->FramesReceived(), 4u);

  // Without the run's fabric every call makes its own connection.
  UpdateFabricRawResult raw;
  ASSERT_FALSE(updateRawViaFabric(ctx_, "GET", "/plan", "", request, "control-api", &raw));
  ASSERT_FALSE(updateRawViaFabric(ctx_, "GET", "/plan", "", request, "control-api", &raw));
  // Each of the two calls without a shared fabric opened its own connection, for three in all.
  EXPECT_EQ(srv_->Connections().size(), 3u);
}

// ---------------------------------------------------------------- frame limit

// The smallest answer that can carry an artifact, built with the same
// encoders the control services' answers go through, fits one frame for the
// largest size the agent accepts and no longer fits one byte later.
TEST(UpdateClientArtifact, LargestArtifactIsTheLargestOneFrameCarries) {
  // Without padding, 786389 bytes encode to 1048519 base64 characters, which with 57 bytes of JSON
  // fill 1048576 exactly. One more byte needs 1048520 characters, one over the limit.
  constexpr int64_t kLargest = 786389;  // floor((1 MiB - 57 bytes of JSON) * 3 / 4)
  EXPECT_EQ(kMaxFabricArtifactBytes, kLargest);
  auto answerFrame = [](int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    // The bytes vary with position, so the base64 is not a single repeated character.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    fabricArtifactEnvelope envelope{.DataBase64 = base::Base64Encode(data, base::Base64Kind::kRawStd)};
    client::RawControlResponse response{.StatusCode = 200, .Body = base::json::Encode(ToJSON(envelope))};
    base::json::Value answer = base::json::Value::Object();
    answer.Set("payload", client::ToJSON(response));
    return fabric::Frame{.Type = fabric::FrameData,
                         .TrafficClass = fabric::TrafficClassControl,
                         .StreamID = 3,
                         .Sequence = 1,
                         .Payload = base::json::Encode(answer)};
  };
  fabric::Frame largest = answerFrame(kLargest);
  EXPECT_FALSE(fabric::ValidateFrame(largest)) << largest.Payload.size();
  // Ties the frame built here to the minimal prefix and suffix the limit is derived from.
  EXPECT_EQ(largest.Payload.size(), kMinimalArtifactAnswerPrefix.size() + kMinimalArtifactAnswerSuffix.size() +
                                        static_cast<size_t>(kMaxFabricArtifactBase64))
      << "the answer built here is the minimal one the limit assumes";
  fabric::Frame over = answerFrame(kLargest + 1);
  // One byte more makes the payload too long for a frame.
  EXPECT_TRUE(base::Is(fabric::ValidateFrame(over), fabric::ErrInvalidPayloadLen)) << over.Payload.size();

  EXPECT_FALSE(checkFabricArtifactSize(kLargest));
  // Zero passes, so a plan that names no size is not refused here.
  EXPECT_FALSE(checkFabricArtifactSize(0)) << "a plan that names no size is left to the download's own checks";
  EXPECT_EQ(checkFabricArtifactSize(kLargest + 1).message(),
            "update artifact of 786390 bytes exceeds the 786389 bytes one fabric frame can carry");
}

// An artifact no frame can carry is refused before any service is asked,
// instead of failing late with a frame error.
TEST_F(UpdateClientScriptedTest, ArtifactTooLargeForAFrameIsNotRequested) {
  const std::string store = "quic://10.0.3.1:7443";
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.FabricRegistryRecords = "";
  // 40 MiB, which is 41943040 bytes, far over the 786389 that one frame carries.
  plan.Artifact->SizeBytes = 40 * 1024 * 1024;
  // The store fails loudly if it is ever asked.
  cluster_.Peer(store, [](const auto&) { return Answer(500, R"({"error":"must not be asked"})"); });
  const std::string records = SignedRecords(IssuerFor(authority_), {{"update-store", {Endpoint("s", store)}}});
  UpdateArtifactDownload got;
  base::Error err =
      downloadUpdateArtifact(ctx_, BaseRequest(authority_, records).Normalize(), plan, &got, cluster_.Factory());
  EXPECT_EQ(err.message(), "update artifact of 41943040 bytes exceeds the 786389 bytes one fabric frame can carry");
  EXPECT_EQ(got.Path, "");
  // The size check refuses before any transport is made.
  EXPECT_EQ(cluster_.TransportsMade(), 0);
}

}  // namespace
}  // namespace zel::hostagent
