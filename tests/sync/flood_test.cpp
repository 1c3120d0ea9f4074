// The node under load from strangers: unpaired peers open many connections
// and streams and send large messages, while a paired peer still gets its
// file through; and a catch-up that asks for more files than a connection
// may carry streams at once still brings every one over. Figures are
// printed; QB_FLOOD_SECONDS makes the flood longer (the soak run).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "p2p/host.h"
#include "p2p/codec/keys.h"
#include "support/temp_home.h"
#include "support/tree_watch.h"
#include "sync/base64.h"
#include "sync/engine.h"
#include "sync/message.h"
#include "sync/node.h"
#include "sync/state.h"

namespace qb::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `done` every 10 ms until it holds or the limit passes. The limit bounds only the polling:
// a slow `done` call is not cut short.
template <class F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last call, so that a condition met during the final sleep still counts.
  return done();
}

// A device: a node and its engine over one home directory.
struct Device {
  // If the node cannot be created, both pointers stay null, which the tests check before going on.
  // The engine is handed to the node before the protocol is registered, so incoming streams have
  // an engine to go to. Waiting for the background tasks keeps start-up work out of what a test
  // measures afterwards.
  Device(const std::string& home, p2p::ResourceLimits limits, size_t streams_per_peer) {
    NodeOptions o;
    o.data_dir = home + "/.quillbay";
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    o.limits = limits;
    auto n = Node::NewNode(o);
    EXPECT_TRUE(n) << (n ? "" : n.error());
    if (!n) return;
    node = std::move(*n);
    EngineOptions eo;
    eo.home = home;
    eo.streams_per_peer = streams_per_peer;
    engine = std::make_unique<Engine>(*node, eo);
    node->SetEngine(engine.get());
    node->RegisterProtocol();
    engine->Start();
    engine->WaitForBackgroundTasks();
  }
  // Both are stopped before either is freed, and the engine goes first because it was built over
  // `*node`. The null checks cover a constructor that returned early.
  ~Device() {
    if (engine) engine->Stop();
    if (node) (void)node->Stop();
    engine.reset();
    node.reset();
  }
  std::unique_ptr<Node> node;
  std::unique_ptr<Engine> engine;
};

// A bare host with no node or engine behind it, so a test can write whatever bytes it likes to a
// stream. Returns null when the host cannot be created.
std::unique_ptr<p2p::Host> NewHost() {
  p2p::HostOptions ho;
  ho.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto key = p2p::PrivateKey::Generate();
  EXPECT_TRUE(key);
  auto h = p2p::Host::Create(std::move(*key), ho);
  EXPECT_TRUE(h) << (h ? "" : h.error());
  return h ? std::move(*h) : nullptr;
}

