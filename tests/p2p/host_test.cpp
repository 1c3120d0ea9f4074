#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include <asio.hpp>

#include "p2p/protocols/identify.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::EchoHandler;
using testing::Eventually;
using testing::MakeHost;
using testing::Pattern;

constexpr const char* kEcho = "/quillbay/sync/1.0.0";

Result<Bytes> Exchange(Host& h, const PeerId& peer, const Bytes& msg) {
  return testing::Exchange(h, peer, kEcho, msg, 10s);
}

struct HostPairCase {
  const char* name;
  const char* listen;
};

class HostPairTest : public ::testing::TestWithParam<HostPairCase> {};

TEST_P(HostPairTest, StreamsIdentifyPingAndConnectedness) {
  auto a = MakeHost(1, GetParam().listen);
  auto b = MakeHost(2, GetParam().listen);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kEcho, EchoHandler);
  ASSERT_FALSE(b->Addrs().empty());
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);

  ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kConnected);
  EXPECT_TRUE(Eventually([&] { return b->ConnectednessTo(a->Id()) == Connectedness::kConnected; }));

  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{300 * 1024}, size_t{3 << 20}}) {
    auto back = Exchange(*a, b->Id(), Pattern(size));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, Pattern(size)) << "size " << size;
  }

  // Identify told each side what the other speaks.
  EXPECT_TRUE(Eventually([&] {
    auto p = a->Peers().Protocols(b->Id());
    return std::find(p.begin(), p.end(), kEcho) != p.end();
  }));
  EXPECT_EQ(a->Peers().AgentVersion(b->Id()), "quillbay-test");
  EXPECT_TRUE(Eventually([&] { return !b->Peers().Protocols(a->Id()).empty(); }));

  auto rtt = a->Ping(b->Id(), 5s);
  ASSERT_TRUE(rtt) << rtt.error();
  auto rtt2 = b->Ping(a->Id(), 5s);  // the other way over the same connection
  ASSERT_TRUE(rtt2) << rtt2.error();

  // A protocol nobody handles is refused, and the connection stays usable.
  auto none = a->NewStream(b->Id(), "/nobody/1.0.0", 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "protocols not supported");
  EXPECT_TRUE(Exchange(*a, b->Id(), Pattern(10)));

  b->Close();
  EXPECT_TRUE(Eventually([&] { return a->ConnectednessTo(b->Id()) == Connectedness::kNotConnected; }));
  EXPECT_FALSE(a->NewStream(b->Id(), kEcho, 2s));
}

// SendMessage proposes the protocol and writes the message without waiting
// for the echo. Every size arrives whole (sizes around the one that still
// shares the proposal's write included), the call returns only after the
// handler is done with it, a refusal or a reset is an error, and the
// connection serves later streams either way.
TEST_P(HostPairTest, SendMessageDeliversWholeMessagesAndReportsRefusals) {
  auto a = MakeHost(1, GetParam().listen);
  auto b = MakeHost(2, GetParam().listen);
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::vector<Bytes> got;
  b->SetStreamHandler(kEcho, [&](Stream s) {
    auto data = s.ReadAll(16 << 20);
    if (!data) return;
    {
      std::lock_guard g(mu);
      got.push_back(*data);
    }
    // Whatever the handler writes back is dropped by the sender.
    (void)s.Write(Pattern(100));
    (void)s.Close();
  });
  b->SetStreamHandler("/reset/1.0.0", [](Stream s) { s.Reset(); });
  ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));

  const std::vector<size_t> sizes = {0, 1, 1000, 65535, 65536, 65537, 300 * 1024, 3 << 20};
  for (size_t size : sizes) {
    const Bytes msg = Pattern(size);
    auto st = a->SendMessage(b->Id(), kEcho, msg, 5s, 20s);
    ASSERT_TRUE(st) << "size " << size << ": " << st.error();
    std::lock_guard g(mu);  // handled before SendMessage returned
    ASSERT_FALSE(got.empty()) << "size " << size;
    EXPECT_TRUE(got.back() == msg) << "size " << size << " arrived as " << got.back().size() << " bytes";
  }
  EXPECT_EQ(got.size(), sizes.size());

  auto none = a->SendMessage(b->Id(), "/nobody/1.0.0", Pattern(5000), 5s, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "protocols not supported");
  auto reset = a->SendMessage(b->Id(), "/reset/1.0.0", Pattern(5000), 5s, 5s);
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().find("reset"), std::string::npos) << reset.error();

  ASSERT_TRUE(a->SendMessage(b->Id(), kEcho, Pattern(7), 5s, 5s));
  std::lock_guard g(mu);
  EXPECT_EQ(got.size(), sizes.size() + 1);
  EXPECT_TRUE(got.back() == Pattern(7));
}

