/*
 * Builds binary CIDs and takes the multihash out of them. NamespaceCid hashes the text, wraps the
 * digest with Sha256Multihash and adds version and codec through CidV1. CidMultihash goes the
 * other way, reading the varints off the front and leaving the rest to CheckMultihash.
 */
#include "p2p/codec/cid.h"

#include <openssl/sha.h>

#include "p2p/codec/varint.h"

namespace qb::p2p {
namespace {

constexpr size_t kMaxDigestLen = 128;

// Validates a multihash spanning all of `mh`.
Status CheckMultihash(ByteView mh) {
  uint64_t code = 0, len = 0;
  size_t used = 0, used2 = 0;
  if (DecodeUvarint(mh, code, used) != VarintStatus::kOk) return Fail("invalid cid: bad multihash code");
  if (DecodeUvarint(mh.subspan(used), len, used2) != VarintStatus::kOk)
    return Fail("invalid cid: bad multihash length");
  // Bounding `len` first keeps the sum from wrapping. The equality refuses missing and trailing
  // bytes alike: a SHA-256 multihash has 1 + 1 + 32 = 34.
  if (len > kMaxDigestLen || used + used2 + len != mh.size()) return Fail("invalid cid: multihash length mismatch");
  if (code == kMultihashSha256 && len != SHA256_DIGEST_LENGTH) return Fail("invalid cid: bad sha2-256 digest length");
  return {};
}

}  // namespace

Bytes Sha256(ByteView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes Sha256Multihash(ByteView data) {
  Bytes out;
  AppendUvarint(out, kMultihashSha256);
  AppendUvarint(out, SHA256_DIGEST_LENGTH);
  Append(out, Sha256(data));
  return out;
}

Bytes CidV1(uint64_t codec, ByteView multihash) {
  Bytes out;
  AppendUvarint(out, 1);
  AppendUvarint(out, codec);
  Append(out, multihash);
  return out;
}

// Yields 36 bytes: one each for version and codec, then the 34-byte multihash.
Bytes NamespaceCid(std::string_view ns) { return CidV1(kCodecRaw, Sha256Multihash(AsBytes(ns))); }

Result<Bytes> CidMultihash(ByteView cid) {
  if (cid.empty()) return Fail("invalid cid: empty");
  // A CIDv0 is a bare sha2-256 multihash: 0x12 0x20 <32 bytes>.
  if (cid.size() == 34 && cid[0] == kMultihashSha256 && cid[1] == SHA256_DIGEST_LENGTH) return Bytes(cid.begin(), cid.end());
  uint64_t version = 0, codec = 0;
  size_t used = 0, used2 = 0;
  if (DecodeUvarint(cid, version, used) != VarintStatus::kOk) return Fail("invalid cid: bad version");
  // A bare multihash starts with its hash code, so a first varint other than 1 is taken for that
  // code.
  if (version != 1) {
    // Not a CIDv1: accept a bare multihash of another kind.
    if (auto st = CheckMultihash(cid); !st) return std::unexpected(st.error());
    return Bytes(cid.begin(), cid.end());
  }
  if (DecodeUvarint(cid.subspan(used), codec, used2) != VarintStatus::kOk) return Fail("invalid cid: bad codec");
  ByteView mh = cid.subspan(used + used2);
  if (auto st = CheckMultihash(mh); !st) return std::unexpected(st.error());
  // Version and codec are dropped, so CIDs that differ only in codec give the same result.
  return Bytes(mh.begin(), mh.end());
}

}  // namespace qb::p2p