// The view does not own its bytes. A temporary string passed here lives only until the end of the
// full expression, which is enough for a `Write(View(...))` call.
p2p::ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `atoi` yields 0 for text that is not a number, so an unset, malformed, zero or negative value
// falls back to 3 seconds.
int FloodSeconds() {
  const char* s = std::getenv("QB_FLOOD_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 3;
}

TEST(NodeFlood, StrangersFloodingStayBoundedAndAPairedPeerStillSyncs) {
  testing::TempHome root;
  Device dev(root.path(), {}, 4);
  ASSERT_TRUE(dev.node && dev.engine);
  const std::string path = "~/.claude/agents/during-flood.md";
  ASSERT_TRUE(dev.engine->AddToManifest({path}));
  const p2p::PeerId target = dev.node->PeerID();
  const auto addrs = dev.node->host().Addrs();
  // Default limits, the same as the `{}` given to the device, so the checks at the end compare
  // against the limits in force.
  const p2p::ResourceLimits lim;

  auto friend_host = NewHost();
  ASSERT_TRUE(friend_host);
  ASSERT_TRUE(dev.engine->AddPeer(friend_host->Id(), "friend"));
  ASSERT_TRUE(friend_host->Connect(target, addrs, 10s));

  // Baselines are taken once the device and the paired peer are up but before any stranger exists,
  // so the differences below cover the strangers and their load.
  const long rss_before = qb::testing::ProcStatusKiB("VmRSS:");
  const long threads_before = qb::testing::ProcStatusKiB("Threads:");

  constexpr int kAttackers = 8, kLoopsEach = 4, kHalfOpen = 100;
  std::vector<std::unique_ptr<p2p::Host>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(NewHost());
    ASSERT_TRUE(attackers.back());
    ASSERT_TRUE(attackers.back()->Connect(target, addrs, 10s));
  }
  // Half-open TCP connections that never start a handshake.
  std::vector<int> half_open;
  // The device listens on port 0, so the port actually chosen is read back from its addresses. The
  // two bytes are in network order: 0x1F, 0x90 gives 0x1F << 8 | 0x90 = 8080. Zero means no plain
  // TCP address was found.
  const uint16_t port = [&] {
    for (const auto& a : addrs) {
      const auto& c = a.components();
      if (c.size() == 2 && c[1].proto == p2p::Proto::kTcp) return static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
    }
    return uint16_t{0};
  }();
  ASSERT_NE(port, 0);
  for (int i = 0; i < kHalfOpen; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) half_open.push_back(fd);
    else ::close(fd);
  }

  const auto flood_for = std::chrono::seconds(FloodSeconds());
  const auto flood_end = Clock::now() + flood_for;
  // Shared between threads, hence atomic. The separate load and store in the sampler's `max` lose
  // nothing, because the sampler is the only writer of the peaks.
  std::atomic<long> sent{0}, peak_rss{0}, peak_threads{0};
  std::atomic<size_t> peak_pool{0}, peak_queued{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss.load(), qb::testing::ProcStatusKiB("VmRSS:"));
      peak_threads = std::max(peak_threads.load(), qb::testing::ProcStatusKiB("Threads:"));
      auto r = dev.node->host().Resources();
      peak_pool = std::max(peak_pool.load(), r.handler_threads);
      peak_queued = std::max(peak_queued.load(), r.queued);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Per stranger: one loop sends large messages the node should never read,
  // one opens streams and never finishes them, the others send small
  // garbage as fast as they can.
  const std::string big = std::string(R"({"type":"sync-request","payload":{"pad":")") + std::string(1 << 20, 'a') + "\"}}";
  std::vector<std::thread> loops;
  for (int a = 0; a < kAttackers; ++a) {
    for (int k = 0; k < kLoopsEach; ++k) {
      // `host` and `k` are captured by value because the loop variables change while the threads
      // run. The rest is captured by reference and outlives the threads, which are joined below.
      loops.emplace_back([&, host = attackers[a].get(), k] {
        std::vector<p2p::Stream> held;
        for (int i = 0; Clock::now() < flood_end; ++i) {
          // Refusals are expected here, so a failed open only pauses briefly instead of spinning.
          // An attempt begun just before `flood_end` may run past it by up to its timeout.
          auto s = host->NewStream(target, std::string(kSyncProtocolId), 5s);
          if (!s) {
            std::this_thread::sleep_for(2ms);
            continue;
          }
          ++sent;
          // Loop 1 holds at most 32 streams, up to 8 x 32 = 256 over all strangers. Once it has
          // them, it falls through and sends garbage like loops 2 and 3.
          if (k == 1 && held.size() < 32) {  // opened and never finished
            (void)s->Write(View("{\"type\":"));
            held.push_back(std::move(*s));
            continue;
          }
          (void)s->Write(View(k == 0 ? big : "garbage " + std::to_string(i)));
          (void)s->CloseWrite();
          s->Reset();
        }
        for (auto& s : held) s.Reset();
      });
    }
  }

  // A third of the way in, the paired peer sends its file.
  std::this_thread::sleep_for(flood_for / 3);
  const std::string content = "sent during the flood";
  // One change, made by the paired peer itself.
  VersionVector v{{friend_host->Id().ToString(), 1}};
  const std::string msg =
      EncodeMessage(kFileData, FileDataPayload{path, Base64Encode(content), HashBytes(content), v, 1700000000,
                                               static_cast<int64_t>(content.size())});
  const auto t0 = Clock::now();
  bool handed = false;
  // The paired peer competes with the flood for streams, so a failed open or write is tried again.
  // `handed` only says that the bytes were written and the sending side closed; whether the file
  // was stored is checked on disk.
  for (int attempt = 0; attempt < 5 && !handed; ++attempt) {
    auto s = friend_host->NewStream(target, std::string(kSyncProtocolId), 10s);
    if (!s) continue;
    handed = s->Write(View(msg)).has_value() && s->CloseWrite().has_value();
    (void)s->ReadAll(1024, 10s);  // the node closes it once handled
  }
  const std::string landed_at = root.path() + "/.claude/agents/during-flood.md";
  const bool landed = Within(20s, [&] { return ReadFile(landed_at).value_or("") == content; });
  // Measured from before the first attempt, so retries and the wait for the node's answer are
  // included.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);

  // The sampler stops only after every loop has ended, so the peaks cover the whole flood, and the
  // refusal count is read once no loop is adding to it.
  for (auto& t : loops) t.join();
  sampling = false;
  sampler.join();
  for (int fd : half_open) ::close(fd);
  const auto res = dev.node->host().Resources();

  std::printf(
      "node flood: %lds, %d strangers x %d loops, %ld streams opened; peak RSS +%ld MiB, peak threads +%ld "
      "(pool %zu, queued %zu); %zu refused, %zu disconnects; paired file landed in %lld ms\n",
      static_cast<long>(flood_for.count()), kAttackers, kLoopsEach, sent.load(), (peak_rss - rss_before) / 1024,
      peak_threads - threads_before, peak_pool.load(), peak_queued.load(), res.refused, res.disconnects,
      static_cast<long long>(latency.count()));
  EXPECT_TRUE(handed);
  EXPECT_TRUE(landed) << "the paired peer's file did not land during the flood";
  EXPECT_LE(peak_pool.load(), lim.handler_threads);
  EXPECT_LE(peak_queued.load(), lim.max_queued);
  // Shows that the flood really ran into the limits; under a lighter load the bounds above could
  // hold without being tested.
  EXPECT_GT(res.refused, 0u);
  // The test's own hosts and loops are counted too: each attacker host has
  // its io thread; the node adds at most its pool.
  EXPECT_LE(peak_threads - threads_before, kAttackers * (1 + kLoopsEach) + 1 + static_cast<long>(lim.handler_threads) + 8);
  // The strangers' hosts and loops live in this same process, so their memory counts towards the
  // 256 MiB as well.
  EXPECT_LT((peak_rss - rss_before) / 1024, 256);
  for (auto& h : attackers) h->Close();
  friend_host->Close();
}

