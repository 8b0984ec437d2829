// One host-agent self-update attempt and its loop, against the control-plane
// simulator over real QUIC on loopback; a recording runner stands in for
// systemctl, a recording clock for the loop's waits.
#include "hostagent/selfupdate/self_update.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "hostagent/docker/docker.h"
#include "hostagent/selfupdate/internal.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

// Unrandom writes the random part of temporary file names as "*", so texts
// that name them can be compared whole.
std::string Unrandom(const std::string& text) {
  // Matches ".tmp-" followed by exactly twelve letters or digits, e.g. "agent.tmp-Ab12Cd34Ef56"
  // becomes "agent.tmp-*".
  return std::regex_replace(text, std::regex(R"(\.tmp-[A-Za-z0-9]{12})"), ".tmp-*");
}

using namespace std::chrono_literals;
using testsupport::FakeRunner;
using testsupport::SimHarness;
using testsupport::TempDir;

// Both are "#!" scripts, which the executable check accepts, and their different texts let Read
// tell which one is installed.
const std::string kOldAgent = "#!/bin/sh\necho old-agent 1.0.0\n";
const std::string kNewAgent = "#!/bin/sh\necho new-agent 1.1.0\n";

// Sorted so whole-directory comparisons catch leftover temporary or staged files; an unopenable
// directory yields an empty list.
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
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a
  // failed stat gives 0, which matches no expected mode.
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  // "<missing>" differs from every expected content, including the empty string, so an absent file
  // fails the comparison visibly.
  return data.ok() ? *data : "<missing>";
}

// Phases lists "phase/status" of every status report the simulator received.
std::vector<std::string> Phases(const SimHarness& h) {
  std::vector<std::string> out;
  // Reports come in the order the simulator received them, so the result also checks the phase
  // sequence.
  for (const auto& body : h.StatusBodies())
    out.push_back(body.Find("phase")->Text() + "/" + body.Find("status")->Text());
  return out;
}

std::string HostAgentStatePath(const SimHarness& h) {
  // The stored state lives in one file per product under the harness's state directory.
  return base::JoinPath(h.StateDir(), "host-update-state-zel-host-agent.json");
}

// A host with the old executable in its own directory, and a request for it.
struct Host {
  TempDir dir;
  std::string binary = dir.File("zel-host-agent");
  // EXPECT rather than ASSERT because this runs in a constructor; a false base::Error means
  // success throughout these tests.
  Host() { EXPECT_FALSE(base::WriteFileAtomic(binary, kOldAgent, 0755)); }
  HostAgentUpdateRequest Request(SimHarness& h) const {
    // Cluster ID, node ID and authority key are left empty; the cases without identity.json fill
    // them in on the request.
    return HostAgentUpdateRequest{.StateDir = h.StateDir(),
                                  .FabricRegistryRecordsJSON = h.sim().RecordsJSON(),
                                  .CurrentVersion = "1.0.0",
                                  .BinaryPath = binary};
  }
};

TEST(HostAgentUpdateRequestMapping, ProductPlacesAndDefaults) {
  const HostAgentUpdateRequest blank{.ClusterID = "c",
                                     .NodeID = "n",
                                     .StateDir = "/s",
                                     .ClusterAuthorityPublicKey = "k",
                                     .FabricRegistryRecordsJSON = "[]",
                                     .MeshRegion = "eu",
                                     .CurrentVersion = " 1.0.0 ",
                                     .Channel = "beta",
                                     .OS = "  ",
                                     .Arch = "arm64",
                                     .InstallType = "",
                                     .BinaryPath = "  ",
                                     .DryRun = true,
                                     .RestartService = "x.service",
                                     .RestartAfterApply = true};
  // The mapping fixes Product and ContainerName, fills a blank OS with "linux" and a blank
  // InstallType with "linux_binary", passes CurrentVersion untrimmed, and carries neither the
  // restart settings nor the binary path.
  EXPECT_EQ(blank.updateRequest(), (UpdateRequest{.ClusterID = "c",
                                                  .NodeID = "n",
                                                  .StateDir = "/s",
                                                  .ClusterAuthorityPublicKey = "k",
                                                  .FabricRegistryRecordsJSON = "[]",
                                                  .MeshRegion = "eu",
                                                  .Product = "zel-host-agent",
                                                  .CurrentVersion = " 1.0.0 ",
                                                  .OS = "linux",
                                                  .Arch = "arm64",
                                                  .InstallType = "linux_binary",
                                                  .Channel = "beta",
                                                  .ContainerName = "host-agent-service",
                                                  .DryRun = true}));
  // A blank BinaryPath falls back to /usr/local/bin/zel-host-agent.
  EXPECT_EQ(blank.binaryPath(), "/usr/local/bin/zel-host-agent");

  HostAgentUpdateRequest given = blank;
  given.OS = " windows ";
  given.InstallType = " windows_binary ";
  given.BinaryPath = " /opt/zel/zel-host-agent ";
  // Given values are trimmed before use, as the expectations below show.
  const UpdateRequest mapped = given.updateRequest();
  EXPECT_EQ(mapped.OS, "windows");
  EXPECT_EQ(mapped.InstallType, "windows_binary");
  EXPECT_EQ(mapped.BinaryPath, "") << "the executable is the self-update's business, not the pipeline's";
  EXPECT_EQ(given.binaryPath(), "/opt/zel/zel-host-agent");
}

