/*
 * Runs the Noise XX handshake on OpenSSL primitives and encrypts the traffic that follows it. Each
 * handshake message goes through WriteMessage or ReadMessage in strict turns counted by step_;
 * both mix what is sent into the running hash h_ and each key agreement into the chaining key ck_,
 * so the two sides stay in step only if they do the same operations in the same order. Split then
 * turns ck_ into two transport ciphers. A CipherState counts its own nonce, which is not sent, so
 * messages must be decrypted in the order they were encrypted.
 */
#include "p2p/security/noise_xx.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace qb::p2p {
namespace {

// Seeds both h_ and ck_, so a peer that starts from another name fails at the first encrypted
// field.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

Key32 Hmac(const Key32& key, ByteView a, ByteView b = {}) {
  Key32 out{};
  unsigned len = 0;
  Bytes data(a.begin(), a.end());
  Append(data, b);
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The Noise HKDF with two outputs.
void Hkdf2(const Key32& ck, ByteView ikm, Key32& o1, Key32& o2) {
  // ck is used only here, before o1 is written, so MixKey may pass ck_ as both the input and the
  // first output.
  const Key32 temp = Hmac(ck, ikm);
  const uint8_t one = 1, two = 2;
  o1 = Hmac(temp, ByteView(&one, 1));
  o2 = Hmac(temp, o1, ByteView(&two, 1));
}

// One message's text through the cipher, split at the 256-byte marks of
// the message (`pos` is where the text starts in it, and moves on). OpenSSL
// (3.0, on AVX-512) runs its wide ChaCha20 and Poly1305 code only over a
// span that starts and ends on such marks; any other span goes through a
// slower path as a whole, a third more time per byte for a 64 KiB frame. So
// only the few bytes up to the first mark and after the last one take that
// path. The output is the same either way; `out` may equal `in`.
bool UpdateAligned(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t len, size_t& pos) {
  constexpr size_t kSpan = 256;
  // With pos 100 and len 1000, head is 156 (up to mark 256), mid is 768 (three spans) and 76 bytes
  // remain; pos ends at 1100. At pos 0 head is 0.
  const size_t head = std::min(len, (kSpan - pos % kSpan) % kSpan);
  const size_t mid = (len - head) / kSpan * kSpan;
  const size_t cuts[3] = {head, mid, len - head - mid};
  int n = 0;
  for (size_t k : cuts) {
    // An empty piece may come with a null `out`, as the empty head from DecryptInPlace does, and
    // EVP_CipherUpdate takes a null output to mean associated data.
    if (k == 0) continue;
    if (EVP_CipherUpdate(c, out, &n, in, static_cast<int>(k)) != 1) return false;
    out += k;
    in += k;
  }
  pos += len;
  return true;
}

}  // namespace

Result<X25519KeyPair> X25519KeyPair::Generate() {
  X25519KeyPair kp;
  if (RAND_bytes(kp.priv.data(), 32) != 1) return Fail("x25519: no randomness");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), 32);
  if (!k) return Fail("x25519: bad key");
  size_t len = 32;
  const int ok = EVP_PKEY_get_raw_public_key(k, kp.pub.data(), &len);
  // Freed before the result is checked, so the error return does not leak it.
  EVP_PKEY_free(k);
  if (ok != 1 || len != 32) return Fail("x25519: no public key");
  return kp;
}

struct CipherState::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Kept because Begin needs it again when the direction changes or after a failed operation.
  Key32 key{};
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
// Defined here, where Ctx is complete, as unique_ptr needs. A moved-from CipherState has no Ctx
// and may only be assigned to or destroyed.
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::SetKey(const Key32& k) {
  ctx_->key = k;
  has_key_ = true;
  // Makes the next Begin load the new key; without it a context already set up for that direction
  // would go on with the old one.
  keyed_for_ = -1;
  nonce_ = 0;
}

bool CipherState::Begin(int enc) {
  // The Noise nonce: 4 zero bytes, then the counter little-endian.
  uint8_t iv[12] = {};
  // Counter 258 (0x0102) gives iv[4] = 2 and iv[5] = 1, the rest zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(nonce_ >> (8 * i));
  EVP_CIPHER_CTX* c = ctx_->ctx;
  if (keyed_for_ != enc) {
    if (EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, ctx_->key.data(), iv, enc) != 1) {
      keyed_for_ = -1;
      return false;
    }
    keyed_for_ = enc;
    return true;
  }
  // Null cipher and key keep those already loaded; only the nonce changes and the message state
  // starts afresh.
  return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, enc) == 1;
}

