// The start-up swap of a staged executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/files.h"
#include "support/process.h"

namespace zel::app {
namespace {

std::string Read(const std::string& path) {
  auto got = base::ReadFile(path);
  return got.ok() ? *got : "<" + got.error().message() + ">";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StagedSwap, TakesOnlyARegularFileOfTheExecutablesOwner) {
  struct Case {
    const char* name;
    // plant prepares exe + ".next" next to a victim file; returns false to skip.
    std::function<void(const std::string& exe, const std::string& victim)> plant;
    bool swapped;
    const char* said = "";  // the line on standard error when it is left
  };
  const std::vector<Case> cases = {
      {"regular file is swapped in",
       [](const std::string& exe, const std::string&) { ASSERT_FALSE(base::WriteFile(exe + ".next", "new", 0600)); },
       true},
      {"link is left alone",
       [](const std::string& exe, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), (exe + ".next").c_str()), 0);
       },
       false, "was not put in place: it is not a regular file\n"},
      {"directory is left alone",
       [](const std::string& exe, const std::string&) { ASSERT_FALSE(base::MkdirAll(exe + ".next", 0755)); }, false,
       "was not put in place: it is not a regular file\n"},
      {"file of another owner is left alone",
       [](const std::string& exe, const std::string&) {
         ASSERT_FALSE(base::WriteFile(exe + ".next", "new", 0600));
         if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
         ASSERT_EQ(::chown((exe + ".next").c_str(), 65534, 65534), 0);
       },
       false, "was not put in place: it is not owned by the executable's owner\n"},
      {"immutable executable: the staged file waits for the next start",
       [](const std::string& exe, const std::string&) {
         ASSERT_FALSE(base::WriteFile(exe + ".next", "new", 0600));
         if (testsupport::RunProcess({"/usr/bin/chattr", "+i", exe}).exit_code != 0) {
           GTEST_SKIP() << "this file system cannot make a file immutable";
         }
       },
       false, "was not put in place: it cannot be renamed over the executable: Operation not permitted\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    const std::string exe = dir.File("zel-host-agent");
    const std::string victim = dir.File("victim");
    ASSERT_FALSE(base::WriteFile(exe, "old", 0755));
    ASSERT_FALSE(base::WriteFile(victim, "precious", 0600));
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    tc.plant(exe, victim);
    if (::testing::Test::IsSkipped()) continue;
    ::testing::internal::CaptureStderr();
    stagedSwap(exe);
    const std::string said = ::testing::internal::GetCapturedStderr();
    (void)testsupport::RunProcess({"/usr/bin/chattr", "-i", exe});
    if (tc.swapped) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, "zel-host-agent: the staged update " + exe + ".next " + tc.said) << "one line";
    }
    EXPECT_EQ(Read(exe), tc.swapped ? "new" : "old");
    EXPECT_EQ(ModeOf(exe), 0755u);
    EXPECT_EQ(Read(victim), "precious");
    EXPECT_EQ(ModeOf(victim), 0600u) << "the link's target keeps its mode";
    EXPECT_EQ(base::FileExists(exe + ".next"), !tc.swapped);
    EXPECT_FALSE(base::FileExists(exe + ".old"));
  }
}

}  // namespace
}  // namespace zel::app