TEST(HostAgentArtifactInstallTypes, ComparedExactlyAfterTrimming) {
  // Accepted install types are compared case-sensitively after trimming, so empty and blank values
  // pass while "Linux_Binary" or "linux binary" do not.
  for (const char* type : {"", "  ", "binary", "host_binary", " linux_binary ", "windows_binary", "linux-amd64-binary",
                           "windows-amd64-binary"}) {
    EXPECT_TRUE(acceptedHostAgentArtifactInstallType(type)) << '"' << type << '"';
  }
  for (const char* type : {"Linux_Binary", "LINUX_BINARY", "docker", "linux_binary2", "linux binary",
                           "linux-arm64-binary", "windows_service"}) {
    EXPECT_FALSE(acceptedHostAgentArtifactInstallType(type)) << '"' << type << '"';
  }
}

// In place: new bytes at mode 0755, no temporary file, the stored state names
// the target, the three phases reported; the restart runs only when asked and
// named, and its failure comes back after the file was replaced.
TEST(HostAgentSelfUpdate, ReplacesInPlaceThenRestartsWhenAsked) {
  struct Case {
    const char* name;
    std::string service{};
    bool restart = false;
    FakeRunner::Reply reply = FakeRunner::Ok();
    std::vector<std::string> wantCalls{};
    std::string wantErr{};
    bool wantRestartNeeded = true;
  };
  // A restart is run only when RestartAfterApply is set and the service name is non-blank after
  // trimming; RestartNeeded turns false only when that restart succeeded, and a failed restart's
  // error joins the command, its exit status and its trimmed output.
  const std::vector<Case> cases = {
      {.name = "no restart asked"},
      {.name = "restart asked without a service runs nothing", .service = "  ", .restart = true},
      {.name = "service named but restart not asked", .service = "zel-host-agent-self-updater.service"},
      {.name = "restart succeeds",
       .service = " zel-host-agent-self-updater.service ",
       .restart = true,
       .wantCalls = {"systemctl restart zel-host-agent-self-updater.service"},
       .wantRestartNeeded = false},
      {.name = "restart fails after the replace",
       .service = "zel-host-agent-self-updater.service",
       .restart = true,
       .reply = FakeRunner::Fail("Job failed.\n"),
       .wantCalls = {"systemctl restart zel-host-agent-self-updater.service"},
       .wantErr = "systemctl restart zel-host-agent-self-updater.service: exit status 1\nJob failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutProductPlan(h.HostAgentPlan(kNewAgent));
    // The node agent's plan stays the node agent's.
    NodeUpdatePlan nodePlan = h.SamplePlan();
    nodePlan.TargetVersion = "9.9.9";
    ASSERT_FALSE(sign::SignPlan(&nodePlan, h.key()));
    h.PutPlan(nodePlan);
    Host host;
    // An older staged executable would undo this update at the next start.
    ASSERT_FALSE(base::WriteFileAtomic(host.binary + ".next", "#!/bin/sh\necho staged 1.0.5\n", 0755));

    auto runner = std::make_shared<FakeRunner>();
    // Every systemctl call gets this case's reply; CallLines records each command as one line.
    runner->OnProgram("systemctl", c.reply);
    HostAgentUpdater manager;
    manager.Runner = runner;
    HostAgentUpdateRequest req = host.Request(h);
    req.RestartService = c.service;
    req.RestartAfterApply = c.restart;
    UpdateResult result;
    base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), req, result);

    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(runner->CallLines(), c.wantCalls);
    EXPECT_EQ(result.Action, "update");
    EXPECT_EQ(result.Reason, "security_fix");
    EXPECT_EQ(result.TargetVersion, "1.1.0");
    EXPECT_EQ(result.ContainerName, "host-agent-service");
    // NewImage, and the stored Image below, hold the executable's path rather than an image name.
    EXPECT_EQ(result.NewImage, host.binary);
    EXPECT_TRUE(result.Loaded);
    EXPECT_TRUE(result.Replaced);
    EXPECT_FALSE(result.RolledBack);
    EXPECT_EQ(result.RestartNeeded, c.wantRestartNeeded);
    EXPECT_EQ(Read(host.binary), kNewAgent);
    EXPECT_EQ(ModeOf(host.binary), 0755u);
    // Only the executable remains, so the update removed the older staged ".next" file and left no
    // temporary file.
    EXPECT_EQ(ListDir(host.dir.path()), std::vector<std::string>{"zel-host-agent"});
    EXPECT_EQ(Phases(h), (std::vector<std::string>{"download/started", "download/succeeded", "apply/succeeded"}));
    // One artifact download per attempt.
    EXPECT_EQ(h.sim().ArtifactRequests(), 1u);
    auto stored = loadUpdateState(h.StateDir(), "zel-host-agent");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->CurrentVersion, "1.1.0");
    EXPECT_EQ(stored->TargetVersion, "1.1.0");
    EXPECT_EQ(stored->ContainerName, "host-agent-service");
    EXPECT_EQ(stored->Image, host.binary);
  }
}

