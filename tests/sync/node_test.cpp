// The node's discovery path: peers found by mDNS (handed in through
// HandlePeerFound) are reported, stored or connected to as pairing decides;
// StartDiscovery without a Kademlia client; Stop once. Two real nodes talk on
// 127.0.0.1; the multicast test runs in a network namespace it creates.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "p2p/codec/cid.h"
#include "sync/message.h"
#include "sync/node.h"
#include "support/js_dht_server.h"
#include "support/silent_listener.h"
#include "support/temp_home.h"

namespace qb::sync {
namespace {

using namespace std::chrono_literals;

// Polls cond on the calling thread and sleeps 10 ms between looks, so the default 500 tries allow
// about five seconds and 3000 about thirty. A false result means the time ran out, so callers wrap
// it in ASSERT_TRUE or EXPECT_TRUE.
template <class F>
bool Eventually(F cond, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return cond();
}

// Log lines of the node, captured for the test.
std::mutex g_log_mu;
// Shared by the whole process and guarded by g_log_mu. Both nodes of a test log into it, so the
// needles name a peer id where it matters whom a line is about.
std::vector<std::string> g_log;
// The line is only a view, so an owned copy is stored before returning.
void CaptureLog(std::string_view line) {
  std::lock_guard g(g_log_mu);
  g_log.emplace_back(line);
}
// Counts lines, not occurrences: a line holding the needle twice adds one. A needle that ends in
// ": " leaves the error text after it open.
size_t CountLog(std::string_view needle) {
  std::lock_guard g(g_log_mu);
  size_t n = 0;
  for (const auto& l : g_log)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Answers pairing questions from a set the test fills and records what arrives, without ever
// replying. The mutex is there because messages may be delivered on another thread while the test
// polls.
class FakeEngine final : public SyncEngine {
 public:
  std::vector<PeerInfo> GetPairedPeers() override {
    std::lock_guard g(mu);
    std::vector<PeerInfo> out;
    for (const auto& p : paired) out.push_back(PeerInfo{.id = p.ToString()});
    return out;
  }
  void HandleIncoming(const p2p::PeerId& peer, std::string_view bytes) override {
    std::lock_guard g(mu);
    auto m = DecodeMessage(bytes);
    // Only the sender and the message type are kept. Bytes that do not decode still leave an
    // entry, so a broken message shows up in a comparison instead of vanishing.
    received.emplace_back(peer, m ? m->type : "undecodable");
  }
  bool IsPairedPeer(const p2p::PeerId& peer) override {
    std::lock_guard g(mu);
    return paired.count(peer) > 0;
  }
  // Returns a copy made under the lock, so the caller can index and compare it while more messages
  // come in.
  std::vector<std::pair<p2p::PeerId, std::string>> Received() {
    std::lock_guard g(mu);
    return received;
  }

  std::mutex mu;
  std::set<p2p::PeerId> paired;
  std::vector<std::pair<p2p::PeerId, std::string>> received;
};

struct Device {
  explicit Device(const std::string& dir, bool mdns_loopback = false, std::vector<std::string> relays = {}) {
    // Port 0 lets the kernel pick a free port, so several devices can run side by side. Tests take
    // the real address from host().Addrs().
    auto n = Node::NewNode(NodeOptions{.data_dir = dir, .listen_addrs = {"/ip4/127.0.0.1/tcp/0"},
                                       .mdns_loopback = mdns_loopback, .relays = std::move(relays)});
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
    // A constructor cannot hand back a failure, so node stays null here and whoever builds a
    // Device has to check it before use.
    if (!n) return;
    node = std::move(*n);
    // The engine and the event callback go in before RegisterProtocol, so whatever the
    // registration lets in finds both in place.
    node->SetEngine(&engine);
    // The callback holds this, so a Device must stay where it was built; its mutex members already
    // rule out copying and moving.
    node->SetOnDiscovery([this](const DiscoveryEvent& e) {
      std::lock_guard g(mu);
      events.push_back(e);
    });
    node->RegisterProtocol();
  }
  // Keeps the order of arrival, so comparing the result with {"discovered", "connected"} checks
  // the sequence as well as the contents.
  std::vector<std::string> EventsFor(const p2p::PeerId& peer) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.peer_id == peer.ToString()) out.push_back(e.event);
    return out;
  }

