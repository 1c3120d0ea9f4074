// Ed25519 key pairs (through OpenSSL) and their libp2p encodings:
//   PublicKey  protobuf {Type = 1 (Ed25519), Data = 32-byte key}       36 bytes
//   PrivateKey protobuf {Type = 1 (Ed25519), Data = seed || public key} 68 bytes
// Only Ed25519 is supported; other key types decode to an error naming the type.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

// Values of the KeyType enum of the libp2p key protobuf.
enum class KeyType : uint64_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

class PublicKey {
 public:
  PublicKey() = default;
  // A raw 32-byte Ed25519 public key.
  static Result<PublicKey> FromRaw(ByteView raw);

  const Bytes& Raw() const { return raw_; }
  // The libp2p PublicKey protobuf; deterministic, as peer IDs require.
  Bytes Marshal() const;
  // True only for a valid 64-byte Ed25519 signature of `data` by this key.
  bool Verify(ByteView data, ByteView signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  Bytes raw_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(PrivateKey&&) = default;

  // A fresh key from the system's cryptographic random source.
  static Result<PrivateKey> Generate();
  // The key whose 32-byte seed is `seed`.
  static Result<PrivateKey> FromSeed(ByteView seed);

  const Bytes& Seed() const { return seed_; }
  const PublicKey& Public() const { return public_; }
  // The libp2p PrivateKey protobuf (68 bytes).
  Bytes Marshal() const;
  // The 64-byte Ed25519 signature of `data`.
  Result<Bytes> Sign(ByteView data) const;

 private:
  Bytes seed_;
  PublicKey public_;
};

Result<PublicKey> UnmarshalPublicKey(ByteView encoded);
// Also checks that the public half stored in the key matches its seed.
Result<PrivateKey> UnmarshalPrivateKey(ByteView encoded);

}  // namespace qb::p2p
