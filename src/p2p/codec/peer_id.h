// libp2p peer IDs: the multihash of a peer's encoded public key (the identity
// multihash for keys of at most 42 encoded bytes, as Ed25519 keys are; SHA-256
// otherwise). Handled as raw bytes; the text form is base58 (Bitcoin alphabet).
// Parsing accepts base58 text ("12D3KooW...", "Qm...") and the CIDv1 form
// (multibase "b" base32, codec libp2p-key) and validates the multihash.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/codec/keys.h"

namespace qb::p2p {

class PeerId {
 public:
  PeerId() = default;  // empty: no peer

  static PeerId FromPublicKey(const PublicKey& key);
  // Validates `multihash` (identity or sha2-256, exact length).
  static Result<PeerId> FromBytes(ByteView multihash);
  // Parses the text form. Errors start with "failed to parse peer ID: ".
  static Result<PeerId> Decode(std::string_view text);

  bool Empty() const { return raw_.empty(); }
  const Bytes& Raw() const { return raw_; }
  // The base58 text form.
  std::string ToString() const;
  // The public key inlined in an identity-multihash ID; an error for hashed IDs.
  Result<PublicKey> ExtractPublicKey() const;
  // Whether this ID was derived from `key`.
  bool MatchesPublicKey(const PublicKey& key) const;

  // Byte order of the multihashes. Spelled out over string views: GCC 12's
  // defaulted vector comparison trips a false -Wstringop-overread at -O2.
  std::strong_ordering operator<=>(const PeerId& o) const { return AsText(raw_) <=> AsText(o.raw_); }
  bool operator==(const PeerId& o) const { return AsText(raw_) == AsText(o.raw_); }

 private:
  Bytes raw_;
};

}  // namespace qb::p2p

template <>
struct std::hash<qb::p2p::PeerId> {
  size_t operator()(const qb::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(qb::p2p::AsText(id.Raw()));
  }
};
