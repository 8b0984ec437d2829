/*
 * Reads, writes and verifies the two hint files in the state directory, the update trigger and the
 * update rescue intent, and provides the waits of the update loop. Each file holds plain copies of
 * its fields next to a raw signed payload and its signature. Loading decodes a size-limited file,
 * checks the signature against the cluster authority key in the identity file, and then compares
 * the plain copies with the signed payload field by field. Saving fills the schema and time
 * defaults and writes nothing when the state directory or generation is blank. The update loop
 * sleeps in five-second polls and wakes early on a new trigger generation; interval lengths can be
 * spread at random.
 */
#include "hostagent/update/update_trigger.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "state/state.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;
using base::json::ObjectReader;
using base::json::Value;

namespace {

// Sets how often a waiting update loop re-reads the trigger's generation.
constexpr std::chrono::seconds kUpdateTriggerPollInterval{5};

// The outside writer places a few kilobytes; anything far larger is not a
// hint and counts as unreadable.
constexpr size_t kMaxHintFileSize = 4u << 20;

// Turns a string map into a JSON object of string values.
Value stringMap(const std::map<std::string, std::string>& map) {
  Value obj = Value::Object();
  for (const auto& [k, v] : map) obj.Set(k, Value::String(v));
  return obj;
}

// The output is cleared first, so keys absent from the JSON do not survive; when a key appears
// twice, the later value wins.
void readStringMap(ObjectReader& r, std::string_view key, std::map<std::string, std::string>* out) {
  std::vector<std::pair<std::string, std::string>> entries;
  r.StringMap(key, &entries);
  out->clear();
  for (auto& [k, v] : entries) (*out)[k] = std::move(v);
}

// A blank state directory counts as a missing file, so callers treat it like ErrNotExist. Read
// errors and oversized files fail before any JSON is decoded.
template <class T>
base::Result<T> decodeHintFile(std::string_view stateDir, const std::string& path) {
  if (TrimSpace(stateDir).empty()) return base::ErrNotExist;
  auto data = base::ReadFileLimited(path, kMaxHintFileSize);
  if (!data.ok()) return data.error();
  return base::json::Decode<T>(*data);
}

// Holds the error texts for each hint kind, so a failure names whether the trigger or the rescue
// intent was rejected.
struct HintMessages {
  std::string_view keyRequired;
  std::string_view signatureRequired;
  std::string_view decodePayload;
};

// verifyHintSignature checks the hint's signature against the identity
// file's key and decodes the payload it covers.
base::Result<nodeUpdateHintAuthorityPayload> verifyHintSignature(std::string_view stateDir, const std::string& payload,
                                                                 const std::optional<authority::Signature>& signature,
                                                                 state::Identity* identity,
                                                                 const HintMessages& messages) {
  // The identity is reloaded on every check, so a key change in identity.json takes effect on the
  // next load. The out-parameter gives callers the cluster and node IDs to compare.
  auto loaded = state::Load(base::JoinPath(TrimSpace(stateDir), state::kIdentityFileName));
  if (!loaded.ok()) return loaded.error();
  *identity = std::move(loaded).value();
  if (TrimSpace(identity->ClusterAuthorityPublicKey).empty()) return Error::New(std::string(messages.keyRequired));
  // Order matters: a missing key is reported before a missing signature, and the payload is
  // decoded only after its raw bytes verify.
  if (payload.empty() || !signature) return Error::New(std::string(messages.signatureRequired));
  if (Error err = authority::VerifyRaw(identity->ClusterAuthorityPublicKey, payload, *signature)) return err;
  auto decoded = base::json::Decode<nodeUpdateHintAuthorityPayload>(payload);
  if (!decoded.ok()) return decoded.error().Wrap(messages.decodePayload);
  return decoded;
}

bool equalTrimmed(std::string_view a, std::string_view b) { return TrimSpace(a) == TrimSpace(b); }

// processRandom is uniform in [0, n), from the kernel's generator; values
// past the last whole multiple of n are drawn again so that none is favoured.
// Without a generator (an old kernel) the clock spreads the loops instead.
int64_t processRandom(int64_t n) {
  // n of 0, 1 or less always yields 0, which also keeps the modulus below from dividing by zero.
  if (n <= 1) return 0;
  const auto bound = static_cast<uint64_t>(n);
  // For example, with n = 10 the maximum ends in 615, so the limit ends in 610 and the six highest
  // values are redrawn; everything below the limit splits evenly into tens.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    uint64_t r = 0;
    const ssize_t got = ::getrandom(&r, sizeof r, 0);
    // An interrupted call is retried; any other short or failed read falls back to the clock.
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) {
      r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      return static_cast<int64_t>(r % bound);
    }
    if (r < limit) return static_cast<int64_t>(r % bound);
  }
}

}  // namespace