// Each report names the host agent, the versions and the attempt; the
// payloads carry what an operator needs to find the executable.
TEST(HostAgentSelfUpdate, StatusRecordsOfAnInPlaceUpdate) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  HostAgentUpdater manager;
  UpdateResult result;
  base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), host.Request(h), result);
  ASSERT_FALSE(err) << err.message();
  const auto bodies = h.StatusBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The download payloads name the artifact and transport, the second adding the distributors that
  // served it; the apply payload carries only the path and restart_needed.
  const std::vector<std::string> wantPayloads = {
      R"({"artifact_id":"host-agent-1.1.0","binary_path":")" + host.binary + R"(","transport":"quic_fabric"})",
      R"({"artifact_id":"host-agent-1.1.0","binary_path":")" + host.binary +
          R"(","fabric_distributors":["zel-control-sim"],"transport":"quic_fabric"})",
      R"({"binary_path":")" + host.binary + R"(","restart_needed":true})",
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bodies[i].Find("product")->Text(), "zel-host-agent");
    EXPECT_EQ(bodies[i].Find("current_version")->Text(), "1.0.0");
    EXPECT_EQ(bodies[i].Find("target_version")->Text(), "1.1.0");
    // The attempt ID joins node, product, target version and artifact ID with colons, and is the
    // same across all three reports.
    EXPECT_EQ(bodies[i].Find("attempt_id")->Text(), "node-1:zel-host-agent:1.1.0:host-agent-1.1.0");
    EXPECT_EQ(bodies[i].Find("error_message"), nullptr);
    EXPECT_EQ(base::json::Encode(*bodies[i].Find("payload")), wantPayloads[i]);
  }
}

// When the rename cannot replace the executable (here the path is a
// directory), the new one is staged beside it and the stored state names
// the target while the version that runs stays current until the start-up
// swap puts the staged executable in place; when staging fails too, both causes are reported, the
// replace error is returned and nothing is stored.
TEST(HostAgentSelfUpdate, StagesWhenTheReplaceFails) {
  struct Case {
    const char* name;
    bool blockStaging;
  };
  for (const Case& c : {Case{"staged", false}, Case{"staging fails too", true}}) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutProductPlan(h.HostAgentPlan(kNewAgent));
    TempDir dir;
    const std::string binary = dir.File("zel-host-agent");
    // A non-empty directory at the target path makes the final rename fail with "is a directory".
    ASSERT_EQ(::mkdir(binary.c_str(), 0755), 0);
    ASSERT_FALSE(base::WriteFile(binary + "/keep", "occupied", 0644));
    if (c.blockStaging) {
      // The same obstacle at ".next" makes staging fail as well.
      ASSERT_EQ(::mkdir((binary + ".next").c_str(), 0755), 0);
      ASSERT_FALSE(base::WriteFile(binary + ".next/keep", "occupied", 0644));
    }
    HostAgentUpdater manager;
    HostAgentUpdateRequest req{.StateDir = h.StateDir(),
                               .FabricRegistryRecordsJSON = h.sim().RecordsJSON(),
                               .CurrentVersion = "1.0.0",
                               .BinaryPath = binary,
                               .RestartService = "zel-host-agent-self-updater.service",
                               .RestartAfterApply = true};
    auto runner = std::make_shared<FakeRunner>();
    manager.Runner = runner;
    UpdateResult result;
    base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), req, result);

    // Both the replace and the staging write a randomly named ".tmp-" file beside their target and
    // then rename it into place.
    const std::string replaceErr = "rename " + binary + ".tmp-* " + binary + ": is a directory";
    const std::string stageErr = "rename " + binary + ".next.tmp-* " + binary + ".next: is a directory";
    EXPECT_FALSE(result.Replaced);
    EXPECT_FALSE(result.Loaded);
    // RestartAfterApply was set, yet nothing is run, because the executable was not replaced.
    EXPECT_TRUE(runner->Calls().empty()) << "no restart without a replace";
    EXPECT_EQ(Read(binary + "/keep"), "occupied");
    const auto bodies = h.StatusBodies();
    ASSERT_EQ(bodies.size(), 3u);
    const base::json::Value& last = bodies[2];
    if (!c.blockStaging) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(result.RestartNeeded);
      EXPECT_EQ(Read(binary + ".next"), kNewAgent);
      // Whether staging worked or not, no temporary file is left behind.
      EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"zel-host-agent", "zel-host-agent.next"}));
      EXPECT_EQ(Phases(h).back(), "apply/staged");
      EXPECT_EQ(Unrandom(base::json::Encode(*last.Find("payload"))),
                R"({"binary_path":")" + binary + R"(","replace_error":")" + replaceErr +
                    R"(","restart_needed":true,"staged_path":")" + binary + R"(.next"})");
      auto stored = loadUpdateState(h.StateDir(), "zel-host-agent");
      ASSERT_TRUE(stored.ok()) << "the directly stored state verifies: " << stored.error().message();
      EXPECT_EQ(stored->Product, "zel-host-agent");
      // CurrentVersion stays 1.0.0 until the staged executable is swapped in at start-up, while
      // TargetVersion already names 1.1.0.
      EXPECT_EQ(stored->CurrentVersion, "1.0.0");
      EXPECT_EQ(stored->TargetVersion, "1.1.0");
      EXPECT_EQ(stored->PlanAction, "update");
      EXPECT_EQ(stored->PlanReason, "security_fix");
      EXPECT_EQ(stored->Image, binary);
      EXPECT_FALSE(stored->AuthorityPayload.empty());
    } else {
      EXPECT_EQ(Unrandom(err.message()), replaceErr);
      EXPECT_EQ(Phases(h).back(), "apply/failed");
      // The reported error joins the replace error and the staging error with "; stage failed: ",
      // while the returned error is the replace error alone.
      EXPECT_EQ(Unrandom(last.Find("error_message")->Text()), replaceErr + "; stage failed: " + stageErr);
      EXPECT_EQ(Read(binary + ".next/keep"), "occupied");
      EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"zel-host-agent", "zel-host-agent.next"}));
      EXPECT_FALSE(base::FileExists(HostAgentStatePath(h)));
    }
  }
}

