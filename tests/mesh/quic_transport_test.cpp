// QUICFabricTransport against the test fabric server on loopback: pinning,
// the connection cache and its limits, sessions and their failure modes.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/strings.h"
#include "quic_test_util.h"

namespace zel::mesh {
namespace {

using namespace testing;
using testfabric::Mode;

// "SHA256:AB:CD:..." form of a plain lower-case hex pin.
std::string ColonForm(const std::string& pin) {
  // Builds the prefixed form by putting a colon before every two-character pair after the first,
  // then upper-cases the whole string, so a pin "ab12" becomes "SHA256:AB:12". An odd-length pin
  // would end in a single-character pair.
  std::string out = "SHA256:";
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (i) out += ':';
    out += pin.substr(i, 2);
  }
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Three spellings of the server's real pin must all pass the handshake. A pin with one changed
// character, or only its first 62 characters, must fail with the same mismatch message. So the
// prefix, colons, case and surrounding blanks are normalised away, but the value and its full
// length are compared.
TEST(QuicTransportPins, HandshakeChecksThePinInEveryAcceptedForm) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  const std::string pin = srv->CertSHA256();
  std::string other = pin;
  // Replaces the first character with a different hex digit ('0' becomes '1', anything else
  // becomes '0'). The length stays the same, so only the value differs.
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string pin;
    std::string wantErr;  // empty: the session answers a ping
  };
  const Case cases[] = {
      {.name = "plain", .pin = pin, .wantErr = ""},
      {.name = "upper_colons_prefix", .pin = ColonForm(pin), .wantErr = ""},
      {.name = "lower_prefix_blanks", .pin = "  sha256:" + pin + " ", .wantErr = ""},
      {.name = "mismatch", .pin = other, .wantErr = "quic peer certificate fingerprint mismatch"},
      {.name = "truncated", .pin = pin.substr(0, 62), .wantErr = "quic peer certificate fingerprint mismatch"},
  };
  // A fresh transport per case keeps the Stats counters from carrying over, so exactly one
  // OpenFailures and zero Opens identify each failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tr = NewQUICFabricTransport();
    auto target = TargetFor(*srv);
    target.PeerCertSHA256 = c.pin;
    auto s = tr->Connect(Ctx(), target);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.wantErr);
      // A refused handshake is counted as an open failure and not as an open, so no connection is
      // cached for it.
      EXPECT_EQ(tr->Stats().OpenFailures, 1u);
      EXPECT_EQ(tr->Stats().Opens, 0u);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto pong = PingOnce(**s, 9);
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(pong->Type, fabric::FramePong);
    EXPECT_EQ(pong->Sequence, 9u);
    EXPECT_FALSE((*s)->Close());
    EXPECT_FALSE(tr->Close());
  }
}

// With an empty pin the transport checks the certificate chain instead. The server's self-signed
// certificate fails until it is given as a root, and even then it only passes for a matching
// server name.
TEST(QuicTransportPins, WithoutPinTheChainAndHostAreChecked) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto target = TargetFor(*srv);
  target.PeerCertSHA256 = "";
  // A self-signed certificate is not in the system's trust store.
  auto s = tr->Connect(Ctx(), target);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::HasPrefix(s.error().message(), "quic peer certificate verification failed")) << s.error().message();

  // Trusting it as a root passes the chain and the 127.0.0.1 address check;
  // the ALPN is filled in because the given configuration has none.
  QUICTLSConfig trusted;
  trusted.RootCAsPEM = srv->Cert().CertPEM;
  target.TLSConfig = trusted;
  auto ok = tr->Connect(Ctx(), target);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(PingOnce(**ok, 1).ok());

  // The same root does not make the certificate valid for another name.
  trusted.ServerName = "example.com";
  target.TLSConfig = trusted;
  target.PeerID = "peer-2";
  // This failure shows that the Connect runs its own handshake under the new ServerName rather
  // than opening a stream on the connection the previous Connect opened.
  auto wrongHost = tr->Connect(Ctx(), target);
  ASSERT_FALSE(wrongHost.ok());
  EXPECT_TRUE(base::HasPrefix(wrongHost.error().message(), "quic peer certificate verification failed"));
  (void)(*ok)->Close();
  (void)tr->Close();
}

