// The built executable updating a copy of an executable against the
// control-plane simulator over real QUIC on loopback: in place, staged when
// the rename fails for real (a bind-mount point in a private mount
// namespace), failing when staging is impossible too (a read-only bind
// mount), and the built executable swapping in its staged successor at its
// next start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "hostagent/services/internal.h"
#include "hostagent/services/service.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_lock.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "sign/signing.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using testsupport::AgentBinary;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::SimHarness;
using testsupport::TempDir;
using namespace std::chrono_literals;

const std::string kOldAgent = "#!/bin/sh\necho old-agent 1.0.0\n";
const std::string kNewAgent = "#!/bin/sh\necho new-agent 1.1.0\n";

// Nothing from the caller's environment may stand in for the options given.
const std::vector<std::string> kCleanEnv = {
    "ZEL_CLUSTER_ID=",
    "ZEL_NODE_ID=",
    "ZEL_NODE_STATE_DIR=",
    "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
    "ZEL_FABRIC_REGISTRY_RECORDS_JSON=",
    "ZEL_MESH_REGION=",
    "ZEL_HOST_AGENT_VERSION=",
    "ZEL_UPDATE_CHANNEL=",
    "ZEL_HOST_AGENT_UPDATE_OS=",
    "ZEL_HOST_AGENT_UPDATE_ARCH=",
    "ZEL_HOST_AGENT_UPDATE_INSTALL_TYPE=",
    "ZEL_HOST_AGENT_BINARY_PATH=",
    "ZEL_HOST_AGENT_UPDATE_INTERVAL_SECONDS=",
    "ZEL_HOST_AGENT_UPDATE_INITIAL_DELAY_SECONDS=",
    "ZEL_UPDATE_JITTER=",
    "ZEL_UPDATE_MAX_RUNS=",
    "ZEL_UPDATE_STOP_ON_ERROR=",
};

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  return data.ok() ? *data : "<missing>";
}

std::vector<std::string> Phases(const SimHarness& h) {
  std::vector<std::string> out;
  for (const auto& body : h.StatusBodies())
    out.push_back(body.Find("phase")->Text() + "/" + body.Find("status")->Text());
  return out;
}

// The old executable alone in its directory.
struct Host {
  TempDir dir;
  std::string binDir = dir.File("bin");
  std::string binary = binDir + "/zel-host-agent";
  Host() {
    EXPECT_FALSE(base::MkdirAll(binDir, 0755));
    EXPECT_FALSE(base::WriteFileAtomic(binary, kOldAgent, 0755));
  }
};

// AgentArgs is the command line of the built agent for host against h.
std::vector<std::string> AgentArgs(SimHarness& h, const Host& host, const std::string& command,
                                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {
      AgentBinary(),         command,        "-state-dir", h.StateDir(),       "-fabric-registry-records-json",
      h.sim().RecordsJSON(), "-binary-path", host.binary,  "-current-version", "1.0.0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// InMountNamespace runs argv in a private mount namespace after the shell
// snippet mounts (it gets the path as $1).
ProcessResult InMountNamespace(const std::string& mounts, const std::string& path,
                               const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {"/usr/bin/unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  mounts + " && shift && exec \"$@\"",
                                  "sh",
                                  path};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return RunProcess(cmd, kCleanEnv);
}

std::string StoredHostAgentVersion(const SimHarness& h) {
  auto state = hostagent::loadUpdateState(h.StateDir(), "zel-host-agent");
  return state.ok() ? state->CurrentVersion : "<" + state.error().message() + ">";
}

TEST(SelfUpdateE2E, ReplacesTheExecutableInPlace) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  ProcessResult r = RunProcess(AgentArgs(h, host, "update-host-agent"), kCleanEnv);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                       " replaced=true restart_needed=true\n");
  EXPECT_EQ(Read(host.binary), kNewAgent);
  EXPECT_EQ(ModeOf(host.binary), 0755u);
  EXPECT_EQ(ListDir(host.binDir), std::vector<std::string>{"zel-host-agent"}) << "no temporary file left";
  EXPECT_EQ(Phases(h), (std::vector<std::string>{"download/started", "download/succeeded", "apply/succeeded"}));
  EXPECT_EQ(StoredHostAgentVersion(h), "1.1.0");
  EXPECT_TRUE(base::FileExists(base::JoinPath(h.StateDir(), "host-update-state-zel-host-agent.json")));
  EXPECT_EQ(RunProcess({host.binary}).out, "new-agent 1.1.0\n");
}