// Refusals before the executable is touched: each is reported as the phase
// it belongs to and nothing is downloaded or stored.
TEST(HostAgentSelfUpdate, RefusedBeforeTheExecutableIsTouched) {
  struct Case {
    const char* name;
    std::function<NodeUpdatePlan(SimHarness&)> plan;
    std::string wantErr;
    std::vector<std::string> wantPhases;
  };
  // The first three are refused at preflight; the oversized one is refused in the download phase,
  // still before any artifact is requested, as the check on ArtifactRequests below shows.
  const std::vector<Case> cases = {
      {.name = "update plan without artifact",
       .plan =
           [](SimHarness& h) {
             NodeUpdatePlan p = h.HostAgentPlan(kNewAgent);
             // The plan is re-signed after each edit so the refusal comes from its content, not
             // from a broken signature.
             p.Artifact.reset();
             EXPECT_FALSE(sign::SignPlan(&p, h.key()));
             return p;
           },
       .wantErr = "host-agent update plan has no artifact",
       .wantPhases = {"preflight/failed"}},
      {.name = "install type in another letter case",
       .plan = [](SimHarness& h) { return h.HostAgentPlan(kNewAgent, "Linux_Binary"); },
       .wantErr = "unsupported host-agent artifact install type \"Linux_Binary\"",
       .wantPhases = {"preflight/failed"}},
      {.name = "docker image artifact",
       .plan = [](SimHarness& h) { return h.HostAgentPlan(kNewAgent, "docker"); },
       .wantErr = "unsupported host-agent artifact install type \"docker\"",
       .wantPhases = {"preflight/failed"}},
      {.name = "artifact larger than one fabric frame",
       .plan =
           [](SimHarness& h) {
             NodeUpdatePlan p = h.HostAgentPlan(kNewAgent);
             // One byte over the limit; the expected message shows 786390 against a limit of
             // 786389.
             p.Artifact->SizeBytes = kMaxFabricArtifactBytes + 1;
             EXPECT_FALSE(sign::SignPlan(&p, h.key()));
             return p;
           },
       .wantErr = "update artifact of 786390 bytes exceeds the 786389 bytes one fabric frame can carry",
       .wantPhases = {"download/started", "download/failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutProductPlan(c.plan(h));
    Host host;
    HostAgentUpdateRequest req = host.Request(h);
    HostAgentUpdater manager;
    UpdateResult result;
    base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), req, result);
    EXPECT_EQ(err.message(), c.wantErr);
    // The result is filled from the plan before the refusal, so action, target and path are
    // reported even when nothing is applied.
    EXPECT_EQ(result.Action, "update");
    EXPECT_EQ(result.TargetVersion, "1.1.0");
    EXPECT_EQ(result.NewImage, host.binary);
    EXPECT_FALSE(result.Replaced);
    EXPECT_FALSE(result.RestartNeeded);
    EXPECT_EQ(Phases(h), c.wantPhases);
    const auto bodies = h.StatusBodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back().Find("error_message")->Text(), c.wantErr);
    EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
    EXPECT_EQ(Read(host.binary), kOldAgent);
    EXPECT_EQ(ListDir(host.dir.path()), std::vector<std::string>{"zel-host-agent"});
    EXPECT_FALSE(base::FileExists(HostAgentStatePath(h)));
  }
}

