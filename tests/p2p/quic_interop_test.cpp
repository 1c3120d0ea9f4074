// Our host against a js-libp2p node speaking QUIC v1 (@chainsafe/libp2p-quic,
// tests/interop/peer.mjs in its QUIC mode) on 127.0.0.1: both dial directions, each
// carrying echoes of the sync protocol up to 10 MiB, concurrent streams,
// identify and ping. Skipped when node or the Node project's packages are
// missing (scripts/tests/interop.sh installs them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "p2p/host.h"
#include "p2p/quic/quic_endpoint.h"
#include "js_peer.h"
#include "p2p_test_util.h"
#include "support/js_child.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using qb::testing::InteropDir;
using testing::EchoHandler;
using testing::JsPeer;
using testing::MakeHost;
using testing::Pattern;

// Names the echo protocol on both sides: our host registers EchoHandler under it, and the js peer
// must list it too, which WeDialJs checks.
constexpr const char* kSync = "/quillbay/sync/1.0.0";
// Goes to the js process and to KeyFromByte here. Both sides must derive the same key from it, so
// the test knows the peer ID without being told.
constexpr uint8_t kJsSeed = 0x42;

Result<Bytes> Exchange(Host& h, const PeerId& peer, const Bytes& msg) {
  return testing::Exchange(h, peer, kSync, msg, 30s);
}

// A shell that cannot find node exits with a nonzero status, so a missing node and a broken one
// both read as unavailable.
bool NodeAvailable() { return std::system("node --version >/dev/null 2>&1") == 0; }

class QuicInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so these checks come
    // before the child process is started.
    if (!NodeAvailable()) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(InteropDir() / "node_modules" / "@chainsafe" / "libp2p-quic"))
      GTEST_SKIP() << "tests/interop not installed (npm install in tests/interop)";
    // Writing to a pipe whose reader has died would otherwise kill this process by signal;
    // ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(js_.Start()) << "js peer did not start";
    host_ = MakeHost(1, "/ip4/127.0.0.1/udp/0/quic-v1", testing::RoomyLimits());  // js opens many streams at once
    ASSERT_TRUE(host_);
    host_->SetStreamHandler(kSync, EchoHandler);
    js_id_ = PeerId::FromPublicKey(testing::KeyFromByte(kJsSeed).Public());
    ASSERT_EQ(js_.peer_text, js_id_.ToString());
    ASSERT_FALSE(js_.addrs.empty());
    // With no TCP address on offer, a connection to js in these tests cannot have gone round QUIC.
    for (const auto& a : js_.addrs) ASSERT_TRUE(IsQuicAddr(a)) << a.ToString();
  }

  // Members are destroyed in reverse order, so our host goes before the js child it talks to.
  JsPeer js_{"quic", kJsSeed};
  std::unique_ptr<Host> host_;
  PeerId js_id_;
};

const std::vector<size_t> kSizes = {0, 1, 1000, 65536, 300 * 1024, 10 << 20};

TEST_F(QuicInteropTest, WeDialJs) {
  auto st = host_->Connect(js_id_, js_.addrs, 15s);
  ASSERT_TRUE(st) << st.error();
  auto conns = host_->Connections(js_id_);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(IsQuicAddr(conns[0].remote));
  for (size_t size : kSizes) {
    auto back = Exchange(*host_, js_id_, Pattern(size));
    ASSERT_TRUE(back) << "size " << size << ": " << back.error();
    EXPECT_TRUE(*back == Pattern(size)) << "size " << size;
  }
  auto rtt = host_->Ping(js_id_, 10s);
  EXPECT_TRUE(rtt) << rtt.error();
  // Identify may still be running when Connect returns, so the agent is polled for; the protocols
  // are read after it.
  EXPECT_TRUE(testing::Eventually([&] { return host_->Peers().AgentVersion(js_id_) == "js-interop-peer"; }));
  auto protos = host_->Peers().Protocols(js_id_);
  for (const char* p : {kSync, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;

  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      // Each thread's length differs, 20000 to 20099 bytes, so an answer that lands on the wrong
      // stream cannot compare equal.
      auto back = Exchange(*host_, js_id_, Pattern(20000 + i));
      if (back && *back == Pattern(20000 + i)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);

  // Closing our side shows on the js side.
  host_->ClosePeer(js_id_);
  // A failed call counts as not yet, so only a js answer that says disconnected ends the wait
  // well.
  EXPECT_TRUE(testing::Eventually([&] {
    auto c = js_.Call({{"cmd", "connected"}, {"peer", host_->Id().ToString()}});
    return c && !JsonBool(*c, "connected");
  }));
}

TEST_F(QuicInteropTest, JsDialsUs) {
  const auto addrs = host_->Addrs();
  ASSERT_EQ(addrs.size(), 1u);
  ASSERT_TRUE(IsQuicAddr(addrs[0]));
  const std::string addr = addrs[0].ToString() + "/p2p/" + host_->Id().ToString();
  auto dial = js_.Call({{"cmd", "dial"}, {"addr", addr}});
  ASSERT_TRUE(dial) << dial.error();
  EXPECT_EQ(JsonString(*dial, "peer"), host_->Id().ToString());
  EXPECT_TRUE(testing::Eventually([&] { return host_->ConnectednessTo(js_id_) == Connectedness::kConnected; }));

  // js records the protocol of our identify request before its own identify
  // of us answers: wait for the agent.
  Result<Json> info = Fail("no answer");
  // Every try overwrites info, so the failure message shows the last answer js gave.
  EXPECT_TRUE(testing::Eventually([&] {
    info = js_.Call({{"cmd", "peerinfo"}, {"peer", host_->Id().ToString()}});
    return info && JsonString(*info, "agent") == "quillbay-test";
  })) << (info ? DumpJson(*info) : info.error());

  auto ping = js_.Call({{"cmd", "ping"}, {"peer", host_->Id().ToString()}});
  EXPECT_TRUE(ping) << ping.error();
  Json sizes = Json::array();
  for (size_t s : kSizes) sizes.push_back(s);
  auto echo = js_.Call({{"cmd", "echo"}, {"peer", host_->Id().ToString()}, {"sizes", sizes}});
  EXPECT_TRUE(echo) << echo.error();
  auto many = js_.Call({{"cmd", "concurrent"}, {"peer", host_->Id().ToString()}, {"count", 100}, {"size", 20000}});
  EXPECT_TRUE(many) << many.error();
  // And back over the connection js opened.
  auto back = Exchange(*host_, js_id_, Pattern(1 << 20));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(1 << 20));
  // The exchange reused the connection js dialled instead of opening a second one.
  EXPECT_EQ(host_->Connections(js_id_).size(), 1u);
}

TEST_F(QuicInteropTest, WrongPeerIdRefused) {
  // js proves its own ID, not the one we ask for.
  const PeerId other = PeerId::FromPublicKey(testing::KeyFromByte(0x77).Public());
  // An address that still carried js's own ID would contradict the one passed to Connect;
  // stripped, only the handshake can reveal the mismatch.
  std::vector<Multiaddr> plain;
  for (const auto& a : js_.addrs) plain.push_back(a.WithoutPeerId());
  auto st = host_->Connect(other, plain, 10s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("peer ID mismatch"), std::string::npos) << st.error();
  EXPECT_EQ(host_->ConnectednessTo(other), Connectedness::kNotConnected);
}

}  // namespace
}  // namespace qb::p2p
