/*
 * Builds peer IDs from public keys and parses them from raw bytes or text, keeping the multihash
 * in raw_. Decode turns either text form into bytes and hands them to FromBytes, so both entry
 * points share the checks in ReadMultihash. ExtractPublicKey reverses FromPublicKey for IDs that
 * carry the key itself.
 */
#include "p2p/codec/peer_id.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "p2p/codec/base58.h"
#include "p2p/codec/varint.h"

namespace qb::p2p {

namespace {

constexpr uint64_t kIdentityCode = 0x00;
constexpr uint64_t kSha256Code = 0x12;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
// Encoded keys up to this size are inlined instead of hashed.
constexpr size_t kMaxInlineKeyLength = 42;

std::unexpected<std::string> ParseError(std::string_view why) {
  return Fail(fmt::format("failed to parse peer ID: {}", why));
}

// `digest` is a view into the bytes given to ReadMultihash and must not outlive them.
struct Multihash {
  uint64_t code = 0;
  ByteView digest;
};

Result<Multihash> ReadMultihash(ByteView in) {
  Multihash mh;
  uint64_t len = 0;
  size_t used = 0;
  if (DecodeUvarint(in, mh.code, used) != VarintStatus::kOk) return Fail("invalid multihash code");
  in = in.subspan(used);
  if (DecodeUvarint(in, len, used) != VarintStatus::kOk) return Fail("invalid multihash length");
  in = in.subspan(used);
  // Exact equality refuses truncated input and trailing bytes alike. An Ed25519 ID is 00 24
  // followed by 36 bytes, so 36 is compared with 36.
  if (len != in.size())
    return Fail(fmt::format("multihash length {} does not match its {} digest bytes", len, in.size()));
  mh.digest = in;
  if (mh.code == kIdentityCode) {
    // The same limit as in FromPublicKey, which hashes longer keys, so a longer identity multihash
    // is not an ID it could produce.
    if (len == 0 || len > kMaxInlineKeyLength) return Fail(fmt::format("identity multihash of {} bytes", len));
  } else if (mh.code == kSha256Code) {
    if (len != 32) return Fail(fmt::format("sha2-256 multihash of {} bytes", len));
  } else {
    return Fail(fmt::format("unsupported multihash code 0x{:x}", mh.code));
  }
  return mh;
}

// RFC 4648 base32, lower case, no padding (multibase "b").
Result<Bytes> Base32Decode(std::string_view text) {
  Bytes out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return Fail("invalid base32 character");
    // `buf` holds the bits not yet written, fewer than 8 at this point. For "me" the values 12 and
    // 4 give 12 * 32 + 4 = 388 in 10 bits; the top 8 are 97, the byte for "a", and the 2 left over
    // are zero.
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buf >> bits));
      buf &= (1u << bits) - 1;
    }
  }
  // Five or more spare bits mean a surplus character, and non-zero ones would let several texts
  // decode to the same bytes.
  if (bits >= 5 || buf != 0) return Fail("invalid base32 padding bits");
  return out;
}

// Strips the "b" prefix, version and codec in turn. What remains is returned unchecked, as
// FromBytes validates it next.
Result<Bytes> CidToMultihash(std::string_view text) {
  if (text.empty() || text[0] != 'b') return Fail("unsupported encoding (want base58 or a base32 CIDv1)");
  auto raw = Base32Decode(text.substr(1));
  if (!raw) return raw;
  ByteView in(*raw);
  uint64_t version = 0, codec = 0;
  size_t used = 0;
  if (DecodeUvarint(in, version, used) != VarintStatus::kOk || version != 1) return Fail("not a CIDv1");
  in = in.subspan(used);
  if (DecodeUvarint(in, codec, used) != VarintStatus::kOk) return Fail("invalid CID codec");
  if (codec != kLibp2pKeyCodec) return Fail(fmt::format("CID codec 0x{:x} is not libp2p-key", codec));
  in = in.subspan(used);
  return Bytes(in.begin(), in.end());
}

}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  const Bytes enc = key.Marshal();
  PeerId id;
  // A marshalled Ed25519 key has 36 bytes and is inlined, which makes an ID of 2 + 36 = 38 bytes.
  if (enc.size() <= kMaxInlineKeyLength) {
    AppendUvarint(id.raw_, kIdentityCode);
    AppendUvarint(id.raw_, enc.size());
    Append(id.raw_, enc);
  } else {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(enc.data(), enc.size(), digest);
    AppendUvarint(id.raw_, kSha256Code);
    AppendUvarint(id.raw_, sizeof digest);
    Append(id.raw_, ByteView(digest, sizeof digest));
  }
  return id;
}

Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  auto mh = ReadMultihash(multihash);
  if (!mh) return ParseError(mh.error());
  PeerId id;
  id.raw_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::Decode(std::string_view text) {
  if (text.empty()) return ParseError("empty peer ID");
  Result<Bytes> raw;
  // Base58 writes a leading zero byte as "1", so identity multihashes start with it, and SHA-256
  // ones start with "Qm". Neither clashes with the "b" of a base32 CID.
  if (text.starts_with("1") || text.starts_with("Qm")) raw = Base58Decode(text);
  else raw = CidToMultihash(text);
  if (!raw) return ParseError(raw.error());
  return FromBytes(*raw);
}

std::string PeerId::ToString() const { return Base58Encode(raw_); }

Result<PublicKey> PeerId::ExtractPublicKey() const {
  // A default-constructed ID fails here, since there is no code to decode.
  auto mh = ReadMultihash(raw_);
  if (!mh) return std::unexpected(mh.error());
  if (mh->code != kIdentityCode) return Fail("peer ID does not inline its public key");
  auto key = UnmarshalPublicKey(mh->digest);
  if (!key) return key;
  // Only the key's own encoding: another one (extra fields) would make a
  // second peer ID for the same key.
  if (key->Marshal() != Bytes(mh->digest.begin(), mh->digest.end())) return Fail("peer ID inlines a non-canonical key");
  return key;
}

// Derives the ID again and compares, which works for hashed IDs as well as inlined ones.
bool PeerId::MatchesPublicKey(const PublicKey& key) const { return !raw_.empty() && FromPublicKey(key) == *this; }

}  // namespace qb::p2p
