/*
 * Converts Ed25519 keys between raw bytes and a two-field protobuf message, and signs and verifies
 * with them through OpenSSL. A private key is held as its 32-byte seed; FromSeed derives the
 * public half from it, and both Generate and UnmarshalPrivateKey go through FromSeed.
 * MarshalKeyMessage and ParseKeyMessage hold the shared message format and fix the key type to
 * Ed25519. OpenSSL key and context objects are built anew for a call and freed when it returns. A
 * default-constructed key holds no bytes: Verify then returns false and Sign returns an error.
 */
#include "p2p/codec/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/uuid.h"
#include "p2p/codec/pb.h"

namespace qb::p2p {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string_view KeyTypeName(uint64_t t) {
  switch (t) {
    case 0: return "RSA";
    case 1: return "Ed25519";
    case 2: return "Secp256k1";
    case 3: return "ECDSA";
    default: return "unknown";
  }
}

// `data` is a view into the encoded input, which must outlive this struct.
struct KeyMessage {
  uint64_t type = 0;
  ByteView data;
};

// Both key messages share one shape: Type = 1 (varint), Data = 2 (bytes).
Result<KeyMessage> ParseKeyMessage(ByteView encoded, std::string_view what) {
  PbReader r(encoded);
  PbField f;
  KeyMessage m;
  bool have_type = false, have_data = false;
  // Fields may come in either order and unknown ones are skipped. If a field is repeated, the last
  // value wins, as is usual in protobuf.
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Wrap(fmt::format("unmarshal {} key", what), more.error());
    if (!*more) break;
    if (f.number == 1 && f.wire_type == 0) m.type = f.varint, have_type = true;
    else if (f.number == 2 && f.wire_type == 2) m.data = f.bytes, have_data = true;
  }
  // Presence is tracked by flags because 0 is a real type value (RSA): without them, a message
  // lacking its type would be reported as an unsupported RSA key.
  if (!have_type || !have_data)
    return Fail(fmt::format("unmarshal {} key: missing {}", what, have_type ? "data" : "type"));
  if (m.type != static_cast<uint64_t>(KeyType::kEd25519))
    return Fail(fmt::format("unmarshal {} key: unsupported key type {} ({})", what, m.type, KeyTypeName(m.type)));
  return m;
}

// The fixed field order makes the output deterministic. A 32-byte key gives 08 01 (type), 12 20
// (data, length 32) and the key, 36 bytes in total.
Bytes MarshalKeyMessage(ByteView data) {
  PbWriter w;
  w.Varint(1, static_cast<uint64_t>(KeyType::kEd25519));
  w.Bytes(2, data);
  return w.Take();
}

}  // namespace

Result<PublicKey> PublicKey::FromRaw(ByteView raw) {
  if (raw.size() != kEd25519KeySize)
    return Fail(fmt::format("ed25519 public key must be 32 bytes, got {}", raw.size()));
  PublicKey k;
  k.raw_.assign(raw.begin(), raw.end());
  return k;
}

Bytes PublicKey::Marshal() const { return MarshalKeyMessage(raw_); }

bool PublicKey::Verify(ByteView data, ByteView signature) const {
  if (raw_.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the one-shot verify call
  // below instead of incremental updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may return 0 or a negative value on failure, so the result is compared with 1 and not
  // just tested for non-zero.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
PrivateKey::~PrivateKey() {
  if (!seed_.empty()) OPENSSL_cleanse(seed_.data(), seed_.size());
}

Result<PrivateKey> PrivateKey::Generate() {
  uint8_t seed[kEd25519KeySize];
  RandomBytes(seed, sizeof seed);
  auto k = FromSeed(ByteView(seed, sizeof seed));
  OPENSSL_cleanse(seed, sizeof seed);
  return k;
}

Result<PrivateKey> PrivateKey::FromSeed(ByteView seed) {
  if (seed.size() != kEd25519KeySize)
    return Fail(fmt::format("ed25519 seed must be 32 bytes, got {}", seed.size()));
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return Fail("ed25519: cannot load private key");
  uint8_t pub[kEd25519KeySize];
  size_t len = sizeof pub;
  // `len` carries the buffer size in and the number of bytes written out.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != sizeof pub)
    return Fail("ed25519: cannot derive public key");
  PrivateKey k;
  k.seed_.assign(seed.begin(), seed.end());
  // Dereferenced without a check because `pub` has exactly the 32 bytes that FromRaw asks for.
  k.public_ = *PublicKey::FromRaw(ByteView(pub, len));
  return k;
}

Bytes PrivateKey::Marshal() const {
  Bytes data = seed_;
  Append(data, public_.Raw());
  Bytes out = MarshalKeyMessage(data);
  // `data` is a temporary copy of the seed, wiped once it has been written to `out`. The returned
  // message holds the seed as well, and its handling is up to the caller.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

Result<Bytes> PrivateKey::Sign(ByteView data) const {
  if (seed_.size() != kEd25519KeySize) return Fail("ed25519: empty private key");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return Fail("ed25519: out of memory");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Fail("ed25519: sign init failed");
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != sig.size())
    return Fail("ed25519: sign failed");
  return sig;
}

Result<PublicKey> UnmarshalPublicKey(ByteView encoded) {
  auto m = ParseKeyMessage(encoded, "public");
  if (!m) return std::unexpected(m.error());
  auto k = PublicKey::FromRaw(m->data);
  if (!k) return Wrap("unmarshal public key", k.error());
  return k;
}

Result<PrivateKey> UnmarshalPrivateKey(ByteView encoded) {
  auto m = ParseKeyMessage(encoded, "private");
  if (!m) return std::unexpected(m.error());
  // Must precede the first() and subspan() calls below, whose behaviour is undefined on a shorter
  // span.
  if (m->data.size() != 2 * kEd25519KeySize)
    return Fail(fmt::format("unmarshal private key: ed25519 key data must be 64 bytes, got {}", m->data.size()));
  auto k = PrivateKey::FromSeed(m->data.first(kEd25519KeySize));
  if (!k) return Wrap("unmarshal private key", k.error());
  const ByteView stored_pub = m->data.subspan(kEd25519KeySize);
  // The key keeps the public half derived from the seed; the stored half serves as a consistency
  // check.
  if (!std::equal(stored_pub.begin(), stored_pub.end(), k->Public().Raw().begin()))
    return Fail("unmarshal private key: ed25519 public key does not match its seed");
  return k;
}

}  // namespace qb::p2p
