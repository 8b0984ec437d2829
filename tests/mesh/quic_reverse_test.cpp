// Reverse connections and the streams a peer opens toward the transport:
// the reverse hello both ways, registration and replacement, the forward
// handlers' answers, and no thread or socket left after Close.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json.h"
#include "fabric/session.h"
#include "quic_test_util.h"

namespace zel::mesh {
namespace {

using namespace testing;

// ConnectedPair is a transport with one cached connection to the server and
// the server's side of it.
struct ConnectedPair {
  std::shared_ptr<QUICFabricTransport> tr;
  // The session Connect returned; null when Connect failed.
  std::shared_ptr<FabricTransportSession> session;
  // The server's end of the same connection, used to send hellos and requests toward the
  // transport; null when no new connection appeared.
  std::shared_ptr<QuicConn> serverSide;
};

// Dials one session through tr and finds the connection the server accepted for it. Failures are
// recorded with EXPECT rather than ASSERT, because ASSERT cannot be used in a function that
// returns a value, so callers check the returned pointers before use.
ConnectedPair Connect(testfabric::TestFabricServer& srv, const std::shared_ptr<QUICFabricTransport>& tr,
                      const std::string& peer = "peer-1") {
  ConnectedPair p{tr, nullptr, nullptr};
  // The server's count before dialing tells which entry is new: with one connection already open,
  // the new one is expected at index 1.
  size_t before = srv.Connections().size();
  auto s = tr->Connect(Ctx(), TargetFor(srv, peer));
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s.ok()) return p;
  p.session = *s;
  EXPECT_TRUE(srv.WaitConnections(before + 1, kWait));
  auto conns = srv.Connections();
  if (conns.size() > before) p.serverSide = conns[before];
  return p;
}

TEST(QuicReverse, NewCachedConnectionSendsTheReverseHello) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  // The padded ID is trimmed: the server records the hello as node-a.
  tr->SetLocalPeerID("  node-a ");
  auto p = Connect(*srv, tr);
  ASSERT_TRUE(p.session);
  ASSERT_TRUE(srv->WaitReverseHellos(1, kWait));
  EXPECT_EQ(srv->ReverseHellos(), std::vector<std::string>{"node-a"});
  // The counter can change after Connect returns, so it is polled.
  EXPECT_TRUE(Eventually([&] { return tr->Stats().ReverseHelloSent == 1; }));
  // A reused connection says hello only once.
  auto again = tr->Connect(Ctx(), TargetFor(*srv));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(PingOnce(**again, 1).ok());
  EXPECT_EQ(srv->ReverseHellos().size(), 1u);
  EXPECT_EQ(tr->Stats().ReverseHelloFailed, 0u);
  (void)(*again)->Close();
  (void)p.session->Close();
  (void)tr->Close();
}

TEST(QuicReverse, WithoutLocalPeerIDTheHelloFails) {
  // Two servers: two addresses, so two connections.
  auto srv = StartServer();
  auto srv2 = StartServer();
  ASSERT_TRUE(srv && srv2);
  auto tr = NewQUICFabricTransport();
  auto p1 = Connect(*srv, tr, "peer-1");
  auto p2 = Connect(*srv2, tr, "peer-2");
  ASSERT_TRUE(p1.session && p2.session);
  // Without a local peer ID, each new connection's hello fails on its own, so two addresses give a
  // count of two, while the sessions themselves still work.
  EXPECT_TRUE(Eventually([&] { return tr->Stats().ReverseHelloFailed == 2; }));
  EXPECT_EQ(tr->Stats().ReverseHelloSent, 0u);
  EXPECT_TRUE(PingOnce(*p1.session, 1).ok());
  EXPECT_TRUE(PingOnce(*p2.session, 1).ok());
  for (auto* s : {&srv, &srv2}) {
    EXPECT_EQ((*s)->StreamsAccepted(), 1u);  // just the session
    EXPECT_TRUE((*s)->ReverseHellos().empty());
  }
  (void)tr->Close();
}

