// Paired peers: the user's other devices, kept in `peers.json` in pairing
// order. Lookups are linear scans over the peer ID text form. PeerStore has
// no lock; the engine's lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "p2p/codec/peer_id.h"

namespace qb::sync {

struct PeerInfo {
  std::string id;        // peer ID text; the entry's identity
  std::string human_id;  // HumanReadableID, fixed at first pairing
  std::string name;
  int64_t paired_at = 0;
  int64_t last_seen = 0;
  bool connected = false;  // stored as false

  bool operator==(const PeerInfo&) const = default;
};

Json ToJson(const PeerInfo& p);

class PeerStore {
 public:
  std::vector<PeerInfo> peers;

  // Pairs `id` or refreshes its entry (name replaced, even by "", last_seen now).
  void AddPeer(const p2p::PeerId& id, const std::string& name, const Clock& clock = SystemClock());
  // Keeps every entry whose ID differs from `text` byte for byte.
  void RemovePeer(const std::string& text);
  bool IsPaired(const p2p::PeerId& id) const;
  void UpdateLastSeen(const p2p::PeerId& id, const Clock& clock = SystemClock());
};

std::string PeersPath(const std::string& data_dir);
// Never fails: a missing or invalid file reads as no peers.
std::vector<PeerInfo> LoadPeers(const std::string& data_dir);
std::vector<PeerInfo> LoadPeers();  // from the user's data directory
Status SavePeers(const std::string& data_dir, const std::vector<PeerInfo>& peers);

}  // namespace qb::sync