// The server offers only h3 and not the fabric protocol, so the Connect fails and the server
// records no connection at all.
TEST(QuicTransportPins, ServerWithoutOurProtocolIsRefused) {
  auto srv = StartServer({.ALPN = {"h3"}});
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto s = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(srv->Connections().size(), 0u);
}

TEST(QuicTransportCache, SchemePinFormsAndPeerIDsShareOneConnectionAndPinsSplitThem) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto a = TargetFor(*srv);
  // Another registry endpoint (say update-cache beside control-api) at the
  // same address with the same certificate.
  auto b = TargetFor(*srv, "endpoint-update-cache");
  b.Endpoint = "quic://" + srv->Addr();
  b.PeerCertSHA256 = ColonForm(srv->CertSHA256());
  auto sa = tr->Connect(Ctx(), a);
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  auto sb = tr->Connect(Ctx(), b);
  ASSERT_TRUE(sb.ok()) << sb.error().message();
  EXPECT_TRUE(PingOnce(**sa, 1).ok());
  EXPECT_TRUE(PingOnce(**sb, 2).ok());
  EXPECT_EQ(srv->Connections().size(), 1u);
  auto st = tr->Stats();
  EXPECT_EQ(st.Opens, 1u);
  EXPECT_EQ(st.Reuses, 1u);
  EXPECT_EQ(st.StreamOpens, 2u);

  // Another pin is another key, so another connection (its own TLS
  // configuration lets the handshake pass).
  auto c = a;
  // Sixty-four 'e' characters make a well-formed pin that is not the server's, which gives a
  // distinct cache key. Opens rising to 2 and the server seeing a second connection confirm the
  // split.
  c.PeerCertSHA256 = std::string(64, 'e');
  QUICTLSConfig trusted;
  trusted.RootCAsPEM = srv->Cert().CertPEM;
  c.TLSConfig = trusted;
  auto sc = tr->Connect(Ctx(), c);
  ASSERT_TRUE(sc.ok()) << sc.error().message();
  EXPECT_TRUE(PingOnce(**sc, 3).ok());
  EXPECT_EQ(srv->Connections().size(), 2u);
  EXPECT_EQ(tr->Stats().Opens, 2u);
  // Each session Close releases its stream, so three closes give StreamCloses 3.
  for (auto* s : {&*sa, &*sb, &*sc}) EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(tr->Stats().StreamCloses, 3u);
  (void)tr->Close();
}

// One cached connection carries at most 64 sessions. The 65th Connect to the same target is
// refused with the stream-limit message and counted in StreamLimitRejects, and the server still
// sees only one connection.
TEST(QuicTransportCache, SixtyFifthSessionHitsTheStreamLimit) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  std::vector<std::shared_ptr<FabricTransportSession>> sessions;
  for (int i = 0; i < 64; i++) {
    auto s = tr->Connect(Ctx(), TargetFor(*srv));
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
    sessions.push_back(*s);
  }
  auto over = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "quic fabric stream limit reached");
  EXPECT_EQ(tr->Stats().StreamLimitRejects, 1u);
  const std::string counters = EncodeQUICFabricTransportStats(tr->Stats());
  // The encoded counters end with these three fields in this order. The rejected Connect did not
  // add to stream_opens, which stays at 64.
  EXPECT_NE(counters.find(R"("stream_opens":64,"stream_closes":0,"stream_limit_rejects":1})"), std::string::npos)
      << counters;
  // All 64 work at once on the one connection.
  for (size_t i = 0; i < sessions.size(); i++) {
    // PingOnce pops the next frame from the session's own queue. A pong with sequence i+1
    // therefore shows each frame reached the session whose stream carried the ping.
    auto pong = PingOnce(*sessions[i], i + 1);
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(pong->Sequence, i + 1);
  }
  // The connection stayed cached: freeing one session makes room.
  EXPECT_FALSE(sessions.back()->Close());
  // A second Close on the same session still returns success but releases nothing more, as the
  // StreamCloses of 1 below confirms.
  EXPECT_FALSE(sessions.back()->Close());  // once only: released one time
  sessions.pop_back();
  auto again = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(again.ok()) << again.error().message();
  sessions.push_back(*again);
  auto st = tr->Stats();
  EXPECT_EQ(st.Opens, 1u);
  // The 65 stream opens are the first 64 plus the one after the release. Opens still at 1 and a
  // single server connection show the freed slot was reused on the cached connection.
  EXPECT_EQ(st.StreamOpens, 65u);
  EXPECT_EQ(st.StreamCloses, 1u);
  EXPECT_EQ(srv->Connections().size(), 1u);
  for (auto& s : sessions) (void)s->Close();
  (void)tr->Close();
}

