/*
 * Exercises the fabric Session through its public calls. A table drives HandleFrame with setup
 * frames and then one frame under test, checking the returned event, the replies and the exact
 * error text. Afterwards it reads Metrics for stream 3's acknowledgement, credit and state.
 * Further tests call OpenStream, CloseStream, ResetStream, AddCredit and Close directly to pin
 * down which counters a refusal or a repeat leaves alone. A threaded test checks that concurrent
 * HandleFrame calls lose no counts. Every case builds a fresh Session, so no state carries from
 * one case to the next.
 */
#include "fabric/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace zel::fabric {
namespace {

// Frame builders fill only the fields their frame type uses and leave the rest at their defaults.
// This matters because the table compares whole reply frames and event fields against frames built
// here.
Frame openF(uint64_t id, uint8_t cls) { return Frame{.Type = FrameStreamOpen, .TrafficClass = cls, .StreamID = id}; }
Frame dataF(uint64_t id, uint8_t cls, uint64_t seq, std::string payload) {
  return Frame{.Type = FrameData, .TrafficClass = cls, .StreamID = id, .Sequence = seq, .Payload = std::move(payload)};
}
Frame ackF(uint64_t id, uint64_t seq) { return Frame{.Type = FrameAck, .StreamID = id, .Sequence = seq}; }
// A credit frame carries the number of frames granted in its Sequence field, not in the payload.
Frame creditF(uint64_t id, uint64_t frames) { return Frame{.Type = FrameCredit, .StreamID = id, .Sequence = frames}; }
Frame closeF(uint64_t id) { return Frame{.Type = FrameStreamClose, .StreamID = id}; }
Frame resetF(uint64_t id) { return Frame{.Type = FrameStreamReset, .StreamID = id}; }
Frame pingF(uint64_t seq, std::string payload, uint8_t cls = 0) {
  return Frame{.Type = FramePing, .TrafficClass = cls, .Sequence = seq, .Payload = std::move(payload)};
}
// Goaway names no stream, so the table can use it as a setup frame that puts the whole session
// into its closed state.
const Frame kGoAway{.Type = FrameGoAway};

// Turns hex text into raw bytes so binary reply payloads can be compared directly.
std::string unhex(std::string_view hex) { return base::HexDecode(hex).value(); }

// SHA-256 of "hello", spelled out rather than computed by the code under test.
const std::string kHelloDigest = unhex("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

TEST(Session, HandleFrameTable) {
  const std::string ping26 = "abcdefghijklmnopqrstuvwxyz";
  // Describes one HandleFrame call. The optional fields are checked only when set, so each case
  // states just what it is about.
  struct Case {
    std::string name;
    std::vector<Frame> setup{};  // handled first; each must succeed
    Frame frame{};
    std::string wantErr{};               // empty: success
    std::string wantEvent{};             // event name on success
    std::optional<uint8_t> wantClass{};  // event class; default the frame's
    std::vector<Frame> wantReplies{};
    // Stream 3 afterwards, when given.
    std::optional<uint64_t> wantFramesAcked{};
    // Expected credit of stream 3. The session starts every stream at 32, so 37 means 32 plus a
    // grant of 5 frames.
    std::optional<int64_t> wantCredit{};
    // Expected state of stream 3. It is compared through StreamStateName, so a mismatch prints
    // readable names.
    std::optional<StreamState> wantState{};
  };
  // Cases are grouped by frame type. Errors are matched by exact message text, so rewording a
  // message fails these cases.
  std::vector<Case> cases = {
      // Data and its acknowledgement.
      {.name = "data_class_0_takes_stream_class_ack_keeps_0",
       .setup = {openF(3, 3)},
       .frame = dataF(3, 0, 1, "hello"),
       .wantEvent = "data",
       .wantClass = 3,
       .wantReplies = {Frame{
           .Type = FrameAck, .TrafficClass = 0, .StreamID = 3, .Sequence = 1, .Payload = kHelloDigest}}},
      {.name = "data_same_class_ack_carries_class",
       .setup = {openF(3, 3)},
       .frame = dataF(3, 3, 42, "hello"),
       .wantEvent = "data",
       .wantReplies = {Frame{
           .Type = FrameAck, .TrafficClass = 3, .StreamID = 3, .Sequence = 42, .Payload = kHelloDigest}}},
      {.name = "data_class_mismatch",
       .setup = {openF(3, 3)},
       .frame = dataF(3, 2, 1, "hello"),
       .wantErr = "fabric stream traffic class mismatch"},
      {.name = "data_unknown_stream", .frame = dataF(3, 0, 1, "x"), .wantErr = "fabric stream not found"},
      {.name = "data_on_closed_stream",
       .setup = {openF(3, 3), closeF(3)},
       .frame = dataF(3, 3, 1, "x"),
       .wantErr = "fabric stream is closed"},
      {.name = "data_on_reset_stream",
       .setup = {openF(3, 3), resetF(3)},
       .frame = dataF(3, 3, 1, "x"),
       .wantErr = "fabric stream is closed"},
      {.name = "data_after_goaway",
       .setup = {openF(3, 3), kGoAway},
       .frame = dataF(3, 3, 1, "x"),
       .wantErr = "fabric session is closed"},
      {.name = "data_without_stream_fails_validation",
       .frame = dataF(0, 3, 1, "x"),
       .wantErr = "invalid fabric frame stream id"},
      // Opening streams.
      {.name = "open_stream",
       .frame = openF(3, 5),
       .wantEvent = "stream_opened",
       .wantCredit = 32,
       .wantState = StreamState::Open},
      {.name = "open_twice", .setup = {openF(3, 3)}, .frame = openF(3, 3), .wantErr = "fabric stream already exists"},
      {.name = "open_after_close",
       .setup = {openF(3, 3), closeF(3)},
       .frame = openF(3, 1),
       .wantErr = "fabric stream already exists"},
      {.name = "open_class_0_needs_real_class", .frame = openF(3, 0), .wantErr = "unknown fabric traffic class"},
      {.name = "open_class_7_fails_validation", .frame = openF(3, 7), .wantErr = "unknown fabric traffic class"},
      {.name = "open_after_goaway", .setup = {kGoAway}, .frame = openF(3, 3), .wantErr = "fabric session is closed"},
      // Acknowledgements are cumulative.
      {.name = "ack_below_highest_changes_nothing",
       .setup = {openF(3, 3), ackF(3, 9)},
       .frame = ackF(3, 5),
       .wantEvent = "ack",
       .wantFramesAcked = 9},
      {.name = "acks_4_then_9",
       .setup = {openF(3, 3), ackF(3, 4)},
       .frame = ackF(3, 9),
       .wantEvent = "ack",
       .wantFramesAcked = 9},
      {.name = "ack_unknown_stream", .frame = ackF(3, 1), .wantErr = "fabric stream not found"},
      {.name = "ack_after_goaway_still_counts",
       .setup = {openF(3, 3), ackF(3, 2), kGoAway},
       .frame = ackF(3, 7),
       .wantEvent = "ack",
       .wantFramesAcked = 7},
      // Credit: the sequence field carries the frames.
      {.name = "credit_adds", .setup = {openF(3, 3)}, .frame = creditF(3, 5), .wantEvent = "credit", .wantCredit = 37},
      {.name = "credit_zero_adds_nothing",
       .setup = {openF(3, 3)},
       .frame = creditF(3, 0),
       .wantEvent = "credit",
       .wantCredit = 32},
      {.name = "credit_zero_unknown_stream_succeeds", .frame = creditF(9, 0), .wantEvent = "credit"},
      {.name = "credit_beyond_signed_range_adds_nothing",
       .setup = {openF(3, 3)},
       .frame = creditF(3, ~0ull),
       .wantEvent = "credit",
       .wantCredit = 32},
      {.name = "credit_saturates",
       .setup = {openF(3, 3), creditF(3, 0x7fffffffffffffffull)},
       .frame = creditF(3, 100),
       .wantEvent = "credit",
       .wantCredit = 0x7fffffffffffffffll},
      {.name = "credit_unknown_stream", .frame = creditF(9, 1), .wantErr = "fabric stream not found"},
      {.name = "credit_closed_stream",
       .setup = {openF(3, 3), closeF(3)},
       .frame = creditF(3, 1),
       .wantErr = "fabric stream is closed"},
      {.name = "credit_after_goaway_refused",
       .setup = {openF(3, 3), kGoAway},
       .frame = creditF(3, 1),
       .wantErr = "fabric stream is closed"},
      // Closing and resetting.
      {.name = "close_stream",
       .setup = {openF(3, 3)},
       .frame = closeF(3),
       .wantEvent = "stream_closed",
       .wantState = StreamState::Closed},
      {.name = "close_twice",
       .setup = {openF(3, 3), closeF(3)},
       .frame = closeF(3),
       .wantEvent = "stream_closed",
       .wantState = StreamState::Closed},
      {.name = "close_reset_stream",
       .setup = {openF(3, 3), resetF(3)},
       .frame = closeF(3),
       .wantEvent = "stream_closed",
       .wantState = StreamState::Closed},
      {.name = "close_unknown", .frame = closeF(3), .wantErr = "fabric stream not found"},
      {.name = "reset_closed_stream",
       .setup = {openF(3, 3), closeF(3)},
       .frame = resetF(3),
       .wantEvent = "stream_reset",
       .wantState = StreamState::Reset},
      {.name = "reset_twice",
       .setup = {openF(3, 3), resetF(3)},
       .frame = resetF(3),
       .wantEvent = "stream_reset",
       .wantState = StreamState::Reset},
      {.name = "reset_unknown", .frame = resetF(3), .wantErr = "fabric stream not found"},
      {.name = "reset_after_goaway",
       .setup = {openF(3, 3), kGoAway},
       .frame = resetF(3),
       .wantEvent = "stream_reset",
       .wantState = StreamState::Reset},
      // Goaway closes the session and its open streams.
      {.name = "goaway_closes_open_streams",
       .setup = {openF(3, 3)},
       .frame = kGoAway,
       .wantEvent = "goaway",
       .wantState = StreamState::Closed},
      // Pings are answered.
      {.name = "ping_26_bytes",
       .frame = pingF(77, ping26),
       .wantEvent = "ping",
       .wantReplies = {Frame{.Type = FramePong, .Sequence = 77, .Payload = ping26}}},
      {.name = "pong_has_class_0_and_no_stream",
       .frame = pingF(5, "", 4),
       .wantEvent = "ping",
       .wantReplies = {Frame{.Type = FramePong, .TrafficClass = 0, .StreamID = 0, .Sequence = 5}}},
      {.name = "ping_after_goaway",
       .setup = {kGoAway},
       .frame = pingF(8, "p"),
       .wantEvent = "ping",
       .wantReplies = {Frame{.Type = FramePong, .Sequence = 8, .Payload = "p"}}},
      // Frames the session only reports.
      {.name = "hello",
       .frame = {.Type = FrameHello, .TrafficClass = 4, .StreamID = 0, .Sequence = 3, .Payload = "h"},
       .wantEvent = "hello"},
      {.name = "auth", .frame = {.Type = FrameAuth, .Payload = "token"}, .wantEvent = "auth"},
      {.name = "session_ready", .frame = {.Type = FrameSessionReady}, .wantEvent = "session_ready"},
      {.name = "pong", .frame = {.Type = FramePong, .Sequence = 4}, .wantEvent = "pong"},
      {.name = "route_update", .frame = {.Type = FrameRouteUpdate, .StreamID = 12}, .wantEvent = "route_update"},
      {.name = "node_pressure",
       .frame = {.Type = FrameNodePressure, .TrafficClass = 6, .Sequence = 2, .Payload = "{}"},
       .wantEvent = "node_pressure"},
      {.name = "unknown_type_fails_validation", .frame = {.Type = 15}, .wantErr = "unknown fabric frame type"},
      {.name = "oversized_payload_fails_validation",
       .frame = pingF(1, std::string(MaxFramePayload + 1, 'x')),
       .wantErr = "invalid fabric frame payload length: 1048577 > 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every opened stream starts with 32 credit, which is the base for the credit cases. For
    // example, credit_adds expects 32 + 5 = 37, and credit_saturates expects the sum to stop at
    // the signed 64-bit maximum instead of wrapping.
    Session s(SessionConfig{.InitialStreamCredit = 32});
    // Setup frames use ASSERT, so a broken setup ends the test at that point instead of showing a
    // misleading failure on the frame under test.
    for (const Frame& f : c.setup) ASSERT_TRUE(s.HandleFrame(f).ok());
    base::Result<HandledFrame> got = s.HandleFrame(c.frame);
    // On an error only the message is compared. The metrics checks below still run, so a refused
    // frame must also leave the metrics as the case expects.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      const SessionEvent& ev = got->Event;
      EXPECT_EQ(SessionEventTypeName(ev.Type), c.wantEvent);
      // On success the event repeats the frame's stream, sequence and payload unchanged. Only the
      // class may differ, as when a class-0 data frame takes its stream's class 3.
      EXPECT_EQ(ev.StreamID, c.frame.StreamID);
      EXPECT_EQ(ev.Sequence, c.frame.Sequence);
      EXPECT_EQ(ev.TrafficClass, c.wantClass.value_or(c.frame.TrafficClass));
      EXPECT_EQ(ev.Payload, c.frame.Payload);
      // Replies are compared as whole frames. So the ack must carry exactly the digest payload,
      // and the pong must have class 0 and stream 0.
      EXPECT_EQ(got->Replies, c.wantReplies);
    }
    SessionMetrics m = s.Metrics();
    // Only stream 3 is ever acked in the table, so the session-wide FramesAcked equals stream 3's
    // Acked. Both hold the highest sequence seen: acks of 9 and then 5 leave 9.
    if (c.wantFramesAcked) {
      EXPECT_EQ(m.FramesAcked, *c.wantFramesAcked);
      EXPECT_EQ(m.Streams[3].Acked, *c.wantFramesAcked);
    }
    if (c.wantCredit) {
      EXPECT_EQ(m.Streams[3].Credit, *c.wantCredit);
    }
    if (c.wantState) {
      // The count guards the state lookup, so a missing stream is reported as missing rather than
      // by comparing an entry that was never filled in.
      ASSERT_EQ(m.Streams.count(3), 1u);
      EXPECT_EQ(StreamStateName(m.Streams[3].State), StreamStateName(*c.wantState));
    }
  }
}

// Only accepted data counts. Frame 1 (class 3) and frame 3 (class 0, which takes the stream's
// class) pass. A class mismatch, the unknown stream 4 and data after close are all refused, which
// gives 2 received.
TEST(Session, RefusedDataIsNotCounted) {
  Session s(SessionConfig{.InitialStreamCredit = 32});
  // Direct calls return an error value that tests false on success, hence ASSERT_FALSE for the
  // expected successes.
  ASSERT_FALSE(s.OpenStream(3, 3));
  ASSERT_TRUE(s.HandleFrame(dataF(3, 3, 1, "a")).ok());
  ASSERT_FALSE(s.HandleFrame(dataF(3, 2, 2, "b")).ok());
  ASSERT_FALSE(s.HandleFrame(dataF(4, 3, 2, "b")).ok());
  ASSERT_TRUE(s.HandleFrame(dataF(3, 0, 3, "c")).ok());
  ASSERT_FALSE(s.CloseStream(3));
  ASSERT_FALSE(s.HandleFrame(dataF(3, 3, 4, "d")).ok());
  SessionMetrics m = s.Metrics();
  EXPECT_EQ(m.FramesReceived, 2u);
  EXPECT_EQ(m.Streams[3].Received, 2u);
  EXPECT_EQ(m.StreamsOpened, 1u);
  EXPECT_EQ(m.StreamsClosed, 1u);
}

// Repeated closes and resets count only once. Stream 1 closed twice and stream 2 reset then closed
// give StreamsClosed of 2. Stream 2's reset and stream 3's reset after the session closed give
// StreamsReset of 2.
TEST(Session, StreamLifecycleCounters) {
  Session s(SessionConfig{.InitialStreamCredit = 32});
  for (uint64_t id : {1, 2, 3, 4}) ASSERT_FALSE(s.OpenStream(id, 4));
  ASSERT_FALSE(s.CloseStream(1));
  ASSERT_FALSE(s.CloseStream(1));  // already closed: not counted again
  ASSERT_FALSE(s.ResetStream(2));
  ASSERT_FALSE(s.ResetStream(2));  // already reset: not counted again
  ASSERT_FALSE(s.CloseStream(2));  // reset -> closed counts a close
  // Close is called twice to show a repeat is accepted. It moves the still-open streams 3 and 4 to
  // closed without adding to any counter.
  s.Close();
  s.Close();
  EXPECT_TRUE(s.Closed());
  ASSERT_FALSE(s.ResetStream(3));  // closed by the session, can still be reset
  SessionMetrics m = s.Metrics();
  EXPECT_EQ(m.StreamsOpened, 4u);
  EXPECT_EQ(m.StreamsClosed, 2u) << "the session's Close changes no counter";
  EXPECT_EQ(m.StreamsReset, 2u);
  EXPECT_EQ(m.FramesDropped, 0u);
  ASSERT_EQ(m.Streams.size(), 4u) << "streams are never removed";
  EXPECT_EQ(StreamStateName(m.Streams[1].State), "closed");
  EXPECT_EQ(StreamStateName(m.Streams[2].State), "closed");
  EXPECT_EQ(StreamStateName(m.Streams[3].State), "reset");
  // Stream 4 was never closed directly, so its closed state comes only from the session's Close.
  EXPECT_EQ(StreamStateName(m.Streams[4].State), "closed");
  EXPECT_EQ(m.Streams[4].TrafficClass, 4);
  // Only the number of QueueDepths entries is checked here, not their values.
  EXPECT_EQ(m.QueueDepths.size(), 4u);
}

TEST(Session, DirectCallsCheckArguments) {
  Session s(SessionConfig{.InitialStreamCredit = 1});
  // Stream ID 0 is refused, and so are classes 0 and 7 on open. Class 0 is accepted only on data
  // frames, where it means the stream's own class.
  EXPECT_TRUE(Is(s.OpenStream(0, 3), ErrInvalidStreamID));
  EXPECT_TRUE(Is(s.OpenStream(1, 0), ErrUnknownTraffic));
  EXPECT_TRUE(Is(s.OpenStream(1, 7), ErrUnknownTraffic));
  EXPECT_FALSE(s.AddCredit(1, -4)) << "non-positive credit succeeds before any lookup";
  EXPECT_TRUE(Is(s.AddCredit(1, 1), ErrStreamNotFound));
  ASSERT_FALSE(s.OpenStream(1, 6));
  // A negative grant on an existing stream changes nothing, so credit stays at the initial 1.
  EXPECT_FALSE(s.AddCredit(1, -4));
  EXPECT_EQ(s.Metrics().Streams[1].Credit, 1);
  EXPECT_EQ(s.Metrics().StreamsOpened, 1u) << "refused opens are not counted";
}

// Concurrent frames are applied one after another: no count is lost.
TEST(Session, ConcurrentFramesAllCounted) {
  Session s(SessionConfig{.InitialStreamCredit = 32});
  constexpr int kThreads = 4;
  constexpr int kFrames = 500;
  // Streams 1 to 4 open with class 4. That lets each thread send class 0 on its own stream and
  // class 4 explicitly on the shared stream 1.
  for (uint64_t id = 1; id <= kThreads; ++id) ASSERT_FALSE(s.OpenStream(id, 4));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 1; i <= kFrames; ++i) {
        // All threads write stream 1 and their own stream, and ack stream 1.
        uint64_t own = static_cast<uint64_t>(t) + 1;
        EXPECT_TRUE(s.HandleFrame(dataF(1, 4, i, "x")).ok());
        EXPECT_TRUE(s.HandleFrame(dataF(own, 0, i, "y")).ok());
        // Acks on stream 1 arrive out of order across the threads. The cumulative rule keeps only
        // the highest, so the final Acked is 500 whatever the interleaving.
        EXPECT_TRUE(s.HandleFrame(ackF(1, static_cast<uint64_t>(i))).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  SessionMetrics m = s.Metrics();
  // Each thread sends 2 data frames per iteration, so 2 × 4 × 500 = 4000 are received. Stream 1
  // gets 500 from every thread plus the 500 that thread 0 sends on its own stream (stream 1), so 4
  // × 500 + 500 = 2500.
  EXPECT_EQ(m.FramesReceived, 2u * kThreads * kFrames);
  EXPECT_EQ(m.Streams[1].Received, uint64_t{kThreads} * kFrames + kFrames);
  EXPECT_EQ(m.Streams[1].Acked, uint64_t{kFrames});
  EXPECT_EQ(m.FramesAcked, uint64_t{kFrames});
}

}  // namespace
}  // namespace zel::fabric
