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
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::EchoHandler;
using testing::MakeHost;
using testing::Pattern;

constexpr const char* kSync = "/quillbay/sync/1.0.0";
constexpr uint8_t kJsSeed = 0x42;

std::filesystem::path InteropDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
}

// The js peer as a child process speaking JSON lines over pipes.
class JsPeer {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    const std::string dir = InteropDir().string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::string seed;
      for (int i = 0; i < 32; ++i) seed += "42";
      execlp("node", "node", "peer.mjs", seed.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto hello = ReadLine(20s);
    if (!hello) return false;
    Json j = ParseJson(*hello);
    if (!j.is_object() || !j["addrs"].is_array()) return false;
    peer_text = JsonString(j, "peer");
    for (const auto& a : j["addrs"]) {
      if (auto ma = Multiaddr::Parse(a.get<std::string>())) addrs.push_back(*ma);
    }
    return true;
  }

  ~JsPeer() {
    if (pid_ > 0) {
      (void)Call({{"cmd", "quit"}}, 5s);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  // Sends one command and returns its answer; ok=false answers become errors.
  Result<Json> Call(const Json& cmd, std::chrono::milliseconds limit = 60s) {
    const std::string line = DumpJson(cmd) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Fail("write to js peer");
    auto reply = ReadLine(limit);
    if (!reply) return std::unexpected(reply.error());
    Json j = ParseJson(*reply);
    if (!j.is_object()) return Fail("bad reply: " + *reply);
    if (!JsonBool(j, "ok")) return Fail(DumpJson(j));
    return j;
  }

  std::string peer_text;
  std::vector<Multiaddr> addrs;

 private:
  Result<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("js peer did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return Fail("js peer exited");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

Result<Bytes> Exchange(Host& h, const PeerId& peer, const Bytes& msg) {
  return testing::Exchange(h, peer, kSync, msg, 30s);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(InteropDir() / "node_modules")) GTEST_SKIP() << "tests/interop not installed";
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(js_.Start()) << "js peer did not start";
    host_ = MakeHost(1);
    ASSERT_TRUE(host_);
    host_->SetStreamHandler(kSync, EchoHandler);
    // A js key from a fixed seed has a peer ID known in advance.
    js_id_ = PeerId::FromPublicKey(testing::KeyFromByte(kJsSeed).Public());
    ASSERT_EQ(js_.peer_text, js_id_.ToString());
  }

  JsPeer js_;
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