// A PeerID of only blanks makes the target uncacheable. Each Connect dials a private connection
// that the cache counters do not see, so Opens and StreamOpens stay 0. Closing a session closes
// its own connection with reason "closed" while the other connection stays up.
TEST(QuicTransportCache, TargetWithoutPeerIDIsDialledPerSessionAndClosedWithIt) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto target = TargetFor(*srv, "  ");
  auto s1 = tr->Connect(Ctx(), target);
  ASSERT_TRUE(s1.ok()) << s1.error().message();
  auto s2 = tr->Connect(Ctx(), target);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_TRUE(PingOnce(**s1, 1).ok());
  // The test waits rather than reading the list at once, since the server may not have registered
  // the second dial yet.
  ASSERT_TRUE(srv->WaitConnections(2, kWait));
  EXPECT_EQ(tr->Stats().Opens, 0u);
  EXPECT_EQ(tr->Stats().StreamOpens, 0u);
  auto conns = srv->Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_FALSE((*s1)->Close());
  // The test takes the first recorded server connection to be s1's, the session that dialled
  // first.
  ASSERT_TRUE(conns[0]->WaitClosed(Ctx()));
  EXPECT_EQ(conns[0]->PeerCloseReason().value_or("<none>"), "closed");
  EXPECT_FALSE(conns[1]->Closed());
  EXPECT_TRUE(PingOnce(**s2, 2).ok());
  EXPECT_FALSE((*s2)->Close());
  ASSERT_TRUE(conns[1]->WaitClosed(Ctx()));
}

// Eviction runs only inside a Connect. Long after the 150 ms TTL has passed, the idle connection
// is still open and IdleEvicted is 0. Only the next lookup closes it, with reason "idle".
TEST(QuicTransportCache, IdleConnectionIsPrunedAtTheNextLookupOnly) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  tr->IdleTTL = std::chrono::milliseconds(150);
  auto s = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(PingOnce(**s, 1).ok());
  EXPECT_FALSE((*s)->Close());
  ASSERT_TRUE(srv->WaitConnections(1, kWait));
  auto first = srv->Connections()[0];
  // Let the TTL pass: nothing prunes on a timer.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(first->Closed());
  EXPECT_EQ(tr->Stats().IdleEvicted, 0u);

  // A different PeerID shares the cache key, so this lookup finds the idle connection and evicts
  // it before s2's session is opened.
  auto s2 = tr->Connect(Ctx(), TargetFor(*srv, "peer-2"));
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_EQ(tr->Stats().IdleEvicted, 1u);
  ASSERT_TRUE(first->WaitClosed(Ctx()));
  EXPECT_EQ(first->PeerCloseReason().value_or("<none>"), "idle");
  // A connection with an open session is never idle.
  std::this_thread::sleep_for(400ms);
  // s2's connection has also been past the TTL for 400 ms. Its open session keeps it from counting
  // as idle, so IdleEvicted stays at 1 and s2 still answers.
  auto s3 = tr->Connect(Ctx(), TargetFor(*srv, "peer-3"));
  ASSERT_TRUE(s3.ok());
  EXPECT_EQ(tr->Stats().IdleEvicted, 1u);
  EXPECT_TRUE(PingOnce(**s2, 2).ok());
  (void)(*s2)->Close();
  (void)(*s3)->Close();
  (void)tr->Close();
}

