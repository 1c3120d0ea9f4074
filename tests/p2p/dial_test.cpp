// Dialling a peer with several addresses: one that never answers does not
// hold up the others, one the kernel refuses fails at once and says so, and
// the dials that lose are closed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <optional>

#include "p2p/host.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using testing::MakeHost;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

Multiaddr Parse(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m) << s;
  return m ? *m : Multiaddr();
}

// A 127.0.0.1 address that takes a dial and never completes it.
enum class Hole {
  kSilentListener,  // TCP connects, the protocol handshake never answers
  kFullQueue,       // the listener's accept queue is full: SYNs are dropped
  kSilentUdp,       // QUIC: a UDP port that reads nothing
  kRefused,         // a closed TCP port: refused at once, not silent
  kRefusedUdp,      // QUIC to a closed UDP port: the ICMP error ends it at once
};

struct Blackhole {
  asio::io_context io;
  std::optional<tcp::acceptor> acc;
  std::vector<tcp::socket> fillers;
  std::optional<udp::socket> udp_sock;
  Multiaddr addr;

  explicit Blackhole(Hole kind) {
    if (kind == Hole::kSilentUdp || kind == Hole::kRefusedUdp) {
      udp_sock.emplace(io, udp::endpoint(kLoopback, 0));
      addr = Parse("/ip4/127.0.0.1/udp/" + std::to_string(udp_sock->local_endpoint().port()) + "/quic-v1");
      if (kind == Hole::kRefusedUdp) udp_sock.reset();
      return;
    }
    acc.emplace(io);
    acc->open(tcp::v4());
    acc->bind(tcp::endpoint(kLoopback, 0));
    const auto port = acc->local_endpoint().port();
    addr = Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    if (kind == Hole::kRefused) {
      acc.reset();
      return;
    }
    acc->listen(kind == Hole::kFullQueue ? 0 : 16);
    if (kind == Hole::kFullQueue) {
      // A backlog of 0 holds one connection; a few more leave no doubt.
      for (int i = 0; i < 3; ++i) {
        tcp::socket s(io);
        s.open(tcp::v4());
        s.non_blocking(true);
        // Asio's own connect would wait for the dropped SYNs to give up.
        const tcp::endpoint to(kLoopback, port);
        (void)::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
        fillers.push_back(std::move(s));
      }
    }
  }

  // Takes the dial's connection off the silent listener and reads to its
  // end: true when the dialler closed it.
  bool DialWasClosed() {
    tcp::socket s(io);
    acc->accept(s);
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
      asio::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;  // the receive timeout: still open
    }
  }
};

struct DialCase {
  const char* name;
  Hole hole;
  const char* listen;  // the real address's transport
};

class DialPastDeadAddressTest : public ::testing::TestWithParam<DialCase> {};

// The dead address is ranked first; the whole dial gets less time than one
// address's own limit, so it connects only if the second address was dialled
// while the first was still pending.
TEST_P(DialPastDeadAddressTest, ConnectsThroughTheNextAddress) {
  Blackhole hole(GetParam().hole);
  auto a = MakeHost(1);
  auto b = MakeHost(2, GetParam().listen);
  ASSERT_TRUE(a && b);
  std::vector<Multiaddr> addrs{hole.addr};
  for (const auto& m : b->Addrs()) addrs.push_back(m);
  auto st = a->Connect(b->Id(), addrs, 4s);
  ASSERT_TRUE(st) << st.error();
  auto conns = a->Connections(b->Id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remote, b->Addrs()[0]);
  if (GetParam().hole == Hole::kSilentListener) {
    EXPECT_TRUE(hole.DialWasClosed());
  }
  auto rtt = a->Ping(b->Id(), 5s);
  EXPECT_TRUE(rtt) << rtt.error();
}

INSTANTIATE_TEST_SUITE_P(Loopback, DialPastDeadAddressTest,
                         ::testing::Values(DialCase{"silent_listener", Hole::kSilentListener, "/ip4/127.0.0.1/tcp/0"},
                                           DialCase{"full_accept_queue", Hole::kFullQueue, "/ip4/127.0.0.1/tcp/0"},
                                           DialCase{"silent_udp_then_tcp", Hole::kSilentUdp, "/ip4/127.0.0.1/tcp/0"},
                                           DialCase{"silent_udp_then_quic", Hole::kSilentUdp,
                                                    "/ip4/127.0.0.1/udp/0/quic-v1"},
                                           DialCase{"refused", Hole::kRefused, "/ip4/127.0.0.1/tcp/0"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Hole hole;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, FailsAtOnceNamingTheAddress) {
  Blackhole closed(GetParam().hole);
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  ASSERT_TRUE(a && b);
  // The limit is far off and longer than one address's own: the dial must
  // end on the refusal.
  auto st = a->Connect(b->Id(), {closed.addr}, 60s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), closed.addr.ToString() + ": Connection refused");
}

INSTANTIATE_TEST_SUITE_P(Loopback, RefusalTest,
                         ::testing::Values(RefusalCase{"tcp", Hole::kRefused}, RefusalCase{"quic", Hole::kRefusedUdp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DialTest, EachAddressKeepsItsOwnReason) {
  Blackhole closed(Hole::kRefused);
  Blackhole silent(Hole::kSilentListener);
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  ASSERT_TRUE(a && b);
  auto st = a->Connect(b->Id(), {silent.addr, closed.addr}, 1s);
  ASSERT_FALSE(st);
  // The refusal came first; the silent one ran out the whole dial's time.
  EXPECT_EQ(st.error(), "timeout (" + closed.addr.ToString() + ": Connection refused; " + silent.addr.ToString() +
                            ": timeout)");
  EXPECT_TRUE(silent.DialWasClosed());
}

TEST(DialTest, AWrongPeerAtOneAddressDoesNotStopTheRight) {
  auto a = MakeHost(1);
  auto b = MakeHost(2);
  auto c = MakeHost(3);
  ASSERT_TRUE(a && b && c);
  // c's address answers first but proves the wrong key; b's still connects.
  std::vector<Multiaddr> addrs = c->Addrs();
  for (const auto& m : b->Addrs()) addrs.push_back(m);
  auto st = a->Connect(b->Id(), addrs, 5s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(a->ConnectednessTo(c->Id()), Connectedness::kNotConnected);
}

}  // namespace
}  // namespace qb::p2p
