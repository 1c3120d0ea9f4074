// The two interfaces between the sync engine and the peer-to-peer node, so
// that the engine never depends on the network stack: NodeHost is what the
// engine needs from the node, SyncEngine what the node calls on the engine.
// The engine never holds its lock while it calls NodeHost, so NodeHost
// implementations may call back into SyncEngine.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/codec/peer_id.h"
#include "sync/peers.h"

namespace qb::sync {

using EventDetails = std::map<std::string, std::string>;

// "map[k1:v1 k2:v2]": how an event's details appear in the log.
std::string FormatDetails(const EventDetails& details);

class NodeHost {
 public:
  virtual ~NodeHost() = default;
  // Sends one encoded message to every paired peer connected now. Calls back
  // into SyncEngine::GetPairedPeers.
  virtual void BroadcastToPairedPeers(const std::string& bytes) = 0;
  // Whether the stack is connected to `peer` now (only that state counts).
  virtual bool IsConnected(const p2p::PeerId& peer) = 0;
  virtual std::string HumanID() = 0;
  virtual p2p::PeerId PeerID() = 0;
  // Sends one encoded message to one peer on a new stream. Fails when the
  // peer may not have taken it (the stream refused or reset), so that the
  // caller can try again.
  virtual Status SendToPeer(const p2p::PeerId& peer, const std::string& bytes) = 0;
  // The paired peers, whenever they change: the stack may serve them with
  // wider limits than strangers get.
  virtual void TrustPeers(const std::vector<p2p::PeerId>& paired) { (void)paired; }
};

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  virtual std::vector<PeerInfo> GetPairedPeers() = 0;
  // One received message (at most the read limit) and its authenticated sender.
  virtual void HandleIncoming(const p2p::PeerId& peer, std::string_view bytes) = 0;
  virtual bool IsPairedPeer(const p2p::PeerId& peer) = 0;
};

}  // namespace qb::sync