// The first bytes of an executable of this machine: the running one's.
std::string RunningHead() {
  // 64 bytes covers a 64-bit ELF header; if the file were shorter, the rest would stay zero bytes.
  std::string head(64, '\0');
  std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

// With(head, offset, bytes) is head with bytes written at offset.
std::string With(std::string head, size_t offset, std::string_view bytes) {
  // replace with the same length overwrites in place, so the header keeps its size.
  head.replace(offset, bytes.size(), bytes);
  return head;
}

TEST(HostAgentExecutable, FitsOnlyThisMachine) {
  const std::string self = RunningHead();
  ASSERT_EQ(self.substr(0, 4),
            "\x7f"
            "ELF");
  ASSERT_EQ(self[4], 2) << "a 64-bit build is assumed";
  ASSERT_EQ(self[5], 1) << "a little-endian build is assumed";
  struct Case {
    const char* name;
    std::string candidate;
    std::string want;
  };
  // Offset 16 holds the ELF type and 18 the machine, as two bytes each: type 3 (PIE) is accepted
  // while 1 and 4 are not; the big-endian case rewrites both fields big-endian so the header stays
  // consistent; 19 bytes stop inside the machine field; a "#!" line needs an absolute interpreter
  // after optional spaces.
  const std::vector<Case> cases = {
      {"this machine's executable", self, ""},
      {"a shared-object executable (PIE)", With(self, 16, std::string("\x03\x00", 2)), ""},
      {"a script", "#!/bin/sh\necho hi\n", ""},
      {"a script with a space before its interpreter and arguments", "#! /usr/bin/env python3 -u\n", ""},
      {"a #! line without an interpreter", "#!\necho hi\n", "its #! line names no interpreter"},
      {"a #! line with a relative interpreter", "#!sh\n", "its #! line names no interpreter"},
      {"an executable for another machine", With(self, 18, std::string("\xb7\x00", 2)),
       "it is ELF 64-bit little-endian machine 183, the running executable 64-bit little-endian machine 62"},
      {"a 32-bit executable", With(self, 4, std::string("\x01", 1)),
       "it is ELF 32-bit little-endian machine 62, the running executable 64-bit little-endian machine 62"},
      {"a big-endian executable", With(With(self, 5, std::string("\x02", 1)), 16, std::string("\x00\x03\x00\x3e", 4)),
       "it is ELF 64-bit big-endian machine 62, the running executable 64-bit little-endian machine 62"},
      {"an object file", With(self, 16, std::string("\x01\x00", 2)), "its ELF type 1 is not an executable"},
      {"a core dump", With(self, 16, std::string("\x04\x00", 2)), "its ELF type 4 is not an executable"},
      {"a cut-short ELF header", self.substr(0, 19), "its ELF header is cut short"},
      {"a tar archive", std::string("manifest.json\0\0\0", 16), "it is neither an ELF executable nor a #! script"},
      {"nothing at all", "", "it is neither an ELF executable nor a #! script"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostAgentExecutableFits(c.candidate, self).message(), c.want) << c.name;
  }
  // Nothing is compared with a reference that is not ELF itself.
  EXPECT_EQ(hostAgentExecutableFits(self, "#!/bin/sh\n").message(),
            "the running executable is not ELF, so nothing can be compared with it");
}

// Signed plans whose unsigned fields were edited, or the signing tool's plans
// for another product, node, cluster or version: each is refused with the old
// executable untouched, no "apply" reported and nothing stored. The command
// line's authority key pins when identity.json is gone.
TEST(HostAgentSelfUpdate, PlansNotForThisHostAgentAreRefused) {
  const std::string self = RunningHead();
  // A 1024-byte block with a file name at offset 0 and "ustar" at 257, as in a ustar tar header.
  std::string tar(1024, '\0');
  tar.replace(0, 13, "manifest.json");
  tar.replace(257, 5, "ustar");
  struct Case {
    const char* name;
    std::function<NodeUpdatePlan(SimHarness&)> plan;
    // The default setup leaves the harness and request as they are.
    std::function<void(SimHarness&, HostAgentUpdateRequest&)> setup = [](SimHarness&, HostAgentUpdateRequest&) {};
    std::string wantErr{};
    std::vector<std::string> wantPhases{};
    std::string installed{};  // the executable afterwards; empty: the old one
  };
  // signedPlan applies an edit and then re-signs, so each refusal comes from what the plan says,
  // not from a bad signature.
  auto signedPlan = [](SimHarness& h, const std::string& bytes, const std::function<void(NodeUpdatePlan&)>& edit) {
    NodeUpdatePlan p = h.HostAgentPlan(bytes);
    edit(p);
    EXPECT_FALSE(sign::SignPlan(&p, h.key()));
    return p;
  };
  // Removes identity.json and supplies the cluster, node and authority key on the request instead.
  auto identityGone = [](SimHarness& h, HostAgentUpdateRequest& req) {
    ASSERT_EQ(::unlink(base::JoinPath(h.StateDir(), "identity.json").c_str()), 0);
    req.ClusterID = testsupport::kSimCluster;
    req.NodeID = testsupport::kSimNode;
    req.ClusterAuthorityPublicKey = h.key().PublicKeyB64();
  };
  // An empty wantPhases means no status report reached the simulator; an empty wantErr together
  // with installed means the update went through.
  const std::vector<Case> cases = {
      {.name = "the node agent's docker archive with its install type emptied",
       .plan = [&tar](SimHarness& h) { return testsupport::NodeAgentArchiveAsHostAgentPlan(h, tar); },
       .wantErr = R"(update plan is for product "zel-node-agent", not "zel-host-agent")",
       .wantPhases = {"preflight/failed"}},
      {.name = "a tar archive as the host agent",
       .plan = [&tar](SimHarness& h) { return h.HostAgentPlan(tar); },
       .wantErr = "host-agent artifact is not an executable for this machine: it is neither an ELF executable nor a "
                  "#! script",
       .wantPhases = {"download/started", "download/failed"}},
      {.name = "an executable for another machine",
       .plan = [&self](SimHarness& h) { return h.HostAgentPlan(With(self, 18, std::string("\xb7\x00", 2))); },
       .wantErr = "host-agent artifact is not an executable for this machine: it is ELF 64-bit little-endian machine "
                  "183, the running executable 64-bit little-endian machine 62",
       .wantPhases = {"download/started", "download/failed"}},
      {.name = "an executable of this machine is installed",
       .plan = [&self](SimHarness& h) { return h.HostAgentPlan(self); },
       .wantPhases = {"download/started", "download/succeeded", "apply/succeeded"},
       .installed = self},
      {.name = "a plan signed for another node",
       .plan =
           [&](SimHarness& h) { return signedPlan(h, kNewAgent, [](NodeUpdatePlan& p) { p.NodeID = "node-other"; }); },
       .wantErr = R"(update plan is for node "node-other" in cluster "cluster-e2e", not this node "node-1" in )"
                  R"(cluster "cluster-e2e")"},
      {.name = "a plan signed for another cluster with the same key",
       .plan =
           [&](SimHarness& h) {
             return signedPlan(h, kNewAgent, [](NodeUpdatePlan& p) { p.ClusterID = "cluster-other"; });
           },
       .wantErr = R"(update plan is for node "node-1" in cluster "cluster-other", not this node "node-1" in )"
                  R"(cluster "cluster-e2e")"},
      {.name = "an old plan served again",
       .plan =
           [&](SimHarness& h) {
             return signedPlan(h, kNewAgent, [](NodeUpdatePlan& p) {
               p.CurrentVersion = "0.9.0";
               p.TargetVersion = "1.0.0";
             });
           },
       .wantErr = R"(update plan was issued for version "0.9.0"; this node runs "1.0.0")",
       .wantPhases = {"preflight/failed"}},
      {.name = "identity.json gone: an unsigned plan",
       .plan =
           [](SimHarness& h) {
             NodeUpdatePlan p = h.HostAgentPlan(kNewAgent);
             p.AuthorityPayload.clear();
             p.AuthoritySignature.clear();
             // The plan carries neither a signature nor an artifact hash.
             p.Artifact->SHA256.clear();
             return p;
           },
       .setup = identityGone,
       .wantErr = "update plan authority signature is required by pinned cluster authority"},
      {.name = "identity.json gone: the command-line key verifies a signed plan",
       .plan = [](SimHarness& h) { return h.HostAgentPlan(kNewAgent); },
       .setup = identityGone,
       .wantPhases = {"download/started", "download/succeeded", "apply/succeeded"},
       .installed = kNewAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    // Served whatever product is asked for, as a control plane that mixes
    // them up would.
    h.PutPlan(c.plan(h));
    Host host;
    HostAgentUpdateRequest req = host.Request(h);
    c.setup(h, req);
    HostAgentUpdater manager;
    UpdateResult result;
    base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), req, result);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(Phases(h), c.wantPhases);
    // Installed cases check the new executable and the stored state, then skip the checks for an
    // untouched host.
    if (!c.installed.empty()) {
      EXPECT_EQ(Read(host.binary), c.installed);
      EXPECT_TRUE(result.Replaced);
      EXPECT_TRUE(base::FileExists(HostAgentStatePath(h)));
      continue;
    }
    EXPECT_FALSE(result.Replaced);
    EXPECT_FALSE(result.RestartNeeded);
    EXPECT_EQ(Read(host.binary), kOldAgent);
    EXPECT_EQ(ModeOf(host.binary), 0755u);
    EXPECT_EQ(ListDir(host.dir.path()), std::vector<std::string>{"zel-host-agent"});
    EXPECT_FALSE(base::FileExists(HostAgentStatePath(h)));
  }
}

