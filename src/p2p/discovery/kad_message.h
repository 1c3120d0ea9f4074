// Messages of the Kademlia DHT protocol ("/ipfs/kad/1.0.0"): the protobuf
// `Message` with its peers, and the unsigned-varint length prefix that frames
// each message on a stream. Decoding bounds everything that comes off the
// wire: the frame size, the number of peers and of addresses per peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

constexpr std::string_view kKadProtocol = "/ipfs/kad/1.0.0";
constexpr size_t kKadMaxMessageSize = 4 << 20;
constexpr size_t kKadMaxPeersPerMessage = 256;
constexpr size_t kKadMaxAddrsPerPeer = 64;
constexpr size_t kKadMaxAddrSize = 1024;
constexpr size_t kKadMaxKeySize = 1024;

enum class KadMessageType : uint32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

struct KadPeer {
  Bytes id;                  // peer ID multihash
  std::vector<Bytes> addrs;  // binary multiaddrs
  uint32_t connection = 0;   // ConnectionType; informational only
  bool operator==(const KadPeer&) const = default;
};

struct KadMessage {
  KadMessageType type = KadMessageType::kPing;
  int32_t cluster_level = 0;
  Bytes key;
  Bytes record;  // the Record submessage, kept encoded (we do not use values)
  std::vector<KadPeer> closer_peers;
  std::vector<KadPeer> provider_peers;
  bool operator==(const KadMessage&) const = default;
};

Bytes EncodeKadMessage(const KadMessage& m);
// Errors start with "kad message: ".
Result<KadMessage> DecodeKadMessage(ByteView data);

// `msg` with its length prefix.
Bytes FrameKadMessage(ByteView msg);

enum class FrameStatus { kOk, kShort, kInvalid };
// Takes one frame off the front of `in`: on kOk, `body` views the message
// inside `in` and `used` counts prefix and body. kShort asks for more bytes;
// kInvalid is a bad prefix or a frame over `limit` bytes.
FrameStatus SplitKadFrame(ByteView in, size_t limit, ByteView& body, size_t& used);

}  // namespace qb::p2p
