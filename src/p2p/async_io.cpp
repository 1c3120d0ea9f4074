/*
 * Fills buffers from a byte stream and adapts an asio socket to that stream, turning error codes
 * into failed results.
 */
#include "p2p/async_io.h"

namespace qb::p2p {

Task<Status> ReadExact(AsyncByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    // ReadSome reports the end of the stream as 0 bytes; without this check the loop would never
    // finish. An empty `buf` succeeds without reading.
    if (*n == 0) co_return Fail("unexpected EOF");
    got += *n;
  }
  co_return Status{};
}

Task<Result<size_t>> TcpByteStream::ReadSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Fail(ec.message());
  co_return n;
}

Task<Status> TcpByteStream::WriteAll(ByteView data) {
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kNoThrow);
  if (ec) co_return Fail(ec.message());
  co_return Status{};
}

}  // namespace qb::p2p
