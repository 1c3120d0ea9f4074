/*
 * Holds a lane of waiting messages for each peer and sends them from a bounded number of tasks.
 * Push and PushLazy both go through Add, which starts a Drain task while the lane has fewer than
 * per_peer_ running. Each Drain takes items from the front until the lane is empty, then erases
 * the lane if it was the last. The mutex guards the lanes and is free while a message is made or
 * sent.
 */
#include "sync/peer_queue.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/log.h"

namespace qb::sync {

namespace {
constexpr int kRetries = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
}  // namespace

PeerSendQueue::PeerSendQueue(TaskGroup& tasks, size_t streams_per_peer, SendFn send)
    : tasks_(tasks), per_peer_(streams_per_peer == 0 ? 1 : streams_per_peer), send_(std::move(send)) {}

void PeerSendQueue::Push(const p2p::PeerId& peer, std::string bytes) { Add(peer, Item{std::move(bytes), {}}); }

void PeerSendQueue::PushLazy(const p2p::PeerId& peer, MakeFn make) { Add(peer, Item{{}, std::move(make)}); }

void PeerSendQueue::Add(const p2p::PeerId& peer, Item item) {
  {
    std::lock_guard g(mu_);
    Lane& lane = lanes_[peer];
    lane.queue.push_back(std::move(item));
    // Checked under the lock Drain holds for its empty test, so a running drain sees the new item
    // or another one starts.
    if (lane.running >= per_peer_) return;
    ++lane.running;
  }
  try {
    tasks_.Spawn([this, peer] { Drain(peer); });
  } catch (const std::exception& e) {
    // The message stays queued; the next push (or reconnect) drains it.
    Logf("sync: cannot start a send task for {}: {}", peer.ToString(), e.what());
    std::lock_guard g(mu_);
    --lanes_[peer].running;
  }
}

void PeerSendQueue::Drain(const p2p::PeerId& peer) {
  for (;;) {
    Item item;
    {
      std::lock_guard g(mu_);
      // The lane must exist: this task still counts in running, and a lane is erased only when
      // that reaches 0.
      auto it = lanes_.find(peer);
      if (it->second.queue.empty()) {
        if (--it->second.running == 0) lanes_.erase(it);
        return;
      }
      item = std::move(it->second.queue.front());
      it->second.queue.pop_front();
    }
    std::string bytes = item.make ? item.make() : std::move(item.bytes);
    item = Item{};
    if (bytes.empty()) continue;
    // A refused stream (the muxer's limit, a busy peer) is tried again a
    // little later; a peer that stays unreachable loses the rest of the lane.
    Status st = send_(peer, bytes);
    // Pauses grow by attempt: 200, 400, then 600 ms, so four sends in all.
    for (int attempt = 1; !st && attempt <= kRetries; ++attempt) {
      std::this_thread::sleep_for(kRetryPause * attempt);
      st = send_(peer, bytes);
    }
    if (!st) {
      size_t dropped;
      {
        std::lock_guard g(mu_);
        auto& q = lanes_[peer].queue;
        dropped = q.size();
        q.clear();
      }
      Logf("sync: send to {} failed, {} more queued messages dropped until the next reconnect: {}", peer.ToString(),
           dropped, st.error());
    }
  }
}

}  // namespace qb::sync
