// The Debian packages and the documentation they carry: the manual page lists
// every option that each command's -h lists, and the package installs, runs
// and removes cleanly on a real Debian root.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/systemd_container.h"

namespace zel {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

// commandNames reads the command list from the usage text.
std::vector<std::string> commandNames() {
  // Running the agent with no arguments prints usage to stderr. Each line that starts with two
  // spaces and the executable name yields the next word, so "  zel-host-agent status
  // -container-name NAME" gives "status".
  ProcessResult r = RunProcess({testsupport::AgentBinary()});
  std::vector<std::string> out;
  std::istringstream in(r.err);
  std::string line;
  const std::string prefix = "  zel-host-agent ";
  while (std::getline(in, line)) {
    // rfind(prefix, 0) == 0 is a starts-with test. If no space follows the command, find returns
    // npos and the length wraps, so substr keeps the rest of the line.
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
  }
  return out;
}

// helpOptions lists the option names of "CMD -h".
std::set<std::string> helpOptions(const std::string& cmd) {
  ProcessResult r = RunProcess({testsupport::AgentBinary(), cmd, "-h"});
  std::set<std::string> out;
  // Both streams are read because the help text may go to either one.
  std::istringstream in(r.out + r.err);
  std::string line;
  while (std::getline(in, line)) {
    // Option lines start with two spaces and a dash, and substr from 3 drops the dash, so "
    // -container-name string" yields "container-name".
    if (line.rfind("  -", 0) == 0) out.insert(line.substr(3, line.find(' ', 3) - 3));
  }
  return out;
}

// manOptions reads the rendered page's options per command section.
std::map<std::string, std::set<std::string>> manOptions(const std::string& rendered) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(rendered);
  std::string line, section;
  bool inCommands = false;
  while (std::getline(in, line)) {
    // Only lines under the COMMANDS heading count. Any other unindented, non-empty line is a new
    // heading and ends that part.
    if (line == "COMMANDS")
      inCommands = true;
    else if (!line.empty() && line[0] != ' ' && line[0] != '\t')
      inCommands = false;
    if (!inCommands) continue;
    // A line indented exactly three spaces names a command. The size check keeps a bare
    // three-space line from being indexed past its end.
    if (line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ') section = line.substr(3);
    // A line indented seven spaces then a dash is an option of the current command, so "
    // -dry-run ..." under "   update-host-agent" adds "dry-run". Options seen before any command
    // name are dropped.
    if (line.rfind("       -", 0) == 0 && !section.empty()) {
      out[section].insert(
          line.substr(8, line.find(' ', 8) == std::string::npos ? std::string::npos : line.find(' ', 8) - 8));
    }
  }
  return out;
}

TEST(Documentation, ManualPageListsEveryOptionOfEveryCommand) {
  std::string page = std::string(ZEL_DOCS_DIR_PATH) + "/zel-host-agent.1.gz";
  // The page is rendered wide so option lines stay whole, and col -b strips overstrike backspaces
  // so headings compare as plain text.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "gzip -dc '" + page + "' | MANWIDTH=200 man -l - | col -b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto man = manOptions(r.out);
  std::vector<std::string> cmds = commandNames();
  // A fixed count catches a broken usage parse, which would otherwise shrink the loop below to
  // checking fewer commands.
  ASSERT_EQ(cmds.size(), 11u);
  for (const std::string& cmd : cmds) {
    SCOPED_TRACE(cmd);
    std::set<std::string> help = helpOptions(cmd);
    // An empty help set would equal an empty man section, so it is refused on its own.
    EXPECT_FALSE(help.empty());
    // man[cmd] inserts an empty set for a command the page lacks, so the comparison fails instead
    // of throwing.
    EXPECT_EQ(man[cmd], help);
  }
}

// The page's header names the version that the executable's -version prints.
TEST(Documentation, ManualPageShowsTheVersion) {
  ProcessResult v = RunProcess({testsupport::AgentBinary(), "-version"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, std::string(ZEL_EXPECTED_VERSION) + "\n");
  std::string page = std::string(ZEL_DOCS_DIR_PATH) + "/zel-host-agent.1.gz";
  // The first line of the raw page is its roff .TH header, checked as source before rendering.
  ProcessResult th = RunProcess({"/bin/sh", "-c", "gzip -dc '" + page + "' | head -n 1"});
  ASSERT_EQ(th.exit_code, 0) << th.err;
  EXPECT_EQ(th.out, ".TH ZEL-HOST-AGENT 1 \"\" \"zel-host-agent " + std::string(ZEL_EXPECTED_VERSION) +
                        "\" \"User Commands\"\n");
  ProcessResult r = RunProcess({"/bin/sh", "-c", "gzip -dc '" + page + "' | MANWIDTH=200 man -l - | col -b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("zel-host-agent " + std::string(ZEL_EXPECTED_VERSION)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zel-host-agent -version"), std::string::npos) << "the synopsis lists it";
}

TEST(Documentation, CompletionOffersCommandsAndOptions) {
  std::string script = std::string(ZEL_DOCS_DIR_PATH) + "/zel-host-agent";
  // The completion script is sourced and its function called twice with COMP_WORDS and COMP_CWORD
  // set as bash would set them: once to complete the command word "upd", then to complete "-con"
  // after "status". Each echo prints COMPREPLY on one line.
  ProcessResult r = RunProcess(
      {"/bin/bash", "-c",
       "source '" + script +
           "'; COMP_WORDS=(zel-host-agent upd); COMP_CWORD=1; _zel_host_agent; echo \"${COMPREPLY[*]}\"; "
           "COMP_WORDS=(zel-host-agent status -con); COMP_CWORD=2; _zel_host_agent; echo \"${COMPREPLY[*]}\""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "update-host-agent update-host-agent-loop update update-loop\n-container-name\n");
}

// The packages are built by the test command (scripts/package.sh) into
// ZEL_PACKAGE_DIR; installed on a throw-away overlay of the Debian root.
TEST(Package, InstallsRunsAndRemovesCleanly) {
  ZEL_REQUIRE_SYSTEMD_OR_SKIP();
  const char* dir = std::getenv("ZEL_PACKAGE_DIR");
  if (!dir) {
    // With ZEL_REQUIRE_SYSTEMD set, a missing package directory fails the test instead of skipping
    // it.
    if (std::getenv("ZEL_REQUIRE_SYSTEMD")) FAIL() << "ZEL_PACKAGE_DIR is not set";
    GTEST_SKIP() << "ZEL_PACKAGE_DIR is not set: scripts/test.sh builds the packages";
  }
  testsupport::TempDir share;
  // The shell expands *.deb. With no match, cp gets the literal name and fails, so an empty
  // directory stops the test here.
  ProcessResult cp = RunProcess({"/bin/sh", "-c", std::string("cp '") + dir + "'/*.deb '" + share.path() + "'/"});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;
  testsupport::SystemdContainer box;
  std::string why;
  ASSERT_TRUE(box.Boot(share.path(), &why)) << why;

  // Shell runs through a shell, so the globs expand inside the container, where the copied
  // packages are read from /share.
  ProcessResult install = box.Shell("dpkg -i /share/zel-host-agent_*.deb /share/zel-host-agent-tools_*.deb");
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ProcessResult usage = box.Exec({"zel-host-agent"});
  // With no arguments the installed executable exits 2 with usage, which shows it is found on
  // PATH.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("usage:\n  zel-host-agent install -join-bundle FILE"), std::string::npos) << usage.err;
  // The package is versioned as the agent it carries.
  ProcessResult version = box.Exec({"/usr/bin/zel-host-agent", "-version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  ProcessResult packaged = box.Exec({"dpkg-query", "-W", "-f=${Version}\n", "zel-host-agent"});
  ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
  // This keeps the equality below from passing when both outputs are empty.
  EXPECT_NE(version.out, "");
  EXPECT_EQ(packaged.out, version.out);
  ProcessResult status = box.Exec({"/usr/bin/zel-host-agent", "status", "-h"});
  EXPECT_NE((status.out + status.err).find("-container-name"), std::string::npos);
  // 127 is the usual exit status for a command that is not found, so this checks that zel-sign is
  // installed, whatever its -h returns.
  EXPECT_EQ(box.Exec({"zel-sign", "keygen", "-h"}).exit_code == 127, false);
  for (const char* path :
       {"/usr/share/man/man1/zel-host-agent.1.gz", "/usr/share/bash-completion/completions/zel-host-agent"}) {
    EXPECT_EQ(box.Exec({"test", "-f", path}).exit_code, 0) << path;
  }

  ProcessResult remove = box.Shell("dpkg -r zel-host-agent-tools zel-host-agent");
  ASSERT_EQ(remove.exit_code, 0) << remove.out << remove.err;
  // After removal, both the executable and the manual page must be gone from the root.
  EXPECT_NE(box.Exec({"test", "-e", "/usr/bin/zel-host-agent"}).exit_code, 0);
  EXPECT_NE(box.Exec({"test", "-e", "/usr/share/man/man1/zel-host-agent.1.gz"}).exit_code, 0);
  EXPECT_NE(box.Exec({"dpkg", "-s", "zel-host-agent"}).exit_code, 0);
}

}  // namespace
}  // namespace zel
