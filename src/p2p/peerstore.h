// What the host knows about other peers: addresses, each valid until its
// expiry (seconds on the given clock), and what identify told us (protocols,
// agent and protocol versions). Thread-safe. Sizes are bounded: at most 64
// addresses and 256 protocols per peer are kept.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

constexpr int64_t kPermanentAddrTtl = INT64_MAX / 4;

class PeerStore {
 public:
  explicit PeerStore(const Clock& clock = SystemClock()) : clock_(clock) {}

  // Adds or refreshes addresses; an address already known keeps the later expiry.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, int64_t ttl_seconds);
  // The unexpired addresses of the peer, oldest first.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;

  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  void SetAgentVersion(const PeerId& peer, std::string agent, std::string protocol_version);
  std::string AgentVersion(const PeerId& peer) const;

 private:
  struct Entry {
    std::vector<std::pair<Multiaddr, int64_t>> addrs;  // address, expiry
    std::vector<std::string> protocols;
    std::string agent, protocol_version;
  };
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<PeerId, Entry> peers_;
};

}  // namespace qb::p2p
