// Content identifiers (CIDs) in their binary form, as far as the DHT needs
// them: building CIDv1 over a SHA-256 multihash, and taking the multihash
// out of a CIDv0, a CIDv1 or a bare multihash (the DHT's provider records
// are keyed by the multihash alone).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

constexpr uint64_t kCodecRaw = 0x55;
constexpr uint64_t kMultihashSha256 = 0x12;

Bytes Sha256(ByteView data);
// <0x12><0x20><sha-256 digest of data>
Bytes Sha256Multihash(ByteView data);
// <version 1><codec><multihash>
Bytes CidV1(uint64_t codec, ByteView multihash);
// The CID of a rendezvous namespace: CIDv1, raw codec, SHA-256 of the text.
Bytes NamespaceCid(std::string_view ns);
// The multihash inside `cid` (CIDv1 binary, a CIDv0 / bare multihash is
// returned as it is once validated). Errors start with "invalid cid: ".
Result<Bytes> CidMultihash(ByteView cid);

}  // namespace qb::p2p
