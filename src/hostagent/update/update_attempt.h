// One update attempt, the same sequence for every host: complete and resolve
// the request, fetch and verify the plan, handle a plan that installs
// nothing, refuse what must not run, report, download and check the
// artifact, then the host's own steps (apply, health, roll back), the final
// report and the stored state. A host (the Docker container, the native
// Linux or Windows node agent, the host agent itself) supplies only its own
// steps through UpdateHost.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"

namespace zel::hostagent {

using StatusPayload = std::map<std::string, base::json::Value>;

// StepError is the outcome of one host step: no Err means it succeeded;
// otherwise Phase names the status record the failure is reported under (empty:
// the host reported it itself) and RollBack asks for the host's rollback once
// it is reported.
struct [[nodiscard]] StepError {
  std::string Phase{};
  base::Error Err{};
  bool RollBack = false;
  explicit operator bool() const { return static_cast<bool>(Err); }
};

class UpdateFabric;

// Attempt is what the steps of one attempt share: the resolved request, the
// verified plan, the result being filled, the fabric every request of the
// attempt goes through and the checked download.
struct Attempt {
  const base::Context& ctx;
  UpdateRequest request;
  NodeUpdatePlan plan;
  UpdateResult& result;
  UpdateFabric& fabric;
  std::string artifactPath{};  // removed when the attempt ends
  std::vector<std::string> distributors{};

  // Report sends one status record of this attempt; a report that does not
  // arrive never changes the attempt's course.
  void Report(std::string_view phase, std::string_view status, StatusPayload payload = {}) const;
  void ReportFailure(std::string_view phase, const base::Error& err) const;
};

// RunningArtifact is what runs now as the host can tell from the container
// or the executable itself: the version (empty: the host cannot tell, and the
// request's stands) and the digest of the artifact it was installed from
// (empty: unknown). FromState marks a version that a stored update proved.
struct RunningArtifact {
  std::string Version{};
  std::string SHA256{};
  bool FromState = false;
};

struct InstalledUpdate;

// The status records a host adds fields to.
enum class AttemptRecord { DownloadStarted, DownloadSucceeded, Noop };

// UpdateHostRules is what differs between hosts as plain data.
struct UpdateHostRules {
  // The install types the plan's artifact may name, compared exactly
  // (after trimming, with TrimInstallType).
  std::vector<std::string> InstallTypes{};
  bool TrimInstallType = false;
  std::string NoArtifactMessage = "update plan has no artifact";
  std::string UnsupportedInstallTypeMessage = "unsupported update artifact install type";
  bool RefuseProductionForwarding = true;
  // An executable is only installed when the plan also gives its size.
  bool RequireArtifactSize = false;
  bool ReportPlanned = false;
};

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  virtual const UpdateHostRules& Rules() const = 0;
  // Target names what the attempt replaces (container, unit, task) in the
  // error of a second attempt that finds the node locked.
  virtual std::string Target(const UpdateRequest& request) const = 0;
  // Complete fills the request from the host before it is resolved: its
  // defaults, normalisation and what the running node agent says of itself.
  // It also repairs what an interrupted attempt left; when that repair
  // fails, its error ends the attempt before anything is reported or
  // replaced.
  virtual base::Error Complete(const base::Context& ctx, UpdateRequest& request) = 0;
  // Running tells what runs, given the verified stored update of this
  // product (null when none verifies). It runs after the request is
  // resolved, also in a dry run, and must change nothing.
  virtual RunningArtifact Running(const base::Context& ctx, const UpdateRequest& request,
                                  const InstalledUpdate* stored) {
    (void)ctx;
    (void)request;
    (void)stored;
    return {};
  }
  // AlreadyRuns confirms that the node agent whose artifact is the plan's is
  // up, so the attempt completes without a replace; false lets the update
  // run as usual. It may set the result's host fields.
  virtual bool AlreadyRuns(Attempt& a) {
    (void)a;
    return true;
  }
  // Describe sets the result's host fields once the plan is known.
  virtual void Describe(Attempt& a) = 0;
  // DryRun fills what a dry run of an "update" plan shows.
  virtual void DryRun(Attempt& a) { (void)a; }
  // AddPayload adds the host's own fields to a status record.
  virtual void AddPayload(AttemptRecord record, const Attempt& a, StatusPayload& payload) const = 0;
  // Refresh carries a no-op plan's runtime settings (registry records) to
  // the node agent.
  virtual StepError Refresh(Attempt& a) = 0;
  // Authorize is the host's last check before anything is downloaded.
  virtual StepError Authorize(Attempt& a) {
    (void)a;
    return {};
  }
  // ReadCurrent reads what runs now and prepares the new settings.
  virtual StepError ReadCurrent(Attempt& a) {
    (void)a;
    return {};
  }
  // Load takes the checked download into the host (an image into Docker).
  virtual StepError Load(Attempt& a) {
    (void)a;
    return {};
  }
  // Apply puts the artifact in place and starts it; CheckHealth proves it.
  virtual StepError Apply(Attempt& a) = 0;
  virtual StepError CheckHealth(Attempt& a) {
    (void)a;
    return {};
  }
  // RollBack restores the previous node agent after a step that asked for it.
  virtual void RollBack(Attempt& a) { (void)a; }
  // Succeeded sends the attempt's success record.
  virtual void Succeeded(const Attempt& a) = 0;
  // StateNames are the container (or unit, task) and image (or executable)
  // names the stored state records.
  // Version, when set, is the version recorded as current instead of the
  // target (a staged executable does not run yet).
  struct Names {
    std::string Container;
    std::string Image;
    std::string Version{};
  };
  virtual Names StateNames(const Attempt& a, bool noop) const = 0;
  // Finish runs after the state is stored; its error is the attempt's.
  virtual base::Error Finish(Attempt& a) {
    (void)a;
    return {};
  }
};

