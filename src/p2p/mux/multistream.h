// multistream-select 1.0: each message is a varint length, the text and a
// newline. The initiator proposes protocols one by one; the responder echoes
// a supported one or answers "na". Messages over 1024 bytes are refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/transport/async_io.h"

namespace qb::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
constexpr size_t kMultistreamMaxMessage = 1024;

Bytes EncodeMultistreamMessage(std::string_view text);
// Reads one message and returns its text without the newline.
Task<Result<std::string>> ReadMultistreamMessage(AsyncByteStream& s);

// Initiator: settles on the first of `protocols` the other side supports.
// The header and first proposal go out in one write.
Task<Result<std::string>> SelectProtocol(AsyncByteStream& s, const std::vector<std::string>& protocols);

// The header and a proposal of `protocol`, as one write.
Bytes EncodeProposal(std::string_view protocol);
// Initiator that sent EncodeProposal(protocol) and went on without waiting:
// reads the header and the answer; "protocols not supported" on "na".
Task<Status> ReadSelection(AsyncByteStream& s, std::string_view protocol);

// Responder: answers proposals until one is supported; "na" otherwise.
// Gives up after 16 refused proposals.
Task<Result<std::string>> HandleProtocolSelect(AsyncByteStream& s,
                                               const std::function<bool(std::string_view)>& supported);

}  // namespace qb::p2p