// Both Connect calls miss the cache and dial. The transport keeps one connection and closes the
// other locally with reason "duplicate connection". The second session is placed on the surviving
// connection, which Stats records as one Open and one Reuse.
TEST(QuicTransportCache, ConcurrentFirstConnectsKeepOneConnection) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  // Both dials start before either finishes, so both miss the cache.
  std::latch bothDialling(2);
  std::mutex mu;
  std::vector<std::shared_ptr<QuicConn>> dialled;
  // DialAddr is replaced so each dial waits at the latch until both threads are dialling. It then
  // performs the real QuicConn::Dial, using a default QUICConfig when none is given, and records
  // every connection that succeeds.
  tr->DialAddr = [&](const base::Context& ctx, const std::string& addr, const QUICTLSConfig& tls,
                     const std::optional<QUICConfig>& cfg) -> base::Result<std::shared_ptr<QuicConn>> {
    bothDialling.arrive_and_wait();
    auto c = QuicConn::Dial(ctx, addr, tls, cfg.value_or(QUICConfig{}));
    if (c.ok()) {
      std::lock_guard lk(mu);
      dialled.push_back(*c);
    }
    return c;
  };
  std::shared_ptr<FabricTransportSession> sessions[2];
  std::thread ts[2];
  for (int i = 0; i < 2; i++) {
    ts[i] = std::thread([&, i] {
      auto s = tr->Connect(Ctx(), TargetFor(*srv));
      if (s.ok()) sessions[i] = *s;
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(sessions[0] && sessions[1]);
  ASSERT_EQ(dialled.size(), 2u);
  int duplicates = 0;
  // Each comparison adds 0 or 1, counting the dialled connections the transport closed locally as
  // duplicates.
  for (auto& c : dialled) duplicates += c->LocalCloseReason().value_or("") == "duplicate connection";
  EXPECT_EQ(duplicates, 1);
  auto st = tr->Stats();
  EXPECT_EQ(st.Opens, 1u);
  EXPECT_EQ(st.Reuses, 1u);
  // Both sessions live on the surviving connection.
  EXPECT_TRUE(PingOnce(*sessions[0], 1).ok());
  EXPECT_TRUE(PingOnce(*sessions[1], 2).ok());
  for (auto& s : sessions) (void)s->Close();
  (void)tr->Close();
}

// With the server silent, the 300 ms target Timeout expires on the session. The deadline error
// arrives on Errors, the session closes, its stream reservation is released, and later Sends fail
// with the closed-session message.
TEST(QuicTransportSessions, SilentPeerEndsWithADeadlineError) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  srv->SetMode(Mode::Silent);
  auto tr = NewQUICFabricTransport();
  auto target = TargetFor(*srv);
  target.Timeout = 300ms;
  auto s = tr->Connect(Ctx(), target);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Send(Ctx(), {.Type = fabric::FramePing, .Sequence = 1}));
  auto err = PopError(**s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, base::ErrDeadlineExceeded)) << err->message();
  EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  // The reservation went with the session.
  EXPECT_TRUE(Eventually([&] { return tr->Stats().StreamCloses == 1; }));
  EXPECT_EQ((*s)->Send(Ctx(), {.Type = fabric::FramePing, .Sequence = 2}).message(), "quic fabric session is closed");
  (void)tr->Close();
}

