#include "hostagent/container/container.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;

constexpr std::chrono::seconds kRunningPollInterval{1};
constexpr std::string_view kRunStateFormat =
    "{{.State.Running}} {{.State.Restarting}} {{.RestartCount}} {{.State.StartedAt}} {{.Id}}";
// How long a repair gives a successor it finds to prove itself.
constexpr std::chrono::seconds kRepairHealthTimeout{10};
// A marker is a line of JSON; anything larger is not one.
constexpr size_t kMarkerLimit = 4096;

std::string markerPath(std::string_view stateDir) {
  return base::JoinPath(TrimSpace(stateDir), kReplaceMarkerFileName);
}

}  // namespace

bool isNoSuchContainerError(const base::Error& err) {
  if (!err) return false;
  std::string text = base::ToLower(err.message());
  return text.find("no such container") != std::string::npos || text.find("no such object") != std::string::npos;
}

base::Result<bool> containerExists(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                   const std::string& name) {
  if (TrimSpace(name).empty()) return Error::New("container name is required");
  base::CommandOutput out = runner.Run(ctx, docker, {"inspect", "--type", "container", name});
  if (!out.err) return true;
  if (isNoSuchContainerError(out.err)) return false;
  return out.err;
}

ContainerRunState parseContainerRunState(std::string_view output) {
  const std::vector<std::string> f = base::Fields(output);
  auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
  return ContainerRunState{.Running = field(0) == "true",
                           .Restarting = field(1) == "true",
                           .RestartCount = field(2),
                           .StartedAt = field(3),
                           .ID = field(4)};
}

base::Result<ContainerRunState> inspectContainerRunState(const base::Context& ctx, base::CommandRunner& runner,
                                                         const std::string& docker, const std::string& name) {
  base::CommandOutput out =
      runner.Run(ctx, docker, {"inspect", "--type", "container", "--format", std::string(kRunStateFormat), name});
  if (out.err) return out.err;
  return parseContainerRunState(out.output);
}

Error waitContainerRunning(const base::Context& ctx, base::CommandRunner& runner, std::chrono::nanoseconds timeout,
                           const std::string& docker, const std::string& name) {
  const auto deadline = base::Clock::now() + timeout;
  const std::string quoted = base::QuoteGo(name);
  while (true) {
    auto state = inspectContainerRunState(ctx, runner, docker, name);
    if (state.ok() && state->Running && !state->Restarting) {
      // Docker says Running while its restart policy brings a crashing
      // container back: only a container that stays up, the same start and
      // the same restart count over the settle time, is healthy.
      const auto left = deadline - base::Clock::now();
      const std::chrono::nanoseconds settle = std::clamp<std::chrono::nanoseconds>(left / 2, {}, kHealthSettleTime);
      if (settle.count() > 0 && !ctx.SleepFor(settle)) return ctx.Err();
      auto later = inspectContainerRunState(ctx, runner, docker, name);
      if (!later.ok()) return later.error();
      if (!later->Running) return Error::New("container " + quoted + " exited while it was being checked");
      if (later->Restarting || later->RestartCount != state->RestartCount || later->StartedAt != state->StartedAt) {
        return Error::New("container " + quoted + " restarted while it was being checked");
      }
      if (later->ID != state->ID) return Error::New("container " + quoted + " was replaced while it was being checked");
      return {};
    }
    if (base::Clock::now() >= deadline) {
      if (!state.ok()) return state.error();
      if (state->Restarting) return Error::New("container " + quoted + " is restarting");
      return Error::New("container " + quoted + " is not running");
    }
    if (!ctx.SleepFor(kRunningPollInterval)) return ctx.Err();
  }
}

std::string asideContainerName(std::string_view name) { return std::string(name) + std::string(kAsideSuffix); }

bool isAsideContainerName(std::string_view name) {
  // Docker reports names with a leading "/"; the suffix decides either way.
  return base::HasSuffix(TrimSpace(name), kAsideSuffix);
}

// ---- the replace marker ----

Error writeReplaceMarker(std::string_view stateDir, std::string_view name) {
  if (TrimSpace(stateDir).empty()) return {};
  base::json::Value v = base::json::Value::Object();
  v.Set("container", base::json::Value::String(std::string(name)));
  v.Set("pid", base::json::Value::Int(::getpid()));
  v.Set("started_at", base::json::Value::Timestamp(base::Time::Now().UTC()));
  // Synced before the stop it announces: power lost right after the stop
  // must still find it.
  return base::WriteFileAtomic(markerPath(stateDir), base::json::Encode(v) + "\n", 0600);
}