TEST(QuicReverse, PeerHelloRegistersTheConnectionForRelayLabels) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  std::mutex mu;
  std::vector<FabricSessionEventLogEntry> log;
  tr->SetSessionEventLogger([&](const FabricSessionEventLogEntry& e) {
    std::lock_guard lk(mu);
    log.push_back(e);
  });
  auto p = Connect(*srv, tr, "srv-endpoint");
  ASSERT_TRUE(p.serverSide);

  // The server sends the hello as a ping with sequence 1 on its side of the connection; the
  // transport answers with a pong whose payload carries the versioned prefix and the peer ID.
  auto pong = srv->SendReverseHello(p.serverSide, "srv-node", kWait);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->Type, fabric::FramePong);
  EXPECT_EQ(pong->Sequence, 1u);
  EXPECT_EQ(pong->Payload, "zel-fabric-reverse-hello-v1:srv-node");
  // Registration maps srv-node to this connection in the reverse table.
  EXPECT_EQ(tr->Stats().ReverseRegisters, 1u);

  // " Relay_QUIC " prefers the registered connection; no new dial.
  auto target = TargetFor(*srv, "srv-node");
  // The label still selects the reverse table despite its spaces and capitals.
  target.Transport = " Relay_QUIC ";
  auto viaReverse = tr->Connect(Ctx(), target);
  ASSERT_TRUE(viaReverse.ok()) << viaReverse.error().message();
  EXPECT_TRUE(PingOnce(**viaReverse, 4).ok());
  auto st = tr->Stats();
  EXPECT_EQ(st.ReverseReuses, 1u);
  // Opens stays at 1, the dial made by Connect above, and the server still sees only one
  // connection.
  EXPECT_EQ(st.Opens, 1u);
  EXPECT_EQ(srv->Connections().size(), 1u);
  // A plain label goes by the outbound table (here: the connection cached
  // for this address and pin), never by the reverse one.
  target.Transport = "quic";
  auto direct = tr->Connect(Ctx(), target);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(tr->Stats().ReverseReuses, 1u);
  // The earlier outbound connection is reused, and the reverse counter stays at 1.
  EXPECT_EQ(tr->Stats().Reuses, 1u);
  EXPECT_EQ(tr->Stats().Opens, 1u);
  (void)(*viaReverse)->Close();
  (void)(*direct)->Close();

  // The served stream was logged from open to close.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    // The close event is logged last, after the served stream ends, so waiting for it avoids
    // reading a partial log.
    return !log.empty() && log.back().Event == "fabric_session_quic_reverse_stream_closed";
  }));
  // The lock is held while the log is read, because the logger may be called from the transport's
  // tasks.
  std::lock_guard lk(mu);
  std::vector<std::string> events;
  for (auto& e : log) events.push_back(e.Event);
  // All four events belong to the stream the server opened for its hello: the session event is
  // that hello's ping with sequence 1, not the ping with sequence 4 sent over the reverse session.
  EXPECT_EQ(events, (std::vector<std::string>{"fabric_session_quic_reverse_stream_opened",
                                              "fabric_session_quic_reverse_registered", "fabric_session_reverse_event",
                                              "fabric_session_quic_reverse_stream_closed"}));
  EXPECT_EQ(log[1].PeerID, "srv-node");
  EXPECT_EQ(log[1].AcceptedBy, "quic_reverse_hello");
  EXPECT_EQ(log[2].SessionEvent, "ping");
  EXPECT_EQ(log[2].Sequence, 1u);
  // RemoteAddr is the server's address as the transport sees it.
  EXPECT_EQ(log[0].RemoteAddr, srv->Addr());
  (void)tr->Close();
}

TEST(QuicReverse, BlankHelloRegistersNothingButIsAnswered) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto p = Connect(*srv, tr);
  ASSERT_TRUE(p.serverSide);
  // A blank ID is still answered with a pong, but nothing is registered.
  auto pong = srv->SendReverseHello(p.serverSide, "", kWait);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->Type, fabric::FramePong);
  EXPECT_EQ(tr->Stats().ReverseRegisters, 0u);
  (void)tr->Close();
}

TEST(QuicReverse, SecondHelloForThePeerReplacesTheFirstConnection) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto srv2 = StartServer();
  ASSERT_TRUE(srv2);
  auto tr = NewQUICFabricTransport();
  auto p1 = Connect(*srv, tr, "endpoint-1");
  auto p2 = Connect(*srv2, tr, "endpoint-2");
  ASSERT_TRUE(p1.serverSide && p2.serverSide);
  ASSERT_TRUE(srv->SendReverseHello(p1.serverSide, "srv-node", kWait).ok());
  // The same connection again replaces the entry without closing anything.
  ASSERT_TRUE(srv->SendReverseHello(p1.serverSide, "srv-node", kWait).ok());
  EXPECT_FALSE(p1.serverSide->Closed());
  // Registering srv-node from a second connection closes the first, with a reason the server can
  // read.
  ASSERT_TRUE(srv->SendReverseHello(p2.serverSide, "srv-node", kWait).ok());
  ASSERT_TRUE(p1.serverSide->WaitClosed(Ctx()));
  EXPECT_EQ(p1.serverSide->PeerCloseReason().value_or("<none>"), "reverse connection replaced");
  EXPECT_FALSE(p2.serverSide->Closed());
  // Every accepted hello is counted, including the repeat on the same connection: 1 + 1 + 1 = 3.
  EXPECT_EQ(tr->Stats().ReverseRegisters, 3u);
  (void)tr->Close();
}

