/*
 * Implements base64 in standard and URL alphabets, each with and without padding, along with
 * lower-case hex and SHA-256 through libsodium. The encoder packs each three input bytes into 24
 * bits and emits four six-bit symbols, handling a one- or two-byte tail separately. The decoder
 * reverses this with a running accumulator and strict checks on padding and leftover bits. The
 * one-shot SHA-256 helpers run a Sha256Hasher through Update and then Finish.
 */
#include "base/encoding.h"

#include <sodium/crypto_hash_sha256.h>

#include <cstring>

namespace zel::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Kind k) { return k == Base64Kind::kURL || k == Base64Kind::kRawURL; }
bool IsPadded(Base64Kind k) { return k == Base64Kind::kStd || k == Base64Kind::kURL; }

// Maps a symbol to its six-bit value, or to -1 when it is outside the chosen alphabet; only the
// last two symbols differ between the standard and URL forms.
int DecodeChar(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error IllegalAt(size_t offset) { return Error::New("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Kind kind) {
  const char* alpha = IsURL(kind) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // A one-byte tail yields two symbols plus "==" when padded, and a two-byte tail yields three
  // symbols plus "="; for example, 4 input bytes give 8 characters padded or 6 raw.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (IsPadded(kind)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Kind kind) {
  const bool url = IsURL(kind);
  const bool padded = IsPadded(kind);
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;     // sextets in acc
  int pads = 0;  // "=" seen
  size_t last_data = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is refused in raw kinds and before a group's second data symbol, and only as many
      // "=" as fill the group of four are allowed.
      if (!padded || n < 2) return IllegalAt(i);
      ++pads;
      if (n + pads > 4) return IllegalAt(i);
      continue;
    }
    // Data after any "=" is refused, so padding can only end the text.
    if (pads > 0) return IllegalAt(i);
    int v = DecodeChar(c, url);
    if (v < 0) return IllegalAt(i);
    last_data = i;
    acc = (acc << 6) | uint32_t(v);
    if (++n == 4) {
      out += char((acc >> 16) & 0xff);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (n == 0) {
    if (pads > 0) return IllegalAt(last_data + 1);
    return out;
  }
  // A single leftover symbol carries only six bits, too few for a byte.
  if (n == 1) return IllegalAt(last_data);
  if (padded && n + pads != 4) return IllegalAt(text.size());
  // Trailing bits that do not fit a byte must be zero, as strict decoders require.
  if (n == 2) {
    if (acc & 0xf) return IllegalAt(last_data);
    out += char((acc >> 4) & 0xff);
  } else {  // n == 3
    if (acc & 0x3) return IllegalAt(last_data);
    out += char((acc >> 10) & 0xff);
    out += char((acc >> 2) & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Pairs are decoded first, so an invalid character ahead of an odd final one is reported before
  // the odd length is.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = val(text[i]);
    int lo = val(text[i + 1]);
    if (hi < 0) return Error::New("encoding/hex: invalid byte: U+00" + HexEncode(text.substr(i, 1)));
    if (lo < 0) return Error::New("encoding/hex: invalid byte: U+00" + HexEncode(text.substr(i + 1, 1)));
    out += char(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  return out;
}

// SHA-256 needs no sodium_init(): libsodium picks no implementation of it at
// run time, and nothing here can fail.
Sha256Hasher::Sha256Hasher() {
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_) && alignof(crypto_hash_sha256_state) <= 8);
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256Hasher::Update(std::string_view data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), d.data());
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Finish();
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace zel::base
