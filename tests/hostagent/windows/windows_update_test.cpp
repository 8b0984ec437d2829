// The Windows node-agent update on real files, against the control-plane
// simulator over real QUIC, with a recording runner in place of schtasks and
// PowerShell: the order of stop, copy and start, the retried copy, the
// scripts rewritten byte for byte, the phases reported and the state saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/services/internal.h"
#include "hostagent/services/service.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "hostagent/windows/windows.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using Lines = std::vector<std::string>;

// The task name appears in every expected schtasks call and in the saved update state.
constexpr char kTask[] = "ZEL Node Agent edge-1";
// The executable files hold these texts instead of real binaries, so reading the file at the path
// shows which version is installed there.
constexpr char kNewExe[] = "zel-node-agent.exe version 2.0.0";
constexpr char kOldExe[] = "zel-node-agent.exe version 1.0.0";

// ArgEscaped is records as they stand between the quotes of a program
// argument: each double quote preceded by a backslash (the sim's records
// hold no backslash and nothing that cmd would expand).
std::string ArgEscaped(const std::string& records) {
  std::string out;
  // Example: the compact records ["a"] become [\"a\"], matching the escaped argument already in
  // the update script.
  for (char c : records) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Each test gets its own simulator harness and temporary directory. SetUp leaves an old
// executable, an env script and an update script that carry the old records, and an empty status
// log.
class WindowsApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    records_ = h_.sim().RecordsJSON();
    // The simulator's records are indented; a batch line carries them
    // compacted.
    auto compact = base::json::Compact(records_);
    ASSERT_TRUE(compact.ok());
    line_ = *compact;
    // The two texts must differ, so every comparison with line_ proves that the rewrite compacted
    // the records instead of copying them as sent.
    ASSERT_NE(line_, records_);
    // This guards the precondition stated for ArgEscaped: no cmd metacharacter, backslash or line
    // break. The expected script lines can therefore be built by plain concatenation.
    ASSERT_EQ(line_.find_first_of("%^&|<>\\\r\n"), std::string::npos);
    exe_ = dir_.File("zel-node-agent.exe");
    env_ = dir_.File("zel-node-agent.env.cmd");
    script_ = dir_.File("zel-host-agent-update.cmd");
    // The old executable starts at 0755; the first test expects the new one to end with the same
    // permission bits.
    ASSERT_FALSE(base::WriteFile(exe_, kOldExe, 0755));
    // The records line uses an upper-case SET and the old value. The first test expects it back in
    // lower case with the compact records, while every other line of the script stays the same
    // byte for byte.
    ASSERT_FALSE(base::WriteFile(env_,
                                 "@echo off\r\nset ZEL_CLUSTER_ID=cluster-e2e\r\n"
                                 "SET ZEL_FABRIC_REGISTRY_RECORDS_JSON=[\"old\"]\r\nset ZEL_NODE_NAME=edge-1\r\n",
                                 0600));
    // The records sit here as a quoted program argument with escaped quotes. A rewrite must
    // replace only that argument and keep the CRLF endings.
    ASSERT_FALSE(base::WriteFile(script_,
                                 "@echo off\r\n\"C:\\ZEL\\zel-host-agent.exe\" update-loop "
                                 "--fabric-registry-records-json \"[\\\"old\\\"]\" --cluster-id cluster-e2e\r\n",
                                 0755));
    // The status log is emptied, so Statuses() sees only what this test's update reported.
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
  }

  // The plan forbids rollback and ships kNewExe as version 2.0.0 for the windows_service install
  // type. Tests edit the returned plan before handing it to Serve.
  NodeUpdatePlan Plan() {
    return testsupport::NodeAgentUpdatePlan(h_, {.rollbackAllowed = false,
                                                 .records = records_,
                                                 .artifact = kNewExe,
                                                 .artifactID = "exe-2.0.0",
                                                 .installType = "windows_service"});
  }
  // The artifact bytes are written where the simulator serves them, so the download yields
  // kNewExe. Signing comes after every edit, so the plan the manager fetches verifies. A plan
  // without an artifact writes no file.
  void Serve(NodeUpdatePlan plan) {
    if (plan.Artifact) {
      ASSERT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), kNewExe, 0644));
    }
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // CurrentVersion 1.0.0 is the version the no-op test later expects to find saved.
  UpdateRequest Request() {
    // A Docker install type is what the update command defaults to; the
    // Windows manager takes it as its own.
    return UpdateRequest{.StateDir = h_.StateDir(),
                         .FabricRegistryRecordsJSON = records_,
                         .CurrentVersion = "1.0.0",
                         .InstallType = "docker",
                         .BinaryPath = exe_,
                         .WindowsTaskName = kTask};
  }
  // Each log line is one JSON report. A line that does not parse or has no body is skipped, and a
  // missing phase or status shows as "?". Example:
  // {"body":{"phase":"download","status":"started"}} gives "download/started". A last line without
  // a newline is still read, because nl falls back to the text size.
  Lines Statuses() {
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      auto v = base::json::Parse(text->substr(start, nl - start));
      start = nl + 1;
      if (!v.ok() || v->Find("body") == nullptr) continue;
      const base::json::Value& body = *v->Find("body");
      const base::json::Value* phase = body.Find("phase");
      const base::json::Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
    }
    return out;
  }
  // One complete stop is two runner calls: the schtasks /End for the task, then the PowerShell
  // stop script built from the executable path.
  static Lines StopCalls(const std::string& exe) {
    return {std::string("schtasks /End /TN ") + kTask,
            "powershell -NoProfile -ExecutionPolicy Bypass -Command " + powershellStopScript(exe)};
  }
  static Lines Concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // The harness holds the control-plane simulator, its signing key and the state directory.
  testsupport::SimHarness h_;
  testsupport::TempDir dir_;
  // records_ holds the simulator's indented records as the request sends them. line_ holds their
  // compact form, which the rewritten scripts are expected to contain.
  std::string records_, line_, exe_, env_, script_;
};