// The reply body expected on control and web streams when no handler is installed.
std::string NoHandler() {
  return R"({"error":"production mesh forwarding runtime is unavailable for this route or stage"})";
}

TEST(QuicReverse, ForwardedRequestsAreAnsweredOnTheirStream) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto p = Connect(*srv, tr);
  ASSERT_TRUE(p.serverSide);
  struct Case {
    std::string name;
    std::function<void(QUICFabricTransport&)> install;  // handlers, may be empty
    // The stream ID in the frame picks the handler: in these cases 3 for control, 2 for web, 1 for
    // production and 1001 for synthetic.
    uint64_t streamID;
    std::string payload;
    std::string wantPayload;
  };
  const std::string synthReq =
      R"({"protocol_version":"v1","route_id":"r","cluster_id":"c","from":{"cluster_id":"c","node_id":"a"},)"
      R"("to":{"cluster_id":"c","node_id":"b"},"channel":"ch","message_type":"m","ttl":3,"hop_count":1,)"
      R"("visited":["a"],"sequence":7,"sent_at":"2024-05-01T10:00:00Z","payload":{"x":1}})";
  // A handler installed by one case stays on tr for every later case, so each no-handler case must
  // come before any handler for its stream.
  const Case cases[] = {
      {.name = "control_no_handler",
       .install = {},
       .streamID = 3,
       .payload = R"({"method":"GET"})",
       .wantPayload = NoHandler()},
      {.name = "web_no_handler", .install = {}, .streamID = 2, .payload = "not even json", .wantPayload = NoHandler()},
      {.name = "production_no_handler",
       .install = {},
       .streamID = 1,
       .payload = "{}",
       .wantPayload =
           R"({"result":{"accepted":false,"delivered":false,"forwarded":false,"by":{"cluster_id":"","node_id":""},)"
           R"("message_id":"","route_id":""},"error":"production mesh forwarding runtime is unavailable for this route or stage"})"},
      {.name = "synthetic_no_handler",
       .install = {},
       .streamID = 1001,
       .payload = "{}",
       .wantPayload =
           R"({"envelope":{"protocol_version":"","route_id":"","cluster_id":"","from":{"cluster_id":"","node_id":""},)"
           R"("to":{"cluster_id":"","node_id":""},"channel":"","message_type":"","ttl":0,"hop_count":0,"visited":null,)"
           R"("sequence":0,"sent_at":"0001-01-01T00:00:00Z"},"error":"mesh synthetic runtime is disabled"})"},
      {.name = "control_handler",
       .install =
           [](QUICFabricTransport& t) {
             t.SetFabricControlForwardHandler(
                 [](const base::Context&, const std::string& req) -> base::Result<std::string> {
                   // The handler returns spaced JSON, but the expected reply is compact, so the
                   // transport reparses the text and nests it under payload.
                   return std::string(R"({ "echo" : )") + req + "}";
                 });
           },
       .streamID = 3,
       .payload = R"({"a":1})",
       .wantPayload = R"({"payload":{"echo":{"a":1}}})"},
      {.name = "control_handler_error",
       .install =
           [](QUICFabricTransport& t) {
             t.SetFabricControlForwardHandler(
                 [](const base::Context&, const std::string&) -> base::Result<std::string> {
                   // The handler's error message becomes the reply's error field.
                   return base::Error::New("control api unreachable");
                 });
           },
       .streamID = 3,
       .payload = "{}",
       .wantPayload = R"({"error":"control api unreachable"})"},
      {.name = "production_invalid_envelope",
       .install =
           [](QUICFabricTransport& t) {
             t.SetProductionForwardHandler(
                 [](const base::Context&, const ProductionEnvelope&) -> base::Result<ProductionForwardResult> {
                   // An array payload yields the invalid-envelope error even with this handler
                   // installed.
                   return ProductionForwardResult{};
                 });
           },
       .streamID = 1,
       .payload = "[1,2]",
       .wantPayload =
           R"({"result":{"accepted":false,"delivered":false,"forwarded":false,"by":{"cluster_id":"","node_id":""},)"
           R"("message_id":"","route_id":""},"error":"invalid production mesh envelope"})"},
      {.name = "production_handler",
       .install =
           [](QUICFabricTransport& t) {
             t.SetProductionForwardHandler(
                 [](const base::Context&, const ProductionEnvelope& env) -> base::Result<ProductionForwardResult> {
                   // next_node_id appears in the reply because it is set here; the no-handler
                   // replies leave it out, while forwarded is written even when false.
                   return ProductionForwardResult{.Accepted = true,
                                                  .Delivered = true,
                                                  .By = {.ClusterID = env.ClusterID, .NodeID = "me"},
                                                  .MessageID = env.MessageID,
                                                  .RouteID = env.RouteID,
                                                  .NextNodeID = env.NextHopNodeID};
                 });
           },
       .streamID = 1,
       .payload = R"({"message_id":"m1","route_id":"r1","cluster_id":"c1","next_hop_node_id":"n2"})",
       .wantPayload =
           R"({"result":{"accepted":true,"delivered":true,"forwarded":false,"by":{"cluster_id":"c1","node_id":"me"},)"
           R"("message_id":"m1","route_id":"r1","next_node_id":"n2"}})"},
      {.name = "synthetic_handler",
       .install =
           [](QUICFabricTransport& t) {
             t.SetSyntheticForwardHandler(
                 [](const base::Context&, const SyntheticEnvelope& env) -> base::Result<SyntheticEnvelope> {
                   SyntheticEnvelope out = env;
                   // The reply echoes the envelope with hop_count raised from 1 to 2 and every
                   // other field unchanged.
                   out.HopCount++;
                   return out;
                 });
           },
       .streamID = 1001,
       .payload = synthReq,
       .wantPayload =
           R"({"envelope":{"protocol_version":"v1","route_id":"r","cluster_id":"c","from":{"cluster_id":"c","node_id":"a"},)"
           R"("to":{"cluster_id":"c","node_id":"b"},"channel":"ch","message_type":"m","ttl":3,"hop_count":2,)"
           R"("visited":["a"],"sequence":7,"sent_at":"2024-05-01T10:00:00Z","payload":{"x":1}}})"},
  };
  // Sequences start at 41, and each reply must echo its request's sequence, type, traffic class
  // and stream ID.
  uint64_t seq = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install) c.install(*tr);
    fabric::Frame req{.Type = fabric::FrameData,
                      .TrafficClass = fabric::TrafficClassControl,
                      .StreamID = c.streamID,
                      .Sequence = ++seq,
                      .Payload = c.payload};
    auto ans = srv->Exchange(p.serverSide, {req}, kWait);
    ASSERT_TRUE(ans.ok()) << ans.error().message();
    EXPECT_EQ(ans->Type, fabric::FrameData);
    EXPECT_EQ(ans->TrafficClass, fabric::TrafficClassControl);
    EXPECT_EQ(ans->StreamID, c.streamID);
    EXPECT_EQ(ans->Sequence, seq);
    EXPECT_EQ(ans->Payload, c.wantPayload);
  }
  (void)tr->Close();
}

