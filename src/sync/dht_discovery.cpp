/*
 * Builds one Kademlia DHT on a host and returns it behind two adapters, one for peer lookup and
 * one for rendezvous. Both share ownership of the same instance, so closing it through the lookup
 * adapter closes it for rendezvous too. Start-up creates the DHT before dialling, and fills the
 * routing table only if some dial succeeded.
 */
#include "sync/dht_discovery.h"

#include <atomic>
#include <thread>

#include "core/endpoints.h"
#include "core/log.h"
#include "p2p/discovery/kad.h"

namespace qb::sync {

namespace {

class KadClient final : public DhtClient {
 public:
  explicit KadClient(std::shared_ptr<p2p::KadDht> kad) : kad_(std::move(kad)) {}
  Result<std::vector<p2p::Multiaddr>> FindPeer(const p2p::PeerId& peer, p2p::Duration timeout) override {
    return kad_->FindPeer(peer, timeout);
  }
  Status Close() override { return kad_->Close(); }

 private:
  std::shared_ptr<p2p::KadDht> kad_;
};

class KadRendezvous final : public RendezvousDiscovery {
 public:
  explicit KadRendezvous(std::shared_ptr<p2p::KadDht> kad) : kad_(std::move(kad)) {}
  Status Advertise(const std::string& ns, p2p::Duration timeout) override {
    return kad_->Provide(p2p::NamespaceCid(ns), timeout);
  }
  Result<std::vector<FoundPeer>> FindPeers(const std::string& ns, p2p::Duration timeout) override {
    auto found = kad_->FindProviders(p2p::NamespaceCid(ns), timeout, 0);
    if (!found) return std::unexpected(found.error());
    std::vector<FoundPeer> out;
    out.reserve(found->size());
    // The addresses can be moved out because the lookup result is local and not read again.
    for (auto& [id, addrs] : *found) out.push_back(FoundPeer{id, std::move(addrs)});
    return out;
  }

 private:
  std::shared_ptr<p2p::KadDht> kad_;
};

}  // namespace

std::vector<std::string> ConfiguredBootstrapPeers() {
  return endpoints::Bootstrap({p2p::kDefaultBootstrapPeers.begin(), p2p::kDefaultBootstrapPeers.end()});
}

Result<NodeDht> StartNodeDht(p2p::Host& host, p2p::Duration connect_timeout) {
  auto list = p2p::ParseBootstrapPeers(ConfiguredBootstrapPeers(),
                                       p2p::DnsResolverOptions{.system_resolvers = !endpoints::Sandbox()});
  // Parse errors do not stop start-up. Even an empty peer list works: no thread starts, `reached`
  // stays 0 and the early return below is taken.
  for (const auto& e : list.errors) Logf("[node] bootstrap peer skipped: {}", e);
  auto created = p2p::KadDht::Create(host, p2p::KadOptions{list.peers});
  if (!created) return Wrap("create DHT", created.error());
  std::shared_ptr<p2p::KadDht> kad(std::move(*created));

  // Every bootstrap peer at once; unreachable ones are only logged.
  std::vector<std::thread> dials;
  // Atomic because the dial threads increment it concurrently.
  std::atomic<int> reached{0};
  dials.reserve(list.peers.size());
  for (const auto& [id, addrs] : list.peers) {
    // `host` and `reached` are captured by reference, so every thread must be joined before this
    // function returns; the peer's ID and addresses are copied.
    dials.emplace_back([&host, &reached, id, addrs, connect_timeout] {
      if (auto r = host.Connect(id, addrs, connect_timeout); !r)
        Logf("[node] bootstrap peer {} unreachable: {}", id.ToString(), r.error());
      else
        ++reached;
    });
  }
  // Dials overlap, so four dead peers at a 10 s timeout cost about 10 s, not 40.
  for (auto& t : dials) t.join();
  // Filling the routing table needs someone to ask; with nobody reachable
  // the lookups fall back to the bootstrap peers on each discovery round.
  if (reached == 0) return NodeDht{std::make_unique<KadClient>(kad), std::make_unique<KadRendezvous>(kad)};
  // Unlike a failed dial, a failure here is returned; the DHT is closed first, since the caller
  // gets no adapter to close it with.
  if (auto r = kad->Bootstrap(connect_timeout); !r) {
    (void)kad->Close();
    return Wrap("bootstrap DHT", r.error());
  }
  return NodeDht{std::make_unique<KadClient>(kad), std::make_unique<KadRendezvous>(kad)};
}

}  // namespace qb::sync