TEST_F(WindowsApplyUpdateTest, LockedExecutableIsCopiedOnTheRetryAndScriptsAreRewritten) {
  Serve(Plan());
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;
  // The executable is still locked by the stopping process the first time.
  int copies = 0;
  Lines callsAtCopy;
  Lines asideAtCopy;
  // For each attempt, the hook records how many runner calls came before it and what the aside
  // copy held at that moment.
  manager.CopyFile = [&](const std::string& from, const std::string& to, mode_t mode) -> base::Error {
    ++copies;
    callsAtCopy.push_back(std::to_string(runner->Calls().size()));
    asideAtCopy.push_back(base::ReadFile(to + ".zel-previous").value_or(""));
    // The first attempt fails the way a rename onto a locked file does. The second does a real
    // copy with the requested mode.
    if (copies == 1) return base::Error::New("rename " + to + ".tmp " + to + ": Access is denied.");
    return base::CopyFile(from, to, mode);
  };

  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(copies, 2);
  // Each copy comes right after a complete stop.
  EXPECT_EQ(callsAtCopy, (Lines{"2", "4"}));
  // The previous executable is kept until the task started on the new one.
  EXPECT_EQ(asideAtCopy, (Lines{kOldExe, kOldExe}));
  EXPECT_FALSE(base::FileExists(exe_ + ".zel-previous"));
  // Three complete stops come before the single /Run: one before each copy, and one more after the
  // second copy and before the task is started.
  EXPECT_EQ(runner->CallLines(),
            Concat({StopCalls(exe_), StopCalls(exe_), StopCalls(exe_), {std::string("schtasks /Run /TN ") + kTask}}));
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), kNewExe);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The replaced file keeps the 0755 permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(result.Action, "update");
  EXPECT_EQ(result.TargetVersion, "2.0.0");
  // The result fields named after containers and images carry the task name and the executable
  // path here.
  EXPECT_EQ(result.ContainerName, kTask);
  EXPECT_EQ(result.NewImage, exe_);
  EXPECT_TRUE(result.Replaced);
  EXPECT_TRUE(result.RestartNeeded);

  // Only the records line changes. Its keyword becomes lower-case set, and its value is the
  // compact records without quotes.
  EXPECT_EQ(base::ReadFile(env_).value_or(""),
            "@echo off\r\nset ZEL_CLUSTER_ID=cluster-e2e\r\n"
            "set ZEL_FABRIC_REGISTRY_RECORDS_JSON=" +
                line_ + "\r\nset ZEL_NODE_NAME=edge-1\r\n");
  // Only the quoted argument changes; it now holds the compact records with escaped quotes.
  EXPECT_EQ(base::ReadFile(script_).value_or(""),
            "@echo off\r\n\"C:\\ZEL\\zel-host-agent.exe\" update-loop --fabric-registry-records-json \"" +
                ArgEscaped(line_) + "\" --cluster-id cluster-e2e\r\n");

  // A successful update reports four phases, ending with health_check/succeeded.
  EXPECT_EQ(Statuses(),
            (Lines{"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"}));
  // The state is saved under the name zel-node-agent and records the new version, the task name
  // and the executable path.
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
  EXPECT_EQ(state->ContainerName, kTask);
  EXPECT_EQ(state->Image, exe_);
  EXPECT_TRUE(base::FileExists(base::JoinPath(h_.StateDir(), "control-plane-runtime.json")));

  // The same records again change neither script, so the update starts the
  // task itself.
  const std::string envBefore = base::ReadFile(env_).value_or("");
  const std::string scriptBefore = base::ReadFile(script_).value_or("");
  // Clearing the calls lets the second run's calls be compared on their own. Clearing the hook
  // drops the lambda that refused the first copy.
  runner->ClearCalls();
  manager.CopyFile = {};
  ASSERT_FALSE(manager.ApplyUpdate(base::Context::Background(), Request(), result));
  // The scripts already hold these records, so nothing needs a restart after the rewrite.
  EXPECT_FALSE(result.RestartNeeded);
  EXPECT_EQ(runner->CallLines(), Concat({StopCalls(exe_), {std::string("schtasks /Run /TN ") + kTask}}));
  EXPECT_EQ(base::ReadFile(env_).value_or(""), envBefore);
  EXPECT_EQ(base::ReadFile(script_).value_or(""), scriptBefore);
}

