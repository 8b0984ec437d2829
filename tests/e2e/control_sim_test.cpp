// The simulator's answers to requests the agent would never send: whatever
// a peer asks, it serves only files of its plan and artifact directories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

struct Answer {
  int64_t status = 0;
  std::string error;  // the body's "error", or the forward envelope's
};

Answer Ask(controlsim::ControlSim& sim, const std::string& request) {
  Answer a;
  auto env = base::json::Parse(sim.Handle(request));
  EXPECT_TRUE(env.ok());
  if (!env.ok()) return a;
  if (const auto* e = env->Find("error")) {
    a.error = e->Text();
    return a;
  }
  const auto* payload = env->Find("payload");
  EXPECT_NE(payload, nullptr);
  if (payload == nullptr) return a;
  a.status = std::stoll(payload->Find("status_code")->Text());
  if (const auto* body = payload->Find("body"); body && body->Find("error")) a.error = body->Find("error")->Text();
  return a;
}

std::string Req(const std::string& method, const std::string& path, const std::string& body = "") {
  base::json::Value v = base::json::Value::Object();
  v.Set("method", base::json::Value::String(method));
  v.Set("path", base::json::Value::String(path));
  if (!body.empty()) v.Set("body", base::json::Value::Raw(body));
  return base::json::Encode(v);
}

TEST(ControlSim, RefusesWhatItDoesNotServe) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  // The work directory holds the private key next to the served directories.
  ASSERT_TRUE(base::FileExists(h.sim().Paths().KeyFile));
  const std::string base = "/clusters/cluster-e2e/nodes/node-1/updates/";
  struct Case {
    const char* name;
    std::string request;
    int64_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"node id with slash and question mark", Req("GET", "/clusters/cluster-e2e/nodes/node%2F1%3Fx/updates/plan"), 404,
       "no update plan for node node/1?x"},
      {"node id that names the parent directory", Req("GET", "/clusters/cluster-e2e/nodes/../updates/plan"), 404,
       "no update plan for node .."},
      {"artifact id that climbs to the private key", Req("GET", base + "artifacts/..%2Fauthority.key/content"), 404,
       "no artifact ../authority.key"},
      {"missing artifact", Req("GET", base + "artifacts/none/content"), 404, "no artifact none"},
      {"selector without version", Req("GET", base + "artifact/content?product=zel-node-agent"), 400,
       "artifact selector needs product and version"},
      {"another cluster", Req("GET", "/clusters/other/nodes/node-1/updates/plan"), 404, "unknown cluster other"},
      {"malformed escape", Req("GET", "/clusters/cluster-e2e/nodes/node%zz/updates/plan"), 400,
       "malformed path escape"},
      {"plan by POST", Req("POST", base + "plan", "{}"), 405, "method not allowed"},
      {"status by GET", Req("GET", base + "status"), 405, "method not allowed"},
      {"status body that is not an object", Req("POST", base + "status", "[1,2]"), 400,
       "status body must be a JSON object"},
      {"unknown path", Req("GET", base + "rollout"), 404, "no such path"},
      {"request that is not JSON", "not json", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Ask(h.sim(), c.request);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 0) {
      EXPECT_NE(a.error.find("control request is not JSON"), std::string::npos) << a.error;
    } else {
      EXPECT_EQ(a.error, c.error);
    }
  }
  EXPECT_EQ(h.sim().StatusReports(), 0u);
  EXPECT_FALSE(base::FileExists(h.sim().Paths().StatusLog));
}

}  // namespace
}  // namespace zel
