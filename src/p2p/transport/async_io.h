// The stack's async building blocks over standalone Asio coroutines: a byte
// stream interface that each layer (TCP, Noise, Yamux streams) implements,
// exact reads over it, and a wake-all signal for one io_context thread.
// Errors are values; nothing here throws.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <span>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/error.h"

namespace qb::p2p {

template <class T>
using Task = asio::awaitable<T>;

// Completion token that hands back (error_code, results...) instead of throwing.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

class AsyncByteStream {
 public:
  virtual ~AsyncByteStream() = default;
  // Reads at least one byte; 0 means the other side closed its writing half.
  virtual Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // ReadSome with the failure's meaning: a stream whose failures can mean an
  // end or a reset overrides this; others give their text with kOther.
  virtual Task<CodedResult<size_t>> ReadSomeCoded(std::span<uint8_t> buf);
  virtual Task<Status> WriteAll(ByteView data) = 0;
  // Writes the parts one after another, as WriteAll of their concatenation;
  // streams that can take them without joining them first override this.
  virtual Task<Status> WriteAllV(std::span<const ByteView> parts);
  // Ends the stream at once; pending and later reads and writes fail.
  virtual void Abort() = 0;
};

// Fills `buf` completely; an early end is the error "unexpected EOF"
// (kUnexpectedEnd), as is the stream's own kUnexpectedEnd.
Task<CodedStatus> ReadExactCoded(AsyncByteStream& s, std::span<uint8_t> buf);
// The same with the text alone.
Task<Status> ReadExact(AsyncByteStream& s, std::span<uint8_t> buf);

// A TCP socket as a byte stream.
class TcpByteStream : public AsyncByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> WriteAll(ByteView data) override;
  Task<Status> WriteAllV(std::span<const ByteView> parts) override;
  void Abort() override {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

// Wakes every coroutine waiting on it. Waiters re-check their condition in a
// loop; all users run on the same io_context thread, so no wakeup is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() { co_await timer_.async_wait(kNoThrow); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace qb::p2p