TEST_F(WindowsApplyUpdateTest, CopyThatFailsTwiceIsReportedKeepsTheOldExecutableAndStartsItAgain) {
  Serve(Plan());
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;
  // The executable stays locked: both copies are refused.
  int copies = 0;
  // Every attempt is refused without touching the target, so the old bytes stay in place.
  manager.CopyFile = [&](const std::string&, const std::string& to, mode_t) -> base::Error {
    ++copies;
    return base::Error::New("open " + to + ".tmp: Access is denied.");
  };

  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  ASSERT_TRUE(err);
  // The reported error carries the message from the last refused copy.
  EXPECT_NE(err.message().find(exe_ + ".tmp: Access is denied."), std::string::npos) << err.message();
  EXPECT_EQ(copies, 2);
  EXPECT_FALSE(result.Replaced);
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), kOldExe);
  // Stopped twice, then started again on the old executable, which the
  // failed copies never touched.
  EXPECT_EQ(runner->CallLines(),
            Concat({StopCalls(exe_), StopCalls(exe_), {std::string("schtasks /Run /TN ") + kTask}}));
  // Nothing was replaced, so there is nothing to roll back and no aside copy is left behind.
  EXPECT_FALSE(result.RolledBack);
  EXPECT_FALSE(base::FileExists(exe_ + ".zel-previous"));
  EXPECT_EQ(Statuses(), (Lines{"planned/accepted", "download/started", "download/succeeded", "apply/failed"}));
  // A failed apply saves no update state.
  EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
  // The scripts are not rewritten when the copy fails; the env script still holds the old records.
  EXPECT_NE(base::ReadFile(env_).value_or("").find("[\"old\"]"), std::string::npos);
}

