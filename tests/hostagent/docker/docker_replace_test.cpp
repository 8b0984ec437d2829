// The repair of an interrupted replace and the replace itself, against a
// small model of Docker's containers: what each case leaves running, aside or
// removed is checked, not only the commands sent. A repair that fails must
// end the update before it touches anything; a container aside is never
// removed by a replace; a container the update stopped is started again only
// when the replace marker says an update stopped it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "fake_inspect.h"
#include "hostagent/docker/internal.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using Lines = std::vector<std::string>;

constexpr char kName[] = "zel-node-agent";
constexpr char kAside[] = "zel-node-agent-zel-previous";

// Containers is a model of the engine's containers by name: running or not.
// Fail names the command (its first word) that fails, with Docker's words.
struct Containers {
  std::map<std::string, bool> running{};
  std::string fail{};
  std::string failText = "Error response from daemon: refused";

  FakeRunner::Reply Answer(const Lines& args) {
    const std::string& verb = args.front();
    const std::string& target = args.back();
    if (verb == fail) return FakeRunner::Fail(failText);
    if (testsupport::IsContainerInspect(args)) {
      return testsupport::AnswerContainerInspect(args, [this](const std::string& name) -> std::optional<std::string> {
        auto found = running.find(name);
        if (found == running.end()) return std::nullopt;
        return std::string(R"({"State":{"Running":)") + (found->second ? "true" : "false") + "}}";
      });
    }
    auto it = running.find(target);
    // What is left of inspect is the settle check's run-state read.
    if (testsupport::IsRunStateInspect(args)) {
      if (it == running.end()) return FakeRunner::Fail("Error: No such object: " + target);
      return FakeRunner::Ok(std::string(it->second ? "true" : "false") + " false 0 t0 id\n");
    }
    if (verb == "start" || verb == "stop") {
      if (it == running.end()) return FakeRunner::Fail("Error response from daemon: No such container: " + target);
      it->second = verb == "start";
      return FakeRunner::Ok(target + "\n");
    }
    if (verb == "rm") {
      if (it == running.end()) return FakeRunner::Fail("Error response from daemon: No such container: " + target);
      running.erase(it);
      return FakeRunner::Ok();
    }
    if (verb == "rename") {
      const std::string& from = args[1];
      if (running.count(target) != 0) {
        return FakeRunner::Fail("Error response from daemon: Conflict. The container name \"/" + target +
                                "\" is already in use");
      }
      auto src = running.find(from);
      if (src == running.end()) return FakeRunner::Fail("Error response from daemon: No such container: " + from);
      running[target] = src->second;
      running.erase(from);
      return FakeRunner::Ok();
    }
    if (verb == "run") {
      const std::string name = args[std::find(args.begin(), args.end(), "--name") - args.begin() + 1];
      if (running.count(name) != 0) return FakeRunner::Fail("Error response from daemon: Conflict.");
      running[name] = true;
      return FakeRunner::Ok("new-id\n");
    }
    return FakeRunner::Ok();
  }
  // State is "name=running|stopped" for each container, in name order.
  Lines State() const {
    Lines out;
    for (const auto& [name, up] : running) out.push_back(name + (up ? "=running" : "=stopped"));
    return out;
  }
};

std::shared_ptr<FakeRunner> Engine(Containers& model) {
  auto runner = std::make_shared<FakeRunner>();
  runner->OnProgram(
      "docker", [&model](const base::Context&, const std::string&, const Lines& args) { return model.Answer(args); });
  return runner;
}

// Config is what an enrolled node's replace runs; its state is a Docker
// volume, so nothing is made on this host.
RuntimeConfig Config() {
  RuntimeConfig config;
  config.ClusterID = "cluster-1";
  config.NodeName = "worker-1";
  config.FabricRegistryRecordsJSON = "[]";
  config.ContainerName = kName;
  config.Image = "zel-node-agent:2.0.0";
  config.StateDir = "zel-state";
  config.Network = "none";
  return config.Normalize();
}

std::string MarkerOf(const std::string& dir) { return base::JoinPath(dir, kReplaceMarkerFileName); }

