// The identify message (/ipfs/id/1.0.0): what a peer says about itself when
// asked, sent as one varint-length-prefixed protobuf and then the stream is
// closed. Decoding skips unknown fields and bad addresses and bounds sizes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/codec/multiaddr.h"

namespace qb::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
constexpr size_t kIdentifyMaxMessage = 64 * 1024;

struct IdentifyMessage {
  std::string protocol_version;
  std::string agent_version;
  Bytes public_key;  // libp2p PublicKey protobuf
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

Bytes EncodeIdentify(const IdentifyMessage& m);
Result<IdentifyMessage> DecodeIdentify(ByteView b);

}  // namespace qb::p2p
