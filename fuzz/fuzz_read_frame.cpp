// Feeds arbitrary bytes to ReadFrame, frame after frame, through a source
// that hands them out in small pieces. Every frame that decodes must encode
// back to the same bytes, and a session must digest it without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fabric/frame.h"
#include "fabric/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 8;  // 0 = whole reads
  int64_t maxPayload = (data[0] & 0x80) ? 64 : 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  zel::fabric::StringReader reader(input, chunk);
  zel::fabric::Session session(zel::fabric::SessionConfig{.InitialStreamCredit = 32});
  size_t offset = 0;
  for (;;) {
    zel::base::Result<zel::fabric::Frame> frame = zel::fabric::ReadFrame(reader, maxPayload);
    if (!frame.ok()) break;
    size_t used = reader.Consumed() - offset;
    if (used != zel::fabric::FrameHeaderSize + frame->Payload.size()) __builtin_trap();
    zel::base::Result<std::string> encoded = zel::fabric::EncodeFrame(*frame);
    if (!encoded.ok()) __builtin_trap();
    // Reserved header bytes are ignored on reading and written as zero.
    std::string original = input.substr(offset, used);
    original[9] = original[10] = original[11] = '\0';
    if (*encoded != original) __builtin_trap();
    offset = reader.Consumed();
    (void)session.HandleFrame(*frame);
  }
  return 0;
}
