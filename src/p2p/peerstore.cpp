/*
 * Remembers addresses, protocols and version strings for each peer in one map guarded by mu_. The
 * setters create a peer's entry on first use; the getters return copies, and empty values for an
 * unknown peer. Addresses carry an expiry time, and expired ones are dropped at the next
 * AddAddrs() for that peer.
 */
#include "p2p/peerstore.h"

#include <algorithm>

namespace qb::p2p {
namespace {
constexpr size_t kMaxAddrs = 64;
constexpr size_t kMaxProtocols = 256;
}  // namespace

void PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, int64_t ttl_seconds) {
  const int64_t now = clock_.NowUnix();
  const int64_t expiry = ttl_seconds >= kPermanentAddrTtl ? kPermanentAddrTtl : now + ttl_seconds;
  std::lock_guard lock(mu_);
  auto& e = peers_[peer];
  // Runs before the size check, so expired addresses give up their places among the 64.
  std::erase_if(e.addrs, [&](const auto& a) { return a.second <= now; });
  for (const auto& ma : addrs) {
    const Multiaddr plain = ma.WithoutPeerId();
    auto it = std::find_if(e.addrs.begin(), e.addrs.end(), [&](const auto& a) { return a.first == plain; });
    if (it != e.addrs.end()) {
      // Hearing of an address again can extend its life but not shorten it: expiry 500 stays 500
      // when the new one is 300.
      it->second = std::max(it->second, expiry);
    } else if (e.addrs.size() < kMaxAddrs) {
      e.addrs.emplace_back(plain, expiry);
    }
  }
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  const int64_t now = clock_.NowUnix();
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  for (const auto& [ma, expiry] : it->second.addrs) {
    // An address is already gone in its expiry second, as in AddAddrs().
    if (expiry > now) out.push_back(ma);
  }
  return out;
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  if (protocols.size() > kMaxProtocols) protocols.resize(kMaxProtocols);
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void PeerStore::SetAgentVersion(const PeerId& peer, std::string agent, std::string protocol_version) {
  std::lock_guard lock(mu_);
  auto& e = peers_[peer];
  e.agent = std::move(agent);
  e.protocol_version = std::move(protocol_version);
}

std::string PeerStore::AgentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string{} : it->second.agent;
}

}  // namespace qb::p2p