// Verbs lists the commands that change something, "verb last-argument".
Lines Verbs(const FakeRunner& runner) {
  Lines out;
  for (const Lines& call : runner.CallsTo("docker")) {
    if (call.front() != "inspect") out.push_back(call.front() + " " + call.back());
  }
  return out;
}

TEST(RepairInterruptedReplaceTest, WhatIsLeftDecidesAndOnlyTheMarkerStartsAStoppedContainer) {
  struct Case {
    const char* name;
    std::map<std::string, bool> before{};
    std::string marker{};  // the marker file's content; empty: none
    Lines after{};
    bool markerStays = false;  // a marker this repair does not spend
    std::string outcome{};
    Lines verbs{};
  };
  const std::string marked = R"({"container":"zel-node-agent","pid":1,"started_at":"2026-01-01T00:00:00Z"})";
  const std::vector<Case> cases = {
      {.name = "nothing left: nothing done", .before = {{kName, true}}, .after = {"zel-node-agent=running"}},
      {.name = "stopped by an operator (no marker): left stopped",
       .before = {{kName, false}},
       .after = {"zel-node-agent=stopped"}},
      {.name = "stopped by an update that died before its rename: started",
       .before = {{kName, false}},
       .marker = marked,
       .after = {"zel-node-agent=running"},
       .outcome = "started_stopped_container",
       .verbs = {"start zel-node-agent"}},
      {.name = "marker of another container: this one is left stopped",
       .before = {{kName, false}},
       .marker = R"({"container":"other-agent"})",
       .after = {"zel-node-agent=stopped"},
       .markerStays = true},
      {.name = "marker that does not parse counts as absent",
       .before = {{kName, false}},
       .marker = R"({"container":"zel-node-agent")",
       .after = {"zel-node-agent=stopped"},
       .markerStays = true},
      {.name = "marker, container running: only the marker goes",
       .before = {{kName, true}},
       .marker = marked,
       .after = {"zel-node-agent=running"}},
      {.name = "marker, container gone and nothing aside: nothing to start",
       .before = {},
       .marker = marked,
       .after = {}},
      {.name = "aside and nothing under the name: put back and started",
       .before = {{kAside, false}},
       .marker = marked,
       .after = {"zel-node-agent=running"},
       .outcome = "restored_previous_container",
       .verbs = {"rename zel-node-agent", "start zel-node-agent"}},
      {.name = "aside without a marker (killed before the marker was synced): put back all the same",
       .before = {{kAside, false}},
       .after = {"zel-node-agent=running"},
       .outcome = "restored_previous_container",
       .verbs = {"rename zel-node-agent", "start zel-node-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (!c.marker.empty()) {
      ASSERT_FALSE(base::WriteFile(MarkerOf(dir.path()), c.marker, 0600));
    }
    Containers model{.running = c.before};
    auto runner = Engine(model);
    ReplaceRepair done;
    base::Error err =
        repairInterruptedReplace(base::Context::Background(), *runner, "docker", dir.path(), kName, &done);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(model.State(), c.after);
    EXPECT_EQ(done.Outcome, c.outcome);
    EXPECT_EQ(done.Said.empty(), c.outcome.empty()) << done.Said;
    EXPECT_EQ(Verbs(*runner), c.verbs);
    // A marker that named this container is spent; another's stays.
    EXPECT_EQ(base::FileExists(MarkerOf(dir.path())), c.markerStays);
  }
}

// A repair that fails ends the update attempt with its error, before the
// request is resolved or the plan fetched, and nothing else is done to the
// container: no stop, no rename of it aside, no run. The marker stays for the
// next run.
TEST(RepairInterruptedReplaceTest, AFailedRepairEndsTheAttemptAndTouchesNothingElse) {
  struct Case {
    const char* name;
    std::map<std::string, bool> before;
    bool marker;
    std::string fail;
    Lines after;
  };
  const std::vector<Case> cases = {
      {.name = "the container aside cannot be renamed back",
       .before = {{kAside, false}},
       .marker = true,
       .fail = "rename",
       .after = {"zel-node-agent-zel-previous=stopped"}},
      {.name = "the restored container cannot be started",
       .before = {{kAside, false}},
       .marker = true,
       .fail = "start",
       .after = {"zel-node-agent=stopped"}},
      {.name = "the container the update stopped cannot be started",
       .before = {{kName, false}},
       .marker = true,
       .fail = "start",
       .after = {"zel-node-agent=stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.marker) {
      ASSERT_FALSE(writeReplaceMarker(dir.path(), kName));
    }
    Containers model{.running = c.before, .fail = c.fail};
    auto runner = Engine(model);
    DockerManager manager{.Runner = runner, .Binary = ""};
    UpdateRequest request{.ClusterID = "cluster-1",
                          .NodeID = "node-1",
                          .StateDir = dir.path(),
                          .ClusterAuthorityPublicKey = "key",
                          .FabricRegistryRecordsJSON = "[]",
                          .ContainerName = kName};
    UpdateResult result;
    base::Error err = manager.ApplyUpdate(base::Context::Background(), request, result);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.message(),
                                "could not repair an interrupted update of zel-node-agent: docker " + c.fail + " "))
        << err.message();
    EXPECT_NE(err.message().find("refused"), std::string::npos) << err.message();
    EXPECT_EQ(model.State(), c.after);
    for (const std::string& verb : Verbs(*runner)) {
      EXPECT_TRUE(verb == "rename zel-node-agent" || verb == "start zel-node-agent") << verb;
    }
    EXPECT_TRUE(base::FileExists(MarkerOf(dir.path()))) << "the next run must still see the interruption";
    EXPECT_EQ(result.Action, "") << "nothing was fetched";
  }
}