// A handler that closes without waiting still ends each stream the way the
// sender waits for: every message of several senders at once is reported
// sent, after the handler took it; and a host closed right after such
// closes (some maybe still queued on its io thread) shuts down cleanly.
TEST_P(HostPairTest, CloseNoWaitEndsStreamsForTheSender) {
  auto a = MakeHost(1, GetParam().listen);
  auto b = MakeHost(2, GetParam().listen);
  ASSERT_TRUE(a && b);
  std::atomic<int> handled{0};
  b->SetStreamHandler(kEcho, [&](Stream s) {
    auto data = s.ReadAll(1 << 20);
    if (!data || *data != Pattern(data->size())) return;
    ++handled;
    s.CloseNoWait();
    s.CloseNoWait();  // a second call on a released handle does nothing
  });
  ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> sent{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (a->SendMessage(b->Id(), kEcho, Pattern(static_cast<size_t>(1000 * t + i)), 5s, 10s)) ++sent;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sent.load(), kThreads * kEach);
  EXPECT_EQ(handled.load(), kThreads * kEach);
  // Closes queued and the host closed at once, from another thread meanwhile.
  std::thread more([&] { (void)a->SendMessage(b->Id(), kEcho, Pattern(5), 2s, 2s); });
  b->Close();
  more.join();
}

INSTANTIATE_TEST_SUITE_P(Loopback, HostPairTest,
                         ::testing::Values(HostPairCase{"ip4", "/ip4/127.0.0.1/tcp/0"},
                                           HostPairCase{"ip6", "/ip6/::1/tcp/0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostTest, WrongExpectedPeerIdIsRejected) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  auto c = MakeHost(3);
  // Dial b's address while expecting c: the Noise handshake must fail.
  auto st = a->Connect(c->Id(), b->Addrs(), 5s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("does not match the expected"), std::string::npos) << st.error();
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);
  EXPECT_EQ(a->ConnectednessTo(c->Id()), Connectedness::kNotConnected);
}

TEST(HostTest, ConnectTimeLimitCancelsASilentListener) {
  // A listener that accepts and never answers multistream.
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  auto addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
  ASSERT_TRUE(addr);
  auto st = a->Connect(b->Id(), {*addr}, 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "timeout (" + addr->ToString() + ": timeout)");
  // Once the silent dial is cancelled, the real address still works.
  EXPECT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
}

TEST(HostTest, PeerStoreAddressesReachThePeerAndNoAddressesFail) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  b->SetStreamHandler(kEcho, EchoHandler);
  auto none = a->NewStream(b->Id(), kEcho, 2s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no addresses");
  a->Peers().AddAddrs(b->Id(), b->Addrs(), 3600);
  auto back = Exchange(*a, b->Id(), Pattern(100));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Pattern(100));
}

// Within the limits every stream is served over the one connection; past a
// peer's share the extra streams are reset, and the peer is served again
// once its earlier streams are done.
TEST(HostTest, ManyConcurrentStreamsShareOneConnection) {
  struct Case {
    const char* name;
    ResourceLimits limits;
    bool all_served;
  };
  for (const Case& c : {Case{"roomy limits", testing::RoomyLimits(), true}, Case{"default limits", ResourceLimits{}, false}}) {
    auto a = MakeHost(1);
    auto b = MakeHost(2, "/ip4/127.0.0.1/tcp/0", c.limits);
    b->SetStreamHandler(kEcho, EchoHandler);
    ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 100; ++i) {
      ts.emplace_back([&, i] {
        auto back = Exchange(*a, b->Id(), Pattern(1000 + i));
        if (back && *back == Pattern(1000 + i)) ++ok;
      });
    }
    for (auto& t : ts) t.join();
    if (c.all_served) {
      EXPECT_EQ(ok.load(), 100) << c.name;
      EXPECT_EQ(b->Resources().refused, 0u) << c.name;
    } else {
      // Refused streams count as strikes, and enough of them cut the
      // connection, failing the peer's other streams as well.
      EXPECT_LT(ok.load(), 100) << c.name;
      EXPECT_GT(b->Resources().refused, 0u) << c.name;
      EXPECT_LE(b->Resources().refused, static_cast<size_t>(100 - ok.load())) << c.name;
    }
    EXPECT_LE(b->Resources().handler_threads, c.limits.handler_threads) << c.name;
    auto later = Exchange(*a, b->Id(), Pattern(7));
    ASSERT_TRUE(later) << c.name << ": " << later.error();
    EXPECT_EQ(*later, Pattern(7));
  }
}