TEST(QuicReverse, OtherFramesGoThroughASessionThatEndsServingOnError) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  auto p = Connect(*srv, tr);
  ASSERT_TRUE(p.serverSide);
  // A ping is answered with the same sequence and payload.
  std::string payload(26, 'z');
  auto pong = srv->Exchange(p.serverSide, {{.Type = fabric::FramePing, .Sequence = 77, .Payload = payload}}, kWait);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->Type, fabric::FramePong);
  EXPECT_EQ(pong->Sequence, 77u);
  EXPECT_EQ(pong->Payload, payload);
  // Data for a logical stream opened first is acknowledged with the digest.
  auto ack = srv->Exchange(p.serverSide,
                           {{.Type = fabric::FrameStreamOpen, .TrafficClass = 3, .StreamID = 4},
                            {.Type = fabric::FrameData, .StreamID = 4, .Sequence = 2, .Payload = "abc"}},
                           kWait);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->Type, fabric::FrameAck);
  EXPECT_EQ(ack->Sequence, 2u);
  // The acknowledgment carries a 32-byte digest of the data.
  EXPECT_EQ(ack->Payload.size(), 32u);
  // Data on stream 4 never opened: the session refuses it and serving ends
  // without an answer.
  auto none =
      srv->Exchange(p.serverSide, {{.Type = fabric::FrameData, .StreamID = 4, .Sequence = 1, .Payload = "x"}}, kWait);
  ASSERT_FALSE(none.ok());
  // ErrEOF: the transport stopped serving and closed without answering.
  EXPECT_TRUE(Is(none.error(), fabric::ErrEOF)) << none.error().message();
  // The connection itself is fine.
  EXPECT_TRUE(PingOnce(*p.session, 1).ok());
  (void)tr->Close();
}