// ExecutableUpdateHost is what the native node agents share: an executable
// at BinaryPath that a service (a systemd unit, a scheduled task) runs, whose
// files take the plan's registry records. serviceKey names the service in
// the status records ("systemd_unit", "task").
class ExecutableUpdateHost : public UpdateHost {
 public:
  std::string Target(const UpdateRequest& request) const override { return Service(request); }
  // Running proves a stored version by the executable's digest.
  RunningArtifact Running(const base::Context& ctx, const UpdateRequest& request,
                          const InstalledUpdate* stored) override;
  // Only a host that can tell its service is up skips the replace of an
  // executable that already is the plan's.
  bool AlreadyRuns(Attempt& a) override {
    (void)a;
    return false;
  }
  void Describe(Attempt& a) override;
  void AddPayload(AttemptRecord record, const Attempt& a, StatusPayload& payload) const override;
  StepError Refresh(Attempt& a) override { return rewrite(a); }
  void Succeeded(const Attempt& a) override;
  Names StateNames(const Attempt& a, bool noop) const override;

 protected:
  explicit ExecutableUpdateHost(std::string serviceKey) : serviceKey_(std::move(serviceKey)) {}
  // Service is the unit or task that runs the node agent.
  virtual std::string Service(const UpdateRequest& request) const = 0;
  // RewriteRuntime carries the plan's records into the service's files and
  // tells whether it restarted the node agent for them.
  virtual base::Result<bool> RewriteRuntime(Attempt& a) = 0;
  // rewrite runs RewriteRuntime as the "rewrite_runtime" step; its answer
  // becomes the result's RestartNeeded.
  StepError rewrite(Attempt& a);

 private:
  std::string serviceKey_;
};

// The native hosts keep the previous executable beside BinaryPath, under
// this suffix, until its successor is proven.
inline constexpr std::string_view kPreviousExecutableSuffix = ".zel-previous";
// sameFileContent tells whether two files hold the same bytes, reading them
// in pieces (an executable of any size costs one fixed buffer); it fails
// when either cannot be read.
base::Result<bool> sameFileContent(const std::string& a, const std::string& b);

// CriticalSection is the context a host replaces its node agent on, from
// stopping the old one to the end of the replace or the restore: a signal
// that cancels the attempt must not leave the node without a node agent, so
// it has a budget of its own instead of the attempt's cancellation.
base::Context CriticalSection();

// fileSHA256 is the lower-case hex SHA-256 of the file at path, read in
// pieces; empty when it cannot be read.
std::string fileSHA256(const std::string& path);

// runningFromExecutable is the usual proof for an executable: the stored
// version when the executable's digest is the one the stored update signed;
// otherwise only the digest.
RunningArtifact runningFromExecutable(const std::string& path, const InstalledUpdate* stored);

// runUpdateAttempt makes one attempt for host. Resolution and plan errors
// are returned with an empty result and nothing reported; every later
// failure is reported in its phase and returned. For every host, an
// "update" plan is refused before anything is downloaded ("preflight") when
// its signed product is not the request's, when it was issued for another
// version than the one the node runs, when its artifact has no sha256, and,
// unless it is a dry run, when no authority key checked it. The
// update state is stored only after success; when that store fails the
// attempt still succeeds (the node agent already runs the new version) and
// result.StateError says why.
//
// The version the attempt reports (plan request, every status record) is
// what the host proves runs (Running), else the request's. A plan whose
// artifact digest is that of what runs is completed without a replace: the
// state is stored, one "plan"/"noop" record with "already_running" true is
// sent with the target as the current version, and result.AlreadyRunning is
// set; nothing is downloaded, so nothing can be applied twice.
base::Error runUpdateAttempt(const base::Context& ctx, UpdateHost& host, const UpdateRequest& request,
                             UpdateResult& result);

// boolText is "true" or "false", as result and log lines print flags.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace zel::hostagent