// A trusted peer (a paired device) has more of its streams served at once
// than any other peer, and refusals never cut it off; a stranger still gets
// the narrower share, the rest of its streams reset. SendMessage reports a
// refused stream as a failure and a served one once the handler is done.
TEST(HostTest, TrustedPeersGetWiderStreamLimits) {
  ResourceLimits limits;
  limits.max_queued_per_peer = 4;
  limits.max_running_per_peer = 1;
  limits.trusted_queued_per_peer = 6;
  limits.trusted_running_per_peer = 3;
  limits.strikes = 3;
  struct Case {
    const char* name;
    bool trusted;
    int streams;
    int running;  // handlers of the peer at once
    int refused;
  };
  for (const Case& c : {Case{"trusted within its share", true, 6, 3, 0}, Case{"stranger past its share", false, 6, 1, 2},
                        Case{"trusted past its share stays connected", true, 10, 3, 4}}) {
    auto a = MakeHost(1);
    auto b = MakeHost(2, "/ip4/127.0.0.1/tcp/0", limits);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0, peak = 0;
    b->SetStreamHandler(kEcho, [&](Stream s) {
      {
        std::unique_lock l(mu);
        peak = std::max(peak, ++running);
        cv.wait(l, [&] { return open; });
        --running;
      }
      (void)s.ReadAll(1 << 20);
      (void)s.Close();
    });
    b->SetTrustedPeers(c.trusted ? std::vector<PeerId>{a->Id()} : std::vector<PeerId>{});
    ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s)) << c.name;
    std::vector<Status> sent(c.streams);
    std::vector<std::thread> ts;
    for (int i = 0; i < c.streams; ++i)
      ts.emplace_back([&, i] { sent[i] = a->SendMessage(b->Id(), kEcho, Pattern(100 + i), 5s, 20s); });
    // Every stream is running, waiting, or refused, and the peer's share of
    // handlers is taken.
    EXPECT_TRUE(Eventually([&] {
      const ResourceStats r = b->Resources();
      std::lock_guard l(mu);
      return peak == c.running && static_cast<int>(running + r.queued + r.refused) == c.streams;
    })) << c.name;
    EXPECT_EQ(b->Resources().refused, static_cast<size_t>(c.refused)) << c.name;
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
    for (auto& t : ts) t.join();
    int failed = 0;
    for (const auto& st : sent) {
      if (st) continue;
      ++failed;
      EXPECT_NE(st.error().find("reset"), std::string::npos) << c.name << ": " << st.error();
    }
    EXPECT_EQ(failed, c.refused) << c.name;
    EXPECT_EQ(peak, c.running) << c.name;
    EXPECT_EQ(b->Resources().disconnects, 0u) << c.name;
    EXPECT_EQ(b->ConnectednessTo(a->Id()), Connectedness::kConnected) << c.name;
  }
}