TEST_F(WindowsApplyUpdateTest, FailuresAfterTheCopyAndBeforeIt) {
  struct Case {
    const char* name;
    // Each case's lambdas capture nothing, so they convert to this function pointer.
    void (*editPlan)(NodeUpdatePlan&);
    bool runFails = false;
    bool dryRun = false;
    std::string wantError{};
    Lines wantStatuses{};
    bool wantReplaced = false;
  };
  const std::vector<Case> cases = {
      {.name = "artifact of another install type",
       .editPlan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "Windows_Service"; },
       .wantError = "unsupported update artifact install type \"Windows_Service\"",
       .wantStatuses = {"preflight/failed"}},
      {.name = "dry run stops before anything is reported",
       .editPlan = [](NodeUpdatePlan&) {},
       .dryRun = true,
       .wantStatuses = {}},
      {.name = "task does not start after the executable was replaced",
       .editPlan = [](NodeUpdatePlan& p) { p.FabricRegistryRecords = ""; },
       .runFails = true,
       .wantError = "schtasks /Run /TN ZEL Node Agent edge-1: exit status 1\nERROR: The task is disabled.",
       .wantStatuses = {"planned/accepted", "download/started", "download/succeeded", "restart/failed"},
       .wantReplaced = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status log and the executable are reset in every case, because an earlier case may have
    // replaced the file.
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    ASSERT_FALSE(base::WriteFile(exe_, kOldExe, 0755));
    NodeUpdatePlan plan = Plan();
    c.editPlan(plan);
    Serve(plan);
    auto runner = std::make_shared<FakeRunner>();
    if (c.runFails) {
      runner->On("schtasks", {"/Run", "/TN", kTask}, FakeRunner::Fail("ERROR: The task is disabled."));
    }
    WindowsManager manager;
    manager.Runner = runner;
    UpdateRequest request = Request();
    request.DryRun = c.dryRun;
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), request, result);
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(Statuses(), c.wantStatuses);
    EXPECT_EQ(result.Replaced, c.wantReplaced);
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), c.wantReplaced ? kNewExe : kOldExe);
    // Calls are only checked when nothing was replaced; in those cases no runner call may happen
    // at all.
    if (!c.wantReplaced) {
      EXPECT_EQ(runner->CallLines(), Lines{});
    }
  }
}

TEST_F(WindowsApplyUpdateTest, FailureAfterTheStopPutsThePreviousExecutableBack) {
  const std::string run = std::string("schtasks /Run /TN ") + kTask;
  struct Case {
    const char* name;
    bool rollbackAllowed = true;
    bool runFails = false;      // the first /Run
    bool rewriteFails = false;  // the update script cannot be read
    std::string wantLast;       // the last status
    std::string wantExe;
    bool wantRolledBack = false;
    Lines wantCalls{};
  };
  // First case: the task fails to start, so it is stopped, the old executable is copied back and
  // the task is started again. Second case: the rewrite fails after the copy, so there is a second
  // stop, a copy back and one /Run. Third case: rollback is forbidden, so the task is started a
  // second time on the new executable.
  const std::vector<Case> cases = {
      {.name = "task does not start: the previous executable is copied back and started",
       .runFails = true,
       .wantLast = "restart/failed",
       .wantExe = kOldExe,
       .wantRolledBack = true,
       .wantCalls = Concat({StopCalls(exe_), {run}, StopCalls(exe_), {run}})},
      {.name = "scripts cannot be rewritten: rolled back",
       .rewriteFails = true,
       .wantLast = "rewrite_runtime/failed",
       .wantExe = kOldExe,
       .wantRolledBack = true,
       .wantCalls = Concat({StopCalls(exe_), StopCalls(exe_), {run}})},
      {.name = "the signed plan forbids a rollback: the new executable stays and is started again",
       .rollbackAllowed = false,
       .runFails = true,
       .wantLast = "restart/failed",
       .wantExe = kNewExe,
       .wantCalls = Concat({StopCalls(exe_), {run, run}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    ASSERT_FALSE(base::WriteFile(exe_, kOldExe, 0755));
    ::unlink(script_.c_str());
    ::rmdir(script_.c_str());
    if (c.rewriteFails) {
      // A directory at the script path makes the update script unreadable, so the rewrite fails.
      ASSERT_FALSE(base::MkdirAll(script_, 0755));
    }
    NodeUpdatePlan plan = Plan();
    plan.RollbackAllowed = c.rollbackAllowed;
    // Only the rewrite case sends records. The other cases send none, so the rewrite has nothing
    // to do there.
    plan.FabricRegistryRecords = c.rewriteFails ? records_ : "";
    Serve(plan);
    auto runner = std::make_shared<FakeRunner>();
    if (c.runFails) {
      runner->On("schtasks", {"/Run", "/TN", kTask}, FakeRunner::Fail("ERROR: The task is disabled."));
      // Two answers are registered for the same /Run: the first call fails and the later one
      // succeeds, as the expected call lists assume.
      runner->On("schtasks", {"/Run", "/TN", kTask}, FakeRunner::Ok());
    }
    WindowsManager manager;
    manager.Runner = runner;
    // Every copy, also the one back, goes through the hook.
    Lines copies;
    // The hook records the source of each copy: the new bytes on the way forward and the old bytes
    // on the way back.
    manager.CopyFile = [&](const std::string& from, const std::string& to, mode_t mode) {
      copies.push_back(base::ReadFile(from).value_or("?"));
      return base::CopyFile(from, to, mode);
    };
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
    ASSERT_TRUE(err);
    const Lines statuses = Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), c.wantLast);
    // Every failure here comes after the copy, so the executable counts as replaced even when it
    // was later put back.
    EXPECT_TRUE(result.Replaced);
    EXPECT_EQ(result.RolledBack, c.wantRolledBack);
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), c.wantExe);
    EXPECT_EQ(copies, c.wantRolledBack ? (Lines{kNewExe, kOldExe}) : (Lines{kNewExe}));
    EXPECT_EQ(runner->CallLines(), c.wantCalls);
    EXPECT_FALSE(base::FileExists(exe_ + ".zel-previous"));
    // No case leaves an aside copy or saved update state.
    EXPECT_FALSE(base::FileExists(base::JoinPath(h_.StateDir(), "host-update-state.json")));
  }
}

