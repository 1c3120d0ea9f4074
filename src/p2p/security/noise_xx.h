// The Noise_XX_25519_ChaChaPoly_SHA256 handshake as a state machine without
// I/O, and the cipher states it yields. The initiator writes message 1,
// reads 2, writes 3; the responder reads 1, writes 2, reads 3. Payloads ride
// in messages 2 (responder's) and 3 (initiator's).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

constexpr size_t kNoiseMaxMessage = 65535;
constexpr size_t kNoiseTagLen = 16;
constexpr size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagLen;

using Key32 = std::array<uint8_t, 32>;

struct X25519KeyPair {
  Key32 priv{};
  Key32 pub{};
  static Result<X25519KeyPair> Generate();
};

// ChaCha20-Poly1305 with the Noise nonce: 4 zero bytes, then the 64-bit
// counter little-endian. Decryption failures are errors, never partial data.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void SetKey(const Key32& k);
  // Appends the ciphertext and tag of `plain` to `out`.
  Status EncryptAppend(ByteView ad, ByteView plain, Bytes& out);
  // Encrypts the concatenation of `parts` as one message: its ciphertext,
  // then the tag, go to `out` (room for their size plus 16 bytes).
  Status EncryptTo(ByteView ad, std::span<const ByteView> parts, uint8_t* out);
  Result<Bytes> Decrypt(ByteView ad, ByteView cipher);
  // Decrypts in place; the plaintext is `buf[0, size-16)`.
  Status DecryptInPlace(ByteView ad, std::span<uint8_t> buf);
  // Decrypts `cipher`: the first head.size() bytes of plaintext go to
  // `head`, the rest to `tail` (which may be where they are in `cipher`).
  // On failure both hold garbage that the caller must drop.
  Status DecryptTo(ByteView ad, ByteView cipher, std::span<uint8_t> head, uint8_t* tail);

 private:
  // Prepares the context for one message; the key schedule is set up once
  // per key and direction, each message only sets its nonce.
  bool Begin(int enc);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool has_key_ = false;
  int keyed_for_ = -1;  // the direction the context holds the key for
  uint64_t nonce_ = 0;
};

class NoiseXX {
 public:
  NoiseXX(bool initiator, X25519KeyPair static_key, Bytes payload);
  // The next message this side sends.
  Result<Bytes> WriteMessage();
  // Reads the peer's next message and returns its payload.
  Result<Bytes> ReadMessage(ByteView msg);
  bool Done() const { return step_ == 3; }
  const Key32& RemoteStatic() const { return rs_; }
  // After Done: the cipher for sending and the one for receiving.
  void Split(CipherState& send, CipherState& recv);

 private:
  void MixHash(ByteView data);
  void MixKey(ByteView ikm);
  Status EncryptAndHash(ByteView plain, Bytes& out);
  Result<Bytes> DecryptAndHash(ByteView cipher);
  Status Dh(const Key32& priv, const Key32& pub);

  bool initiator_;
  int step_ = 0;  // messages handled so far
  X25519KeyPair s_, e_;
  Key32 re_{}, rs_{};
  Bytes payload_;
  Key32 ck_{}, h_{};
  CipherState cs_;
};

}  // namespace qb::p2p