// A -binary-path that is a link: the executable it names is replaced, and
// the link stays a link, so what runs is what the update says it replaced.
TEST(SelfUpdateE2E, ALinkedBinaryPathReplacesTheFileItNames) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  const std::string link = host.dir.File("zel-host-agent-link");
  ASSERT_EQ(::symlink(host.binary.c_str(), link.c_str()), 0);
  std::vector<std::string> argv = AgentArgs(h, host, "update-host-agent");
  std::replace(argv.begin(), argv.end(), host.binary, link);
  ProcessResult r = RunProcess(argv, kCleanEnv);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                       " replaced=true restart_needed=true\n");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a file";
  EXPECT_EQ(Read(host.binary), kNewAgent);
  EXPECT_EQ(RunProcess({link}).out, "new-agent 1.1.0\n");
  EXPECT_EQ(ListDir(host.binDir), std::vector<std::string>{"zel-host-agent"}) << "no temporary file left";
}

// What the built agent must never install as itself: the node agent's signed
// `docker save` plan with its install type emptied, and a host-agent plan
// whose file is an image archive or an executable for another machine. The
// old executable stays byte for byte, nothing is staged or stored and no
// "apply" is reported.
TEST(SelfUpdateE2E, RefusesWhatIsNotAHostAgentForThisMachine) {
  std::string tar(1024, '\0');
  tar.replace(0, 13, "manifest.json");
  tar.replace(257, 5, "ustar");
  std::string elf(64, '\0');
  std::ifstream(AgentBinary(), std::ios::binary).read(elf.data(), static_cast<std::streamsize>(elf.size()));
  ASSERT_EQ(elf.substr(0, 4),
            "\x7f"
            "ELF");
  elf.replace(18, 2, std::string("\xb7\x00", 2));  // aarch64
  struct Case {
    const char* name;
    std::function<hostagent::NodeUpdatePlan(SimHarness&)> plan;
    std::string err;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {.name = "the node agent's docker archive plan with its install type emptied",
       .plan = [&tar](SimHarness& h) { return testsupport::NodeAgentArchiveAsHostAgentPlan(h, tar); },
       .err = R"(update plan is for product "zel-node-agent", not "zel-host-agent")",
       .phases = {"preflight/failed"}},
      {.name = "an image archive as the host agent",
       .plan = [&tar](SimHarness& h) { return h.HostAgentPlan(tar); },
       .err = "host-agent artifact is not an executable for this machine: it is neither an ELF executable nor a #! "
              "script",
       .phases = {"download/started", "download/failed"}},
      {.name = "an executable for another machine",
       .plan = [&elf](SimHarness& h) { return h.HostAgentPlan(elf); },
       .err = "host-agent artifact is not an executable for this machine: it is ELF 64-bit little-endian machine 183, "
              "the running executable 64-bit little-endian machine 62",
       .phases = {"download/started", "download/failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutPlan(c.plan(h));
    Host host;
    ProcessResult r = RunProcess(AgentArgs(h, host, "update-host-agent"), kCleanEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "update-host-agent failed: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read(host.binary), kOldAgent);
    EXPECT_EQ(ListDir(host.binDir), std::vector<std::string>{"zel-host-agent"});
    EXPECT_EQ(Phases(h), c.phases);
    EXPECT_FALSE(base::FileExists(base::JoinPath(h.StateDir(), "host-update-state-zel-host-agent.json")));
  }
}

// The executable is a mount point, so the rename over it fails with EBUSY:
// the new executable is staged beside it and the update still succeeds.
TEST(SelfUpdateE2E, StagesWhenTheExecutableCannotBeRenamedOver) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  ProcessResult r = InMountNamespace(R"(mount --bind "$1" "$1")", host.binary, AgentArgs(h, host, "update-host-agent"));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                       " replaced=false restart_needed=true\n");
  EXPECT_EQ(Read(host.binary), kOldAgent);
  EXPECT_EQ(Read(host.binary + ".next"), kNewAgent);
  EXPECT_EQ(ListDir(host.binDir), (std::vector<std::string>{"zel-host-agent", "zel-host-agent.next"}));
  EXPECT_EQ(Phases(h), (std::vector<std::string>{"download/started", "download/succeeded", "apply/staged"}));
  const auto bodies = h.StatusBodies();
  ASSERT_EQ(bodies.size(), 3u);
  const base::json::Value* payload = bodies[2].Find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(
      std::regex_replace(payload->Find("replace_error")->Text(), std::regex(R"(\.tmp-[A-Za-z0-9]{12} )"), ".tmp-* "),
      "rename " + host.binary + ".tmp-* " + host.binary + ": device or resource busy");
  EXPECT_EQ(payload->Find("staged_path")->Text(), host.binary + ".next");
  // Staged is not running: the stored state keeps the version that runs and
  // names the target it staged.
  EXPECT_EQ(StoredHostAgentVersion(h), "1.0.0");
  EXPECT_EQ(hostagent::loadUpdateState(h.StateDir(), "zel-host-agent").value().TargetVersion, "1.1.0");

  // Once the start-up swap has put it in place, its digest proves the
  // target: the next attempt reports it and replaces nothing.
  ASSERT_EQ(::rename((host.binary + ".next").c_str(), host.binary.c_str()), 0);
  ProcessResult after = RunProcess(AgentArgs(h, host, "update-host-agent"), kCleanEnv);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                           " replaced=false restart_needed=false\n");
  EXPECT_EQ(h.PlanQueryValues("current_version"), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(Phases(h).back(), "plan/noop");
  EXPECT_EQ(StoredHostAgentVersion(h), "1.1.0");
}

// A read-only directory refuses both the replace and the staging: the
// failure names both, the old executable stays as it was.
TEST(SelfUpdateE2E, FailsWhenStagingFailsToo) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  ProcessResult r = InMountNamespace(R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1")", host.binDir,
                                     AgentArgs(h, host, "update-host-agent"));
  const std::string replaceErr = "open " + host.binary + ".tmp-*: read-only file system";
  const std::string stageErr = "open " + host.binary + ".next.tmp-*: read-only file system";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "update-host-agent failed: " + replaceErr + "\n");
  EXPECT_EQ(Read(host.binary), kOldAgent);
  EXPECT_EQ(ModeOf(host.binary), 0755u);
  EXPECT_EQ(ListDir(host.binDir), std::vector<std::string>{"zel-host-agent"});
  EXPECT_EQ(Phases(h), (std::vector<std::string>{"download/started", "download/succeeded", "apply/failed"}));
  const auto bodies = h.StatusBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2].Find("error_message")->Text(), replaceErr + "; stage failed: " + stageErr);
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.StateDir(), "host-update-state-zel-host-agent.json")));
}

