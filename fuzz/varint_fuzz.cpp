// Unsigned varints: whatever decodes is the one minimal encoding of its
// value, and every 63-bit value encodes and decodes back to itself.
#include <cstdlib>
#include <cstring>

#include "p2p/codec/varint.h"

using namespace qb::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t v = 0;
  size_t used = 0;
  switch (DecodeUvarint(ByteView(data, size), v, used)) {
    case VarintStatus::kOk: {
      if (used == 0 || used > size || used > kMaxUvarintLen) std::abort();
      if (v >> 63) std::abort();
      Bytes again;
      AppendUvarint(again, v);
      if (again != Bytes(data, data + used) || UvarintLen(v) != used) std::abort();
      break;
    }
    case VarintStatus::kShort:
      // Only a run of continuation bytes shorter than the limit is "short".
      if (size >= kMaxUvarintLen) std::abort();
      for (size_t i = 0; i < size; ++i)
        if (!(data[i] & 0x80)) std::abort();
      break;
    case VarintStatus::kInvalid:
      break;
  }
  if (size >= 8) {
    uint64_t x;
    std::memcpy(&x, data, 8);
    x &= ~(uint64_t{1} << 63);
    Bytes enc;
    AppendUvarint(enc, x);
    uint64_t back = 0;
    size_t n = 0;
    if (DecodeUvarint(enc, back, n) != VarintStatus::kOk || back != x || n != enc.size() || n != UvarintLen(x))
      std::abort();
  }
  return 0;
}
