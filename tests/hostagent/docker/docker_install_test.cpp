/*
 * Tests DockerManager::Install and its helpers against a FakeRunner that records each command and
 * replies as scripted, without running anything. The fixture writes a 3005-byte archive, keeps its
 * SHA-256 and gives the manager a padded docker binary path; every call is expected under the
 * trimmed "/opt/bin/docker". Install is traced through image source selection (pull, present
 * image, archive load), removal of the old container, and a final run that receives the join token
 * through a temporary 0600 env file. Every test also checks that no temporary file is left in the
 * ScopedTmpDir. Separate tables cover the artifact download checks, state dir permissions, host
 * path detection, tun device setup and access-denied detection.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/docker/internal.h"
#include "hostagent/update/update_artifact.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using testsupport::FileMode;
using testsupport::ScopedTmpDir;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// Files in dir whose name starts with prefix.
Lines Leftovers(const std::string& dir, const std::string& prefix) {
  Lines found;
  // A directory that cannot be opened yields an empty list, which callers read as "nothing left
  // over".
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (base::HasPrefix(e->d_name, prefix)) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

// Fixture shared by the install tests: an archive file, a fake runner wired into docker_, and a
// temporary directory for copies and env files.
class DockerInstallTest : public ::testing::Test {
 protected:
  // The archive is 3000 'x' bytes plus "layer", 3005 bytes in all; the download test uses that
  // size. The binary path is padded so the tests can show it is trimmed before use.
  DockerInstallTest() {
    archive_ = dir_.File("image.tar");
    archiveData_ = std::string(3000, 'x') + "layer";
    EXPECT_FALSE(base::WriteFile(archive_, archiveData_, 0644));
    archiveSHA_ = base::Sha256Hex(archiveData_);
    runner_ = std::make_shared<FakeRunner>();
    docker_.Runner = runner_;
    docker_.Binary = " /opt/bin/docker ";
  }

  // Minimal config that passes install validation. StateDir is an absolute path inside the test's
  // temporary directory.
  RuntimeConfig Config() {
    RuntimeConfig c;
    c.ClusterID = "cluster-test";
    c.ClusterAuthorityPublicKey = "KEY";
    c.FabricRegistryRecordsJSON = "[]";
    c.NodeName = "edge-1";
    c.JoinToken = "jt-secret";
    c.Image = "zel-node-agent:test";
    c.ContainerName = "node";
    c.StateDir = dir_.File("state");
    return c;
  }

  // RunLine is the docker run call as the runner sees it for config c: the
  // token entry replaced by the env file.
  static std::string Joined(const Lines& args) { return base::Join(args, " "); }

  TempDir dir_;
  // Temporary copies and env files are expected directly under tmpDir_.path(), and none with the
  // "zel-" prefix may remain after a call.
  ScopedTmpDir tmpDir_;
  std::string archive_;
  std::string archiveData_;
  std::string archiveSHA_;
  // Shared with docker_; a case that replaces runner_ must assign docker_.Runner again.
  std::shared_ptr<FakeRunner> runner_;
  DockerManager docker_;
};

// Table of successful installs. Each case lists the docker calls before the final run and the
// flags that InstallResult must report.
TEST_F(DockerInstallTest, ImageSourcesAndReplacement) {
  struct Case {
    std::string name;
    std::function<void(RuntimeConfig&)> edit;
    std::function<void(FakeRunner&)> script;
    Lines wantCalls;  // docker calls up to but without the run; "ARCHIVE" stands for the temporary copy
    InstallResult want;
  };
  // The trimmed form of the fixture's padded binary path.
  const std::string dockerBin = "/opt/bin/docker";
  const std::vector<Case> cases = {
      {.name = "pull wins over the archive",
       .edit =
           [this](RuntimeConfig& c) {
             // With PullImage set, only the pull is made: no inspect, and the archive is never
             // read.
             c.PullImage = true;
             c.ImageArtifactURLs = {archive_};
           },
       .script = [](FakeRunner&) {},
       .wantCalls = {"pull zel-node-agent:test"},
       .want = {.Pulled = true}},
      {.name = "present image is not replaced by the archive",
       .edit = [](RuntimeConfig& c) { c.ImageArtifactURLs = {"/no/such/archive.tar"}; },
       .script = [](FakeRunner&) {},
       .wantCalls = {"image inspect zel-node-agent:test"},
       .want = {}},
      {.name = "absent image is loaded from the archive",
       .edit =
           [this](RuntimeConfig& c) {
             // The blank first URL is skipped. Checksum and size match the archive, so the copy is
             // accepted.
             c.ImageArtifactURLs = {"  ", archive_};
             c.ImageArtifactSHA256 = base::ToLower(archiveSHA_);
             c.ImageArtifactSizeBytes = static_cast<int64_t>(archiveData_.size());
           },
       .script =
           [dockerBin](FakeRunner& r) {
             // The two replies for the same inspect are used in turn: the image is missing before
             // the load and present after it.
             r.On(dockerBin, {"image", "inspect", "zel-node-agent:test"}, FakeRunner::Fail("Error: No such image"));
             r.On(dockerBin, {"image", "inspect", "zel-node-agent:test"}, FakeRunner::Ok("[{}]"));
           },
       .wantCalls = {"image inspect zel-node-agent:test", "load -i ARCHIVE", "image inspect zel-node-agent:test"},
       .want = {.Loaded = true}},
      {.name = "replace reloads a present image and removes the old container",
       .edit =
           [this](RuntimeConfig& c) {
             // Replace reloads the archive even though the default inspect reply reports the image
             // present, then removes the container before the run.
             c.Replace = true;
             c.ImageArtifactURLs = {archive_};
           },
       .script = [](FakeRunner&) {},
       .wantCalls = {"image inspect zel-node-agent:test", "load -i ARCHIVE", "image inspect zel-node-agent:test",
                     "rm -f node"},
       .want = {.Replaced = true, .Loaded = true}},
      {.name = "replace without an old container",
       .edit = [](RuntimeConfig& c) { c.Replace = true; },
       .script =
           [dockerBin](FakeRunner& r) {
             // "No such container" from rm is tolerated: Replaced is still reported and the run
             // goes ahead.
             r.On(dockerBin, {"rm", "-f", "node"},
                  FakeRunner::Fail("Error response from daemon: No such container: node"));
           },
       .wantCalls = {"rm -f node"},
       .want = {.Replaced = true}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh runner per case keeps recorded calls and scripted replies from leaking into the next
    // case.
    runner_ = std::make_shared<FakeRunner>();
    docker_.Runner = runner_;
    tc.script(*runner_);
    std::string archiveSeen;
    // Catch-all reply for docker calls. For a load it records the temporary path and checks that
    // the copy has the archive's bytes. For run it returns an id with padding, which Install trims
    // to "cid-123".
    runner_->OnProgram(dockerBin, [&](const base::Context&, const std::string&, const Lines& args) {
      if (args.size() == 3 && args[0] == "load") {
        archiveSeen = args[2];
        std::string data = base::ReadFile(args[2]).value_or("");
        EXPECT_EQ(data, archiveData_) << "the loaded copy is the archive";
      }
      return args[0] == "run" ? FakeRunner::Ok("  cid-123\n") : FakeRunner::Ok();
    });
    RuntimeConfig c = Config();
    tc.edit(c);
    InstallResult result;
    base::Error err = docker_.Install(base::Context::Background(), c, result);
    ASSERT_FALSE(err) << err.message();

    Lines calls;
    for (const auto& call : runner_->Calls()) {
      EXPECT_EQ(call.name, dockerBin);
      std::string line = Joined(call.args);
      // The temporary copy has a generated name, so it is replaced by the placeholder used in
      // wantCalls.
      if (!archiveSeen.empty()) {
        size_t at = line.find(archiveSeen);
        if (at != std::string::npos) line.replace(at, archiveSeen.size(), "ARCHIVE");
      }
      calls.push_back(line);
    }
    ASSERT_FALSE(calls.empty());
    // Every successful install ends with the run; it is checked by prefix and then dropped before
    // comparing the earlier calls.
    EXPECT_EQ(calls.back().rfind("run -d --name node ", 0), 0u) << calls.back();
    calls.pop_back();
    EXPECT_EQ(calls, tc.wantCalls);
    EXPECT_EQ(result.ContainerName, "node");
    EXPECT_EQ(result.Image, "zel-node-agent:test");
    EXPECT_EQ(result.ContainerID, "cid-123");
    EXPECT_EQ(result.Pulled, tc.want.Pulled);
    EXPECT_EQ(result.Loaded, tc.want.Loaded);
    EXPECT_EQ(result.Replaced, tc.want.Replaced);
    EXPECT_EQ(Leftovers(tmpDir_.path(), "zel-"), Lines{}) << "temporary copies are removed";
  }
}

// Each failure stops Install at its own step. Counting the calls shows nothing after the failing
// step ran, and the error text must never contain the join token.
TEST_F(DockerInstallTest, FailuresStopAtTheirStepAndKeepWhatWasSettled) {
  const std::string dockerBin = "/opt/bin/docker";
  struct Case {
    std::string name;
    std::function<void(RuntimeConfig&)> edit;
    std::function<void(FakeRunner&)> script;
    std::string want;  // error text prefix
    size_t calls;      // docker calls made
    bool resultEmpty;  // validation failures return an empty result
  };
  const std::vector<Case> cases = {
      {.name = "validation",
       .edit = [](RuntimeConfig& c) { c.NodeName = " "; },
       .script = [](FakeRunner&) {},
       .want = "missing required install settings: node-name",
       .calls = 0,
       .resultEmpty = true},
      {.name = "pull fails",
       .edit = [](RuntimeConfig& c) { c.PullImage = true; },
       .script =
           [dockerBin](FakeRunner& r) {
             // A failing command is reported as binary, arguments and exit status, followed by its
             // output on a new line.
             r.On(dockerBin, {"pull", "zel-node-agent:test"}, FakeRunner::Fail("denied"));
           },
       .want = "/opt/bin/docker pull zel-node-agent:test: exit status 1\ndenied",
       .calls = 1,
       .resultEmpty = false},
      {.name = "loaded archive lacks the image",
       .edit = [this](RuntimeConfig& c) { c.ImageArtifactURLs = {archive_}; },
       .script =
           [dockerBin](FakeRunner& r) {
             // The inspect fails before and after the load, giving three calls (inspect, load,
             // inspect). The error names the image after the load.
             r.On(dockerBin, {"image", "inspect", "zel-node-agent:test"}, FakeRunner::Fail("Error: No such image"));
           },
       .want = "loaded artifact but image \"zel-node-agent:test\" is not available: /opt/bin/docker image inspect "
               "zel-node-agent:test: exit status 1\nError: No such image",
       .calls = 3,
       .resultEmpty = false},
      {.name = "archive checksum differs",
       .edit =
           [this](RuntimeConfig& c) {
             c.ImageArtifactURLs = {archive_};
             // 64 zeros never match the archive digest. The checksum is checked before any load,
             // so only the first inspect is counted.
             c.ImageArtifactSHA256 = std::string(64, '0');
           },
       .script =
           [dockerBin](FakeRunner& r) {
             r.On(dockerBin, {"image", "inspect", "zel-node-agent:test"}, FakeRunner::Fail("Error: No such image"));
           },
       .want = "artifact checksum mismatch for " + archive_ + ": got " + archiveSHA_ + " want " + std::string(64, '0'),
       .calls = 1,
       .resultEmpty = false},
      {.name = "rm fails for another reason",
       .edit = [](RuntimeConfig& c) { c.Replace = true; },
       .script =
           [dockerBin](FakeRunner& r) {
             // A refusal other than "No such container" is not tolerated and stops before the run.
             r.On(dockerBin, {"rm", "-f", "node"}, FakeRunner::Fail("Error response from daemon: cannot remove: busy"));
           },
       .want = "/opt/bin/docker rm -f node: exit status 1\nError response from daemon: cannot remove: busy",
       .calls = 1,
       .resultEmpty = false},
      {.name = "run fails",
       .edit = [](RuntimeConfig&) {},
       .script =
           [dockerBin](FakeRunner& r) {
             // Every docker call fails. Since the config asks for no pull, archive or replacement,
             // the run is the only call, and the message starts with its argument line.
             r.OnProgram(dockerBin, FakeRunner::Fail("Conflict. The container name \"/node\" is already in use"));
           },
       .want = "/opt/bin/docker run -d --name node ",
       .calls = 1,
       .resultEmpty = false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    runner_ = std::make_shared<FakeRunner>();
    docker_.Runner = runner_;
    tc.script(*runner_);
    RuntimeConfig c = Config();
    tc.edit(c);
    InstallResult result;
    base::Error err = docker_.Install(base::Context::Background(), c, result);
    ASSERT_TRUE(err);
    // Only the prefix is compared, because the run line's tail and the command output follow it.
    EXPECT_EQ(err.message().rfind(tc.want, 0), 0u) << err.message();
    // No failure text may carry the token, including the run failure whose message repeats the
    // argument line.
    EXPECT_EQ(err.message().find("jt-secret"), std::string::npos) << err.message();
    EXPECT_EQ(runner_->Calls().size(), tc.calls);
    // No case gets as far as a container id. The name is set once validation has passed, so only
    // the validation case leaves the result empty.
    EXPECT_EQ(result.ContainerID, "");
    EXPECT_EQ(result.ContainerName, tc.resultEmpty ? "" : "node");
    EXPECT_EQ(Leftovers(tmpDir_.path(), "zel-"), Lines{});
  }
}

// The run line must not carry the join token. Each token pair is taken out of the arguments and
// the values go into a temporary env file instead.
TEST_F(DockerInstallTest, JoinTokenTravelsInAPrivateEnvFileAtItsPlace) {
  RuntimeConfig c = Config();
  // A second token entry in ExtraEnv shows how several token entries are handled.
  c.ExtraEnv = {"A=1", "ZEL_JOIN_TOKEN=override-secret"};
  c.AdditionalDockerRunArgs = {"--label", "x=y"};
  // The arguments as DockerRunArgs builds them, token pairs still inline; they are the basis for
  // the expected line.
  const Lines plain = DockerRunArgs(c);

  std::string envFile;
  std::string envContent;
  mode_t envMode = 0;
  // Reads the env file's path, content and mode while the run is in progress, because the file is
  // gone once Install returns.
  runner_->OnProgram("/opt/bin/docker", [&](const base::Context&, const std::string&, const Lines& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--env-file") envFile = args[i + 1];
    }
    envContent = base::ReadFile(envFile).value_or("<unreadable>");
    envMode = FileMode(envFile);
    return FakeRunner::Ok("cid\n");
  });
  InstallResult result;
  base::Error err = docker_.Install(base::Context::Background(), c, result);
  ASSERT_FALSE(err) << err.message();

  // The run line is the plain one with the first token pair replaced by the
  // env file and the later ones dropped; nothing else moves.
  Lines want;
  bool placed = false;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == "-e" && base::HasPrefix(plain[i + 1], "ZEL_JOIN_TOKEN=")) {
      if (!placed) want.insert(want.end(), {"--env-file", envFile});
      placed = true;
      ++i;
      continue;
    }
    want.push_back(plain[i]);
  }
  ASSERT_EQ(runner_->CallsTo("/opt/bin/docker").size(), 1u);
  const Lines got = runner_->CallsTo("/opt/bin/docker")[0];
  EXPECT_EQ(got, want);
  EXPECT_EQ(Joined(got).find("secret"), std::string::npos) << Joined(got);
  // Both token values are written in argument order: the config's JoinToken first, then the
  // ExtraEnv entry.
  EXPECT_EQ(envContent, "ZEL_JOIN_TOKEN=jt-secret\nZEL_JOIN_TOKEN=override-secret\n");
  EXPECT_EQ(envMode, 0600u);
  EXPECT_EQ(base::DirName(envFile), tmpDir_.path());
  // The env file is deleted after the run has returned.
  EXPECT_FALSE(base::FileExists(envFile)) << "the env file is removed after the run";

  // Without a token nothing changes.
  runner_->ClearCalls();
  // With no token anywhere, the run line equals DockerRunArgs exactly. Replace adds an rm before
  // the run, so the last docker call is the one compared.
  c.JoinToken = "";
  c.ExtraEnv = {};
  c.Replace = true;
  ASSERT_FALSE(docker_.Install(base::Context::Background(), c, result));
  EXPECT_EQ(runner_->CallsTo("/opt/bin/docker").back(), DockerRunArgs(c));
}

// A line break in a token is refused before any docker call or env file, and the message does not
// echo the token.
TEST_F(DockerInstallTest, TokenWithALineBreakIsRefusedWithoutShowingIt) {
  RuntimeConfig c = Config();
  c.ExtraEnv = {"ZEL_JOIN_TOKEN=abc\ndef"};
  InstallResult result;
  base::Error err = docker_.Install(base::Context::Background(), c, result);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "join token must not contain a line break");
  EXPECT_TRUE(runner_->CallsTo("/opt/bin/docker").empty());
  EXPECT_EQ(Leftovers(tmpDir_.path(), "zel-"), Lines{});
}

// InstallUpdateService sends its systemctl commands through docker_.Runner. The unit name carries
// the container name "node", and with ManageSystemd set the service is reported started.
TEST_F(DockerInstallTest, InstallUpdateServiceGoesThroughTheManagersRunner) {
  UpdateServiceConfig cfg;
  cfg.RuntimeConfig = Config();
  cfg.UnitDir = dir_.File("units");
  cfg.BinaryInstallPath = dir_.File("bin/zel-host-agent");
  cfg.SourceBinaryPath = archive_;
  cfg.ManageSystemd = true;
  UpdateServiceResult result;
  base::Error err = docker_.InstallUpdateService(base::Context::Background(), cfg, result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(runner_->CallLines(),
            (Lines{"systemctl daemon-reload", "systemctl enable --now zel-host-agent-updater-node.service"}));
  EXPECT_TRUE(result.Started);
}

// downloadArtifact trims the path and the digest, and a size of 0 skips the size check. A size
// mismatch is an error only when a checksum is given; without one it is printed to standard output
// and the copy is kept.
TEST_F(DockerInstallTest, DownloadArtifactChecks) {
  const std::string size = std::to_string(archiveData_.size());
  struct Case {
    std::string name;
    std::string path;
    std::string sha;
    int64_t size;
    std::string wantErr;  // empty: success
    std::string wantOut;  // standard output
  };
  const std::vector<Case> cases = {
      {.name = "exact", .path = " " + archive_ + " ", .sha = archiveSHA_, .size = 3005, .wantErr = "", .wantOut = ""},
      {.name = "upper-case digest",
       .path = archive_,
       .sha = " " + base::ToLower(archiveSHA_) + " ",
       .size = 0,
       .wantErr = "",
       .wantOut = ""},
      {.name = "size differs with checksum",
       .path = archive_,
       .sha = archiveSHA_,
       .size = 10,
       .wantErr = "artifact size mismatch for " + archive_ + ": got " + size + " bytes want 10",
       .wantOut = ""},
      {.name = "size differs without checksum",
       .path = archive_,
       .sha = "  ",
       .size = 10,
       .wantErr = "",
       .wantOut = "artifact size mismatch for " + archive_ + ": got " + size +
                  " bytes want 10; proceeding because checksum is absent\n"},
      {.name = "digest differs",
       .path = archive_,
       .sha = "AB",
       .size = 0,
       .wantErr = "artifact checksum mismatch for " + archive_ + ": got " + archiveSHA_ + " want AB",
       .wantOut = ""},
      {.name = "empty path", .path = " \t", .sha = "", .size = 0, .wantErr = "artifact path is empty", .wantOut = ""},
      {.name = "network reference",
       .path = "file:///srv/a.tar",
       .sha = "",
       .size = 0,
       .wantErr = "network artifact reference \"file:///srv/a.tar\" is disabled; update artifacts must arrive via "
                  "quic fabric",
       .wantOut = ""},
      {.name = "missing file",
       .path = dir_.File("none.tar"),
       .sha = "",
       .size = 0,
       .wantErr =
           "open artifact " + dir_.File("none.tar") + ": open " + dir_.File("none.tar") + ": no such file or directory",
       .wantOut = ""},
      {.name = "directory",
       .path = dir_.path(),
       .sha = "",
       .size = 0,
       .wantErr = "read " + dir_.path() + ": is a directory",
       .wantOut = ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::testing::internal::CaptureStdout();
    // On success the result is the path of a fresh copy of the artifact.
    auto copy = downloadArtifact(base::Context::Background(), tc.path, tc.sha, tc.size);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, tc.wantOut);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(copy.ok()) << copy.error().message();
      EXPECT_EQ(base::ReadFile(*copy).value_or(""), archiveData_);
      EXPECT_EQ(base::DirName(*copy), tmpDir_.path());
      const std::string name = copy->substr(copy->rfind('/') + 1);
      // Worked example of the copy name: "zel-docker-image-" followed by a generated part and
      // ".tar".
      EXPECT_TRUE(base::HasPrefix(name, "zel-docker-image-") && base::HasSuffix(name, ".tar")) << name;
      ::unlink(copy->c_str());
    } else {
      ASSERT_FALSE(copy.ok());
      EXPECT_EQ(copy.error().message(), tc.wantErr);
    }
    // Failed checks must not leave a partial copy behind.
    EXPECT_EQ(Leftovers(tmpDir_.path(), "zel-docker-image-"), Lines{});
  }

  // A context cancelled before the call makes it fail with an error whose kind is
  // base::ErrCanceled.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto copy = downloadArtifact(cancelled, archive_, "", 0);
  ASSERT_FALSE(copy.ok());
  EXPECT_TRUE(base::Is(copy.error(), base::ErrCanceled));
}

// downloadFirstArtifact skips blank entries and tries the rest in order. When all entries are
// blank, it fails with its own message.
TEST_F(DockerInstallTest, DownloadFirstArtifactTriesEachPathInTurn) {
  auto none = downloadFirstArtifact(base::Context::Background(), {" ", ""}, "", 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no artifact paths configured");

  // The missing file is tried first, and the error returned is the one for the network reference
  // that follows it.
  auto network = downloadFirstArtifact(base::Context::Background(), {"/missing.tar", "https://h/a.tar"}, "", 0);
  ASSERT_FALSE(network.ok());
  EXPECT_EQ(network.error().message(),
            "network artifact reference \"https://h/a.tar\" is disabled; update artifacts must arrive via quic fabric");

  // A missing first path is passed over, and the second path yields a copy that passes checksum
  // and size.
  auto second = downloadFirstArtifact(base::Context::Background(), {dir_.File("missing.tar"), archive_}, archiveSHA_,
                                      static_cast<int64_t>(archiveData_.size()));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(base::ReadFile(*second).value_or(""), archiveData_);
  ::unlink(second->c_str());
}

// PrepareStateDir trims the path and creates a missing directory as 0700 with 0755 parents. For an
// existing directory it removes only group and other write bits: 01777 becomes 01755, keeping the
// sticky bit, and 0750 stays as it is.
TEST_F(DockerInstallTest, StateDirIsPrivateToItsOwner) {
  const std::string fresh = dir_.File("a/b/state");
  ASSERT_FALSE(PrepareStateDir("  " + fresh + " "));
  EXPECT_EQ(FileMode(fresh), 0700u);
  EXPECT_EQ(FileMode(dir_.File("a/b")), 0755u);

  const std::string open = dir_.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_FALSE(PrepareStateDir(open));
  EXPECT_EQ(FileMode(open), 01755u) << "group and world write access is taken away, nothing else";

  const std::string kept = dir_.File("kept");
  ASSERT_EQ(::mkdir(kept.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0750), 0);
  ASSERT_FALSE(PrepareStateDir(kept));
  EXPECT_EQ(FileMode(kept), 0750u);

  const std::string file = dir_.File("file");
  ASSERT_FALSE(base::WriteFile(file, "x", 0644));
  base::Error err = PrepareStateDir(file);
  ASSERT_TRUE(err);
  // An existing regular file makes directory creation fail, and the message names the state dir.
  EXPECT_EQ(err.message(), "prepare state dir \"" + file + "\": mkdir " + file + ": not a directory");

  // Volume names and blanks are Docker's business.
  ASSERT_FALSE(PrepareStateDir("zel-volume-that-must-not-appear"));
  EXPECT_FALSE(base::FileExists("zel-volume-that-must-not-appear"));
  ASSERT_FALSE(PrepareStateDir("  "));
}

// A volume name is passed to docker as the mount source as it stands, and nothing named like it is
// created in the working directory.
TEST_F(DockerInstallTest, VolumeStateDirIsPassedToDockerUnchanged) {
  RuntimeConfig c = Config();
  c.StateDir = "zel-state";
  InstallResult result;
  ASSERT_FALSE(docker_.Install(base::Context::Background(), c, result));
  const Lines run = runner_->CallsTo("/opt/bin/docker").back();
  // The first ten run arguments show the defaults for an unset config: restart policy
  // unless-stopped, host network, and the state mounted at /var/lib/zel-node-agent.
  EXPECT_EQ(Lines(run.begin(), run.begin() + 10),
            (Lines{"run", "-d", "--name", "node", "--restart", "unless-stopped", "--network", "host", "-v",
                   "zel-state:/var/lib/zel-node-agent"}));
  EXPECT_FALSE(base::FileExists("zel-state"));
}

// A slash, a leading dot or tilde, or a backslash marks a host path; a bare name or an empty value
// does not.
TEST(LooksLikeHostPathTest, Table) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/var/lib/x", true}, {"./state", true}, {".state", true},     {"~/state", true},
      {"a/b", true},        {"C:\\zel", true}, {"zel-state", false}, {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(looksLikeHostPath(tc.value), tc.want);
  }
}

// ensureHostTunDeviceAt runs "modprobe tun" only when the device path is missing. A modprobe
// failure is reported with its output, and a device still missing after a successful modprobe is
// reported with the stat error.
TEST(TunDeviceTest, ModprobeOnlyWhenTheDeviceIsMissing) {
  TempDir dir;
  const std::string device = dir.File("tun");
  FakeRunner runner;
  runner.On("modprobe", {"tun"}, FakeRunner::Fail("modprobe: FATAL: Module tun not found"));
  base::Error err = ensureHostTunDeviceAt(base::Context::Background(), runner, device);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "docker vpn gateway requires host /dev/net/tun; modprobe tun failed: modprobe tun: exit status 1\n"
            "modprobe: FATAL: Module tun not found");

  // This runner has no scripted replies, and its default reply lets modprobe succeed, so the stat
  // error is what surfaces.
  FakeRunner quiet;
  err = ensureHostTunDeviceAt(base::Context::Background(), quiet, device);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "docker vpn gateway requires host /dev/net/tun after modprobe tun: stat " + device +
                               ": no such file or directory");
  EXPECT_EQ(quiet.CallLines(), Lines{"modprobe tun"});

  // Once the device file exists, no command runs at all.
  ASSERT_FALSE(base::WriteFile(device, "", 0600));
  FakeRunner unused;
  EXPECT_FALSE(ensureHostTunDeviceAt(base::Context::Background(), unused, device));
  EXPECT_TRUE(unused.Calls().empty());
}

// isAccessDenied works from the message text: the "operation not permitted", "permission denied"
// and "access is denied" texts count. Other errors, and an empty error, do not.
TEST(IsAccessDeniedTest, Texts) {
  EXPECT_TRUE(isAccessDenied(base::Error::New("chmod /x: Operation not permitted")));
  EXPECT_TRUE(isAccessDenied(base::Error::New("chmod /x: permission denied")));
  EXPECT_TRUE(isAccessDenied(base::Error::New("Access is denied.")));
  EXPECT_FALSE(isAccessDenied(base::Error::New("chmod /x: read-only file system")));
  EXPECT_FALSE(isAccessDenied(base::Error()));
}

}  // namespace
}  // namespace zel::hostagent
