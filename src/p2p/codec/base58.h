// Base58 with the Bitcoin alphabet, the text form of peer IDs. Leading zero
// bytes become leading '1' characters and back; decoding refuses any
// character outside the alphabet.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

}  // namespace qb::p2p
