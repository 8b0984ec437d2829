/*
 * Runs a simulated control service on a test fabric server, answering update-plan, status and
 * artifact requests under /clusters/<c>/nodes/<n>/updates. Start prepares the work directory
 * (authority key, pinned identity, optional demo plan), starts the server, signs registry records
 * naming the server's address and certificate pin, and only then installs Handle as the control
 * handler. Handle decodes each request, routes it and wraps every answer as an encoded
 * status-and-body response. Nodes listed in the fleet file get plans computed and signed per
 * request from the fleet state; other nodes get plan files served from disk. fleet_mu_ guards the
 * fleet state and its reload stamps, log_mu_ the status log and request_log_mu_ the request log.
 */
#include "sim/control_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/control.h"

namespace zel::controlsim {

using base::Error;
using base::Result;
using base::json::Value;

namespace {

// A plan or an artifact has to fit in one fabric frame after base64; files
// larger than this are refused rather than read.
constexpr size_t kMaxPlanBytes = 512 * 1024;
// At 700 KiB, 716800 artifact bytes become 955736 base64 characters (4 for every 3 bytes, rounded
// up), which is what one frame has to hold.
constexpr size_t kMaxArtifactBytes = 700 * 1024;

// Returns -1 for a non-hex character so callers can reject the escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// With plusIsSpace, '+' becomes a space, so the query text "a+b%2B" decodes to "a b+"; path
// segments keep '+' literal.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two characters after it: in "%4", i is 0 and i + 2 equals the size, so it
      // fails instead of reading past the end.
      if (i + 2 >= s.size()) return Error::New("malformed escape in " + base::QuoteGo(s));
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::New("malformed escape in " + base::QuoteGo(s));
      // "%2F" gives 2*16+15 = 47, a '/', which is why decoded names are checked again with
      // SafeFileName before touching the disk.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty pieces are kept: "" gives one empty string and "/a//b" gives "", "a", "", "b", which the
// path router relies on for its leading empty segment.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// QueryValue finds key in a form-encoded query; the last occurrence wins and
// a missing key leaves *value empty.
Error QueryValue(std::string_view query, std::string_view key, std::string* value) {
  // Cleared first so a missing key reads as empty; a pair without '=' is skipped, but a bad escape
  // in any pair fails the lookup even when that pair is not the key.
  value->clear();
  for (const auto& pair : Split(query, '&')) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    auto k = UnescapeQueryComponent(std::string_view(pair).substr(0, eq));
    auto v = UnescapeQueryComponent(std::string_view(pair).substr(eq + 1));
    if (!k.ok()) return k.error();
    if (!v.ok()) return v.error();
    if (*k == key) *value = *v;
  }
  return {};
}

// A name taken from a request becomes a file name only when it cannot leave
// its directory.
bool SafeFileName(std::string_view name) {
  // Only '/' and NUL are refused inside a name, so names starting with a dot, such as ".x", pass.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// The body travels as its encoded text in the response, and that response is then encoded under
// "payload".
std::string Envelope(int64_t status, Value body) {
  client::RawControlResponse resp{.StatusCode = status, .Body = base::json::Encode(body)};
  Value env = Value::Object();
  env.Set("payload", client::ToJSON(resp));
  return base::json::Encode(env);
}

Value ErrorBody(const std::string& message) {
  Value v = Value::Object();
  v.Set("error", Value::String(message));
  return v;
}

// Used only when the request itself cannot be decoded, so the envelope carries "error" and no
// status code.
std::string ForwardError(const std::string& message) {
  Value env = Value::Object();
  env.Set("error", Value::String(message));
  return base::json::Encode(env);
}

}  // namespace

Result<std::string> UnescapePathSegment(std::string_view s) { return Unescape(s, false); }
Result<std::string> UnescapeQueryComponent(std::string_view s) { return Unescape(s, true); }

// Only plans and artifacts have subdirectories, so names taken from requests are joined into those
// and never into workDir itself.
SimPaths SimPaths::For(const std::string& workDir) {
  SimPaths p;
  p.KeyFile = base::JoinPath(workDir, "authority.key");
  p.PublicKeyFile = base::JoinPath(workDir, "authority.pub");
  p.RecordsFile = base::JoinPath(workDir, "registry-records.json");
  p.StateDir = base::JoinPath(workDir, "state");
  p.PlansDir = base::JoinPath(workDir, "plans");
  p.ArtifactsDir = base::JoinPath(workDir, "artifacts");
  p.StatusLog = base::JoinPath(workDir, "status.jsonl");
  p.FleetFile = base::JoinPath(workDir, "fleet.json");
  p.RolloutFile = base::JoinPath(workDir, "rollout.json");
  p.FleetStateFile = base::JoinPath(workDir, "fleet-state.json");
  p.RequestLog = base::JoinPath(workDir, "requests.log");
  return p;
}

// Node "n1" maps to plans/n1.json, the plan served for any product.
std::string SimPaths::PlanFile(std::string_view nodeID) const {
  return base::JoinPath(PlansDir, std::string(nodeID) + ".json");
}

// Node "n1" and product "p" map to plans/n1.p.json; Handle vets the stem "n1.p" with SafeFileName
// first.
std::string SimPaths::ProductPlanFile(std::string_view nodeID, std::string_view product) const {
  return base::JoinPath(PlansDir, std::string(nodeID) + "." + std::string(product) + ".json");
}

std::string SimPaths::ArtifactFile(std::string_view artifactID) const {
  return base::JoinPath(ArtifactsDir, artifactID);
}

// An existing key file is reused, so restarts keep signing with the key that identity.json pins; a
// load failure is returned, not replaced by a new key.
Result<sign::AuthorityKey> LoadOrCreateAuthorityKey(const SimPaths& p) {
  if (base::FileExists(p.KeyFile)) return sign::LoadAuthorityKey(p.KeyFile);
  auto key = sign::GenerateAuthorityKey();
  if (!key.ok()) return key.error();
  if (Error err = sign::WriteAuthorityKeyFiles(*key, p.KeyFile, p.PublicKeyFile)) return err;
  return key;
}

// Each record has one endpoint at the simulator's own QUIC address and certificate pin; other
// fields keep the RegistryRecordParams defaults, so records are epoch 1 and valid 24 hours from
// now.
Result<std::vector<mesh::FabricRegistryGossipRecord>> SimRecords(const sign::AuthorityKey& key,
                                                                 const std::string& clusterID,
                                                                 const std::string& address,
                                                                 const std::string& certPin) {
  std::vector<mesh::FabricRegistryGossipRecord> out;
  for (const auto& service : kSimServices) {
    sign::RegistryRecordParams params;
    params.cluster_id = clusterID;
    params.service = service;
    params.endpoints = {sign::RegistryEndpointParams{
        .endpoint_id = "control-sim-" + service, .address = "quic://" + address, .cert_pin = certPin}};
    auto rec = sign::MakeSignedRegistryRecord(key, params);
    if (!rec.ok()) return rec.error();
    out.push_back(*rec);
  }
  return out;
}

// The artifact bytes come back through artifact so the caller can store them under the plan's
// artifact ID; ArtifactFor derives digest and size from these exact bytes, so the stored file must
// match them.
Result<hostagent::NodeUpdatePlan> DemoPlan(const sign::AuthorityKey& key, const std::string& clusterID,
                                           const std::string& nodeID, std::string* artifact) {
  *artifact = "zel-node-agent demo artifact 0.2.356\n";
  hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = clusterID;
  plan.NodeID = nodeID;
  plan.Product = hostagent::kNodeAgentProduct;
  plan.CurrentVersion = "0.2.355-rescue-hold";
  plan.Action = "update";
  plan.Reason = "demo_release";
  plan.TargetVersion = "0.2.356";
  plan.Channel = "stable";
  plan.Strategy = "rolling";
  plan.RollbackAllowed = true;
  plan.HealthWindowSeconds = 30;
  plan.Artifact = sign::ArtifactFor(*artifact, "zel-node-agent-0.2.356", plan.Product, plan.TargetVersion);
  if (Error err = sign::SignPlan(&plan, key)) return err;
  return plan;
}

// Prepare runs first for the key, the server must be up before records can name its address and
// pin, and the handler goes in last so no request reaches Handle before records and fleet state
// exist.
Result<std::unique_ptr<ControlSim>> ControlSim::Start(SimOptions opts) {
  if (base::TrimSpace(opts.WorkDir).empty()) return Error::New("control simulator needs a work directory");
  auto sim = std::unique_ptr<ControlSim>(new ControlSim());
  sim->opts_ = std::move(opts);
  sim->paths_ = SimPaths::For(sim->opts_.WorkDir);
  if (Error err = sim->Prepare()) return err;

  testfabric::ServerOptions so;
  so.ListenAddr = sim->opts_.ListenAddr;
  so.Cert = sim->opts_.Cert;
  auto srv = testfabric::TestFabricServer::Start(so);
  if (!srv.ok()) return srv.error();
  sim->server_ = std::move(*srv);

  auto records = SimRecords(sim->key_, sim->opts_.ClusterID, sim->server_->Addr(), sim->server_->CertSHA256());
  if (!records.ok()) return records.error();
  auto text = sign::EncodeRegistryRecords(*records);
  if (!text.ok()) return text.error();
  sim->records_json_ = *text;
  if (Error err = base::WriteFileAtomic(sim->paths_.RecordsFile, sim->records_json_ + "\n", 0644)) return err;

  {
    std::lock_guard lk(sim->fleet_mu_);
    sim->fleet_.SetRecords(sim->records_json_);
  }
  // The handler holds a raw pointer to the simulator; the destructor's Close stops the server that
  // calls it.
  sim->server_->SetControlHandler([s = sim.get()](const fabric::Frame& req) { return s->Handle(req.Payload); });
  return sim;
}

ControlSim::~ControlSim() { Close(); }

void ControlSim::Close() {
  if (server_) server_->Close();
}

// identity.json is rewritten on every start, so it always pins the current key.
Error ControlSim::Prepare() {
  const SimPaths& p = paths_;
  if (Error err = base::MkdirAll(opts_.WorkDir, 0755)) return err;
  if (Error err = base::MkdirAll(p.PlansDir, 0755)) return err;
  if (Error err = base::MkdirAll(p.ArtifactsDir, 0755)) return err;
  if (Error err = base::MkdirAll(p.StateDir, 0700)) return err;

  auto key = LoadOrCreateAuthorityKey(p);
  if (!key.ok()) return key.error();
  key_ = *key;
  // Built from opts_.Events alone; nodes and rollout arrive through refreshFleet, records from
  // Start.
  fleet_ = FleetState(opts_.Events);

  const std::string identity = sign::IdentityJSON(sign::IdentityParams{.node_id = opts_.NodeID,
                                                                       .cluster_id = opts_.ClusterID,
                                                                       .node_name = opts_.NodeName,
                                                                       .authority_key_b64 = key_.PublicKeyB64()});
  if (Error err = base::WriteFileAtomic(base::JoinPath(p.StateDir, "identity.json"), identity, 0600)) return err;

  // Written only when no plan file exists, so a plan replaced in the work directory survives
  // restarts; a node ID that is not a safe file name gets no demo plan.
  if (opts_.DemoPlan && SafeFileName(opts_.NodeID) && !base::FileExists(p.PlanFile(opts_.NodeID))) {
    std::string artifact;
    auto plan = DemoPlan(key_, opts_.ClusterID, opts_.NodeID, &artifact);
    if (!plan.ok()) return plan.error();
    if (Error err = base::WriteFileAtomic(p.ArtifactFile(plan->Artifact->ID), artifact, 0644)) return err;
    if (Error err = base::WriteFileAtomic(p.PlanFile(opts_.NodeID),
                                          base::json::EncodeIndent(hostagent::ToJSON(*plan)) + "\n", 0644)) {
      return err;
    }
  }
  return {};
}

// The lambda sets status, kind and nodeForLog as it goes, so the logging after it sees them
// whichever branch returned.
std::string ControlSim::Handle(std::string_view request) {
  auto parsed = base::json::Parse(request);
  client::RawControlRequest req;
  // Decode failures return here, before logging, so they reach neither opts_.Log nor the request
  // log.
  if (!parsed.ok()) return ForwardError("control request is not JSON: " + parsed.error().message());
  if (Error err = client::FromJSON(*parsed, &req)) return ForwardError("control request: " + err.message());

  std::string_view path = req.Path;
  std::string query;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  int64_t status = 0;
  std::string kind = "other", nodeForLog;
  std::string answer = [&]() -> std::string {
    auto fail = [&](int64_t code, const std::string& message) {
      status = code;
      return Envelope(code, ErrorBody(message));
    };
    // "/clusters/c/nodes/n/updates/plan" splits into 7 pieces with "" first; anything shorter or
    // with a wrong fixed word answers 404 before any escape is decoded.
    std::vector<std::string> segs = Split(path, '/');
    // "", "clusters", c, "nodes", n, "updates", ...
    if (segs.size() < 7 || !segs[0].empty() || segs[1] != "clusters" || segs[3] != "nodes" || segs[5] != "updates") {
      return fail(404, "no such path");
    }
    auto cluster = UnescapePathSegment(segs[2]);
    auto node = UnescapePathSegment(segs[4]);
    if (!cluster.ok() || !node.ok()) return fail(400, "malformed path escape");
    // Set before the cluster check, so rejected requests are still logged against their node.
    nodeForLog = *node;
    if (*cluster != opts_.ClusterID) return fail(404, "unknown cluster " + *cluster);
    // The remainder selects the route: ["plan"], ["status"], ["artifacts", id, "content"] or
    // ["artifact", "content"].
    std::vector<std::string> rest(segs.begin() + 6, segs.end());

    if (rest == std::vector<std::string>{"plan"}) {
      if (req.Method != "GET") return fail(405, "method not allowed");
      // Counted before the node name is vetted, so rejected plan requests count too.
      plan_requests_++;
      kind = "plan";
      if (!SafeFileName(*node)) return fail(404, "no update plan for node " + *node);
      std::string product;
      if (QueryValue(query, "product", &product)) return fail(400, "malformed query escape");
      // Fleet nodes get a plan from the fleet state and their reported current version, signed
      // afresh per request; plan files on disk are not read for them.
      if (fleetNode(*node)) {
        std::string current;
        if (QueryValue(query, "current_version", &current)) return fail(400, "malformed query escape");
        hostagent::NodeUpdatePlan plan;
        {
          std::lock_guard lk(fleet_mu_);
          plan = fleet_.PlanFor(opts_.ClusterID, *node, current, base::Time::Now().UTC());
          writeFleetState();
        }
        // The fleet's plans are for the node agent; the host agent of a
        // fleet node has nothing published.
        if (!product.empty() && product != plan.Product) return fail(404, "no update plan for node " + *node);
        // Signed after the product check, and SignPlan binds the plan's current fields, so the
        // plan must not change after this line.
        if (Error err = sign::SignPlan(&plan, key_)) return fail(500, "sign plan: " + err.message());
        Value body = Value::Object();
        body.Set("node_update_plan", hostagent::ToJSON(plan));
        status = 200;
        return Envelope(200, body);
      }
      // A plan for the asked product outranks the node's plan for any product.
      std::string planFile = paths_.PlanFile(*node);
      // Node "n1" asking for "p" gets plans/n1.p.json when it exists, else plans/n1.json; with no
      // product the stem is "n1." and the file checked is "n1..json".
      if (SafeFileName(*node + "." + product) && base::FileExists(paths_.ProductPlanFile(*node, product))) {
        planFile = paths_.ProductPlanFile(*node, product);
      }
      auto text = base::ReadFileLimited(planFile, kMaxPlanBytes);
      if (!text.ok()) {
        return base::IsNotExist(text.error()) ? fail(404, "no update plan for node " + *node)
                                              : fail(500, "read plan: " + text.error().message());
      }
      // Parsed only to reject non-JSON; the reply embeds the file's own text, so a signed plan
      // reaches the agent as written rather than re-encoded.
      auto plan = base::json::Parse(*text);
      if (!plan.ok()) return fail(500, "plan file is not JSON: " + plan.error().message());
      Value body = Value::Object();
      body.Set("node_update_plan", Value::Raw(*text));
      status = 200;
      return Envelope(200, body);
    }

    if (rest == std::vector<std::string>{"status"}) {
      if (req.Method != "POST") return fail(405, "method not allowed");
      auto body = base::json::Parse(req.Body);
      if (req.Body.empty() || !body.ok() || body->kind() != base::json::Kind::kObject) {
        return fail(400, "status body must be a JSON object");
      }
      Value line = Value::Object();
      line.Set("received_at", Value::String(base::Time::Now().UTC().FormatRFC3339Nano()));
      line.Set("cluster_id", Value::String(*cluster));
      line.Set("node_id", Value::String(*node));
      // The node's body text is stored as sent, not re-encoded from the parse.
      line.Set("body", Value::Raw(req.Body));
      std::string text = base::json::Encode(line) + "\n";
      {
        std::lock_guard lk(log_mu_);
        // Opened per report with O_APPEND under log_mu_, so concurrent handlers in this process
        // each append whole lines; the file is created on first use.
        int fd = ::open(paths_.StatusLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return fail(500, base::ErrnoError("open", paths_.StatusLog, errno).message());
        ssize_t n = ::write(fd, text.data(), text.size());
        // errno is saved before close can change it; a short write with no error is reported as
        // EIO.
        int werr = errno;
        ::close(fd);
        if (n != static_cast<ssize_t>(text.size())) {
          return fail(500, base::ErrnoError("write", paths_.StatusLog, n < 0 ? werr : EIO).message());
        }
      }
      status_reports_++;
      kind = "status";
      // A report reaches the fleet state only after it was logged.
      if (fleetNode(*node)) {
        std::lock_guard lk(fleet_mu_);
        fleet_.OnStatus(*node, *body, base::Time::Now().UTC());
        writeFleetState();
      }
      status = 200;
      Value ok = Value::Object();
      ok.Set("accepted", Value::Bool(true));
      return Envelope(200, ok);
    }

    // Artifacts: by id, or by product and version from the selector query
    // (served from the file "<product>-<version>").
    std::string artifactID;
    // ".../artifacts/a%2Fb/content" decodes the ID to "a/b", which SafeFileName then refuses with
    // 404.
    if (rest.size() == 3 && rest[0] == "artifacts" && rest[2] == "content") {
      auto id = UnescapePathSegment(rest[1]);
      if (!id.ok()) return fail(400, "malformed path escape");
      artifactID = *id;
    } else if (rest == std::vector<std::string>{"artifact", "content"}) {
      std::string product, version;
      if (QueryValue(query, "product", &product) || QueryValue(query, "version", &version)) {
        return fail(400, "malformed query escape");
      }
      if (product.empty() || version.empty()) return fail(400, "artifact selector needs product and version");
      // Product "p" and version "1.0" select the file "p-1.0" in the artifacts directory.
      artifactID = product + "-" + version;
    } else {
      return fail(404, "no such path");
    }
    // Checked after routing, so an unknown path answers 404 even for a non-GET request.
    if (req.Method != "GET") return fail(405, "method not allowed");
    artifact_requests_++;
    kind = "artifact";
    if (!SafeFileName(artifactID)) return fail(404, "no artifact " + artifactID);
    auto data = base::ReadFileLimited(paths_.ArtifactFile(artifactID), kMaxArtifactBytes);
    if (!data.ok()) {
      // Every read failure other than a missing file answers 413.
      return base::IsNotExist(data.error()) ? fail(404, "no artifact " + artifactID)
                                            : fail(413, "artifact " + artifactID + ": " + data.error().message());
    }
    Value env = Value::Object();
    env.Set("schema_version", Value::String(kArtifactEnvelopeSchema));
    env.Set("artifact_id", Value::String(artifactID));
    env.Set("data_base64", Value::String(base::Base64Encode(*data)));
    env.Set("sha256", Value::String(base::Sha256Hex(*data)));
    env.Set("size_bytes", Value::Int(static_cast<int64_t>(data->size())));
    env.Set("distributor_id", Value::String(kDistributorID));
    status = 200;
    return Envelope(200, env);
  }();
  // opts_.Log gets the full path with its query; the request log gets only kind, node and status.
  if (opts_.Log) {
    opts_.Log("request method=" + req.Method + " path=" + req.Path + " status=" + std::to_string(status));
  }
  logRequest(kind, nodeForLog, status);
  return answer;
}

namespace {

// Stamp tells whether a file changed since it was last read.
std::string Stamp(const std::string& path) {
  // Nanosecond modification time, size and inode together, so a same-second edit or a file
  // replaced by rename both count as a change.
  struct stat st {};
  // A missing file gives "", which counts as unchanged whenever the recorded stamp is also empty.
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
}

}  // namespace

// Called only from fleetNode with fleet_mu_ held; edits to fleet.json or rollout.json take effect
// on the next lookup without a restart.
void ControlSim::refreshFleet() {
  if (std::string stamp = Stamp(paths_.FleetFile); stamp != fleet_stamp_) {
    // Sixteen times the plan cap, 8 MiB, since this one file lists the whole fleet.
    auto text = base::ReadFileLimited(paths_.FleetFile, kMaxPlanBytes * 16);
    auto nodes = text.ok() ? ParseFleet(*text) : Result<std::vector<FleetNode>>(text.error());
    if (nodes.ok()) {
      fleet_.SetNodes(std::move(*nodes));
      // Stamps are recorded only after a successful parse, so a broken file keeps the previous
      // state and is retried on every later lookup.
      fleet_stamp_ = stamp;
    }
  }
  if (std::string stamp = Stamp(paths_.RolloutFile); stamp != rollout_stamp_) {
    auto text = base::ReadFileLimited(paths_.RolloutFile, kMaxPlanBytes);
    auto terms = text.ok() ? ParseRollout(*text) : Result<RolloutTerms>(text.error());
    if (terms.ok()) {
      fleet_.SetRollout(*terms, base::Time::Now().UTC());
      rollout_stamp_ = stamp;
      // Only a rollout change rewrites the state report here; a new node list shows up in it at
      // the next plan or status update.
      writeFleetState();
    }
  }
}

// Every plan and status request passes through here, so both fleet files get a stat each time.
bool ControlSim::fleetNode(std::string_view node) {
  std::lock_guard lk(fleet_mu_);
  refreshFleet();
  return fleet_.Knows(node);
}

// Every caller holds fleet_mu_, since StateJSON reads the shared fleet state.
void ControlSim::writeFleetState() {
  // Best effort: the state file is the simulator's report, not its memory.
  (void)base::WriteFileAtomic(paths_.FleetStateFile, base::json::EncodeIndent(fleet_.StateJSON()) + "\n", 0644);
}

void ControlSim::logRequest(std::string_view kind, std::string_view node, int64_t status) {
  // Each line reads "<unix ms> <kind> <node or -> <status>", such as "... plan n1 200".
  const int64_t ms = base::Time::Now().UnixNanos() / 1000000;
  std::string line = std::to_string(ms) + " " + std::string(kind) + " " + (node.empty() ? "-" : std::string(node)) +
                     " " + std::to_string(status) + "\n";
  std::lock_guard lk(request_log_mu_);
  int fd = ::open(paths_.RequestLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // An open or write failure drops the line; the answer is still returned.
  if (fd < 0) return;
  (void)base::WriteAll(fd, line, paths_.RequestLog);
  ::close(fd);
}

}  // namespace zel::controlsim
