// The main job, scripts/run.sh, end to end against the test's Docker engine
// and the already-built tree: every step must announce itself, pass its own
// checks, and leave nothing behind but its logs.
#include <gtest/gtest.h>
#include <libgen.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "support/docker_helper.h"
#include "support/process.h"

namespace zel {
namespace {

using testsupport::Docker;
using testsupport::RunProcess;

std::string Parent(const std::string& path) {
  std::string copy = path;
  return ::dirname(copy.data());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Announced holds the "== step N: ..." lines in order.
std::vector<std::string> Announced(const std::string& out) {
  std::vector<std::string> steps;
  for (const auto& l : Lines(out)) {
    if (base::HasPrefix(l, "== step ")) steps.push_back(l.substr(0, l.find(':')));
  }
  return steps;
}

TEST(DemoE2E, RunShowsEveryStepAndCleansUp) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  // The second host agent the script delivers to a copy of this build's.
  const char* nextAgent = std::getenv("ZEL_DEMO_NEXT_AGENT");
  if (nextAgent == nullptr || *nextAgent == '\0') {
    if (std::getenv("ZEL_REQUIRE_DOCKER")) FAIL() << "ZEL_DEMO_NEXT_AGENT is not set";
    GTEST_SKIP() << "ZEL_DEMO_NEXT_AGENT is not set: scripts/demo-agent.sh builds it, scripts/test.sh names it";
  }
  const std::string source = Parent(ZEL_TESTDATA_DIR);
  const std::string build = Parent(ZEL_TOOLS_BIN_DIR);
  auto versionOf = [](const std::string& agent) {
    auto v = RunProcess({agent, "-version"}, {});
    EXPECT_EQ(v.exit_code, 0) << agent << ": " << v.err;
    return base::TrimSpace(v.out);
  };
  const std::string installed = versionOf(build + "/src/zel-host-agent");
  const std::string next = versionOf(nextAgent);
  ASSERT_NE(installed, next);
  testsupport::TempDir work;
  auto r = RunProcess({"/bin/bash", source + "/scripts/run.sh"},
                      {"ZEL_DEMO_SKIP_SETUP=1", "ZEL_DEMO_BUILD_DIR=" + build, "ZEL_DEMO_WORK=" + work.path(),
                       std::string("ZEL_DEMO_NEXT_AGENT=") + nextAgent});
  const std::string all = r.out + r.err;
  ASSERT_EQ(r.exit_code, 0) << all;
  EXPECT_EQ(all.find("FAILED"), std::string::npos) << all;

  EXPECT_EQ(Announced(r.out), (std::vector<std::string>{"== step 1", "== step 2", "== step 3", "== step 4", "== step 5",
                                                        "== step 6", "== step 7", "== step 8", "== step 9"}))
      << r.out;
  // The outcomes the steps promise, as the script reports them.
  for (const std::string& want : std::vector<std::string>{
           "  the token in the dry run: ZEL_JOIN_TOKEN=***\n",
           "  ok: v1 is running\n",
           "  simulator status log: planned/accepted download/started download/succeeded health_check/succeeded\n",
           "  ok: v2 is running again\n",
           "  simulator status log: planned/accepted download/started download/succeeded apply/failed\n",
           "reason=not_running success=True\n",
           // The real second build, delivered in place and then staged.
           "  ok: the copy is the published executable, byte for byte\n",
           "  ok: the copy now prints " + next + "\n",
           "  ok: the simulator saw the download and the replace\n",
           "  ok: the new agent's status exits 0\n",
           "  ok: the .next is the published executable, byte for byte\n",
           "  ok: a start while it is locked runs " + installed + "\n",
           "  ok: saying why in one line\n",
           "  ok: the .next is gone and no .old is left\n",
           "  ok: the next start prints " + next + "\n",
           "  ok: two runs, both with nothing to do\n",
           "  ok: the previous container waits aside, stopped\n",
           "  ok: after SIGTERM the replace goes on (it ends or goes back on its own)\n",
           "  ok: it says what it repaired\n",
           "  ok: v2.1 is running\n",
           "  ok: nothing is left aside\n",
           "  ok: the restarted loop asked for its plan as 2.2.0\n",
           "  ok: it says 2.2.0 already runs\n",
           "  ok: the container was not re-created\n",
           "  ok: the join token appears in no log\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
  }

  // The summary: one "ok" row per step, and the logs it points to.
  std::vector<std::string> rows;
  bool inSummary = false;
  for (const auto& l : Lines(r.out)) {
    if (l == "== summary") inSummary = true;
    if (inSummary && l.size() > 2 && l[0] >= '1' && l[0] <= '9' && l[1] == ' ') rows.push_back(l.substr(0, 12));
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"1     ok    ", "2     ok    ", "3     ok    ", "4     ok    ", "5     ok    ",
                                      "6     ok    ", "7     ok    ", "8     ok    ", "9     ok    "}))
      << r.out;
  for (const char* log : {"step1.log", "step9.log", "control-sim.log", "summary.txt", "update-loop.out"}) {
    EXPECT_TRUE(base::FileExists(work.File(std::string("logs/") + log))) << log;
  }

  // Only the logs stay: no container, no image the script made, no scratch.
  bool ok = true;
  Docker({"inspect", "zel-node-agent-demo"}, &ok);
  EXPECT_FALSE(ok) << "the demo container is gone";
  EXPECT_EQ(base::TrimSpace(Docker({"images", "-q", "--filter", "label=zel.demo=node-agent"})), "");
  EXPECT_FALSE(base::FileExists(work.File("sim")));
  EXPECT_FALSE(base::FileExists(work.File("scratch")));
}

}  // namespace
}  // namespace zel