// The real executable, staged as ".next" beside a copy of itself, is swapped
// in when that copy starts, and the swapped-in executable runs.
TEST(SelfUpdateE2E, BuiltExecutableSwapsInItsStagedSuccessor) {
  TempDir dir;
  const std::string binary = dir.File("zel-host-agent");
  auto built = base::ReadFile(AgentBinary());
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_FALSE(base::WriteFileAtomic(binary, *built, 0755));
  // Trailing bytes leave an ELF executable runnable and tell the two apart.
  const std::string successor = *built + "\nstaged successor\n";
  ASSERT_FALSE(base::WriteFileAtomic(binary + ".next", successor, 0600));

  ProcessResult first = RunProcess({binary});
  EXPECT_EQ(first.exit_code, 2);
  EXPECT_EQ(first.err, app::UsageText());
  EXPECT_TRUE(Read(binary) == successor) << "the staged executable is in place";
  EXPECT_EQ(ModeOf(binary), 0755u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"zel-host-agent"}) << "no .next and no .old left";

  ProcessResult second = RunProcess({binary, "update-host-agent-loop", "-jitter", "1.01"}, kCleanEnv);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "update-host-agent-loop failed: host-agent update loop jitter must be between 0 and 1\n");
  EXPECT_TRUE(Read(binary) == successor);
}