// A dry run shows the plan and leaves no trace: nothing downloaded, reported
// or stored, whether the plan updates or not. A plan that does not update
// is otherwise stored with the resolved version and reported as a no-op.
TEST(HostAgentSelfUpdate, DryRunsAndNoopPlans) {
  struct Case {
    const char* name;
    bool update;
    bool dryRun;
  };
  for (const Case& c : {Case{"dry run of an update", true, true}, Case{"dry run of a no-op", false, true},
                        Case{"no-op", false, false}}) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    NodeUpdatePlan plan = h.HostAgentPlan(kNewAgent);
    if (!c.update) {
      // Changing the action, reason, version and artifact requires re-signing, done below.
      plan.Action = "none";
      plan.Reason = "up_to_date";
      plan.TargetVersion = "1.0.0";
      plan.Artifact.reset();
      ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
    }
    h.PutProductPlan(plan);
    Host host;
    HostAgentUpdateRequest req = host.Request(h);
    req.DryRun = c.dryRun;
    HostAgentUpdater manager;
    UpdateResult result;
    base::Error err = manager.ApplyHostAgentUpdate(base::Context::Background(), req, result);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(result.Action, plan.Action);
    EXPECT_EQ(result.Reason, plan.Reason);
    EXPECT_EQ(result.TargetVersion, plan.TargetVersion);
    EXPECT_EQ(result.NewImage, host.binary);
    EXPECT_FALSE(result.Replaced);
    EXPECT_FALSE(result.RestartNeeded);
    EXPECT_EQ(h.sim().ArtifactRequests(), 0u);
    EXPECT_EQ(Read(host.binary), kOldAgent);
    if (c.dryRun) {
      // A dry run sends no status report at all and stores no state.
      EXPECT_EQ(h.sim().StatusReports(), 0u);
      EXPECT_FALSE(base::FileExists(HostAgentStatePath(h)));
      continue;
    }
    const auto bodies = h.StatusBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Phases(h), std::vector<std::string>{"plan/noop"});
    EXPECT_EQ(bodies[0].Find("product")->Text(), "zel-host-agent");
    EXPECT_EQ(base::json::Encode(*bodies[0].Find("payload")),
              R"({"action":"none","binary_path":")" + host.binary +
                  R"(","channel":"stable","product":"zel-host-agent","reason":"up_to_date","strategy":""})");
    auto stored = loadUpdateState(h.StateDir(), "zel-host-agent");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->CurrentVersion, "1.0.0");
    EXPECT_EQ(stored->PlanAction, "none");
    EXPECT_EQ(stored->ContainerName, "host-agent-service");
  }
}

// ---------------------------------------------------------------- the loop

// RecordingClock never waits: it jumps to the time asked for and counts.
class RecordingClock : public WaitClock {
 public:
  // Time starts at a default-constructed time_point and moves only through SleepUntil.
  base::Clock::time_point Now() override { return now_; }
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    // Every call is counted, including ones that find the context already done and return false
    // without moving time.
    ++sleeps;
    if (ctx.Done()) return false;
    // max keeps the time from going backwards when asked to sleep until a moment already past.
    now_ = std::max(now_, t);
    return true;
  }
  int sleeps = 0;

 private:
  base::Clock::time_point now_{};
};