// Only the signed payload and signature prove anything here; the other fields are plain copies
// that verifyStoredUpdateTrigger compares with the payload.
Error FromJSON(const Value& v, UpdateTrigger* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("generation", &out->Generation);
  r.StringList("products", &out->Products);
  r.String("reason", &out->Reason);
  r.String("delivery_mode", &out->DeliveryMode);
  r.String("subscription_status", &out->SubscriptionStatus);
  r.String("update_service_node_id", &out->UpdateServiceNodeID);
  r.String("update_service_status", &out->UpdateServiceStatus);
  r.StringList("update_service_candidate_node_ids", &out->UpdateServiceCandidateNodeIDs);
  r.StringList("update_service_candidate_endpoints", &out->UpdateServiceCandidateEndpoints);
  r.Int64("rescue_poll_seconds", &out->RescuePollSeconds);
  r.String("wake_status", &out->WakeStatus);
  r.String("wake_error", &out->WakeError);
  r.String("local_launch_status", &out->LocalLaunchStatus);
  r.String("local_launch_error", &out->LocalLaunchError);
  r.Raw("authority_payload", &out->AuthorityPayload);
  base::json::ReadOptional(r, "authority_signature", &out->AuthoritySignature);
  r.Time("observed_at", &out->ObservedAt);
  return r.Finish();
}

// target_versions is read into a map, so the comparison in verifyStoredUpdateRescueIntent does not
// depend on key order.
Error FromJSON(const Value& v, UpdateRescueIntent* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("generation", &out->Generation);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("node_name", &out->NodeName);
  r.String("state_dir", &out->StateDir);
  r.StringList("products", &out->Products);
  readStringMap(r, "target_versions", &out->TargetVersions);
  r.String("reason", &out->Reason);
  r.Raw("authority_payload", &out->AuthorityPayload);
  base::json::ReadOptional(r, "authority_signature", &out->AuthoritySignature);
  r.Time("observed_at", &out->ObservedAt);
  return r.Finish();
}

// The signed payload shared by both hint kinds. The trigger checks use its update service fields,
// and the rescue intent checks use its target versions.
Error FromJSON(const Value& v, nodeUpdateHintAuthorityPayload* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("generation", &out->Generation);
  r.Bool("check_now", &out->CheckNow);
  r.StringList("products", &out->Products);
  readStringMap(r, "target_versions", &out->TargetVersions);
  r.String("reason", &out->Reason);
  r.String("delivery_mode", &out->DeliveryMode);
  r.String("subscription_status", &out->SubscriptionStatus);
  base::json::ReadOptional(r, "update_service", &out->UpdateService);
  r.List("update_service_candidates", "[]NodeUpdateServiceAssignment", &out->UpdateServiceCandidates);
  r.Int64("rescue_poll_seconds", &out->RescuePollSeconds);
  r.Bool("control_plane_only", &out->ControlPlaneOnly);
  r.Bool("production_forwarding", &out->ProductionForwarding);
  return r.Finish();
}

