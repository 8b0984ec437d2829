/*
 * Checks the fabric frame codec: WriteFrame and EncodeFrame emit a 32-byte big-endian header
 * followed by the payload, ValidateFrame applies its checks in a fixed order, and ReadFrame
 * decodes one frame at a time and reports malformed, truncated or failing input. RawHeader builds
 * header bytes without the encoder, so the reader can be fed headers the writer would refuse.
 * StringWriter and StringReader with a per-call byte limit force short writes and reads, while
 * ScriptedWriter and ZeroReader inject failures. AllocProbe bounds what ReadFrame allocates when a
 * header announces a huge payload.
 */
#include "fabric/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_probe.h"
#include "base/encoding.h"

namespace zel::fabric {
namespace {

// rawHeader spells a header out byte by byte, independently of the encoder,
// so that malformed headers can be fed to the reader.
struct RawHeader {
  // Defaults describe a valid data frame on stream 3 with sequence 1, class 4 and no payload; each
  // case overrides only the field it breaks.
  std::string magic = "ZELF";
  uint8_t version = 1;
  uint8_t type = FrameData;
  uint16_t flags = 0;
  uint8_t cls = 4;
  // The encoder writes zeros here; ReservedBytesIgnored sets them nonzero to show that the reader
  // skips them.
  std::string reserved = std::string(3, '\0');
  uint64_t stream = 3;
  uint64_t sequence = 1;
  // Set separately from any payload appended after Bytes(), so a header can announce more or fewer
  // bytes than actually follow.
  uint32_t length = 0;

  // Lays out 4+1+1+2+1+3+8+8+4 = 32 bytes, with every multi-byte field most significant byte
  // first, as long as magic and reserved keep their default lengths.
  std::string Bytes() const {
    std::string out = magic;
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    out += static_cast<char>(flags >> 8);
    out += static_cast<char>(flags & 0xff);
    out += static_cast<char>(cls);
    out += reserved;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((sequence >> shift) & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    return out;
  }
};

// Renders bytes as space-separated hex pairs, so a header mismatch shows which byte differs.
std::string hexOf(std::string_view bytes) {
  std::string spaced;
  std::string hex = base::HexEncode(bytes);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!spaced.empty()) spaced += ' ';
    spaced += hex.substr(i, 2);
  }
  return spaced;
}

TEST(FrameWrite, DataFrameHeaderBytes) {
  Frame f{.Type = FrameData, .Flags = 0, .TrafficClass = 4, .StreamID = 3, .Sequence = 1, .Payload = "0123456789"};
  StringWriter w;
  ASSERT_FALSE(WriteFrame(w, f));
  // 32 header bytes plus the 10-byte payload.
  ASSERT_EQ(w.data().size(), 42u);
  // By RawHeader's layout, offset 4 is version 1, offset 5 the type byte 05, offsets 6-7 the zero
  // flags, offset 8 class 4, 9-11 the reserved zeros, 12-19 stream 3, 20-27 sequence 1, and 28-31
  // the length 0x0a, which is 10.
  EXPECT_EQ(hexOf(w.data().substr(0, 32)),
            "5a 45 4c 46 01 05 00 00 04 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 01 00 00 00 0a");
  EXPECT_EQ(w.data().substr(32), "0123456789");
  // A stream that sends each write at once must get a small frame whole.
  EXPECT_EQ(w.writes(), 1u) << "a small frame goes out in one write";
}

TEST(FrameWrite, ALargePayloadIsWrittenInPlaceAfterItsHeader) {
  // Above 16 KiB the payload is not copied behind the header.
  for (size_t size : {size_t{16} << 10, (size_t{16} << 10) + 1}) {
    SCOPED_TRACE(size);
    Frame f{.Type = FrameData, .TrafficClass = 4, .StreamID = 3, .Sequence = 2, .Payload = std::string(size, 'p')};
    StringWriter w;
    ASSERT_FALSE(WriteFrame(w, f));
    ASSERT_EQ(w.data().size(), 32 + size);
    EXPECT_EQ(w.data().substr(32), f.Payload);
    // Reading the frame back shows the two-write form decodes the same as the one-write form.
    StringReader r(w.data());
    auto back = ReadFrame(r);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Payload, f.Payload);
    EXPECT_EQ(w.writes(), size > (size_t{16} << 10) ? 2u : 1u);
  }
}

