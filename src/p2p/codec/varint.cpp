/*
 * Encodes and decodes unsigned integers seven bits per byte, lowest group first, with the top bit
 * set when another byte follows. For example, 300 becomes ac 02.
 */
#include "p2p/codec/varint.h"

namespace qb::p2p {

void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

VarintStatus DecodeUvarint(ByteView in, uint64_t& value, size_t& used) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxUvarintLen) return VarintStatus::kInvalid;
    const uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A trailing zero group means a longer encoding than needed.
      if (b == 0 && i > 0) return VarintStatus::kInvalid;
      value = v;
      used = i + 1;
      return VarintStatus::kOk;
    }
  }
  // Fewer than nine bytes, or none, could still be completed by more input; nine continuation
  // bytes could not.
  return in.size() >= kMaxUvarintLen ? VarintStatus::kInvalid : VarintStatus::kShort;
}

}  // namespace qb::p2p
