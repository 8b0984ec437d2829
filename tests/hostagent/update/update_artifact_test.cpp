// The leftovers of a killed run: only the agent's own old temporary files go.
#include "hostagent/update/update_artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

// Backdates both the access and modification time of path by the given number of seconds. lutimes
// changes a symlink's own times rather than its target's, so the link entry is aged like the
// others.
void Age(const std::string& path, int seconds) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  // Both slots hold the same backdated time, so atime and mtime agree.
  times[1] = times[0];
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(RemoveStaleLeftoversTest, RemovesOnlyOldRegularFilesWithThePrefix) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const std::string prefix = "zel-fabric-update-artifact-";
  const std::string target = elsewhere.File("precious");
  ASSERT_FALSE(base::WriteFile(target, "not ours", 0600));
  struct Entry {
    std::string name;
    int age;  // seconds
    bool kept;
  };
  // Only the first entry is both two hours old and a regular file with the prefix. The ten-second
  // file stands for a run still writing. The link and the directory carry the prefix and the age
  // but are not regular files.
  const std::vector<Entry> entries = {
      {prefix + "killed", 2 * 3600, false},
      {prefix + "in-progress", 10, true},
      {"zel-docker-image-other.tar", 2 * 3600, true},
      {prefix + "link", 2 * 3600, true},
      {prefix + "dir", 2 * 3600, true},
  };
  for (const Entry& e : entries) {
    const std::string path = dir.File(e.name);
    if (e.name == prefix + "link") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else if (e.name == prefix + "dir") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_FALSE(base::WriteFile(path, "bytes", 0600));
    }
    Age(path, e.age);
  }

  // The result counts the files removed, here just the killed one.
  EXPECT_EQ(removeStaleLeftovers(dir.path(), prefix), 1);
  for (const Entry& e : entries) {
    struct stat st {};
    // lstat rather than stat, so the link entry itself is checked and not what it points at.
    EXPECT_EQ(::lstat(dir.File(e.name).c_str(), &st) == 0, e.kept) << e.name;
  }
  // The target sits in another directory; it must survive its link being looked at.
  EXPECT_TRUE(base::FileExists(target));
  // Nothing to do in a directory that is not there, or with no prefix.
  EXPECT_EQ(removeStaleLeftovers(dir.File("missing"), prefix), 0);
  EXPECT_EQ(removeStaleLeftovers(dir.path(), ""), 0);
}

}  // namespace
}  // namespace zel::hostagent
