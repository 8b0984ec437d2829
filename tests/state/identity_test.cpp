/*
 * Tests for loading the node identity file and for guarding its directory. The IdentityLoadTest
 * fixture writes text to the identity file name inside a temporary directory and passes that path
 * to Load, so each test checks how raw bytes turn into fields or into the decoder's exact error.
 * The SecureStateDir tests make a fresh directory with a given mode and plant an identity entry in
 * it (a file, a link, a fifo or nothing). They then compare the returned message and the
 * directory's mode afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "state/state.h"
#include "support/process.h"

namespace zel::state {
namespace {

// Each test gets its own temporary directory, and Write always targets the same file name in it,
// so a second Write replaces the first.
class IdentityLoadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = base::JoinPath(dir_, kIdentityFileName);
    EXPECT_TRUE(base::WriteFile(path, text, 0600).ok());
    return path;
  }
  testsupport::TempDir tmp_;
  // tmp_ is declared first, so it is constructed before dir_ binds to its path.
  const std::string& dir_ = tmp_.path();
};

TEST_F(IdentityLoadTest, ReadsEveryField) {
  // Tabs, newlines, a space before a colon and a threshold written as 2.0 make any re-encoding
  // visible: only the raw text can compare equal.
  const std::string quorum =
      "{\n    \"schema_version\" : \"zel.cluster_authority.quorum.v1\",\n\t\"threshold\": 2.0,  \"members\": [ ]\n  }";
  // The unknown key something_new is accepted and dropped rather than failing the load.
  auto id = Load(Write(R"({
  "node_id": "node-1", "cluster_id": "cluster-1", "node_name": "edge-a",
  "node_fingerprint": "nfp", "public_key": "npk", "identity_status": "approved",
  "pending_join_request_id": "jr-7",
  "cluster_authority_public_key": "Y2FwaWtleQ==",
  "cluster_authority_fingerprint": "zel-ca-ed25519-0123",
  "cluster_authority_quorum": )" +
                       quorum + R"(,
  "created_at": "2026-01-02T03:04:05.5Z",
  "updated_at": "2026-01-02T05:04:05+02:00",
  "something_new": {"ignored": true}
})"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->NodeID, "node-1");
  EXPECT_EQ(id->ClusterID, "cluster-1");
  EXPECT_EQ(id->NodeName, "edge-a");
  EXPECT_EQ(id->NodeFingerprint, "nfp");
  EXPECT_EQ(id->PublicKey, "npk");
  EXPECT_EQ(id->IdentityStatus, "approved");
  EXPECT_EQ(id->PendingJoinRequestID, "jr-7");
  EXPECT_EQ(id->ClusterAuthorityPublicKey, "Y2FwaWtleQ==");
  EXPECT_EQ(id->ClusterAuthorityFingerprint, "zel-ca-ed25519-0123");
  EXPECT_EQ(id->ClusterAuthorityQuorum, quorum);  // byte for byte, white space included
  EXPECT_EQ(id->CreatedAt.FormatRFC3339Nano(), "2026-01-02T03:04:05.5Z");
  // 05:04:05+02:00 is 03:04:05Z, and CreatedAt is 03:04:05.5Z, so UpdatedAt is exactly 500 ms
  // earlier.
  EXPECT_TRUE(id->UpdatedAt.Equal(id->CreatedAt.Add(std::chrono::milliseconds(-500))));
}

TEST_F(IdentityLoadTest, AbsentKeysStayEmpty) {
  auto id = Load(Write(R"({"node_id":"n","cluster_authority_quorum":null})"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->NodeID, "n");
  EXPECT_EQ(id->ClusterAuthorityPublicKey, "");
  EXPECT_EQ(id->PendingJoinRequestID, "");
  EXPECT_EQ(id->ClusterAuthorityQuorum, "null");  // present but null: kept as written
  EXPECT_TRUE(id->CreatedAt.IsZero());

  // With the key absent altogether the quorum stays empty, unlike the literal null above.
  auto bare = Load(Write("{}"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ClusterAuthorityQuorum, "");
}

TEST_F(IdentityLoadTest, MissingFileIsNotExist) {
  auto id = Load(base::JoinPath(dir_, kIdentityFileName));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(base::IsNotExist(id.error())) << id.error().message();

  // Other read failures are not mistaken for a missing file.
  auto dir = Load(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(base::IsNotExist(dir.error())) << dir.error().message();
}

TEST_F(IdentityLoadTest, DecodeFailuresFailTheWholeLoad) {
  struct Case {
    const char* name{};
    std::string text{};
    std::string want{};  // the decoder's error, unchanged
  };
  // The cases cover unreadable times, values of the wrong JSON type, syntax errors, empty input
  // and a top-level array. Each error must come back unchanged and must never read as a missing
  // file.
  const std::vector<Case> cases = {
      {.name = "bad_created_at",
       .text = R"({"node_id":"n","cluster_id":"c","created_at":"yesterday"})",
       .want = "parsing time \"yesterday\" as RFC 3339: invalid timestamp"},
      {.name = "empty_updated_at",
       .text = R"({"node_id":"n","updated_at":""})",
       .want = "parsing time \"\" as RFC 3339: invalid timestamp"},
      {.name = "created_at_number",
       .text = R"({"created_at":1700000000})",
       .want = "json: cannot unmarshal number into field \"created_at\" of type time"},
      {.name = "node_id_number",
       .text = R"({"node_id":7})",
       .want = "json: cannot unmarshal number into field \"node_id\" of type string"},
      {.name = "malformed",
       .text = R"({"node_id":"n",})",
       .want = "invalid character '}' looking for beginning of object key string"},
      {.name = "empty_file", .text = "", .want = "unexpected end of JSON input"},
      {.name = "array", .text = "[]", .want = "json: cannot unmarshal array into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Load(Write(c.text));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), c.want);
    EXPECT_FALSE(base::IsNotExist(id.error()));
  }
}

// The cap is exact: a file of kMaxIdentityFileSize bytes loads, one byte more
// is refused before it is read whole or parsed.
TEST_F(IdentityLoadTest, FileOverTheCapIsRefused) {
  const std::string fill = R"({"node_id":"n"})";
  // fill is 15 bytes, so the padding of kMaxIdentityFileSize minus 15 spaces makes the file
  // exactly the cap; trailing white space after the object is still valid JSON.
  std::string atCap = fill + std::string(kMaxIdentityFileSize - fill.size(), ' ');
  auto id = Load(Write(atCap));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->NodeID, "n");

  // One byte past the cap, 4194304 + 1. The error names the path and the cap.
  const std::string path = Write(atCap + " ");
  auto over = Load(path);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + path + ": file larger than 4194304 bytes");
  EXPECT_FALSE(base::IsNotExist(over.error()));
}

// The identity file pins the cluster authority: it is trusted only from a
// directory others cannot write to and when it is a regular file nobody else
// may write.
TEST(SecureStateDirTest, GuardsThePinnedAuthority) {
  struct Case {
    const char* name;
    mode_t dirMode;
    std::function<void(const std::string& dir)> plant;
    std::string err;  // "{path}" stands for the identity file's path
    mode_t wantDirMode;
  };
  // chmod after writing sets the exact mode a case needs, such as 0666, whatever the umask left on
  // the new file.
  auto identity = [](const std::string& dir, mode_t mode) {
    const std::string path = dir + "/identity.json";
    ASSERT_FALSE(base::WriteFile(path, R"({"node_id":"n1"})", 0600));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Only the first case changes the directory, from 0777 to 0755, while still returning no error.
  // In the link and fifo messages the number is the raw st_mode in octal: 120777 is a symlink's
  // own mode and 10600 a fifo with 0600.
  const std::vector<Case> cases = {
      {"node installed earlier with a 0777 directory keeps updating", 0777,
       [&](const std::string& d) { identity(d, 0600); }, "", 0755},
      {"missing identity is left to the readers", 0700, [](const std::string&) {}, "", 0700},
      {"world-writable identity", 0700, [&](const std::string& d) { identity(d, 0666); },
       "identity file \"{path}\" is world-writable (mode 0666)", 0700},
      {"link", 0700,
       [](const std::string& d) {
         ASSERT_FALSE(base::WriteFile(d + "/elsewhere", "{}", 0600));
         ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/identity.json").c_str()), 0);
       },
       "identity file \"{path}\" is not a regular file (mode 120777)", 0700},
      {"fifo", 0700, [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/identity.json").c_str(), 0600), 0); },
       "identity file \"{path}\" is not a regular file (mode 10600)", 0700},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    char tmpl[] = "/tmp/zel-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), tc.dirMode), 0);
    tc.plant(dir);
    std::string want = tc.err;
    // The placeholder is 6 characters and becomes the per-case mkdtemp path, which differs on each
    // run.
    if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, dir + "/identity.json");
    EXPECT_EQ(SecureStateDir(dir, true).message(), want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The directory mode is asserted only when running as effective uid 0 or when the case expects
    // no change.
    if (::geteuid() == 0 || tc.dirMode == tc.wantDirMode) {
      EXPECT_EQ(st.st_mode & 07777, tc.wantDirMode);
    }
    // Each case gets its own directory, removed here, so one case's planted entry never reaches
    // the next.
    std::filesystem::remove_all(dir);
  }
}

TEST(SecureStateDirTest, WithoutTightenTheDirectoryStaysAsItIs) {
  char tmpl[] = "/tmp/zel-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ASSERT_EQ(::chmod(tmpl, 0777), 0);
  // With tighten false the same 0777 directory that the first case above tightens to 0755 returns
  // no error and keeps 0777.
  EXPECT_FALSE(SecureStateDir(tmpl, false));
  struct stat st {};
  ASSERT_EQ(::stat(tmpl, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zel::state
