// zel-test-fabric runs the test fabric server until SIGINT/SIGTERM, printing
// its address and certificate pin.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testfabric/test_fabric_server.h"

int main(int argc, char** argv) {
  zel::testfabric::ServerOptions opts;
  zel::testfabric::Mode mode = zel::testfabric::Mode::Normal;
  // Options are read in order, so the last mode flag wins; --listen without a value falls through
  // to the usage error.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      opts.ListenAddr = argv[++i];
    } else if (a == "--silent") {
      mode = zel::testfabric::Mode::Silent;
    } else if (a == "--garbage") {
      mode = zel::testfabric::Mode::Garbage;
    } else {
      std::fprintf(stderr, "usage: zel-test-fabric [--listen host:port] [--silent|--garbage]\n");
      return 2;
    }
  }
  // Blocked before Start so the server's threads inherit the mask and only sigwait receives these
  // signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto srv = zel::testfabric::TestFabricServer::Start(opts);
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  (*srv)->SetMode(mode);
  // The mode is set before this line is printed, so a client that waits for it sees the chosen
  // behaviour.
  std::printf("addr=%s pin=%s\n", (*srv)->Addr().c_str(), (*srv)->CertSHA256().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Close();
  return 0;
}
