/*
 * Wraps a raw byte stream in Noise encryption tied to the peer's long-term identity. Handshake
 * exchanges three messages, checks the signature over the remote static key and splits the result
 * into a send and a receive cipher. Every message, in the handshake and after it, travels as a
 * two-byte big-endian length and a body. Reads buffer raw bytes in in_, cut one frame at a time
 * and decrypt it; writes build all their frames in wbuf_ and send them together. Calls in one
 * direction must not overlap, as they share a buffer and a nonce counter.
 */
#include "p2p/security/secure_conn.h"

#include <cstring>

#include "p2p/codec/pb.h"

namespace qb::p2p {
namespace {

constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
// Room for more than three of the largest frames, so one read from the stream can bring in
// several.
constexpr size_t kReadChunk = 256 * 1024;

Result<Bytes> MakePayload(const PrivateKey& identity, const Key32& static_pub) {
  Bytes msg = ToBytes(kSigPrefix);
  // The identity key signs the Noise static key, which is fresh for each connection; this is what
  // links the encrypted channel to a peer ID.
  Append(msg, static_pub);
  auto sig = identity.Sign(msg);
  if (!sig) return std::unexpected(sig.error());
  PbWriter w;
  w.Bytes(1, identity.Public().Marshal());
  w.Bytes(2, *sig);
  return w.Take();
}

Result<PublicKey> CheckPayload(ByteView payload, const Key32& remote_static) {
  PbReader r(payload);
  PbField f;
  // These are views into `payload`, which must stay alive until the check is done. When a field is
  // repeated the last one counts, and unknown fields are skipped.
  ByteView key, sig;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Wrap("noise handshake payload", more.error());
    if (!*more) break;
    if (f.wire_type != 2) continue;
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) sig = f.bytes;
  }
  auto pub = UnmarshalPublicKey(key);
  if (!pub) return Wrap("noise handshake payload", pub.error());
  Bytes msg = ToBytes(kSigPrefix);
  Append(msg, remote_static);
  if (!pub->Verify(msg, sig)) return Fail("noise handshake: invalid signature of the static key");
  return pub;
}

}  // namespace

Task<Result<std::unique_ptr<SecureConn>>> SecureConn::Handshake(std::unique_ptr<TcpByteStream> raw, bool initiator,
                                                               const PrivateKey& identity,
                                                               std::optional<PeerId> expected_peer) {
  std::unique_ptr<SecureConn> c(new SecureConn(std::move(raw)));
  auto s = X25519KeyPair::Generate();
  if (!s) co_return std::unexpected(s.error());
  auto payload = MakePayload(identity, s->pub);
  if (!payload) co_return std::unexpected(payload.error());
  NoiseXX hs(initiator, *s, std::move(*payload));

  std::optional<PublicKey> remote;
  // The lambdas capture by reference, which works because each step is awaited while this
  // coroutine's frame holds the captured objects.
  auto read_step = [&]() -> Task<Status> {
    if (auto st = co_await c->ReadFrame(); !st) co_return TextOf(std::move(st.error()));
    auto p = hs.ReadMessage(c->Frame());
    if (!p) co_return std::unexpected(p.error());
    // Messages 2 and 3 carry the identity payload; message 1 carries none.
    if (initiator || hs.Done()) {
      auto key = CheckPayload(*p, hs.RemoteStatic());
      if (!key) co_return std::unexpected(key.error());
      remote = *key;
    }
    co_return Status{};
  };
  auto write_step = [&]() -> Task<Status> {
    auto m = hs.WriteMessage();
    if (!m) co_return std::unexpected(m.error());
    co_return co_await c->WriteFrame(*m);
  };

  Status st;
  if (initiator) {
    st = co_await write_step();
    if (st) st = co_await read_step();
    if (st) st = co_await write_step();
  } else {
    st = co_await read_step();
    if (st) st = co_await write_step();
    if (st) st = co_await read_step();
  }
  if (!st) co_return Wrap("noise handshake", st.error());
  if (!remote) co_return Fail("noise handshake: no identity from the remote");
  c->remote_peer_ = PeerId::FromPublicKey(*remote);
  // Without an expected peer any identity with a valid signature is accepted, and remote_peer_
  // tells who it is.
  if (expected_peer && *expected_peer != c->remote_peer_)
    co_return Fail("noise handshake: remote peer ID does not match the expected one");
  hs.Split(c->send_, c->recv_);
  // Drops the last handshake frame so that a read does not take it for data. in_pos_ and in_end_
  // stay, since the peer's first encrypted frames may already be buffered behind it.
  c->frame_pos_ = c->frame_end_ = 0;
  co_return std::move(c);
}