TEST(FrameWrite, EmptyPayloadIsHeaderOnly) {
  StringWriter w;
  // A ping needs no stream, and a header-only frame is still a single write.
  ASSERT_FALSE(WriteFrame(w, Frame{.Type = FramePing, .Sequence = 9}));
  EXPECT_EQ(w.data().size(), 32u);
  EXPECT_EQ(w.writes(), 1u);
}

TEST(FrameWrite, AllFieldsRoundTripThroughShortReadsAndWrites) {
  // Flags 0xbeef, a full 64-bit stream id and an all-ones sequence exercise every byte of the wide
  // fields, and the 12-byte payload keeps its embedded NUL and high bytes because its length is
  // given explicitly.
  Frame f{.Type = FrameCredit,
          .Flags = 0xbeef,
          .TrafficClass = 6,
          .StreamID = 0xfedcba9876543210ull,
          .Sequence = ~0ull,
          .Payload = std::string("\0\xff payload \x80", 12)};
  // 44 bytes at 3 per call means WriteFrame must keep writing the remainder after each partial
  // acceptance; more than two calls proves it looped.
  StringWriter w(3);  // the writer takes 3 bytes per call
  ASSERT_FALSE(WriteFrame(w, f));
  EXPECT_GT(w.writes(), 2u);
  StringReader r(w.data(), 1);  // and the reader gives 1 byte per call
  base::Result<Frame> got = ReadFrame(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, f);
  // Zero bytes remaining after one-byte reads shows that the reader pulled exactly the frame's
  // bytes.
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(FrameWrite, EncodeFrameMatchesWriteFrame) {
  Frame f{.Type = FrameData, .TrafficClass = 4, .StreamID = 3, .Sequence = 1, .Payload = "abc"};
  StringWriter w;
  ASSERT_FALSE(WriteFrame(w, f));
  base::Result<std::string> enc = EncodeFrame(f);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, w.data());
  // EncodeFrame validates as WriteFrame does, so type 0 is refused rather than encoded.
  EXPECT_FALSE(EncodeFrame(Frame{.Type = 0}).ok());
}

// A sink that scripts each Write's result.
class ScriptedWriter : public ByteWriter {
 public:
  // Results are taken from the front of the script; once it runs out, every call reports the full
  // count as written.
  explicit ScriptedWriter(std::vector<base::Result<size_t>> script) : script_(std::move(script)) {}
  base::Result<size_t> Write(const char*, size_t n) override {
    ++calls;
    if (script_.empty()) return n;
    base::Result<size_t> r = script_.front();
    script_.erase(script_.begin());
    return r;
  }
  int calls = 0;

 private:
  std::vector<base::Result<size_t>> script_;
};

