/*
 * Keeps the session's stream table and counters under one mutex. OpenStream adds entries; Ack,
 * AddCredit, CloseStream and ResetStream update an existing entry. Close marks the session closed
 * and settles every stream, and Metrics copies the counters and overlays each stream's live state.
 * Entries are never erased, so a closed or reset id stays known and cannot be opened again.
 */
#include "fabric/session.h"

#include <limits>

namespace zel::fabric {

const base::Error ErrSessionClosed = base::Error::New("fabric session is closed");
const base::Error ErrStreamExists = base::Error::New("fabric stream already exists");
const base::Error ErrStreamNotFound = base::Error::New("fabric stream not found");
const base::Error ErrStreamClosed = base::Error::New("fabric stream is closed");
const base::Error ErrUnsupportedSessionFrame = base::Error::New("unsupported fabric session frame");
const base::Error ErrTrafficClassMismatch = base::Error::New("fabric stream traffic class mismatch");

std::string_view StreamStateName(StreamState state) {
  switch (state) {
    case StreamState::Open:
      return "open";
    case StreamState::Closed:
      return "closed";
    case StreamState::Reset:
      return "reset";
  }
  // Reached only for a value outside the enumerators, which yields an empty name.
  return "";
}

std::string_view SessionEventTypeName(SessionEventType type) {
  switch (type) {
    case SessionEventType::Hello:
      return "hello";
    case SessionEventType::Auth:
      return "auth";
    case SessionEventType::SessionReady:
      return "session_ready";
    case SessionEventType::StreamOpened:
      return "stream_opened";
    case SessionEventType::Data:
      return "data";
    case SessionEventType::Ack:
      return "ack";
    case SessionEventType::Ping:
      return "ping";
    case SessionEventType::Pong:
      return "pong";
    case SessionEventType::RouteUpdate:
      return "route_update";
    case SessionEventType::Credit:
      return "credit";
    case SessionEventType::NodePressure:
      return "node_pressure";
    case SessionEventType::StreamClosed:
      return "stream_closed";
    case SessionEventType::StreamReset:
      return "stream_reset";
    case SessionEventType::GoAway:
      return "goaway";
  }
  return "";
}

Session::Session(SessionConfig cfg) : cfg_(std::move(cfg)) {}

std::unique_ptr<Session> NewSession(SessionConfig cfg) { return std::make_unique<Session>(std::move(cfg)); }

base::Error Session::OpenStream(uint64_t id, TrafficClass cls) {
  // Checks that need no shared state run before the lock is taken.
  if (id == 0) return ErrInvalidStreamID;
  // Unlike a frame, a stream needs a real class.
  if (!KnownTrafficClass(cls)) return ErrUnknownTraffic;
  std::lock_guard lock(mu_);
  if (closed_) return ErrSessionClosed;
  if (streams_.count(id) != 0) return ErrStreamExists;
  stream s;
  s.id = id;
  s.trafficClass = cls;
  s.state = StreamState::Open;
  s.credit = cfg_.InitialStreamCredit;
  s.metrics.StreamID = id;
  s.metrics.TrafficClass = cls;
  streams_.emplace(id, std::move(s));
  ++metrics_.StreamsOpened;
  return {};
}

base::Error Session::Ack(uint64_t id, uint64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return ErrStreamNotFound;
  StreamMetrics& m = it->second.metrics;
  // Acknowledgements are cumulative: acks for 3 then 5 add 3 then 2 to FramesAcked, and a late ack
  // for 4 adds nothing, so each sequence is counted once.
  if (sequence > m.Acked) {
    metrics_.FramesAcked += sequence - m.Acked;
    m.Acked = sequence;
  }
  return {};
}

base::Error Session::AddCredit(uint64_t id, int64_t frames) {
  if (frames <= 0) return {};
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return ErrStreamNotFound;
  stream& s = it->second;
  if (s.state != StreamState::Open) return ErrStreamClosed;
  // A peer can announce any amount; saturate rather than overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // frames is positive here, so kMax - frames cannot overflow; a credit of kMax-2 plus 5 stops at
  // kMax instead of wrapping negative.
  s.credit = s.credit > kMax - frames ? kMax : s.credit + frames;
  return {};
}

base::Error Session::CloseStream(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return ErrStreamNotFound;
  stream& s = it->second;
  // A reset stream is not returned early here, so closing it moves it from reset to closed and
  // counts it in StreamsClosed.
  if (s.state == StreamState::Closed) return {};
  s.queue.clear();  // not counted as dropped: the stream ended normally
  s.state = StreamState::Closed;
  ++metrics_.StreamsClosed;
  return {};
}

base::Error Session::ResetStream(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return ErrStreamNotFound;
  stream& s = it->second;
  // Likewise, a closed stream can be reset; its queue is already empty, so nothing is counted as
  // dropped.
  if (s.state == StreamState::Reset) return {};
  s.metrics.Dropped += s.queue.size();
  metrics_.FramesDropped += s.queue.size();
  s.queue.clear();
  s.state = StreamState::Reset;
  ++metrics_.StreamsReset;
  return {};
}

void Session::Close() {
  std::lock_guard lock(mu_);
  // Close adds nothing to StreamsClosed or FramesDropped, and streams already reset stay reset.
  closed_ = true;
  for (auto& [id, s] : streams_) {
    s.queue.clear();
    if (s.state == StreamState::Open) s.state = StreamState::Closed;
  }
}

bool Session::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

SessionMetrics Session::Metrics() const {
  std::lock_guard lock(mu_);
  // The copy is taken under the lock, so the counters and each stream's QueueDepths entry come
  // from the same moment.
  SessionMetrics out = metrics_;
  for (const auto& [id, s] : streams_) {
    StreamMetrics m = s.metrics;
    m.State = s.state;
    m.NextSequence = s.nextSequence;
    m.Credit = s.credit;
    m.QueueDepth = static_cast<int64_t>(s.queue.size());
    out.QueueDepths[id] = m.QueueDepth;
    out.Streams[id] = m;
  }
  return out;
}

}  // namespace zel::fabric
