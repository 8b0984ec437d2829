#include "hostagent/selfupdate/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "hostagent/config/config.h"
#include "hostagent/selfupdate/internal.h"
#include "hostagent/services/internal.h"
#include "hostagent/update/update_artifact.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_loop.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;
using base::json::Value;

const std::vector<std::string>& hostAgentArtifactInstallTypes() {
  static const std::vector<std::string> kTypes = {
      "", "binary", "host_binary", "linux_binary", "windows_binary", "linux-amd64-binary", "windows-amd64-binary",
  };
  return kTypes;
}

bool acceptedHostAgentArtifactInstallType(std::string_view installType) {
  const std::string trimmed = TrimSpace(installType);
  for (const std::string& accepted : hostAgentArtifactInstallTypes()) {
    if (trimmed == accepted) return true;
  }
  return false;
}

namespace {

// ExecutableOrigin is how this process relates to the executable a
// self-update replaces.
enum class ExecutableOrigin { Other, Runs, RunsReplaced };

ExecutableOrigin executableOrigin(const std::string& binary) {
  auto self = base::RunningExecutable();
  if (!self.ok()) return ExecutableOrigin::Other;
  std::string path = *self;
  // A file replaced under a running process shows as "PATH (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  const bool deleted = base::HasSuffix(path, kDeleted);
  if (deleted) path.resize(path.size() - kDeleted.size());
  struct stat mine {};
  struct stat target {};
  if (::stat("/proc/self/exe", &mine) != 0 || ::stat(binary.c_str(), &target) != 0) {
    return deleted && base::SamePath(path, binary) ? ExecutableOrigin::RunsReplaced : ExecutableOrigin::Other;
  }
  if (mine.st_dev == target.st_dev && mine.st_ino == target.st_ino) return ExecutableOrigin::Runs;
  return base::SamePath(path, binary) ? ExecutableOrigin::RunsReplaced : ExecutableOrigin::Other;
}

constexpr size_t kExecutableHeadBytes = 256;

base::Result<std::string> readHead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  std::string head(kExecutableHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::ErrnoError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// elfHalf reads the 16-bit field at offset in the file's own byte order.
unsigned elfHalf(std::string_view head, size_t offset) {
  const auto lo = static_cast<unsigned char>(head[offset]);
  const auto hi = static_cast<unsigned char>(head[offset + 1]);
  return head[5] == 2 ? (lo << 8 | hi) : (hi << 8 | lo);
}

std::string elfDescription(std::string_view head) {
  const char* width = head[4] == 1 ? "32-bit" : head[4] == 2 ? "64-bit" : "unknown-class";
  const char* order = head[5] == 1 ? "little-endian" : head[5] == 2 ? "big-endian" : "unknown-order";
  return std::string(width) + " " + order + " machine " + std::to_string(elfHalf(head, 18));
}

}  // namespace

Error hostAgentExecutableFits(std::string_view candidate, std::string_view running) {
  constexpr std::string_view kELF =
      "\x7f"
      "ELF";
  // e_ident (16 bytes), e_type, e_machine.
  constexpr size_t kELFHeaderPrefix = 20;
  if (base::HasPrefix(candidate, "#!")) {
    std::string_view line = candidate.substr(2);
    line = line.substr(0, line.find('\n'));
    if (!base::HasPrefix(TrimSpace(line), "/")) return Error::New("its #! line names no interpreter");
    return {};
  }
  if (!base::HasPrefix(candidate, kELF)) return Error::New("it is neither an ELF executable nor a #! script");
  if (candidate.size() < kELFHeaderPrefix) return Error::New("its ELF header is cut short");
  if (!base::HasPrefix(running, kELF) || running.size() < kELFHeaderPrefix) {
    return Error::New("the running executable is not ELF, so nothing can be compared with it");
  }
  constexpr unsigned kETExec = 2;
  constexpr unsigned kETDyn = 3;
  if (const unsigned type = elfHalf(candidate, 16); type != kETExec && type != kETDyn) {
    return Error::New("its ELF type " + std::to_string(type) + " is not an executable");
  }
  if (candidate[4] != running[4] || candidate[5] != running[5] || elfHalf(candidate, 18) != elfHalf(running, 18)) {
    return Error::New("it is ELF " + elfDescription(candidate) + ", the running executable " + elfDescription(running));
  }
  return {};
}

Error checkHostAgentExecutable(const std::string& path, const std::string& running) {
  auto candidate = readHead(path);
  if (!candidate.ok()) return candidate.error();
  auto reference = readHead(running);
  if (!reference.ok()) return reference.error();
  if (Error err = hostAgentExecutableFits(*candidate, *reference)) {
    return err.Wrap("host-agent artifact is not an executable for this machine");
  }
  return {};
}

namespace {

// replacedExecutablePath is the file an update of path replaces: a link is
// followed to the executable it names, so the file that runs is the one
// replaced (replacing the link itself would leave the real executable old
// while the update says it was replaced). A path that cannot be resolved is
// used as given, and the replace then fails or creates it as before.
std::string replacedExecutablePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  ::free(resolved);
  return target;
}

// hostAgentUpdateHost is the host agent's part of an update of its own
// executable: replaced in place, or staged as PATH.next for the next start.
class hostAgentUpdateHost final : public UpdateHost {
 public:
  hostAgentUpdateHost(HostAgentUpdater& updater, const HostAgentUpdateRequest& req)
      : updater_(updater), req_(req), binary_(replacedExecutablePath(req.binaryPath())) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{
        .InstallTypes = hostAgentArtifactInstallTypes(),
        .TrimInstallType = true,
        .NoArtifactMessage = "host-agent update plan has no artifact",
        .UnsupportedInstallTypeMessage = "unsupported host-agent artifact install type",
        .RefuseProductionForwarding = false,
    };
    return kRules;
  }
  std::string Target(const UpdateRequest& request) const override {
    (void)request;
    return kHostAgentServiceName;
  }
  base::Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    (void)ctx;
    request = request.Normalize();
    return {};
  }
  // Running proves a stored version by the executable's digest; a staged
  // executable is not what runs until the start-up swap puts it in place.
  // Failing that, the executable that runs this very process is the version
  // it was built as.
  RunningArtifact Running(const base::Context& ctx, const UpdateRequest& request,
                          const InstalledUpdate* stored) override {
    (void)ctx;
    (void)request;
    RunningArtifact running = runningFromExecutable(binary_, stored);
    if (running.Version.empty() && executableOrigin(binary_) == ExecutableOrigin::Runs) {
      running.Version = std::string(base::BuildVersion());
    }
    return running;
  }
  // The executable already is the plan's: it is not replaced again. This
  // process still needs a restart when it was started from that path before
  // another one replaced the file.
  bool AlreadyRuns(Attempt& a) override {
    a.result.RestartNeeded = executableOrigin(binary_) == ExecutableOrigin::RunsReplaced;
    return true;
  }
  void Describe(Attempt& a) override {
    a.result.ContainerName = kHostAgentServiceName;
    a.result.NewImage = binary_;
  }
  void AddPayload(AttemptRecord record, const Attempt& a, StatusPayload& payload) const override {
    (void)a;
    payload["binary_path"] = Value::String(binary_);
    if (record == AttemptRecord::Noop) payload["product"] = Value::String(kHostAgentProduct);
  }
  StepError Refresh(Attempt& a) override {
    (void)a;
    return {};
  }
  StepError Load(Attempt& a) override {
    // The artifact becomes the executable that runs this agent as root at
    // its next start: one that cannot run here would leave no agent to
    // repair anything.
    if (Error err = checkHostAgentExecutable(a.artifactPath)) return {"download", err};
    return {};
  }
  StepError Apply(Attempt& a) override {
    // A replace killed half-way leaves its temporary sibling behind.
    (void)removeStaleLeftovers(base::DirName(binary_), base::BaseName(binary_) + ".tmp-");
    const std::string staged = binary_ + kStagedExecutableSuffix;
    replaceErr_ = installHostAgentBinary(a.artifactPath, binary_);
    a.result.RestartNeeded = true;
    if (!replaceErr_) {
      a.result.Loaded = true;
      a.result.Replaced = true;
      // An older staged executable would otherwise replace this one at the
      // next start.
      ::unlink(staged.c_str());
      return {};
    }
    if (Error stageErr = base::CopyFile(a.artifactPath, staged, 0755)) {
      a.result.RestartNeeded = false;
      a.ReportFailure("apply", Error::New(replaceErr_.message() + "; stage failed: " + stageErr.message()));
      // Reported above with both causes; the attempt fails with the first.
      return {"", replaceErr_};
    }
    return {};
  }
  void Succeeded(const Attempt& a) override {
    if (!replaceErr_) {
      a.Report("apply", "succeeded", {{"binary_path", Value::String(binary_)}, {"restart_needed", Value::Bool(true)}});
      return;
    }
    a.Report("apply", "staged",
             {{"binary_path", Value::String(binary_)},
              {"staged_path", Value::String(binary_ + kStagedExecutableSuffix)},
              {"restart_needed", Value::Bool(true)},
              {"replace_error", Value::String(replaceErr_.message())}});
  }
  Names StateNames(const Attempt& a, bool noop) const override {
    (void)noop;
    // A staged executable runs from the next start; the digest of the file
    // in place tells from then on that the target runs.
    if (replaceErr_ && !a.result.AlreadyRunning) return {kHostAgentServiceName, binary_, a.request.CurrentVersion};
    return {kHostAgentServiceName, binary_};
  }
  base::Error Finish(Attempt& a) override {
    const std::string service = TrimSpace(req_.RestartService);
    if (replaceErr_ || !req_.RestartAfterApply || service.empty()) return {};
    updater_.runner();  // settles Runner, so systemctl goes through this updater's runner
    if (Error err = ServiceControl(updater_.Runner).Restart(a.ctx, service)) return err;
    a.result.RestartNeeded = false;
    return {};
  }

 private:
  HostAgentUpdater& updater_;
  const HostAgentUpdateRequest& req_;
  const std::string binary_;
  Error replaceErr_{};
};

}  // namespace

