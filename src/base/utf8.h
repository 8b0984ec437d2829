// UTF-8 decoding for every module: the JSON reader and writer, the checks on
// texts written into unit files and scripts, and name comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zel::base {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// DecodeUTF8 reads the sequence that starts at s[i] (i < s.size()). A valid
// sequence gives its code point, its length in width and ok=true. Anything
// else (a byte that starts no sequence, a truncated sequence or one broken by
// a byte that is not a continuation, an overlong form, a surrogate, a value
// past U+10FFFF) gives ok=false, U+FFFD and width 1: only the byte at s[i] is
// consumed, so the next call resynchronises on the following byte.
uint32_t DecodeUTF8(std::string_view s, size_t i, size_t& width, bool& ok);

// ValidUTF8 says whether every sequence in s decodes.
bool ValidUTF8(std::string_view s);

// EqualFold compares two texts ignoring letter case, beyond ASCII too (the
// simple case mappings of the C.UTF-8 locale, ASCII only where the host has
// no such locale). A byte that is not part of a valid sequence matches only
// the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zel::base
