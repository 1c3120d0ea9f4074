/*
 * Measures, decodes and checks UTF-8; both functions leave multi-byte sequences to
 * Utf8SequenceLength, so they accept the same input.
 */
#include "core/utf8.h"

namespace qb {

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  switch (n) {
    case 1: cp = p[0]; break;
    case 2: cp = (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    // The lead byte's low bits go on top, then six bits per continuation byte: E2 82 AC gives
    // 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3: cp = (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    case 4:
      cp = (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
      break;
    default: break;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace qb
