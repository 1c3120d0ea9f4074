// Unsigned varints as multiformats uses them: little-endian base-128, at
// most 9 bytes (63 bits), and only the minimal encoding is accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/codec/bytes.h"

namespace qb::p2p {

constexpr size_t kMaxUvarintLen = 9;

void AppendUvarint(Bytes& out, uint64_t v);
size_t UvarintLen(uint64_t v);

enum class VarintStatus { kOk, kShort, kInvalid };

// Decodes a varint from the start of `in`. On kOk sets `value` and `used`;
// kShort means `in` ends inside the varint; kInvalid means it is too long or
// not minimally encoded.
VarintStatus DecodeUvarint(ByteView in, uint64_t& value, size_t& used);

}  // namespace qb::p2p
