// One of our hosts in the NAT topology test (tests/nat/topology.sh), run
// inside a network namespace as `QB_NAT_ROLE=listener|dialer p2p_tests
// --gtest_filter=NatRole.*`; skipped when QB_NAT_ROLE is not set.
//   QB_NAT_RELAY   the relay's address as this host reaches it (…/p2p/RELAY)
//   QB_NAT_DIR     a directory shared by both roles
//   QB_NAT_EXPECT  "direct" (hole punching must succeed) or "relayed"
// The listener reserves with the relay and publishes its peer ID; the dialer
// reaches it through the relay, waits for DCUtR to replace the relayed
// connection, and sends a sync-sized message that must come back intact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "p2p/host.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSync = "/quillbay/sync/1.0.0";
constexpr size_t kMessageSize = 4 << 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <class F>
bool WaitUntil(F cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::unique_ptr<Host> NatHost(uint8_t seed) {
  HostOptions o;
  o.listen_addrs = {"/ip4/0.0.0.0/tcp/0"};
  o.agent_version = "quillbay-nat-test";
  o.relay_transport = true;
  o.hole_punching = true;
  auto h = Host::Create(testing::KeyFromByte(seed), o);
  EXPECT_TRUE(h) << (h ? "" : h.error());
  return h ? std::move(*h) : nullptr;
}

bool Direct(Host& h, const PeerId& peer) {
  for (const auto& c : h.Connections(peer))
    if (!c.limited) return true;
  return false;
}

class NatRole : public ::testing::Test {
 protected:
  void SetUp() override {
    role_ = Env("QB_NAT_ROLE");
    if (role_.empty()) GTEST_SKIP() << "only inside the NAT topology test";
    dir_ = Env("QB_NAT_DIR");
    auto relay = Multiaddr::Parse(Env("QB_NAT_RELAY"));
    ASSERT_TRUE(relay) << "QB_NAT_RELAY: " << (relay ? "" : relay.error());
    relay_ = *relay;
    ASSERT_FALSE(dir_.empty());
  }
  std::string role_, dir_;
  Multiaddr relay_;
};

TEST_F(NatRole, Run) {
  if (role_ == "listener") {
    auto h = NatHost(0x61);
    ASSERT_TRUE(h);
    h->SetStreamHandler(kSync, testing::EchoHandler);
    auto res = h->Reserve(relay_, 15s);
    ASSERT_TRUE(res) << res.error();
    for (const auto& a : h->Addrs()) std::fprintf(stderr, "listener address %s\n", a.ToString().c_str());
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/listener.id", h->Id().ToString(), 0644));
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_ + "/done"); }, 90s));
    return;
  }
  ASSERT_EQ(role_, "dialer");
  const std::string expect = Env("QB_NAT_EXPECT");
  auto h = NatHost(0x62);
  ASSERT_TRUE(h);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_ + "/listener.id"); }, 30s));
  auto text = ReadFile(dir_ + "/listener.id");
  ASSERT_TRUE(text);
  auto peer = PeerId::Decode(*text);
  ASSERT_TRUE(peer) << peer.error();
  const Multiaddr circuit = relay_.With({Proto::kP2pCircuit, {}}).With({Proto::kP2p, peer->Raw()});
  auto st = h->Connect(*peer, {circuit}, 15s);
  ASSERT_TRUE(st) << st.error();
  const bool direct = WaitUntil([&] { return Direct(*h, *peer); }, expect == "direct" ? 30s : 20s);
  for (const auto& c : h->Connections(*peer))
    std::fprintf(stderr, "dialer connection %s%s\n", c.remote.ToString().c_str(), c.limited ? " (relayed)" : "");
  auto back = testing::Exchange(*h, *peer, kSync, testing::Pattern(kMessageSize), 60s);
  (void)WriteFileAtomic(dir_ + "/done", direct ? "direct" : "relayed", 0644);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == testing::Pattern(kMessageSize));
  if (expect == "direct") {
    EXPECT_TRUE(direct) << "hole punching did not produce a direct connection";
  } else if (expect == "relayed") {
    EXPECT_FALSE(direct);
  }
}

}  // namespace
}  // namespace qb::p2p
