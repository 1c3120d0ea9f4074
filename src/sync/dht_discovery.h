// The node's DHT: the Kademlia client in client mode, bootstrapped from the
// configured peers (QUILLBAY_BOOTSTRAP, or the public list), and the
// rendezvous over it the way libp2p's routing discovery does it: advertising
// a string means providing the CID of that string, finding peers means
// finding its providers.
#pragma once

#include <memory>

#include "core/result.h"
#include "p2p/host.h"
#include "sync/node.h"

namespace qb::sync {

struct NodeDht {
  std::unique_ptr<DhtClient> dht;
  std::unique_ptr<RendezvousDiscovery> rendezvous;
};

// Creates the DHT on `host` and bootstraps it: connects to every bootstrap
// peer at once, each bounded by `connect_timeout`, logging the unreachable
// ones, and returns when every attempt has finished. Unreachable peers are
// not an error.
Result<NodeDht> StartNodeDht(p2p::Host& host, p2p::Duration connect_timeout);

// The bootstrap list in force: QUILLBAY_BOOTSTRAP (comma-separated
// multiaddrs; set but empty means none) when set; otherwise none when
// QUILLBAY_SANDBOX=1; otherwise the public libp2p bootstrap peers.
std::vector<std::string> ConfiguredBootstrapPeers();

}  // namespace qb::sync