Status CipherState::EncryptAppend(ByteView ad, ByteView plain, Bytes& out) {
  const size_t base = out.size();
  // This may reallocate, so `plain` and `ad` must not point into `out`. Without a key there is no
  // tag and the text is appended as it is, which is how message 1 travels.
  out.resize(base + plain.size() + (has_key_ ? kNoiseTagLen : 0));
  if (auto st = EncryptTo(ad, std::span<const ByteView>(&plain, 1), out.data() + base); !st) {
    out.resize(base);
    return st;
  }
  return {};
}

Status CipherState::EncryptTo(ByteView ad, std::span<const ByteView> parts, uint8_t* out) {
  if (!has_key_) {
    for (ByteView p : parts) {
      if (!p.empty()) std::memcpy(out, p.data(), p.size());
      out += p.size();
    }
    return {};
  }
  // Noise reserves the highest counter value, and going past it would wrap to 0 and repeat nonces
  // under one key.
  if (nonce_ == UINT64_MAX) return Fail("noise: nonce exhausted");
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0;
  // A null output marks the input as associated data, which has to go in before any text.
  bool ok = Begin(1) && (ad.empty() || EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  size_t pos = 0;
  for (ByteView p : parts) {
    if (!ok) break;
    ok = UpdateAligned(c, out, p.data(), p.size(), pos);
    out += p.size();
  }
  if (!ok || EVP_CipherFinal_ex(c, out, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, out) != 1) {
    keyed_for_ = -1;
    return Fail("noise: encryption failed");
  }
  // Counted only on success, so a failed call leaves the nonce as it was.
  ++nonce_;
  return {};
}

Status CipherState::DecryptInPlace(ByteView ad, std::span<uint8_t> buf) {
  return DecryptTo(ad, buf, {}, buf.data());
}

// Needs a key: unlike Decrypt, it has no pass-through for the keyless state.
Status CipherState::DecryptTo(ByteView ad, ByteView cipher, std::span<uint8_t> head, uint8_t* tail) {
  if (cipher.size() < kNoiseTagLen) return Fail("noise: message too short");
  if (nonce_ == UINT64_MAX) return Fail("noise: nonce exhausted");
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0;
  const size_t n = cipher.size() - kNoiseTagLen;
  uint8_t tag[kNoiseTagLen];
  std::memcpy(tag, cipher.data() + n, kNoiseTagLen);  // the output may overlap it
  // For 1016 bytes of cipher and a 300-byte head, n is 1000: 300 bytes go to `head` and 700 to
  // `tail`. `pos` runs on through both calls, so the second one still cuts at the message's own
  // marks.
  const size_t h = std::min(head.size(), n);
  size_t pos = 0;
  if (!Begin(0) || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, tag) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      !UpdateAligned(c, head.data(), cipher.data(), h, pos) ||
      !UpdateAligned(c, tail, cipher.data() + h, n - h, pos) || EVP_CipherFinal_ex(c, tag, &len) != 1) {
    keyed_for_ = -1;
    return Fail("noise: decryption failed");
  }
  ++nonce_;
  return {};
}

Result<Bytes> CipherState::Decrypt(ByteView ad, ByteView cipher) {
  if (!has_key_) return Bytes(cipher.begin(), cipher.end());
  Bytes buf(cipher.begin(), cipher.end());
  if (auto st = DecryptInPlace(ad, buf); !st) return std::unexpected(st.error());
  buf.resize(buf.size() - kNoiseTagLen);
  return buf;
}

NoiseXX::NoiseXX(bool initiator, X25519KeyPair static_key, Bytes payload)
    : initiator_(initiator), s_(static_key), payload_(std::move(payload)) {
  std::memcpy(h_.data(), kProtocolName.data(), 32);  // the name is exactly HASHLEN long
  ck_ = h_;
  // Hashing nothing still changes h_, to the SHA-256 of its old value, so this step cannot be
  // dropped on one side only.
  MixHash({});  // empty prologue
}

void NoiseXX::MixHash(ByteView data) {
  Key32 out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, h_.data(), h_.size());
  EVP_DigestUpdate(c, data.data(), data.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  h_ = out;
}

void NoiseXX::MixKey(ByteView ikm) {
  Key32 k{};
  Hkdf2(ck_, ikm, ck_, k);
  // SetKey also restarts the nonce at 0, so each key agreement begins a new count.
  cs_.SetKey(k);
}

Status NoiseXX::EncryptAndHash(ByteView plain, Bytes& out) {
  const size_t base = out.size();
  if (auto st = cs_.EncryptAppend(h_, plain, out); !st) return st;
  // Hashes the bytes as sent, tag included, and only after h_ has served as associated data;
  // DecryptAndHash keeps the same order.
  MixHash(ByteView(out).subspan(base));
  return {};
}

