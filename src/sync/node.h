// The device's presence on the peer-to-peer network: the libp2p host built
// from the device identity, the stream handler of the sync protocol, sends
// to one peer or to every connected paired peer, connects to paired peers,
// and page events raised on the engine's behalf. It knows nothing of files.
//
// Discovery (mDNS on the local network, the Kademlia rendezvous) is not in
// this build: StartDiscovery reports that, and peers are reached through the
// addresses the host already knows for them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "p2p/host.h"
#include "sync/node_host.h"

namespace qb::sync {

struct DiscoveryEvent {
  std::string peer_id;
  std::string human_id;
  std::string event;  // "discovered" or "connected"
};

struct NodeOptions {
  std::string data_dir;                  // empty: the user's data directory
  std::vector<std::string> listen_addrs;  // empty: the standard four (or QUILLBAY_LISTEN / sandbox)
  // Raises a page event; the payload is an object of string keys.
  std::function<void(const std::string& name, const Json& payload)> emit;
};

class Node final : public NodeHost {
 public:
  static Result<std::unique_ptr<Node>> NewNode(NodeOptions options);
  ~Node() override;

  void SetEngine(SyncEngine* engine) { engine_ = engine; }
  void SetOnDiscovery(std::function<void(const DiscoveryEvent&)> fn) { on_disc_ = std::move(fn); }
  // Installs the handler of the sync protocol.
  void RegisterProtocol();
  Status StartDiscovery();
  // Connects to a paired peer and asks it for its sync state. Blocking: run
  // it on a task of its own.
  void ConnectToPeer(const p2p::PeerId& peer);
  // First call closes the host; later calls do nothing.
  Status Stop();

  p2p::Host& host() { return *host_; }

  // NodeHost
  void BroadcastToPairedPeers(const std::string& bytes) override;
  bool IsConnected(const p2p::PeerId& peer) override;
  void EmitEvent(const std::string& name, const EventDetails& details) override;
  std::string HumanID() override;
  p2p::PeerId PeerID() override;
  Status SendToPeer(const p2p::PeerId& peer, const std::string& bytes) override;

 private:
  Node(std::unique_ptr<p2p::Host> host, NodeOptions options);
  void HandleStream(p2p::Stream stream);
  void EmitDiscovery(const p2p::PeerId& peer, const std::string& event);
  void RequestFullSync(const p2p::PeerId& peer);

  std::unique_ptr<p2p::Host> host_;
  NodeOptions options_;
  SyncEngine* engine_ = nullptr;
  std::function<void(const DiscoveryEvent&)> on_disc_;
  std::atomic<bool> stopped_{false};
};

// "map[k1:v1 k2:v2]": the details of an event as its log line prints them.
std::string FormatDetails(const EventDetails& details);

}  // namespace qb::sync
