// zel-sign: the cluster authority's side of every record the host agent
// verifies. Private keys and join tokens are only ever written to files
// (mode 0600), never printed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/update_trigger.h"
#include "sign/args.h"
#include "sign/signing.h"

namespace {

using zel::base::Error;
using zel::base::Result;
using zel::sign::Args;

// Printed to stderr with exit code 2 when no command or an unknown one is given. Printed to stdout
// with exit code 0 for -h, --help or help.
const char kUsage[] =
    "usage: zel-sign COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  keygen --out PREFIX\n"
    "      new authority key pair: PREFIX.key (private, 0600) and PREFIX.pub\n"
    "  sign-payload --key KEY --payload FILE [--out FILE]\n"
    "      signature record over the canonical JSON of FILE\n"
    "  quorum-descriptor --cluster-id ID --epoch E --threshold N --member PUB... [--scope S...] [--out FILE]\n"
    "  registry-record --key KEY --cluster-id ID --endpoint HOST:PORT --cert-pin SHA256 [--service S...]\n"
    "      [--scope cluster] [--endpoint-id ID] [--region R] [--issuer-id ID] [--role ROLE] [--epoch N]\n"
    "      [--valid-hours H] [--out FILE]\n"
    "      JSON array of signed fabric registry records, one per service (default control-api)\n"
    "  plan --key KEY... [--quorum DESCRIPTOR] --cluster-id ID --node-id ID [--product P] [--current-version V]\n"
    "      [--action update] [--reason R] [--target-version V] [--channel C] [--strategy S] [--rollback-allowed]\n"
    "      [--health-window-seconds N] [--records FILE] [--artifact FILE --artifact-id ID [--artifact-url URL]\n"
    "      [--artifact-install-type T] [--artifact-kind K]] [--production-forwarding] [--out FILE]\n"
    "      signed update plan; with --quorum every --key signs as a member\n"
    "  trigger --key KEY --cluster-id ID --node-id ID --generation G [--product P...] [--reason R]\n"
    "      [--delivery-mode M] [--subscription-status S] [--update-service NODE_ID=STATUS]\n"
    "      [--candidate NODE_ID=ENDPOINT...] [--rescue-poll-seconds N] (--out FILE | --state-dir DIR)\n"
    "  rescue-intent --key KEY --cluster-id ID --node-id ID --generation G [--product P...]\n"
    "      [--target-version PRODUCT=VERSION...] [--reason R] [--node-name N] (--out FILE | --state-dir DIR)\n"
    "  join-bundle --key KEY --kind docker|linux|windows --profile FILE [--records FILE] --out FILE\n"
    "      signed join bundle around an install profile (JSON object)\n"
    "  identity --cluster-id ID --node-id ID --public-key PUB [--node-name N] [--quorum DESCRIPTOR] --state-dir DIR\n"
    "      identity.json pinning the authority, as the node agent writes it once approved\n";

// 16 << 20 is 16 × 1,048,576 = 16,777,216 bytes. This is the read limit for payload, profile,
// artifact, records and descriptor files.
constexpr size_t kMaxInputBytes = 16u << 20;

Result<std::string> ReadInput(const std::string& path) { return zel::base::ReadFileLimited(path, kMaxInputBytes); }

// Parses base-10 text as a whole. errno is cleared first so a leftover value cannot look like an
// overflow. end must land on the terminating NUL, so "12x" fails. Empty text fails even though
// strtoll returns 0 for it. strtoll skips leading whitespace and accepts a sign, so " 5" and "+5"
// both pass as 5. A value past the long long range fails through ERANGE.
Result<int64_t> ParseInt(const std::string& name, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0') {
    return Error::New("option --" + name + ": not an integer: " + zel::base::QuoteGo(text));
  }
  return static_cast<int64_t>(v);
}

// Output goes to --out with the given mode, else to standard output.
Error Emit(const Args& a, const std::string& text, mode_t mode) {
  // An --out of "-" means standard output, where the mode plays no part. Both paths end the text
  // with one newline.
  if (a.Has("out") && a.Get("out") != "-") return zel::base::WriteFileAtomic(a.Get("out"), text + "\n", mode);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return {};
}