TEST(SelfUpdateE2E, DryRunLeavesNoTrace) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  ProcessResult r = RunProcess(AgentArgs(h, host, "update-host-agent", {"-dry-run"}), kCleanEnv);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                       " replaced=false restart_needed=false\n");
  EXPECT_EQ(h.sim().PlanRequests(), 1u);
  EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
  EXPECT_EQ(h.sim().StatusReports(), 0u);
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.StateDir(), "host-update-state-zel-host-agent.json")));
  EXPECT_EQ(Read(host.binary), kOldAgent);
  EXPECT_EQ(ListDir(host.binDir), std::vector<std::string>{"zel-host-agent"});
}

// One run with a long interval: exactly one attempt, one log line, and the
// command returns instead of waiting the interval out.
TEST(SelfUpdateE2E, LoopWithOneRunMakesOneAttempt) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  ProcessResult r =
      RunProcess(AgentArgs(h, host, "update-host-agent-loop",
                           {"-max-runs", "1", "-initial-delay-seconds", "0", "-interval-seconds", "86400"}),
                 kCleanEnv);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                       " replaced=true restart_needed=true\n");
  EXPECT_EQ(h.sim().PlanRequests(), 1u);
  EXPECT_EQ(Read(host.binary), kNewAgent);
}

// A jitter above 1 is refused before the loop touches the state directory:
// an unverifiable trigger that reconciliation would remove stays.
TEST(SelfUpdateE2E, LoopRefusesJitterAboveOneBeforeTouchingState) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  const std::string trigger = base::JoinPath(h.StateDir(), hostagent::kUpdateTriggerFileName);
  ASSERT_FALSE(base::WriteFile(trigger, "{not a signed trigger", 0600));
  Host host;
  ProcessResult r = RunProcess(AgentArgs(h, host, "update-host-agent-loop",
                                         {"-max-runs", "1", "-initial-delay-seconds", "0", "-jitter", "1.01"}),
                               kCleanEnv);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "update-host-agent-loop failed: host-agent update loop jitter must be between 0 and 1\n");
  EXPECT_EQ(Read(trigger), "{not a signed trigger");
  EXPECT_EQ(h.sim().PlanRequests(), 0u);
  EXPECT_EQ(Read(host.binary), kOldAgent);
}

// A failed attempt is logged and recorded in the valid rescue intent with
// the self-update's reason; stop-on-error turns it into the command's failure.
TEST(SelfUpdateE2E, LoopRecordsAFailedAttemptInTheRescueIntent) {
  const std::string failure = "unsupported host-agent artifact install type \"Linux_Binary\"";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"failure logged, loop ends after its one run", {}, 0, ""},
      {"stop on error", {"-stop-on-error"}, 1, "update-host-agent-loop failed: " + failure + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutProductPlan(h.HostAgentPlan(kNewAgent, "Linux_Binary"));
    auto intent = sign::MakeSignedRescueIntent(h.key(), {.cluster_id = testsupport::kSimCluster,
                                                         .node_id = testsupport::kSimNode,
                                                         .generation = "rescue-7",
                                                         .products = {"zel-host-agent"}});
    ASSERT_TRUE(intent.ok()) << intent.error().message();
    ASSERT_FALSE(hostagent::SaveUpdateRescueIntent(h.StateDir(), *intent));
    ASSERT_TRUE(hostagent::loadUpdateRescueIntent(h.StateDir()).ok());
    Host host;
    std::vector<std::string> extra = {"-max-runs", "1", "-initial-delay-seconds", "0"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = RunProcess(AgentArgs(h, host, "update-host-agent-loop", extra), kCleanEnv);
    EXPECT_EQ(r.exit_code, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "host_agent_update_loop run=1 status=failed error=" + failure + "\n");
    auto stored = base::json::Parse(Read(base::JoinPath(h.StateDir(), hostagent::kUpdateRescueIntentFileName)));
    ASSERT_TRUE(stored.ok());
    ASSERT_NE(stored->Find("reason"), nullptr);
    EXPECT_EQ(stored->Find("reason")->Text(), "host_agent_self_update_failed");
    EXPECT_EQ(stored->Find("generation")->Text(), "rescue-7");
    EXPECT_EQ(Read(host.binary), kOldAgent);
  }
}