TEST_F(WindowsApplyUpdateTest, InterruptedUpdateIsRepairedBeforeAnythingElse) {
  const std::string run = std::string("schtasks /Run /TN ") + kTask;
  struct Case {
    const char* name;
    std::string installed;  // what the interrupted attempt left at the path
    std::string wantSaid;
    Lines wantRepairCalls;
  };
  // If the path still holds the same bytes as the aside copy, the aside copy is just removed and
  // the task is started. If the bytes differ, the task is stopped, the aside copy is put back and
  // the task is started.
  const std::vector<Case> cases = {
      {"interrupted before the copy",
       kOldExe,
       "removed the copy of EXE kept aside by an interrupted update (nothing was replaced)",
       {run}},
      // Nothing proves an unfinished successor on Windows: the kept one is
      // the last good one.
      {"interrupted after the copy", "zel-node-agent.exe of an unfinished update",
       "restored the previous executable EXE of an interrupted update; task " + std::string(kTask) + " started",
       Concat({StopCalls(exe_), {run}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    ASSERT_FALSE(base::WriteFile(exe_, c.installed, 0755));
    // Together these files reproduce what an interrupted attempt leaves: something at the path and
    // the old executable kept aside.
    ASSERT_FALSE(base::WriteFile(exe_ + ".zel-previous", kOldExe, 0755));
    // A plan that installs nothing: what runs afterwards is what the
    // repair left.
    NodeUpdatePlan plan = Plan();
    plan.Action = "none";
    plan.Reason = "current";
    plan.Artifact.reset();
    // The plan has no artifact and no records, so every runner call comes from the repair.
    plan.FabricRegistryRecords = "";
    Serve(plan);
    auto runner = std::make_shared<FakeRunner>();
    WindowsManager manager;
    manager.Runner = runner;
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
    ASSERT_FALSE(err) << err.message();
    std::string said = c.wantSaid;
    // The placeholder EXE stands for the executable path in the expected message.
    said.replace(said.find("EXE"), 3, exe_);
    EXPECT_EQ(result.Repaired, said);
    EXPECT_EQ(runner->CallLines(), c.wantRepairCalls);
    // After either repair the old executable is back at the path and the aside copy is gone.
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), kOldExe);
    EXPECT_FALSE(base::FileExists(exe_ + ".zel-previous"));
  }

  // A kept executable that cannot be put back ends the attempt before
  // anything is stopped for the plan, and stays.
  ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
  // The bytes at the path differ from the aside copy, so the repair has to copy the aside copy
  // back.
  ASSERT_FALSE(base::WriteFile(exe_, "unfinished", 0755));
  ASSERT_FALSE(base::WriteFile(exe_ + ".zel-previous", kOldExe, 0755));
  Serve(Plan());
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;
  // This clock never pauses: SleepUntil moves the time straight to the target and reports false
  // only when the context is done. Retries between copy attempts therefore cost no real time.
  struct NoPause final : WaitClock {
    base::Clock::time_point now{};
    base::Clock::time_point Now() override { return now; }
    bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
      now = std::max(now, t);
      return !ctx.Done();
    }
  } clock;
  manager.Clock = &clock;
  // Every copy attempt is refused, including the repair's copy back.
  manager.CopyFile = [](const std::string&, const std::string& to, mode_t) {
    return base::Error::New("open " + to + ".tmp: Access is denied.");
  };
  UpdateResult result;
  base::Error err = manager.ApplyUpdate(base::Context::Background(), Request(), result);
  ASSERT_TRUE(err);
  // The copy error is wrapped with the name of the executable whose repair failed.
  EXPECT_EQ(err.message(),
            "could not repair an interrupted update of " + exe_ + ": open " + exe_ + ".tmp: Access is denied.");
  // No status is reported, because the repair runs before the plan is accepted.
  EXPECT_EQ(Statuses(), Lines{});
  // There are two stops, one for each attempt to copy back, and no /Run follows.
  EXPECT_EQ(runner->CallLines(), Concat({StopCalls(exe_), StopCalls(exe_)})) << "the copy back was tried twice";
  // The aside copy is kept, so a later attempt can still restore it.
  EXPECT_EQ(base::ReadFile(exe_ + ".zel-previous").value_or(""), kOldExe);
}

