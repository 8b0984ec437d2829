// zel-control-sim serves the update paths of the control API over the fabric
// from a work directory until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sign/args.h"
#include "sim/control_sim.h"
#include "sim/fleet_cli.h"

namespace {

// Serve's usage; every help or error path prints it followed by the fleet usage.
const char kUsage[] =
    "usage: zel-control-sim serve --work DIR [--listen HOST:PORT] [--cluster-id ID] [--node-id ID]\n"
    "                             [--node-name NAME] [--no-demo-plan] [--quiet]\n"
    "\n"
    "Starts a QUIC fabric server for \"control-api\", \"update-cache\" and \"update-store\" and\n"
    "prepares DIR: authority.key/.pub, registry-records.json (signed, pinning the server's\n"
    "certificate), state/identity.json, plans/<node-id>.json, artifacts/, status.jsonl.\n"
    "The listen address defaults to 127.0.0.1 with a free port. SIGINT or SIGTERM stops it.\n";

// Errors after the arguments are parsed exit with 1; usage errors exit with 2.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zel-control-sim: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // No arguments sends the usage to stderr with exit 2, while an explicit help request sends it to
  // stdout with exit 0.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    std::fputs(zel::controlsim::kFleetUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Fleet commands are checked before serve and get the remaining arguments without the command
  // word.
  if (zel::controlsim::IsFleetCommand(args[0])) {
    return zel::controlsim::RunFleetCommand(args[0], {args.begin() + 1, args.end()});
  }
  if (args[0] != "serve") {
    std::fprintf(stderr, "zel-control-sim: unknown command %s\n%s%s", args[0].c_str(), kUsage,
                 zel::controlsim::kFleetUsage);
    return 2;
  }
  // The first list holds options that take a value, the second holds bare flags.
  zel::sign::Args opts({"work", "listen", "cluster-id", "node-id", "node-name"}, {"no-demo-plan", "quiet"});
  if (auto err = opts.Parse({args.begin() + 1, args.end()})) {
    std::fprintf(stderr, "zel-control-sim: %s\n%s", err.message().c_str(), kUsage);
    return 2;
  }
  // Only --work is required; every other option falls back to the SimOptions default passed to
  // Get.
  if (auto err = opts.Require({"work"})) return Fail(err.message());

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Static so the capture-free lambdas can use it; it keeps lines from the Events and Log
  // callbacks and main's own prints from interleaving.
  static std::mutex outMu;
  zel::controlsim::SimOptions so;
  so.WorkDir = opts.Get("work");
  so.ListenAddr = opts.Get("listen", so.ListenAddr);
  so.ClusterID = opts.Get("cluster-id", so.ClusterID);
  so.NodeID = opts.Get("node-id", so.NodeID);
  so.NodeName = opts.Get("node-name", so.NodeName);
  so.DemoPlan = !opts.Has("no-demo-plan");
  // What a rollout does is said even when requests are not.
  so.Events = [](const std::string& line) {
    std::lock_guard lk(outMu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  // --quiet leaves Log unset, so only the Events lines are printed.
  if (!opts.Has("quiet")) {
    so.Log = [](const std::string& line) {
      std::lock_guard lk(outMu);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  }
  // On failure nothing has been printed yet apart from the error, which exits with 1.
  auto sim = zel::controlsim::ControlSim::Start(so);
  if (!sim.ok()) return Fail(sim.error().message());
  // A reference into sim, valid only while sim is alive.
  const auto& p = (*sim)->Paths();
  {
    std::lock_guard lk(outMu);
    std::printf("listen=%s cert_sha256=%s\n", (*sim)->Addr().c_str(), (*sim)->CertSHA256().c_str());
    std::printf("cluster_id=%s node_id=%s authority_fingerprint=%s\n", so.ClusterID.c_str(), so.NodeID.c_str(),
                (*sim)->Key().Fingerprint().c_str());
    std::printf("records=%s\n", p.RecordsFile.c_str());
    std::printf("state_dir=%s\n", p.StateDir.c_str());
    std::printf("plans=%s artifacts=%s status_log=%s\n", p.PlansDir.c_str(), p.ArtifactsDir.c_str(),
                p.StatusLog.c_str());
    // "ready" comes after every path, so a process reading stdout can wait for it and then parse
    // the lines above it.
    std::printf("ready\n");
    std::fflush(stdout);
  }
  int sig = 0;
  // Blocks main until SIGINT or SIGTERM and stores which one arrived in sig.
  sigwait(&set, &sig);
  (*sim)->Close();
  {
    std::lock_guard lk(outMu);
    std::printf("stopped signal=%d\n", sig);
    std::fflush(stdout);
  }
  return 0;
}