Error removeReplaceMarker(std::string_view stateDir) {
  if (TrimSpace(stateDir).empty()) return {};
  const std::string path = markerPath(stateDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
  return {};
}

std::string replaceMarkerContainer(std::string_view stateDir) {
  if (TrimSpace(stateDir).empty()) return "";
  auto text = base::ReadFileLimited(markerPath(stateDir), kMarkerLimit);
  if (!text.ok()) return "";
  auto v = base::json::Parse(*text);
  if (!v.ok() || v->kind() != base::json::Kind::kObject) return "";
  const base::json::Value* container = v->Find("container");
  if (container == nullptr || container->kind() != base::json::Kind::kString) return "";
  return TrimSpace(container->Text());
}

bool replaceMarkerNames(std::string_view stateDir, std::string_view name) {
  const std::string marked = replaceMarkerContainer(stateDir);
  return !marked.empty() && marked == TrimSpace(name);
}

// ---- the repair ----

bool interruptedReplaceEvident(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                               std::string_view stateDir, const std::string& name) {
  if (TrimSpace(name).empty()) return false;
  if (replaceMarkerNames(stateDir, name)) return true;
  auto aside = containerExists(ctx, runner, docker, asideContainerName(name));
  return aside.ok() && *aside;
}

base::Result<ContainerAndAside> inspectContainerAndAside(const base::Context& ctx, base::CommandRunner& runner,
                                                         const std::string& docker, const std::string& name) {
  if (TrimSpace(name).empty()) return Error::New("container name is required");
  const std::string aside = asideContainerName(name);
  base::CommandOutput out = runner.Run(ctx, docker, {"inspect", "--type", "container", name, aside});
  if (out.err && !isNoSuchContainerError(out.err)) return out.err;
  // The output holds Docker's messages about the missing ones beside the
  // array; every line of the array itself starts with a bracket or a space.
  std::string array;
  for (std::string_view rest = out.output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && (line.front() == '[' || line.front() == ']' || line.front() == ' ' || line.front() == '\t')) {
      array.append(line).push_back('\n');
    }
  }
  // Nothing found: Docker printed no array, or an empty one.
  if (out.err && TrimSpace(array).empty()) return ContainerAndAside{};
  base::json::ParseOptions opts;
  opts.keep_raw = false;
  auto parsed = base::json::Parse(array, opts);
  if (!parsed.ok()) return out.err ? out.err : parsed.error();
  if (parsed->kind() != base::json::Kind::kArray) {
    return Error::New("json: cannot unmarshal " + base::json::KindName(parsed->kind()) +
                      " into docker inspect records");
  }
  ContainerAndAside seen;
  for (const base::json::Value& element : parsed->Items()) {
    const base::json::Value* n = element.kind() == base::json::Kind::kObject ? element.Find("Name") : nullptr;
    if (n == nullptr || n->kind() != base::json::Kind::kString) continue;
    std::string_view found = n->Text();
    if (!found.empty() && found.front() == '/') found.remove_prefix(1);
    if (found == name && !seen.Current) seen.Current = element;
    if (found == aside) seen.AsideExists = true;
  }
  return seen;
}

namespace {

// repairWith is the repair once the engine has said whether a container is
// aside; current tells, when asked, whether one is under name.
Error repairWith(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                 std::string_view stateDir, const std::string& name, bool asideExists,
                 const std::function<base::Result<bool>()>& current, ReplaceRepair* done) {
  auto run = [&](std::vector<std::string> args) { return runner.Run(ctx, docker, args).err; };
  const std::string aside = asideContainerName(name);
  const bool marked = replaceMarkerNames(stateDir, name);
  if (!asideExists && !marked) return {};

  if (!asideExists) {
    // Stopped, never put aside: the attempt died between the two. Only the
    // marker says so; a container an operator stopped is left alone.
    auto state = inspectContainerRunState(ctx, runner, docker, name);
    if (!state.ok() && !isNoSuchContainerError(state.error())) return state.error();
    if (state.ok() && !state->Running && !state->Restarting) {
      if (Error err = run({"start", name})) return err;
      done->Outcome = "started_stopped_container";
      done->Said = "started the container " + name + " that an interrupted update had stopped";
    }
    return removeReplaceMarker(stateDir);
  }

  auto exists = current();
  if (!exists.ok()) return exists.error();
  if (*exists) {
    // The successor was started but never proven: it stays only when it
    // proves itself now.
    if (!waitContainerRunning(ctx, runner, kRepairHealthTimeout, docker, name)) {
      if (Error err = run({"rm", "-f", aside})) return err;
      done->Outcome = "kept_new_container";
      done->Said = "kept the new container " + name + " of an interrupted update; it runs";
      return removeReplaceMarker(stateDir);
    }
    if (Error err = run({"rm", "-f", name})) return err;
  }
  if (Error err = run({"rename", aside, name})) return err;
  if (Error err = run({"start", name})) return err;
  done->Outcome = "restored_previous_container";
  done->Said = "restored the previous container " + name + " of an interrupted update";
  return removeReplaceMarker(stateDir);
}

}  // namespace

Error repairInterruptedReplace(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                               std::string_view stateDir, const std::string& name, ReplaceRepair* done) {
  *done = ReplaceRepair{};
  if (TrimSpace(name).empty()) return {};
  // An engine that cannot say whether a container is aside cannot be
  // repaired either; the attempt then fails at its own first docker call,
  // and nothing it does can lose a container aside (a rename onto that name
  // fails). The marker stays for the next run.
  auto asideExists = containerExists(ctx, runner, docker, asideContainerName(name));
  if (!asideExists.ok()) return {};
  return repairWith(
      ctx, runner, docker, stateDir, name, *asideExists, [&] { return containerExists(ctx, runner, docker, name); },
      done);
}

Error repairInterruptedReplace(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                               std::string_view stateDir, const std::string& name,
                               const base::Result<ContainerAndAside>& seen, ReplaceRepair* done) {
  *done = ReplaceRepair{};
  if (TrimSpace(name).empty()) return {};
  // As above: an engine that could not answer leaves the repair to the next
  // run.
  if (!seen.ok()) return {};
  return repairWith(
      ctx, runner, docker, stateDir, name, seen->AsideExists,
      [&]() -> base::Result<bool> { return seen->Current.has_value(); }, done);
}

}  // namespace zel::hostagent