// Records given to a plan or a profile must be a JSON array.
Result<std::string> ReadRecords(const std::string& path) {
  // The parse only checks that the text is valid JSON and an array, so an object or a scalar is
  // refused. The value returned is Compact's rendering of the file text, not a re-encoding of the
  // parsed value.
  auto text = ReadInput(path);
  if (!text.ok()) return text.error();
  auto parsed = zel::base::json::Parse(*text);
  if (!parsed.ok()) return parsed.error().Wrap("registry records " + path);
  if (parsed->kind() != zel::base::json::Kind::kArray)
    return Error::New("registry records " + path + " must be a JSON array");
  auto compact = zel::base::json::Compact(*text);
  if (!compact.ok()) return compact.error();
  return *compact;
}

Result<std::pair<std::string, std::string>> SplitPair(const std::string& name, const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    return Error::New("option --" + name + " wants KEY=VALUE, got " + zel::base::QuoteGo(text));
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// Writes PREFIX.key and PREFIX.pub, then prints only the public key, its fingerprint and the two
// paths. For example, --out keys/ca gives keys/ca.key and keys/ca.pub. The command stops if
// something already exists at PREFIX.key.
Error CmdKeygen(const Args& a) {
  if (Error err = a.Require({"out"})) return err;
  auto key = zel::sign::GenerateAuthorityKey();
  if (!key.ok()) return key.error();
  const std::string prefix = a.Get("out");
  if (Error err = zel::sign::WriteAuthorityKeyFiles(*key, prefix + ".key", prefix + ".pub")) return err;
  std::printf("public_key=%s fingerprint=%s key_file=%s.key public_key_file=%s.pub\n", key->PublicKeyB64().c_str(),
              key->Fingerprint().c_str(), prefix.c_str(), prefix.c_str());
  return {};
}

Error CmdSignPayload(const Args& a) {
  if (Error err = a.Require({"key", "payload"})) return err;
  auto key = zel::sign::LoadAuthorityKey(a.Get("key"));
  if (!key.ok()) return key.error();
  auto payload = ReadInput(a.Get("payload"));
  if (!payload.ok()) return payload.error();
  // The payload file's bytes are signed exactly as read; nothing here parses or re-encodes them.
  auto sig = zel::sign::SignPayload(*key, *payload);
  if (!sig.ok()) return sig.error();
  return Emit(a, zel::base::json::EncodeIndent(zel::authority::ToJSON(*sig)), 0644);
}

Result<zel::authority::QuorumDescriptor> ReadDescriptor(const std::string& path) {
  auto text = ReadInput(path);
  if (!text.ok()) return text.error();
  // The error is wrapped with the descriptor path so the message names the file that failed.
  auto d = zel::authority::Decode<zel::authority::QuorumDescriptor>(*text);
  if (!d.ok()) return d.error().Wrap("quorum descriptor " + path);
  return d;
}

Error CmdQuorumDescriptor(const Args& a) {
  if (Error err = a.Require({"cluster-id", "epoch", "threshold", "member"})) return err;
  auto threshold = ParseInt("threshold", a.Get("threshold"));
  if (!threshold.ok()) return threshold.error();
  std::vector<std::string> keys;
  // Each --member may be a public or a private key file; LoadPublicKey reduces both to the base64
  // public key. Repeated --member options keep their order.
  for (const auto& path : a.All("member")) {
    auto pub = zel::sign::LoadPublicKey(path);
    if (!pub.ok()) return pub.error();
    keys.push_back(*pub);
  }
  // The threshold is checked against the members actually loaded. With three --member files, 1 to
  // 3 pass, while 0 and 4 are refused.
  if (*threshold < 1 || *threshold > static_cast<int64_t>(keys.size())) {
    return Error::New("threshold must be between 1 and the number of members");
  }
  // Repeated --scope options replace the default list as a whole rather than adding to it.
  std::vector<std::string> scopes = a.Has("scope") ? a.All("scope") : std::vector<std::string>{"update-authority"};
  auto d = zel::sign::MakeQuorumDescriptor(a.Get("cluster-id"), a.Get("epoch"), *threshold, keys, scopes);
  return Emit(a, zel::base::json::EncodeIndent(zel::authority::ToJSON(d)), 0644);
}

Error CmdRegistryRecord(const Args& a) {
  if (Error err = a.Require({"key", "cluster-id", "endpoint", "cert-pin"})) return err;
  auto key = zel::sign::LoadAuthorityKey(a.Get("key"));
  if (!key.ok()) return key.error();
  // Epoch and validity default to 1 and 24 hours when the options are absent. --valid-hours of 0
  // or a negative number is refused below.
  auto epoch = ParseInt("epoch", a.Get("epoch", "1"));
  if (!epoch.ok()) return epoch.error();
  auto hours = ParseInt("valid-hours", a.Get("valid-hours", "24"));
  if (!hours.ok()) return hours.error();
  if (*hours < 1) return Error::New("option --valid-hours must be at least 1");
  std::vector<std::string> services = a.Has("service") ? a.All("service") : std::vector<std::string>{"control-api"};
  std::string address = zel::base::TrimSpace(a.Get("endpoint"));
  if (address.find("://") == std::string::npos) address = "quic://" + address;
  std::vector<zel::mesh::FabricRegistryGossipRecord> records;
  // One record per service. Each record is signed by the same key and carries the same single
  // endpoint. The endpoint id defaults to endpoint-<service>, such as endpoint-control-api.
  for (const auto& service : services) {
    zel::sign::RegistryRecordParams params;
    params.cluster_id = a.Get("cluster-id");
    params.service = service;
    params.scope = a.Get("scope", "cluster");
    params.epoch = *epoch;
    // Without --issuer-id or --role, the defaults already held in RegistryRecordParams stay in
    // place.
    params.issuer_id = a.Get("issuer-id", params.issuer_id);
    params.role = a.Get("role", params.role);
    params.valid_for = std::chrono::hours(*hours);
    params.endpoints = {zel::sign::RegistryEndpointParams{.endpoint_id = a.Get("endpoint-id", "endpoint-" + service),
                                                          .address = address,
                                                          .region = a.Get("region"),
                                                          .cert_pin = a.Get("cert-pin")}};
    auto rec = zel::sign::MakeSignedRegistryRecord(*key, params);
    if (!rec.ok()) return rec.error();
    records.push_back(*rec);
  }
  auto text = zel::sign::EncodeRegistryRecords(records);
  if (!text.ok()) return text.error();
  return Emit(a, *text, 0644);
}

Error CmdPlan(const Args& a) {
  // Require looks only at the last --key value; the loop below loads every --key value.
  if (Error err = a.Require({"key", "cluster-id", "node-id"})) return err;
  std::vector<zel::sign::AuthorityKey> keys;
  for (const auto& path : a.All("key")) {
    auto key = zel::sign::LoadAuthorityKey(path);
    if (!key.ok()) return key.error();
    keys.push_back(*key);
  }
  // Without a quorum exactly one key signs, which also makes keys[0] below valid. With a quorum,
  // every loaded key signs in order, and their number is not compared with the threshold here.
  if (!a.Has("quorum") && keys.size() != 1) return Error::New("a plan without --quorum is signed by exactly one --key");
  zel::hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = a.Get("cluster-id");
  plan.NodeID = a.Get("node-id");
  plan.Product = a.Get("product", zel::hostagent::kNodeAgentProduct);
  plan.CurrentVersion = a.Get("current-version");
  plan.Action = a.Get("action", "update");
  plan.Reason = a.Get("reason");
  plan.TargetVersion = a.Get("target-version");
  plan.Channel = a.Get("channel");
  plan.Strategy = a.Get("strategy");
  // Both are flags, so their presence alone sets them true.
  plan.RollbackAllowed = a.Has("rollback-allowed");
  plan.ProductionForwarding = a.Has("production-forwarding");
  if (a.Has("health-window-seconds")) {
    auto n = ParseInt("health-window-seconds", a.Get("health-window-seconds"));
    if (!n.ok()) return n.error();
    plan.HealthWindowSeconds = *n;
  }
  if (a.Has("records")) {
    auto records = ReadRecords(a.Get("records"));
    if (!records.ok()) return records.error();
    plan.FabricRegistryRecords = *records;
  }
  // The artifact must be complete before signing, because its SHA256 and URL enter the authority
  // payload. A URL changed after SignPlan would no longer match the signed payload.
  if (a.Has("artifact")) {
    if (Error err = a.Require({"artifact-id"})) return err;
    auto data = ReadInput(a.Get("artifact"));
    if (!data.ok()) return data.error();
    plan.Artifact = zel::sign::ArtifactFor(*data, a.Get("artifact-id"), plan.Product, plan.TargetVersion);
    if (a.Has("artifact-url")) plan.Artifact->URL = a.Get("artifact-url");
    // A host-agent executable is "linux_binary"/"executable", not the image archive default.
    if (a.Has("artifact-install-type")) plan.Artifact->InstallType = a.Get("artifact-install-type");
    if (a.Has("artifact-kind")) plan.Artifact->Kind = a.Get("artifact-kind");
  } else if (a.Has("artifact-id") || a.Has("artifact-url") || a.Has("artifact-install-type") ||
             a.Has("artifact-kind")) {
    return Error::New(
        "--artifact-id, --artifact-url, --artifact-install-type and --artifact-kind need --artifact FILE");
  }
  // Signing comes last because PlanAuthorityPayload reads the plan as it stands. Every field must
  // be filled in before this point.
  if (a.Has("quorum")) {
    auto d = ReadDescriptor(a.Get("quorum"));
    if (!d.ok()) return d.error();
    if (Error err = zel::sign::SignPlanQuorum(&plan, *d, keys)) return err;
  } else if (Error err = zel::sign::SignPlan(&plan, keys[0])) {
    return err;
  }
  return Emit(a, zel::base::json::EncodeIndent(zel::hostagent::ToJSON(plan)), 0644);
}

Result<zel::sign::HintParams> HintFromArgs(const Args& a) {
  if (Error err = a.Require({"key", "cluster-id", "node-id", "generation"})) return err;
  // Comparing the two presence tests enforces exactly one destination. Giving both, or neither,
  // yields equal booleans and is refused.
  if (a.Has("out") == a.Has("state-dir")) return Error::New("give exactly one of --out and --state-dir");
  zel::sign::HintParams params;
  params.cluster_id = a.Get("cluster-id");
  params.node_id = a.Get("node-id");
  params.generation = a.Get("generation");
  params.products = a.All("product");
  params.reason = a.Get("reason");
  params.delivery_mode = a.Get("delivery-mode");
  params.subscription_status = a.Get("subscription-status");
  params.node_name = a.Get("node-name");
  // Only the last --update-service value is used. By contrast, each repeated --candidate adds one
  // more candidate with status ready, in order.
  if (a.Has("update-service")) {
    auto p = SplitPair("update-service", a.Get("update-service"));
    if (!p.ok()) return p.error();
    params.update_service = zel::client::NodeUpdateServiceAssignment{
        .SchemaVersion = "zel.node_update_service_assignment.v1", .NodeID = p->first, .Status = p->second};
  }
  for (const auto& c : a.All("candidate")) {
    auto p = SplitPair("candidate", c);
    if (!p.ok()) return p.error();
    params.update_service_candidates.push_back(
        zel::client::NodeUpdateServiceAssignment{.SchemaVersion = "zel.node_update_service_assignment.v1",
                                                 .NodeID = p->first,
                                                 .Endpoint = p->second,
                                                 .Status = "ready"});
  }
  // A product named twice in --target-version keeps its last version, since later entries
  // overwrite the map key.
  for (const auto& t : a.All("target-version")) {
    auto p = SplitPair("target-version", t);
    if (!p.ok()) return p.error();
    params.target_versions[p->first] = p->second;
  }
  if (a.Has("rescue-poll-seconds")) {
    auto n = ParseInt("rescue-poll-seconds", a.Get("rescue-poll-seconds"));
    if (!n.ok()) return n.error();
    params.rescue_poll_seconds = *n;
  }
  return params;
}

// Shares HintFromArgs and its option set with rescue-intent. HintPayload puts target versions only
// into rescue payloads and the delivery and update-service options only into trigger payloads.
Error CmdTrigger(const Args& a) {
  auto params = HintFromArgs(a);
  if (!params.ok()) return params.error();
  auto key = zel::sign::LoadAuthorityKey(a.Get("key"));
  if (!key.ok()) return key.error();
  auto t = zel::sign::MakeSignedTrigger(*key, *params);
  if (!t.ok()) return t.error();
  // With --state-dir, the trigger is saved through the host agent's own save function, and only
  // its path and generation are printed. Otherwise it goes through Emit with mode 0600.
  if (a.Has("state-dir")) {
    if (Error err = zel::hostagent::SaveUpdateTrigger(a.Get("state-dir"), *t)) return err;
    std::printf("trigger=%s generation=%s\n", zel::hostagent::UpdateTriggerPath(a.Get("state-dir")).c_str(),
                t->Generation.c_str());
    return {};
  }
  return Emit(a, zel::base::json::EncodeIndent(zel::hostagent::ToJSON(*t)), 0600);
}

Error CmdRescueIntent(const Args& a) {
  auto params = HintFromArgs(a);
  if (!params.ok()) return params.error();
  auto key = zel::sign::LoadAuthorityKey(a.Get("key"));
  if (!key.ok()) return key.error();
  // The state directory is set before signing so that the intent's StateDir field holds it.
  if (a.Has("state-dir")) params->state_dir = a.Get("state-dir");
  auto intent = zel::sign::MakeSignedRescueIntent(*key, *params);
  if (!intent.ok()) return intent.error();
  if (a.Has("state-dir")) {
    if (Error err = zel::hostagent::SaveUpdateRescueIntent(a.Get("state-dir"), *intent)) return err;
    std::printf("rescue_intent=%s generation=%s\n", zel::hostagent::UpdateRescueIntentPath(a.Get("state-dir")).c_str(),
                intent->Generation.c_str());
    return {};
  }
  return Emit(a, zel::base::json::EncodeIndent(zel::hostagent::ToJSON(*intent)), 0600);
}

Error CmdJoinBundle(const Args& a) {
  // The bundle carries the join token: it goes to a private file only.
  if (Error err = a.Require({"key", "kind", "profile", "out"})) return err;
  // Standard output is refused because the bundle holds the join token. The file is written below
  // with mode 0600.
  if (a.Get("out") == "-") return Error::New("a join bundle holds the join token; write it to a file with --out");
  auto kind = zel::sign::ParseProfileKind(a.Get("kind"));
  if (!kind.ok()) return kind.error();
  auto key = zel::sign::LoadAuthorityKey(a.Get("key"));
  if (!key.ok()) return key.error();
  auto profileText = ReadInput(a.Get("profile"));
  if (!profileText.ok()) return profileText.error();
  std::string profile = *profileText;
  // The records replace any fabric_registry_records member already in the profile, or are added
  // when there is none. The profile is then re-encoded, and MakeJoinBundle parses it again.
  if (a.Has("records")) {
    auto records = ReadRecords(a.Get("records"));
    if (!records.ok()) return records.error();
    auto parsed = zel::base::json::Parse(profile);
    if (!parsed.ok()) return parsed.error().Wrap("decode install profile");
    if (parsed->kind() != zel::base::json::Kind::kObject) return Error::New("install profile must be a JSON object");
    zel::base::json::Value obj = *parsed;
    bool replaced = false;
    // Every member named fabric_registry_records is replaced, so a profile that repeats the name
    // carries the new records under each.
    for (auto& m : obj.MutableMembers()) {
      if (m.first == "fabric_registry_records") {
        m.second = zel::base::json::Value::Raw(*records);
        replaced = true;
      }
    }
    if (!replaced) obj.Set("fabric_registry_records", zel::base::json::Value::Raw(*records));
    profile = zel::base::json::Encode(obj);
  }
  auto bundle = zel::sign::MakeJoinBundle(*key, *kind, profile);
  if (!bundle.ok()) return bundle.error();
  if (Error err = zel::base::WriteFileAtomic(a.Get("out"), *bundle + "\n", 0600)) return err;
  std::printf("join_bundle=%s kind=%s authority_fingerprint=%s\n", a.Get("out").c_str(),
              std::string(zel::sign::ProfileKindName(*kind)).c_str(), key->Fingerprint().c_str());
  return {};
}

Error CmdIdentity(const Args& a) {
  if (Error err = a.Require({"cluster-id", "node-id", "public-key", "state-dir"})) return err;
  auto pub = zel::sign::LoadPublicKey(a.Get("public-key"));
  if (!pub.ok()) return pub.error();
  // The node name defaults to the node id when --node-name is absent.
  zel::sign::IdentityParams params{.node_id = a.Get("node-id"),
                                   .cluster_id = a.Get("cluster-id"),
                                   .node_name = a.Get("node-name", a.Get("node-id")),
                                   .authority_key_b64 = *pub};
  if (a.Has("quorum")) {
    auto d = ReadDescriptor(a.Get("quorum"));
    if (!d.ok()) return d.error();
    // The descriptor is decoded and re-encoded, so the identity file holds this rendering of it
    // rather than the descriptor file's own text.
    params.quorum_json = zel::base::json::EncodeIndent(zel::authority::ToJSON(*d));
  }
  const std::string dir = a.Get("state-dir");
  // The directory is created with mode 0700 before identity.json is written inside it with mode
  // 0600.
  if (Error err = zel::base::MkdirAll(dir, 0700)) return err;
  const std::string path = zel::base::JoinPath(dir, "identity.json");
  if (Error err = zel::base::WriteFileAtomic(path, zel::sign::IdentityJSON(params), 0600)) return err;
  std::printf("identity=%s\n", path.c_str());
  return {};
}

// Pairs a command's allowed valued options and flags with its handler. Args rejects any option
// outside these two sets.
struct Command {
  std::set<std::string> valued;
  std::set<std::string> flags;
  std::function<Error(const Args&)> run;
};

}  // namespace

