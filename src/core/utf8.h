// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF, and a sequence cut short at the end is invalid. The one decoder
// behind every check, lower-casing and JSON escape in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb {

// Length (1 to 4) of the well-formed sequence at p, or 0. p < end.
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  const size_t left = static_cast<size_t>(end - p);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the rune at byte i of s (i < s.size()) into cp; returns its length,
// or 0 (cp untouched) when the bytes there are not well-formed.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

bool ValidUtf8(std::string_view s);

}  // namespace qb
