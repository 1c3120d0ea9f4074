/*
 * Provides the fallback methods of the byte stream interface, the exact-read loop, and the TCP
 * stream. Exact reads call ReadSomeCoded, which by default goes through ReadSome, so a stream that
 * overrides only the plain read still works with them. TCP failures leave here as error text,
 * while an orderly close becomes a count of zero.
 */
#include "p2p/transport/async_io.h"

namespace qb::p2p {

Task<CodedResult<size_t>> AsyncByteStream::ReadSomeCoded(std::span<uint8_t> buf) {
  auto n = co_await ReadSome(buf);
  if (!n) co_return FailWith(std::move(n.error()));
  co_return *n;
}

Task<Status> AsyncByteStream::WriteAllV(std::span<const ByteView> parts) {
  if (parts.size() == 1) co_return co_await WriteAll(parts[0]);
  // A single part skips this copy. The joined buffer lives in the coroutine frame, so it outlasts
  // the awaited write.
  Bytes joined;
  for (ByteView p : parts) Append(joined, p);
  co_return co_await WriteAll(joined);
}

Task<CodedStatus> ReadExactCoded(AsyncByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  // An empty buffer succeeds without touching the stream.
  while (got < buf.size()) {
    auto n = co_await s.ReadSomeCoded(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return FailWith(ErrorCode::kUnexpectedEnd, "unexpected EOF");
    got += *n;
  }
  co_return CodedStatus{};
}

Task<Status> ReadExact(AsyncByteStream& s, std::span<uint8_t> buf) {
  auto st = co_await ReadExactCoded(s, buf);
  if (!st) co_return TextOf(std::move(st.error()));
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

Task<Status> TcpByteStream::WriteAllV(std::span<const ByteView> parts) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (ByteView p : parts) bufs.emplace_back(p.data(), p.size());
  auto [ec, n] = co_await asio::async_write(sock_, bufs, kNoThrow);
  if (ec) co_return Fail(ec.message());
  co_return Status{};
}

}  // namespace qb::p2p
