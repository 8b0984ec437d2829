/*
 * Reads a node's identity from a size-limited JSON file, and checks the state directory and its
 * identity file before the identity is trusted. SecureStateDir can also tighten the directory's
 * mode.
 */
#include "state/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace zel::state {

// Field problems are collected by the reader and reported once through Finish, so a bad field
// fails the whole load.
base::Result<Identity> Load(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxIdentityFileSize);
  if (!data.ok()) return data.error();
  auto parsed = base::json::Parse(*data);
  if (!parsed.ok()) return parsed.error();
  Identity id;
  base::json::ObjectReader r(*parsed);
  r.String("node_id", &id.NodeID);
  r.String("cluster_id", &id.ClusterID);
  r.String("node_name", &id.NodeName);
  r.String("node_fingerprint", &id.NodeFingerprint);
  r.String("public_key", &id.PublicKey);
  r.String("identity_status", &id.IdentityStatus);
  r.String("pending_join_request_id", &id.PendingJoinRequestID);
  r.String("cluster_authority_public_key", &id.ClusterAuthorityPublicKey);
  r.String("cluster_authority_fingerprint", &id.ClusterAuthorityFingerprint);
  r.Raw("cluster_authority_quorum", &id.ClusterAuthorityQuorum);
  r.Time("created_at", &id.CreatedAt);
  r.Time("updated_at", &id.UpdatedAt);
  if (base::Error err = r.Finish()) return err;
  return id;
}

namespace {

// Formats at least four octal digits: 0644 gives "0644", and a mode carrying type bits such as
// 0100644 gives "100644".
std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

}  // namespace

// An empty path, a missing directory or a missing identity file all pass with no error.
base::Error SecureStateDir(const std::string& stateDir, bool tighten) {
  if (stateDir.empty()) return {};
  struct stat dir {};
  if (::stat(stateDir.c_str(), &dir) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("stat", stateDir, errno);
  }
  // Clears group and other write bits, keeping the rest: 0777 becomes 0755 and 01777 becomes
  // 01755. A chmod refused for permission or a read-only filesystem is not an error.
  if (tighten && S_ISDIR(dir.st_mode) && (dir.st_mode & 022) != 0) {
    // Whoever can write here can plant another authority in identity.json.
    if (::chmod(stateDir.c_str(), dir.st_mode & 07755 & ~static_cast<mode_t>(022)) != 0 && errno != EPERM &&
        errno != EACCES && errno != EROFS) {
      return base::ErrnoError("chmod", stateDir, errno).Wrap("chmod state dir " + base::QuoteGo(stateDir));
    }
  }
  const std::string path = base::JoinPath(stateDir, kIdentityFileName);
  struct stat file {};
  // lstat does not follow links, so a symlink named as the identity file fails as not regular.
  if (::lstat(path.c_str(), &file) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("stat", path, errno);
  }
  if (!S_ISREG(file.st_mode)) {
    return base::Error::New("identity file " + base::QuoteGo(path) + " is not a regular file (mode " +
                            octal(file.st_mode) + ")");
  }
  // Only world write is refused; a group-writable file passes.
  if ((file.st_mode & 02) != 0) {
    return base::Error::New("identity file " + base::QuoteGo(path) + " is world-writable (mode " +
                            octal(file.st_mode & 07777) + ")");
  }
  return {};
}

}  // namespace zel::state