TEST(CatchUp, MoreNewerFilesThanTheStreamLimitAllComeOverOnReconnect) {
  testing::TempHome root;
  p2p::ResourceLimits lim;
  // Far fewer streams than the 40 files below, so the catch-up cannot give every file its own
  // stream at the same time.
  lim.max_streams_per_conn = 6;
  constexpr int kFiles = 40;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = ".claude/agents/f" + std::to_string(i) + ".md";
    std::filesystem::create_directories(root.path() + "/a/.claude/agents");
    ASSERT_TRUE(WriteFile(root.path() + "/a/" + name, "file " + std::to_string(i), 0644));
    paths.push_back("~/" + name);
  }
  // The files were written under a's home only, before its engine started; b begins without them.
  Device a(root.path() + "/a", lim, 2), b(root.path() + "/b", lim, 2);
  ASSERT_TRUE(a.node && b.node);
  ASSERT_TRUE(a.engine->AddToManifest(paths));
  ASSERT_TRUE(b.engine->AddToManifest(paths));
  ASSERT_TRUE(a.engine->AddPeer(b.node->PeerID(), "b"));
  ASSERT_TRUE(b.engine->AddPeer(a.node->PeerID(), "a"));
  // `ConnectToPeer` is given only an ID, so b must first learn where a listens. Manifests and
  // pairing are set on both sides beforehand, so they are in place when the connection comes up.
  b.node->host().Peers().AddAddrs(a.node->PeerID(), a.node->host().Addrs(), 3600);
  b.node->ConnectToPeer(a.node->PeerID());
  // Compares content, so a missing or incomplete file is not counted.
  auto arrived = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i)
      if (ReadFile(root.path() + "/b/.claude/agents/f" + std::to_string(i) + ".md").value_or("") ==
          "file " + std::to_string(i))
        ++n;
    return n;
  };
  // On failure the message counts again, so it may show more files than the last poll saw.
  EXPECT_TRUE(Within(30s, [&] { return arrived() == kFiles; })) << arrived() << " of " << kFiles << " arrived";
}

}  // namespace
}  // namespace qb::sync