// Empty strings, empty lists and a zero poll interval are left out, while schema_version,
// generation and observed_at are always written. The raw payload is embedded as is, so its signed
// bytes are not re-serialised.
Value ToJSON(const UpdateTrigger& t) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(t.SchemaVersion));
  v.Set("generation", Value::String(t.Generation));
  if (!t.Products.empty()) v.Set("products", Value::StringArray(t.Products));
  if (!t.Reason.empty()) v.Set("reason", Value::String(t.Reason));
  if (!t.DeliveryMode.empty()) v.Set("delivery_mode", Value::String(t.DeliveryMode));
  if (!t.SubscriptionStatus.empty()) v.Set("subscription_status", Value::String(t.SubscriptionStatus));
  if (!t.UpdateServiceNodeID.empty()) v.Set("update_service_node_id", Value::String(t.UpdateServiceNodeID));
  if (!t.UpdateServiceStatus.empty()) v.Set("update_service_status", Value::String(t.UpdateServiceStatus));
  if (!t.UpdateServiceCandidateNodeIDs.empty()) {
    v.Set("update_service_candidate_node_ids", Value::StringArray(t.UpdateServiceCandidateNodeIDs));
  }
  if (!t.UpdateServiceCandidateEndpoints.empty()) {
    v.Set("update_service_candidate_endpoints", Value::StringArray(t.UpdateServiceCandidateEndpoints));
  }
  if (t.RescuePollSeconds != 0) v.Set("rescue_poll_seconds", Value::Int(t.RescuePollSeconds));
  if (!t.WakeStatus.empty()) v.Set("wake_status", Value::String(t.WakeStatus));
  if (!t.WakeError.empty()) v.Set("wake_error", Value::String(t.WakeError));
  if (!t.LocalLaunchStatus.empty()) v.Set("local_launch_status", Value::String(t.LocalLaunchStatus));
  if (!t.LocalLaunchError.empty()) v.Set("local_launch_error", Value::String(t.LocalLaunchError));
  if (!t.AuthorityPayload.empty()) v.Set("authority_payload", Value::Raw(t.AuthorityPayload));
  if (t.AuthoritySignature) v.Set("authority_signature", authority::ToJSON(*t.AuthoritySignature));
  v.Set("observed_at", Value::String(t.ObservedAt.FormatRFC3339Nano()));
  return v;
}

// authority_payload is written raw for the same reason as in the trigger: any change to its bytes
// would break the signature check on load.
Value ToJSON(const UpdateRescueIntent& i) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(i.SchemaVersion));
  v.Set("generation", Value::String(i.Generation));
  if (!i.ClusterID.empty()) v.Set("cluster_id", Value::String(i.ClusterID));
  if (!i.NodeID.empty()) v.Set("node_id", Value::String(i.NodeID));
  if (!i.NodeName.empty()) v.Set("node_name", Value::String(i.NodeName));
  if (!i.StateDir.empty()) v.Set("state_dir", Value::String(i.StateDir));
  if (!i.Products.empty()) v.Set("products", Value::StringArray(i.Products));
  if (!i.TargetVersions.empty()) v.Set("target_versions", stringMap(i.TargetVersions));
  if (!i.Reason.empty()) v.Set("reason", Value::String(i.Reason));
  if (!i.AuthorityPayload.empty()) v.Set("authority_payload", Value::Raw(i.AuthorityPayload));
  if (i.AuthoritySignature) v.Set("authority_signature", authority::ToJSON(*i.AuthoritySignature));
  v.Set("observed_at", Value::String(i.ObservedAt.FormatRFC3339Nano()));
  return v;
}

// The booleans are always written, even when false; the optional and empty fields are left out as
// in the other writers.
Value ToJSON(const nodeUpdateHintAuthorityPayload& p) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(p.SchemaVersion));
  v.Set("cluster_id", Value::String(p.ClusterID));
  v.Set("node_id", Value::String(p.NodeID));
  v.Set("generation", Value::String(p.Generation));
  v.Set("check_now", Value::Bool(p.CheckNow));
  if (!p.Products.empty()) v.Set("products", Value::StringArray(p.Products));
  if (!p.TargetVersions.empty()) v.Set("target_versions", stringMap(p.TargetVersions));
  if (!p.Reason.empty()) v.Set("reason", Value::String(p.Reason));
  if (!p.DeliveryMode.empty()) v.Set("delivery_mode", Value::String(p.DeliveryMode));
  if (!p.SubscriptionStatus.empty()) v.Set("subscription_status", Value::String(p.SubscriptionStatus));
  if (p.UpdateService) v.Set("update_service", client::ToJSON(*p.UpdateService));
  if (!p.UpdateServiceCandidates.empty()) {
    Value list = Value::Array();
    for (const auto& a : p.UpdateServiceCandidates) list.Push(client::ToJSON(a));
    v.Set("update_service_candidates", std::move(list));
  }
  if (p.RescuePollSeconds != 0) v.Set("rescue_poll_seconds", Value::Int(p.RescuePollSeconds));
  v.Set("control_plane_only", Value::Bool(p.ControlPlaneOnly));
  v.Set("production_forwarding", Value::Bool(p.ProductionForwarding));
  return v;
}