TEST(HostTest, SimultaneousDialsBothSucceed) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  a->SetStreamHandler(kEcho, EchoHandler);
  b->SetStreamHandler(kEcho, EchoHandler);
  Status sa, sb;
  std::thread ta([&] { sa = a->Connect(b->Id(), b->Addrs(), 5s); });
  std::thread tb([&] { sb = b->Connect(a->Id(), a->Addrs(), 5s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa) << sa.error();
  ASSERT_TRUE(sb) << sb.error();
  EXPECT_TRUE(Exchange(*a, b->Id(), Pattern(5000)));
  EXPECT_TRUE(Exchange(*b, a->Id(), Pattern(5000)));
}

TEST(HostTest, ReadLimitResetsTheStream) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  std::atomic<int> result{0};  // 1 limit error seen, 2 unexpected success
  b->SetStreamHandler(kEcho, [&](Stream s) {
    auto r = s.ReadAll(1000);
    result = !r && r.error() == "read limit exceeded" ? 1 : 2;
  });
  ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
  auto s = a->NewStream(b->Id(), kEcho, 5s);
  ASSERT_TRUE(s);
  (void)s->Write(Pattern(5000));
  (void)s->CloseWrite();
  EXPECT_TRUE(Eventually([&] { return result.load() != 0; }));
  EXPECT_EQ(result.load(), 1);
}

// A reader gets all the remote wrote, in reads of whatever sizes, before the
// stream's end: 0 after a close, the reset error after a reset (over Yamux,
// which delivers what came before the reset; the remote's large write left
// from its own buffer).
TEST(HostTest, ReadsReturnWhatArrivedBeforeTheEndOrTheReset) {
  struct Case {
    const char* listen;
    bool reset;
  };
  for (const Case c : {Case{"/ip4/127.0.0.1/tcp/0", false}, Case{"/ip4/127.0.0.1/tcp/0", true},
                       Case{"/ip4/127.0.0.1/udp/0/quic-v1", false}}) {
    SCOPED_TRACE(std::string(c.listen) + (c.reset ? " reset" : " close"));
    auto a = MakeHost(1, c.listen);
    auto b = MakeHost(2, c.listen);
    ASSERT_TRUE(a && b);
    const Bytes data = Pattern(700 * 1024);  // beyond one stream window
    b->SetStreamHandler(kEcho, [&](Stream s) {
      if (!s.Write(data)) return;
      if (c.reset) s.Reset();
      else (void)s.Close();
    });
    ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
    auto s = a->NewStream(b->Id(), kEcho, 5s);
    ASSERT_TRUE(s) << s.error();
    (void)s->CloseWrite();
    Bytes got;
    Result<size_t> last = 0;
    for (size_t step = 1;; step = step * 7 % 100000 + 1) {
      Bytes buf(step);
      last = s->Read(buf);
      if (!last || *last == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*last));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (c.reset) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error(), "stream reset");
    } else {
      ASSERT_TRUE(last) << last.error();
      EXPECT_EQ(*last, 0u);
    }
  }
}

// A Read blocked on a silent stream fails once its host closes, and the
// close does not wait for it forever.
TEST(HostTest, ClosingTheHostEndsABlockedRead) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::condition_variable cv;
  bool served = false, release = false;
  b->SetStreamHandler(kEcho, [&](Stream s) {
    std::unique_lock lock(mu);
    served = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    (void)s.Close();
  });
  ASSERT_TRUE(a->Connect(b->Id(), b->Addrs(), 5s));
  auto s = a->NewStream(b->Id(), kEcho, 5s);
  ASSERT_TRUE(s);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return served; });
  }
  Result<size_t> read = 0;
  std::thread reader([&] {
    uint8_t buf[16];
    read = s->Read(buf);
  });
  a->Close();
  reader.join();
  EXPECT_FALSE(read);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(HostTest, ListensOnTcpAndQuicAsGiven) {
  // The environment is the caller's business: the host listens where told.
  ::setenv("QUILLBAY_LISTEN", "/ip4/10.255.255.1/tcp/1", 1);  // would fail if used
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
  auto h = Host::Create(testing::KeyFromByte(7), o);
  ::unsetenv("QUILLBAY_LISTEN");
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ((*h)->Addrs().size(), 2u);
  EXPECT_TRUE((*h)->Addrs()[0].ToString().starts_with("/ip4/127.0.0.1/tcp/"));
  EXPECT_TRUE((*h)->Addrs()[1].ToString().starts_with("/ip4/127.0.0.1/udp/"));
  EXPECT_TRUE((*h)->Addrs()[1].ToString().ends_with("/quic-v1"));
  HostOptions bad;
  bad.listen_addrs = {"/ip4/127.0.0.1/tcp/notaport"};
  EXPECT_FALSE(Host::Create(testing::KeyFromByte(8), bad));
}

}  // namespace
}  // namespace qb::p2p