  FakeEngine engine;
  std::unique_ptr<Node> node;
  std::mutex mu;
  std::vector<DiscoveryEvent> events;
};

// Gives each test two devices that are not paired with each other. Pairing is one-sided here: a
// test puts B into A's engine, and B does not list A.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLBAY_SANDBOX", "1", 1);
    setenv("QUILLBAY_MDNS", "0", 1);  // never multicast on this machine's links
    unsetenv("QUILLBAY_BOOTSTRAP");
    {
      // The log outlives a single test, so without this the checks for exactly one line would also
      // count lines of earlier tests.
      std::lock_guard g(g_log_mu);
      g_log.clear();
    }
    SetLogSink(&CaptureLog);
    // The environment and the log sink are set before the nodes exist, so both are already in
    // effect while the nodes are being built.
    a_ = std::make_unique<Device>(home_ / "a");
    b_ = std::make_unique<Device>(home_ / "b");
    ASSERT_TRUE(a_->node && b_->node);
  }
  // The devices go first, so what they log while shutting down still reaches the sink. A test may
  // have reset a_ itself; resetting an empty pointer does nothing.
  void TearDown() override {
    a_.reset();
    b_.reset();
    SetLogSink(nullptr);
    unsetenv("QUILLBAY_MDNS");
  }
  p2p::PeerId IdA() { return a_->node->PeerID(); }
  p2p::PeerId IdB() { return b_->node->PeerID(); }

  testing::TempHome home_;
  std::unique_ptr<Device> a_, b_;
};

TEST_F(NodeTest, UnpairedPeerIsReportedAndRememberedButNotContacted) {
  a_->node->HandlePeerFound(IdB(), b_->node->host().Addrs());
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered"}));
  EXPECT_FALSE(a_->node->IsConnected(IdB()));
  EXPECT_EQ(a_->node->host().Peers().Addrs(IdB()), b_->node->host().Addrs());
  EXPECT_TRUE(b_->engine.Received().empty());
  // A later pairing reaches it through the stored addresses alone.
  a_->engine.paired.insert(IdB());
  // Only the peer id is passed, so the addresses have to come from what HandlePeerFound stored
  // above.
  a_->node->ConnectToPeer(IdB());
  EXPECT_EQ(CountLog("[node] connected to peer " + IdB().ToString() + " (direct)"), 1u);
  // A's log line is there when ConnectToPeer returns, but the message reaches B's engine in its
  // own time and has to be waited for.
  ASSERT_TRUE(Eventually([&] { return !b_->engine.Received().empty(); }));
  EXPECT_EQ(b_->engine.Received()[0], std::make_pair(IdA(), std::string("sync-request")));
}

TEST_F(NodeTest, PairedPeerIsConnectedAndAskedForItsState) {
  a_->engine.paired.insert(IdB());
  a_->node->HandlePeerFound(IdB(), b_->node->host().Addrs());
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered", "connected"}));
  EXPECT_TRUE(a_->node->IsConnected(IdB()));
  ASSERT_TRUE(Eventually([&] { return !b_->engine.Received().empty(); }));
  EXPECT_EQ(b_->engine.Received(), (std::vector<std::pair<p2p::PeerId, std::string>>{{IdA(), "sync-request"}}));
  EXPECT_EQ(CountLog("[node] connected to paired peer " + IdB().ToString()), 1u);
  // That B has the request does not prove A has logged it yet, so this line is waited for too.
  ASSERT_TRUE(Eventually([&] { return CountLog("[node] requested full sync state from " + IdB().ToString()) == 1; }));

  // Seen again while connected (mDNS answers every few seconds): not
  // reported again within one appearance, nothing more sent.
  a_->node->HandlePeerFound(IdB(), b_->node->host().Addrs());
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered", "connected"}));
  EXPECT_EQ(b_->engine.Received().size(), 1u);
  // The other side, which has not paired back, stayed silent.
  EXPECT_TRUE(a_->engine.Received().empty());
}

TEST_F(NodeTest, PairedPeerAtADeadAddressIsLoggedNotConnected) {
  a_->engine.paired.insert(IdB());
  // A port nothing listens on: the connect is refused at once.
  auto dead = p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  ASSERT_TRUE(dead);
  a_->node->HandlePeerFound(IdB(), {*dead});
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered"}));
  // The failure is logged by the time HandlePeerFound returns. No "connected" event follows the
  // "discovered" one.
  EXPECT_EQ(CountLog("[node] failed to connect to paired peer " + IdB().ToString() + ": "), 1u);
  EXPECT_FALSE(a_->node->IsConnected(IdB()));
}

TEST_F(NodeTest, WithoutEngineOnlyReports) {
  a_->node->SetEngine(nullptr);
  a_->node->HandlePeerFound(IdB(), b_->node->host().Addrs());
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered"}));
  EXPECT_FALSE(a_->node->IsConnected(IdB()));
  // Unlike an unpaired peer seen with an engine present, whose addresses are stored, this one
  // leaves nothing in the peer store.
  EXPECT_TRUE(a_->node->host().Peers().Addrs(IdB()).empty());
}

