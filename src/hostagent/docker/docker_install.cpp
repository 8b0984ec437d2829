// Installation of the node agent as a Docker container, and the local image
// archives it may be loaded from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/docker/internal.h"
#include "hostagent/update/update_artifact.h"

namespace zel::hostagent {
namespace {

// ensureHostTunDevice makes sure /dev/net/tun exists, loading the tun module
// through runner when it does not.
base::Error ensureHostTunDevice(const base::Context& ctx, base::CommandRunner& runner);

// runWithEnvFile runs docker with args, first moving every "-e" entry that
// holds the join token into a private env file given by "--env-file" at the
// place of the first such entry, so the token never shows in the process
// table. The file is removed before returning.
base::CommandOutput runWithEnvFile(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                   const std::vector<std::string>& args);

using base::Error;
using base::TrimSpace;

// Any "-e" value with this prefix is taken off the command line by runWithEnvFile.
constexpr std::string_view kJoinTokenEnvPrefix = "ZEL_JOIN_TOKEN=";

}  // namespace

// A leading '.' or '~' marks a path even without a separator. For example, "data" is a volume
// name, while "./data", "~x" and "/var/zel" are host paths.
bool looksLikeHostPath(std::string_view value) {
  if (!value.empty() && (value.front() == '.' || value.front() == '~')) return true;
  return value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos;
}

// The error's message is matched case-insensitively against common denial wordings. An empty error
// is never a denial.
bool isAccessDenied(const Error& err) {
  if (!err) return false;
  const std::string text = base::ToLower(err.message());
  return text.find("access is denied") != std::string::npos || text.find("permission denied") != std::string::npos ||
         text.find("operation not permitted") != std::string::npos;
}

// Empty and volume names need nothing. A missing directory is created 0700, under parents made
// 0755. An existing directory that is group- or world-writable loses those bits. A chmod refused
// as denied is ignored, so a run that cannot change the mode still goes on.
Error PrepareStateDir(std::string_view rawDir) {
  const std::string dir = TrimSpace(rawDir);
  // A bare name is a Docker volume; Docker owns it.
  if (dir.empty() || !looksLikeHostPath(dir)) return {};
  const std::string quoted = base::QuoteGo(dir);

  struct stat st {};
  mode_t wantMode = 0;
  bool changeMode = false;
  if (::stat(dir.c_str(), &st) != 0) {
    // Any stat failure other than absence, such as EACCES, stops here rather than attempting
    // mkdir.
    if (errno != ENOENT) return base::ErrnoError("stat", dir, errno).Wrap("prepare state dir " + quoted);
    if (Error e = base::MkdirAll(base::DirName(dir), 0755)) return e.Wrap("prepare state dir " + quoted);
    // EEXIST is tolerated: the directory may appear between the stat and the mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", dir, errno).Wrap("prepare state dir " + quoted);
    }
    // The umask may have left less than asked; the owner needs all of it.
    wantMode = 0700;
    changeMode = true;
  } else if (!S_ISDIR(st.st_mode)) {
    // An existing non-directory is reported as ENOTDIR.
    return base::ErrnoError("mkdir", dir, ENOTDIR).Wrap("prepare state dir " + quoted);
  } else if ((st.st_mode & 022) != 0) {
    // Whoever can write here can plant another authority in identity.json.
    wantMode = st.st_mode & 07755 & ~static_cast<mode_t>(022);
    changeMode = true;
  }
  if (changeMode && ::chmod(dir.c_str(), wantMode) != 0) {
    Error err = base::ErrnoError("chmod", dir, errno);
    if (!isAccessDenied(err)) return err.Wrap("chmod state dir " + quoted);
  }
  return {};
}

Error ensureHostTunDeviceAt(const base::Context& ctx, base::CommandRunner& runner, const std::string& device) {
  struct stat st {};
  // Nothing runs when the device is already there.
  if (::stat(device.c_str(), &st) == 0) return {};
  if (Error e = runner.Run(ctx, "modprobe", {"tun"}).err) {
    return Error::New("docker vpn gateway requires host /dev/net/tun; modprobe tun failed: " + e.message());
  }
  // The device is checked again after modprobe, so a module load that still leaves no device fails
  // here.
  if (::stat(device.c_str(), &st) != 0) {
    return base::ErrnoError("stat", device, errno)
        .Wrap("docker vpn gateway requires host /dev/net/tun after modprobe tun");
  }
  return {};
}

namespace {

Error ensureHostTunDevice(const base::Context& ctx, base::CommandRunner& runner) {
  return ensureHostTunDeviceAt(ctx, runner, "/dev/net/tun");
}

}  // namespace

