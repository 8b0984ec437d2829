// Errors, cancellation, files and the process runner.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/runner.h"
#include "support/process.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

TEST(Files, AtomicWriteReplacesWholeAndSetsMode) {
  testsupport::TempDir dir;
  std::string path = dir.File("state.json");
  ASSERT_FALSE(WriteFile(path, "old", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "new content", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  // A failed write (the target is a directory) leaves the directory and no temp file.
  std::string blocked = dir.File("blocked");
  ASSERT_FALSE(MkdirAll(blocked + "/inner", 0755));
  EXPECT_TRUE(WriteFileAtomic(blocked, "x", 0600));
  EXPECT_FALSE(FileExists(blocked + ".tmp"));
  EXPECT_TRUE(FileExists(blocked + "/inner"));
}

TEST(Files, NotFoundIsDistinguishable) {
  testsupport::TempDir dir;
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.File("missing") + ": no such file or directory");
  auto isdir = ReadFile(dir.path());
  ASSERT_FALSE(isdir.ok());
  EXPECT_FALSE(IsNotExist(isdir.error()));
  ASSERT_FALSE(WriteFile(dir.File("big"), std::string(100, 'x'), 0600));
  EXPECT_FALSE(ReadFileLimited(dir.File("big"), 10).ok());
}

}  // namespace
}  // namespace zel::base