TEST_F(NodeTest, StartDiscoveryWithoutBootstrapPeersSucceeds) {
  ASSERT_TRUE(a_->node->StartDiscovery());
  EXPECT_FALSE(a_->node->MdnsRunning());  // QUILLBAY_MDNS=0
  EXPECT_TRUE(a_->node->StartDiscovery());  // a second call changes nothing
}

TEST_F(NodeTest, UnreachableBootstrapPeersAreLoggedAndDiscoveryStillStarts) {
  // B's id makes the address well formed, but the port is not B's, so the dial fails although B
  // itself is running.
  setenv("QUILLBAY_BOOTSTRAP", ("/ip4/127.0.0.1/tcp/1/p2p/" + IdB().ToString()).c_str(), 1);
  auto r = a_->node->StartDiscovery();
  // Cleared before the ASSERT, which can leave the test early. StartDiscovery has returned by then
  // and no longer needs the variable.
  unsetenv("QUILLBAY_BOOTSTRAP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(CountLog("[node] bootstrap peer " + IdB().ToString() + " unreachable: "), 1u);
  // The first discovery round runs at once and finds nobody to ask.
  EXPECT_TRUE(Eventually([&] { return CountLog("[node] DHT advertise error: ") >= 1; }));
}

TEST_F(NodeTest, DiscoveryStartingInTheBackgroundLeavesStreamsAndConnectsWorking) {
  // A bootstrap peer that takes the connection and never answers.
  testing::SilentListener boot;
  ASSERT_NE(boot.port(), 0);
  const std::string boot_id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  setenv("QUILLBAY_BOOTSTRAP", fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", boot.port(), boot_id).c_str(), 1);
  std::promise<Status> started;
  // The promise turns the callback into something the test can wait on: until the start has ended,
  // wait_for(0s) gives timeout. A promise takes one value, so a second call of the callback would
  // throw.
  a_->node->StartDiscoveryInBackground([&](const Status& r) { started.set_value(r); });
  auto result = started.get_future();

  // While the bootstrap dial hangs: a stream from B arrives, and A dials B.
  b_->node->host().Peers().AddAddrs(IdA(), a_->node->host().Addrs(), 3600);
  ASSERT_TRUE(b_->node->SendToPeer(IdA(), EncodeMessage(kSyncRequest, Json::object())));
  ASSERT_TRUE(Eventually([&] { return !a_->engine.Received().empty(); }));
  EXPECT_EQ(a_->engine.Received()[0], std::make_pair(IdB(), std::string("sync-request")));
  // Both ends close and A is seen to be disconnected before the next step; otherwise ConnectToPeer
  // could find the old connection and no new dial would be tested.
  b_->node->host().ClosePeer(IdA());
  a_->node->host().ClosePeer(IdB());
  ASSERT_TRUE(Eventually([&] { return !a_->node->IsConnected(IdB()); }));
  a_->node->host().Peers().AddAddrs(IdB(), b_->node->host().Addrs(), 3600);
  a_->node->ConnectToPeer(IdB());
  EXPECT_EQ(CountLog("[node] connected to peer " + IdB().ToString() + " (direct)"), 1u);
  // Shows that the start was still pending through all the steps above. Had it already ended, they
  // would say nothing about working alongside it.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(CountLog("[node] bootstrap peer "), 0u);

  // The bootstrap peer goes away: discovery start ends, with the usual line.
  boot.Close();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // The variable stays set until the start has reported its result, since the background work may
  // read it at any time before that.
  unsetenv("QUILLBAY_BOOTSTRAP");
  auto r = result.get();
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(CountLog("[node] bootstrap peer " + boot_id + " unreachable: "), 1u);
  EXPECT_TRUE(Eventually([&] { return CountLog("[node] DHT advertise error: ") >= 1; }));
}

TEST_F(NodeTest, StopRunsOnce) {
  ASSERT_TRUE(a_->node->StartDiscovery());
  EXPECT_TRUE(a_->node->Stop());
  EXPECT_TRUE(a_->node->Stop());
  a_.reset();  // the destructor's Stop does nothing more
  // Two explicit calls and the destructor add up to one line. The sink is still installed here
  // because TearDown has not run yet.
  EXPECT_EQ(CountLog("[node] stopped"), 1u);
}

// ---- two nodes finding each other by mDNS, in a fresh network namespace ----

constexpr const char* kInNetnsEnv = "QB_NODE_IN_NETNS";
// Exit status by which the forked child says that no namespace could be set up. It differs from 0
// for a passed run and from 127 for a failed exec.
constexpr int kNoNamespace = 77;

// A new network namespace starts with its loopback interface down, so nothing could be sent on it
// before this. The socket serves only as a handle for the ioctl calls.
bool LoopbackUpWithMulticast() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The new flags are added to those just read, so the others survive. If the read failed, ok is
  // false and the write below is skipped.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

TEST(DISABLED_NodeInNetns, TwoNodesDiscoverAndPairedOneConnects) {
  // The DISABLED_ prefix keeps the test out of ordinary runs. This check also covers a run with
  // disabled tests enabled by hand, where mDNS would otherwise go out on the machine's own links.
  if (!std::getenv(kInNetnsEnv)) GTEST_SKIP() << "runs only inside its own network namespace";
  testing::TempHome home;
  setenv("QUILLBAY_SANDBOX", "1", 1);
  setenv("QUILLBAY_MDNS", "1", 1);
  unsetenv("QUILLBAY_BOOTSTRAP");
  Device a(home / "a", true), b(home / "b", true);
  ASSERT_TRUE(a.node && b.node);
  a.engine.paired.insert(b.node->PeerID());
  ASSERT_TRUE(a.node->StartDiscovery());
  ASSERT_TRUE(b.node->StartDiscovery());
  EXPECT_TRUE(a.node->MdnsRunning());
  // The two sides are held to different ends: A has B paired and must get as far as "connected",
  // while B only has to have seen A.
  ASSERT_TRUE(Eventually([&] {
    auto ea = a.EventsFor(b.node->PeerID());
    auto eb = b.EventsFor(a.node->PeerID());
    return std::count(ea.begin(), ea.end(), "connected") > 0 && !eb.empty();
  }));
  EXPECT_EQ(b.EventsFor(a.node->PeerID())[0], "discovered");
  ASSERT_TRUE(Eventually([&] { return !b.engine.Received().empty(); }));
  EXPECT_EQ(b.engine.Received()[0].second, "sync-request");
  EXPECT_TRUE(a.node->Stop());
  EXPECT_TRUE(b.node->Stop());
}

// The child moves into a new namespace and runs this same binary again with just the disabled test
// selected; the parent keeps its own network and judges the child by its exit status.
TEST(NodeMdns, TwoNodesFindEachOtherInANamespace) {
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips exit handlers and the flushing of buffers inherited from the parent, which could
    // otherwise print the parent's pending output twice.
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUpWithMulticast()) _exit(kNoNamespace);
    setenv(kInNetnsEnv, "1", 1);
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=DISABLED_NodeInNetns.*",
          "--gtest_also_run_disabled_tests", "--gtest_brief=1", static_cast<char*>(nullptr));
    // Reached only if execl failed, since a successful exec does not return.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, which
  // leaves room to check the deadline between looks.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // After the kill this blocking wait collects the child, so no zombie is left behind.
      waitpid(pid, &status, 0);
      FAIL() << "the namespaced run did not finish in time";
    }
    std::this_thread::sleep_for(20ms);
  }
  // A child ended by a signal, such as a crash, fails here; WEXITSTATUS below has a meaning only
  // after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "the kernel refused a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


