// The systemctl, schtasks and powershell calls that control units and tasks.
#include "base/strings.h"
#include "hostagent/services/internal.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;

// A null runner is replaced by a process runner owned by this object, so every method below can
// call runner_ without a check.
ServiceControl::ServiceControl(std::shared_ptr<base::CommandRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<base::ExecRunner>()) {}

base::CommandOutput ServiceControl::Run(const base::Context& ctx, const std::string& name,
                                        const std::vector<std::string>& args) const {
  return runner_->Run(ctx, name, args);
}

Error ServiceControl::DaemonReload(const base::Context& ctx) const {
  return Run(ctx, "systemctl", {"daemon-reload"}).err;
}

Error ServiceControl::EnableNow(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"enable", "--now", unit}).err;
}

Error ServiceControl::Stop(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"stop", unit}).err;
}

Error ServiceControl::Restart(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"restart", unit}).err;
}

// A blank unit name counts as active and runs nothing. Otherwise a runner error is returned as it
// is, and any trimmed state other than exactly "active" becomes an error naming it; for example
// "inactive" gives "systemd unit x.service is not active: inactive".
Error ServiceControl::IsActive(const base::Context& ctx, const std::string& unit) const {
  const std::string name = TrimSpace(unit);
  if (name.empty()) return {};
  base::CommandOutput out = Run(ctx, "systemctl", {"is-active", name});
  if (out.err) return out.err;
  const std::string state = TrimSpace(out.output);
  if (state != "active") return Error::New("systemd unit " + name + " is not active: " + state);
  return {};
}

Error ServiceControl::EndTask(const base::Context& ctx, const std::string& task) const {
  return Run(ctx, "schtasks", {"/End", "/TN", task}).err;
}

Error ServiceControl::RunTask(const base::Context& ctx, const std::string& task) const {
  return Run(ctx, "schtasks", {"/Run", "/TN", task}).err;
}

// The script runs with the profile skipped and the execution policy bypassed; only the runner's
// error comes back, since the script itself silences its failures.
Error ServiceControl::StopProcessByPath(const base::Context& ctx, const std::string& path) const {
  return Run(ctx, "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", powershellStopScript(path)})
      .err;
}

void ServiceControl::StopWindowsNodeAgent(const base::Context& ctx, const std::string& task,
                                          const std::string& path) const {
  // Both halves are best effort: the task may not run, the process may be gone.
  (void)EndTask(ctx, task);
  (void)StopProcessByPath(ctx, path);
}

// Each single quote is doubled because the path is placed inside a single-quoted PowerShell
// string, so C:\a'b becomes C:\a''b. Only processes named zel-node-agent whose full Path equals
// the path exactly are stopped.
std::string powershellStopScript(std::string_view path) {
  std::string quoted;
  for (char c : path) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "Get-Process zel-node-agent -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '" + quoted +
         "' } | Stop-Process -Force -ErrorAction SilentlyContinue";
}

}  // namespace zel::hostagent