// One transport serves every case, so each bad mode hits a new stream on the same cached
// connection. An invalid magic or an oversized length closes only that session and leaves nothing
// queued in Frames.
TEST(QuicTransportSessions, MisbehavingPeerClosesTheSession) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    Mode mode;
    const base::Error* wantKind;  // nullptr: a frame arrives
    std::string wantText;
  };
  const Case cases[] = {
      {.name = "garbage", .mode = Mode::Garbage, .wantKind = &fabric::ErrInvalidMagic, .wantText = ""},
      // The announced 2 GiB are refused from the header, before any buffer.
      {.name = "oversized",
       .mode = Mode::Oversized,
       .wantKind = &fabric::ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 2147483648 > 1048576"},
      {.name = "wrong_sequence", .mode = Mode::WrongSequence, .wantKind = nullptr, .wantText = ""},
  };
  auto tr = NewQUICFabricTransport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->SetMode(c.mode);
    auto s = tr->Connect(Ctx(), TargetFor(*srv));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE((*s)->Send(Ctx(), {.Type = fabric::FramePing, .Sequence = 5}));
    if (!c.wantKind) {
      // The transport hands frames over as they are; sequences are the
      // caller's business.
      fabric::Frame got;
      ASSERT_FALSE((*s)->Frames().Pop(Ctx(), &got));
      // The ping carried sequence 5 and the popped frame carries 6, yet it is delivered without
      // complaint.
      EXPECT_EQ(got.Sequence, 6u);
      EXPECT_FALSE((*s)->Close());
      continue;
    }
    auto err = PopError(**s);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, *c.wantKind)) << err->message();
    if (!c.wantText.empty()) {
      EXPECT_EQ(err->message(), c.wantText);
    }
    EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
    EXPECT_EQ((*s)->Frames().Size(), 0u);
  }
  // The shared connection survived every bad stream.
  srv->SetMode(Mode::Normal);
  auto s = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(PingOnce(**s, 1).ok());
  // Opens still at 1 after every case shows the cached connection was never replaced.
  EXPECT_EQ(tr->Stats().Opens, 1u);
  (void)(*s)->Close();
  (void)tr->Close();
}

TEST(QuicTransportSessions, FailuresBeforeAndAfterTheDial) {
  auto tr = NewQUICFabricTransport();
  EXPECT_FALSE(tr->Close());  // nothing to close is fine
  FabricTransportTarget blank;
  blank.PeerID = "peer-1";
  blank.Endpoint = "   ";
  auto empty = tr->Connect(Ctx(), blank);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "quic fabric endpoint is required");

  // Nothing listens on the port of a server that has stopped.
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto target = TargetFor(*srv);
  srv.reset();
  // With the server gone the dial fails. The target has a PeerID, so this failure counts as one
  // OpenFailure.
  auto refused = tr->Connect(Ctx(), target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(tr->Stats().OpenFailures, 1u);
  target.PeerID = "";
  ASSERT_FALSE(tr->Connect(Ctx(), target).ok());
  EXPECT_EQ(tr->Stats().OpenFailures, 1u);  // only cacheable targets count

  // A cancelled context stops the dial.
  auto srv2 = StartServer();
  ASSERT_TRUE(srv2);
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto c = tr->Connect(cancelled, TargetFor(*srv2));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), base::ErrCanceled)) << c.error().message();
  // CloseAllCalls is still the 1 from the Close at the top, so neither the failed dials nor the
  // cancelled one added to it.
  EXPECT_EQ(tr->Stats().CloseAllCalls, 1u);
}

// tr->Close closes the cached connection with reason "closed", and the open session then receives
// an error and closes. The cache is left empty, so the next Connect opens a second connection.
TEST(QuicTransportSessions, TransportCloseEndsCachedConnectionsAndTheirSessions) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto s = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(PingOnce(**s, 1).ok());
  EXPECT_FALSE(tr->Close());
  EXPECT_EQ(tr->Stats().CloseAllCalls, 1u);
  ASSERT_TRUE(srv->WaitConnections(1, kWait));
  ASSERT_TRUE(srv->Connections()[0]->WaitClosed(Ctx()));
  EXPECT_EQ(srv->Connections()[0]->PeerCloseReason().value_or("<none>"), "closed");
  auto err = PopError(**s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  // A new Connect dials afresh.
  auto s2 = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(tr->Stats().Opens, 2u);
  (void)(*s2)->Close();
  (void)tr->Close();
}

}  // namespace
}  // namespace zel::mesh