// Two nodes with mDNS off meet through the DHT rendezvous, a js-libp2p DHT
// server on 127.0.0.1 being their only bootstrap peer.
TEST_F(NodeTest, InteropDhtRendezvousConnectsPairedNodes) {
  if (!std::filesystem::exists(p2p::testing::InteropDir() / "node_modules"))
    GTEST_SKIP() << "tests/interop not installed";
  // With SIGPIPE ignored, a write to a pipe or socket whose other end is gone fails with EPIPE
  // instead of ending the whole test run.
  signal(SIGPIPE, SIG_IGN);
  p2p::testing::JsDhtServer js;
  ASSERT_TRUE(js.Start()) << "js DHT server did not start";
  const std::string boot = js.info.second[0].ToString() + "/p2p/" + js.info.first.ToString();
  setenv("QUILLBAY_BOOTSTRAP", boot.c_str(), 1);

  // B advertises first; A's first round then finds it at once.
  ASSERT_TRUE(b_->node->StartDiscovery());
  auto mh = p2p::CidMultihash(p2p::NamespaceCid("quillbay/sync/v1"));
  ASSERT_TRUE(mh);
  std::string key;
  // Two hex digits for each byte, so 0x0a becomes "0a" and the key keeps a fixed length.
  for (uint8_t c : *mh) key += fmt::format("{:02x}", c);
  ASSERT_TRUE(Eventually([&] {
    auto r = js.Call({{"cmd", "providers"}, {"key", key}});
    // Asks the server itself who provides the key. B must be the only one listed, as A has not
    // started discovery yet.
    return r && (*r)["providers"] == Json::array({IdB().ToString()});
  }, 3000));
  a_->engine.paired.insert(IdB());
  ASSERT_TRUE(a_->node->StartDiscovery());
  unsetenv("QUILLBAY_BOOTSTRAP");

  ASSERT_TRUE(Eventually([&] { return a_->EventsFor(IdB()).size() >= 2; }, 3000));
  EXPECT_EQ(a_->EventsFor(IdB()), (std::vector<std::string>{"discovered", "connected"}));
  ASSERT_TRUE(Eventually([&] { return !b_->engine.Received().empty(); }, 3000));
  EXPECT_EQ(b_->engine.Received()[0], std::make_pair(IdA(), std::string("sync-request")));
  // Both nodes write to the same log, so a count of zero speaks for A and B alike.
  EXPECT_EQ(CountLog("[node] DHT advertise error"), 0u);
  EXPECT_EQ(CountLog("[node] DHT find peers error"), 0u);
}

