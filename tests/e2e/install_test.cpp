// install and install-updater run as an operator would run them, against the
// test's own Docker engine. Every run happens in a private mount namespace
// with empty /etc/systemd/system and /usr/local/bin, and with recording
// stand-ins for systemctl and docker first on PATH (the docker one passes
// every call on to the real client), so nothing reaches the machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "support/authority_test_authority.h"
#include "support/docker_helper.h"
#include "support/hostagent_bundle.h"
#include "support/process.h"

namespace zel {
namespace {

using base::json::Value;
using testsupport::AgentBinary;
using testsupport::Docker;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// Gets the run directory as $1 and the command to run as the remaining arguments. The real
// /usr/local/bin is bind-mounted to orig-bin before tmpfs covers it, so the docker stub can still
// exec the real client. Any mount failure exits 97, which Run checks for. In the heredocs $R is
// expanded when the stub is written, while \$* and \$@ stay literal so each stub logs its own
// arguments. The glob is tested with -e because it stays unexpanded when no .service file exists.
// That is why verify-code is missing when no unit was written.
constexpr char kSandboxScript[] = R"SH(#!/bin/sh
R="$1"; shift
mkdir -p "$R/orig-bin" "$R/units" "$R/stub"
mount --bind /usr/local/bin "$R/orig-bin" || exit 97
mount -t tmpfs tmpfs /usr/local/bin || exit 97
mount -t tmpfs tmpfs /etc/systemd/system || exit 97
cat > "$R/stub/systemctl" <<EOF
#!/bin/sh
echo "\$*" >> "$R/systemctl.log"
EOF
cat > "$R/stub/docker" <<EOF
#!/bin/sh
echo "\$*" >> "$R/docker.log"
exec "$R/orig-bin/docker" "\$@"
EOF
chmod 755 "$R/stub/systemctl" "$R/stub/docker"
PATH="$R/stub:$R/orig-bin:$PATH"; export PATH
"$@" > "$R/out" 2> "$R/err"
code=$?
cp -a /etc/systemd/system/. "$R/units/"
ls -A /usr/local/bin > "$R/bin-list"
set -- /etc/systemd/system/*.service
if [ -e "$1" ]; then
  systemd-analyze verify --man=no "$@" > "$R/verify" 2>&1
  echo $? > "$R/verify-code"
fi
exit $code
)SH";

// Missing files read as the fallback, so a log that no stub ever created (no systemctl call, no
// docker call) compares equal to "".
std::string ReadOr(const std::string& path, const std::string& fallback = "") {
  return base::ReadFile(path).value_or(fallback);
}

// A directory that cannot be opened yields an empty list rather than an error, so checks on a temp
// directory the agent never wrote to still pass.
Lines FilesIn(const std::string& dir, const std::string& prefix = "") {
  Lines names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (base::HasPrefix(name, prefix)) names.push_back(name);
    }
    ::closedir(d);
  }
  // Sorted so that comparisons with fixed lists such as {monitor, self, updater} do not depend on
  // readdir order. The sorted order is not the order the units were started in.
  std::sort(names.begin(), names.end());
  return names;
}

// What one sandboxed run left behind.
struct SandboxRun {
  // Stays -1 only if Run never fills it; Run always copies the process exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string systemctl;    // recorded systemctl calls, one per line
  std::string dockerLog;    // recorded docker calls
  Lines units;              // unit files written
  std::string unitDir;      // copies of them
  Lines installedBinaries;  // files in /usr/local/bin
  int verifyCode = -1;      // systemd-analyze verify on the units, -1 when none
  std::string verify;
};

// The node-agent image archive, built once: the tiny busybox image with a
// long sleep as its command, saved and then removed from the engine.
struct ImageArchive {
  // Unique per test process through the pid, so parallel test binaries sharing one engine do not
  // remove each other's image.
  std::string tag;
  // Directory holding the tar; Profile offers it as the single artifact endpoint.
  std::string dir;
  std::string path;
  // Digest and size of the bytes read back from the saved tar, so profiles built from them pass
  // the agent's artifact checks. The refusal test derives its expected messages from them.
  std::string sha256;
  int64_t size = 0;
};

// The archive and its directory are shared by every test in the suite and built on first use. Each
// test gets its own work_ and tmp_ directories and removes the containers it named in TearDown.
class InstallE2E : public ::testing::Test {
 protected:
  // Allocated once per suite and freed in TearDownTestSuite after the image is removed. It is a
  // pointer because its lifetime is the suite's, not one fixture's.
  static void SetUpTestSuite() { archiveDir_ = new TempDir(); }
  static void TearDownTestSuite() {
    // An empty tag means Archive() never ran, so there is no image to remove.
    if (!archive_.tag.empty()) Docker({"rmi", "-f", archive_.tag});
    delete archiveDir_;
    archiveDir_ = nullptr;
  }

  void TearDown() override {
    // Removes every name handed out by NewContainerName, including names for which no container
    // was ever created; the result of each rm is ignored.
    for (const std::string& name : containers_) Docker({"rm", "-f", name});
  }

  // Lazily builds the shared archive, using an empty tag as the not-built marker. A helper
  // container from the tiny image is committed with a sleeping CMD so that installed containers
  // stay Running. The helper is then removed, the new image is saved to a tar, and the saved bytes
  // are hashed. Failures are EXPECTs, so the calling test is marked failed but the function still
  // returns.
  static const ImageArchive& Archive() {
    if (!archive_.tag.empty()) return archive_;
    testsupport::EnsureTinyImage("zel-test/tiny:1");
    ImageArchive a;
    a.tag = "zel-e2e/node-agent:" + std::to_string(::getpid());
    a.dir = archiveDir_->path();
    a.path = archiveDir_->File("node-agent.tar");
    bool ok = false;
    // create prints the new container id with a trailing newline; trimming it keeps the id usable
    // as an argument.
    const std::string cid = base::TrimSpace(Docker({"create", "zel-test/tiny:1", "/bin/true"}, &ok));
    EXPECT_TRUE(ok) << cid;
    std::string out = Docker({"commit", "--change", "CMD [\"/bin/sleep\", \"600\"]", cid, a.tag}, &ok);
    EXPECT_TRUE(ok) << out;
    Docker({"rm", "-f", cid});
    out = Docker({"save", "-o", a.path, a.tag}, &ok);
    EXPECT_TRUE(ok) << out;
    const std::string data = ReadOr(a.path);
    EXPECT_FALSE(data.empty());
    a.sha256 = base::Sha256Hex(data);
    a.size = static_cast<int64_t>(data.size());
    // Cached only after every step, so later calls in the suite return immediately and reuse the
    // same tag, digest and size.
    archive_ = a;
    return archive_;
  }

  // Removes the image so that an install has to load it from the archive.
  static void ForgetImage() { Docker({"rmi", "-f", Archive().tag}); }
  // Relies only on the exit status of image inspect; the output is discarded.
  static bool ImagePresent() {
    bool ok = false;
    Docker({"image", "inspect", Archive().tag}, &ok);
    return ok;
  }

  // The name is recorded before any install runs, so TearDown removes the container whatever point
  // the test reaches.
  std::string NewContainerName() {
    containers_.push_back(testsupport::UniqueName("zel-install"));
    return containers_.back();
  }

  // Profile for a container of this test whose image comes from the archive.
  Value Profile(const std::string& container) {
    const ImageArchive& a = Archive();
    Value p = testsupport::DockerProfile(signer_);
    testsupport::SetMember(p, "image", Value::String(a.tag));
    testsupport::SetMember(p, "container_name", Value::String(container));
    testsupport::SetMember(p, "state_dir", Value::String(work_.File("state")));
    Value endpoints = Value::Array();
    endpoints.Push(Value::String(a.dir + "/"));
    testsupport::SetMember(p, "artifact_endpoints", std::move(endpoints));
    Value artifact = Value::Object();
    artifact.Set("kind", Value::String("docker_image"));
    artifact.Set("file_name", Value::String("/node-agent.tar"));
    artifact.Set("sha256", Value::String(a.sha256));
    artifact.Set("size_bytes", Value::Int(a.size));
    testsupport::SetMember(p, "docker_image_artifact", std::move(artifact));
    return p;
  }

  // Writes the signed bundle with mode 0600. base::WriteFile reports success with a false value
  // here, as the EXPECT_FALSE shows. Reusing a name overwrites the earlier bundle.
  std::string WriteBundle(const testsupport::JoinBundleParams& params, const std::string& name = "bundle.json") {
    const std::string path = work_.File(name);
    EXPECT_FALSE(base::WriteFile(path, testsupport::BuildJoinBundle(signer_, params), 0600));
    return path;
  }
  // Only the profile is set; every other bundle field keeps the default from JoinBundleParams and
  // BuildJoinBundle.
  std::string WriteBundle(const Value& profile, const std::string& name = "bundle.json") {
    testsupport::JoinBundleParams params;
    params.profile = base::json::Encode(profile);
    return WriteBundle(params, name);
  }

  // The counter is static, so each call gets a fresh run-N directory even when one test calls Run
  // several times. The script is rewritten to the same path each time. unshare -m with private
  // propagation keeps the tmpfs and bind mounts inside the child's namespace. TMPDIR points at
  // tmp_, so the agent's temporary archive copy and env file land where tests look for them.
  // Caller variables follow TMPDIR in the environment list.
  SandboxRun Run(const Lines& agentArgs, const Lines& env = {}) {
    static std::atomic<int> runs{0};
    const std::string dir = work_.File("run-" + std::to_string(runs++));
    EXPECT_FALSE(base::MkdirAll(dir, 0755));
    const std::string script = work_.File("sandbox.sh");
    EXPECT_FALSE(base::WriteFile(script, kSandboxScript, 0755));
    Lines argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", script, dir, AgentBinary()};
    argv.insert(argv.end(), agentArgs.begin(), agentArgs.end());
    Lines fullEnv = {"TMPDIR=" + tmp_.path()};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    testsupport::ProcessResult p = testsupport::RunProcess(argv, fullEnv);
    // 97 is the script's code for a failed mount. An agent that itself exited with 97 would trip
    // this check too.
    EXPECT_NE(p.exit_code, 97) << "sandbox mounts failed: " << p.err;
    SandboxRun r;
    r.exit_code = p.exit_code;
    r.out = ReadOr(dir + "/out");
    r.err = ReadOr(dir + "/err");
    r.systemctl = ReadOr(dir + "/systemctl.log");
    r.dockerLog = ReadOr(dir + "/docker.log");
    r.unitDir = dir + "/units";
    r.units = FilesIn(r.unitDir);
    // An empty or missing bin-list gives an empty list, which matches Lines{} for runs that
    // install no binary.
    r.installedBinaries = base::Fields(ReadOr(dir + "/bin-list"));
    std::string code = base::TrimSpace(ReadOr(dir + "/verify-code"));
    // verify-code exists only when at least one .service unit was written, so -1 marks a run with
    // no units.
    r.verifyCode = code.empty() ? -1 : std::stoi(code);
    r.verify = ReadOr(dir + "/verify");
    return r;
  }

  // Inspect returns the container's record, or null when it does not exist.
  static Value Inspect(const std::string& name) {
    bool ok = false;
    const std::string out = Docker({"inspect", name}, &ok);
    if (!ok) return Value::Null();
    auto parsed = base::json::Parse(out);
    if (!parsed.ok() || parsed->Items().empty()) return Value::Null();
    return parsed->Items()[0];
  }
  // Walks nested keys. Any missing key returns a reference to a function-static null, which
  // outlives the call, so callers can chain .Text() or .AsBool() without checking each level.
  static const Value& Field(const Value& v, std::initializer_list<std::string_view> path) {
    static const Value kNull;
    const Value* cur = &v;
    for (std::string_view key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return kNull;
    }
    return *cur;
  }

  // signer_ signs every bundle and supplies the expected key. other_ is a second authority, used
  // only to build keys, fingerprints and signatures that must not match.
  testsupport::TestAuthority signer_;
  testsupport::TestAuthority other_;
  TempDir work_;
  // The agent's TMPDIR; tests expect it to be empty after every install.
  TempDir tmp_;
  Lines containers_;
  static TempDir* archiveDir_;
  static ImageArchive archive_;
};

TempDir* InstallE2E::archiveDir_ = nullptr;
ImageArchive InstallE2E::archive_;

// The closing line printed after a successful bundle install. It is absent from the output of the
// option-based run that fails at the service step.
constexpr char kNext[] =
    "next: approve the join request in the platform admin panel, then the node-agent will finish bootstrap and start "
    "heartbeats\n";
// The join token the built bundle carries; the container's environment is expected to contain it.
// Tests assert that this value appears in no output, no log and no unit file.
constexpr char kToken[] = "jt-secret-0123456789";

TEST_F(InstallE2E, DryRunShowsTheBundleSettingsWithoutTheTokenAndChangesNothing) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  const std::string name = NewContainerName();
  const std::string state = work_.File("state");
  // The state directory is only named here, never created, so its absence afterwards shows the dry
  // run wrote nothing.
  const std::string bundle = WriteBundle(Profile(name));
  const std::string key = signer_.PublicKeyB64();

  // Options that a bundle overrides are ignored (node-name, image); the VPN
  // switch, extra env and extra docker arguments still apply.
  SandboxRun r = Run(
      {"install", "--join-bundle", bundle, "--dry-run", "-node-name", "other", "-image", "evil:1",
       "-docker-vpn-gateway-enabled", "-env", "EXTRA=a b", "-docker-run-arg", "--label", "-docker-run-arg", "zel=1"},
      {"ZEL_JOIN_TOKEN=env-token-never-shown"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The node name edge-1 and the archive tag come from the bundle despite -node-name and -image.
  // --privileged, NET_ADMIN and the tun device follow from the VPN switch. --label zel=1 is the
  // two -docker-run-arg values in order. The token is masked as ***. Values containing quotes or
  // spaces are wrapped in double quotes.
  const std::string firstLine =
      "docker run -d --name " + name + " --restart unless-stopped --network host -v " + state +
      ":/var/lib/zel-node-agent --privileged --cap-add NET_ADMIN --device /dev/net/tun:/dev/net/tun --label zel=1"
      " -e ZEL_CLUSTER_ID=cluster-test -e ZEL_NODE_NAME=edge-1 -e ZEL_NODE_STATE_DIR=/var/lib/zel-node-agent"
      " -e ZEL_HEARTBEAT_INTERVAL_SECONDS=15 -e ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS=5"
      " -e ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS=0 -e ZEL_WORKLOAD_SUPERVISION_ENABLED=false"
      " -e ZEL_FABRIC_RUNTIME_ENABLED=false -e ZEL_MESH_PRODUCTION_FORWARDING_ENABLED=false"
      " -e ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED=false -e ZEL_MESH_QUIC_FABRIC_ENABLED=false"
      " -e ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS=4 -e ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN=64"
      " -e ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS=300 -e ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=" +
      key +
      " -e ZEL_JOIN_TOKEN=***"
      " -e \"ZEL_FABRIC_REGISTRY_RECORDS_JSON=[{\\\"schema_version\\\":\\\"zel.fabric_registry_gossip.v1\\\","
      "\\\"service\\\":\\\"control-api\\\"}]\""
      " -e \"EXTRA=a b\" " +
      Archive().tag + "\n";
  // Prefix comparison on the first line, because the unit texts printed after it are checked
  // separately.
  ASSERT_EQ(r.out.substr(0, firstLine.size()), firstLine);
  const std::string units = r.out.substr(firstLine.size());
  // The search starts at 1 to skip the updater unit's own [Unit] at offset 0 and find the second
  // unit.
  const size_t second = units.find("[Unit]", 1);
  // rfind(x, 0) == 0 is a starts-with check: the printed units must begin with the updater unit.
  ASSERT_EQ(units.rfind("[Unit]\nDescription=ZEL host-agent updater for " + name + "\n", 0), 0u) << units;
  ASSERT_NE(second, std::string::npos) << units;
  EXPECT_EQ(units.substr(second).rfind("[Unit]\nDescription=ZEL host-agent monitor for " + name + "\n", 0), 0u);
  // Only two units are printed in this dry run, so a third [Unit] header must not exist.
  EXPECT_EQ(units.find("[Unit]", second + 1), std::string::npos) << "the self-updater unit is not shown";
  EXPECT_NE(units.find("ExecStart=/usr/local/bin/zel-host-agent update-loop --cluster-id cluster-test --state-dir " +
                       state + " --container-name " + name + " "),
            std::string::npos);

  // The token must not leak from the bundle or from the environment, whose value is never used
  // because the bundle supplies the token.
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_EQ(text->find(kToken), std::string::npos);
    EXPECT_EQ(text->find("env-token-never-shown"), std::string::npos);
  }
  // Nothing on the host changed.
  EXPECT_FALSE(base::FileExists(state));
  EXPECT_TRUE(Inspect(name).IsNull());
  // An empty docker log means the docker stub was never invoked, not even for inspect.
  EXPECT_EQ(r.dockerLog, "");
  EXPECT_EQ(r.systemctl, "");
  EXPECT_EQ(r.units, Lines{});
  EXPECT_EQ(r.installedBinaries, Lines{});
}

TEST_F(InstallE2E, SignedBundleLoadsTheArchiveRunsTheContainerAndStartsThreeUnits) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  // Removing the image forces the install to load it from the archive, which the docker log later
  // shows as a load from a copy in TMPDIR.
  ForgetImage();
  const std::string name = NewContainerName();
  const std::string state = work_.File("state");
  SandboxRun r = Run({"install", "-join-bundle", WriteBundle(Profile(name))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const Value container = Inspect(name);
  ASSERT_FALSE(container.IsNull());
  const std::string id = Field(container, {"Id"}).Text();
  const std::string slug = base::ToLower(name);  // names here are already slug-safe
  const std::string updater = "zel-host-agent-updater-" + slug + ".service";
  const std::string monitor = "zel-host-agent-monitor-" + slug + ".service";
  const std::string self = "zel-host-agent-self-updater.service";
  // pulled=false because the image was loaded from the archive, and replaced=false because the
  // name was new.
  EXPECT_EQ(r.out, "container=" + name + " image=" + Archive().tag + " id=" + id + " pulled=false replaced=false\n" +
                       "updater_service=" + updater + " unit=/etc/systemd/system/" + updater +
                       " binary=/usr/local/bin/zel-host-agent started=true monitor_service=" + monitor + "\n" + kNext);

  // The container runs the loaded image with the node agent's environment
  // and the state directory mounted at its fixed place.
  EXPECT_TRUE(ImagePresent());
  // The committed CMD sleeps, so the container is still running when inspected.
  EXPECT_TRUE(Field(container, {"State", "Running"}).AsBool());
  EXPECT_EQ(Field(container, {"Config", "Image"}).Text(), Archive().tag);
  EXPECT_EQ(Field(container, {"HostConfig", "NetworkMode"}).Text(), "host");
  EXPECT_EQ(Field(container, {"HostConfig", "RestartPolicy", "Name"}).Text(), "unless-stopped");
  Lines env;
  for (const Value& e : Field(container, {"Config", "Env"}).Items()) env.push_back(e.Text());
  for (const std::string& want :
       {std::string("ZEL_CLUSTER_ID=cluster-test"), std::string("ZEL_NODE_NAME=edge-1"),
        std::string("ZEL_NODE_STATE_DIR=/var/lib/zel-node-agent"), std::string("ZEL_JOIN_TOKEN=") + kToken,
        "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=" + signer_.PublicKeyB64(),
        std::string("ZEL_FABRIC_REGISTRY_RECORDS_JSON=[{\"schema_version\":\"zel.fabric_registry_gossip.v1\","
                    "\"service\":\"control-api\"}]")}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  const Value& mounts = Field(container, {"Mounts"});
  // Exactly one mount, the state directory, whose host path must be the profile's state_dir.
  ASSERT_EQ(mounts.Items().size(), 1u);
  EXPECT_EQ(Field(mounts.Items()[0], {"Source"}).Text(), state);
  EXPECT_EQ(Field(mounts.Items()[0], {"Destination"}).Text(), "/var/lib/zel-node-agent");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The install creates the state directory with mode 0700; masking with 07777 keeps the
  // permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The token reached the container but no command line and no output.
  for (const std::string* text : {&r.out, &r.err, &r.dockerLog}) EXPECT_EQ(text->find(kToken), std::string::npos);
  // The token reaches the container through an env file passed with --env-file, which is why it
  // appears in no docker argument list.
  EXPECT_NE(r.dockerLog.find("load -i " + tmp_.path() + "/zel-docker-image-"), std::string::npos) << r.dockerLog;
  EXPECT_NE(r.dockerLog.find(" --env-file " + tmp_.path() + "/zel-docker-env-"), std::string::npos) << r.dockerLog;
  // Both the archive copy and the env file live in TMPDIR and must be removed once the container
  // is running.
  EXPECT_EQ(FilesIn(tmp_.path()), Lines{}) << "archive copy and env file are gone";

  // daemon-reload runs before any enable so systemd reads the new unit files. The units are then
  // started in the order updater, self-updater, monitor.
  EXPECT_EQ(r.systemctl,
            "daemon-reload\nenable --now " + updater + "\nenable --now " + self + "\nenable --now " + monitor + "\n");
  // Sorted by FilesIn, so this is alphabetical order, not start order.
  EXPECT_EQ(r.units, (Lines{monitor, self, updater}));
  EXPECT_EQ(r.installedBinaries, Lines{"zel-host-agent"});
  EXPECT_EQ(r.verifyCode, 0) << r.verify;
  const std::string updaterText = ReadOr(r.unitDir + "/" + updater);
  EXPECT_NE(updaterText.find("ExecStart=/usr/local/bin/zel-host-agent update-loop --cluster-id cluster-test"),
            std::string::npos)
      << updaterText;
  EXPECT_EQ(updaterText.find(kToken), std::string::npos);
}

TEST_F(InstallE2E, SecondInstallNeedsReplace) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  const std::string name = NewContainerName();
  Value profile = Profile(name);
  const std::string first = WriteBundle(profile, "first.json");
  // With automatic updates disabled no units are written or started, which keeps this test about
  // the container alone.
  SandboxRun r = Run({"install", "-join-bundle", first, "-auto-update-enabled=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string oldID = Field(Inspect(name), {"Id"}).Text();
  ASSERT_FALSE(oldID.empty());
  // Automatic updates off: the container line and the next line only.
  EXPECT_EQ(r.out, "container=" + name + " image=" + Archive().tag + " id=" + oldID + " pulled=false replaced=false\n" +
                       kNext);
  EXPECT_EQ(r.systemctl, "");

  // What an update of that container stored: a refused install keeps it, an
  // installed container makes it forgotten.
  const std::string stored = work_.File("state/host-update-state.json");
  // Written into the running container's state directory to see whether a later install keeps or
  // removes it.
  ASSERT_FALSE(base::WriteFile(stored, R"({"product":"zel-node-agent","current_version":"2.0.0"})", 0600));

  // The replace option is a node-agent setting: with a bundle only the
  // bundle's own switch counts.
  r = Run({"install", "-join-bundle", first, "-auto-update-enabled=false", "-replace"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("install failed: docker run -d --name " + name + " ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("is already in use"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
  // The refused run must leave the first container, its id and the stored update state untouched.
  EXPECT_EQ(Field(Inspect(name), {"Id"}).Text(), oldID);
  EXPECT_EQ(FilesIn(tmp_.path()), Lines{});
  EXPECT_TRUE(base::FileExists(stored));

  // The bundle's own replace switch takes effect; the new bundle is written under a separate file
  // name.
  testsupport::SetMember(profile, "replace", Value::Bool(true));
  r = Run({"install", "-join-bundle", WriteBundle(profile, "replace.json"), "-auto-update-enabled=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string newID = Field(Inspect(name), {"Id"}).Text();
  EXPECT_NE(newID, oldID);
  // Inspecting by the old id proves that container was removed, not just renamed.
  EXPECT_TRUE(Inspect(oldID).IsNull()) << "the old container is gone";
  EXPECT_EQ(r.out,
            "container=" + name + " image=" + Archive().tag + " id=" + newID + " pulled=false replaced=true\n" + kNext);
  EXPECT_FALSE(base::FileExists(stored)) << "the new container's version counts";
}

TEST_F(InstallE2E, RefusedBundlesStartNothing) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  const std::string name = NewContainerName();
  // Encoded once so every case starts from the same unmodified profile text.
  const std::string goodProfile = base::json::Encode(Profile(name));
  struct Case {
    std::string name;
    std::function<void(testsupport::JoinBundleParams&)> edit;
    std::string want;  // the failure line; a prefix when it ends in "..."
  };
  Value otherKeyProfile = Profile(name);
  testsupport::SetMember(otherKeyProfile, "cluster_authority_public_key", Value::String(other_.PublicKeyB64()));
  Value evilImage = Profile(name);
  testsupport::SetMember(evilImage, "image", Value::String("evil:latest"));
  const std::vector<Case> cases = {
      {.name = "profile value changed",
       .edit =
           [&](testsupport::JoinBundleParams& s) {
             // The signed payload keeps the good profile while the visible profile is altered, so
             // the two differ.
             s.signed_profile = goodProfile;
             s.profile = base::json::Encode(evilImage);
           },
       .want = "install failed: join bundle profile does not match signed authority payload\n"},
      {.name = "profile pins another key",
       .edit = [&](testsupport::JoinBundleParams& s) { s.profile = base::json::Encode(otherKeyProfile); },
       .want = "install failed: join bundle profile authority key does not match signed bundle authority key\n"},
      {.name = "fingerprint of another key",
       .edit = [&](testsupport::JoinBundleParams& s) { s.fingerprint = other_.KeyFingerprint(); },
       .want = "install failed: join bundle authority fingerprint does not match authority public key\n"},
      {.name = "signed by another key",
       .edit =
           [&](testsupport::JoinBundleParams& s) {
             // Key and fingerprint agree with each other but not with the signer, so only the
             // signature check can refuse this bundle.
             s.public_key = other_.PublicKeyB64();
             s.fingerprint = other_.KeyFingerprint();
           },
       .want = "install failed: verify join bundle authority signature: invalid cluster authority signature..."},
      {.name = "linux bundle",
       .edit = [](testsupport::JoinBundleParams& s) { s.profile_key = "linux_install_profile"; },
       .want = "install failed: join bundle envelope is missing signed install profile payload\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::JoinBundleParams params;
    params.profile = goodProfile;
    tc.edit(params);
    SandboxRun r = Run({"install", "-join-bundle", WriteBundle(params, "refused.json")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // A trailing "..." marks a prefix: the three dots are stripped and the error must start with
    // the rest.
    if (base::HasSuffix(tc.want, "...")) {
      EXPECT_EQ(r.err.rfind(tc.want.substr(0, tc.want.size() - 3), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, tc.want);
    }
    EXPECT_EQ(r.dockerLog, "");
    EXPECT_EQ(r.systemctl, "");
    EXPECT_EQ(r.units, Lines{});
    // No case may get far enough to create the state directory or touch docker, systemd or units.
    EXPECT_FALSE(base::FileExists(work_.File("state")));
    EXPECT_TRUE(Inspect(name).IsNull());
  }

  // A bundle whose signature bytes were altered.
  testsupport::JoinBundleParams params;
  params.profile = goodProfile;
  std::string text = testsupport::BuildJoinBundle(signer_, params);
  const std::string sigKey = "\"signature\": \"";
  const size_t at = text.find(sigKey);
  ASSERT_NE(at, std::string::npos);
  // Changes one character inside the signature value, three past its opening quote. Toggling
  // between A and B always yields a different character.
  char& c = text[at + sigKey.size() + 3];
  c = c == 'A' ? 'B' : 'A';
  ASSERT_FALSE(base::WriteFile(work_.File("badsig.json"), text, 0600));
  SandboxRun r = Run({"install", "-join-bundle", work_.File("badsig.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("install failed: verify join bundle authority signature: ", 0), 0u) << r.err;
  EXPECT_EQ(r.dockerLog, "");
  EXPECT_TRUE(Inspect(name).IsNull());
}

TEST_F(InstallE2E, ArchiveOfTheWrongSizeOrDigestIsRefusedAndLeavesNoCopy) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  ForgetImage();
  const std::string name = NewContainerName();
  struct Case {
    std::string name;
    std::string sha;
    int64_t size;
    std::string want;
  };
  const ImageArchive& a = Archive();
  // 64 characters, the length of a SHA-256 hex digest, but not the archive's digest.
  const std::string wrong(64, 'a');
  const std::vector<Case> cases = {
      {.name = "digest",
       .sha = wrong,
       .size = a.size,
       .want =
           "install failed: artifact checksum mismatch for " + a.path + ": got " + a.sha256 + " want " + wrong + "\n"},
      {.name = "size",
       .sha = a.sha256,
       .size = a.size + 1,
       .want = "install failed: artifact size mismatch for " + a.path + ": got " + std::to_string(a.size) +
               " bytes want " + std::to_string(a.size + 1) + "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Value profile = Profile(name);
    Value artifact = Value::Object();
    // file_name has no leading slash here; the expected messages show it resolving to the archive
    // path.
    artifact.Set("file_name", Value::String("node-agent.tar"));
    artifact.Set("sha256", Value::String(tc.sha));
    artifact.Set("size_bytes", Value::Int(tc.size));
    testsupport::SetMember(profile, "docker_image_artifact", std::move(artifact));
    SandboxRun r = Run({"install", "-join-bundle", WriteBundle(profile)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, tc.want);
    // Only the temp image copies are checked, by their prefix; none may be left after a refused
    // artifact.
    EXPECT_EQ(FilesIn(tmp_.path(), "zel-docker-image-"), Lines{});
    // The only docker call is the image existence check; the refusal comes before any load or run.
    EXPECT_EQ(r.dockerLog, "image inspect " + a.tag + "\n") << "nothing is loaded or run";
    EXPECT_FALSE(ImagePresent());
    EXPECT_TRUE(Inspect(name).IsNull());
  }
}

// No Docker skip guard: this test inspects no containers and uses no archive.
TEST_F(InstallE2E, InstallUpdaterDryRunAndRealRun) {
  const std::string key = signer_.PublicKeyB64();
  // The container name mixes case, a dot and an underscore; the unit names below show it
  // lowercased, with both turned into hyphens.
  const Lines base = {"install-updater",
                      "-fabric-registry-records-json",
                      "[{\"a\": \"b c\"}]",
                      "-cluster-id",
                      "cluster-test",
                      "-cluster-authority-public-key",
                      key,
                      "-container-name",
                      "Edge.Node_01",
                      "-state-dir",
                      work_.File("state")};

  Lines dry = base;
  dry.push_back("-dry-run");
  SandboxRun r = Run(dry);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("[Unit]\nDescription=ZEL host-agent updater for Edge.Node_01\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[Unit]\nDescription=ZEL host-agent self updater\n"), std::string::npos);
  EXPECT_NE(r.out.find("[Unit]\nDescription=ZEL host-agent monitor for Edge.Node_01\n"), std::string::npos);
  // The self-updater is given the running binary's version, a 120 s interval and a 45 s initial
  // delay.
  EXPECT_NE(r.out.find("--current-version " + std::string(base::BuildVersion()) +
                       " --interval-seconds 120 --initial-delay-seconds 45"),
            std::string::npos)
      << "the self-updater starts from the version of the executable it runs, 30 s after the updater";
  EXPECT_EQ(r.systemctl, "");
  EXPECT_EQ(r.units, Lines{});
  EXPECT_EQ(r.installedBinaries, Lines{});

  // The missing-settings message, in a dry run too.
  r = Run({"install-updater", "-dry-run", "-cluster-id", "c1"},
          {"ZEL_FABRIC_REGISTRY_RECORDS_JSON=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "install-updater failed: missing required update service settings: fabric-registry-records-json, "
            "cluster-authority-public-key\n");

  r = Run(base);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string updater = "zel-host-agent-updater-edge-node-01.service";
  const std::string monitor = "zel-host-agent-monitor-edge-node-01.service";
  const std::string self = "zel-host-agent-self-updater.service";
  EXPECT_EQ(r.out, "updater_service=" + updater + " unit=/etc/systemd/system/" + updater +
                       " binary=/usr/local/bin/zel-host-agent started=true self_updater=" + self +
                       " monitor_service=" + monitor + "\n");
  EXPECT_EQ(r.systemctl,
            "daemon-reload\nenable --now " + updater + "\nenable --now " + self + "\nenable --now " + monitor + "\n");
  EXPECT_EQ(r.units, (Lines{monitor, self, updater}));
  EXPECT_EQ(r.verifyCode, 0) << r.verify;
  // install-updater writes units only; it never creates the container's state directory.
  EXPECT_FALSE(base::FileExists(work_.File("state"))) << "install-updater leaves the container's state alone";

  Lines only = base;
  // With both optional units disabled their output fields are empty and only the updater is
  // reloaded, enabled and written.
  only.insert(only.end(), {"-self-updater-enabled=false", "-monitor-enabled=false"});
  r = Run(only);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "updater_service=" + updater + " unit=/etc/systemd/system/" + updater +
                       " binary=/usr/local/bin/zel-host-agent started=true self_updater= monitor_service=\n");
  EXPECT_EQ(r.systemctl, "daemon-reload\nenable --now " + updater + "\n");
  EXPECT_EQ(r.units, Lines{updater});
}

TEST_F(InstallE2E, ServiceFailureAfterTheContainerStartedKeepsItRunning) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  const std::string name = NewContainerName();
  // Options instead of a bundle: replace-only, so no key or token is needed
  // for the container, but the updater unit needs the key.
  SandboxRun r = Run({"install", "-replace", "-cluster-id", "cluster-test", "-fabric-registry-records-json", "[]",
                      "-node-name", "edge-1", "-image", Archive().tag, "-container-name", name, "-state-dir",
                      work_.File("state"), "-image-artifact-path", Archive().path},
                     {"ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=", "ZEL_JOIN_TOKEN="});
  // Exit code 1 comes from the service step; the container was already started and keeps running.
  EXPECT_EQ(r.exit_code, 1);
  const Value container = Inspect(name);
  ASSERT_FALSE(container.IsNull());
  EXPECT_TRUE(Field(container, {"State", "Running"}).AsBool());
  // Prints replaced=true although this container name was new, because -replace was given.
  EXPECT_EQ(r.out, "container=" + name + " image=" + Archive().tag + " id=" + Field(container, {"Id"}).Text() +
                       " pulled=false replaced=true\n");
  EXPECT_EQ(r.err, "install failed: missing required update service settings: cluster-authority-public-key\n");
  // The failure happens before any unit is written or any systemctl call is made.
  EXPECT_EQ(r.systemctl, "");
  EXPECT_EQ(r.units, Lines{});
}

TEST(InstallCli, TheTokenStaysOutOfTheOptionListing) {
  // No fixture and no sandbox: an unknown option fails during parsing, before anything on the host
  // is touched.
  auto r = testsupport::RunProcess({AgentBinary(), "install", "-no-such-option"}, {"ZEL_JOIN_TOKEN=env-secret-1"});
  EXPECT_EQ(r.exit_code, 1);
  // The usage listing shows the token option and its description, but never the token value taken
  // from the environment.
  EXPECT_NE(r.err.find("  -join-token string\n    \tOne-time join token for first enrollment.\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("install failed: flag provided but not defined: -no-such-option\n"), std::string::npos);
  EXPECT_EQ(r.err.find("env-secret-1"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zel
