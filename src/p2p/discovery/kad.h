// A Kademlia DHT client ("/ipfs/kad/1.0.0") over the host: a routing table of
// k-buckets, iterative lookups with alpha requests in flight (FIND_NODE,
// GET_PROVIDERS), and provider records (ADD_PROVIDER) stored at the k peers
// closest to a key. Client mode: we query the DHT but never serve it, so no
// handler is registered and the protocol is never advertised. Addresses are
// taken as they come, loopback and private ones included.
//
// Every call blocks and is thread-safe. Each time limit bounds the whole
// call: requests still in flight at the limit are cut off by closing the
// connection to the peer that owes the answer. Close() cancels everything in
// flight the same way and waits for it; the host must outlive the DHT.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "p2p/codec/cid.h"
#include "p2p/discovery/dnsaddr.h"
#include "p2p/host.h"

namespace qb::p2p {

// The public libp2p bootstrap peers: the production default (the caller
// decides when they are used; never in sandbox mode).
inline constexpr std::array<std::string_view, 5> kDefaultBootstrapPeers = {
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
    "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
};

struct KadOptions {
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> bootstrap;
};

class KadDht {
 public:
  static Result<std::unique_ptr<KadDht>> Create(Host& host, KadOptions opts);
  ~KadDht();
  KadDht(const KadDht&) = delete;
  KadDht& operator=(const KadDht&) = delete;

  // Connects to the bootstrap peers and fills the routing table by looking up
  // our own ID. Unreachable peers are not an error: the DHT keeps trying them
  // whenever its table runs empty.
  Status Bootstrap(Duration timeout);
  // The addresses of `peer` (without /p2p) as the DHT knows them; the error
  // "routing: not found" when no peer knew it.
  Result<std::vector<Multiaddr>> FindPeer(const PeerId& peer, Duration timeout);
  // Stores a provider record for `key` (a CID or a multihash) carrying our
  // own addresses at the closest peers; succeeds when at least one took it.
  Status Provide(const Bytes& key, Duration timeout);
  // Providers of `key`, in the order found, at most `limit` (0: no limit).
  Result<std::vector<std::pair<PeerId, std::vector<Multiaddr>>>> FindProviders(const Bytes& key, Duration timeout,
                                                                                size_t limit);
  // Cancels everything in flight and waits for it. Idempotent.
  Status Close();

  size_t RoutingTableSize() const;

  struct Impl;

 private:
  explicit KadDht(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qb::p2p