TEST(FrameWrite, WriterFailures) {
  const base::Error kBroken = base::Error::New("stream broken");
  struct Case {
    std::string name;
    std::vector<base::Result<size_t>> script;
    std::string want;
    int wantCalls;
  };
  // A ping with payload x is 33 bytes sent in one call. Reporting 10 and then 0 means the retry of
  // the last 23 bytes made no progress, which ends as short write instead of looping. Reporting 32
  // leaves one byte, and the error on that retry is returned unchanged.
  std::vector<Case> cases = {
      {.name = "zero_written_is_short_write", .script = {size_t{10}, size_t{0}}, .want = "short write", .wantCalls = 2},
      {.name = "error_returned_at_once", .script = {kBroken}, .want = "stream broken", .wantCalls = 1},
      {.name = "error_on_payload", .script = {size_t{32}, kBroken}, .want = "stream broken", .wantCalls = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter w(c.script);
    base::Error err = WriteFrame(w, Frame{.Type = FramePing, .Payload = "x"});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(w.calls, c.wantCalls);
  }
}

// The order is type, then payload length against the maximum, then stream id for stream-bound
// types, then traffic class; the last three cases each pair two faults to pin that order.
TEST(FrameValidate, ChecksInOrder) {
  const std::string big(MaxFramePayload + 1, 'x');
  struct Case {
    std::string name;
    Frame frame;
    // Both 0 and negative values select the 1 MiB default, which the expected messages show as
    // 1048576.
    int64_t max = 0;
    base::Error wantIs{};  // empty: valid
    std::string wantText{};
  };
  std::vector<Case> cases = {
      {.name = "ping_without_stream_is_valid", .frame = {.Type = FramePing}},
      {.name = "class_0_is_valid", .frame = {.Type = FrameData, .TrafficClass = 0, .StreamID = 1}},
      {.name = "class_6_is_valid", .frame = {.Type = FrameData, .TrafficClass = 6, .StreamID = 1}},
      {.name = "type_0", .frame = {.Type = 0}, .wantIs = ErrUnknownFrameType, .wantText = "unknown fabric frame type"},
      {.name = "type_15",
       .frame = {.Type = 15},
       .wantIs = ErrUnknownFrameType,
       .wantText = "unknown fabric frame type"},
      {.name = "data_without_stream",
       .frame = {.Type = FrameData, .StreamID = 0},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "stream_types_need_stream_open",
       .frame = {.Type = FrameStreamOpen},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "stream_types_need_stream_ack",
       .frame = {.Type = FrameAck},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "stream_types_need_stream_credit",
       .frame = {.Type = FrameCredit},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "stream_types_need_stream_close",
       .frame = {.Type = FrameStreamClose},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "stream_types_need_stream_reset",
       .frame = {.Type = FrameStreamReset},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "class_7",
       .frame = {.Type = FramePing, .TrafficClass = 7},
       .wantIs = ErrUnknownTraffic,
       .wantText = "unknown fabric traffic class"},
      {.name = "payload_over_default_max",
       .frame = {.Type = FramePing, .Payload = big},
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 1048577 > 1048576"},
      {.name = "payload_over_given_max",
       .frame = {.Type = FramePing, .Payload = "12345678901"},
       .max = 10,
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 11 > 10"},
      {.name = "payload_at_given_max", .frame = {.Type = FramePing, .Payload = "1234567890"}, .max = 10},
      {.name = "negative_max_means_1mib", .frame = {.Type = FramePing, .Payload = "1234567890"}, .max = -5},
      {.name = "type_before_length",
       .frame = {.Type = 0, .Payload = big},
       .wantIs = ErrUnknownFrameType,
       .wantText = "unknown fabric frame type"},
      {.name = "length_before_stream",
       .frame = {.Type = FrameData, .StreamID = 0, .Payload = "xx"},
       .max = 1,
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 2 > 1"},
      {.name = "stream_before_class",
       .frame = {.Type = FrameData, .TrafficClass = 9, .StreamID = 0},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateFrame(c.frame, c.max);
    EXPECT_EQ(err.message(), c.wantText);
    // Valid cases carry no sentinel, so for them only the empty message is checked.
    if (c.wantIs) {
      EXPECT_TRUE(Is(err, c.wantIs));
    }
  }
}

TEST(FrameWrite, InvalidFrameWritesNothing) {
  StringWriter w;
  // Stream 0 on a data frame fails validation before any byte reaches the writer.
  base::Error err = WriteFrame(w, Frame{.Type = FrameData, .StreamID = 0, .Payload = "x"});
  EXPECT_TRUE(Is(err, ErrInvalidStreamID));
  EXPECT_EQ(w.data(), "");
  // The writer always holds frames to 1 MiB.
  err = WriteFrame(w, Frame{.Type = FramePing, .Payload = std::string(MaxFramePayload + 1, 'x')});
  EXPECT_TRUE(Is(err, ErrInvalidPayloadLen));
  EXPECT_EQ(w.writes(), 0u);
}

TEST(FrameRead, HeaderErrors) {
  struct Case {
    std::string name;
    RawHeader header{};
    std::string payload{};
    int64_t max = 0;
    base::Error wantIs{};
    std::string wantText{};
    size_t wantConsumed = 32;  // the reader never reads past a bad header
  };
  // The reader checks magic before version, and the announced length before type and stream, so an
  // oversized length is refused before the rest of the header is judged; 4294967295 is the 32-bit
  // field read as unsigned.
  std::vector<Case> cases = {
      {.name = "bad_magic",
       .header = {.magic = "ZELG"},
       .wantIs = ErrInvalidMagic,
       .wantText = "invalid fabric frame magic"},
      {.name = "version_2",
       .header = {.version = 2},
       .wantIs = ErrUnsupportedVer,
       .wantText = "unsupported fabric frame version"},
      {.name = "magic_before_version",
       .header = {.magic = "zelf", .version = 2},
       .wantIs = ErrInvalidMagic,
       .wantText = "invalid fabric frame magic"},
      {.name = "oversized_length_refused_before_payload",
       .header = {.length = 1048577},
       .payload = std::string(1048577, 'p'),
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 1048577 > 1048576"},
      {.name = "length_checked_before_type",
       .header = {.type = 20, .length = 1048577},
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 1048577 > 1048576"},
      {.name = "length_checked_before_stream",
       .header = {.stream = 0, .length = 0xffffffff},
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 4294967295 > 1048576"},
      {.name = "reader_max",
       .header = {.length = 11},
       .payload = "12345678901",
       .max = 10,
       .wantIs = ErrInvalidPayloadLen,
       .wantText = "invalid fabric frame payload length: 11 > 10"},
      {.name = "unknown_type",
       .header = {.type = 20, .length = 2},
       .payload = "xx",
       .wantIs = ErrUnknownFrameType,
       .wantText = "unknown fabric frame type"},
      {.name = "data_without_stream",
       .header = {.stream = 0},
       .wantIs = ErrInvalidStreamID,
       .wantText = "invalid fabric frame stream id"},
      {.name = "class_7",
       .header = {.cls = 7},
       .wantIs = ErrUnknownTraffic,
       .wantText = "unknown fabric traffic class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.header.Bytes() + c.payload);
    base::Result<Frame> got = ReadFrame(r, c.max);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantText);
    EXPECT_TRUE(Is(got.error(), c.wantIs));
    // Even the oversized case, which supplies all 1048577 payload bytes, must leave them unread.
    EXPECT_EQ(r.Consumed(), c.wantConsumed);
  }
}

TEST(FrameRead, ReservedBytesIgnored) {
  // Nonzero flags and reserved bytes, class 2 and a 3-byte payload, followed by 8 trailing bytes
  // that belong to no frame.
  RawHeader h{.flags = 0x0102, .cls = 2, .reserved = "\x01\xff\x7f", .stream = 77, .sequence = 5, .length = 3};
  StringReader r(h.Bytes() + "abcTRAILING");
  base::Result<Frame> got = ReadFrame(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(
      *got,
      (Frame{.Type = FrameData, .Flags = 0x0102, .TrafficClass = 2, .StreamID = 77, .Sequence = 5, .Payload = "abc"}));
  EXPECT_EQ(r.Remaining(), 8u) << "exactly one frame is consumed";
}

TEST(FrameRead, SequentialFramesOnOneStream) {
  std::string wire;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    base::Result<std::string> enc =
        EncodeFrame(Frame{.Type = FramePing, .Sequence = seq, .Payload = std::string(seq, 'p')});
    ASSERT_TRUE(enc.ok());
    wire += *enc;
  }
  // Five bytes per read splits the 33-, 34- and 35-byte frames across calls, so each ReadFrame
  // must stop at the end of its own frame.
  StringReader r(wire, 5);
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    base::Result<Frame> got = ReadFrame(r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Sequence, seq);
    EXPECT_EQ(got->Payload, std::string(seq, 'p'));
  }
  // Input that ends exactly between frames is plain EOF, not unexpected EOF.
  base::Result<Frame> end = ReadFrame(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF));
}

TEST(FrameRead, TruncatedInput) {
  // 42 bytes in all: a 32-byte header announcing 10 bytes, then those 10 bytes.
  const std::string full = RawHeader{.length = 10}.Bytes() + "0123456789";
  const base::Error kReset = base::Error::New("stream reset by peer");
  struct Case {
    std::string name;
    size_t keep;             // bytes of the full frame available
    base::Error endError{};  // what the source returns after them (empty: EOF)
    base::Error wantIs{};
    std::string wantText{};
  };
  // EOF versus unexpected EOF follows whether the read in progress got any bytes: keeping 0 or 32
  // ends before a header or before a payload starts and gives EOF, while keeping 1, 31, 33 or 41
  // ends partway through one.
  std::vector<Case> cases = {
      {.name = "empty_input", .keep = 0, .wantIs = ErrEOF, .wantText = "EOF"},
      {.name = "one_header_byte", .keep = 1, .wantIs = ErrUnexpectedEOF, .wantText = "unexpected EOF"},
      {.name = "31_header_bytes", .keep = 31, .wantIs = ErrUnexpectedEOF, .wantText = "unexpected EOF"},
      {.name = "header_without_payload", .keep = 32, .wantIs = ErrEOF, .wantText = "EOF"},
      {.name = "partial_payload", .keep = 33, .wantIs = ErrUnexpectedEOF, .wantText = "unexpected EOF"},
      {.name = "payload_one_short", .keep = 41, .wantIs = ErrUnexpectedEOF, .wantText = "unexpected EOF"},
      {.name = "source_error_in_header",
       .keep = 7,
       .endError = kReset,
       .wantIs = kReset,
       .wantText = "stream reset by peer"},
      {.name = "source_error_in_payload",
       .keep = 35,
       .endError = kReset,
       .wantIs = kReset,
       .wantText = "stream reset by peer"},
      {.name = "wrapped_eof_is_eof",
       .keep = 32,
       .endError = ErrEOF.Wrap("quic stream"),
       .wantIs = ErrEOF,
       .wantText = "EOF"},
  };
  for (const Case& c : cases) {
    // Each case runs with chunk 0 and with one byte per call, so the error does not depend on how
    // the reads are split.
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + " chunk=" + std::to_string(chunk));
      StringReader r(full.substr(0, c.keep), chunk);
      // With no endError set, the source ends with EOF after its bytes.
      if (c.endError) r.SetEndError(c.endError);
      base::Result<Frame> got = ReadFrame(r);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantText);
      EXPECT_TRUE(Is(got.error(), c.wantIs));
    }
  }
  // The same bytes in full do decode, so each failure above comes from the cut alone.
  StringReader whole(full, 1);
  EXPECT_TRUE(ReadFrame(whole).ok());
}

// A source that reports zero bytes without an error: taken as end of input
// rather than retried forever.
class ZeroReader : public ByteReader {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    ++calls;
    return size_t{0};
  }
  int calls = 0;
};

TEST(FrameRead, ZeroCountReadEndsInput) {
  ZeroReader r;
  base::Result<Frame> got = ReadFrame(r);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrEOF));
  // Exactly one call, so a zero-byte read is not retried.
  EXPECT_EQ(r.calls, 1);
}

