/*
 * Tests for cleanupStaleTmpEntries, which walks the top level of a temporary directory, removes
 * entries whose names start with "zel-" or "go-build" and whose own modification time is older
 * than the given age, counts them in TmpCleanup::Removed and lists per-entry failures in Refused
 * without stopping the pass. The helpers plant files, set timestamps with touch -h and check
 * presence with lstat, so symlinks are judged as links and their targets are never consulted. A
 * test hook, installed through HookGuard, runs between listing an entry and removing it so a test
 * can swap the entry under the pass. The last test drives the agent binary inside a private mount
 * namespace.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/monitor/internal.h"
#include "hostagent/monitor/monitor.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using std::chrono::hours;
using testsupport::RunProcess;
using testsupport::TempDir;

// age sets the modification time of path itself (not of a link's target).
void age(const std::string& path, const std::string& when) {
  // touch -h changes the link itself rather than its target, and -d takes relative text such as "5
  // hours ago" or "tomorrow"; an ASSERT in this void helper ends only the helper, not the calling
  // test.
  auto r = RunProcess({"/usr/bin/touch", "-h", "-d", when, path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void mkfile(const std::string& path, const std::string& text = "x") {
  // Creating the parent first lets one call plant a nested path such as
  // "zel-build-1/sub/deep/file".
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).ok());
  ASSERT_TRUE(base::WriteFile(path, text, 0644).ok());
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a dangling or planted link still counts as present and nothing
  // behind it is followed.
  return ::lstat(path.c_str(), &st) == 0;
}

// The outside world a planted link points at; it must survive every pass.
struct Outside {
  TempDir dir;
  // intact() is false both when keep.txt is gone (value_or gives "") and when its text changed.
  Outside() { mkfile(dir.File("precious/keep.txt"), "keep"); }
  bool intact() const { return base::ReadFile(dir.File("precious/keep.txt")).value_or("") == "keep"; }
  std::string target() const { return dir.File("precious"); }
};

class HookGuard {
 public:
  // The hook is process-wide; the destructor clears it so later tests run the pass without it.
  explicit HookGuard(std::function<void(const std::string&)> hook) { setTmpCleanupHookForTest(std::move(hook)); }
  ~HookGuard() { setTmpCleanupHookForTest(nullptr); }
};

TEST(TmpCleanupTest, OnlyOldZelAndGoBuildEntriesGo) {
  TempDir tmp;
  mkfile(tmp.File("zel-build-1/sub/deep/file"));
  mkfile(tmp.File("zel-build-1/other"));
  // Aging comes after the children are written, because adding entries to a directory refreshes
  // its modification time.
  age(tmp.File("zel-build-1"), "5 hours ago");
  mkfile(tmp.File("go-build123/f"));
  age(tmp.File("go-build123"), "1 hour ago");
  mkfile(tmp.File("go-build-old"));
  age(tmp.File("go-build-old"), "5 hours ago");
  mkfile(tmp.File("other/f"));
  age(tmp.File("other"), "5 hours ago");
  mkfile(tmp.File("xzel-1"));
  age(tmp.File("xzel-1"), "5 hours ago");
  mkfile(tmp.File("zel-future"));
  // A time in the future is not stale, so zel-future must survive.
  age(tmp.File("zel-future"), "tomorrow");
  // An old entry inside a young one does not make it old.
  mkfile(tmp.File("zel-young/old-inside"));
  // Touching a child does not change its parent's modification time, so zel-young stays young.
  age(tmp.File("zel-young/old-inside"), "10 hours ago");

  TmpCleanup done;
  // With a 4-hour limit the 5-hour-old entries go, while the 1-hour-old and future ones stay.
  base::Error err = cleanupStaleTmpEntries(tmp.path(), hours(4), &done);
  ASSERT_TRUE(err.ok()) << err.message();
  // Only zel-build-1 and go-build-old qualify: "other" and "xzel-1" fail the name test because the
  // prefix must start the name, and go-build123, zel-future and zel-young fail the age test.
  EXPECT_EQ(done.Removed, 2);
  EXPECT_TRUE(done.Refused.empty());
  EXPECT_FALSE(exists(tmp.File("zel-build-1")));
  EXPECT_FALSE(exists(tmp.File("go-build-old")));
  for (const char* stays : {"go-build123/f", "other/f", "xzel-1", "zel-future", "zel-young/old-inside"}) {
    EXPECT_TRUE(exists(tmp.File(stays))) << stays;
  }
  // The directory being cleaned is itself never removed.
  EXPECT_TRUE(exists(tmp.path()));
}

TEST(TmpCleanupTest, UnsafeAndMissingDirectories) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // The path is trimmed and cleaned before the check, so "  //  " and "/tmp/../" both reduce to
  // "/", and "" and "a/.." to ".".
  const Case cases[] = {
      {"/", "unsafe tmp dir: \"/\""},      {".", "unsafe tmp dir: \".\""},        {"", "unsafe tmp dir: \".\""},
      {"  //  ", "unsafe tmp dir: \"/\""}, {"/tmp/../", "unsafe tmp dir: \"/\""}, {"a/..", "unsafe tmp dir: \".\""},
  };
  for (const Case& c : cases) {
    // Pre-filled with -1 and a stale entry, so the test proves the output is reset even when the
    // directory is refused.
    TmpCleanup done{.Removed = -1, .Refused = {"stale"}};
    base::Error err = cleanupStaleTmpEntries(c.dir, hours(4), &done);
    EXPECT_EQ(err.message(), c.want) << c.dir;
    EXPECT_EQ(done.Removed, 0);
    EXPECT_TRUE(done.Refused.empty());
  }
  TempDir tmp;
  TmpCleanup done;
  base::Error err = cleanupStaleTmpEntries(tmp.File("missing"), hours(4), &done);
  EXPECT_TRUE(base::IsNotExist(err)) << err.message();
  // A missing directory is returned as an error that base::IsNotExist recognises, not reported
  // through Refused.
  EXPECT_EQ(err.message(), "open " + tmp.File("missing") + ": no such file or directory");
}

TEST(TmpCleanupTest, CleanPathLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},       {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"}, {"../../x", "../../x"},
      {"/../x", "/x"}, {"a/b/../..", "."}, {"/tmp/", "/tmp"}};
  // Repeated slashes collapse, "." drops out and ".." cancels the element before it; a leading
  // ".." is kept on a relative path but dropped at the root ("/../x" becomes "/x"), and an empty
  // result becomes ".".
  for (const Case& c : cases) EXPECT_EQ(cleanPathLexically(c.in), c.want) << c.in;
}

TEST(TmpCleanupTest, PlantedLinksLoseOnlyThemselves) {
  Outside outside;
  TempDir tmp;
  // A link at the top pointing at a directory outside.
  ASSERT_EQ(::symlink(outside.target().c_str(), tmp.File("zel-link").c_str()), 0);
  // -h ages the link itself, which is what makes the top-level link stale.
  age(tmp.File("zel-link"), "5 hours ago");
  // A link deep inside an old directory.
  mkfile(tmp.File("zel-dir/a/f"));
  ASSERT_EQ(::symlink(outside.target().c_str(), tmp.File("zel-dir/a/inner").c_str()), 0);
  ASSERT_EQ(::symlink(outside.dir.File("precious/keep.txt").c_str(), tmp.File("zel-dir/file-link").c_str()), 0);
  age(tmp.File("zel-dir"), "5 hours ago");

  TmpCleanup done;
  base::Error err = cleanupStaleTmpEntries(tmp.path(), hours(4), &done);
  ASSERT_TRUE(err.ok()) << err.message();
  // Removed counts top-level entries only, here zel-link and zel-dir; the inner links are removed
  // as links and their targets are left alone.
  EXPECT_EQ(done.Removed, 2);
  EXPECT_FALSE(exists(tmp.File("zel-link")));
  EXPECT_FALSE(exists(tmp.File("zel-dir")));
  EXPECT_TRUE(outside.intact());
}

TEST(TmpCleanupTest, DirectorySwappedForLinkDuringThePass) {
  struct Case {
    const char* name;
    const char* swapped;  // relative to the entry being removed: "" the entry itself
  };
  // Either zel-swap itself or its subdirectory "sub" is renamed away and replaced by a link to
  // Outside.
  const Case cases[] = {{"the entry itself", ""}, {"a directory inside", "/sub"}};
  for (const Case& c : cases) {
    Outside outside;
    TempDir tmp;
    mkfile(tmp.File("zel-swap/sub/f"));
    age(tmp.File("zel-swap"), "5 hours ago");
    std::string swapped = tmp.File("zel-swap") + c.swapped;
    int calls = 0;
    // The hook receives the full path of the entry about to be removed; only zel-swap is stale,
    // and moved-away neither matches the name test nor was listed, so the hook runs once.
    HookGuard hook([&](const std::string& path) {
      ++calls;
      EXPECT_EQ(path, tmp.File("zel-swap"));
      // Between listing and removal: the directory moves away and a link to
      // the outside takes its name.
      ASSERT_EQ(::rename(swapped.c_str(), tmp.File("moved-away").c_str()), 0);
      ASSERT_EQ(::symlink(outside.target().c_str(), swapped.c_str()), 0);
    });
    TmpCleanup done;
    base::Error err = cleanupStaleTmpEntries(tmp.path(), hours(4), &done);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(done.Removed, 1) << c.name;
    EXPECT_TRUE(outside.intact()) << c.name;
    EXPECT_FALSE(exists(tmp.File("zel-swap"))) << c.name;
    // In the first case moved-away is the original zel-swap, in the second its old "sub"; either
    // way the pass removed what sat at the name when it looked, not the moved directory.
    EXPECT_TRUE(exists(tmp.File("moved-away"))) << c.name << ": the moved directory is not the entry any more";
  }
}

// An entry the pass cannot remove (here a tree deeper than it follows, as
// any user can make one in /tmp) is left and named; the entries before and
// after it still go.
TEST(TmpCleanupTest, AnEntryThatCannotGoIsLeftAndTheOthersStillGo) {
  TempDir tmp;
  mkfile(tmp.File("zel-a"));
  age(tmp.File("zel-a"), "5 hours ago");
  std::string deep = tmp.File("zel-deep");
  // 600 nested "d" levels make a tree the pass refuses to descend.
  for (int i = 0; i < 600; ++i) deep += "/d";
  ASSERT_TRUE(base::MkdirAll(deep, 0755).ok());
  age(tmp.File("zel-deep"), "5 hours ago");
  mkfile(tmp.File("zel-later/f"));
  age(tmp.File("zel-later"), "5 hours ago");

  TmpCleanup done;
  base::Error err = cleanupStaleTmpEntries(tmp.path(), hours(4), &done);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(done.Removed, 2);
  // A refusal is recorded as "remove <entry path>: <reason>", and the pass carries on with the
  // entries after it.
  EXPECT_EQ(done.Refused, std::vector<std::string>{"remove " + tmp.File("zel-deep") + ": directory tree too deep"});
  EXPECT_FALSE(exists(tmp.File("zel-a")));
  EXPECT_FALSE(exists(tmp.File("zel-later"))) << "the entry after the refused one went too";
  EXPECT_TRUE(exists(tmp.File("zel-deep"))) << "the refused entry stays";

  // The next pass refuses it again, and only it.
  TmpCleanup again;
  // The refused entry is still stale, so a second pass refuses it again and has nothing else to
  // remove.
  ASSERT_TRUE(cleanupStaleTmpEntries(tmp.path(), hours(4), &again).ok());
  EXPECT_EQ(again.Removed, 0);
  EXPECT_EQ(again.Refused, done.Refused);
}

// A file system mounted on an entry is not entered; needs a private mount
// namespace, so it runs the clean-up through the agent in `unshare -m`.
TEST(TmpCleanupTest, DoesNotCrossIntoAnotherFileSystem) {
  // Skipped unless running as root and unshare -m works, since the test mounts a file system.
  if (::geteuid() != 0 || RunProcess({"/usr/bin/unshare", "-m", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "needs root and unshare -m";
  }
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.File("zel-mnt"), 0755).ok());
  // Sorted after the mount: the refused entry must not keep it.
  mkfile(tmp.File("zel-old"));
  // set -e makes any failed step fail the whole script; touch runs after the mount, so it ages the
  // mounted root; the final test -f prints INSIDE-KEPT only if the file on the mount survived the
  // agent's pass.
  std::string script = "set -e; mount -t tmpfs -o size=1m tmpfs '" + tmp.File("zel-mnt") + "'; echo data > '" +
                       tmp.File("zel-mnt/inside") + "'; touch -d '5 hours ago' '" + tmp.File("zel-mnt") + "' '" +
                       tmp.File("zel-old") + "'; '" + testsupport::AgentBinary() +
                       "' monitor-once -state-dir '' -cleanup-docker=false -disk-warn-percent 1 "
                       "-disk-cleanup-percent 1 -disk-path '" +
                       tmp.path() + "' -tmp-dir '" + tmp.path() + "'; test -f '" + tmp.File("zel-mnt/inside") +
                       "' && echo INSIDE-KEPT";
  // Private propagation keeps the tmpfs out of the outer namespace, and it vanishes when the shell
  // exits.
  auto r = RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("refusing to cross into another file system"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INSIDE-KEPT"), std::string::npos) << r.out;
  // removed=1 counts only zel-old; the mount point is refused rather than removed.
  EXPECT_NE(r.out.find("\"target\":\"" + tmp.path() + " removed=1\",\"reason\""), std::string::npos) << r.out;
  EXPECT_FALSE(exists(tmp.File("zel-old"))) << "the entry after the refused mount went";
  // Outside the namespace, zel-mnt is the plain empty directory, so the file written on the tmpfs
  // is not visible here.
  EXPECT_FALSE(exists(tmp.File("zel-mnt/inside"))) << "the mount stayed private";
}

}  // namespace
}  // namespace zel::hostagent