struct LoopRun {
  base::Error err;
  std::vector<std::string> lines;
  int sleeps = 0;
};

// cfg is taken by value, so the clock, random source and logger set here apply to this run only;
// the clock lives only for the call.
LoopRun RunLoop(HostAgentUpdateLoopConfig cfg, const base::Context& ctx = base::Context::Background()) {
  LoopRun run;
  RecordingClock clock;
  cfg.Clock = &clock;
  // The random source always returns 0, which makes any jitter drawn from it deterministic.
  cfg.Random = [](int64_t) { return 0; };
  cfg.Logf = [&](const std::string& line) { run.lines.push_back(line); };
  HostAgentUpdater manager;
  run.err = manager.RunHostAgentUpdateLoop(ctx, cfg);
  run.sleeps = clock.sleeps;
  return run;
}

// Bad settings are refused before the state directory is reconciled: a
// file that reconciliation would remove is still there, and the control API
// was never asked.
TEST(HostAgentUpdateLoop, BadSettingsRefusedBeforeAnyStateIsTouched) {
  struct Case {
    const char* name;
    double jitter = 0.15;
    std::chrono::nanoseconds interval{0};
    std::chrono::nanoseconds initialDelay{0};
    std::string want{};
  };
  const std::string jitterErr = "host-agent update loop jitter must be between 0 and 1";
  const std::string durationErr = "host-agent update loop durations must not be negative";
  // NaN fails the range check, and the last case shows that durations are checked before jitter.
  const std::vector<Case> cases = {
      {.name = "jitter above 1", .jitter = 1.01, .want = jitterErr},
      {.name = "jitter below 0", .jitter = -0.01, .want = jitterErr},
      {.name = "jitter not a number", .jitter = std::nan(""), .want = jitterErr},
      {.name = "negative interval", .interval = -1s, .want = durationErr},
      {.name = "negative initial delay", .initialDelay = -1ns, .want = durationErr},
      {.name = "negative duration checked before jitter", .jitter = 2, .interval = -1s, .want = durationErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    const std::string trigger = base::JoinPath(h.StateDir(), kUpdateTriggerFileName);
    // A trigger file that cannot verify; it is still present afterwards only if reconciliation
    // never ran.
    ASSERT_FALSE(base::WriteFile(trigger, "{not a signed trigger", 0600));
    Host host;
    LoopRun run = RunLoop({.Request = host.Request(h),
                           .Interval = c.interval,
                           .InitialDelay = c.initialDelay,
                           .Jitter = c.jitter,
                           .MaxRuns = 1});
    EXPECT_EQ(run.err.message(), c.want);
    EXPECT_EQ(Read(trigger), "{not a signed trigger");
    EXPECT_EQ(h.sim().PlanRequests(), 0u);
    EXPECT_TRUE(run.lines.empty());
  }
}

// One run with jitter 1 (allowed): one attempt, one line, no wait at all;
// the unverifiable trigger was cleared at the start.
TEST(HostAgentUpdateLoop, OneRunMakesOneAttemptAndNeverSleeps) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  const std::string trigger = base::JoinPath(h.StateDir(), kUpdateTriggerFileName);
  ASSERT_FALSE(base::WriteFile(trigger, "{not a signed trigger", 0600));
  Host host;
  // A jitter of exactly 1.0 is within the allowed range.
  LoopRun run = RunLoop({.Request = host.Request(h), .Interval = 1h, .Jitter = 1.0, .MaxRuns = 1});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.lines, std::vector<std::string>{"host_agent_update_loop run=1 action=update reason=security_fix "
                                                "target=1.1.0 binary=" +
                                                host.binary + " replaced=true restart_needed=true"});
  // With one run and no initial delay, the loop never waits.
  EXPECT_EQ(run.sleeps, 0);
  EXPECT_EQ(h.sim().PlanRequests(), 1u);
  EXPECT_FALSE(base::FileExists(trigger));
  EXPECT_EQ(Read(host.binary), kNewAgent);
}

// Between runs the loop waits (the initial delay too when set), and after
// an update the next attempt reports the target as its current version. The
// control plane still answering the same plan gets the executable already
// there: it is not replaced again, and only a no-op record says so.
TEST(HostAgentUpdateLoop, LaterRunsStartFromTheUpdatedVersion) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  h.PutProductPlan(h.HostAgentPlan(kNewAgent));
  Host host;
  // Two runs with a 2-second initial delay and a 3-second interval; the recording clock makes both
  // waits instant.
  LoopRun run = RunLoop({.Request = host.Request(h), .Interval = 3s, .InitialDelay = 2s, .Jitter = 0, .MaxRuns = 2});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "host_agent_update_loop run=1 action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                    " replaced=true restart_needed=true",
                "host_agent_update_loop run=2 action=update reason=security_fix target=1.1.0 binary=" + host.binary +
                    " replaced=false restart_needed=false",
                "host_agent_update_loop run=2 status=already_running target=1.1.0",
            }));
  // At least two: the initial delay and the wait between the two runs.
  EXPECT_GE(run.sleeps, 2) << "the initial delay and one interval";
  EXPECT_EQ(h.sim().PlanRequests(), 2u);
  EXPECT_EQ(h.sim().ArtifactRequests(), 1u) << "downloaded once";
  EXPECT_EQ(Phases(h),
            (std::vector<std::string>{"download/started", "download/succeeded", "apply/succeeded", "plan/noop"}));
  const auto bodies = h.StatusBodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0].Find("current_version")->Text(), "1.0.0");
  EXPECT_EQ(bodies[3].Find("current_version")->Text(), "1.1.0");
  EXPECT_EQ(Read(host.binary), kNewAgent);
  // The second run's no-op record marks already_running as true in its payload.
  EXPECT_EQ(base::json::Encode(*bodies[3].Find("payload")->Find("already_running")), "true");
}

