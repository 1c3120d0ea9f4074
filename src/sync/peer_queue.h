// Messages to each peer, sent a few streams at a time. A catch-up can ask a
// peer for hundreds of files at once; a stream each, all at once, would run
// past the muxer's stream limit and the ones over it would be lost. Here they
// wait their turn instead. A send that fails is tried again a few times; one
// that still fails drops what is queued for that peer (the link is likely
// gone) with a log line, and the next reconnect's catch-up asks again for
// whatever is still missing. A message may also be queued as the way to make
// it: it is made when its turn comes, so that thousands of queued file
// transfers hold no more than the few being sent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/result.h"
#include "p2p/codec/peer_id.h"
#include "sync/tasks.h"

namespace qb::sync {

class PeerSendQueue {
 public:
  using SendFn = std::function<Status(const p2p::PeerId& peer, const std::string& bytes)>;
  PeerSendQueue(TaskGroup& tasks, size_t streams_per_peer, SendFn send);

  void Push(const p2p::PeerId& peer, std::string bytes);
  // `make` runs on a sending task when the message's turn comes; an empty
  // result sends nothing.
  using MakeFn = std::function<std::string()>;
  void PushLazy(const p2p::PeerId& peer, MakeFn make);

 private:
  struct Item {
    std::string bytes;
    MakeFn make;  // when set, makes `bytes`
  };
  struct Lane {
    std::deque<Item> queue;
    size_t running = 0;  // tasks draining this lane
  };
  void Add(const p2p::PeerId& peer, Item item);
  void Drain(const p2p::PeerId& peer);

  TaskGroup& tasks_;
  const size_t per_peer_;
  SendFn send_;
  std::mutex mu_;
  std::unordered_map<p2p::PeerId, Lane> lanes_;
};

}  // namespace qb::sync
