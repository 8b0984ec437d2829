// The built executable run as a user would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/files.h"
#include "hostagent/update/internal.h"
#include "support/docker_helper.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using testsupport::AgentBinary;
using testsupport::RunProcess;

TEST(Cli, UsageForMissingOrUnknownCommands) {
  const std::string usage = app::UsageText();
  ASSERT_EQ(usage.rfind("usage:\n  zel-host-agent install -join-bundle FILE [docker options]\n", 0), 0u);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"Status"}, {"help"}, {"--help"}, {"statu"}, {""}}) {
    std::vector<std::string> argv = {AgentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

// -version and --version print the version the build stamped (the same
// setting reaches this test) and run no command; the usage text keeps its
// eleven command lines, and near misses are unknown commands.
TEST(Cli, VersionPrintsTheStampedVersion) {
  const std::string usage =
      "usage:\n"
      "  zel-host-agent install -join-bundle FILE [docker options]\n"
      "  zel-host-agent install-windows -join-bundle FILE [windows options]\n"
      "  zel-host-agent install-linux -join-bundle FILE [linux/systemd options]\n"
      "  zel-host-agent install-updater -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
      "-container-name NAME\n"
      "  zel-host-agent update-host-agent -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR\n"
      "  zel-host-agent update-host-agent-loop -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR\n"
      "  zel-host-agent monitor-loop -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
      "--watch-container NAME\n"
      "  zel-host-agent monitor-once -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
      "--watch-container NAME\n"
      "  zel-host-agent update -fabric-registry-records-json JSON -cluster-id ID -node-id ID "
      "[-container-name NAME]\n"
      "  zel-host-agent update-loop -fabric-registry-records-json JSON -cluster-id ID -node-id ID "
      "[-container-name NAME]\n"
      "  zel-host-agent status [-container-name NAME]\n";
  EXPECT_EQ(app::UsageText(), usage);
  ASSERT_STRNE(ZEL_EXPECTED_VERSION, "");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  };
  const std::string version = std::string(ZEL_EXPECTED_VERSION) + "\n";
  const std::vector<Case> cases = {
      {{"-version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      // What follows the option is not looked at.
      {{"-version", "status", "-bogus"}, 0, version, ""},
      {{"version"}, 2, "", usage},
      {{"-Version"}, 2, "", usage},
      {{"---version"}, 2, "", usage},
      {{"-version=1"}, 2, "", usage},
      {{"-v"}, 2, "", usage},
      {{}, 2, "", usage},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> argv = {AgentBinary()};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    SCOPED_TRACE(tc.args.empty() ? "(none)" : tc.args[0]);
    auto r = RunProcess(argv, {"ZEL_VERSION=9.9.9"});
    EXPECT_EQ(r.exit_code, tc.exitCode);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }

  // Like every start, it first swaps in a staged executable.
  testsupport::TempDir dir;
  const std::string exe = dir.File("zel-host-agent");
  std::filesystem::copy_file(AgentBinary(), exe);
  std::filesystem::copy_file(AgentBinary(), exe + ".next");
  auto r = RunProcess({exe, "-version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, version);
  EXPECT_FALSE(base::FileExists(exe + ".next"));
  EXPECT_FALSE(base::FileExists(exe + ".old"));
}

TEST(Cli, TheTlsAndQuicLibrariesAreMappedOnlyByADial) {
  // The dynamic loader lists every library it maps (at start or by dlopen)
  // under LD_DEBUG=files.
  auto mapped = [](const std::string& trace, const std::string& lib) {
    return trace.find("file=" + lib) != std::string::npos;
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"status", "-h"}}) {
    std::vector<std::string> argv = {AgentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = RunProcess(argv, {"LD_DEBUG=files"});
    ASSERT_TRUE(mapped(r.err, "libc.so.6")) << r.err;
    EXPECT_FALSE(mapped(r.err, "libgnutls")) << r.err;
    EXPECT_FALSE(mapped(r.err, "libngtcp2")) << r.err;
  }
  // A dry run dials the simulator: the libraries come in then.
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  auto r = RunProcess({AgentBinary(), "update", "-dry-run", "-state-dir", h.StateDir(), "-fabric-registry-records-json",
                       h.sim().RecordsJSON()},
                      {"LD_DEBUG=files", "ZEL_CLUSTER_ID=", "ZEL_NODE_ID=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
                       "ZEL_MESH_REGION=", "ZEL_NODE_STATE_DIR="});
  EXPECT_TRUE(mapped(r.err, "libgnutls")) << r.err;
  EXPECT_TRUE(mapped(r.err, "libngtcp2_crypto_gnutls")) << r.err;
  // No plan is stored: the simulator's answer shows the dial went through.
  EXPECT_NE(r.err.find("status 404"), std::string::npos) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
}

TEST(Cli, OptionProblemsFailTheCommand) {
  auto r = RunProcess({AgentBinary(), "status", "-bogus"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\n"
            "Usage of status:\n"
            "  -container-name string\n"
            "    \tDocker container name. (default \"zel-node-agent\")\n"
            "status failed: flag provided but not defined: -bogus\n");
  auto help = RunProcess({AgentBinary(), "status", "-h"});
  EXPECT_EQ(help.exit_code, 1);
  EXPECT_NE(help.err.find("Usage of status:\n"), std::string::npos);
  EXPECT_NE(help.err.find("status failed: flag: help requested\n"), std::string::npos);
}

// Bad input fails at once with its own message and changes nothing: a stray
// word (which used to drop the options after it, -dry-run included), a FIFO
// as the join bundle (which used to block forever), a token with a line break
// in a dry run (which used to pass and fail only in the real run).
TEST(Cli, BadInputIsRefusedBeforeAnythingHappens) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("bundle.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string state = dir.File("state");
  const std::vector<std::string> noEngine = {"DOCKER_HOST=unix://" + dir.File("no-engine.sock"), "PATH=/nonexistent"};
  const std::vector<std::string> settings = {"-fabric-registry-records-json",
                                             "[{}]",
                                             "-cluster-id",
                                             "c1",
                                             "-cluster-authority-public-key",
                                             "KEY=",
                                             "-node-name",
                                             "n1",
                                             "-state-dir",
                                             state};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errStart;
  };
  std::vector<std::string> strayInstall = {"install", "-join-bundle", dir.File("b.json"), "oops", "-dry-run"};
  std::vector<std::string> tokenInstall = {"install", "-dry-run", "-join-token", "tok\nEVIL=1"};
  tokenInstall.insert(tokenInstall.end(), settings.begin(), settings.end());
  std::vector<std::string> nameInstall = {"install", "-dry-run", "-join-token", "tok", "-container-name", "a\nb"};
  nameInstall.insert(nameInstall.end(), settings.begin(), settings.end());
  const std::vector<Case> cases = {
      {"stray word in install", strayInstall, "unexpected argument \"oops\"\n"},
      {"stray word in status", {"status", "x"}, "unexpected argument \"x\"\n"},
      {"stray word in update", {"update", "-dry-run", "now"}, "unexpected argument \"now\"\n"},
      {"stray word in install-updater", {"install-updater", "--", "-dry-run"}, "unexpected argument \"-dry-run\"\n"},
      {"fifo join bundle",
       {"install", "-dry-run", "-join-bundle", fifo},
       "install failed: read " + fifo + ": not a regular file"},
      {"line break in the join token", tokenInstall, "install failed: join token must not contain a line break\n"},
      {"line break in the container name", nameInstall,
       "install failed: invalid container name \"a\\nb\": must match [a-zA-Z0-9][a-zA-Z0-9_.-]*\n"},
      {"negative jitter",
       {"install-updater", "-dry-run", "-jitter=-1"},
       "invalid value \"-1\" for flag -jitter: must be between 0 and 1\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> argv = {AgentBinary()};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto r = RunProcess(argv, noEngine);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(tc.errStart, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("EVIL"), std::string::npos) << "the token never shows";
    EXPECT_FALSE(base::FileExists(state));
  }
  auto help = RunProcess({AgentBinary(), "status", "-h"});
  EXPECT_NE(help.err.find("gives up when Docker does not answer within 30 seconds"), std::string::npos) << help.err;
}

// The agents the out-of-memory tests run: the tests' build, and the release
// build (ZEL_RELEASE_AGENT, set by the test script) when there is one, whose
// code has no exceptions or unwind tables.
std::vector<std::string> agentsToRunOutOfMemory() {
  std::vector<std::string> agents = {AgentBinary()};
  if (const char* release = std::getenv("ZEL_RELEASE_AGENT"); release != nullptr && *release != '\0') {
    agents.push_back(release);
  }
  return agents;
}

// A 24 MiB bundle read with little memory left: whatever the command gets to,
// it ends with one failure line; it used to abort on an uncaught allocation
// failure. With the larger limits the bundle is read and refused, with the
// smallest the command runs out of memory on the way. Both builds are run:
// in the release build (ZEL_RELEASE_AGENT, set by the test script), without
// exceptions or unwind tables, the failure reaches the front end's terminate
// handler straight from where it was raised.
TEST(Cli, RunningOutOfMemoryEndsTheCommandWithAnErrorLine) {
  testsupport::TempDir dir;
  std::string bundle = R"({"docker_install_profile":[)";
  for (int i = 0; i < (12 << 20); ++i) bundle += "0,";
  bundle.back() = ']';
  bundle += '}';
  ASSERT_TRUE(base::WriteFile(dir.File("bundle.json"), bundle, 0600).ok());
  for (const std::string& agent : agentsToRunOutOfMemory()) {
    for (const char* limit : {"400000000", "80000000", "60000000", "45000000", "30000000"}) {
      SCOPED_TRACE(agent + " with " + limit + " bytes of address space");
      auto r = RunProcess({"/usr/bin/prlimit", std::string("--as=") + limit, "--", agent, "install", "-dry-run",
                           "-join-bundle", dir.File("bundle.json")});
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("install failed: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// A document whose tree does not fit in the memory left ends the command
// with its out-of-memory line, from inside the JSON parser too: a 4 MB node
// identity of two million numbers, under limits that hold the program and
// the file but not the tree (the parser used to refuse it with an error of
// its own under both).
TEST(Cli, ADocumentTooLargeForMemoryEndsTheCommandWithItsOutOfMemoryLine) {
  testsupport::TempDir dir;
  std::string doc = R"({"node_id":[)";
  for (int i = 0; i < 1999990; ++i) doc += "0,";
  doc.back() = ']';
  doc += '}';
  ASSERT_TRUE(base::WriteFile(dir.File("identity.json"), doc, 0600).ok());
  for (const std::string& agent : agentsToRunOutOfMemory()) {
    for (const char* limit : {"150000000", "80000000"}) {
      SCOPED_TRACE(agent + " with " + limit + " bytes of address space");
      auto r = RunProcess({"/usr/bin/prlimit", std::string("--as=") + limit, "--", agent, "update", "-dry-run",
                           "-state-dir", dir.path()});
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "update failed: out of memory\n");
    }
  }
}

// The agent delivers itself in one fabric frame, and later versions need room
// to grow: the stripped release executable stays within 0.85 of what one
// frame carries.
TEST(Cli, TheStrippedReleaseExecutableLeavesRoomInOneFrame) {
  const char* release = std::getenv("ZEL_RELEASE_AGENT");
  if (release == nullptr || *release == '\0') GTEST_SKIP() << "no release build (ZEL_RELEASE_AGENT) to measure";
  testsupport::TempDir dir;
  const std::string stripped = dir.File("zel-host-agent");
  auto r = RunProcess({"/usr/bin/strip", "-o", stripped, release});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(stripped));
  const int64_t bound = hostagent::kMaxFabricArtifactBytes * 85 / 100;
  EXPECT_EQ(bound, 668430);
  EXPECT_LE(size, bound) << release << " stripped is " << size << " bytes";
}

TEST(Cli, StatusAgainstARealEngine) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage("zel-test/tiny:1");
  std::string name = testsupport::UniqueName("zel-status");
  bool ok = false;
  std::string id = testsupport::Docker({"run", "-d", "--name", name, "zel-test/tiny:1", "/bin/sleep", "600"}, &ok);
  ASSERT_TRUE(ok) << id;
  std::string want = testsupport::Docker(
      {"ps", "-a", "--filter", "name=^/" + name + "$", "--format", "{{.Names}}\t{{.Image}}\t{{.Status}}"});
  auto r = RunProcess({AgentBinary(), "status", "-container-name", "  " + name + " "});
  testsupport::Docker({"rm", "-f", name});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Docker's status column counts the seconds since start, so it may tick
  // between the two listings: compare up to it.
  auto upToStatus = [](const std::string& line) { return line.substr(0, line.rfind('\t')); };
  EXPECT_EQ(upToStatus(r.out), upToStatus(want));
  EXPECT_EQ(r.out.rfind(name + "\tzel-test/tiny:1\tUp ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');

  // A prefix of an existing name does not match: the filter is anchored.
  auto missing = RunProcess({AgentBinary(), "status", "--container-name=" + name.substr(0, name.size() - 1)});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

TEST(Cli, StatusFailsWhenNoEngineAnswers) {
  testsupport::TempDir dir;
  auto r = RunProcess({AgentBinary(), "status"}, {"DOCKER_HOST=unix://" + dir.File("nothing.sock")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("status failed: docker ps -a --filter name=^/zel-node-agent$ --format "
                        "{{.Names}}\t{{.Image}}\t{{.Status}}: exit status 1\n",
                        0),
            0u)
      << r.err;
}

TEST(Cli, StagedSelfUpdateIsSwappedInAtStart) {
  testsupport::TempDir dir;
  std::string exe = dir.File("zel-host-agent");
  std::filesystem::copy_file(AgentBinary(), exe);
  // The staged file is a working executable that differs from the running one.
  std::filesystem::copy_file(AgentBinary(), exe + ".next");
  {
    std::ofstream f(exe + ".next", std::ios::app | std::ios::binary);
    f << "staged-marker";
  }
  chmod((exe + ".next").c_str(), 0600);
  auto want = base::ReadFile(exe + ".next");
  ASSERT_TRUE(want.ok());

  auto r = RunProcess({exe});
  EXPECT_EQ(r.exit_code, 2);  // no command: usage, after the swap
  auto got = base::ReadFile(exe);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *want);
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(base::FileExists(exe + ".old"));
  EXPECT_FALSE(base::FileExists(exe + ".next"));

  // The swapped-in executable runs, and with nothing staged nothing changes.
  auto again = RunProcess({exe, "status", "-h"});
  EXPECT_EQ(again.exit_code, 1);
  auto still = base::ReadFile(exe);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, *want);
}

TEST(Cli, FirstSignalCancelsTheCommand) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  // A docker CLI stand-in that hangs shows that SIGTERM cancels the running
  // command (the child is killed) and the agent exits with the failure line.
  testsupport::TempDir dir;
  std::string fake = dir.File("docker");
  ASSERT_FALSE(base::WriteFile(fake, "#!/bin/sh\necho hanging\nexec sleep 30\n", 0755));
  std::string pidfile = dir.File("agent.pid");
  auto r = RunProcess({"/bin/sh", "-c",
                       "PATH='" + dir.path() + "':$PATH '" + AgentBinary() +
                           "' status & pid=$!; sleep 1; kill -TERM $pid; "
                           "sleep 0.2; kill -TERM $pid 2>/dev/null; wait $pid; echo rc=$?"});
  EXPECT_NE(r.out.find("rc=1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("status failed: docker ps -a"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("signal: killed\nhanging\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zel