Result<Bytes> NoiseXX::DecryptAndHash(ByteView cipher) {
  auto plain = cs_.Decrypt(h_, cipher);
  if (!plain) return plain;
  MixHash(cipher);
  return plain;
}

Status NoiseXX::Dh(const Key32& priv, const Key32& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  // A failed key import leaves a null pointer, which the checks below turn into an error and the
  // free calls accept.
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  Key32 shared{};
  size_t len = 32;
  const bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
                  EVP_PKEY_derive(c, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) return Fail("noise: key agreement failed");
  if (shared == Key32{}) return Fail("noise: weak remote key");
  MixKey(shared);
  return {};
}

Result<Bytes> NoiseXX::WriteMessage() {
  Bytes out;
  // step_ counts messages in both directions: the initiator writes at 0 and 2, the responder at 1.
  // An error midway leaves h_ and ck_ already changed, so a failed handshake cannot be resumed.
  const bool my_turn = initiator_ ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!my_turn) return Fail("noise: not our turn to write");
  if (step_ == 0 || step_ == 1) {
    auto e = X25519KeyPair::Generate();
    if (!e) return std::unexpected(e.error());
    e_ = *e;
    Append(out, e_.pub);
    MixHash(e_.pub);
  }
  if (step_ == 0) {
    // No key exists yet, so this adds no bytes, but it still hashes the empty payload as the
    // reader does.
    if (auto st = EncryptAndHash({}, out); !st) return std::unexpected(st.error());
  } else if (step_ == 1) {
    if (auto st = Dh(e_.priv, re_); !st) return std::unexpected(st.error());  // ee
    // The key from ee hides the static key; the payload is encrypted under the next one, which
    // also needs es. Message 2 is thus 32 + 48 + payload + 16 bytes.
    if (auto st = EncryptAndHash(s_.pub, out); !st) return std::unexpected(st.error());
    if (auto st = Dh(s_.priv, re_); !st) return std::unexpected(st.error());  // es
    if (auto st = EncryptAndHash(payload_, out); !st) return std::unexpected(st.error());
  } else {
    if (auto st = EncryptAndHash(s_.pub, out); !st) return std::unexpected(st.error());
    if (auto st = Dh(s_.priv, re_); !st) return std::unexpected(st.error());  // se
    if (auto st = EncryptAndHash(payload_, out); !st) return std::unexpected(st.error());
  }
  ++step_;
  if (out.size() > kNoiseMaxMessage) return Fail("noise: message too large");
  return out;
}

Result<Bytes> NoiseXX::ReadMessage(ByteView msg) {
  const bool their_turn = initiator_ ? step_ == 1 : (step_ == 0 || step_ == 2);
  if (!their_turn) return Fail("noise: not our turn to read");
  size_t pos = 0;
  if (step_ == 0 || step_ == 1) {
    if (msg.size() < 32) return Fail("noise: handshake message too short");
    std::memcpy(re_.data(), msg.data(), 32);
    MixHash(re_);
    pos = 32;
  }
  if (step_ == 1) {
    if (auto st = Dh(e_.priv, re_); !st) return std::unexpected(st.error());  // ee
  }
  if (step_ == 1 || step_ == 2) {
    // An encrypted static key takes 48 bytes: 32 and its tag. The subtraction cannot wrap, since
    // pos is 32 only after the length check above.
    if (msg.size() - pos < 32 + kNoiseTagLen) return Fail("noise: handshake message too short");
    auto rs = DecryptAndHash(msg.subspan(pos, 32 + kNoiseTagLen));
    if (!rs) return rs;
    std::memcpy(rs_.data(), rs->data(), 32);
    pos += 32 + kNoiseTagLen;
    // es for the initiator, se for the responder: our ephemeral with their static.
    if (auto st = Dh(e_.priv, rs_); !st) return std::unexpected(st.error());
  }
  // The rest of the message is the payload. In messages 2 and 3 it needs at least its 16-byte tag;
  // in message 1 it comes back as it arrived.
  auto payload = DecryptAndHash(msg.subspan(pos));
  if (!payload) return payload;
  ++step_;
  return payload;
}

void NoiseXX::Split(CipherState& send, CipherState& recv) {
  Key32 k1{}, k2{};
  Hkdf2(ck_, {}, k1, k2);
  // Both sides derive the same pair, and k1 is for initiator to responder, so one side's send key
  // is the other's receive key.
  send.SetKey(initiator_ ? k1 : k2);
  recv.SetKey(initiator_ ? k2 : k1);
}

}  // namespace qb::p2p