// The state directory is trimmed before joining, so " /var/x " and "/var/x" give the same path.
std::string UpdateTriggerPath(std::string_view stateDir) {
  return base::JoinPath(TrimSpace(stateDir), kUpdateTriggerFileName);
}

std::string UpdateRescueIntentPath(std::string_view stateDir) {
  return base::JoinPath(TrimSpace(stateDir), kUpdateRescueIntentFileName);
}

// A blank state directory or generation makes this a silent no-op that reports success. An
// existing schema or observation time is kept; only empty ones get defaults.
Error SaveUpdateTrigger(std::string_view stateDir, UpdateTrigger trigger) {
  trigger.Generation = TrimSpace(trigger.Generation);
  if (TrimSpace(stateDir).empty() || trigger.Generation.empty()) return {};
  if (trigger.SchemaVersion.empty()) trigger.SchemaVersion = kUpdateTriggerSchema;
  if (trigger.ObservedAt.IsZero()) trigger.ObservedAt = base::Time::Now().UTC();
  return writeStateDirFile(stateDir, UpdateTriggerPath(stateDir), ToJSON(trigger));
}

Error SaveUpdateRescueIntent(std::string_view stateDir, UpdateRescueIntent intent) {
  intent.Generation = TrimSpace(intent.Generation);
  if (TrimSpace(stateDir).empty() || intent.Generation.empty()) return {};
  if (intent.SchemaVersion.empty()) intent.SchemaVersion = kUpdateRescueIntentSchema;
  if (intent.ObservedAt.IsZero()) intent.ObservedAt = base::Time::Now().UTC();
  return writeStateDirFile(stateDir, UpdateRescueIntentPath(stateDir), ToJSON(intent));
}

// The file is returned only after it decodes and verifies, so any error means callers must treat
// the trigger as absent.
base::Result<UpdateTrigger> loadUpdateTrigger(std::string_view stateDir) {
  auto trigger = decodeHintFile<UpdateTrigger>(stateDir, UpdateTriggerPath(stateDir));
  if (!trigger.ok()) return trigger.error();
  if (Error err = verifyStoredUpdateTrigger(stateDir, *trigger)) return err;
  return trigger;
}

base::Result<UpdateRescueIntent> loadUpdateRescueIntent(std::string_view stateDir) {
  auto intent = decodeHintFile<UpdateRescueIntent>(stateDir, UpdateRescueIntentPath(stateDir));
  if (!intent.ok()) return intent.error();
  if (Error err = verifyStoredUpdateRescueIntent(stateDir, *intent)) return err;
  return intent;
}