Task<CodedStatus> SecureConn::ReadFrame() {
  // Only called once the previous frame is used up, so moving the unframed
  // rest to the front cannot pull bytes from under a reader.
  frame_pos_ = frame_end_ = 0;
  // Makes at least `need` unframed bytes available from in_pos_, reading as often as it takes. It
  // may move the data and resize in_, so positions and pointers from before a call are stale.
  auto fill = [&](size_t need) -> Task<CodedStatus> {
    while (in_end_ - in_pos_ < need) {
      if (in_pos_ > 0) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
        in_end_ -= in_pos_;
        in_pos_ = 0;
      }
      if (in_.size() < in_end_ + kReadChunk) in_.resize(in_end_ + kReadChunk);
      auto n = co_await raw_->ReadSome(std::span<uint8_t>(in_.data() + in_end_, in_.size() - in_end_));
      if (!n) co_return FailWith(std::move(n.error()));
      if (*n == 0) {
        // The rest was moved to the front, so in_end_ is 0 only when the stream closed exactly
        // between frames; any bytes left belong to a cut-off frame.
        if (in_end_ == 0) co_return FailWith(ErrorCode::kEndOfStream, "EOF");
        co_return FailWith(ErrorCode::kUnexpectedEnd, "unexpected EOF");
      }
      in_end_ += *n;
    }
    co_return CodedStatus{};
  };
  if (auto st = co_await fill(2); !st) co_return st;
  // Bytes 0x01 0x2C give 300, so 302 bytes must be buffered. The frame's position is taken only
  // after that fill, which may shift it.
  const size_t len = static_cast<size_t>(in_[in_pos_]) << 8 | in_[in_pos_ + 1];
  if (auto st = co_await fill(2 + len); !st) co_return st;
  frame_pos_ = in_pos_ + 2;
  frame_end_ = frame_pos_ + len;
  in_pos_ = frame_end_;
  co_return CodedStatus{};
}

// The length field holds 16 bits, so `body` may be at most 65535 bytes; NoiseXX::WriteMessage
// keeps to that.
Task<Status> SecureConn::WriteFrame(ByteView body) {
  out_.clear();
  out_.push_back(static_cast<uint8_t>(body.size() >> 8));
  out_.push_back(static_cast<uint8_t>(body.size()));
  Append(out_, body);
  co_return co_await raw_->WriteAll(out_);
}

Task<Result<size_t>> SecureConn::ReadSome(std::span<uint8_t> buf) {
  auto n = co_await ReadSomeCoded(buf);
  if (!n) co_return TextOf(std::move(n.error()));
  co_return *n;
}

Task<CodedResult<size_t>> SecureConn::ReadSomeCoded(std::span<uint8_t> buf) {
  // A result of 0 otherwise means end of stream.
  if (buf.empty()) co_return size_t{0};
  // An empty frame carries nothing: then wait for the next one.
  while (frame_pos_ >= frame_end_) {
    if (auto st = co_await ReadFrame(); !st) {
      if (st.error().code == ErrorCode::kEndOfStream) co_return size_t{0};
      co_return std::unexpected(std::move(st.error()));
    }
    // Decrypt what fits straight into the caller's buffer, the rest in
    // place for later reads: no plaintext is copied. Should the frame not
    // authenticate, the caller gets the error and none of its bytes count.
    ByteView frame(in_.data() + frame_pos_, frame_end_ - frame_pos_);
    // A frame shorter than a tag gives 0 here instead of wrapping, and DecryptTo then rejects it.
    const size_t plain = frame.size() - std::min(frame.size(), kNoiseTagLen);
    const size_t n = std::min(buf.size(), plain);
    if (auto st = recv_.DecryptTo({}, frame, buf.first(n), in_.data() + frame_pos_ + n); !st)
      co_return FailWith(std::move(st.error()));
    // With a 1016-byte frame and a 300-byte buffer, 700 bytes of plaintext stay in in_ for later
    // reads, between the new frame_pos_ and frame_end_.
    frame_end_ -= kNoiseTagLen;
    frame_pos_ += n;
    if (n > 0) co_return n;
  }
  // A read stops at the end of its frame, so it can return less than asked while more frames are
  // buffered.
  const size_t n = std::min(buf.size(), frame_end_ - frame_pos_);
  std::memcpy(buf.data(), in_.data() + frame_pos_, n);
  frame_pos_ += n;
  co_return n;
}

Task<Status> SecureConn::WriteAll(ByteView data) {
  co_return co_await WriteAllV(std::span<const ByteView>(&data, 1));
}

Task<Status> SecureConn::WriteAllV(std::span<const ByteView> parts) {
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  if (total == 0) co_return Status{};
  // Rounds up: 100000 bytes make 2 frames, of 65519 and 34481 bytes, and 100036 bytes in all with
  // 18 extra per frame.
  const size_t frames = (total + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
  const size_t size = total + frames * (2 + kNoiseTagLen);
  if (wbuf_cap_ < size) {
    // Plain new leaves the bytes unset, as every one is written below. The buffer only grows and
    // is reused by later writes.
    wbuf_.reset(new uint8_t[size]);
    wbuf_cap_ = size;
  }
  uint8_t* out = wbuf_.get();
  size_t part = 0, off = 0;  // where the next frame's plaintext starts
  for (size_t left = total; left > 0;) {
    const size_t n = std::min(left, kNoiseMaxPlaintext);
    pieces_.clear();
    // Collects views of the next n bytes across parts. Parts of 65000 and 1000 bytes give the
    // first frame 65000 + 519 and leave part 1, off 519 for the second. An empty part adds no
    // piece and is stepped over.
    for (size_t need = n; need > 0;) {
      ByteView p = parts[part];
      const size_t k = std::min(need, p.size() - off);
      if (k > 0) pieces_.push_back(p.subspan(off, k));
      need -= k;
      off += k;
      if (off == p.size()) {
        ++part;
        off = 0;
      }
    }
    const size_t len = n + kNoiseTagLen;
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
    if (auto st = send_.EncryptTo({}, pieces_, out + 2); !st) co_return st;
    out += 2 + len;
    left -= n;
  }
  // Nothing reaches the stream before every frame is encrypted.
  co_return co_await raw_->WriteAll(ByteView(wbuf_.get(), size));
}

}  // namespace qb::p2p
