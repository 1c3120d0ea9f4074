// Circuit relay v2 messages: HopMessage (client <-> relay) and StopMessage
// (relay -> target) as protobuf, framed with a varint length and refused
// above 4 KiB. Also the one-message reads and writes the relay and DCUtR
// protocols share, and the client-side steps of each exchange over an
// already negotiated stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/transport/async_io.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "p2p/transport/delimited.h"

namespace qb::p2p {

inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
constexpr size_t kRelayMaxMessage = 4096;

enum class RelayStatus : uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
std::string_view RelayStatusName(RelayStatus s);

struct RelayPeer {
  Bytes id;  // peer ID multihash
  std::vector<Bytes> addrs;
};

struct RelayReservationInfo {
  uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addrs;
  Bytes voucher;
};

struct RelayLimit {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes per direction
};

enum class HopType : uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
struct HopMessage {
  HopType type = HopType::kReserve;
  std::optional<RelayPeer> peer;
  std::optional<RelayReservationInfo> reservation;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
};

enum class StopType : uint32_t { kConnect = 0, kStatus = 1 };
struct StopMessage {
  StopType type = StopType::kConnect;
  std::optional<RelayPeer> peer;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
};

Bytes EncodeHop(const HopMessage& m);
Result<HopMessage> DecodeHop(ByteView b);
Bytes EncodeStop(const StopMessage& m);
Result<StopMessage> DecodeStop(ByteView b);


// RESERVE on a hop stream; the relay's reservation and its limit.
struct RelayReserveReply {
  RelayReservationInfo reservation;
  std::optional<RelayLimit> limit;
};
Task<Result<RelayReserveReply>> HopReserve(AsyncByteStream& s);
// CONNECT to `target` on a hop stream; afterwards the stream is the circuit.
Task<Result<std::optional<RelayLimit>>> HopConnect(AsyncByteStream& s, const PeerId& target);

// The target's side of a stop stream: reads the relay's CONNECT and, when
// `accept` says yes for the initiator, answers OK (else CONNECTION_FAILED
// and an error). Returns the initiator and the circuit's limit.
struct StopRequest {
  PeerId initiator;
  std::optional<RelayLimit> limit;
};
Task<Result<StopRequest>> StopAccept(AsyncByteStream& s);

// "/ip4/R/tcp/P/p2p/RID/p2p-circuit/p2p/TARGET" split at "/p2p-circuit":
// the relay's own address (ending in its /p2p) and the target, if named.
struct CircuitAddr {
  Multiaddr relay_addr;  // without the relay's /p2p component
  PeerId relay;
  std::optional<PeerId> target;
};
bool IsCircuitAddr(const Multiaddr& ma);
Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& ma);

}  // namespace qb::p2p