base::Result<bool> DockerManager::ensureImageFromArtifact(const base::Context& ctx, base::CommandRunner& runner,
                                                          const std::string& docker, const RuntimeConfig& config) {
  const std::vector<std::string> inspect = {"image", "inspect", config.Image};
  // Replace forces a reload even when the tag exists, so the archive's image overwrites whatever
  // holds that tag.
  if (!runner.Run(ctx, docker, inspect).err && !config.Replace) return false;
  // The copy is fetched against the configured SHA-256 and size.
  auto copy =
      downloadFirstArtifact(ctx, config.ImageArtifactURLs, config.ImageArtifactSHA256, config.ImageArtifactSizeBytes);
  if (!copy.ok()) return copy.error();
  // The downloaded copy is unlinked on every return from here on, including after a successful
  // load.
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() { ::unlink(path.c_str()); }
  } removeCopy{*copy};
  if (Error e = runner.Run(ctx, docker, {"load", "-i", *copy}).err) return e;
  // The inspect is repeated because the archive may not carry the configured tag.
  if (Error e = runner.Run(ctx, docker, inspect).err) {
    return e.Wrap("loaded artifact but image " + base::QuoteGo(config.Image) + " is not available");
  }
  return true;
}

namespace {

base::CommandOutput runWithEnvFile(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> moved;
  std::vector<std::string> kept;
  size_t filePos = std::string::npos;
  // For example, {"run","-e","A=1","-e","ZEL_JOIN_TOKEN=x","--name","n","img"} gives kept
  // {"run","-e","A=1","--name","n","img"}, filePos 3 and moved {"ZEL_JOIN_TOKEN=x"}.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e" && i + 1 < args.size() && base::HasPrefix(args[i + 1], kJoinTokenEnvPrefix)) {
      if (filePos == std::string::npos) filePos = kept.size();
      moved.push_back(args[i + 1]);
      ++i;
      continue;
    }
    kept.push_back(args[i]);
  }
  // Without a token the arguments go through unchanged and no file is made.
  if (moved.empty()) return runner.Run(ctx, docker, args);

  std::string content;
  for (const std::string& entry : moved) {
    // An env file holds one entry per line.
    if (entry.find_first_of("\r\n") != std::string::npos) {
      return {"", Error::New("join token must not contain a line break")};
    }
    content += entry;
    content += '\n';
  }
  auto temp = base::CreateTempFile(base::TempDir(), "zel-docker-env-", "");
  if (!temp.ok()) return {"", temp.error()};
  const std::string envFile = temp->path;
  // The file is unlinked only after Run has returned, so docker can still read it. It is also
  // unlinked on every early return.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } removeFile{envFile};
  Error err = base::WriteAll(temp->fd.get(), content, envFile);
  // A close error is reported only when the write succeeded; the first error wins.
  if (Error e = temp->fd.Close(envFile); e && !err) err = e;
  if (err) return {"", err};

  // In the example this gives {"run","-e","A=1","--env-file",path,"--name","n","img"}. The flag
  // stays before the image name, among the options.
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(filePos), {"--env-file", envFile});
  return runner.Run(ctx, docker, kept);
}

}  // namespace

Error DockerManager::Install(const base::Context& ctx, const RuntimeConfig& config, InstallResult& result) {
  // The result is reset first, so after a failure it holds only the steps completed in this call.
  result = InstallResult{};
  if (Error e = config.ValidateInstall()) return e;
  // Validation runs on the given config; every later step uses the normalized copy.
  const RuntimeConfig c = config.Normalize();
  base::CommandRunner& r = runner();
  const std::string docker = binary();
  result.ContainerName = c.ContainerName;
  result.Image = c.Image;

  if (Error e = PrepareStateDir(c.StateDir)) return e;
  if (c.DockerVPNGatewayEnabled) {
    if (Error e = ensureHostTunDevice(ctx, r)) return e;
  }
  // Pulling takes precedence over the artifact. With neither, no image step runs.
  if (c.PullImage) {
    if (Error e = r.Run(ctx, docker, {"pull", c.Image}).err) return e;
    result.Pulled = true;
  } else if (!c.ImageArtifactURLs.empty()) {
    auto loaded = ensureImageFromArtifact(ctx, r, docker, c);
    if (!loaded.ok()) return loaded.error();
    result.Loaded = *loaded;
  }
  if (c.Replace) {
    // A missing container is not a failure, and Replaced is set then too.
    Error e = r.Run(ctx, docker, {"rm", "-f", c.ContainerName}).err;
    if (e && !isNoSuchContainerError(e)) return e;
    result.Replaced = true;
  }
  base::CommandOutput run = runWithEnvFile(ctx, r, docker, DockerRunArgs(c));
  if (run.err) return run.err;
  // The trimmed output of the run is kept as the container ID.
  result.ContainerID = TrimSpace(run.output);
  return {};
}

Error DockerManager::InstallUpdateService(const base::Context& ctx, const UpdateServiceConfig& cfg,
                                          UpdateServiceResult& result) {
  runner();  // settles Runner: a process runner when none was given
  // The free function is given the shared pointer itself, which is why it had to be set above.
  return hostagent::InstallUpdateService(ctx, Runner, cfg, result);
}

}  // namespace zel::hostagent
