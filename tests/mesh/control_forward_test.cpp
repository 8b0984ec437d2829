/*
 * Tests the fabric control forward from two sides. The first side checks how a registry endpoint
 * becomes a transport target. The second side sends requests through SendFabricControlForward,
 * first over a scripted transport and then over real QUIC against a test fabric server. The
 * scripted tests feed decoy frames, silence, connect errors, send errors and session errors, and
 * they check which reply is accepted, how each failure is reported and that every session is
 * closed. The real QUIC tests cover the request and answer encoding, timeouts from misbehaving
 * peers, dialling through a maps_to address, and sequence numbering that starts fresh in each
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "client/control.h"
#include "mesh/fabric_control_transport.h"
#include "quic_test_util.h"
#include "support/registry_scripted_transport.h"

namespace zel::mesh {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedFabricSession;
using testsupport::ScriptedFabricTransport;

// ---------------------------------------------------------------- targets

TEST(ControlForwardTarget, FromRegistryEndpoint) {
  struct Case {
    std::string name{};
    std::string metadata{};
    std::string wantEndpoint{};
  };
  const std::vector<Case> cases = {
      {.name = "no_metadata", .metadata = "", .wantEndpoint = "10.0.0.1:7443"},
      {.name = "maps_to_plain", .metadata = R"({"maps_to":"10.1.2.3:7443"})", .wantEndpoint = "quic://10.1.2.3:7443"},
      {.name = "maps_to_trimmed",
       .metadata = R"({"x":1, "maps_to":" 10.1.2.3:7443\n"})",
       .wantEndpoint = "quic://10.1.2.3:7443"},
      {.name = "maps_to_with_scheme_kept",
       .metadata = R"({"maps_to":"quic://10.9.9.9:1"})",
       .wantEndpoint = "quic://10.9.9.9:1"},
      {.name = "maps_to_other_scheme_kept",
       .metadata = R"({"maps_to":"udp://10.9.9.9:1"})",
       .wantEndpoint = "udp://10.9.9.9:1"},
      {.name = "maps_to_last_duplicate",
       .metadata = R"({"maps_to":"a:1","maps_to":"b:2"})",
       .wantEndpoint = "quic://b:2"},
      {.name = "maps_to_blank", .metadata = R"({"maps_to":"  "})", .wantEndpoint = "10.0.0.1:7443"},
      {.name = "maps_to_number", .metadata = R"({"maps_to":10})", .wantEndpoint = "10.0.0.1:7443"},
      {.name = "maps_to_null", .metadata = R"({"maps_to":null})", .wantEndpoint = "10.0.0.1:7443"},
      {.name = "metadata_array", .metadata = R"(["maps_to"])", .wantEndpoint = "10.0.0.1:7443"},
      {.name = "metadata_not_json", .metadata = R"({"maps_to":)", .wantEndpoint = "10.0.0.1:7443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field is padded with spaces to show that each one is trimmed; the case of the
    // Transport value is kept.
    FabricRegistryEndpoint ep{.EndpointID = " ep-1 ",
                              .Address = " 10.0.0.1:7443 ",
                              .Transport = " Relay_QUIC ",
                              .PeerCertSHA256 = " SHA256:AB ",
                              .Metadata = c.metadata};
    FabricTransportTarget t = FabricTransportTargetFromRegistryEndpoint(ep);
    EXPECT_EQ(t.Endpoint, c.wantEndpoint);
    EXPECT_EQ(t.EndpointID, "ep-1");
    // The peer ID is taken from the endpoint ID.
    EXPECT_EQ(t.PeerID, "ep-1");
    EXPECT_EQ(t.Transport, "Relay_QUIC");
    EXPECT_EQ(t.PeerCertSHA256, "SHA256:AB");
    // The remaining fields keep their defaults: a 5 s timeout, inbound and error buffers of 4,
    // zero maximum payload and outbound buffer, no token and no TLS config.
    EXPECT_EQ(t.Timeout, base::Duration(5s));
    EXPECT_EQ(t.InboundBuffer, 4);
    EXPECT_EQ(t.ErrorBuffer, 4);
    EXPECT_EQ(t.MaxPayload, 0);
    EXPECT_EQ(t.OutboundBuffer, 0);
    EXPECT_EQ(t.Token, "");
    EXPECT_FALSE(t.TLSConfig.has_value());
  }
}

// ---------------------------------------------------------------- scripted peers

class ControlForwardScriptedTest : public ::testing::Test {
 protected:
  FabricRegistryEndpoint Endpoint(std::string id = "ep-1") {
    return FabricRegistryEndpoint{.EndpointID = id, .Address = "quic://" + id + ".test:7443", .Transport = "quic"};
  }
  // The scripted transport records the frames sent, the targets dialled and the sessions opened
  // and closed.
  ScriptedFabricTransport transport_;
};

TEST_F(ControlForwardScriptedTest, AnswerFoundBySequenceOthersIgnored) {
  transport_.Script(
      "quic://ep-1.test:7443", {.respond = [](const fabric::Frame& f, ScriptedFabricSession& s) {
        // The decoys carry a wrong sequence, a wrong stream, and a pong on stream 0 with the right
        // sequence. All of them must be passed over.
        s.Deliver({.Type = fabric::FrameData, .StreamID = 3, .Sequence = f.Sequence + 1, .Payload = "other seq"});
        s.Deliver({.Type = fabric::FrameData, .StreamID = 4, .Sequence = f.Sequence, .Payload = "other stream"});
        s.Deliver({.Type = fabric::FramePong, .StreamID = 0, .Sequence = f.Sequence, .Payload = "pong"});
        s.DeliverError(base::Error());  // an empty error entry is not an error
        // Only a data frame on the request's stream with the request's own sequence is taken as
        // the answer.
        s.Deliver({.Type = fabric::FrameData,
                   .TrafficClass = 4,
                   .StreamID = 3,
                   .Sequence = f.Sequence,
                   .Payload = R"({"payload":{"status_code":200}})"});
        return base::Error();
      }});
  std::string payload = R"({"method":"GET","path":"/x"})";
  auto got = SendFabricControlForward(base::Context::Background(), &transport_, Endpoint(), payload, 3s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Payload, R"({"payload":{"status_code":200}})");
  EXPECT_EQ(got->Endpoint, "quic://ep-1.test:7443");
  // Latency is measured in milliseconds and cannot be negative.
  EXPECT_GE(got->LatencyMs, 0);

  auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The request goes out as a single data frame with no flags, the control traffic class, stream 3
  // and the payload exactly as given.
  EXPECT_EQ(sent[0].Type, fabric::FrameData);
  EXPECT_EQ(sent[0].Flags, 0);
  EXPECT_EQ(sent[0].TrafficClass, fabric::TrafficClassControl);
  EXPECT_EQ(sent[0].StreamID, 3u);
  EXPECT_EQ(sent[0].Payload, payload);
  // The timeout argument becomes the target's timeout, and the one session is closed after the
  // answer.
  EXPECT_EQ(transport_.Targets().at(0).Timeout, base::Duration(3s));
  EXPECT_EQ(transport_.SessionsClosed(), 1);
}

TEST_F(ControlForwardScriptedTest, WaitRulesAndFailures) {
  auto bg = base::Context::Background();
  transport_.Script("quic://silent.test:7443", testsupport::Silent());
  // The connect error is wrapped with "dial" and must come back in that form.
  transport_.Script("quic://refused.test:7443", {.connectErr = fabric::ErrInvalidMagic.Wrap("dial")});
  transport_.Script("quic://broken.test:7443", {.respond = [](const fabric::Frame&, ScriptedFabricSession&) {
                      return base::Error::New("quic stream send side is closed");
                    }});
  transport_.Script("quic://reset.test:7443", {.respond = [](const fabric::Frame&, ScriptedFabricSession& s) {
                      s.DeliverError(base::Error::New("quic stream reset by peer with code 1"));
                      return base::Error();
                    }});

  struct Case {
    std::string name{};
    std::string endpoint{};
    bool noTransport = false;
    std::string payload = "{}";
    base::Duration timeout = 100ms;
    // A factory gives each case a fresh context, so one case's deadline or cancel cannot reach
    // another.
    std::function<base::Context()> ctx = nullptr;
    std::string want{};
    base::Duration wantTargetTimeout = 100ms;
  };
  const std::vector<Case> cases = {
      {.name = "no_transport",
       .endpoint = "silent",
       .noTransport = true,
       .want = "fabric control transport is unavailable"},
      {.name = "empty_payload", .endpoint = "silent", .payload = "", .want = "fabric control payload is empty"},
      {.name = "silent_peer_deadline", .endpoint = "silent", .want = "context deadline exceeded"},
      {.name = "zero_timeout_means_5s",
       .endpoint = "silent",
       .timeout = 0s,
       .ctx = [&] { return bg.WithTimeout(80ms); },
       .want = "context deadline exceeded",
       .wantTargetTimeout = 5s},
      {.name = "cancelled_while_waiting",
       .endpoint = "silent",
       .timeout = 5s,
       .ctx =
           [&] {
             // A detached thread cancels the wait after 50 ms, well before the 5 s timeout.
             auto c = bg.WithCancel();
             std::thread([c] {
               std::this_thread::sleep_for(50ms);
               c.Cancel();
             }).detach();
             return c;
           },
       .want = "context canceled",
       .wantTargetTimeout = 5s},
      {.name = "connect_error_unchanged", .endpoint = "refused", .want = "dial: invalid fabric frame magic"},
      {.name = "send_error", .endpoint = "broken", .want = "quic stream send side is closed"},
      {.name = "session_error",
       .endpoint = "reset",
       .timeout = 5s,
       .want = "quic stream reset by peer with code 1",
       .wantTargetTimeout = 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only targets dialled by this case are checked against its expected timeout.
    size_t targetsBefore = transport_.Targets().size();
    auto ctx = c.ctx ? c.ctx() : bg;
    auto start = base::Clock::now();
    auto got = SendFabricControlForward(ctx, c.noTransport ? nullptr : &transport_, Endpoint(c.endpoint), c.payload,
                                        c.timeout);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    // Every case ends well within 4 s, so no case waits out a 5 s timeout.
    EXPECT_LT(base::Clock::now() - start, base::Duration(4s));
    auto targets = transport_.Targets();
    if (targets.size() > targetsBefore) {
      EXPECT_EQ(targets.back().Timeout, c.wantTargetTimeout);
    }
  }
  // Connect errors keep their identity; every opened session was closed.
  auto refused = SendFabricControlForward(bg, &transport_, Endpoint("refused"), "{}", 1s);
  ASSERT_FALSE(refused.ok());
  // The wrapped connect error can still be matched to ErrInvalidMagic.
  EXPECT_TRUE(base::Is(refused.error(), fabric::ErrInvalidMagic));
  EXPECT_EQ(transport_.SessionsClosed(), transport_.SessionsOpened());
}

TEST_F(ControlForwardScriptedTest, SequenceNumbersFollowEachOtherAcrossEndpoints) {
  transport_.Script("quic://a.test:7443", testsupport::AnswerControl("{}"));
  transport_.Script("quic://b.test:7443", testsupport::AnswerControl("{}"));
  auto bg = base::Context::Background();
  ASSERT_TRUE(SendFabricControlForward(bg, &transport_, Endpoint("a"), "{}", 1s).ok());
  ASSERT_TRUE(SendFabricControlForward(bg, &transport_, Endpoint("b"), "{}", 1s).ok());
  ASSERT_TRUE(SendFabricControlForward(bg, &transport_, Endpoint("a"), "{}", 1s).ok());
  auto sent = transport_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  // One sequence counter serves every endpoint, so successive forwards number 1, 2, 3 apart
  // wherever they go.
  EXPECT_EQ(sent[1].Sequence, sent[0].Sequence + 1);
  EXPECT_EQ(sent[2].Sequence, sent[1].Sequence + 1);
}

// ---------------------------------------------------------------- real QUIC

class ControlForwardQUICTest : public ::testing::Test {
 protected:
  FabricRegistryEndpoint EndpointFor(const testfabric::TestFabricServer& srv, std::string id = "ep-1") {
    // The endpoint pins the test server's certificate through its SHA-256 hash.
    return FabricRegistryEndpoint{
        .EndpointID = id, .Address = srv.Addr(), .Transport = "quic", .PeerCertSHA256 = srv.CertSHA256()};
  }
  // The transport is closed after each test.
  void TearDown() override { (void)transport_->Close(); }
  std::shared_ptr<QUICFabricTransport> transport_ = NewQUICFabricTransport();
};

TEST_F(ControlForwardQUICTest, RequestAndAnswerRecords) {
  auto srv = testing::StartServer();
  ASSERT_TRUE(srv);
  std::mutex mu;
  std::vector<fabric::Frame> seen{};
  srv->SetControlHandler([&](const fabric::Frame& req) {
    std::lock_guard lk(mu);
    seen.push_back(req);
    auto parsed = base::json::Parse(req.Payload);
    client::RawControlRequest r;
    // A request that fails to parse or decode gets an error payload in place of the echo.
    if (!parsed.ok() || client::FromJSON(*parsed, &r)) return std::string(R"({"error":"bad request"})");
    return R"({"payload":{"status_code":202,"body":{"method":")" + r.Method + R"(","path":")" + r.Path +
           R"(","echo":)" + r.Body + "}}}";
  });

  client::RawControlRequest req{
      .Method = "GET", .Path = "/clusters/c1/nodes/n1/updates/plan?x=1", .Body = R"({ "a" : [1, 2] })"};
  std::string payload = client::EncodeRawControlRequest(req);
  // Encoding compacts the body and embeds it as JSON, not as a quoted string: { "a" : [1, 2] }
  // becomes {"a":[1,2]}.
  EXPECT_EQ(payload, R"({"method":"GET","path":"/clusters/c1/nodes/n1/updates/plan?x=1","body":{"a":[1,2]}})");
  auto got = SendFabricControlForward(testing::Ctx(), transport_.get(), EndpointFor(*srv), payload, testing::kWait);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Endpoint, srv->Addr());

  // The answer is an envelope whose payload member holds the raw control response.
  auto envelope = base::json::Parse(got->Payload);
  ASSERT_TRUE(envelope.ok());
  const base::json::Value* inner = envelope->Find("payload");
  ASSERT_NE(inner, nullptr);
  auto resp = client::DecodeRawControlResponse(inner->RawText());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 202);
  // The decoded body is kept as raw JSON text, and encoding it again gives the status code and the
  // body as an object.
  EXPECT_EQ(resp->Body, R"({"method":"GET","path":"/clusters/c1/nodes/n1/updates/plan?x=1","echo":{"a":[1,2]}})");
  EXPECT_EQ(
      base::json::Encode(client::ToJSON(*resp)),
      R"({"status_code":202,"body":{"method":"GET","path":"/clusters/c1/nodes/n1/updates/plan?x=1","echo":{"a":[1,2]}}})");

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  // The server received exactly the bytes sent, in the control traffic class.
  EXPECT_EQ(seen[0].TrafficClass, fabric::TrafficClassControl);
  EXPECT_EQ(seen[0].Payload, payload);
}

TEST_F(ControlForwardQUICTest, WrongSequenceAndSilencePeersTimeOut) {
  for (auto mode : {testfabric::Mode::WrongSequence, testfabric::Mode::Silent}) {
    SCOPED_TRACE(mode == testfabric::Mode::Silent ? "silent" : "wrong_sequence");
    auto srv = testing::StartServer();
    ASSERT_TRUE(srv);
    srv->SetMode(mode);
    // The 500 ms wait ends the exchange with both the wrong-sequence peer and the silent peer.
    auto got = SendFabricControlForward(testing::Ctx(), transport_.get(), EndpointFor(*srv), "{}", 500ms);
    ASSERT_FALSE(got.ok());
    // The wait's deadline or the session's read deadline, whichever first.
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().message();
    // The request did reach the server; only a matching answer never came back.
    EXPECT_GE(srv->FramesReceived(), 1u);
  }
}

TEST_F(ControlForwardQUICTest, MapsToDialsMappedAddressResultNamesRegistryAddress) {
  auto srv = testing::StartServer();
  ASSERT_TRUE(srv);
  // The advertised address is unroutable (TEST-NET-1); only the mapped one
  // can answer.
  FabricRegistryEndpoint ep = EndpointFor(*srv);
  ep.Address = "quic://192.0.2.10:7443";
  ep.Metadata = R"({"maps_to":")" + srv->Addr() + R"("})";
  auto got = SendFabricControlForward(testing::Ctx(), transport_.get(), ep, "{}", testing::kWait);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The result names the advertised registry address, while the dial went to the mapped one.
  EXPECT_EQ(got->Endpoint, "quic://192.0.2.10:7443");
  EXPECT_EQ(got->Payload, R"({"payload":{"ok":true}})");
  EXPECT_EQ(srv->Connections().size(), 1u);
}

TEST_F(ControlForwardQUICTest, FirstForwardsOfAProcessAreNumberedOneTwo) {
  auto a = testing::StartServer();
  auto b = testing::StartServer();
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::vector<uint64_t> seqs{};
  auto record = [&](const fabric::Frame& f) {
    std::lock_guard lk(mu);
    seqs.push_back(f.Sequence);
    return std::string(R"({"payload":{}})");
  };
  a->SetControlHandler(record);
  b->SetControlHandler(record);
  // A fresh process, so that no earlier forward of this test binary counts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok =
            SendFabricControlForward(testing::Ctx(), transport_.get(), EndpointFor(*a, "a"), "{}", testing::kWait)
                .ok() &&
            SendFabricControlForward(testing::Ctx(), transport_.get(), EndpointFor(*b, "b"), "{}", testing::kWait).ok();
        std::lock_guard lk(mu);
        std::_Exit(ok && seqs == std::vector<uint64_t>{1, 2} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel::mesh
