/*
 * Keeps the list of paired peers in memory and converts it to and from JSON state. PeerStore's
 * methods change only the vector; nothing reaches the disk until SavePeers is given the list.
 * SavePeers writes each entry through ToJson, and LoadPeers requires the same keys with readable
 * values, so the two must change together.
 */
#include "sync/peers.h"

#include <algorithm>

#include "core/paths.h"
#include "core/state_file.h"
#include "sync/identity.h"
#include "sync/state.h"

namespace qb::sync {

Json ToJson(const PeerInfo& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["humanId"] = p.human_id;
  j["name"] = p.name;
  j["pairedAt"] = p.paired_at;
  j["lastSeen"] = p.last_seen;
  j["connected"] = p.connected;
  return j;
}

void PeerStore::AddPeer(const p2p::PeerId& id, const std::string& name, const Clock& clock) {
  const std::string text = id.ToString();
  const int64_t now = clock.NowUnix();
  for (auto& p : peers) {
    // Pairing again keeps the entry's place, human_id and paired_at.
    if (p.id == text) {
      p.name = name;
      p.last_seen = now;
      return;
    }
  }
  peers.push_back(PeerInfo{text, HumanReadableID(id), name, now, now, false});
}

void PeerStore::RemovePeer(const std::string& text) {
  // Removes every match, whereas AddPeer and UpdateLastSeen stop at the first.
  std::erase_if(peers, [&](const PeerInfo& p) { return p.id == text; });
}

bool PeerStore::IsPaired(const p2p::PeerId& id) const {
  const std::string text = id.ToString();
  return std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) { return p.id == text; });
}

// An unknown peer is ignored, not added.
void PeerStore::UpdateLastSeen(const p2p::PeerId& id, const Clock& clock) {
  const std::string text = id.ToString();
  for (auto& p : peers) {
    if (p.id == text) {
      p.last_seen = clock.NowUnix();
      return;
    }
  }
}

std::string PeersPath(const std::string& data_dir) { return Join(data_dir, "peers.json"); }

std::vector<PeerInfo> LoadPeers(const std::string& data_dir) {
  auto j = ReadStateJson(PeersPath(data_dir));
  if (!j || !j->is_object()) return {};
  auto it = j->find("peers");
  if (it == j->end() || it->is_null()) return {};
  if (!it->is_array()) return {};
  std::vector<PeerInfo> out;
  for (const Json& e : *it) {
    if (!e.is_object()) return {};
    auto id = ReadStringField(e, "id");
    auto human = ReadStringField(e, "humanId");
    auto name = ReadStringField(e, "name");
    auto paired = ReadInt64Field(e, "pairedAt");
    auto seen = ReadInt64Field(e, "lastSeen");
    auto conn = ReadBoolField(e, "connected");
    // One bad entry discards the whole list: of three peers with the second lacking a name, none
    // is returned, not two. A newly required key would likewise make files written before it read
    // as no peers.
    if (!id || !human || !name || !paired || !seen || !conn) return {};
    out.push_back(PeerInfo{*id, *human, *name, *paired, *seen, *conn});
  }
  return out;
}

std::vector<PeerInfo> LoadPeers() { return LoadPeers(ConfigDir()); }

Status SavePeers(const std::string& data_dir, const std::vector<PeerInfo>& peers) {
  Json list = nullptr;  // a store without peers reads back as null
  if (!peers.empty()) {
    list = Json::array();
    for (const auto& p : peers) list.push_back(ToJson(p));
  }
  Json j = Json::object();
  j["peers"] = std::move(list);
  return WriteStateJson(PeersPath(data_dir), j, 0644);
}

}  // namespace qb::sync
