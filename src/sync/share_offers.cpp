// Files a paired device shares that this one does not sync yet. They are
// offered to the user and taken in only on acceptance: a peer never adds a
// path to this device's manifest on its own.
#include "core/log.h"
#include "sync/engine.h"
#include "sync/identity.h"
#include "sync/syncable.h"

namespace qb::sync {

bool Engine::NoteOffered(const p2p::PeerId& peer, const std::string& sync_path) {
  if (manifest_.IsPathSynced(sync_path) || SkipSyncFile(sync_path)) return false;
  const std::string id = peer.ToString();
  if (auto d = declined_.find(id); d != declined_.end() && d->second.contains(sync_path)) return false;
  auto& paths = offers_[id];
  if (paths.size() >= kMaxOfferedPaths) return false;
  return paths.insert(sync_path).second;
}

void Engine::OfferEvent(const p2p::PeerId& peer, Outbox& out) {
  const std::string id = peer.ToString();
  auto it = offers_.find(id);
  if (it == offers_.end() || it->second.empty()) return;
  std::string device = HumanReadableID(peer);
  for (const auto& p : peers_.peers)
    if (p.id == id && !p.name.empty()) device = p.name;
  out.events.push_back({"sync-share-offer", {{"peerId", id}, {"device", device},
                                             {"count", std::to_string(it->second.size())}}});
}

std::vector<Engine::ShareOffer> Engine::GetShareOffers() {
  Locked l(*this);
  std::vector<ShareOffer> out;
  for (const auto& [id, paths] : offers_) {
    if (paths.empty()) continue;
    ShareOffer o{id, "", {}};
    for (const auto& p : peers_.peers)
      if (p.id == id) o.device = p.name.empty() ? p.human_id : p.name;
    if (o.device.empty()) continue;  // unpaired since
    for (const auto& s : paths)
      if (!manifest_.IsPathSynced(s)) o.paths.push_back(s);
    if (!o.paths.empty()) out.push_back(std::move(o));
  }
  return out;
}

Result<size_t> Engine::AcceptShareOffer(const std::string& peer_id) {
  auto peer = p2p::PeerId::Decode(peer_id);
  if (!peer) return Fail("invalid peer ID: " + peer_id);
  Outbox out;
  std::vector<std::string> added;
  Status saved;
  {
    Locked l(*this);
    if (!peers_.IsPaired(*peer)) return Fail("not a paired device: " + peer_id);
    auto it = offers_.find(peer_id);
    if (it == offers_.end() || it->second.empty()) return Fail("nothing is offered by " + peer_id);
    for (const auto& s : it->second)
      if (!manifest_.IsPathSynced(s) && ResolvePeerPath(home_, s)) added.push_back(s);
    manifest_.AddPaths(added);
    saved = SaveManifest(data_dir_, manifest_);
    if (!saved) {
      for (const auto& s : added) manifest_.RemovePath(s);
      return std::unexpected(saved.error());
    }
    offers_.erase(it);
    // The peer's own answers bring each file in through the usual checks
    // (an unrecorded local copy becomes a conflict, never overwritten).
    for (const auto& s : added)
      out.replies.emplace_back(*peer, EncodeMessage(kFileRequest, FileRequestPayload{s}));
  }
  Logf("sync: took in {} path(s) shared by {}", added.size(), peer_id);
  Flush(out);
  WatchSyncedFiles();
  return added.size();
}

void Engine::DeclineShareOffer(const std::string& peer_id) {
  Locked l(*this);
  auto it = offers_.find(peer_id);
  if (it == offers_.end()) return;
  auto& declined = declined_[peer_id];
  for (const auto& s : it->second)
    if (declined.size() < kMaxOfferedPaths) declined.insert(s);
  offers_.erase(it);
}

}  // namespace qb::sync
