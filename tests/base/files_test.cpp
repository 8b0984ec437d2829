// Errors, cancellation, files and the process runner.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/runner.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

TEST(Files, AtomicWriteReplacesWholeAndSetsMode) {
  testsupport::TempDir dir;
  std::string path = dir.File("state.json");
  // The file helpers return an Error that is empty, and so false, on success, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFile(path, "old", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "new content", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The replaced file takes the new mode 0600, not the 0644 of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  // A failed write (the target is a directory) leaves the directory and no temp file.
  std::string blocked = dir.File("blocked");
  // Makes blocked a non-empty directory, so renaming a file over it has to fail.
  ASSERT_FALSE(MkdirAll(blocked + "/inner", 0755));
  EXPECT_TRUE(WriteFileAtomic(blocked, "x", 0600));
  EXPECT_FALSE(FileExists(blocked + ".tmp"));
  EXPECT_TRUE(FileExists(blocked + "/inner"));
}

TEST(Files, NotFoundIsDistinguishable) {
  testsupport::TempDir dir;
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing.ok());
  // IsNotExist tells a missing file apart from other read failures, such as reading a directory
  // below.
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.File("missing") + ": no such file or directory");
  auto isdir = ReadFile(dir.path());
  ASSERT_FALSE(isdir.ok());
  EXPECT_FALSE(IsNotExist(isdir.error()));
  ASSERT_FALSE(WriteFile(dir.File("big"), std::string(100, 'x'), 0600));
  // A 100-byte file over a 10-byte limit is refused, not cut short.
  EXPECT_FALSE(ReadFileLimited(dir.File("big"), 10).ok());
}

// The directory may be shared with a less trusted writer: a link planted at
// every name the old fixed-name code used must leave its target untouched.
TEST(Files, PlantedLinksAreNeverFollowed) {
  testsupport::TempDir dir;
  const std::string victim = dir.File("victim");
  ASSERT_FALSE(WriteFile(victim, "precious", 0640));
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  const std::string source = dir.File("source");
  ASSERT_FALSE(WriteFile(source, "copied", 0600));
  struct Case {
    const char* name;
    std::string target;
    std::function<Error()> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"atomic write", dir.File("update-trigger.json"),
       [&] { return WriteFileAtomic(dir.File("update-trigger.json"), "new", 0755); }, "new"},
      {"exact-mode copy", dir.File("zel-host-agent"),
       [&] { return CopyFileAtomic(source, dir.File("zel-host-agent"), 0755, true); }, "copied"},
      {"umask copy", dir.File("unit.service"),
       [&] { return CopyFileAtomic(source, dir.File("unit.service"), 0644, false); }, "copied"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Plants a link to victim at the target's .tmp name; the write must still succeed without
    // going through the link.
    ASSERT_EQ(::symlink(victim.c_str(), (tc.target + ".tmp").c_str()), 0);
    ASSERT_FALSE(tc.write());
    EXPECT_EQ(*ReadFile(tc.target), tc.want);
    EXPECT_EQ(*ReadFile(victim), "precious");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // 07777 includes the setuid, setgid and sticky bits, so a chmod to 0755 through the link would
    // show here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::lstat((tc.target + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link is left as it was";
  }
}

// Input files are read whole: anything but a regular file is refused at
// once instead of blocking on a writer that never comes.
TEST(Files, NonRegularInputIsRefusedAtOnce) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("identity.json");
  // A fifo opened for reading blocks until a writer appears, so a late type check would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"character device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"directory", dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The 1 MiB limit is far above any content here, so the refusal has to come from the file
    // type; /dev/zero would otherwise keep yielding bytes.
    auto got = ReadFileLimited(tc.path, 1 << 20);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tc.want);
    EXPECT_FALSE(CopyFileAtomic(tc.path, dir.File("copy"), 0600, true).ok());
    // A refused copy leaves no destination file behind.
    EXPECT_FALSE(FileExists(dir.File("copy")));
  }
}

TEST(Files, CleanAndAbsolutePaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "."}, {"a//b/./c/", "a/b/c"}, {"/../a/../../b", "/b"}, {"../x/..", ".."}, {"a/b/../../..", ".."},
  };
  for (const Case& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.want) << tc.in;
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.ok());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The expected path goes through CleanPath too, so it is compared in the same cleaned form as
  // AbsPath's result.
  EXPECT_EQ(*abs, CleanPath(std::string(cwd) + "/y"));
}

// CopyFile is how updates place a downloaded executable: parents are
// created, the copy gets the mode asked for, and neither a missing source nor
// a failed rename leaves anything behind.
TEST(Files, CopyFileCreatesParentsAndLeavesNothingOnFailure) {
  testsupport::TempDir dir;
  const std::string source = dir.File("src");
  ASSERT_FALSE(WriteFile(source, "payload", 0644));
  ASSERT_FALSE(CopyFile(source, dir.File("a/b/out"), 0600));
  EXPECT_EQ(*ReadFile(dir.File("a/b/out")), "payload");
  EXPECT_EQ(testsupport::FileMode(dir.File("a/b/out")), 0600);
  // Parents created for the copy get 0755, whatever mode the file itself gets.
  EXPECT_EQ(testsupport::FileMode(dir.File("a/b")), 0755);

  Error err = CopyFile(dir.File("missing"), dir.File("out2"), 0755);
  EXPECT_EQ(err.message(), "open " + dir.File("missing") + ": no such file or directory");
  // A missing source reports the open error, and neither the temporary name nor the target exists
  // afterwards.
  EXPECT_FALSE(FileExists(dir.File("out2.tmp")));
  EXPECT_FALSE(FileExists(dir.File("out2")));

  // A non-empty directory cannot be replaced by a file.
  const std::string target = dir.File("target");
  ASSERT_FALSE(MkdirAll(target + "/child", 0755));
  err = CopyFile(source, target, 0644);
  ASSERT_TRUE(err);
  // rfind at position 0 checks a prefix: the rename error names a temporary path "target.tmp-"
  // followed by a suffix, then the target.
  EXPECT_EQ(err.message().rfind("rename " + target + ".tmp-", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(" " + target + ": is a directory"), std::string::npos) << err.message();
  // The exact listing catches a leftover temporary file under any name, not only one with a known
  // suffix.
  EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"a", "src", "target"}))
      << "no temporary file is left";
  // The failed replace leaves the directory and its contents in place.
  EXPECT_TRUE(FileExists(target + "/child"));
}

TEST(Files, SamePath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // As these cases show, SamePath compares cleaned absolute forms: relative paths are resolved
  // against the working directory, "." and trailing slashes are ignored, and ".." above the root
  // is dropped.
  const std::vector<Case> cases = {
      {.a = "/usr/local/bin/x", .b = "/usr/local/bin/x", .want = true},
      {.a = "/usr/local/bin/../bin/x", .b = "//usr/local/bin/./x", .want = true},
      {.a = "rel/x", .b = std::string(cwd) + "/rel/x", .want = true},
      {.a = "./rel/x/", .b = "rel/x", .want = true},
      {.a = "/a/x", .b = "/a/y", .want = false},
      {.a = "/../x", .b = "/x", .want = true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.a + " vs " + tc.b);
    EXPECT_EQ(SamePath(tc.a, tc.b), tc.want);
  }
}

}  // namespace
}  // namespace zel::base
