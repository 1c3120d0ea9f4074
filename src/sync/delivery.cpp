// Delivery that survives outages. A broadcast that does not reach a paired
// peer leaves the path in that peer's undelivered set; a sync-state exchange
// (on every contact, at a short interval for peers with undelivered paths,
// and at a longer one for every connected peer) sends each peer what its
// state shows it lacks and forgets what it holds.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "sync/engine.h"
#include "sync/syncable.h"

namespace qb::sync {

std::set<std::string> Engine::Deliver(const Broadcast& b) {
  std::set<std::string> reached;
  for (const PeerInfo& p : GetPairedPeers()) {
    auto id = p2p::PeerId::Decode(p.id);
    if (!id) {
      Logf("[node] invalid peer ID {} in paired list: {}", DumpJson(Json(p.id)), id.error());
      continue;
    }
    if (node_.IsConnected(*id)) {
      if (auto r = node_.SendToPeer(*id, b.bytes); r) {
        reached.insert(p.id);
        continue;
      } else {
        Logf("[node] broadcast to {} failed, kept for a retry: {}", p.id, r.error());
      }
    }
    if (b.path.empty() && b.paths.empty()) continue;
    Locked l(*this);
    auto& missed = undelivered_[p.id];
    if (!b.path.empty()) missed.insert(b.path);
    missed.insert(b.paths.begin(), b.paths.end());
  }
  return reached;
}

std::set<std::string> Engine::DeliverAll(std::vector<Broadcast>& broadcasts) {
  if (broadcasts.empty()) return {};
  // More streams pay off for a batch only: a few broadcasts go out in order.
  constexpr size_t kPerStream = 16;
  const size_t streams = std::min(std::max<size_t>(options_.broadcast_streams, 1), broadcasts.size() / kPerStream);
  std::vector<std::set<std::string>> got(broadcasts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < broadcasts.size();) got[i] = Deliver(broadcasts[i]);
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < streams; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      Logf("sync: announcing on fewer streams: {}", e.what());  // the ones running take the rest
      break;
    }
  }
  work();
  for (auto& t : helpers) t.join();
  std::set<std::string> reached = std::move(got[0]);
  for (size_t i = 1; i < got.size(); ++i)
    std::erase_if(reached, [&](const std::string& p) { return !got[i].contains(p); });
  return reached;
}

std::map<std::string, std::set<std::string>> Engine::Undelivered() {
  Locked l(*this);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [peer, paths] : undelivered_)
    if (!paths.empty()) out[peer] = paths;
  return out;
}

void Engine::PushMissing(const p2p::PeerId& peer, const std::map<std::string, FileVersion>& remote, Outbox& out) {
  const std::string id = peer.ToString();
  std::set<std::string>& missed = undelivered_[id];
  for (const auto& [s, mine] : state_.files) {
    const bool listed = missed.contains(s);
    if (!listed && !manifest_.IsPathSynced(s)) continue;
    auto r = remote.find(s);
    bool send = false;
    if (r == remote.end()) {
      // The peer does not track the path: offered once more, then left to it.
      send = listed;
      missed.erase(s);
    } else {
      switch (CompareVersions(mine.versions, r->second.versions)) {
        case Comparison::kEqual:
        case Comparison::kRemoteNewer:
          missed.erase(s);  // it holds this version, or a later one
          break;
        case Comparison::kLocalNewer:
          send = true;
          break;
        case Comparison::kConcurrent:
          send = listed;  // it has not seen this side's change yet
          break;
      }
    }
    if (!send) continue;
    if (mine.deleted)
      out.replies.emplace_back(peer, EncodeMessage(kFileDelete, FileDeletePayload{s, mine.versions, mine.deleted_at}));
    else
      out.replies.emplace_back(peer, AnnounceFor(s));
  }
  if (missed.empty()) undelivered_.erase(id);
}

void Engine::ExchangeSyncState(bool only_undelivered) {
  std::vector<p2p::PeerId> targets;
  {
    Locked l(*this);
    for (const PeerInfo& p : peers_.peers) {
      if (only_undelivered) {
        auto it = undelivered_.find(p.id);
        if (it == undelivered_.end() || it->second.empty()) continue;
      }
      if (auto id = p2p::PeerId::Decode(p.id)) targets.push_back(*id);
    }
  }
  const std::string request = EncodeMessage(kSyncRequest, Json::object());
  for (const auto& id : targets) {
    if (stopped_) return;
    // A peer that missed something is dialled if need be; the others only
    // while connected.
    if (!only_undelivered && !node_.IsConnected(id)) continue;
    if (auto r = node_.SendToPeer(id, request); !r)
      Logf("[node] failed to request sync state from {}: {}", id.ToString(), r.error());
  }
}

void Engine::DeliveryLoop() {
  using Steady = std::chrono::steady_clock;
  const auto exchange = options_.exchange_interval, retry = options_.retry_interval;
  auto next_exchange = Steady::now() + exchange, next_retry = Steady::now() + retry;
  std::unique_lock g(loop_mu_);
  while (!loop_stop_) {
    Steady::time_point wake = Steady::time_point::max();
    if (exchange.count() > 0) wake = std::min(wake, next_exchange);
    if (retry.count() > 0) wake = std::min(wake, next_retry);
    if (loop_cv_.wait_until(g, wake, [this] { return loop_stop_; })) return;
    const auto now = Steady::now();
    const bool all = exchange.count() > 0 && now >= next_exchange;
    const bool missed = retry.count() > 0 && now >= next_retry;
    if (!all && !missed) continue;
    g.unlock();
    ExchangeSyncState(!all);
    g.lock();
    const auto done = Steady::now();
    if (all) next_exchange = done + exchange;
    if (missed || all) next_retry = done + retry;
  }
}

}  // namespace qb::sync
