// A relayed circuit as a byte stream for the connection upgrade: the hop or
// stop stream (a Yamux stream on our connection to the relay) carries the
// inner Noise and Yamux layers of the relayed connection. It derives from
// TcpByteStream only because the secure channel's handshake takes one; its
// socket is never opened and every operation goes to the relay stream.
#pragma once

#include <memory>

#include "p2p/transport/async_io.h"

namespace qb::p2p {

class RelayedByteStream : public TcpByteStream {
 public:
  RelayedByteStream(const asio::any_io_executor& ex, std::shared_ptr<AsyncByteStream> inner)
      : TcpByteStream(asio::ip::tcp::socket(ex)), inner_(std::move(inner)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  Task<CodedResult<size_t>> ReadSomeCoded(std::span<uint8_t> buf) override { return inner_->ReadSomeCoded(buf); }
  Task<Status> WriteAll(ByteView data) override { return inner_->WriteAll(data); }
  void Abort() override { inner_->Abort(); }

 private:
  std::shared_ptr<AsyncByteStream> inner_;
};

}  // namespace qb::p2p
