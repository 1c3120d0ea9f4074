// The device's presence on the peer-to-peer network: the libp2p host built
// from the device identity, the stream handler of the sync protocol, sends
// to one peer or to every connected paired peer, connects to paired peers,
// discovery of other devices, and page events raised on the engine's behalf.
// It knows nothing of files.
//
// Discovery: mDNS on the local network (when endpoints::MdnsEnabled()) and
// the DHT rendezvous over our Kademlia client (p2p/kad), bootstrapped from
// the configured peers. Every background task ends at Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "p2p/host.h"
#include "p2p/discovery/mdns.h"
#include "sync/node_host.h"
#include "sync/tasks.h"

namespace qb::sync {

struct DiscoveryEvent {
  std::string peer_id;
  std::string human_id;
  std::string event;  // "discovered" or "connected"
};

struct NodeOptions {
  std::string data_dir;                  // empty: the user's data directory
  std::vector<std::string> listen_addrs;  // empty: the standard four (or QUILLBAY_LISTEN / sandbox)
  // mDNS also on loopback, announcing loopback addresses (peers in one
  // network namespace).
  bool mdns_loopback = false;
  // What peers may make the host hold (connections, streams, handler pool).
  p2p::ResourceLimits limits;
  // Circuit relays (".../p2p/RELAY") to hold reservations with; paired
  // peers are also dialled through them. QUILLBAY_RELAYS, when it names
  // any, is used instead.
  std::vector<std::string> relays;
  // Also reserve on relays found on the network (peers whose identify offers
  // the relay hop protocol), up to two relays in all. Never under
  // QUILLBAY_SANDBOX=1.
  bool learn_relays = false;
};

// A peer found by a discovery mechanism, with the addresses it announced.
struct FoundPeer {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
};

// Rendezvous over the DHT: advertise this device under a string and find the
// others that did. Every call is bounded by `timeout`.
class RendezvousDiscovery {
 public:
  virtual ~RendezvousDiscovery() = default;
  virtual Status Advertise(const std::string& ns, p2p::Duration timeout) = 0;
  virtual Result<std::vector<FoundPeer>> FindPeers(const std::string& ns, p2p::Duration timeout) = 0;
};

// The DHT as the node uses it: peer lookup and shutdown.
class DhtClient {
 public:
  virtual ~DhtClient() = default;
  virtual Result<std::vector<p2p::Multiaddr>> FindPeer(const p2p::PeerId& peer, p2p::Duration timeout) = 0;
  virtual Status Close() = 0;
};

class Node final : public NodeHost {
 public:
  static Result<std::unique_ptr<Node>> NewNode(NodeOptions options);
  ~Node() override;

  void SetEngine(SyncEngine* engine) { engine_ = engine; }
  void SetOnDiscovery(std::function<void(const DiscoveryEvent&)> fn) { on_disc_ = std::move(fn); }
  // Installs the handler of the sync protocol.
  void RegisterProtocol();
  // DHT (when configured), then mDNS, then the discovery loop. Waits for the
  // bootstrap connects (up to the connect time limit) and their DNS lookups.
  Status StartDiscovery();
  // StartDiscovery on a thread of the node, so that start-up never waits on
  // the network; `done` gets its result there. Streams and direct connects
  // work meanwhile. Stop waits for it (the bootstrap connects end within the
  // connect time limit) and no discovery loop starts after Stop.
  void StartDiscoveryInBackground(std::function<void(const Status&)> done);
  // Connects to a paired peer and asks it for its sync state. Blocking: run
  // it on a task of its own.
  void ConnectToPeer(const p2p::PeerId& peer);
  // The mDNS service's callback: a peer seen on the local network.
  void HandlePeerFound(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs);
  // First call cancels discovery, closes mDNS, the DHT and the host, and
  // waits for the node's background tasks; later calls do nothing.
  Status Stop();

  p2p::Host& host() { return *host_; }
  bool MdnsRunning() const {
    std::lock_guard g(disc_mu_);
    return mdns_svc_ != nullptr;
  }

  // NodeHost
  void BroadcastToPairedPeers(const std::string& bytes) override;
  bool IsConnected(const p2p::PeerId& peer) override;
  std::string HumanID() override;
  p2p::PeerId PeerID() override;
  Status SendToPeer(const p2p::PeerId& peer, const std::string& bytes) override;
  void TrustPeers(const std::vector<p2p::PeerId>& paired) override { host_->SetTrustedPeers(paired); }

 private:
  Node(std::unique_ptr<p2p::Host> host, NodeOptions options);
  void HandleStream(p2p::Stream stream);
  void EmitDiscovery(const p2p::PeerId& peer, const std::string& event);
  void RequestFullSync(const p2p::PeerId& peer);
  Status StartDht();
  Status StartMdns();
  void DhtDiscoveryLoop();
  void DhtDiscoverOnce(const std::string& ns);
  void HandleDiscoveredPeer(const FoundPeer& peer);
  // Whether this sighting starts a new appearance of the peer.
  bool FirstSightingOf(const p2p::PeerId& peer);
  // Waits up to `d`; true when the node was cancelled meanwhile.
  bool CancelledWithin(std::chrono::steady_clock::duration d);
  // Puts `peer`'s addresses through our relays in the peer store, so a peer
  // holding a slot on the same relay is reached when nothing direct answers.
  void AddRelayedAddrs(const p2p::PeerId& peer);

  std::unique_ptr<p2p::Host> host_;
  NodeOptions options_;
  std::vector<p2p::Multiaddr> relays_;  // fixed at creation
  SyncEngine* engine_ = nullptr;
  // Set by discovery start, possibly on its own thread while peers are
  // being dialled: read through Dht().
  std::shared_ptr<DhtClient> Dht();
  mutable std::mutex disc_mu_;
  std::shared_ptr<DhtClient> dht_;
  std::unique_ptr<p2p::MdnsService> mdns_svc_;
  std::unique_ptr<RendezvousDiscovery> routing_d_;
  std::function<void(const DiscoveryEvent&)> on_disc_;

  // The node's context: cancelled once by Stop.
  std::mutex ctx_mu_;
  std::condition_variable ctx_cv_;
  std::atomic<bool> cancelled_{false};
  std::thread starter_;  // StartDiscoveryInBackground
  std::thread loop_;
  std::mutex seen_mu_;
  std::map<p2p::PeerId, std::chrono::steady_clock::time_point> last_seen_;
  std::string last_advertise_error_, last_find_error_;  // the discovery loop's only
  TaskGroup tasks_;  // catch-up requests after discovery connects
  std::atomic<bool> stopped_{false};
  // One read buffer kept between paired peers' messages (taken by one
  // handler at a time; the others read into their own): a file of megabytes
  // is then read into memory already there instead of a new buffer grown
  // and faulted in each time. One buffer stays held, its room at most about
  // twice the largest message, and none past kMaxSpareBuffer (an idle
  // program holds no more than that for it).
  static constexpr size_t kMaxSpareBuffer = 16u << 20;
  std::mutex spare_mu_;
  p2p::Bytes spare_;
};

// "map[k1:v1 k2:v2]": the details of an event as its log line prints them.

}  // namespace qb::sync
