/*
 * Encodes and decodes fabric frames on blocking byte streams. WriteFrame validates the frame,
 * builds the 32-byte header with writeHeader and sends header and payload through writeFull,
 * putting small frames into a single write. ReadFrame pulls the header with readFull, decodes and
 * checks it in parseHeader, then reads exactly the announced payload. StringReader and
 * StringWriter are in-memory streams with an optional per-call chunk limit, and EncodeFrame uses a
 * StringWriter to return a frame as a string.
 */
#include "fabric/frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel::fabric {

const base::Error ErrInvalidMagic = base::Error::New("invalid fabric frame magic");
const base::Error ErrUnsupportedVer = base::Error::New("unsupported fabric frame version");
const base::Error ErrUnknownFrameType = base::Error::New("unknown fabric frame type");
const base::Error ErrInvalidStreamID = base::Error::New("invalid fabric frame stream id");
const base::Error ErrInvalidPayloadLen = base::Error::New("invalid fabric frame payload length");
const base::Error ErrUnknownTraffic = base::Error::New("unknown fabric traffic class");

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error ErrShortWrite = base::Error::New("short write");

namespace {

constexpr char kMagic[4] = {'Z', 'E', 'L', 'F'};
constexpr uint8_t kVersion = 1;

using Header = std::array<char, FrameHeaderSize>;

// Payloads up to this size go out in one write with their header.
constexpr size_t kCoalescedPayload = 16 << 10;

// A maxPayload of 0 or below means the 1 MiB default: effectiveMax(0) is 1048576 and
// effectiveMax(512) is 512.
int64_t effectiveMax(int64_t maxPayload) { return maxPayload < 1 ? MaxFramePayload : maxPayload; }

base::Error payloadTooLong(uint64_t length, int64_t max) {
  return ErrInvalidPayloadLen.Extend(std::to_string(length) + " > " + std::to_string(max));
}

// These types must carry a nonzero stream id; hello, auth, session ready, ping, pong, route
// update, node pressure and go-away may use 0.
bool requiresStream(FrameType type) {
  switch (type) {
    case FrameStreamOpen:
    case FrameData:
    case FrameAck:
    case FrameCredit:
    case FrameStreamClose:
    case FrameStreamReset:
      return true;
    default:
      return false;
  }
}

// Writes the low bytes of v big-endian, so putUint(out, 0x0102, 2) stores 0x01 then 0x02; bits
// above the given width are discarded.
void putUint(char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t getUint(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

// Layout: magic at 0..3, version 4, type 5, flags 6..7, traffic class 8, stream id 12..19,
// sequence 20..27, payload length 28..31.
void writeHeader(Header& h, const Frame& f, uint32_t payloadLength) {
  h.fill(0);  // reserved bytes 9..11 stay zero
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  h[4] = static_cast<char>(kVersion);
  h[5] = static_cast<char>(f.Type);
  putUint(&h[6], f.Flags, 2);
  h[8] = static_cast<char>(f.TrafficClass);
  putUint(&h[12], f.StreamID, 8);
  putUint(&h[20], f.Sequence, 8);
  putUint(&h[28], payloadLength, 4);
}

struct ParsedHeader {
  Frame frame;
  uint32_t payloadLength = 0;
};

base::Result<ParsedHeader> parseHeader(const Header& h, int64_t maxPayload) {
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return ErrInvalidMagic;
  if (static_cast<uint8_t>(h[4]) != kVersion) return ErrUnsupportedVer;
  ParsedHeader p;
  p.frame.Type = static_cast<uint8_t>(h[5]);
  p.frame.Flags = static_cast<uint16_t>(getUint(&h[6], 2));
  p.frame.TrafficClass = static_cast<uint8_t>(h[8]);
  p.frame.StreamID = getUint(&h[12], 8);
  p.frame.Sequence = getUint(&h[20], 8);
  p.payloadLength = static_cast<uint32_t>(getUint(&h[28], 4));
  // The length goes first so that an oversized announcement is refused
  // whatever else the header says.
  int64_t max = effectiveMax(maxPayload);
  if (static_cast<int64_t>(p.payloadLength) > max) return payloadTooLong(p.payloadLength, max);
  // p.frame has no payload yet, so the length check inside ValidateFrame passes trivially; only
  // the type, stream id and class are really checked here.
  if (base::Error err = ValidateFrame(p.frame, maxPayload)) return err;
  return p;
}

// readFull fills buf completely. End of input before any byte is ErrEOF,
// after some bytes ErrUnexpectedEOF; other errors pass through.
base::Error readFull(ByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> res = r.Read(buf + got, n - got);
    // A zero count is treated like ErrEOF so that a source which never advances cannot loop
    // forever. The EOF test runs before the error pass-through so that ErrEOF is remapped by how
    // many bytes arrived.
    bool eof = !res.ok() ? Is(res.error(), ErrEOF) : *res == 0;
    if (eof) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    if (!res.ok()) return res.error();
    // min stops a reader that reports more bytes than were asked for from pushing got past n.
    got += std::min(*res, n - got);
  }
  return {};
}

base::Error writeFull(ByteWriter& w, const char* data, size_t n) {
  while (n > 0) {
    base::Result<size_t> res = w.Write(data, n);
    if (!res.ok()) return res.error();
    // Without this, a zero count with no error would loop forever.
    if (*res < 1) return ErrShortWrite;
    size_t wrote = std::min(*res, n);
    data += wrote;
    n -= wrote;
  }
  return {};
}

}  // namespace

StringReader::StringReader(std::string data, size_t chunk)
    : data_(std::move(data)), chunk_(chunk), end_error_(ErrEOF) {}

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Once the data is used up, every further Read returns end_error_, which lets a test inject a
  // transport error in place of EOF.
  if (pos_ >= data_.size()) return end_error_;
  size_t take = std::min(n, data_.size() - pos_);
  if (chunk_ > 0) take = std::min(take, chunk_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

base::Result<size_t> StringWriter::Write(const char* data, size_t n) {
  // Each call counts as one write even when clipped, so writes() shows how many calls WriteFrame
  // made: 1 for a coalesced frame.
  size_t take = chunk_ > 0 ? std::min(n, chunk_) : n;
  data_.append(data, take);
  ++writes_;
  return take;
}

bool KnownFrameType(FrameType type) { return type >= FrameHello && type <= FrameGoAway; }

bool KnownTrafficClass(TrafficClass cls) { return cls >= 1 && cls <= 6; }

base::Error ValidateFrame(const Frame& frame, int64_t maxPayload) {
  if (!KnownFrameType(frame.Type)) return ErrUnknownFrameType;
  int64_t max = effectiveMax(maxPayload);
  if (frame.Payload.size() > static_cast<uint64_t>(max)) return payloadTooLong(frame.Payload.size(), max);
  if (requiresStream(frame.Type) && frame.StreamID == 0) return ErrInvalidStreamID;
  if (frame.TrafficClass != TrafficClassUnspecified && !KnownTrafficClass(frame.TrafficClass)) {
    return ErrUnknownTraffic;
  }
  return {};
}

base::Error WriteFrame(ByteWriter& writer, const Frame& frame) {
  if (base::Error err = ValidateFrame(frame, MaxFramePayload)) return err;
  Header h;
  // The cast cannot truncate because validation has capped the payload at 1 MiB.
  writeHeader(h, frame, static_cast<uint32_t>(frame.Payload.size()));
  if (frame.Payload.size() <= kCoalescedPayload) {
    // One write: a stream that sends each write at once puts a small frame
    // in one packet rather than its header in a packet of its own.
    std::string whole(h.data(), h.size());
    whole += frame.Payload;
    return writeFull(writer, whole.data(), whole.size());
  }
  // Larger payloads go out in two writes, avoiding a copy of up to 1 MiB into a combined buffer.
  if (base::Error err = writeFull(writer, h.data(), h.size())) return err;
  return writeFull(writer, frame.Payload.data(), frame.Payload.size());
}

base::Result<std::string> EncodeFrame(const Frame& frame) {
  StringWriter w;
  if (base::Error err = WriteFrame(w, frame)) return err;
  return w.Take();
}

base::Result<Frame> ReadFrame(ByteReader& reader, int64_t maxPayload) {
  Header h;
  if (base::Error err = readFull(reader, h.data(), h.size())) return err;
  base::Result<ParsedHeader> parsed = parseHeader(h, maxPayload);
  if (!parsed.ok()) return parsed.error();
  Frame frame = std::move(parsed->frame);
  if (parsed->payloadLength == 0) return frame;
  // Allocated only now that the length has passed the maximum.
  frame.Payload.resize(parsed->payloadLength);
  // readFull counts from zero again here, so a stream ending before the first payload byte gives
  // ErrEOF even though a header was consumed.
  if (base::Error err = readFull(reader, frame.Payload.data(), frame.Payload.size())) return err;
  return frame;
}

}  // namespace zel::fabric
