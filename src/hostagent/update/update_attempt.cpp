#include "hostagent/update/update_attempt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_artifact.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_lock.h"
#include "hostagent/update/update_resolve.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::Value;

constexpr char kTransportQUICFabric[] = "quic_fabric";

// removeOnExit deletes the downloaded artifact however the attempt ends.
struct removeOnExit {
  const std::string& path;
  ~removeOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool accepted(const std::vector<std::string>& types, std::string_view installType) {
  return std::find(types.begin(), types.end(), installType) != types.end();
}

// preflight is what refuses an "update" plan before anything is done.
Error preflight(const UpdateHostRules& rules, const UpdateRequest& request, const NodeUpdatePlan& plan) {
  // The signed product decides what the artifact is: another product's
  // artifact (a node agent's image for the host agent) is never installed.
  if (plan.Product != request.Product) {
    return Error::New("update plan is for product " + base::QuoteGo(plan.Product) + ", not " +
                      base::QuoteGo(request.Product));
  }
  // A signed plan stays valid after its version has been left: served again
  // it would take the node back. Only a node that knows its version can tell.
  const std::string running = TrimSpace(request.CurrentVersion);
  if (!plan.CurrentVersion.empty() && !running.empty() && plan.CurrentVersion != running) {
    return Error::New("update plan was issued for version " + base::QuoteGo(plan.CurrentVersion) + "; this node runs " +
                      base::QuoteGo(running));
  }
  if (rules.RefuseProductionForwarding && plan.ProductionForwarding && !request.AllowProductionMesh) {
    return Error::New("refusing update plan with production forwarding enabled");
  }
  if (!plan.Artifact) return Error::New(rules.NoArtifactMessage);
  const ReleaseArtifact& artifact = *plan.Artifact;
  const std::string installType = rules.TrimInstallType ? TrimSpace(artifact.InstallType) : artifact.InstallType;
  if (!accepted(rules.InstallTypes, installType)) {
    return Error::New(rules.UnsupportedInstallTypeMessage + " " + base::QuoteGo(artifact.InstallType));
  }
  // Whatever the host, the downloaded file is run: only bytes the signed
  // plan pins may be.
  if (TrimSpace(artifact.SHA256).empty()) return Error::New("update artifact has no sha256 digest");
  if (rules.RequireArtifactSize && artifact.SizeBytes < 1) {
    return Error::New("update artifact " + base::QuoteGo(artifact.ID) +
                      " has no sha256 and size to check the executable against");
  }
  return {};
}

// unverified refuses what would change the host on a plan that no authority
// key checked: with no key in the identity file nor on the command line any
// plan is accepted, which only a dry run may show.
Error unverified(const UpdateRequest& request) {
  if (pinnedUpdatePlanAuthority(request).pinned) return {};
  return Error::New("update plan is not verified: no cluster authority is configured");
}

// sameDigest compares two hex digests; an empty one matches nothing.
bool sameDigest(std::string_view a, std::string_view b) {
  const std::string x = base::ToLower(TrimSpace(a));
  return !x.empty() && x == base::ToLower(TrimSpace(b));
}

void saveState(UpdateHost& host, const Attempt& a, bool noop) {
  const UpdateHost::Names names = host.StateNames(a, noop);
  const std::string version = !names.Version.empty() ? names.Version
                              : noop                 ? a.request.CurrentVersion
                                                     : a.plan.TargetVersion;
  if (Error err = saveUpdatePlanState(version, names.Container, names.Image, a.request, a.plan)) {
    a.result.StateError = err.message();
  }
}

}  // namespace

namespace {

// A final report still goes out after a signal ended the attempt, within a
// short time of its own.
constexpr std::chrono::seconds kLastReportBudget{5};

constexpr std::chrono::minutes kCriticalSectionBudget{5};

base::Context reportContext(const base::Context& ctx) {
  return ctx.Done() ? base::Context::Background().WithTimeout(kLastReportBudget) : ctx;
}

}  // namespace

base::Result<bool> sameFileContent(const std::string& a, const std::string& b) {
  base::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid()) return base::ErrnoError("open", a, errno);
  base::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fb.valid()) return base::ErrnoError("open", b, errno);
  struct stat sa {
  }, sb{};
  if (::fstat(fa.get(), &sa) != 0) return base::ErrnoError("stat", a, errno);
  if (::fstat(fb.get(), &sb) != 0) return base::ErrnoError("stat", b, errno);
  if (!S_ISREG(sa.st_mode)) return Error::New(a + " is not a regular file");
  if (!S_ISREG(sb.st_mode)) return Error::New(b + " is not a regular file");
  if (sa.st_size != sb.st_size) return false;
  constexpr size_t kPiece = 1 << 16;
  std::vector<char> ba(kPiece), bb(kPiece);
  while (true) {
    auto na = base::ReadFull(fa.get(), ba.data(), kPiece, a);
    if (!na.ok()) return na.error();
    auto nb = base::ReadFull(fb.get(), bb.data(), kPiece, b);
    if (!nb.ok()) return nb.error();
    if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    if (*na < kPiece) return true;
  }
}