TEST(FrameRead, OversizedLengthIsNotAllocated) {
  // 4 GiB - 1 announced, with a generous reader maximum that still refuses it.
  RawHeader huge{.length = 0xffffffff};
  // The reader maximum of 64 MiB is far above the 1 MiB default, yet still below the announced
  // length.
  StringReader r(huge.Bytes() + std::string(64, 'p'));
  size_t largest = 0;
  {
    // The header, its tail and the reader are built before the probe is armed, so only ReadFrame's
    // allocations are measured.
    testing::AllocProbe probe;
    base::Result<Frame> got = ReadFrame(r, 64 << 20);
    EXPECT_TRUE(Is(got.error(), ErrInvalidPayloadLen));
    largest = probe.Largest();
  }
  // Staying under 4096 bytes shows that no buffer was sized from the announced length; 32 bytes
  // consumed shows that the 64 tail bytes were left unread.
  EXPECT_LT(largest, size_t{4096});
  EXPECT_EQ(r.Consumed(), 32u);

  // The probe does see a payload buffer that is allowed: exactly its size.
  StringReader ok(RawHeader{.length = 1 << 20}.Bytes() + std::string(1 << 20, 'p'));
  {
    testing::AllocProbe probe;
    // A payload of 1 << 20 bytes equals the default maximum, so it is accepted.
    base::Result<Frame> got = ReadFrame(ok);
    ASSERT_TRUE(got.ok()) << got.error().message();
    largest = probe.Largest();
  }
  EXPECT_GE(largest, size_t{1} << 20);
  // Less than 64 bytes of slack above 1 MiB means the largest block is the payload buffer at about
  // its announced size, not anything larger.
  EXPECT_LT(largest, (size_t{1} << 20) + 64);
}

}  // namespace
}  // namespace zel::fabric
