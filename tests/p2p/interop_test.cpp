// Our host against a js-libp2p node (tests/interop/peer.mjs) on 127.0.0.1:
// both dial directions, identify, ping and the sync protocol with payloads
// up to 10 MiB and 100 concurrent streams. Skipped when the Node project's
// packages are not installed (scripts/tests/interop.sh installs them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "p2p/host.h"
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

constexpr const char* kSync = "/quillbay/sync/1.0.0";
constexpr uint8_t kJsSeed = 0x42;

Result<Bytes> Exchange(Host& h, const PeerId& peer, const Bytes& msg) {
  return testing::Exchange(h, peer, kSync, msg, 30s);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(InteropDir() / "node_modules")) GTEST_SKIP() << "tests/interop not installed";
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(js_.Start()) << "js peer did not start";
    host_ = MakeHost(1, "/ip4/127.0.0.1/tcp/0", testing::RoomyLimits());  // js opens a hundred streams at once
    ASSERT_TRUE(host_);
    host_->SetStreamHandler(kSync, EchoHandler);
    // A js key from a fixed seed has a peer ID known in advance.
    js_id_ = PeerId::FromPublicKey(testing::KeyFromByte(kJsSeed).Public());
    ASSERT_EQ(js_.peer_text, js_id_.ToString());
  }

  JsPeer js_{"tcp", kJsSeed};
  std::unique_ptr<Host> host_;
  PeerId js_id_;
};

const std::vector<size_t> kSizes = {0, 1, 1000, 65536, 300 * 1024, 10 << 20};

TEST_F(InteropTest, WeDialJs) {
  ASSERT_TRUE(host_->Connect(js_id_, js_.addrs, 15s));
  for (size_t size : kSizes) {
    auto back = Exchange(*host_, js_id_, Pattern(size));
    ASSERT_TRUE(back) << "size " << size << ": " << back.error();
    EXPECT_TRUE(*back == Pattern(size)) << "size " << size;
  }
  auto rtt = host_->Ping(js_id_, 10s);
  EXPECT_TRUE(rtt) << rtt.error();
  EXPECT_TRUE(testing::Eventually([&] { return host_->Peers().AgentVersion(js_id_) == "js-interop-peer"; }));
  auto protos = host_->Peers().Protocols(js_id_);
  for (const char* p : {kSync, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
  auto conn = js_.Call({{"cmd", "connected"}, {"peer", host_->Id().ToString()}});
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(JsonBool(*conn, "connected"));
}

TEST_F(InteropTest, HundredConcurrentStreamsToJs) {
  ASSERT_TRUE(host_->Connect(js_id_, js_.addrs, 15s));
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      auto back = Exchange(*host_, js_id_, Pattern(20000 + i));
      if (back && *back == Pattern(20000 + i)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);
}

// SendMessage writes the message right after its proposal, before the
// echo: js-libp2p takes it so, for every size, and its echo of the data is
// dropped until the stream ends.
TEST_F(InteropTest, SendMessageToJsWithoutWaitingForTheEcho) {
  ASSERT_TRUE(host_->Connect(js_id_, js_.addrs, 15s));
  for (size_t size : kSizes) {
    if (size > (8u << 20)) continue;  // the sync protocol's messages stay under its read limit
    auto st = host_->SendMessage(js_id_, kSync, Pattern(size), 10s, 30s);
    EXPECT_TRUE(st) << "size " << size << ": " << st.error();
  }
  // The connection still carries ordinary exchanges.
  auto back = Exchange(*host_, js_id_, Pattern(1000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(1000));
}

TEST_F(InteropTest, JsDialsUs) {
  const std::string addr = host_->Addrs()[0].ToString() + "/p2p/" + host_->Id().ToString();
  auto dial = js_.Call({{"cmd", "dial"}, {"addr", addr}});
  ASSERT_TRUE(dial) << dial.error();
  EXPECT_EQ(JsonString(*dial, "peer"), host_->Id().ToString());
  EXPECT_TRUE(testing::Eventually([&] { return host_->ConnectednessTo(js_id_) == Connectedness::kConnected; }));

  auto info = js_.Call({{"cmd", "peerinfo"}, {"peer", host_->Id().ToString()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(JsonString(*info, "agent"), "quillbay-test");
  std::vector<std::string> protos;
  if ((*info)["protocols"].is_array())
    for (const auto& p : (*info)["protocols"])
      if (p.is_string()) protos.push_back(p.get<std::string>());
  for (const char* p : {kSync, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;

  auto ping = js_.Call({{"cmd", "ping"}, {"peer", host_->Id().ToString()}});
  EXPECT_TRUE(ping) << ping.error();
  Json sizes = Json::array();
  for (size_t s : kSizes) sizes.push_back(s);
  auto echo = js_.Call({{"cmd", "echo"}, {"peer", host_->Id().ToString()}, {"sizes", sizes}});
  EXPECT_TRUE(echo) << echo.error();
  auto many = js_.Call({{"cmd", "concurrent"}, {"peer", host_->Id().ToString()}, {"count", 100}, {"size", 20000}});
  EXPECT_TRUE(many) << many.error();
  // And our streams go back over the connection js made.
  auto back = Exchange(*host_, js_id_, Pattern(300 * 1024));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == Pattern(300 * 1024));
}

}  // namespace
}  // namespace qb::p2p
