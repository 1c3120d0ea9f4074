// Messages prefixed with their length as an unsigned varint, as identify,
// circuit relay and DCUtR frame their protobufs.
#pragma once

#include <cstddef>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/transport/async_io.h"

namespace qb::p2p {

// One message; longer than `limit` is "message too large".
Task<Result<Bytes>> ReadDelimitedMsg(AsyncByteStream& s, size_t limit);
Task<Status> WriteDelimitedMsg(AsyncByteStream& s, ByteView body);

}  // namespace qb::p2p