int main(int argc, char** argv) {
  // Drops argv[0], the program name. args[0] is the command and the rest are its options.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // trigger and rescue-intent share this set, so each accepts options that only the other's signed
  // payload uses.
  const std::set<std::string> hint = {"key",
                                      "cluster-id",
                                      "node-id",
                                      "generation",
                                      "product",
                                      "reason",
                                      "out",
                                      "state-dir",
                                      "delivery-mode",
                                      "subscription-status",
                                      "update-service",
                                      "candidate",
                                      "rescue-poll-seconds",
                                      "target-version",
                                      "node-name"};
  const std::map<std::string, Command> commands = {
      {"keygen", {{"out"}, {}, CmdKeygen}},
      {"sign-payload", {{"key", "payload", "out"}, {}, CmdSignPayload}},
      {"quorum-descriptor", {{"cluster-id", "epoch", "threshold", "member", "scope", "out"}, {}, CmdQuorumDescriptor}},
      {"registry-record",
       {{"key", "cluster-id", "endpoint", "cert-pin", "service", "scope", "endpoint-id", "region", "issuer-id", "role",
         "epoch", "valid-hours", "out"},
        {},
        CmdRegistryRecord}},
      {"plan",
       {{"key", "quorum", "cluster-id", "node-id", "product", "current-version", "action", "reason", "target-version",
         "channel", "strategy", "health-window-seconds", "records", "artifact", "artifact-id", "artifact-url",
         "artifact-install-type", "artifact-kind", "out"},
        {"rollback-allowed", "production-forwarding"},
        CmdPlan}},
      {"trigger", {hint, {}, CmdTrigger}},
      {"rescue-intent", {hint, {}, CmdRescueIntent}},
      {"join-bundle", {{"key", "kind", "profile", "records", "out"}, {}, CmdJoinBundle}},
      {"identity", {{"cluster-id", "node-id", "public-key", "node-name", "quorum", "state-dir"}, {}, CmdIdentity}},
  };
  // Exit codes are 2 for usage problems (no command, unknown command, bad options) and 1 for a
  // failure inside a command. An unknown command also prints the usage to stderr.
  auto it = commands.find(args[0]);
  if (it == commands.end()) {
    std::fprintf(stderr, "zel-sign: unknown command %s\n%s", args[0].c_str(), kUsage);
    return 2;
  }
  Args a(it->second.valued, it->second.flags);
  if (Error err = a.Parse({args.begin() + 1, args.end()})) {
    std::fprintf(stderr, "zel-sign %s: %s\n", args[0].c_str(), err.message().c_str());
    return 2;
  }
  // Handler errors are printed with the command name in front, such as "zel-sign plan: ...".
  if (Error err = it->second.run(a)) {
    std::fprintf(stderr, "zel-sign %s: %s\n", args[0].c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}
