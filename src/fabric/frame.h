// The fabric frame: a 32-byte big-endian header and a payload, read from and
// written to any byte stream. The codec keeps no state and never
// resynchronises: after a failed read the stream is wherever the read stopped,
// and the caller is expected to close it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::fabric {

using FrameType = uint8_t;
using TrafficClass = uint8_t;

inline constexpr FrameType FrameHello = 1;
inline constexpr FrameType FrameAuth = 2;
inline constexpr FrameType FrameSessionReady = 3;
inline constexpr FrameType FrameStreamOpen = 4;
inline constexpr FrameType FrameData = 5;
inline constexpr FrameType FrameAck = 6;
inline constexpr FrameType FramePing = 7;
inline constexpr FrameType FramePong = 8;
inline constexpr FrameType FrameRouteUpdate = 9;
inline constexpr FrameType FrameCredit = 10;
inline constexpr FrameType FrameNodePressure = 11;
inline constexpr FrameType FrameStreamClose = 12;
inline constexpr FrameType FrameStreamReset = 13;
inline constexpr FrameType FrameGoAway = 14;

// Traffic classes are 1..6; 0 means unspecified. All control traffic of the
// host agent (forwarding, probes, their answers) travels in class 4.
inline constexpr TrafficClass TrafficClassUnspecified = 0;
inline constexpr TrafficClass TrafficClassControl = 4;

inline constexpr size_t FrameHeaderSize = 32;
inline constexpr int64_t MaxFramePayload = 1 << 20;  // 1 MiB

struct Frame {
  FrameType Type = 0;
  uint16_t Flags = 0;  // carried unchanged, never interpreted
  uint8_t TrafficClass = 0;
  uint64_t StreamID = 0;
  uint64_t Sequence = 0;
  std::string Payload{};

  bool operator==(const Frame&) const = default;
};

// Frame errors; compare with Is (found by argument lookup), they survive
// wrapping.
extern const base::Error ErrInvalidMagic;       // "invalid fabric frame magic"
extern const base::Error ErrUnsupportedVer;     // "unsupported fabric frame version"
extern const base::Error ErrUnknownFrameType;   // "unknown fabric frame type"
extern const base::Error ErrInvalidStreamID;    // "invalid fabric frame stream id"
extern const base::Error ErrInvalidPayloadLen;  // "invalid fabric frame payload length"
extern const base::Error ErrUnknownTraffic;     // "unknown fabric traffic class"

// Byte-stream errors, the equivalents of io.EOF and friends.
extern const base::Error ErrEOF;            // "EOF": clean end of input
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF": input ended inside a frame
extern const base::Error ErrShortWrite;     // "short write"

// ByteReader is a blocking byte source (a QUIC receive stream in practice).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Read waits for input and copies 1..n bytes into buf, returning the count.
  // At end of input it returns ErrEOF (never a count of 0); any other error
  // is passed through to the caller of ReadFrame unchanged. A count of 0 is
  // taken as end of input so that a misbehaving source cannot spin us.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// ByteWriter is a byte sink (a QUIC send stream in practice).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Write consumes up to n bytes and returns how many it took; fewer than n
  // is allowed (the caller writes the rest), 0 without an error is a short
  // write.
  virtual base::Result<size_t> Write(const char* data, size_t n) = 0;
};

// StringReader reads from an owned buffer, at most chunk bytes per Read
// (0 = unlimited) so that callers can exercise partial reads. After the data
// it returns end_error (ErrEOF by default).
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = 0);
  base::Result<size_t> Read(char* buf, size_t n) override;

  // SetEndError replaces the error returned once the data is used up.
  void SetEndError(base::Error err) { end_error_ = std::move(err); }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  base::Error end_error_;
};

// StringWriter appends to an owned buffer, at most chunk bytes per Write
// (0 = unlimited).
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(size_t chunk = 0) : chunk_(chunk) {}
  base::Result<size_t> Write(const char* data, size_t n) override;

  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }
  size_t writes() const { return writes_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t writes_ = 0;
};

bool KnownFrameType(FrameType type);
bool KnownTrafficClass(TrafficClass cls);  // 1..6; 0 is not a class

// ValidateFrame checks, in this order, the type, the payload length against
// maxPayload (below 1 means 1 MiB; "...length: %d > %d"), the stream id of
// stream-bound types and the traffic class.
base::Error ValidateFrame(const Frame& frame, int64_t maxPayload = MaxFramePayload);

// WriteFrame validates against 1 MiB and writes nothing when that fails;
// otherwise it writes the header, then the payload if any, each in full.
base::Error WriteFrame(ByteWriter& writer, const Frame& frame);

// EncodeFrame is WriteFrame into a fresh buffer: header plus payload.
base::Result<std::string> EncodeFrame(const Frame& frame);

// ReadFrame reads one frame. End of input before the header gives ErrEOF,
// inside the header ErrUnexpectedEOF; the payload length is checked against
// maxPayload (below 1 means 1 MiB) before the type and before any payload
// buffer is allocated; end of input before the first payload byte gives
// ErrEOF, after some of them ErrUnexpectedEOF.
base::Result<Frame> ReadFrame(ByteReader& reader, int64_t maxPayload = MaxFramePayload);

}  // namespace zel::fabric
