// Session tickets and early data against the test fabric server: a ticket
// from a full handshake resumes the session and carries the first request in
// 0-RTT; a server that refuses it (a restart's new key, a ticket it never
// issued) gets the request again after a full handshake, checked as always.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fabric/frame.h"
#include "quic/pinned_tls.h"
#include "quic/quic.h"
#include "testfabric/test_fabric_server.h"

namespace zel::quic {
namespace {

using namespace std::chrono_literals;

// TicketOf waits for the ticket the server sends after the handshake.
std::string TicketOf(QuicConn& conn, int64_t* expires) {
  auto until = base::Clock::now() + 20s;
  for (;;) {
    std::string t = conn.SessionTicket(expires);
    if (!t.empty() || base::Clock::now() > until) return t;
    std::this_thread::sleep_for(1ms);
  }
}

// Exchange sends one ping on a new stream of conn (one that may carry early
// data with early) and returns the pong.
base::Result<fabric::Frame> Exchange(QuicConn& conn, const base::Context& ctx, uint64_t seq, bool early = false) {
  auto s = conn.OpenStream(ctx, early);
  if (!s.ok()) return s.error();
  (*s)->SetReadDeadline(base::Clock::now() + 20s);
  fabric::Frame ping{.Type = fabric::FramePing, .Sequence = seq, .Payload = "ping " + std::to_string(seq)};
  if (base::Error err = fabric::WriteFrame(**s, ping)) return err;
  return fabric::ReadFrame(**s);
}

std::unique_ptr<testfabric::TestFabricServer> Serve(const testfabric::SelfSignedCert& cert) {
  testfabric::ServerOptions opts;
  opts.Cert = cert;
  auto srv = testfabric::TestFabricServer::Start(opts);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

TEST(QuicResumption, EarlyDataIsAnsweredOrSentAgainAfterAFullHandshake) {
  auto cert = testfabric::GenerateSelfSignedCert();
  auto otherCert = testfabric::GenerateSelfSignedCert();
  ASSERT_TRUE(cert.ok() && otherCert.ok());
  auto issuer = Serve(*cert);
  ASSERT_TRUE(issuer);
  auto ctx = base::Context::Background().WithTimeout(30s);

  // A full handshake yields a ticket that expires within the week.
  const auto before = std::time(nullptr);
  auto first = QuicConn::Dial(ctx, issuer->Addr(), PinnedTLS(cert->SHA256Hex), QUICConfig{});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto pong = Exchange(**first, ctx, 1);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  int64_t expires = 0;
  const std::string ticket = TicketOf(**first, &expires);
  ASSERT_FALSE(ticket.empty());
  // GnuTLS gives tickets six hours unless told otherwise.
  EXPECT_NEAR(static_cast<double>(expires - before), 6 * 3600, 5);
  EXPECT_EQ(issuer->EarlyDataStreams(), 0u);
  (*first)->CloseWithError(0, "done");

  auto restarted = Serve(*cert);  // same certificate, new ticket key
  auto impostor = Serve(*otherCert);
  ASSERT_TRUE(restarted && impostor);

  struct Case {
    const char* name;
    testfabric::TestFabricServer* server;
    std::string ticket;
    bool early;
    size_t wantEarly;         // streams the server saw in 0-RTT
    bool earlyStream = true;  // the stream asks for early data
    std::string wantErr{};
  };
  std::string garbage = ticket;
  for (size_t i = 56; i < garbage.size(); i++) garbage[i] = static_cast<char>(garbage[i] ^ 0x5a);
  const std::vector<Case> cases = {
      {.name = "the issuing server answers the early request",
       .server = issuer.get(),
       .ticket = ticket,
       .early = true,
       .wantEarly = 1},
      {.name = "the same ticket again in a new hello",
       .server = issuer.get(),
       .ticket = ticket,
       .early = true,
       .wantEarly = 1},
      {.name = "resumed without early data", .server = issuer.get(), .ticket = ticket, .early = false, .wantEarly = 0},
      {.name = "a stream that does not ask for early data waits for the handshake",
       .server = issuer.get(),
       .ticket = ticket,
       .early = true,
       .wantEarly = 0,
       .earlyStream = false},
      {.name = "a restarted server refuses the ticket: sent again",
       .server = restarted.get(),
       .ticket = ticket,
       .early = true,
       .wantEarly = 0},
      {.name = "a ticket GnuTLS cannot read: full handshake",
       .server = issuer.get(),
       .ticket = garbage,
       .early = true,
       .wantEarly = 0},
      {.name = "a ticket that is too short: full handshake",
       .server = issuer.get(),
       .ticket = ticket.substr(0, 56),
       .early = true,
       .wantEarly = 0},
      {.name = "another certificate at the address is still refused",
       .server = impostor.get(),
       .ticket = ticket,
       .early = true,
       .wantEarly = 0,
       .wantErr = "pin mismatch"},
  };
  uint64_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t earlyBefore = c.server->EarlyDataStreams();
    const size_t streamsBefore = c.server->StreamsAccepted();
    QUICTLSConfig tls = PinnedTLS(cert->SHA256Hex);
    tls.SessionTicket = c.ticket;
    tls.EarlyData = c.early;
    auto conn = QuicConn::Dial(ctx, c.server->Addr(), tls, QUICConfig{});
    base::Result<fabric::Frame> got = conn.ok() ? Exchange(**conn, ctx, ++seq, c.earlyStream) : conn.error();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      EXPECT_EQ(c.server->StreamsAccepted(), streamsBefore);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Type, fabric::FramePong);
    EXPECT_EQ(got->Sequence, seq);
    EXPECT_EQ(got->Payload, "ping " + std::to_string(seq));
    EXPECT_EQ(c.server->EarlyDataStreams() - earlyBefore, c.wantEarly);
    // Early or not, the server saw the request once.
    EXPECT_EQ(c.server->StreamsAccepted() - streamsBefore, 1u);
    // Every completed handshake hands out a fresh ticket.
    int64_t exp = 0;
    EXPECT_FALSE(TicketOf(**conn, &exp).empty());
    (*conn)->CloseWithError(0, "done");
  }
}

}  // namespace
}  // namespace zel::quic
