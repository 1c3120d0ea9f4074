// A Noise-secured connection: the libp2p Noise handshake (XX, each side's
// payload carrying its identity key and a signature of its Noise static key)
// over a raw byte stream, then length-prefixed ChaCha20-Poly1305 frames.
// The remote's identity is verified, and compared with the expected peer ID
// when one is given. Reads and writes may each be used by one coroutine at a
// time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "p2p/transport/async_io.h"
#include "p2p/codec/keys.h"
#include "p2p/security/noise_xx.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

inline constexpr std::string_view kNoiseProtocol = "/noise";

class SecureConn : public AsyncByteStream {
 public:
  // `expected_peer` is the peer ID the remote must prove, if known.
  static Task<Result<std::unique_ptr<SecureConn>>> Handshake(std::unique_ptr<TcpByteStream> raw, bool initiator,
                                                             const PrivateKey& identity,
                                                             std::optional<PeerId> expected_peer);

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<CodedResult<size_t>> ReadSomeCoded(std::span<uint8_t> buf) override;
  Task<Status> WriteAll(ByteView data) override;
  // Encrypts straight from the parts: Noise frames run across their ends.
  Task<Status> WriteAllV(std::span<const ByteView> parts) override;
  void Abort() override { raw_->Abort(); }

  const PeerId& RemotePeer() const { return remote_peer_; }
  asio::ip::tcp::socket& socket() { return raw_->socket(); }

 private:
  explicit SecureConn(std::unique_ptr<TcpByteStream> raw) : raw_(std::move(raw)) {}
  // Reads one length-prefixed frame, Frame() afterwards. The remote closing
  // before a frame is kEndOfStream ("EOF"), inside one kUnexpectedEnd.
  Task<CodedStatus> ReadFrame();
  Task<Status> WriteFrame(ByteView body);

  std::unique_ptr<TcpByteStream> raw_;
  CipherState send_, recv_;
  PeerId remote_peer_;
  ByteView Frame() const { return ByteView(in_.data() + frame_pos_, frame_end_ - frame_pos_); }

  // Bytes read from the socket: [in_pos_, in_end_) is not yet framed; the
  // current frame, decrypted in place, is [frame_pos_, frame_end_) before
  // it. The buffer only grows, so reads never zero-fill it again.
  Bytes in_;
  size_t in_pos_ = 0, in_end_ = 0;
  size_t frame_pos_ = 0, frame_end_ = 0;
  Bytes out_;
  // Ciphertext being written; it only grows, and is never zero-filled.
  std::unique_ptr<uint8_t[]> wbuf_;
  size_t wbuf_cap_ = 0;
  std::vector<ByteView> pieces_;
};

}  // namespace qb::p2p