std::string fileSHA256(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  base::Sha256Hasher hasher;
  char buf[1 << 16];
  for (;;) {
    auto n = base::ReadFull(fd.get(), buf, sizeof buf, path);
    if (!n.ok()) return "";
    hasher.Update(std::string_view(buf, *n));
    if (*n < sizeof buf) break;
  }
  const base::Sha256Digest digest = hasher.Finish();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

RunningArtifact runningFromExecutable(const std::string& path, const InstalledUpdate* stored) {
  RunningArtifact running{.SHA256 = fileSHA256(path)};
  if (stored != nullptr && sameDigest(stored->ArtifactSHA256, running.SHA256)) {
    running.Version = stored->Version;
    running.FromState = true;
  }
  return running;
}

RunningArtifact ExecutableUpdateHost::Running(const base::Context& ctx, const UpdateRequest& request,
                                              const InstalledUpdate* stored) {
  (void)ctx;
  if (TrimSpace(request.BinaryPath).empty()) return {};
  return runningFromExecutable(TrimSpace(request.BinaryPath), stored);
}

base::Context CriticalSection() { return base::Context::Background().WithTimeout(kCriticalSectionBudget); }

void Attempt::Report(std::string_view phase, std::string_view status, StatusPayload payload) const {
  NodeUpdateStatusRequest s;
  s.Product = request.Product;
  s.CurrentVersion = request.CurrentVersion;
  s.TargetVersion = plan.TargetVersion;
  s.Phase = std::string(phase);
  s.Status = std::string(status);
  s.AttemptID = updateAttemptID(plan);
  s.Payload = std::move(payload);
  s.ObservedAt = base::Time::Now().UTC();
  (void)ReportNodeUpdateStatusForRequest(reportContext(ctx), request, s, fabric);
}

void Attempt::ReportFailure(std::string_view phase, const Error& err) const {
  (void)ReportNodeUpdateStatusForRequest(reportContext(ctx), request,
                                         statusFromError(phase, "failed", err, request, plan), fabric);
}

void ExecutableUpdateHost::Describe(Attempt& a) {
  a.result.ContainerName = Service(a.request);
  a.result.NewImage = a.request.BinaryPath;
}

void ExecutableUpdateHost::AddPayload(AttemptRecord record, const Attempt& a, StatusPayload& payload) const {
  payload["binary_path"] = Value::String(a.request.BinaryPath);
  if (record == AttemptRecord::Noop) {
    payload[serviceKey_] = Value::String(Service(a.request));
    payload["restart_needed"] = Value::Bool(a.result.RestartNeeded);
  }
}

void ExecutableUpdateHost::Succeeded(const Attempt& a) {
  a.Report("health_check", "succeeded",
           {{serviceKey_, Value::String(Service(a.request))}, {"binary_path", Value::String(a.request.BinaryPath)}});
}

UpdateHost::Names ExecutableUpdateHost::StateNames(const Attempt& a, bool noop) const {
  (void)noop;
  return {Service(a.request), a.request.BinaryPath};
}

StepError ExecutableUpdateHost::rewrite(Attempt& a) {
  auto restarted = RewriteRuntime(a);
  if (!restarted.ok()) return {"rewrite_runtime", restarted.error()};
  a.result.RestartNeeded = *restarted;
  return {};
}

Error runUpdateAttempt(const base::Context& ctx, UpdateHost& host, const UpdateRequest& input, UpdateResult& result) {
  result = UpdateResult{};
  // One attempt per node at a time, taken before the host reads or repairs
  // anything: a second one waits, then gives up without touching what the
  // first is doing. A dry run changes nothing and takes no lock.
  UpdateLock lock;
  auto takeLock = [&](const UpdateRequest& r) -> Error {
    if (lock.held() || r.DryRun) return {};
    return UpdateLock::Acquire(ctx, r.StateDir, host.Target(r), r.LockWait, &lock);
  };
  if (Error err = takeLock(input.Normalize())) return err;
  UpdateRequest request = input;
  if (Error err = host.Complete(ctx, request)) return err;
  if (Error err = resolveUpdateRequest(request)) return err;
  // The state directory may only be known from what runs.
  if (Error err = takeLock(request)) return err;
  // What runs outranks the version the command line was given at install
  // time: a restart must not report, and so be sent again, what an earlier
  // update replaced.
  auto stored = loadInstalledUpdate(request.StateDir, request.Product);
  const RunningArtifact running = host.Running(ctx, request, stored.ok() ? &*stored : nullptr);
  if (!running.Version.empty()) request.CurrentVersion = running.Version;
  // What a killed attempt downloaded stays in the temporary directory until
  // a later attempt removes it.
  if (!request.DryRun) (void)removeStaleLeftovers(base::TempDir(), kFabricArtifactTempPattern);
  // One transport, so one connection per address, for every request of the
  // attempt.
  UpdateFabric fabric;
  auto fetched = FetchNodeUpdatePlan(ctx, request, fabric);
  if (!fetched.ok()) return fetched.error();

  Attempt a{.ctx = ctx, .request = std::move(request), .plan = std::move(*fetched), .result = result, .fabric = fabric};
  const UpdateHostRules& rules = host.Rules();
  result.Action = a.plan.Action;
  result.Reason = a.plan.Reason;
  result.TargetVersion = a.plan.TargetVersion;
  host.Describe(a);
  auto fail = [&a](const StepError& step) {
    if (!step.Phase.empty()) a.ReportFailure(step.Phase, step.Err);
    return step.Err;
  };

  if (a.plan.Action != "update") {
    if (a.request.DryRun) return {};
    // New registry records re-create what runs.
    if (!TrimSpace(a.plan.FabricRegistryRecords).empty()) {
      if (Error err = unverified(a.request)) return fail({"preflight", err});
    }
    if (StepError step = host.Refresh(a)) return fail(step);
    // The stored update that proves what runs is kept: a no-op plan carries
    // no artifact digest to prove it again.
    if (!running.FromState) saveState(host, a, true);
    NodeUpdateStatusRequest noop = statusFromNoopPlan(a.request, a.plan);
    host.AddPayload(AttemptRecord::Noop, a, noop.Payload);
    (void)ReportNodeUpdateStatusForRequest(ctx, a.request, noop, a.fabric);
    return {};
  }

  // The plan's artifact already runs (an earlier attempt replaced it but was
  // not recorded, or another process did): nothing is downloaded, replaced
  // or restarted. Before the preflight: nothing is applied, so nothing
  // there can refuse it.
  if (a.plan.Artifact && sameDigest(a.plan.Artifact->SHA256, running.SHA256) && host.AlreadyRuns(a)) {
    if (a.request.DryRun) return {};
    result.AlreadyRunning = true;
    a.request.CurrentVersion = a.plan.TargetVersion;
    // Stored again even when a stored update proved it: a staged one still
    // names the version it replaced as current.
    saveState(host, a, false);
    NodeUpdateStatusRequest already = statusFromNoopPlan(a.request, a.plan);
    host.AddPayload(AttemptRecord::Noop, a, already.Payload);
    already.Payload["already_running"] = Value::Bool(true);
    (void)ReportNodeUpdateStatusForRequest(ctx, a.request, already, a.fabric);
    return {};
  }
  if (Error err = preflight(rules, a.request, a.plan)) return fail({"preflight", err});
  const ReleaseArtifact& artifact = *a.plan.Artifact;
  if (a.request.DryRun) {
    host.DryRun(a);
    return {};
  }
  if (Error err = unverified(a.request)) return fail({"preflight", err});
  if (StepError step = host.Authorize(a)) return fail(step);
  if (rules.ReportPlanned) a.Report("planned", "accepted", updatePlanStatusPayload(a.plan));
  if (StepError step = host.ReadCurrent(a)) return fail(step);

  StatusPayload started{{"artifact_id", Value::String(artifact.ID)},
                        {"transport", Value::String(kTransportQUICFabric)}};
  host.AddPayload(AttemptRecord::DownloadStarted, a, started);
  a.Report("download", "started", std::move(started));
  UpdateArtifactDownload download;
  const removeOnExit cleanup{a.artifactPath};
  Error downloadErr = downloadUpdateArtifact(ctx, a.request, a.plan, &download, a.fabric);
  a.artifactPath = download.Path;
  a.distributors = download.DistributorIDs;
  if (downloadErr) return fail({"download", downloadErr});
  if (StepError step = host.Load(a)) return fail(step);
  StatusPayload loaded{{"artifact_id", Value::String(artifact.ID)},
                       {"fabric_distributors", Value::StringArray(a.distributors)},
                       {"transport", Value::String(kTransportQUICFabric)}};
  host.AddPayload(AttemptRecord::DownloadSucceeded, a, loaded);
  a.Report("download", "succeeded", std::move(loaded));

  for (auto step : {&UpdateHost::Apply, &UpdateHost::CheckHealth}) {
    StepError failed = (host.*step)(a);
    if (!failed) continue;
    if (!failed.Phase.empty()) a.ReportFailure(failed.Phase, failed.Err);
    if (failed.RollBack) host.RollBack(a);
    return failed.Err;
  }
  host.Succeeded(a);
  saveState(host, a, false);
  return host.Finish(a);
}

}  // namespace zel::hostagent