// SplitExecStart reads an ExecStart value the way systemd reads the quoting
// the units use: words split at blanks; a double-quoted word with \" \\ and
// \n escapes; "%%" and "$$" standing for "%" and "$".
std::vector<std::string> SplitExecStart(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          word += line[i] == 'n' ? '\n' : line[i];
        } else {
          word += line[i];
        }
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && line[i] != ' ') word += line[i++];
    }
    for (const char* doubled : {"%%", "$$"}) {
      for (size_t at = word.find(doubled); at != std::string::npos; at = word.find(doubled, at + 1)) word.erase(at, 1);
    }
    words.push_back(word);
  }
  return words;
}

// The self-updater unit's command line, mesh locality options included, run
// as systemd would run it: it updates the executable it names.
TEST(SelfUpdateE2E, SelfUpdaterUnitCommandLineUpdatesItsExecutable) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  // The unit runs the built agent, which knows its own version: a plan must
  // be issued for that version, whatever the unit's initial one says.
  hostagent::NodeUpdatePlan plan = h.HostAgentPlan(kNewAgent);
  plan.CurrentVersion = base::BuildVersion();
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutProductPlan(plan);
  TempDir dir;
  const std::string binary = dir.File("zel-host-agent");
  auto built = base::ReadFile(AgentBinary());
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_FALSE(base::WriteFileAtomic(binary, *built, 0755));

  hostagent::UpdateServiceConfig cfg;
  cfg.RuntimeConfig.ClusterID = testsupport::kSimCluster;
  cfg.RuntimeConfig.StateDir = h.StateDir();
  cfg.RuntimeConfig.FabricRegistryRecordsJSON = h.sim().RecordsJSON();
  cfg.RuntimeConfig.ClusterAuthorityPublicKey = h.key().PublicKeyB64();
  cfg.RuntimeConfig.MeshRegion = "eu-west";
  cfg.RuntimeConfig.MeshSiteID = "site-1";
  cfg.RuntimeConfig.MeshLocalityGroupID = "rack-2";
  cfg.RuntimeConfig.MeshNATGroupID = "nat-3";
  cfg.CurrentVersion = "1.0.0";
  cfg.BinaryInstallPath = binary;
  cfg.IntervalSeconds = 86400;
  cfg.InitialDelaySeconds = -30;  // the unit waits 30 s longer than the updater
  auto unit = hostagent::buildHostAgentSelfUpdateUnit(cfg);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  const size_t at = unit->Text.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos);
  const size_t start = at + std::string("\nExecStart=").size();
  const std::vector<std::string> argv = SplitExecStart(unit->Text.substr(start, unit->Text.find('\n', start) - start));
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], binary);
  EXPECT_EQ(argv[1], "update-host-agent-loop");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--mesh-nat-group-id"), argv.end());

  std::vector<std::string> env;
  for (const auto& e : kCleanEnv) {
    if (e != "ZEL_UPDATE_MAX_RUNS=") env.push_back(e);
  }
  env.push_back("ZEL_UPDATE_MAX_RUNS=1");
  ProcessResult r = RunProcess(argv, env);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" + binary +
                       " replaced=true restart_needed=true\n");
  EXPECT_EQ(Read(binary), kNewAgent);
  EXPECT_EQ(ModeOf(binary), 0755u);
}

TEST(SelfUpdateE2E, LoopOptionErrorsNameTheSharedOptionSet) {
  ProcessResult r = RunProcess({AgentBinary(), "update-host-agent-loop", "-bogus"}, kCleanEnv);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of update-host-agent:\n", 0), 0u) << r.err;
  EXPECT_TRUE(base::HasSuffix(r.err, "update-host-agent-loop failed: flag provided but not defined: -bogus\n"))
      << r.err;
}