size_t CountDir(const char* path) {
  size_t n = 0;
  // Counts entries whose names do not start with a dot, which skips . and ..; a directory that
  // cannot be opened counts as zero.
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(QuicReverse, NothingIsLeftBehindAfterManyTransports) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // Warm up once: process-wide TLS state is set up on first use.
  {
    auto tr = NewQUICFabricTransport();
    auto s = tr->Connect(Ctx(), TargetFor(*srv));
    ASSERT_TRUE(s.ok());
    (void)(*s)->Close();
    (void)tr->Close();
  }
  // Threads and descriptors can go away after Close has returned, so the counts are polled until
  // they are no higher than the given limits.
  auto settled = [&](size_t threads, size_t fds) {
    return Eventually([&] { return CountDir("/proc/self/task") <= threads && CountDir("/proc/self/fd") <= fds; });
  };
  ASSERT_TRUE(settled(CountDir("/proc/self/task"), CountDir("/proc/self/fd")));
  // The baseline is taken after the warm-up and after the counts have settled.
  const size_t threads = CountDir("/proc/self/task");
  const size_t fds = CountDir("/proc/self/fd");
  // Each of the 25 rounds opens and closes a whole transport, so anything a transport leaves
  // behind is multiplied 25 times.
  for (int i = 0; i < 25; i++) {
    auto tr = NewQUICFabricTransport();
    tr->SetLocalPeerID("node-" + std::to_string(i));
    auto cached = tr->Connect(Ctx(), TargetFor(*srv));
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    // An empty peer ID gives a second session, besides the cached one.
    auto uncached = tr->Connect(Ctx(), TargetFor(*srv, ""));
    ASSERT_TRUE(uncached.ok()) << uncached.error().message();
    EXPECT_TRUE(PingOnce(**cached, 1).ok());
    EXPECT_TRUE(PingOnce(**uncached, 1).ok());
    // One session is left open: the transport's Close must still end it.
    (void)(*uncached)->Close();
    (void)tr->Close();
  }
  EXPECT_TRUE(settled(threads, fds)) << "threads " << CountDir("/proc/self/task") << " (was " << threads << "), fds "
                                     << CountDir("/proc/self/fd") << " (was " << fds << ")";
}

TEST(QuicReverse, CloseEndsAndJoinsTheTasksServingPeers) {
  // A handler serving a peer's request runs in a task of the transport and
  // waits on the context it is given. Close must end that context and return
  // only once the task has finished: nothing of the transport runs after it.
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto tr = NewQUICFabricTransport();
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  tr->SetFabricControlForwardHandler([&](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    entered = true;
    // No deadline: only the transport's Close can end this wait.
    ctx.SleepFor(std::chrono::hours(1));
    std::this_thread::sleep_for(20ms);  // a slow return is still waited for
    returned = true;
    return ctx.Err();
  });
  auto p = Connect(*srv, tr);
  ASSERT_TRUE(p.serverSide);
  fabric::Frame req{.Type = fabric::FrameData,
                    .TrafficClass = fabric::TrafficClassControl,
                    .StreamID = 3,
                    .Sequence = 1,
                    .Payload = R"({"method":"GET","path":"/x"})"};
  // Exchange blocks until an answer arrives or kWait passes, so it runs on another thread while
  // this one closes the transport.
  auto asked = std::async(std::launch::async, [&] { return srv->Exchange(p.serverSide, {req}, kWait); });
  // Close is called only once the handler is inside its wait, so it has a running task to end.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  (void)tr->Close();
  // Nothing is polled here: returned must already be true when Close returns.
  EXPECT_TRUE(returned.load()) << "Close returned while a task of the transport was still running";
  (void)asked.get();
}

}  // namespace
}  // namespace zel::mesh