TEST_F(WindowsApplyUpdateTest, NoopPlanWithNewRecordsRestartsTheTaskThroughTheRewrite) {
  NodeUpdatePlan plan = Plan();
  plan.Action = "none";
  plan.Reason = "current";
  // The plan installs nothing but still carries records_ from Plan(), so the env script's records
  // change.
  plan.Artifact.reset();
  Serve(plan);
  ::unlink(script_.c_str());
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;
  UpdateResult result;
  ASSERT_FALSE(manager.ApplyUpdate(base::Context::Background(), Request(), result));
  // Changed records require a restart even though the executable was not replaced.
  EXPECT_TRUE(result.RestartNeeded);
  EXPECT_FALSE(result.Replaced);
  EXPECT_EQ(runner->CallLines(), Concat({StopCalls(exe_), {std::string("schtasks /Run /TN ") + kTask}}));
  EXPECT_NE(base::ReadFile(env_).value_or("").find("set ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + line_ + "\r\n"),
            std::string::npos);
  // A no-op plan reports exactly one status.
  ASSERT_EQ(Statuses().size(), 1u);
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  // The saved state keeps the version the request reported, because nothing was installed.
  EXPECT_EQ(state->CurrentVersion, "1.0.0");
}

TEST_F(WindowsApplyUpdateTest, LoopLinesAndTheHostAgentStep) {
  Serve(Plan());
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;
  UpdateLoopConfig config;
  config.Request = Request();
  config.Request.ClusterID = testsupport::kSimCluster;
  // MaxRuns of 1 makes the loop return after a single pass through the node step and the
  // host-agent step.
  config.MaxRuns = 1;
  config.HostAgentUpdateEnabled = true;
  config.HostAgentUpdateRequest.CurrentVersion = "0.9.0";
  HostAgentUpdateRequest seen;
  // The stub records the request the loop builds for the host agent and answers that no update is
  // needed.
  config.HostAgentUpdater = [&seen](const base::Context&, const HostAgentUpdateRequest& r, UpdateResult& out) {
    seen = r;
    out = UpdateResult{.Action = "none", .Reason = "current", .NewImage = "C:\\ZEL\\zel-host-agent.exe"};
    return base::Error();
  };
  Lines logged;
  config.Logf = [&logged](const std::string& line) { logged.push_back(line); };

  ASSERT_FALSE(manager.RunUpdateLoop(base::Context::Background(), config));
  // Each step logs one line per run: the node update names its task, and the host-agent step names
  // its binary.
  EXPECT_EQ(logged, (Lines{"windows_update_loop run=1 action=update reason=release target=2.0.0 task=" +
                               std::string(kTask) + " replaced=true",
                           "windows_host_agent_update_loop run=1 action=none reason=current target= "
                           "binary=C:\\ZEL\\zel-host-agent.exe replaced=false restart_needed=false"}));
  // The loop fills in the install type, OS, architecture and state directory, and takes the
  // current version from the host-agent settings.
  EXPECT_EQ(seen.InstallType, "windows_binary");
  EXPECT_EQ(seen.OS, "windows");
  EXPECT_EQ(seen.Arch, "amd64");
  EXPECT_EQ(seen.StateDir, h_.StateDir());
  EXPECT_EQ(seen.CurrentVersion, "0.9.0");

  // A copy that keeps failing ends the loop with StopOnError, before the
  // host agent's step.
  logged.clear();
  // Resetting seen shows whether the host-agent step runs on the second pass.
  seen = HostAgentUpdateRequest{};
  // Every copy fails, so the node update fails after its retry.
  manager.CopyFile = [](const std::string&, const std::string&, mode_t) {
    return base::Error::New("open C:\\zel-node-agent.exe.tmp: Access is denied.");
  };
  config.StopOnError = true;
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  // With StopOnError the loop returns the copy error unchanged and logs one failed line for the
  // run.
  EXPECT_EQ(err.message(), "open C:\\zel-node-agent.exe.tmp: Access is denied.");
  EXPECT_EQ(
      logged,
      (Lines{"windows_update_loop run=1 status=failed error=open C:\\zel-node-agent.exe.tmp: Access is denied."}));
  // The host-agent step never runs after the failure, so seen stays empty.
  EXPECT_EQ(seen.InstallType, "");
}

TEST(WindowsUpdateLoopTest, SettingsAndIdentityWaiting) {
  testsupport::TempDir dir;
  const base::Context ctx = base::Context::Background();
  UpdateLoopConfig config;
  config.Request = UpdateRequest{.ClusterID = "c1",
                                 .StateDir = dir.path(),
                                 .FabricRegistryRecordsJSON = "[]",
                                 .InstallType = "docker",
                                 .BinaryPath = dir.File("zel-node-agent.exe"),
                                 .WindowsTaskName = kTask};
  Lines logged;
  config.Logf = [&logged](const std::string& line) { logged.push_back(line); };
  auto runner = std::make_shared<FakeRunner>();
  WindowsManager manager;
  manager.Runner = runner;

  UpdateLoopConfig jitter = config;
  // A jitter outside 0 to 1 is refused before anything runs.
  jitter.Jitter = 1.5;
  EXPECT_EQ(manager.RunUpdateLoop(ctx, jitter).message(), "update loop jitter must be between 0 and 1");

  // A Docker install type is taken as the Windows one, which needs both of
  // its settings.
  UpdateLoopConfig missing = config;
  missing.Request.BinaryPath = "";
  // A task name made only of spaces counts as missing. Both missing settings are listed in one
  // message.
  missing.Request.WindowsTaskName = " ";
  EXPECT_EQ(manager.RunUpdateLoop(ctx, missing).message(),
            "missing required update settings: binary-path, windows-task-name");

  // No identity.json yet: the node is waited for, nothing is run.
  config.MaxRuns = 1;
  ASSERT_FALSE(manager.RunUpdateLoop(ctx, config));
  EXPECT_EQ(logged, (Lines{"windows_update_loop run=1 status=waiting_for_node_identity state_dir=" + dir.path()}));
  EXPECT_EQ(runner->CallLines(), Lines{});
}

}  // namespace
}  // namespace zel::hostagent