// A node without an approved identity is waited for, never failed; any
// other failure is logged, annotates a valid rescue intent with the reason,
// and ends the loop only with stop-on-error.
TEST(HostAgentUpdateLoop, WaitsForTheIdentityAndRecordsFailures) {
  struct Case {
    const char* name;
    bool identity;
    bool stopOnError;
    std::string wantLine;
    std::string wantErr{};
    std::string wantReason{};
  };
  // The "Linux_Binary" install type makes each attempt fail at preflight.
  const std::string failure = "unsupported host-agent artifact install type \"Linux_Binary\"";
  const std::vector<Case> cases = {
      {.name = "identity not approved yet",
       .identity = false,
       .stopOnError = true,
       .wantLine = "host_agent_update_loop run=1 status=waiting_for_node_identity state_dir=STATE"},
      {.name = "failed attempt",
       .identity = true,
       .stopOnError = false,
       .wantLine = "host_agent_update_loop run=1 status=failed error=" + failure,
       .wantReason = "host_agent_self_update_failed"},
      {.name = "failed attempt with stop on error",
       .identity = true,
       .stopOnError = true,
       .wantLine = "host_agent_update_loop run=1 status=failed error=" + failure,
       .wantErr = failure,
       .wantReason = "host_agent_self_update_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHarness h;
    ASSERT_TRUE(h.ok());
    h.PutProductPlan(h.HostAgentPlan(kNewAgent, "Linux_Binary"));
    // A rescue intent signed for this cluster and node, generation "r1", naming the host agent.
    auto intent = sign::MakeSignedRescueIntent(h.key(), {.cluster_id = testsupport::kSimCluster,
                                                         .node_id = testsupport::kSimNode,
                                                         .generation = "r1",
                                                         .products = {"zel-host-agent"}});
    ASSERT_TRUE(intent.ok()) << intent.error().message();
    ASSERT_FALSE(SaveUpdateRescueIntent(h.StateDir(), *intent));
    ASSERT_TRUE(loadUpdateRescueIntent(h.StateDir()).ok()) << "the intent is valid before the attempt";
    if (!c.identity) {
      ASSERT_EQ(::unlink(base::JoinPath(h.StateDir(), "identity.json").c_str()), 0);
    }
    Host host;
    HostAgentUpdateRequest req = host.Request(h);
    // The registry records still verify, against the key given here.
    req.ClusterAuthorityPublicKey = h.key().PublicKeyB64();
    req.ClusterID = testsupport::kSimCluster;
    // The padded state directory is trimmed, since the expected line names it without spaces.
    req.StateDir = " " + h.StateDir() + " ";
    LoopRun run = RunLoop({.Request = req, .MaxRuns = 1, .StopOnError = c.stopOnError});
    EXPECT_EQ(run.err.message(), c.wantErr);
    std::string wantLine = c.wantLine;
    // STATE in the expected line stands for the harness's state directory, filled in here.
    if (size_t at = wantLine.find("STATE"); at != std::string::npos) wantLine.replace(at, 5, h.StateDir());
    EXPECT_EQ(run.lines, std::vector<std::string>{wantLine});
    EXPECT_EQ(Read(host.binary), kOldAgent);
    // Without an identity nothing pins the authority, so the intent stopped
    // verifying and the loop's start removed it.
    if (!c.identity) continue;
    auto stored = base::json::Parse(Read(base::JoinPath(h.StateDir(), kUpdateRescueIntentFileName)));
    ASSERT_TRUE(stored.ok());
    ASSERT_NE(stored->Find("reason"), nullptr);
    // The failure annotates the intent with a reason while its generation stays "r1".
    EXPECT_EQ(stored->Find("reason")->Text(), c.wantReason);
    EXPECT_EQ(stored->Find("generation")->Text(), "r1");
  }
}

// Cancellation ends the wait between runs with the context's error.
TEST(HostAgentUpdateLoop, CancellationEndsTheLoop) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  NodeUpdatePlan plan = h.HostAgentPlan(kNewAgent);
  plan.Action = "none";
  plan.Artifact.reset();
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutProductPlan(plan);
  Host host;
  base::Context ctx = base::Context::Background().WithCancel();
  // No MaxRuns is set, so only the cancellation below ends the loop.
  HostAgentUpdateLoopConfig cfg{.Request = host.Request(h), .Interval = 1h};
  LoopRun run;
  RecordingClock clock;
  int attempts = 0;
  cfg.Clock = &clock;
  cfg.Logf = [&](const std::string& line) {
    run.lines.push_back(line);
    // Cancelling on the second log line makes the following wait return false, so the loop ends
    // with the context's error.
    if (++attempts == 2) ctx.Cancel();
  };
  HostAgentUpdater manager;
  base::Error err = manager.RunHostAgentUpdateLoop(ctx, cfg);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_EQ(run.lines.size(), 2u);
  // Exactly two plan requests: the wait after the cancellation starts no third attempt.
  EXPECT_EQ(h.sim().PlanRequests(), 2u);
}

}  // namespace
}  // namespace zel::hostagent