// Every plain copy must equal its signed counterpart after trimming; the first mismatch in the
// list below is reported. The wake, local-launch and observation fields are outside the signature
// and can change freely.
Error verifyStoredUpdateTrigger(std::string_view stateDir, const UpdateTrigger& trigger) {
  static constexpr HintMessages kMessages{
      .keyRequired = "update trigger authority verification requires cluster authority public key",
      .signatureRequired = "update trigger authority signature is required",
      .decodePayload = "decode update trigger authority payload",
  };
  state::Identity identity;
  auto decoded =
      verifyHintSignature(stateDir, trigger.AuthorityPayload, trigger.AuthoritySignature, &identity, kMessages);
  if (!decoded.ok()) return decoded.error();
  const nodeUpdateHintAuthorityPayload& p = *decoded;
  // Without a signed update service, the trigger's service node and status must both be blank.
  std::string serviceNode = p.UpdateService ? p.UpdateService->NodeID : "";
  std::string serviceStatus = p.UpdateService ? p.UpdateService->Status : "";
  struct Check {
    bool ok;
    const char* message;
  };
  const Check checks[] = {
      {equalTrimmed(p.ClusterID, identity.ClusterID), "update trigger authority cluster mismatch"},
      {equalTrimmed(p.NodeID, identity.NodeID), "update trigger authority node mismatch"},
      {equalTrimmed(trigger.Generation, p.Generation), "update trigger authority generation mismatch"},
      {equalTrimmedStrings(trigger.Products, p.Products), "update trigger authority products mismatch"},
      {equalTrimmed(trigger.Reason, p.Reason), "update trigger authority reason mismatch"},
      {equalTrimmed(trigger.DeliveryMode, p.DeliveryMode), "update trigger authority delivery mode mismatch"},
      {equalTrimmed(trigger.SubscriptionStatus, p.SubscriptionStatus),
       "update trigger authority subscription status mismatch"},
      {equalTrimmed(trigger.UpdateServiceNodeID, serviceNode), "update trigger authority update service node mismatch"},
      {equalTrimmed(trigger.UpdateServiceStatus, serviceStatus),
       "update trigger authority update service status mismatch"},
      {equalTrimmedStrings(trigger.UpdateServiceCandidateNodeIDs,
                           collectUpdateServiceNodeIDs(p.UpdateServiceCandidates)),
       "update trigger authority update service candidate nodes mismatch"},
      {equalTrimmedStrings(trigger.UpdateServiceCandidateEndpoints,
                           collectUpdateServiceEndpoints(p.UpdateServiceCandidates)),
       "update trigger authority update service candidate endpoints mismatch"},
      {trigger.RescuePollSeconds == p.RescuePollSeconds, "update trigger authority rescue poll mismatch"},
  };
  for (const Check& c : checks) {
    if (!c.ok) return Error::New(c.message);
  }
  return {};
}

// Checks cluster, node, generation and products as trimmed, ordered strings, then target versions,
// then reason, stopping at the first mismatch.
Error verifyStoredUpdateRescueIntent(std::string_view stateDir, const UpdateRescueIntent& intent) {
  static constexpr HintMessages kMessages{
      .keyRequired = "update rescue intent authority verification requires cluster authority public key",
      .signatureRequired = "update rescue intent authority signature is required",
      .decodePayload = "decode update rescue intent authority payload",
  };
  state::Identity identity;
  auto decoded =
      verifyHintSignature(stateDir, intent.AuthorityPayload, intent.AuthoritySignature, &identity, kMessages);
  if (!decoded.ok()) return decoded.error();
  const nodeUpdateHintAuthorityPayload& p = *decoded;
  if (!equalTrimmed(p.ClusterID, intent.ClusterID))
    return Error::New("update rescue intent authority cluster mismatch");
  if (!equalTrimmed(p.NodeID, intent.NodeID)) return Error::New("update rescue intent authority node mismatch");
  if (!equalTrimmed(p.Generation, intent.Generation)) {
    return Error::New("update rescue intent authority generation mismatch");
  }
  if (!equalTrimmedStrings(intent.Products, p.Products)) {
    return Error::New("update rescue intent authority products mismatch");
  }
  // The versions match only with the same number of entries and each stored product mapping to
  // exactly the signed version, with no trimming. For example, {"agent":"1.2"} against
  // {"agent":"1.3"} fails. A product missing from the signed map is compared as an empty string.
  bool versionsMatch = intent.TargetVersions.size() == p.TargetVersions.size();
  for (const auto& [product, version] : intent.TargetVersions) {
    auto it = p.TargetVersions.find(product);
    if (!versionsMatch || (it == p.TargetVersions.end() ? std::string() : it->second) != version) {
      versionsMatch = false;
      break;
    }
  }
  if (!versionsMatch) return Error::New("update rescue intent authority target versions mismatch");
  if (!equalTrimmed(p.Reason, intent.Reason)) return Error::New("update rescue intent authority reason mismatch");
  return {};
}

// Gives an empty string when the trigger is missing or fails verification, so only a verified
// trigger can wake the loop.
std::string currentUpdateTriggerGeneration(std::string_view stateDir) {
  auto trigger = loadUpdateTrigger(stateDir);
  if (!trigger.ok()) return {};
  return TrimSpace(trigger->Generation);
}

