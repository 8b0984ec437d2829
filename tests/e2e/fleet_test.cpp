// A small fleet, end to end: scripts/fleet.sh runs six real update loops
// against the simulator, each driving its own fake Docker engine. The broken
// release must stop at its canary and be rolled back there, the good one
// must reach every node although two agents are killed -9 in the middle,
// and what every node runs, stores and last reported must agree. The
// outcome is read back from the nodes' own files, not only from the
// script's report.
#include <gtest/gtest.h>
#include <libgen.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/process.h"

namespace zel {
namespace {

using base::json::Value;
using testsupport::RunProcess;

std::string Parent(const std::string& path) {
  std::string copy = path;
  return ::dirname(copy.data());
}

Value ReadJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.ok()) << path;
  if (!text.ok()) return Value::Null();
  auto v = base::json::Parse(*text);
  EXPECT_TRUE(v.ok()) << path << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? *v : Value::Null();
}

std::string Text(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr ? f->Text() : "";
}

std::vector<std::string> Strings(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const Value* f = v.Find(key); f != nullptr) {
    for (const auto& item : f->Items()) out.push_back(item.Text());
  }
  return out;
}

// The container the node's fake engine keeps under the node's name.
Value EngineContainer(const std::string& nodeDir, const std::string& name) {
  Value engine = ReadJSON(nodeDir + "/docker/engine.json");
  if (const Value* cs = engine.Find("containers"); cs != nullptr) {
    for (const auto& c : cs->Items()) {
      if (Text(c, "name") == name) return c;
    }
  }
  return Value::Null();
}

TEST(FleetE2E, BrokenReleaseStopsAtCanariesGoodOneReachesEveryNode) {
  const std::string source = Parent(ZEL_TESTDATA_DIR);
  const std::string build = Parent(ZEL_TOOLS_BIN_DIR);
  testsupport::TempDir work;
  auto r = RunProcess({"/bin/bash", source + "/scripts/fleet.sh", "6", "--kill", "2", "--idle-seconds", "3", "--work",
                       work.path(), "--build-dir", build});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const Value report = ReadJSON(work.File("report.json"));
  const Value state = ReadJSON(work.File("sim/fleet-state.json"));
  const Value* broken = report.Find("rollout_broken");
  ASSERT_NE(broken, nullptr);
  const std::vector<std::string> canaries = Strings(*broken, "canaries");
  // 10 % of six nodes is one canary, and it was the only node to try.
  ASSERT_EQ(canaries.size(), 1u);
  EXPECT_EQ(Strings(*broken, "tried"), canaries);
  EXPECT_EQ(Strings(*broken, "rolled_back"), canaries);
  EXPECT_TRUE(Strings(*broken, "touched_outside_canaries").empty());
  EXPECT_NE(Text(*broken, "stop_event").find("stage=stopped reason=canary_failed node=" + canaries[0]),
            std::string::npos)
      << Text(*broken, "stop_event");

  // The simulator's own account: the broken rollout stopped, the good one
  // went from its canary to every node.
  const std::vector<std::string> events = Strings(state, "events");
  auto has = [&events](const std::string& prefix) {
    for (const auto& e : events) {
      if (base::HasPrefix(e, prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("rollout=r1-broken stage=stopped reason=canary_failed"));
  EXPECT_FALSE(has("rollout=r1-broken stage=all"));
  EXPECT_TRUE(has("rollout=r2-good stage=all"));
  EXPECT_TRUE(has("rollout=r2-good stage=done nodes=6"));
  EXPECT_EQ(Strings(*report.Find("rollout_good"), "killed").size(), 2u);

  // Every node, from its own files: the engine runs the good version, the
  // stored state says so, and the simulator heard it.
  const Value fleet = ReadJSON(work.File("sim/fleet.json"));
  ASSERT_EQ(fleet.Find("nodes")->Items().size(), 6u);
  for (const auto& n : fleet.Find("nodes")->Items()) {
    const std::string id = Text(n, "node_id");
    SCOPED_TRACE(id);
    const std::string nodeDir = work.File("nodes/" + id);
    const Value c = EngineContainer(nodeDir, "zel-node-agent-" + id);
    EXPECT_EQ(Text(c, "image"), "zel-node-agent:1.2.0");
    EXPECT_TRUE(c.Find("running") != nullptr && c.Find("running")->AsBool());
    EXPECT_EQ(EngineContainer(nodeDir, "zel-node-agent-" + id + "-zel-previous").kind(), base::json::Kind::kNull)
        << "a previous container was left aside";
    EXPECT_EQ(Text(ReadJSON(nodeDir + "/state/host-update-state.json"), "current_version"), "1.2.0");
    EXPECT_EQ(Text(*state.Find("nodes")->Find(id), "version"), "1.2.0");
  }
  for (const auto& row : report.Find("node_rows")->Items()) {
    EXPECT_TRUE(row.Find("agree")->AsBool()) << Text(row, "node");
  }
}

}  // namespace
}  // namespace zel