// ---- relays named in the options ----

TEST(NodeRelays, AnAddressWithoutPeerIdIsIgnored) {
  setenv("QUILLBAY_SANDBOX", "1", 1);
  testing::TempHome home;
  {
    std::lock_guard g(g_log_mu);
    g_log.clear();
  }
  SetLogSink(&CaptureLog);
  // One entry is a valid address that names no peer, the other does not parse at all. Each gets
  // its own log line, and the node is still created.
  Device d(home / "d", false, {"/ip4/127.0.0.1/tcp/1", "not an address"});
  SetLogSink(nullptr);
  EXPECT_TRUE(d.node);
  EXPECT_EQ(CountLog("[node] relay /ip4/127.0.0.1/tcp/1 ignored: no /p2p component"), 1u);
  EXPECT_EQ(CountLog("[node] relay not an address ignored: "), 1u);
}

// Two nodes that know nothing of each other's addresses, both holding a
// reservation with a js-libp2p relay: the paired peer is reached through it.
TEST(NodeRelays, PairedPeerIsReachedThroughASharedRelay) {
  if (!std::filesystem::exists(p2p::testing::InteropDir() / "node_modules"))
    GTEST_SKIP() << "tests/interop not installed";
  signal(SIGPIPE, SIG_IGN);
  setenv("QUILLBAY_SANDBOX", "1", 1);
  qb::testing::JsChild relay;
  ASSERT_TRUE(relay.Start("relay_server.mjs", {"relay", qb::testing::SeedHex(0x52)}));
  ASSERT_FALSE(relay.addrs.empty());
  const std::string relay_addr = relay.addrs[0] + "/p2p/" + relay.peer;
  testing::TempHome home;
  Device a(home / "a", false, {relay_addr});
  Device b(home / "b", false, {relay_addr});
  ASSERT_TRUE(a.node && b.node);
  // A device counts as ready once its own address list has an entry ending in /p2p-circuit, the
  // form of an address reached through a relay.
  auto circuit = [](Device& d) {
    for (const auto& m : d.node->host().Addrs())
      if (m.ToString().ends_with("/p2p-circuit")) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return circuit(a) && circuit(b); }, 1500));
  // Makes sure A holds no address for B before the connect, so that success cannot come from a
  // stored one.
  EXPECT_TRUE(a.node->host().Peers().Addrs(b.node->PeerID()).empty());
  a.engine.paired.insert(b.node->PeerID());
  {
    std::lock_guard g(g_log_mu);
    g_log.clear();
  }
  // The sink is in place just for this call, so the count below cannot include lines from setting
  // up the relays.
  SetLogSink(&CaptureLog);
  a.node->ConnectToPeer(b.node->PeerID());
  SetLogSink(nullptr);
  // Only the relay knew a way to b (hole punching may upgrade it at once on
  // loopback, so the line may say either).
  EXPECT_EQ(CountLog("[node] connected to peer " + b.node->PeerID().ToString() + " ("), 1u);
  EXPECT_TRUE(a.node->IsConnected(b.node->PeerID()));
  ASSERT_TRUE(Eventually([&] { return !b.engine.Received().empty(); }));
  EXPECT_EQ(b.engine.Received()[0], std::make_pair(a.node->PeerID(), std::string("sync-request")));
}

}  // namespace
}  // namespace qb::sync
