// Session is the state machine of one fabric conversation: the logical
// streams the peer opens inside it, their credit and counters, and the frames
// owed back (an acknowledgement per data frame, a pong per ping). It does no
// I/O; the transport feeds it frames and sends what it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fabric/frame.h"

namespace zel::fabric {

extern const base::Error ErrSessionClosed;            // "fabric session is closed"
extern const base::Error ErrStreamExists;             // "fabric stream already exists"
extern const base::Error ErrStreamNotFound;           // "fabric stream not found"
extern const base::Error ErrStreamClosed;             // "fabric stream is closed"
extern const base::Error ErrUnsupportedSessionFrame;  // "unsupported fabric session frame"
extern const base::Error ErrTrafficClassMismatch;     // "fabric stream traffic class mismatch"

struct SessionConfig {
  int64_t InitialStreamCredit = 0;  // frames a new stream may be sent
  std::map<TrafficClass, int64_t> ClassQueueCapacity{};
};

enum class StreamState : uint8_t { Open, Closed, Reset };
std::string_view StreamStateName(StreamState state);  // "open", "closed", "reset"

// One event per frame type, named like the frame.
enum class SessionEventType : uint8_t {
  Hello,
  Auth,
  SessionReady,
  StreamOpened,
  Data,
  Ack,
  Ping,
  Pong,
  RouteUpdate,
  Credit,
  NodePressure,
  StreamClosed,
  StreamReset,
  GoAway,
};
std::string_view SessionEventTypeName(SessionEventType type);  // "hello", ..., "goaway"

struct StreamMetrics {
  uint64_t StreamID = 0;
  uint8_t TrafficClass = 0;
  StreamState State = StreamState::Open;
  uint64_t NextSequence = 0;
  int64_t Credit = 0;
  int64_t QueueDepth = 0;
  uint64_t Enqueued = 0;
  uint64_t Dequeued = 0;
  uint64_t Received = 0;
  uint64_t Acked = 0;  // highest acknowledged sequence number
  uint64_t Dropped = 0;
  uint64_t CreditBlocked = 0;
  uint64_t QueueBlocked = 0;
};

struct SessionMetrics {
  uint64_t StreamsOpened = 0;
  uint64_t StreamsClosed = 0;
  uint64_t StreamsReset = 0;
  uint64_t FramesEnqueued = 0;
  uint64_t FramesDequeued = 0;
  uint64_t FramesReceived = 0;
  uint64_t FramesAcked = 0;
  uint64_t FramesDropped = 0;
  uint64_t CreditExhausted = 0;
  uint64_t QueueFull = 0;
  std::map<uint64_t, int64_t> QueueDepths{};
  std::map<uint64_t, StreamMetrics> Streams{};
};

struct SessionEvent {
  SessionEventType Type = SessionEventType::Hello;
  uint64_t StreamID = 0;
  uint64_t Sequence = 0;
  uint8_t TrafficClass = 0;
  std::string Payload{};  // a copy of the frame's payload
};

// What HandleFrame produced: the event and the frames to send back.
struct HandledFrame {
  SessionEvent Event{};
  std::vector<Frame> Replies{};
};

class Session {
 public:
  explicit Session(SessionConfig cfg);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // OpenStream adds an "open" stream with the configured initial credit. It
  // fails with ErrInvalidStreamID for id 0, ErrUnknownTraffic for a class
  // outside 1..6, ErrSessionClosed after Close and ErrStreamExists for an id
  // seen before, whatever that stream's state.
  base::Error OpenStream(uint64_t id, TrafficClass cls);

  // Ack records a cumulative acknowledgement; a sequence at or below the
  // highest one seen changes nothing. It works in every stream state and
  // after Close; an unknown id gives ErrStreamNotFound.
  base::Error Ack(uint64_t id, uint64_t sequence);

  // AddCredit grows an open stream's credit; frames <= 0 is a no-op that
  // succeeds. Unknown id: ErrStreamNotFound; a stream not open:
  // ErrStreamClosed.
  base::Error AddCredit(uint64_t id, int64_t frames);

  // CloseStream empties the stream's queue and marks it "closed"; closing a
  // closed stream succeeds unchanged. Unknown id: ErrStreamNotFound.
  base::Error CloseStream(uint64_t id);

  // ResetStream drops the stream's queued frames (counted as dropped) and
  // marks it "reset"; resetting a reset stream succeeds unchanged. Unknown
  // id: ErrStreamNotFound.
  base::Error ResetStream(uint64_t id);

  // Close refuses new streams and data from now on; open streams become
  // "closed" and every queue is emptied. Streams stay known.
  void Close();

  // HandleFrame validates the frame (1 MiB maximum), applies it and returns
  // its event and the frames owed to the peer. On failure nothing is
  // returned besides the error.
  base::Result<HandledFrame> HandleFrame(const Frame& frame);

  bool Closed() const;
  // Metrics is a snapshot, with per-stream entries for every known stream.
  SessionMetrics Metrics() const;

 private:
  struct stream {
    uint64_t id = 0;
    TrafficClass trafficClass = 0;
    StreamState state = StreamState::Open;
    uint64_t nextSequence = 0;
    int64_t credit = 0;
    std::vector<Frame> queue;  // outbound frames; the host agent queues none
    StreamMetrics metrics;
  };

  base::Result<SessionEvent> handleDataFrame(const Frame& frame);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<uint64_t, stream> streams_;
  SessionMetrics metrics_;
  SessionConfig cfg_;
};

std::unique_ptr<Session> NewSession(SessionConfig cfg);

// DataAckPayload is the payload of the acknowledgement of a data frame: the
// 32-byte SHA-256 digest of the data payload.
std::string DataAckPayload(std::string_view payload);

}  // namespace zel::fabric
