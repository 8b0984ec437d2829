// Turning incoming frames into session events and the frames owed back.
#include "base/encoding.h"
#include "fabric/session.h"

namespace zel::fabric {

namespace {

// Copies the frame's stream id, sequence, class and payload into an event of the given type;
// callers may then override TrafficClass.
SessionEvent sessionEvent(const Frame& frame, SessionEventType type) {
  return SessionEvent{
      .Type = type,
      .StreamID = frame.StreamID,
      .Sequence = frame.Sequence,
      .TrafficClass = frame.TrafficClass,
      .Payload = frame.Payload,
  };
}

}  // namespace

// Hashes the whole data payload; an empty payload still yields a 32-byte digest.
std::string DataAckPayload(std::string_view payload) {
  base::Sha256Digest d = base::Sha256(payload);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

base::Result<SessionEvent> Session::handleDataFrame(const Frame& frame) {
  TrafficClass effective = frame.TrafficClass;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrSessionClosed;
    auto it = streams_.find(frame.StreamID);
    if (it == streams_.end()) return ErrStreamNotFound;
    stream& s = it->second;
    if (s.state != StreamState::Open) return ErrStreamClosed;
    // A frame of class 0 inherits the stream's class, so class 0 on a class-4 stream reports 4 in
    // its event; any other class that differs is a mismatch.
    if (effective == TrafficClassUnspecified) effective = s.trafficClass;
    if (effective != s.trafficClass) return ErrTrafficClassMismatch;
    ++s.metrics.Received;
    ++metrics_.FramesReceived;
  }
  SessionEvent ev = sessionEvent(frame, SessionEventType::Data);
  ev.TrafficClass = effective;
  return ev;
}

base::Result<HandledFrame> Session::HandleFrame(const Frame& frame) {
  // Validation runs first, so an invalid frame changes no state and produces no event.
  if (base::Error err = ValidateFrame(frame, MaxFramePayload)) return err;
  HandledFrame out;
  base::Error err;
  SessionEventType type;
  switch (frame.Type) {
    case FrameHello:
      type = SessionEventType::Hello;
      break;
    case FrameAuth:
      type = SessionEventType::Auth;
      break;
    case FrameSessionReady:
      type = SessionEventType::SessionReady;
      break;
    case FrameStreamOpen:
      type = SessionEventType::StreamOpened;
      err = OpenStream(frame.StreamID, frame.TrafficClass);
      break;
    // Data returns early because its event carries the effective class and its ack is built only
    // after the stream checks have passed.
    case FrameData: {
      base::Result<SessionEvent> ev = handleDataFrame(frame);
      if (!ev.ok()) return ev.error();
      out.Event = std::move(ev).value();
      // The acknowledgement echoes the class as received: 0 stays 0.
      out.Replies.push_back(Frame{
          .Type = FrameAck,
          .Flags = 0,
          .TrafficClass = frame.TrafficClass,
          .StreamID = frame.StreamID,
          .Sequence = frame.Sequence,
          .Payload = DataAckPayload(frame.Payload),
      });
      return out;
    }
    case FrameAck:
      type = SessionEventType::Ack;
      err = Ack(frame.StreamID, frame.Sequence);
      break;
    case FramePing:
      type = SessionEventType::Ping;
      // A ping is answered with a pong that echoes its sequence and payload on stream 0 with no
      // class.
      out.Replies.push_back(Frame{
          .Type = FramePong,
          .Flags = 0,
          .TrafficClass = TrafficClassUnspecified,
          .StreamID = 0,
          .Sequence = frame.Sequence,
          .Payload = frame.Payload,
      });
      break;
    case FramePong:
      type = SessionEventType::Pong;
      break;
    case FrameRouteUpdate:
      type = SessionEventType::RouteUpdate;
      break;
    case FrameCredit:
      type = SessionEventType::Credit;
      // The sequence field carries the number of frames; values beyond the
      // signed range read as negative and add nothing.
      err = AddCredit(frame.StreamID, static_cast<int64_t>(frame.Sequence));
      break;
    case FrameNodePressure:
      type = SessionEventType::NodePressure;
      break;
    case FrameStreamClose:
      type = SessionEventType::StreamClosed;
      err = CloseStream(frame.StreamID);
      break;
    case FrameStreamReset:
      type = SessionEventType::StreamReset;
      err = ResetStream(frame.StreamID);
      break;
    case FrameGoAway:
      type = SessionEventType::GoAway;
      // GoAway always succeeds and closes the whole session; after that, stream opens and data
      // frames fail with ErrSessionClosed.
      Close();
      break;
    default:
      // ValidateFrame already rejects types outside 1..14, all of which are handled above, so
      // validated input never reaches this branch.
      return ErrUnsupportedSessionFrame;
  }
  // A failing OpenStream, Ack, AddCredit, CloseStream or ResetStream returns only the error, so a
  // stream-open for an existing id gives ErrStreamExists and no event.
  if (err) return err;
  out.Event = sessionEvent(frame, type);
  return out;
}

}  // namespace zel::fabric