// InodeOf tells a file replaced through a rename from the same file.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The self-updater unit passes the version it was installed with on every
// start. After a self-update, the loop started again (as systemd does after
// the restart the update asks for) reports the new version and leaves the
// executable alone while the control plane still answers the same plan.
TEST(SelfUpdateE2E, RestartedLoopReportsTheNewVersionAndDoesNotReplaceAgain) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  const std::vector<std::string> loop =
      AgentArgs(h, host, "update-host-agent-loop", {"-max-runs", "1", "-initial-delay-seconds", "0", "-jitter", "0"});
  ProcessResult first = RunProcess(loop, kCleanEnv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" +
                           host.binary + " replaced=true restart_needed=true\n");
  const ino_t replaced = InodeOf(host.binary);

  ProcessResult again = RunProcess(loop, kCleanEnv);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                " replaced=false restart_needed=false\n"
                "host_agent_update_loop run=1 status=already_running target=1.1.0\n");
  EXPECT_EQ(InodeOf(host.binary), replaced) << "the executable was replaced again";
  EXPECT_EQ(Read(host.binary), kNewAgent);
  EXPECT_EQ(h.PlanQueryValues("current_version"), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(Phases(h),
            (std::vector<std::string>{"download/started", "download/succeeded", "apply/succeeded", "plan/noop"}));
  EXPECT_EQ(h.StatusBodies().back().Find("current_version")->Text(), "1.1.0");
  EXPECT_EQ(h.sim().ArtifactRequests(), 1u);
}

// LockHolders counts the processes that have path open.
size_t LockHolders(const std::string& path) {
  size_t n = 0;
  for (const std::string& pid : ListDir("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    for (const std::string& fd : ListDir(fds)) {
      char target[4096];
      const ssize_t len = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The self-updater's loop and a one-shot self-update (or the updater loop's
// host-agent step: the same attempt) at once on one node: both wait on the
// node's update lock; the first replaces the executable, the second finds
// the target already there.
TEST(SelfUpdateE2E, TwoSelfUpdatersAtOnceReplaceTheExecutableOnce) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  // Held here until both have started and wait for it.
  hostagent::UpdateLock held;
  ASSERT_FALSE(hostagent::UpdateLock::Acquire(base::Context::Background(), h.StateDir(), "test", 1s, &held));
  ProcessResult loop, once;
  std::thread a([&] {
    loop = RunProcess(
        AgentArgs(h, host, "update-host-agent-loop", {"-max-runs", "1", "-initial-delay-seconds", "0", "-jitter", "0"}),
        kCleanEnv);
  });
  std::thread b([&] { once = RunProcess(AgentArgs(h, host, "update-host-agent"), kCleanEnv); });
  const std::string lockPath = base::JoinPath(h.StateDir(), hostagent::kUpdateLockFileName);
  for (int i = 0; i < 600 && LockHolders(lockPath) < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LockHolders(lockPath), 2u) << "both wait on the node's lock";
  held = hostagent::UpdateLock{};
  a.join();
  b.join();
  ASSERT_EQ(loop.exit_code, 0) << loop.err;
  ASSERT_EQ(once.exit_code, 0) << once.err;
  const bool loopReplaced = loop.out.find(" replaced=true ") != std::string::npos;
  const bool onceReplaced = once.out.find(" replaced=true ") != std::string::npos;
  EXPECT_NE(loopReplaced, onceReplaced) << loop.out << once.out;
  EXPECT_EQ(loopReplaced ? once.err : "",
            loopReplaced ? "update-host-agent: 1.1.0 already is the executable; nothing was replaced\n" : "");
  if (!loopReplaced) {
    EXPECT_NE(loop.out.find("host_agent_update_loop run=1 status=already_running target=1.1.0\n"), std::string::npos)
        << loop.out;
  }
  EXPECT_EQ(Read(host.binary), kNewAgent);
  EXPECT_EQ(h.sim().ArtifactRequests(), 1u) << "downloaded once";
  EXPECT_EQ(Phases(h),
            (std::vector<std::string>{"download/started", "download/succeeded", "apply/succeeded", "plan/noop"}));
  EXPECT_EQ(h.PlanQueryValues("current_version"), (std::vector<std::string>{"1.0.0", "1.1.0"}));
}

}  // namespace
}  // namespace zel
