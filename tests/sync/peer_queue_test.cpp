// The per-peer send queue: messages queued as the way to make them are made
// on their turn, no more at once than the queue's width (what bounds the
// memory of a large transfer), an empty one sends nothing, and a send the
// peer refused is tried again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/codec/keys.h"
#include "p2p/codec/peer_id.h"
#include "sync/peer_queue.h"
#include "sync/tasks.h"

namespace qb::sync {
namespace {

p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public()); }

TEST(PeerSendQueue, LazyMessagesAreMadeOnTheirTurnWithinTheWidthAndRefusalsAreRetried) {
  struct Case {
    const char* name;
    size_t width;
    int refusals;  // of the one plain message, before it is taken
  };
  for (const Case& c : {Case{"one lane", 1, 0}, Case{"three lanes", 3, 1}, Case{"three lanes, two refusals", 3, 2}}) {
    TaskGroup tasks;
    std::mutex mu;
    std::vector<std::string> sent;
    int refusals_left = c.refusals;
    std::atomic<int> making{0}, peak{0};
    const p2p::PeerId peer = NewPeer();
    std::vector<std::string> expected;
    {
      PeerSendQueue q(tasks, c.width, [&](const p2p::PeerId& to, const std::string& bytes) -> Status {
        EXPECT_EQ(to, peer);
        std::lock_guard g(mu);
        if (bytes == "plain" && refusals_left > 0) {
          --refusals_left;
          return Fail("send: stream reset");
        }
        sent.push_back(bytes);
        return {};
      });
      q.Push(peer, "plain");
      expected.push_back("plain");
      for (int i = 0; i < 30; ++i) {
        q.PushLazy(peer, [&, i] {
          const int now = ++making;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::string m = i % 5 == 0 ? std::string() : "lazy " + std::to_string(i);
          --making;
          return m;
        });
        if (i % 5 != 0) expected.push_back("lazy " + std::to_string(i));
      }
      tasks.Wait();
    }
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << c.name;
    EXPECT_GE(peak.load(), 1) << c.name;
    EXPECT_LE(peak.load(), static_cast<int>(c.width)) << c.name;
    EXPECT_EQ(refusals_left, 0) << c.name;
  }
}

}  // namespace
}  // namespace qb::sync