base::CommandRunner& HostAgentUpdater::runner() {
  if (!Runner) Runner = std::make_shared<base::ExecRunner>();
  return *Runner;
}

Error HostAgentUpdater::ApplyHostAgentUpdate(const base::Context& ctx, const HostAgentUpdateRequest& req,
                                             UpdateResult& result) {
  hostAgentUpdateHost host(*this, req);
  return runUpdateAttempt(ctx, host, req.updateRequest(), result);
}

Error HostAgentUpdater::RunHostAgentUpdateLoop(const base::Context& ctx, const HostAgentUpdateLoopConfig& config) {
  static const UpdateLoopRules kRules{
      .DefaultInterval = std::chrono::seconds(120),
      .NegativeIntervalMessage = "host-agent update loop durations must not be negative",
      .NegativeDelayMessage = "host-agent update loop durations must not be negative",
      .JitterMessage = "host-agent update loop jitter must be between 0 and 1",
  };
  HostAgentUpdateRequest request = config.Request;
  const UpdateLoopConfig timing{
      .Interval = config.Interval,
      .InitialDelay = config.InitialDelay,
      .Jitter = config.Jitter,
      .MaxRuns = config.MaxRuns,
      .StopOnError = config.StopOnError,
      .Logf = config.Logf,
      .Clock = config.Clock,
      .Random = config.Random,
  };
  const std::vector<UpdateLoopStep> steps{{
      .LogPrefix = "host_agent_update_loop",
      .RescueReason = kRescueReasonHostAgentSelfUpdateFailed,
      .Run = [&](const base::Context& c, UpdateResult& out) { return ApplyHostAgentUpdate(c, request, out); },
      .Request = [&] { return request.updateRequest(); },
      .StateDir = [&] { return TrimSpace(request.StateDir); },
      .Fields = hostAgentUpdateResultFields,
      .Advance = [&](const std::string& version) { request.CurrentVersion = version; },
  }};
  return runUpdateLoopSteps(ctx, timing, kRules, TrimSpace(request.StateDir), {}, steps);
}

}  // namespace zel::hostagent