// A container already aside when a replace begins is never removed: the
// rename onto its name fails, the running container is started again and the
// rename's error returned; the update's replace and the refresh of registry
// records share that replace.
TEST(AsideReplaceTest, AContainerFoundAsideIsNeverRemoved) {
  const RuntimeConfig config = Config();
  struct Case {
    const char* name;
    bool throughReplaceHelper;  // else the update's steps, one by one
  };
  for (const Case& c : {Case{"update's steps", false}, Case{"replace helper of the registry refresh", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Containers model{.running = {{kName, true}, {kAside, false}}};
    auto runner = Engine(model);
    DockerManager manager{.Runner = runner, .Binary = ""};
    base::Error err;
    InstallResult installed;
    if (c.throughReplaceHelper) {
      err = replaceContainerKeepingPrevious(base::Context::Background(), manager, dir.path(), config,
                                            std::chrono::seconds(1), &installed);
    } else {
      AsideReplace replace(manager, dir.path(), kName);
      err = replace.SetAsideAndStart(base::Context::Background(), config, &installed);
      EXPECT_FALSE(replace.Aside()) << "nothing of this replace is aside: a rollback must not run";
      EXPECT_FALSE(replace.Restore()) << "a restore of nothing is nothing";
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("Conflict"), std::string::npos) << err.message();
    EXPECT_EQ(model.State(), (Lines{"zel-node-agent=running", "zel-node-agent-zel-previous=stopped"}));
    for (const std::string& verb : Verbs(*runner)) EXPECT_NE(verb, "rm zel-node-agent-zel-previous");
    EXPECT_EQ(Verbs(*runner).back(), "start zel-node-agent");
    EXPECT_FALSE(installed.Replaced);
    EXPECT_FALSE(base::FileExists(MarkerOf(dir.path()))) << "the replace ended in a known state";
  }
}

// The marker is on disk from before the stop until the replace has ended in a
// known state, whichever way it ends.
TEST(AsideReplaceTest, TheMarkerSpansTheReplace) {
  const RuntimeConfig config = Config();
  struct Case {
    const char* name;
    std::string fail;
    bool markerAfter;
    Lines after;
  };
  const std::vector<Case> cases = {
      {.name = "proven: previous removed", .fail = "", .markerAfter = false, .after = {"zel-node-agent=running"}},
      {.name = "run fails: previous restored",
       .fail = "run",
       .markerAfter = false,
       .after = {"zel-node-agent=running"}},
      {.name = "the proven previous cannot be removed: the marker stays with it for the repair",
       .fail = "rm-previous",
       .markerAfter = true,
       .after = {"zel-node-agent=running", "zel-node-agent-zel-previous=stopped"}},
      {.name = "stop fails: state unknown, the marker stays for the repair",
       .fail = "stop",
       .markerAfter = true,
       .after = {"zel-node-agent=running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Containers model{.running = {{kName, true}}, .fail = c.fail};
    bool markerAtStop = false;
    auto runner = std::make_shared<FakeRunner>();
    runner->OnProgram("docker", [&](const base::Context&, const std::string&, const Lines& args) {
      if (args.front() == "stop") markerAtStop = replaceMarkerNames(dir.path(), kName);
      if (c.fail == "rm-previous" && args.front() == "rm" && args.back() == kAside) {
        return FakeRunner::Fail("Error response from daemon: removal of container in progress");
      }
      if (testsupport::IsRunStateInspect(args) && args.back() == kName) {
        // The settle check's view of the new container.
        return FakeRunner::Ok("true false 0 t0 id\n");
      }
      return model.Answer(args);
    });
    DockerManager manager{.Runner = runner, .Binary = ""};
    InstallResult installed;
    base::Error err = replaceContainerKeepingPrevious(base::Context::Background(), manager, dir.path(), config,
                                                      std::chrono::nanoseconds(1), &installed);
    EXPECT_EQ(!err, c.fail.empty() || c.fail == "rm-previous") << err.message();
    EXPECT_TRUE(markerAtStop) << "the marker must be on disk before the stop";
    EXPECT_EQ(base::FileExists(MarkerOf(dir.path())), c.markerAfter);
    EXPECT_EQ(model.State(), c.after);
  }
}

}  // namespace
}  // namespace zel::hostagent

namespace zel::hostagent {
namespace {

// The attempt looks at the container and its aside name once; only a repair
// that changed them makes it look again, so nothing it decides rests on
// containers that are gone.
TEST(RepairInterruptedReplaceTest, OneLookAndAnotherOnlyAfterARepairChangedTheContainers) {
  const std::string look = "docker inspect --type container zel-node-agent zel-node-agent-zel-previous";
  struct Case {
    const char* name;
    std::map<std::string, bool> before;
    bool marker;
    Lines calls;
    Lines after;
  };
  const std::vector<Case> cases = {
      {.name = "nothing to repair",
       .before = {{kName, true}},
       .marker = false,
       .calls = {look},
       .after = {"zel-node-agent=running"}},
      {.name = "a marker but the container runs: nothing changes",
       .before = {{kName, true}},
       .marker = true,
       .calls = {look,
                 "docker inspect --type container --format {{.State.Running}} {{.State.Restarting}} {{.RestartCount}} "
                 "{{.State.StartedAt}} {{.Id}} zel-node-agent"},
       .after = {"zel-node-agent=running"}},
      {.name = "the previous container is put back, then looked at again",
       .before = {{kAside, false}},
       .marker = true,
       .calls = {look, "docker rename zel-node-agent-zel-previous zel-node-agent", "docker start zel-node-agent", look},
       .after = {"zel-node-agent=running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.marker) {
      ASSERT_FALSE(writeReplaceMarker(dir.path(), kName));
    }
    Containers model{.running = c.before};
    auto runner = Engine(model);
    DockerManager manager{.Runner = runner, .Binary = ""};
    UpdateRequest request{.ClusterID = "cluster-1",
                          .NodeID = "node-1",
                          .StateDir = dir.path(),
                          .ClusterAuthorityPublicKey = "key",
                          .FabricRegistryRecordsJSON = "[]",
                          .ContainerName = kName};
    UpdateResult result;
    // No control plane answers: the attempt ends at the plan, after the look.
    EXPECT_TRUE(manager.ApplyUpdate(base::Context::Background(), request, result));
    EXPECT_EQ(runner->CallLines(), c.calls);
    EXPECT_EQ(model.State(), c.after);
    EXPECT_FALSE(base::FileExists(MarkerOf(dir.path())));
  }
}

}  // namespace
}  // namespace zel::hostagent
