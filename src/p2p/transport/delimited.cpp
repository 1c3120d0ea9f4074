/*
 * Reads and writes one length-prefixed message at a time over a byte stream.
 */
#include "p2p/transport/delimited.h"

#include "p2p/codec/varint.h"

namespace qb::p2p {

Task<Result<Bytes>> ReadDelimitedMsg(AsyncByteStream& s, size_t limit) {
  uint8_t b[kMaxUvarintLen];
  size_t n = 0;
  uint64_t len = 0;
  for (;;) {
    if (n == kMaxUvarintLen) co_return Fail("bad length prefix");
    // The prefix is read byte by byte so that nothing of the body is taken with it: 300, sent as
    // 0xAC 0x02, takes two rounds.
    if (auto st = co_await ReadExact(s, std::span<uint8_t>(b + n, 1)); !st) co_return std::unexpected(st.error());
    ++n;
    size_t used = 0;
    const auto vs = DecodeUvarint(ByteView(b, n), len, used);
    if (vs == VarintStatus::kOk) break;
    if (vs == VarintStatus::kInvalid) co_return Fail("bad length prefix");
  }
  // Checked before allocating, since the length comes from the other side.
  if (len > limit) co_return Fail("message too large");
  Bytes msg(static_cast<size_t>(len));
  if (auto st = co_await ReadExact(s, msg); !st) co_return std::unexpected(st.error());
  co_return msg;
}

Task<Status> WriteDelimitedMsg(AsyncByteStream& s, ByteView body) {
  Bytes out;
  AppendUvarint(out, body.size());
  Append(out, body);
  co_return co_await s.WriteAll(out);
}

}  // namespace qb::p2p
