// DCUtR ("/libp2p/dcutr"): the HolePunch message that two peers on a relayed
// connection exchange to time a simultaneous direct dial. CONNECT carries the
// sender's reachable addresses, SYNC starts the dial. Messages are varint
// length-prefixed and refused above 4 KiB; addresses we cannot parse, and
// relayed ones, are dropped on decoding.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/codec/multiaddr.h"

namespace qb::p2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
constexpr size_t kDcutrMaxMessage = 4096;
// Attempts the side that opens the DCUtR stream makes before giving up.
constexpr int kDcutrAttempts = 3;

enum class HolePunchType : uint32_t { kConnect = 100, kSync = 300 };

struct HolePunchMessage {
  HolePunchType type = HolePunchType::kConnect;
  std::vector<Multiaddr> obs_addrs;
};

Bytes EncodeHolePunch(const HolePunchMessage& m);
Result<HolePunchMessage> DecodeHolePunch(ByteView b);

// At most this many addresses are sent or dialled per attempt, so that a
// peer cannot make us dial a long list.
constexpr size_t kMaxHolePunchAddrs = 8;

// The addresses worth sending in CONNECT or dialling from one: direct TCP
// addresses (no relay hops), without duplicates, in the order given; the
// loopback ones only when there is nothing else (peers on one machine), as
// another machine's loopback is our own. At most kMaxHolePunchAddrs.
std::vector<Multiaddr> HolePunchCandidates(const std::vector<Multiaddr>& addrs);

}  // namespace qb::p2p