// The comparison is order-sensitive: ["a","b"] and ["b","a"] differ, while " a" and "a" are equal.
bool equalTrimmedStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!equalTrimmed(a[i], b[i])) return false;
  }
  return true;
}

namespace {
// Keeps the trimmed, non-blank values of one member in first-seen order. For example, endpoints
// "a", " a ", "" and "b" give ["a","b"]. The duplicate search is linear, which suits short
// candidate lists.
template <class Field>
std::vector<std::string> collectUnique(const std::vector<client::NodeUpdateServiceAssignment>& assignments,
                                       Field field) {
  std::vector<std::string> out;
  for (const auto& a : assignments) {
    std::string value = TrimSpace(a.*field);
    if (value.empty()) continue;
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == value;
    if (!seen) out.push_back(std::move(value));
  }
  return out;
}
}  // namespace

std::vector<std::string> collectUpdateServiceNodeIDs(
    const std::vector<client::NodeUpdateServiceAssignment>& assignments) {
  return collectUnique(assignments, &client::NodeUpdateServiceAssignment::NodeID);
}

std::vector<std::string> collectUpdateServiceEndpoints(
    const std::vector<client::NodeUpdateServiceAssignment>& assignments) {
  return collectUnique(assignments, &client::NodeUpdateServiceAssignment::Endpoint);
}

// A zero or negative duration returns at once. A false result from SleepUntil means the context
// ended, and its error is returned.
Error sleepContext(const base::Context& ctx, std::chrono::nanoseconds d, WaitClock& clock) {
  if (d.count() <= 0) return {};
  if (!clock.SleepUntil(ctx, clock.Now() + d)) return ctx.Err();
  return {};
}

// Sleeps until the deadline, but every five seconds checks the trigger and returns early with no
// error when it shows a non-blank generation different from *lastGeneration, which it then stores.
// For example, with d = 12s the checks fall at 5s and 10s and the wait ends at 12s. lastGeneration
// must point to a string.
Error sleepUntilUpdateIntervalOrTrigger(const base::Context& ctx, std::string_view stateDir, std::chrono::nanoseconds d,
                                        std::string* lastGeneration, WaitClock& clock) {
  if (d.count() <= 0) return {};
  const auto start = clock.Now();
  const auto deadline = start + d;
  auto nextTick = start + kUpdateTriggerPollInterval;
  while (true) {
    if (!clock.SleepUntil(ctx, std::min(deadline, nextTick))) return ctx.Err();
    const auto now = clock.Now();
    if (now >= deadline) return {};
    // A wake before the next tick, for a reason the clock decides, just sleeps again without
    // reading the file.
    if (now < nextTick) continue;
    std::string generation = currentUpdateTriggerGeneration(stateDir);
    if (!generation.empty() && generation != *lastGeneration) {
      *lastGeneration = std::move(generation);
      return {};
    }
    // Like a ticker, drop the ticks that a slow check missed.
    while (nextTick <= now) nextTick += kUpdateTriggerPollInterval;
  }
}

// Returns base shifted by a draw in [-spread, +spread], where spread is base times jitter,
// truncated. For example, 10s with jitter 0.1 gives a spread of 1e9 ns and a result between 9s and
// 11s. A base under 1ns, or a jitter that is not positive (including NaN), returns base unchanged.
std::chrono::nanoseconds jitteredDuration(std::chrono::nanoseconds base, double jitter, const JitterSource& source) {
  const int64_t b = base.count();
  if (b < 1 || !(jitter > 0)) return base;
  const double spreadF = static_cast<double>(b) * jitter;
  // Beyond 2^62 the draw range 2*spread+1 no longer fits in 63 bits; such a
  // spread cannot come from a sane jitter and is treated as none.
  if (!(spreadF < 4611686018427387904.0)) return base;
  const int64_t spread = static_cast<int64_t>(spreadF);
  if (spread <= 0) return base;
  // A supplied source replaces the kernel generator and is asked for a value in [0, 2*spread+1).
  const int64_t r = source ? source(2 * spread + 1) : processRandom(2 * spread + 1);
  // Unsigned arithmetic wraps instead of overflowing for huge bases.
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(spread) + static_cast<uint64_t>(r)));
}

}  // namespace zel::hostagent
